// The CMS context, the content-type table and the Data content objects, with
// the BER reader that measures indefinite lengths and reassembles segmented
// OCTET STRINGs within a bounded depth.
#include <string.h>

#include <new>
#include <atomic>
#include <vector>

#include "crypto_kernel/r_ck_seam.h"
#include "r_error.h"
#include "r_lib_ctx.h"
#include "r_mem.h"
#include "r_res.h"
#include "source/common/asn1/r_asn1_int.h"
#include "source/common/asn1/r_asn1_prog.h"
#include "source/common/cms/r_cms_int.h"

namespace {

// Bounds two things: how many indefinite elements may be open at once in ber_total, and how deep
// octets may recurse. Hostile or broken nesting therefore ends in an error and not in stack
// exhaustion.
constexpr int kMaxBerDepth = 64;

// The OID array is sized for the longest entry and shorter ones are zero-filled, so only the first
// len bytes count; comparisons must use len, not the array size.
struct KindRow {
    unsigned int kind;
    unsigned char oid[11];
    unsigned int len;
};
// Searched in this order; only Data and TSTInfo have objects in this layer.
const KindRow kKinds[] = {
    {R_CMS_KIND_DATA, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01}, 9},
    {R_CMS_KIND_SIGNED, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02}, 9},
    {R_CMS_KIND_ENVELOPED, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x03}, 9},
    {R_CMS_KIND_SIGNED_ENVELOPED, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x04}, 9},
    {R_CMS_KIND_DIGESTED, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x05}, 9},
    {R_CMS_KIND_ENCRYPTED, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x06}, 9},
    {R_CMS_KIND_AUTHENTICATED, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x10, 0x01, 0x02}, 11},
    {R_CMS_KIND_AUTH_ENVELOPED, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x10, 0x01, 0x17}, 11},
    {R_CMS_KIND_TSTINFO, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x10, 0x01, 0x04}, 11},
};
// Compares the whole value, so capability bits have to be masked off first. Kinds without a row
// give null.
const KindRow *row_of(unsigned int kind)
{
    for (const KindRow &r : kKinds)
        if (r.kind == kind)
            return &r;
    return nullptr;
}

// ---- BER ------------------------------------------------------------------
struct Hdr {
    // Holds the whole identifier octet, class and constructed bit included, so comparisons with
    // 0x30 or 0xa0 check all of these at once.
    uint8_t tag = 0;
    bool indefinite = false;
    // Size of the identifier and length octets together, which is the offset from the element to
    // its content.
    size_t hdr = 0;
    size_t len = 0;  // content length when definite
};

// Messages from other producers: one-octet identifiers, lengths of up to four
// octets in any form, and the indefinite form, which the caller allows on
// constructed elements only.
constexpr r_der::Rules kMessageRules = [] {
    r_der::Rules r = r_der::kStrict.with_non_minimal_lengths().with_one_octet_tags();
    r.indefinite = true;
    return r;
}();

bool read_hdr(const unsigned char *p, size_t n, Hdr *h)
{
    r_der::Header d;
    // The rules accept the indefinite form in general, so the ban on primitive elements using it
    // is applied here. Without it, a primitive element would be walked as though it held nested
    // elements.
    if (r_der::read_header(p, n, kMessageRules, &d) != r_der::Status::kOk || (d.indefinite && !d.constructed))
        return false;
    h->tag = p[0];
    h->indefinite = d.indefinite;
    h->hdr = d.header;
    h->len = d.len;
    return true;
}

// The total length of the element at p: an indefinite one is walked to its
// matching end-of-contents octets, without recursion.
bool ber_total(const unsigned char *p, size_t n, size_t *total)
{
    Hdr h;
    if (!read_hdr(p, n, &h))
        return false;
    if (!h.indefinite) {
        *total = h.hdr + h.len;
        return true;
    }
    // Worked example: for 30 80 04 01 61 00 00 the walk starts at 2, skips the three-byte element
    // to 5, finds the end octets and stops at 7 with depth 0, so the total is 7.
    size_t pos = h.hdr;
    int depth = 1;
    while (depth > 0) {
        // Tested before reading a header, since two zero octets would otherwise be taken for an
        // element. They close the innermost open level only.
        if (n - pos >= 2 && p[pos] == 0 && p[pos + 1] == 0) {
            pos += 2;
            --depth;
            continue;
        }
        Hdr c;
        if (!read_hdr(p + pos, n - pos, &c))
            return false;
        if (c.indefinite) {
            // An indefinite child just opens another level, and the walk continues inside it. The
            // outermost element counts as level 1, so the 65th open level is refused.
            if (++depth > kMaxBerDepth)
                return false;
            pos += c.hdr;
        } else {
            // A definite child is skipped whole, even a constructed one, so zero bytes inside its
            // content cannot be mistaken for end-of-contents octets.
            pos += c.hdr + c.len;
        }
    }
    *total = pos;
    return true;
}

// The content region of an element of total length: definite content, or
// the bytes between the header and the end-of-contents octets.
void content_of(const unsigned char *p, size_t total, const Hdr &h, const unsigned char **c, size_t *n)
{
    *c = p + h.hdr;
    *n = h.indefinite ? total - h.hdr - 2 : h.len;
}

// Appends the octets of an OCTET STRING, primitive or made of segments.
bool octets(const unsigned char *p, size_t n, int depth, std::vector<unsigned char> *out, size_t *used)
{
    Hdr h;
    size_t total = 0;
    // Masking with 0xdf drops the constructed bit 0x20, so 0x04 and 0x24 both pass and any other
    // tag fails. This holds for every nested segment too.
    if (depth > kMaxBerDepth || !read_hdr(p, n, &h) || (h.tag & 0xdf) != 0x04 || !ber_total(p, n, &total))
        return false;
    *used = total;
    const unsigned char *c;
    size_t cn;
    content_of(p, total, h, &c, &cn);
    if (!(h.tag & 0x20)) {
        out->insert(out->end(), c, c + cn);
        return true;
    }
    // For 24 80 04 02 61 62 04 01 63 00 00 the total is 11 and the content 7 bytes; the segments
    // take 4 and then 3, which leaves 0 and appends 61 62 63. The end-of-contents octets are
    // already cut off, so the segments must fill the region exactly.
    while (cn > 0) {
        size_t k = 0;
        // A segment may itself be segmented, hence the recursion. A failure part-way leaves the
        // earlier segments in out, so callers must discard it on false.
        if (!octets(c, cn, depth + 1, out, &k))
            return false;
        c += k;
        cn -= k;
    }
    return true;
}

}  // namespace

// Shared by reference count: the creator holds one reference and each content object made by
// r_cms_content_alloc holds another, so the context stays alive until the last of them is gone.
struct R_CMS_CTX {
    const R_CMS_CTX_METHOD *method = nullptr;
    std::atomic<int32_t> refs{1};
    R_LIB_CTX *lib = nullptr;  // a snapshot reference
    R_MEM *mem = nullptr;
    // This and the two contexts below stay null until r_cms_ctx_get_info first needs them; the
    // certificate and CR contexts can also be supplied through r_cms_ctx_set_info.
    R_CERT_CTX *cert = nullptr;
    R_CR_CTX *cr = nullptr;
    R_PKEY_CTX *pkey = nullptr;
    // Accepts a half-built context, which ctx_new relies on when the snapshot fails. The library
    // context goes last because the contexts made on demand were created from it.
    ~R_CMS_CTX()
    {
        if (cert)
            R_CERT_CTX_delete(cert);
        if (cr)
            R_CR_CTX_free(cr);
        if (pkey)
            R_PKEY_CTX_delete(&pkey);
        if (lib)
            R_LIB_CTX_delete(lib);
    }
};

// Describes the element at p without copying: content points into the caller's bytes. The total
// includes the end-of-contents octets of an indefinite element, while content_len leaves them out,
// so 30 80 04 01 61 00 00 gives total 7 and content_len 3.
extern "C" int r_cms_ber_read(const unsigned char *p, size_t n, R_CMS_BER *out)
{
    if (!p || !out)
        return R_ERROR_NULL_ARG;
    Hdr h;
    size_t total = 0;
    if (!read_hdr(p, n, &h) || !ber_total(p, n, &total))
        return R_ERROR_BAD_DATA;
    out->tag = h.tag;
    out->indefinite = h.indefinite ? 1 : 0;
    out->hdr = h.hdr;
    out->total = total;
    content_of(p, total, h, &out->content, &out->content_len);
    return 0;
}

int r_cms_ber_octets(const unsigned char *p, size_t n, std::vector<unsigned char> *out, size_t *used)
{
    if (!p || !out || !used)
        return R_ERROR_NULL_ARG;
    // Growing the vector can throw, and this call reports by status code, so a failed allocation
    // is turned into one here.
    try {
        return octets(p, n, 0, out, used) ? 0 : R_ERROR_BAD_DATA;
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
}

extern "C" int r_cms_kind_from_oid(const unsigned char *oid, unsigned int len, unsigned int *kind)
{
    if (!oid || !kind)
        return R_ERROR_NULL_ARG;
    // Length is compared first, which both tells apart OIDs with a common prefix and keeps memcmp
    // inside the 11-byte array whatever length the caller passes.
    for (const KindRow &r : kKinds)
        if (r.len == len && memcmp(r.oid, oid, len) == 0) {
            *kind = r.kind;
            return 0;
        }
    return R_ERROR_NOT_FOUND;
}

extern "C" int r_cms_oid_from_kind(unsigned int kind, const unsigned char **oid, unsigned int *len)
{
    if (!oid || !len)
        return R_ERROR_NULL_ARG;
    // Kind 0 stands for Data, the same default new_content applies. The OID returned points into
    // the constant table and must not be freed.
    const KindRow *r = row_of(kind ? kind : R_CMS_KIND_DATA);
    if (!r)
        return R_ERROR_NOT_FOUND;
    *oid = r->oid;
    *len = r->len;
    return 0;
}

namespace {
int ctx_new(R_LIB_CTX *lib_ctx, const R_CMS_CTX_METHOD *table, R_MEM *mem, R_CMS_CTX **out)
{
    if (!lib_ctx || !out)
        return R_ERROR_NULL_ARG;
    R_CMS_CTX *ctx = new (std::nothrow) R_CMS_CTX;
    if (!ctx)
        return R_ERROR_ALLOC_FAILURE;
    // The context works from its own snapshot, released by the destructor, so it does not depend
    // on the caller keeping lib_ctx.
    const int st = R_LIB_CTX_get_snapshot(lib_ctx, &ctx->lib);
    if (st) {
        delete ctx;
        return st;
    }
    ctx->method = table;
    ctx->mem = mem;
    *out = ctx;
    return 0;
}
}  // namespace

extern "C" int r_cms_ctx_new(R_LIB_CTX *lib_ctx, R_MEM *mem, int /*reserved*/, R_CMS_CTX **out)
{
    if (!lib_ctx || !out)
        return R_ERROR_NULL_ARG;
    const R_CMS_CTX_METHOD *m = nullptr;
    // The operation table is looked up as a resource instead of being named directly, so the
    // library context decides which implementation is used. The table is then passed to its own
    // new_ctx, which stores it in the context.
    int st = R_LIB_CTX_get_resource_impl(lib_ctx, R_CMS_RES_TYPE, R_CMS_RES_CTX, 0, nullptr,
                                         reinterpret_cast<const void **>(&m));
    if (st == 0 && !m)
        st = R_ERROR_METHOD_UNDEFINED;
    return st ? st : m->new_ctx(lib_ctx, m, mem, out);
}

extern "C" int r_cms_ctx_free(R_CMS_CTX *ctx)
{
    if (!ctx)
        return R_ERROR_NULL_ARG;
    // The decrement is atomic and yields the new count, so when several threads release at once
    // exactly one of them sees 0 and deletes.
    if (--ctx->refs == 0)
        delete ctx;
    return 0;
}

extern "C" int r_cms_ctx_add_ref(R_CMS_CTX *ctx)
{
    if (!ctx)
        return R_ERROR_NULL_ARG;
    ++ctx->refs;
    return 0;
}

extern "C" int r_cms_ctx_get_info(R_CMS_CTX *ctx, int id, void *out)
{
    if (!ctx || !out)
        return R_ERROR_NULL_ARG;
    int st = 0;
    switch (id) {
    case R_CMS_CTX_INFO_LIB_CTX:
    // The pointers given out by this function are borrowed: no reference is added, and they are
    // valid only as long as the context keeps them.
    case R_CMS_CTX_INFO_LIB_CTX2: *static_cast<R_LIB_CTX **>(out) = ctx->lib; return 0;
    case R_CMS_CTX_INFO_MEM: *static_cast<R_MEM **>(out) = ctx->mem; return 0;
    case R_CMS_CTX_INFO_CERT_CTX:
        // Created on the first request and kept for later ones. If creation fails, out is left
        // unwritten and the next request tries again.
        if (!ctx->cert)
            st = R_CERT_CTX_new_ef(ctx->lib, ctx->mem, 0, 0, &ctx->cert);
        if (st == 0)
            *static_cast<R_CERT_CTX **>(out) = ctx->cert;
        return st;
    case R_CMS_CTX_INFO_CR_CTX:
        if (!ctx->cr)
            st = R_CR_CTX_new_ef(ctx->lib, ctx->mem, &ctx->cr);
        if (st == 0)
            *static_cast<R_CR_CTX **>(out) = ctx->cr;
        return st;
    case R_CMS_CTX_INFO_PKEY_CTX:
        if (!ctx->pkey)
            st = R_PKEY_CTX_new_ef(ctx->lib, ctx->mem, &ctx->pkey);
        if (st == 0)
            *static_cast<R_PKEY_CTX **>(out) = ctx->pkey;
        return st;
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

extern "C" int r_cms_ctx_set_info(R_CMS_CTX *ctx, int id, void *value)
{
    if (!ctx)
        return R_ERROR_NULL_ARG;
    switch (id) {
    // The library context is fixed at creation, because contexts already built from it would no
    // longer match a new one.
    case R_CMS_CTX_INFO_LIB_CTX: return R_ERROR_DENIED;
    case R_CMS_CTX_INFO_CERT_CTX: {
        R_CERT_CTX *c = static_cast<R_CERT_CTX *>(value);
        if (!c)
            return R_ERROR_NULL_ARG;
        // The new reference is taken before the old context is dropped. Setting the context that
        // is already installed would otherwise risk destroying it, and a failure here leaves the
        // old one in place.
        const int st = R_CERT_CTX_ctrl(c, R_CERT_CTX_CTRL_ADD_REF, nullptr);
        if (st)
            return st;
        if (ctx->cert)
            R_CERT_CTX_delete(ctx->cert);
        ctx->cert = c;
        return 0;
    }
    case R_CMS_CTX_INFO_CR_CTX: {
        R_CR_CTX *c = static_cast<R_CR_CTX *>(value);
        if (!c)
            return R_ERROR_NULL_ARG;
        // Same order as for the certificate context, with the reference taken through the object's
        // own method table.
        const int st = c->method->ctrl(c, R_CR_CTX_CTRL_ADD_REF, 0, nullptr);
        if (st)
            return st;
        if (ctx->cr)
            R_CR_CTX_free(ctx->cr);
        ctx->cr = c;
        return 0;
    }
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

int r_cms_content_alloc(R_CMS_CTX *ctx, R_MEM *mem, unsigned int kind, const R_RES_ITEM *item, R_CMS_CONTENT **out)
{
    if (!ctx || !out)
        return R_ERROR_NULL_ARG;
    R_CMS_CONTENT *obj = new (std::nothrow) R_CMS_CONTENT;
    if (!obj)
        return R_ERROR_ALLOC_FAILURE;
    const void *impl = nullptr;
    // Without an item the method pointer stays null, which is why callers test obj->method before
    // dispatching.
    if (item)
        R_RES_ITEM_get_impl(item, &impl);
    obj->method = static_cast<const R_CMS_CONTENT_METHOD *>(impl);
    obj->item = item;
    // Only the plain kind is stored, without capability bits, so it can be compared with the
    // R_CMS_KIND constants and looked up by row_of.
    obj->kind = kind & R_CMS_KIND_MASK;
    obj->owner = ctx;
    obj->mem = mem ? mem : ctx->mem;
    // Pairs with the r_cms_ctx_free call in r_cms_content_free; obj->owner depends on this
    // reference.
    ++ctx->refs;
    *out = obj;
    return 0;
}

namespace {
int data_new(R_CMS_CTX *ctx, R_MEM *mem, unsigned int kind, const R_RES_ITEM *item, R_CMS_CONTENT **out)
{
    return r_cms_content_alloc(ctx, mem, kind, item, out);
}

// Creates a content object from the item of the request, else of the kind.
int new_content(R_CMS_CTX *ctx, const R_CMS_CONTENT_REQUEST *rq)
{
    if (!rq || !rq->out)
        return R_ERROR_NULL_ARG;
    unsigned int kind = rq->kind;
    const R_RES_ITEM *item = rq->item;
    // An item given in the request wins and kind is then ignored; the decoder uses this after
    // finding the item by OID.
    if (!item) {
        // Kind 0 ends up as Data with all capability bits set, which is exactly the identifier of
        // r_cms_data_item. A caller who names some capability bits keeps that narrower choice.
        if ((kind & R_CMS_KIND_MASK) == 0)
            kind |= R_CMS_KIND_DATA;
        if ((kind & R_CMS_KIND_CAPABILITIES) == 0)
            kind |= R_CMS_KIND_CAPABILITIES;
        if (R_LIB_CTX_get_resource(ctx->lib, R_CMS_RES_TYPE, R_CMS_RES_CONTENT, kind, nullptr, &item) != 0)
            return R_ERROR_NOT_SUPPORTED;
    }
    const R_CMS_CONTENT_METHOD *m = nullptr;
    int st = R_RES_ITEM_get_impl(item, reinterpret_cast<const void **>(&m));
    if (st == 0 && (!m || !m->new_obj))
        st = R_ERROR_METHOD_UNDEFINED;
    // The kind passed on is the one in the operation table, not the requested one, so object and
    // operations always agree.
    return st ? st : m->new_obj(ctx, rq->mem, m->kind, item, rq->out);
}
}  // namespace

extern "C" int r_cms_ctx_content_new(R_CMS_CTX *ctx, R_MEM *mem, unsigned int kind, R_CMS_CONTENT **out)
{
    if (!ctx || !out)
        return R_ERROR_NULL_ARG;
    const R_CMS_CONTENT_REQUEST rq{1, kind, nullptr, mem, out};
    return new_content(ctx, &rq);
}

extern "C" int r_cms_content_free(R_CMS_CONTENT *obj)
{
    if (!obj)
        return R_ERROR_NULL_ARG;
    if (--obj->refs == 0) {
        // The owner is read before the object is deleted. Giving back its reference comes last,
        // since that may destroy the context.
        R_CMS_CTX *owner = obj->owner;
        delete obj;
        r_cms_ctx_free(owner);
    }
    return 0;
}

extern "C" int r_cms_content_add_ref(R_CMS_CONTENT *obj)
{
    if (!obj)
        return R_ERROR_NULL_ARG;
    ++obj->refs;
    return 0;
}

extern "C" int r_cms_content_get_info(R_CMS_CONTENT *obj, int id, void *out)
{
    if (!obj || !out)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case R_CMS_INFO_OWNER: *static_cast<R_CMS_CTX **>(out) = obj->owner; return 0;
    case R_CMS_INFO_KIND:
    case R_CMS_INFO_KIND2: *static_cast<unsigned int *>(out) = obj->kind; return 0;
    case R_CMS_INFO_MEM: *static_cast<R_MEM **>(out) = obj->mem; return 0;
    case R_CMS_INFO_CONTENT:
        // Content that was set but is empty is still found, with length 0; only an object that
        // never received any gives R_ERROR_NOT_FOUND. The data pointer handed out is borrowed and
        // goes stale when the content is replaced.
        if (!obj->has_content)
            return R_ERROR_NOT_FOUND;
        *static_cast<R_CMS_DATA_BUF *>(out) = R_CMS_DATA_BUF{obj->mode, static_cast<unsigned int>(obj->len), obj->data};
        return 0;
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

namespace {
void set_content(R_CMS_CONTENT *obj, int mode, const unsigned char *data, size_t len, bool keep)
{
    // Old content is wiped before its memory is reused or released. The new data must therefore
    // not lie inside obj->owned, as it would be erased before being read.
    if (!obj->owned.empty())
        R_MEM_cleanse(obj->owned.data(), obj->owned.size());
    obj->owned.clear();
    obj->mode = mode;
    obj->len = len;
    // With keep the object only refers to the caller's bytes, which must then outlive it or the
    // next change of content. Otherwise it takes a copy of its own and points data at that.
    if (keep) {
        obj->data = data;
    } else {
        obj->owned.assign(data, data + len);
        obj->data = obj->owned.data();
    }
    // Recorded separately because neither a null pointer nor a zero length can tell empty content
    // from none.
    obj->has_content = true;
}
}  // namespace

extern "C" int r_cms_content_set_info(R_CMS_CONTENT *obj, int id, int flags, const void *value)
{
    if (!obj || !value)
        return R_ERROR_NULL_ARG;
    if (id != R_CMS_INFO_CONTENT)
        return R_ERROR_NOT_SUPPORTED;
    const R_CMS_DATA_BUF *b = static_cast<const R_CMS_DATA_BUF *>(value);
    // A null pointer is accepted as long as the length is 0, which sets empty content.
    if (!b->data && b->len)
        return R_ERROR_NULL_ARG;
    // Raw content is always held by reference, whatever the flags say; other modes copy unless bit
    // 0 of flags is set.
    set_content(obj, b->mode, b->data, b->len, (flags & 1) || b->mode == R_CMS_DATA_MODE_RAW);
    return 0;
}

extern "C" int r_cms_content_decode(R_CMS_CONTENT *obj, int flags, int mode, unsigned int len,
                                    const unsigned char *bytes, unsigned int *consumed)
{
    if (!obj || !bytes)
        return R_ERROR_NULL_ARG;
    // Raw bytes are taken as the content itself with no parsing, so the whole input counts as
    // consumed.
    if (mode == R_CMS_DATA_MODE_RAW) {
        set_content(obj, mode, bytes, len, !(flags & R_CMS_FROM_BER_COPY));
        if (consumed)
            *consumed = len;
        return 0;
    }
    if (mode != R_CMS_DATA_MODE_ENCODED)
        return R_ERROR_NOT_SUPPORTED;
    Hdr h;
    // An unreadable header is reported as R_ERROR_NOT_FOUND, while a readable one with a tag other
    // than OCTET STRING is R_ERROR_BAD_DATA; callers can tell the two apart.
    if (!read_hdr(bytes, len, &h))
        return R_ERROR_NOT_FOUND;
    if ((h.tag & 0xdf) != 0x04)
        return R_ERROR_BAD_DATA;
    std::vector<unsigned char> buf;
    size_t used = 0;
    // Run for the primitive form too, where the collected bytes are not needed, because it also
    // checks the element and yields its full length for consumed.
    if (!octets(bytes, len, 0, &buf, &used))
        return R_ERROR_BAD_DATA;
    if (!(h.tag & 0x20)) {
        // primitive: the value lies in the caller's bytes
        set_content(obj, mode, bytes + h.hdr, h.len, !(flags & R_CMS_FROM_BER_COPY));
    } else {
        // The joined segments exist only in the local buffer, so a copy is made even if the caller
        // asked for none.
        set_content(obj, mode, buf.data(), buf.size(), false);
    }
    // The working buffer holds the message content, so it is wiped before the vector gives its
    // memory back.
    if (!buf.empty())
        R_MEM_cleanse(buf.data(), buf.size());
    if (consumed)
        *consumed = static_cast<unsigned int>(used);
    return 0;
}

extern "C" int r_cms_content_encode(R_CMS_CONTENT *obj, int flags, unsigned int size, unsigned char *buffer,
                                    unsigned int *len)
{
    if (!obj || !len)
        return R_ERROR_NULL_ARG;
    const KindRow *r = row_of(obj->kind);
    // The type alone can be encoded without content; every other form needs it to have been set,
    // though it may be empty.
    if (!(flags & R_CMS_ENCODE_TYPE_ONLY) && !obj->has_content)
        return R_ERROR_NOT_FOUND;
    // Raw output is the content with no wrapper around it. The length is reported first, so a null
    // or short buffer still learns the size needed.
    if (!(flags & R_CMS_ENCODE_TYPE_ONLY) && (flags & R_CMS_ENCODE_RAW)) {
        *len = obj->len;
        if (!buffer)
            return 0;
        if (size < obj->len)
            return R_ERROR_BUFFER_TOO_SMALL;
        if (obj->len)
            memcpy(buffer, obj->data, obj->len);
        return 0;
    }
    // ContentInfo { type, [0] OCTET STRING } (the type alone on request)
    R_ITEM_LIST items;
    int st = r_item_list_init(&items, obj->mem);
    if (st)
        return st;
    // The list refers to the OID and the content without the copy flag, so both must stay in place
    // until encoding ends. Leaving the second item out is what yields the type-only form.
    if ((st = r_item_list_add(&items, 112, 16, 0, r->oid, static_cast<int>(r->len), 0)) == 0 &&
        !(flags & R_CMS_ENCODE_TYPE_ONLY))
        st = r_item_list_add(&items, 112, 17, 0, obj->data, static_cast<int>(obj->len), 0);
    const uint32_t *program = r_asn1_program_get(R_ASN1_PROGRAM_CMS_CONTENT_INFO);
    size_t need = 0;
    // The first pass has no output buffer and only measures; the same program and items are run
    // again below to write.
    if (st == 0)
        st = r_asn1_encode_items(program, &items, nullptr, &need, 0, obj->mem);
    if (st == 0 && need > UINT32_MAX)
        st = R_ERROR_BAD_LENGTH;
    if (st == 0) {
        *len = static_cast<unsigned int>(need);
        // A short buffer is refused after *len was set, so the caller can allocate that much and
        // call again. A null buffer passes both branches and returns just the length.
        if (buffer && size < need) {
            st = R_ERROR_BUFFER_TOO_SMALL;
        } else if (buffer) {
            size_t got = need;
            st = r_asn1_encode_items(program, &items, buffer, &got, size, obj->mem);
            *len = static_cast<unsigned int>(got);
        }
    }
    // Every path after the list was initialised comes through here, errors included, so the list
    // is released once.
    r_item_list_free(&items);
    return st;
}

extern "C" int r_cms_ctx_content_from_ber(R_CMS_CTX *ctx, R_MEM *mem, int /*reserved*/, unsigned int kind, int flags,
                                          unsigned int len, const unsigned char *bytes, unsigned int *consumed,
                                          R_CMS_CONTENT **out)
{
    if (!ctx || !bytes || !out)
        return R_ERROR_NULL_ARG;
    unsigned int want = kind & R_CMS_KIND_MASK;
    const R_RES_ITEM *item = nullptr;
    const unsigned char *in = bytes;
    size_t in_len = len, total = len;
    // With a wrapper the type comes from the message and kind only confirms it. Without one the
    // bytes are the bare content and kind has to say what they are.
    if (flags & R_CMS_FROM_BER_CONTENT_INFO) {
        Hdr h, oh, ch;
        // Example of a whole message: 30 10, then 06 09 with a 9-byte OID, then a0 03 04 01 61.
        // The total is 18 and the SEQUENCE content 16 bytes, of which the OID element takes 11.
        if (!read_hdr(bytes, len, &h) || h.tag != 0x30 || !ber_total(bytes, len, &total))
            return R_ERROR_BAD_DATA;
        const unsigned char *c;
        size_t cn;
        content_of(bytes, total, h, &c, &cn);
        if (!read_hdr(c, cn, &oh) || oh.tag != 0x06 || oh.indefinite)
            return R_ERROR_BAD_DATA;
        unsigned int found = 0;
        int st = r_cms_kind_from_oid(c + oh.hdr, static_cast<unsigned int>(oh.len), &found);
        if (st)
            return st;
        c += oh.hdr + oh.len;
        cn -= oh.hdr + oh.len;
        size_t ctotal = 0;
        // The explicit [0] element has to fill the rest of the SEQUENCE. In the example 16 - 11
        // leaves cn 5 and a0 03 04 01 61 measures 5, so it is accepted; a further field after it
        // would be refused.
        if (!read_hdr(c, cn, &ch) || ch.tag != 0xa0 || !ber_total(c, cn, &ctotal) || ctotal != cn)
            return R_ERROR_BAD_DATA;
        // A requested kind of 0 accepts whatever type the message names.
        if (want && want != found)
            return R_ERROR_BAD_TYPE;
        // The content object registered for the type, found by its OID.
        const R_ITEM type{static_cast<unsigned int>(oh.len), const_cast<unsigned char *>(c - oh.len)};
        // By now c has moved past the OID, so c - oh.len leads back to its first byte. The
        // identifier is 0 and the OID goes in as request data, which content_oid_match compares
        // for each candidate. A type can have a row in kKinds and still find no item here.
        if (R_LIB_CTX_get_resource(ctx->lib, R_CMS_RES_TYPE, R_CMS_RES_CONTENT, 0, &type, &item) != 0)
            return R_ERROR_NOT_SUPPORTED;
        want = found;
        // From here in and in_len cover only what lies inside the [0] element, 3 bytes in the
        // example above.
        content_of(c, ctotal, ch, &in, &in_len);
    } else if (want == 0) {
        return R_ERROR_NOT_SUPPORTED;
    }
    R_CMS_CONTENT *obj = nullptr;
    const R_CMS_CONTENT_REQUEST rq{1, want, item, mem, &obj};
    int st = new_content(ctx, &rq);
    if (st)
        return st;
    if (!obj->method || !obj->method->decode) {
        r_cms_content_free(obj);
        return R_ERROR_NOT_SUPPORTED;
    }
    unsigned int used = 0;
    // Only the copy flag is handed down; the wrapper has been dealt with and means nothing to the
    // content decoder.
    st = obj->method->decode(obj, flags & R_CMS_FROM_BER_COPY, R_CMS_DATA_MODE_ENCODED,
                             static_cast<unsigned int>(in_len), in, &used);
    // Inside a wrapper the content must use up the [0] element. Bare content may be followed by
    // other data, and the caller learns from consumed where it ended.
    if (st == 0 && (flags & R_CMS_FROM_BER_CONTENT_INFO) && used != in_len)
        st = R_ERROR_BAD_DATA;
    if (st) {
        r_cms_content_free(obj);
        return st;
    }
    // Counts from the caller's first byte: the example reports 18, the whole message, although the
    // content decoder used only 3.
    if (consumed)
        *consumed = static_cast<unsigned int>((flags & R_CMS_FROM_BER_CONTENT_INFO) ? total : used);
    *out = obj;
    return 0;
}

// ---- operation tables and resource items -----------------------------------
namespace {

int ctx_control(R_CMS_CTX *ctx, int cmd, void *arg)
{
    if (!ctx)
        return R_ERROR_NULL_ARG;
    switch (cmd) {
    // A null argument is caught by new_content itself, so the cast needs no check here.
    case R_CMS_CTX_CTRL_NEW_CONTENT: return new_content(ctx, static_cast<const R_CMS_CONTENT_REQUEST *>(arg));
    case R_CMS_CTX_CTRL_ADD_REF: return r_cms_ctx_add_ref(ctx);
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

int ctx_resource_query(R_CMS_CTX *ctx, int type, int subtype, unsigned int identifier, const void *data,
                       const R_RES_ITEM **item)
{
    if (!ctx || !item)
        return R_ERROR_NULL_ARG;
    // Searches the context's snapshot, the same place new_content takes its items from.
    return R_LIB_CTX_get_resource(ctx->lib, type, subtype, identifier, data, item);
}

int content_control(R_CMS_CONTENT *obj, int cmd, void * /*arg*/)
{
    return cmd == R_CMS_CONTENT_CTRL_ADD_REF ? r_cms_content_add_ref(obj) : R_ERROR_NOT_SUPPORTED;
}

// Reached through r_cms_ctx_item, which is how r_cms_ctx_new finds ctx_new. The initialisers are
// positional and must follow the member order of R_CMS_CTX_METHOD.
const R_CMS_CTX_METHOD kCtxMethod = {
    2,
    ctx_new,
    r_cms_ctx_free,
    r_cms_ctx_get_info,
    r_cms_ctx_set_info,
    ctx_control,
    ctx_resource_query,
    r_cms_ctx_content_from_ber,
};

// Data and id-smime-ct-TSTInfo share their operations.
constexpr R_CMS_CONTENT_METHOD data_like_method(unsigned int kind)
{
    // The kind stored here is what new_content passes to data_new, so it alone decides which OID
    // r_cms_content_encode writes for the object.
    return R_CMS_CONTENT_METHOD{2,
                                kind,
                                data_new,
                                r_cms_content_free,
                                r_cms_content_get_info,
                                r_cms_content_set_info,
                                content_control,
                                r_cms_content_decode,
                                r_cms_content_encode};
}
const R_CMS_CONTENT_METHOD kDataMethod = data_like_method(R_CMS_KIND_DATA);
const R_CMS_CONTENT_METHOD kTstInfoMethod = data_like_method(R_CMS_KIND_TSTINFO);

R_ITEM oid_of(const R_RES_ITEM *item)
{
    // Treats impl as a content operation table and uses the row unchecked, so this is only for
    // content items whose kind is listed in kKinds. The result points into that table.
    const KindRow *r = row_of(static_cast<const R_CMS_CONTENT_METHOD *>(item->impl)->kind);
    return R_ITEM{r->len, const_cast<unsigned char *>(r->oid)};
}

int content_item_method(const R_RES_ITEM *item, int cmd, void *out)
{
    if (!item || !out)
        return R_ERROR_NULL_ARG;
    const R_ITEM oid = oid_of(item);
    switch (cmd) {
    case R_CMS_ITEM_CMD_OID_CMP: {
        // For this command out is an input, the OID to compare with; 0 means equal. The length
        // test comes first so that memcmp reads no more than both sides hold.
        const R_ITEM *want = static_cast<const R_ITEM *>(out);
        return want->len == oid.len && want->data && memcmp(want->data, oid.data, oid.len) == 0 ? 0
                                                                                                : R_ERROR_NOT_SUPPORTED;
    }
    case R_CMS_ITEM_CMD_OID: *static_cast<R_ITEM *>(out) = oid; return 0;
    default: return r_res_item_method_default(item, cmd, out);
    }
}

// Keeps the item for a request whose data is an OID equal to the item's.
int content_oid_match(const R_RES_ITEM *item, const void *request_data)
{
    // A lookup by kind carries no data, so each candidate is kept and the identifier alone
    // selects.
    if (!request_data)
        return 0;
    return content_item_method(item, R_CMS_ITEM_CMD_OID_CMP, const_cast<void *>(request_data));
}

}  // namespace

extern "C" {
// Has no match function, since there is no OID to tell contexts apart.
const R_RES_ITEM r_cms_ctx_item = {
    R_CMS_RES_TYPE, R_CMS_RES_CTX, 0, 0, &r_res_provider_vks, r_res_item_method_default, nullptr, &kCtxMethod,
};
// The identifier joins all capability bits with the kind, the same value new_content builds for a
// kind given without them. The content items below follow this pattern and differ in kind and
// operation table.
const R_RES_ITEM r_cms_data_item = {
    R_CMS_RES_TYPE,
    R_CMS_RES_CONTENT,
    R_CMS_KIND_CAPABILITIES | R_CMS_KIND_DATA,
    0,
    &r_res_provider_vks,
    content_item_method,
    content_oid_match,
    &kDataMethod,
};
const R_RES_ITEM r_cms_signed_item = {
    R_CMS_RES_TYPE,
    R_CMS_RES_CONTENT,
    R_CMS_KIND_CAPABILITIES | R_CMS_KIND_SIGNED,
    0,
    &r_res_provider_vks,
    content_item_method,
    content_oid_match,
    &r_cms_signed_method,
};
const R_RES_ITEM r_cms_enveloped_item = {
    R_CMS_RES_TYPE,
    R_CMS_RES_CONTENT,
    R_CMS_KIND_CAPABILITIES | R_CMS_KIND_ENVELOPED,
    0,
    &r_res_provider_vks,
    content_item_method,
    content_oid_match,
    &r_cms_enveloped_method,
};
// Shares no table with the plain enveloped item: it has its own operations and its own kind, which
// enveloped_obj in the public calls accepts beside the other.
const R_RES_ITEM r_cms_auth_enveloped_item = {
    R_CMS_RES_TYPE,
    R_CMS_RES_CONTENT,
    R_CMS_KIND_CAPABILITIES | R_CMS_KIND_AUTH_ENVELOPED,
    0,
    &r_res_provider_vks,
    content_item_method,
    content_oid_match,
    &r_cms_auth_enveloped_method,
};
// Uses the same functions as Data through a table of its own, so a TSTInfo object differs only in
// its kind and in the OID written around its OCTET STRING.
const R_RES_ITEM r_cms_tstinfo_item = {
    R_CMS_RES_TYPE,
    R_CMS_RES_CONTENT,
    R_CMS_KIND_CAPABILITIES | R_CMS_KIND_TSTINFO,
    0,
    &r_res_provider_vks,
    content_item_method,
    content_oid_match,
    &kTstInfoMethod,
};
}  // extern "C"
