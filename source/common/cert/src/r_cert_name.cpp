// Distinguished names and name entries: the DER reader and writer, the
// reverse text form (the one certificates show for their subject and
// issuer) and the one-line form, entry access and the DER ordering.
#include "source/common/cert/src/r_cert_int.h"

#include "crypto_kernel/r_ck_seam.h"
#include "source/common/oid/r_oid_int.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <string>

namespace {

using r_der::Cursor;
using r_der::Elem;
using r_der::kUniversal;

// What identifies a name is the address of this constant, which r_cert_name_decode stores in the
// method field; the value is not read in this code. kEntryTable serves entries in the same way.
const int kNameTable = 15;  /* the name object table's identity */
const int kEntryTable = 16; /* the entry table's identity */

/* Tags whose value is written as a string. */
constexpr int32_t kTagNumeric = 18;
constexpr int32_t kTagPrintable = 19;
constexpr int32_t kTagTeletex = 20;
constexpr int32_t kTagIa5 = 22;
constexpr int32_t kTagVisible = 26;
constexpr int32_t kTagUniversal = 28;
constexpr int32_t kTagBmp = 30;
constexpr unsigned kFirstPrintable = 0x20;
constexpr unsigned kLastAscii = 0x7f;

// Chooses between text and hex in attr_text. The two time types count as strings here, for
// display, but is_matching_string takes them out again for comparison.
bool is_string_tag(int32_t tag)
{
    switch (tag) {
    case r_der::kTagUtf8String:
    case kTagNumeric:
    case kTagPrintable:
    case kTagTeletex:
    case kTagIa5:
    case r_der::kTagUtcTime:
    case r_der::kTagGeneralizedTime:
    case kTagVisible:
    case kTagUniversal:
    case kTagBmp: return true;
    default: return false;
    }
}

/* Walks a Name; with rdns set, also collects its attributes. */
int parse_name(const unsigned char *data, size_t len, size_t *used, std::vector<std::vector<r_cert_attr>> *rdns)
{
    // Bytes after the outer SEQUENCE are no error here: used tells the caller where the name
    // ended, and callers that need an exact fit compare it with len. An empty SEQUENCE is a valid
    // name with no RDNs.
    Elem name;
    if (r_der::read(data, len, &name) != R_ERROR_NONE || !name.is(kUniversal, true, r_der::kTagSequence))
        return R_ERROR_FAILED;
    Cursor c(name);
    while (!c.done()) {
        Elem set;
        if (c.expect(kUniversal, true, r_der::kTagSet, &set) != R_ERROR_NONE)
            return R_ERROR_FAILED;
        std::vector<r_cert_attr> rdn;
        Cursor s(set);
        while (!s.done()) {
            Elem atv, oid, value;
            if (s.expect(kUniversal, true, r_der::kTagSequence, &atv) != R_ERROR_NONE)
                return R_ERROR_FAILED;
            Cursor a(atv);
            // An attribute must be exactly a non-empty OID followed by one element of whatever
            // tag. A missing value or a third element fails the whole name.
            if (a.expect(kUniversal, false, r_der::kTagOid, &oid) != R_ERROR_NONE || oid.len == 0 ||
                a.next(&value) != R_ERROR_NONE || !a.done())
                return R_ERROR_FAILED;
            // Without rdns the same walk only checks the structure, which is what
            // r_cert_name_check uses.
            if (rdns != nullptr) {
                r_cert_attr attr;
                attr.oid.assign(oid.body, oid.body + oid.len);
                attr.tag = static_cast<int32_t>(value.tag);
                attr.value.assign(value.body, value.body + value.len);
                // value holds the contents alone, element the header as well. For a
                // PrintableString "US", value is 55 53 and element is 13 02 55 53. encode_name and
                // the '#' text form need the full element.
                attr.element.assign(value.start, value.start + value.total());
                rdn.push_back(std::move(attr));
            }
        }
        if (rdns != nullptr)
            rdns->push_back(std::move(rdn));
    }
    if (used != nullptr)
        *used = name.total();
    return R_ERROR_NONE;
}

/* ---- text forms ------------------------------------------------------------ */

/* The nine short names of the one-line form, by OID content. */
struct ShortName {
    const char *name;
    // Number of bytes of der in use. Shorter OIDs leave the rest of the array zero, so comparisons
    // must stop at len.
    unsigned char len;
    unsigned char der[9];
};
const ShortName kOneLineNames[] = {
    {"CN", 3, {0x55, 0x04, 0x03}},
    {"SN", 3, {0x55, 0x04, 0x04}},
    {"C", 3, {0x55, 0x04, 0x06}},
    {"L", 3, {0x55, 0x04, 0x07}},
    {"ST", 3, {0x55, 0x04, 0x08}},
    {"STREET", 3, {0x55, 0x04, 0x09}},
    {"O", 3, {0x55, 0x04, 0x0a}},
    {"OU", 3, {0x55, 0x04, 0x0b}},
    {"EmailAddress", 9, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x01}},
};

// Null means no short name is known, and attr_text then writes the OID itself. The one-line form
// uses its fixed table alone; other modes search the attribute OID table, whose entries may also
// lack a short name.
const char *short_name(const r_bytes_vec &oid, int mode)
{
    if (mode == R_CERT_NAME_TEXT_ONELINE) {
        for (const ShortName &s : kOneLineNames)
            if (oid.size() == s.len && std::memcmp(oid.data(), s.der, s.len) == 0)
                return s.name;
        return nullptr;
    }
    const R_OID_ENTRY *e = nullptr;
    if (r_oid_table_find(r_oid_table_attributes(), oid.data(), static_cast<int32_t>(oid.size()), &e) != R_ERROR_NONE ||
        e == nullptr)
        return nullptr;
    return e->short_name;
}

void put_hex(std::string &out, unsigned char b, bool upper)
{
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    out += digits[b >> 4];
    out += digits[b & 0xf];
}

void hex_pairs(std::string &out, const r_bytes_vec &bytes, const char *sep)
{
    // The separator goes between bytes only: 55 04 03 with ":" gives "55:04:03", and an empty
    // vector adds nothing.
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0 && sep != nullptr)
            out += sep;
        put_hex(out, bytes[i], true);
    }
}

void put_utf8(std::string &out, uint32_t cp)
{
    /* Forms of up to six bytes for code points up to 31 bits. */
    if (cp < 0x80) {
        out += static_cast<char>(cp);
        return;
    }
    // n is the length of the encoded form. For U+00E9 it is 2: the last byte becomes 0x80 | 0x29 =
    // 0xA9, 3 is left over, and the lead byte is 0xC0 | 3 = 0xC3.
    int n = cp < 0x800 ? 2 : cp < 0x10000 ? 3 : cp < 0x200000 ? 4 : cp < 0x4000000 ? 5 : 6;
    // Indexed by the encoded length. Entries 0 and 1 are fillers, as one-byte forms have already
    // returned.
    static const unsigned char kLead[] = {0, 0, 0xc0, 0xe0, 0xf0, 0xf8, 0xfc};
    char buf[6];
    // Filled from the back, because the lowest six bits come off first; what remains of cp after
    // the loop fits the lead byte.
    for (int i = n - 1; i > 0; --i) {
        buf[i] = static_cast<char>(0x80 | (cp & 0x3f));
        cp >>= 6;
    }
    buf[0] = static_cast<char>(kLead[n] | cp);
    out.append(buf, static_cast<size_t>(n));
}

/* Code points of a string value by its tag; false when the bytes do not
 * split into whole units. */
bool code_points(const r_cert_attr &a, std::vector<uint32_t> &cps)
{
    const r_bytes_vec &v = a.value;
    if (a.tag == kTagUniversal) {
        // Four big-endian bytes make one code point. The size check also keeps v[i + 3] within the
        // value.
        if (v.size() % 4 != 0)
            return false;
        for (size_t i = 0; i < v.size(); i += 4)
            cps.push_back((uint32_t(v[i]) << 24) | (uint32_t(v[i + 1]) << 16) | (uint32_t(v[i + 2]) << 8) | v[i + 3]);
        return true;
    }
    if (a.tag == kTagBmp) {
        if (v.size() % 2 != 0)
            return false;
        for (size_t i = 0; i < v.size(); i += 2) {
            uint32_t u = (uint32_t(v[i]) << 8) | v[i + 1];
            // A high surrogate is joined with the low one after it: D83D DE00 gives 0x10000 +
            // (0x3D << 10) + 0x200 = 0x1F600. One without a partner goes through as a code point
            // of its own.
            if (u >= 0xd800 && u <= 0xdbff && i + 3 < v.size()) {
                uint32_t lo = (uint32_t(v[i + 2]) << 8) | v[i + 3];
                if (lo >= 0xdc00 && lo <= 0xdfff) {
                    u = 0x10000 + ((u - 0xd800) << 10) + (lo - 0xdc00);
                    i += 2;
                }
            }
            cps.push_back(u);
        }
        return true;
    }
    // All other tags yield one code point per byte, UTF8String included. string_value counts on
    // that when it copies such bytes unchanged; attr_canon decodes UTF-8 by utf8_code_points
    // instead.
    for (unsigned char b : v)
        cps.push_back(b);
    return true;
}

void string_value(std::string &out, const r_cert_attr &a, const std::vector<uint32_t> &cps, int mode)
{
    // For these tags the high bytes are copied as they are, which keeps a UTF-8 sequence in the
    // value whole. For the others a high code point is encoded: byte E9 of a TeletexString comes
    // out as C3 A9.
    const bool raw_high = a.tag == r_der::kTagUtf8String || a.tag == kTagIa5 || a.tag == kTagVisible;
    for (size_t i = 0; i < cps.size(); ++i) {
        const uint32_t c = cps[i];
        if (c > kLastAscii) {
            if (raw_high)
                out += static_cast<char>(c & 0xff);
            else
                put_utf8(out, c);
            continue;
        }
        // Control characters and 0x7f are escaped in both text modes, so a line feed shows as
        // "\x0A" and the text contains no raw control characters.
        if (c < kFirstPrintable || c == kLastAscii) {
            out += "\\x";
            put_hex(out, static_cast<unsigned char>(c), true);
            continue;
        }
        if (mode == R_CERT_NAME_TEXT_REVERSE) {
            const bool edge_space = c == ' ' && (i == 0 || i + 1 == cps.size());
            const bool lead_hash = c == '#' && i == 0;
            // c is at least 0x20 at this point, so strchr cannot match the terminating zero of the
            // list.
            if (edge_space || lead_hash || std::strchr("\"+,;<=>\\", static_cast<int>(c)) != nullptr)
                out += '\\';
        }
        out += static_cast<char>(c);
    }
}

void hex_value(std::string &out, const r_cert_attr &a, int mode)
{
    // The reverse form shows the whole element, so parse_value can recover the tag; the other
    // forms show the contents only. An INTEGER 5 (02 01 05) is "#020105" in reverse and "05" in
    // one-line form.
    if (mode == R_CERT_NAME_TEXT_REVERSE) {
        out += '#';
        for (unsigned char b : a.element)
            put_hex(out, b, false);
    } else if (mode == R_CERT_NAME_TEXT_ONELINE) {
        hex_pairs(out, a.value, ":");
    } else {
        hex_pairs(out, a.value, nullptr);
    }
}

// Appends one "type=value" to out. On an error out may already hold earlier attributes, so the
// caller has to discard it.
int attr_text(std::string &out, const r_cert_attr &a, int mode)
{
    const char *sn = short_name(a.oid, mode);
    if (sn != nullptr) {
        out += sn;
    } else if (mode == R_CERT_NAME_TEXT_ONELINE) {
        hex_pairs(out, a.oid, ":");
    } else {
        char dotted[256];
        // An unknown type is written as a dotted OID. One that cannot be converted into this
        // buffer makes the whole text fail rather than being left out.
        int st = r_oid_to_dotted(a.oid.data(), static_cast<unsigned int>(a.oid.size()), sizeof dotted, dotted);
        if (st != R_ERROR_NONE)
            return st;
        out += dotted;
    }
    out += '=';
    std::vector<uint32_t> cps;
    // A string whose bytes do not split evenly, such as a BMPString of 3 bytes, falls back to the
    // hex form.
    if (is_string_tag(a.tag) && code_points(a, cps))
        string_value(out, a, cps, mode);
    else
        hex_value(out, a, mode);
    return R_ERROR_NONE;
}

int name_text(const R_CERT_NAME *name, int mode, std::string &out)
{
    const auto &rdns = name->rdns;
    // One-line form: RDNs in encoded order, with '+' inside an RDN and ';' after it. C=US and CN=a
    // first give "C=US;CN=a;", and the last separator is then taken off.
    if (mode == R_CERT_NAME_TEXT_ONELINE) {
        for (size_t r = 0; r < rdns.size(); ++r) {
            for (size_t e = 0; e < rdns[r].size(); ++e) {
                int st = attr_text(out, rdns[r][e], mode);
                if (st != R_ERROR_NONE)
                    return st;
                out += e + 1 < rdns[r].size() ? '+' : ';';
            }
        }
        if (!out.empty())
            out.pop_back();
        return R_ERROR_NONE;
    }
    // Reverse form: the last RDN comes first, and entries within an RDN are reversed too, so C=US,
    // O=X, CN=a reads "CN=a,O=X,C=US". The test runs before the decrement, which lets the unsigned
    // index reach 0 without wrapping in the body.
    for (size_t r = rdns.size(); r-- > 0;) {
        for (size_t e = rdns[r].size(); e-- > 0;) {
            int st = attr_text(out, rdns[r][e], mode);
            if (st != R_ERROR_NONE)
                return st;
            if (e > 0)
                out += '+';
        }
        if (r > 0)
            out += ',';
    }
    return R_ERROR_NONE;
}

int copy_text(const std::string &text, unsigned int size, char *buffer)
{
    if (size == 0)
        return R_ERROR_BUFFER_TOO_SMALL;
    // A short buffer still gets a terminated prefix along with the error: "abcdef" with size 4
    // leaves "abc". With size 0 nothing is written.
    if (text.size() + 1 > size) {
        std::memcpy(buffer, text.data(), size - 1);
        buffer[size - 1] = '\0';
        return R_ERROR_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return R_ERROR_NONE;
}

int to_text(R_CERT_NAME *name, int mode, unsigned int size, char *buffer)
{
    if (name == nullptr || buffer == nullptr)
        return R_ERROR_NULL_ARG;
    // The text is finished before the caller's buffer is touched, so an error in building it
    // leaves the buffer as it was.
    std::string text;
    try {
        int st = name_text(name, mode, text);
        if (st != R_ERROR_NONE)
            return st;
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
    return copy_text(text, size, buffer);
}

int to_der(R_CERT_NAME *name, unsigned int size, unsigned char *buffer, unsigned int *out_len)
{
    if (name == nullptr || out_len == nullptr)
        return R_ERROR_NULL_ARG;
    *out_len = static_cast<unsigned int>(name->der.size());
    // A null buffer is a length query. *out_len is already set by then, so a caller whose buffer
    // is too small also learns the size needed.
    if (buffer == nullptr)
        return R_ERROR_NONE;
    if (size < name->der.size())
        return R_ERROR_BUFFER_TOO_SMALL;
    std::memcpy(buffer, name->der.data(), name->der.size());
    return R_ERROR_NONE;
}

int from_der(R_CERT_CTX *ctx, R_MEM *mem, int share, unsigned int len, const unsigned char *data,
             unsigned int *consumed, R_CERT_NAME **out)
{
    (void)share; /* names keep their own copy of the bytes */
    return r_cert_name_decode(ctx, mem, len, data, consumed, out);
}

}  // namespace

// The conversions are offered as method tables; R_CERT_NAME_to_text reaches its one through a
// lookup by kind on the context.
const R_CERT_NAME_FROM_DER_METHOD r_cert_name_from_der_method = {1, from_der};
const R_CERT_NAME_TO_DER_METHOD r_cert_name_to_der_method = {1, to_der};
const R_CERT_NAME_TO_TEXT_METHOD r_cert_name_to_text_method = {1, to_text};

// Appends to *out rather than replacing it. The catch turns an allocation failure into an error
// code for callers that work with codes.
int r_cert_attr_text(const r_cert_attr &attr, int mode, std::string *out)
{
    if (out == nullptr)
        return R_ERROR_NULL_ARG;
    try {
        return attr_text(*out, attr, mode);
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
}

int r_cert_name_check(const unsigned char *data, size_t len)
{
    size_t used = 0;
    int st = parse_name(data, len, &used, nullptr);
    // The data must be one name and nothing else; r_cert_name_decode, in contrast, accepts bytes
    // after it.
    if (st == R_ERROR_NONE && used != len)
        return R_ERROR_FAILED;
    return st;
}

int r_cert_name_decode(R_CERT_CTX *ctx, R_MEM *mem, unsigned int len, const unsigned char *data, unsigned int *consumed,
                       R_CERT_NAME **out)
{
    if (ctx == nullptr || data == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    R_CERT_NAME *name = new (std::nothrow) r_cert_name_st();
    if (name == nullptr)
        return R_ERROR_ALLOC_FAILURE;
    size_t used = 0;
    int st = R_ERROR_NONE;
    try {
        // Only the first used bytes are kept as the name's DER. With 40 bytes given and a name of
        // 30, der holds 30 and *consumed becomes 30.
        st = parse_name(data, len, &used, &name->rdns);
        if (st == R_ERROR_NONE)
            name->der.assign(data, data + used);
    } catch (const std::bad_alloc &) {
        st = R_ERROR_ALLOC_FAILURE;
    }
    if (st != R_ERROR_NONE) {
        // A plain delete is right here because the reference on ctx has not been taken yet.
        delete name;
        return st;
    }
    name->method = &kNameTable;
    name->ctx = ctx;
    name->refs = 1;
    name->flags = 0;
    name->mem = mem != nullptr ? mem : ctx->mem;
    // Taken once nothing can fail any more; R_CERT_NAME_delete gives it back together with the
    // last reference on the name.
    r_cert_ctx_add_ref(ctx);
    if (consumed != nullptr)
        *consumed = static_cast<unsigned int>(used);
    *out = name;
    return R_ERROR_NONE;
}

int r_cert_name_dup(R_CERT_NAME *name, R_CERT_NAME **out)
{
    if (name == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    unsigned int used = 0;
    // The copy is made by decoding the stored DER again, so it shares no attributes with the
    // original, has a reference count of 1 and starts with its flags at 0. Copies can therefore be
    // edited even when the original is shared.
    return r_cert_name_decode(name->ctx, name->mem, static_cast<unsigned int>(name->der.size()), name->der.data(),
                              &used, out);
}

namespace {

void entry_free(R_CERT_NAME_ENTRY *entry)
{
    if (entry == nullptr)
        return;
    // ctx is read before the delete, as the entry's field is gone afterwards. The context
    // reference taken by entry_new is given back last.
    R_CERT_CTX *ctx = entry->ctx;
    delete entry;
    if (ctx != nullptr)
        R_CERT_CTX_delete(ctx);
}

// Makes an entry with neither type nor value, holding a reference on ctx. ctx must not be null,
// since its memory object is the default for mem.
R_CERT_NAME_ENTRY *entry_new(R_CERT_CTX *ctx, R_MEM *mem)
{
    R_CERT_NAME_ENTRY *entry = new (std::nothrow) r_cert_name_entry_st();
    if (entry == nullptr)
        return nullptr;
    entry->method = &kEntryTable;
    entry->ctx = ctx;
    entry->mem = mem != nullptr ? mem : ctx->mem;
    entry->has_type = false;
    entry->has_value = false;
    r_cert_ctx_add_ref(ctx);
    return entry;
}

}  // namespace

extern "C" {

int R_CERT_NAME_from_binary(R_CERT_CTX *ctx, R_MEM *mem, unsigned int len, const unsigned char *data,
                            unsigned int *consumed, R_CERT_NAME **out)
{
    return r_cert_name_decode(ctx, mem, len, data, consumed, out);
}

int R_CERT_NAME_to_binary(R_CERT_NAME *name, unsigned int size, unsigned char *buffer, unsigned int *out_len)
{
    return to_der(name, size, buffer, out_len);
}

int R_CERT_NAME_delete(R_CERT_NAME **name)
{
    if (name == nullptr || *name == nullptr)
        return R_ERROR_NONE;
    R_CERT_NAME *n = *name;
    *name = nullptr;
    // A positive result means that others still hold the name. The caller that brings the count
    // down to zero goes on to free it.
    if (r_cert_ref_add(n->ctx, &n->refs, -1) > 0)
        return R_ERROR_NONE;
    // Saved first because n->ctx cannot be read after the delete.
    R_CERT_CTX *ctx = n->ctx;
    delete n;
    if (ctx != nullptr)
        R_CERT_CTX_delete(ctx);
    return R_ERROR_NONE;
}

int R_CERT_NAME_add_ref(R_CERT_NAME *name)
{
    if (name == nullptr)
        return R_ERROR_NULL_ARG;
    r_cert_ref_add(name->ctx, &name->refs, 1);
    return R_ERROR_NONE;
}

namespace {

constexpr unsigned int kMaxNameHashDigest = 64;

/* The name hash stores and directories use: the first four digest bytes of
 * the name's DER read as a little-endian number. */
int name_hash(R_CERT_NAME *name, int digest_alg, uint32_t *out)
{
    R_CR_CTX *cr_ctx = name->ctx != nullptr ? name->ctx->cr_ctx : nullptr;
    if (cr_ctx == nullptr)
        return R_ERROR_FAILED;
    // The first call asks for the length alone, the second fills a vector of that size.
    unsigned int der_len = 0;
    int st = R_CERT_NAME_to_binary(name, 0, nullptr, &der_len);
    if (st != R_ERROR_NONE)
        return st;
    std::vector<unsigned char> der(der_len);
    st = R_CERT_NAME_to_binary(name, der_len, der.data(), &der_len);
    if (st != R_ERROR_NONE)
        return st;
    R_CR *digest = nullptr;
    st = R_CR_new_ef(cr_ctx, name->mem, R_CR_CLASS_DIGEST, digest_alg, 0, &digest);
    if (st != R_ERROR_NONE)
        return st;
    unsigned char md[kMaxNameHashDigest];
    // Goes in as the room in md and is read afterwards as the length of the digest.
    unsigned int md_len = sizeof(md);
    st = R_CR_digest(digest, der.data(), der_len, md, &md_len);
    // Released before the status is checked, so a failed digest does not leave the object behind.
    R_CR_delete(&digest);
    if (st != R_ERROR_NONE)
        return st;
    // Four bytes are needed for the result. A digest starting 01 02 03 04 gives 0x04030201.
    if (md_len < sizeof(uint32_t))
        return R_ERROR_FAILED;
    *out = static_cast<uint32_t>(md[0]) | static_cast<uint32_t>(md[1]) << 8 | static_cast<uint32_t>(md[2]) << 16 |
           static_cast<uint32_t>(md[3]) << 24;
    return R_ERROR_NONE;
}

}  // namespace

// The type out must point to depends on id: uint32_t for the hashes, int32_t for the zero and the
// RDN count, a pointer for the context and the memory object. No reference is added to the context
// handed out.
int R_CERT_NAME_get_info(R_CERT_NAME *name, int id, void *out)
{
    if (name == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case R_CERT_NAME_INFO_HASH:
    case R_CERT_NAME_INFO_HASH_SHA1: return name_hash(name, R_CR_ID_SHA1, static_cast<uint32_t *>(out));
    case R_CERT_NAME_INFO_HASH_MD5: return name_hash(name, R_CR_ID_MD5, static_cast<uint32_t *>(out));
    case R_CERT_NAME_INFO_ZERO: *static_cast<int32_t *>(out) = 0; return R_ERROR_NONE;
    case R_CERT_NAME_INFO_CTX: *static_cast<R_CERT_CTX **>(out) = name->ctx; return R_ERROR_NONE;
    case R_CERT_NAME_INFO_RDN_COUNT:
        *static_cast<int32_t *>(out) = static_cast<int32_t>(name->rdns.size());
        return R_ERROR_NONE;
    case R_CERT_NAME_INFO_MEM: *static_cast<R_MEM **>(out) = name->mem; return R_ERROR_NONE;
    default: return R_ERROR_BAD_VALUE;
    }
}

int R_CERT_NAME_get_entry_count(R_CERT_NAME *name, int rdn, int *out)
{
    if (name == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    // Tested before the range check, so a name without RDNs gives 0 for whatever rdn is asked.
    if (name->rdns.empty()) {
        *out = 0;
        return R_ERROR_NONE;
    }
    // A negative rdn asks for the number of RDNs, any other for the number of entries in that RDN.
    if (rdn < 0) {
        *out = static_cast<int>(name->rdns.size());
        return R_ERROR_NONE;
    }
    if (static_cast<size_t>(rdn) >= name->rdns.size())
        return R_ERROR_BAD_RANGE;
    *out = static_cast<int>(name->rdns[static_cast<size_t>(rdn)].size());
    return R_ERROR_NONE;
}

int R_CERT_NAME_get_entry(R_CERT_NAME *name, int rdn, int index, R_CERT_NAME_ENTRY **out)
{
    if (name == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    if (rdn < 0 || index < 0 || static_cast<size_t>(rdn) >= name->rdns.size() ||
        static_cast<size_t>(index) >= name->rdns[static_cast<size_t>(rdn)].size())
        return R_ERROR_NOT_FOUND;
    // The entry is a separate object with a copy of the attribute. Changing it does not change the
    // name, and the caller releases it with R_CERT_NAME_ENTRY_delete.
    R_CERT_NAME_ENTRY *entry = entry_new(name->ctx, name->mem);
    if (entry == nullptr)
        return R_ERROR_FAILED;
    try {
        entry->attr = name->rdns[static_cast<size_t>(rdn)][static_cast<size_t>(index)];
    } catch (const std::bad_alloc &) {
        // entry_free also gives back the context reference, which a plain delete would leave
        // taken.
        entry_free(entry);
        return R_ERROR_FAILED;
    }
    entry->has_type = true;
    entry->has_value = true;
    *out = entry;
    return R_ERROR_NONE;
}

int R_CERT_NAME_to_text(R_CERT_NAME *name, int mode, unsigned int size, char *buffer)
{
    if (name == nullptr || buffer == nullptr)
        return R_ERROR_NULL_ARG;
    const void *table = nullptr;
    // The conversion comes from the context's method tables. A context without one for name text
    // answers R_ERROR_NOT_SUPPORTED, so callers can tell this from a missing item.
    int st = r_cert_type_method_lookup(name->ctx, R_CERT_KIND_NAME_TO_TEXT, R_CERT_TYPE_NONE, &table);
    if (st != R_ERROR_NONE)
        return st == R_ERROR_NOT_FOUND ? R_ERROR_NOT_SUPPORTED : st;
    return static_cast<const R_CERT_NAME_TO_TEXT_METHOD *>(table)->convert(name, mode, size, buffer);
}

int R_CERT_NAME_to_string(R_CERT_NAME *name, unsigned int size, char *buffer)
{
    return R_CERT_NAME_to_text(name, R_CERT_NAME_TEXT_REVERSE, size, buffer);
}

}  // extern "C"

namespace {

/* Code points of a UTF8String; false for malformed or overlong forms. */
bool utf8_code_points(const r_bytes_vec &v, std::vector<uint32_t> &cps)
{
    for (size_t i = 0; i < v.size();) {
        const unsigned char b = v[i];
        // n counts the continuation bytes after b. A stray continuation byte, or a lead byte of
        // 0xF8 and above, gives -1 and fails the value.
        int n = b < 0x80 ? 0 : (b & 0xe0) == 0xc0 ? 1 : (b & 0xf0) == 0xe0 ? 2 : (b & 0xf8) == 0xf0 ? 3 : -1;
        // Ensures that the last continuation byte, at i + n, still lies inside the value.
        if (n < 0 || i + static_cast<size_t>(n) >= v.size())
            return false;
        // The mask leaves the payload of the lead byte: 0x1f, 0x0f or 0x07 for n of 1, 2 or 3. E2
        // 82 AC starts with 2, then becomes 0x82 and finally 0x20AC.
        uint32_t cp = n == 0 ? b : (b & (0x3f >> n));
        for (int k = 1; k <= n; ++k) {
            const unsigned char c = v[i + static_cast<size_t>(k)];
            if ((c & 0xc0) != 0x80)
                return false;
            cp = (cp << 6) | (c & 0x3f);
        }
        // Smallest code point that really needs n continuation bytes. C0 80 decodes to 0, below
        // 0x80, and is refused; otherwise one character could have several byte forms.
        static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        cps.push_back(cp);
        i += static_cast<size_t>(n) + 1;
    }
    return true;
}

/* Text types whose values match without regard to ASCII case and
 * insignificant spaces (the time types are not among them). */
bool is_matching_string(int32_t tag)
{
    return is_string_tag(tag) && tag != r_der::kTagUtcTime && tag != r_der::kTagGeneralizedTime;
}

void put_len(std::string &out, size_t n)
{
    // Four bytes, most significant first. A length before each field keeps neighbours apart:
    // without it "ab" then "c" and "a" then "bc" would look the same.
    for (int i = 3; i >= 0; --i)
        out += static_cast<char>((n >> (8 * i)) & 0xff);
}

/* One attribute in its matching form: the type, then either the folded
 * text (leading and trailing spaces dropped, inner runs cut to one space,
 * ASCII letters lowercased) or, for other values, the whole element. */
std::string attr_canon(const r_cert_attr &a)
{
    std::string out;
    put_len(out, a.oid.size());
    out.append(a.oid.begin(), a.oid.end());
    std::vector<uint32_t> cps;
    bool text = is_matching_string(a.tag);
    // UTF-8 is decoded to real code points here, and the tag is not written for text. The same
    // words as PrintableString, BMPString or UTF8String thus get one form. Malformed text is
    // compared as raw bytes instead.
    if (text)
        text = a.tag == r_der::kTagUtf8String ? utf8_code_points(a.value, cps) : code_points(a, cps);
    if (!text) {
        // 'b' marks a raw element and 's' folded text, so the two kinds cannot be taken for each
        // other.
        out += 'b';
        put_len(out, a.element.size());
        out.append(a.element.begin(), a.element.end());
        return out;
    }
    std::string folded;
    bool pending_space = false;
    for (uint32_t c : cps) {
        if (c == ' ') {
            // A space is only noted here and written before the next other character. Leading ones
            // are dropped while folded is empty, and trailing ones are never followed by anything:
            // " Foo  Bar " becomes "foo bar".
            pending_space = !folded.empty();
            continue;
        }
        if (pending_space)
            folded += ' ';
        pending_space = false;
        // Only the 26 ASCII letters are folded; letters outside ASCII match in the same case
        // alone.
        if (c >= 'A' && c <= 'Z')
            c += 'a' - 'A';
        put_utf8(folded, c);
    }
    out += 's';
    put_len(out, folded.size());
    out += folded;
    return out;
}

/* The matching forms a thread made last, by the names' DER: path building
 * and store searches compare the same few names (a chain's issuers and
 * subjects, the names searched for) again and again. Small names only, a
 * few of them, so that what a thread keeps stays bounded. */
constexpr size_t kCanonKept = 8;
constexpr size_t kCanonKeptDerMost = 512;

// Two parallel arrays: canon[i] is the matching form of the name whose bytes are in der[i]. next
// is the slot to be overwritten, so the oldest entry goes first.
struct CanonMemo {
    std::string der[kCanonKept];
    std::string canon[kCanonKept];
    size_t next = 0;

    const std::string *find(const unsigned char *d, size_t len) const
    {
        // Unused slots have an empty der; the test for len != 0 keeps an empty input from matching
        // one of them.
        for (size_t i = 0; i < kCanonKept; ++i)
            if (der[i].size() == len && len != 0 && std::memcmp(der[i].data(), d, len) == 0)
                return &canon[i];
        return nullptr;
    }
    void keep(const unsigned char *d, size_t len, const std::string &form)
    {
        const size_t i = next;
        // Slots are filled in turn: after slot 7 comes slot 0 again, so a ninth name replaces the
        // first.
        next = (next + 1) % kCanonKept;
        // Between this assignment and the next the slot pairs the new name with an old form. If
        // the second one throws, the caller must clear the memo, as r_cert_name_canon does.
        der[i].assign(reinterpret_cast<const char *>(d), len);
        canon[i] = form;
    }
};

// One memo per thread, so find and keep need no lock.
thread_local CanonMemo t_canon_memo;

int name_canon(const unsigned char *der, size_t len, std::string *out);

}  // namespace

int r_cert_name_canon(const unsigned char *der, size_t len, std::string *out)
{
    if (der == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    // Longer names are worked out afresh each time and do not push smaller ones out of the memo.
    if (len > kCanonKeptDerMost)
        return name_canon(der, len, out);
    CanonMemo &memo = t_canon_memo;
    if (const std::string *kept = memo.find(der, len)) {
        try {
            *out = *kept;
        } catch (const std::bad_alloc &) {
            return R_ERROR_ALLOC_FAILURE;
        }
        return R_ERROR_NONE;
    }
    const int st = name_canon(der, len, out);
    // Failures are not kept, so a name that does not parse is parsed again on the next call.
    if (st == R_ERROR_NONE) {
        try {
            memo.keep(der, len, *out);
        } catch (const std::bad_alloc &) {
            // The status stays R_ERROR_NONE: the form is already in *out, and only the remembered
            // copies are lost.
            memo = CanonMemo{}; /* nothing half kept */
        }
    }
    return st;
}

namespace {

/* The matching form of a Name's DER, made afresh. */
int name_canon(const unsigned char *der, size_t len, std::string *out)
{
    // The form is the number of RDNs, then for each RDN its number of attributes and their sorted
    // forms. The order of the RDNs still counts.
    std::vector<std::vector<r_cert_attr>> rdns;
    size_t used = 0;
    int st = R_ERROR_NONE;
    try {
        st = parse_name(der, len, &used, &rdns);
        // Bytes after the name are refused, as they would not show in the form and two different
        // inputs could then match.
        if (st != R_ERROR_NONE || used != len)
            return R_ERROR_BAD_DATA;
        out->clear();
        put_len(*out, rdns.size());
        for (const std::vector<r_cert_attr> &rdn : rdns) {
            /* the attributes of one RDN are a set: their order does not count */
            std::vector<std::string> attrs;
            attrs.reserve(rdn.size());
            for (const r_cert_attr &a : rdn)
                attrs.push_back(attr_canon(a));
            // Sorting gives CN=a+OU=b and OU=b+CN=a the same form. Attributes that occur twice are
            // both kept.
            std::sort(attrs.begin(), attrs.end());
            put_len(*out, attrs.size());
            for (const std::string &s : attrs)
                *out += s;
        }
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
    return R_ERROR_NONE;
}

}  // namespace

int r_cert_name_der_equal(const unsigned char *a, size_t a_len, const unsigned char *b, size_t b_len)
{
    // Two null pointers are equal if their lengths agree too; null against data is unequal.
    if (a == nullptr || b == nullptr)
        return a == b && a_len == b_len ? 1 : 0;
    // Identical bytes are equal without being parsed, which also holds for data that is no name at
    // all. It spares the usual case the work below.
    if (a_len == b_len && std::memcmp(a, b, a_len) == 0)
        return 1;
    std::string ca, cb;
    // A name that cannot be brought into its matching form, for want of memory too, counts as
    // different.
    if (r_cert_name_canon(a, a_len, &ca) != R_ERROR_NONE || r_cert_name_canon(b, b_len, &cb) != R_ERROR_NONE)
        return 0;
    return ca == cb ? 1 : 0;
}

// Returns 1 for a match and 0 otherwise, the reverse sense of r_cert_name_compare_der, where 0
// means equal. Failures on the way also give 0.
int r_cert_name_match(R_CERT_NAME *a, R_CERT_NAME *b)
{
    if (a == nullptr || b == nullptr)
        return 0;
    if (r_cert_name_compare_der(a, b) == 0)
        return 1;
    r_bytes_vec da, db;
    unsigned int la = 0, lb = 0;
    if (R_CERT_NAME_to_binary(a, 0, nullptr, &la) != R_ERROR_NONE ||
        R_CERT_NAME_to_binary(b, 0, nullptr, &lb) != R_ERROR_NONE)
        return 0;
    try {
        da.resize(la);
        db.resize(lb);
    } catch (const std::bad_alloc &) {
        return 0;
    }
    if (R_CERT_NAME_to_binary(a, la, da.data(), &la) != R_ERROR_NONE ||
        R_CERT_NAME_to_binary(b, lb, db.data(), &lb) != R_ERROR_NONE)
        return 0;
    return r_cert_name_der_equal(da.data(), la, db.data(), lb);
}

extern "C" {

int r_cert_name_compare_der(R_CERT_NAME *a, R_CERT_NAME *b)
{
    if (a == nullptr)
        return b == nullptr ? 0 : -1;
    if (b == nullptr)
        return 1;
    // Length decides before content, so a 20-byte name sorts before one of 21 bytes whatever they
    // say. The order is consistent for sorting but is not alphabetical.
    if (a->der.size() != b->der.size())
        return a->der.size() < b->der.size() ? -1 : 1;
    // Leaves memcmp out when there are no bytes, where data() may be null.
    if (a->der.empty())
        return 0;
    const int c = std::memcmp(a->der.data(), b->der.data(), a->der.size());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int R_CERT_NAME_ENTRY_new(R_CERT_CTX *ctx, R_MEM *mem, R_CERT_NAME_ENTRY **out)
{
    if (ctx == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    R_CERT_NAME_ENTRY *entry = entry_new(ctx, mem);
    if (entry == nullptr)
        return R_ERROR_ALLOC_FAILURE;
    *out = entry;
    return R_ERROR_NONE;
}

int R_CERT_NAME_ENTRY_delete(R_CERT_NAME_ENTRY **entry)
{
    if (entry == nullptr)
        return R_ERROR_NONE;
    // entry_free accepts null, so deleting an already cleared pointer does nothing.
    entry_free(*entry);
    *entry = nullptr;
    return R_ERROR_NONE;
}

int R_CERT_NAME_ENTRY_get_info(R_CERT_NAME_ENTRY *entry, int id, void *out)
{
    if (entry == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    R_CERT_NAME_ENTRY_ITEM *item = static_cast<R_CERT_NAME_ENTRY_ITEM *>(out);
    switch (id) {
    case R_CERT_NAME_ENTRY_INFO_TYPE:
        if (!entry->has_type)
            return R_ERROR_NOT_FOUND;
        item->tag = r_der::kTagOid;
        // Points into the entry. It holds only until the type is set again or the entry is
        // deleted, and the same goes for the value below.
        item->data = entry->attr.oid.data();
        item->len = static_cast<uint32_t>(entry->attr.oid.size());
        return R_ERROR_NONE;
    case R_CERT_NAME_ENTRY_INFO_VALUE:
        if (!entry->has_value)
            return R_ERROR_NOT_FOUND;
        item->tag = entry->attr.tag;
        item->data = entry->attr.value.data();
        item->len = static_cast<uint32_t>(entry->attr.value.size());
        return R_ERROR_NONE;
    case R_CERT_NAME_ENTRY_INFO_MEM: *static_cast<R_MEM **>(out) = entry->mem; return R_ERROR_NONE;
    default: return R_ERROR_BAD_VALUE;
    }
}

int R_CERT_NAME_ENTRY_set_info(R_CERT_NAME_ENTRY *entry, int id, void *value)
{
    if (entry == nullptr || value == nullptr)
        return R_ERROR_NULL_ARG;
    const R_CERT_NAME_ENTRY_ITEM *item = static_cast<const R_CERT_NAME_ENTRY_ITEM *>(value);
    // Null data is allowed with length 0, which sets an empty value.
    if (item->data == nullptr && item->len != 0)
        return R_ERROR_NULL_ARG;
    try {
        if (id == R_CERT_NAME_ENTRY_INFO_TYPE) {
            entry->attr.oid.assign(item->data, item->data + item->len);
            entry->has_type = true;
            return R_ERROR_NONE;
        }
        if (id == R_CERT_NAME_ENTRY_INFO_VALUE) {
            entry->attr.tag = item->tag;
            entry->attr.value.assign(item->data, item->data + item->len);
            /* The whole element, as a universal primitive of that tag. */
            entry->attr.element.clear();
            // Tags 1 to 30 fit into a single identifier byte. Other tags leave element empty, and
            // R_CERT_NAME_add_entry later turns such an entry down with R_ERROR_BAD_DATA.
            if (item->tag > 0 && item->tag < 31) {
                r_der::put_header(entry->attr.element, static_cast<uint8_t>(item->tag), item->len);
                entry->attr.element.insert(entry->attr.element.end(), item->data, item->data + item->len);
            }
            entry->has_value = true;
            return R_ERROR_NONE;
        }
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
    return R_ERROR_BAD_VALUE;
}

int ri_name_entry_set_type_id(R_CERT_NAME_ENTRY *entry, int id)
{
    if (entry == nullptr)
        return R_ERROR_NULL_ARG;
    // The rows end with a null name. In this table name holds the OID's content bytes and length
    // their number, hence the cast to bytes below.
    for (const R_ALG_NAME *row = r_name_attr_table(); row->name != nullptr; ++row) {
        if (row->id != id)
            continue;
        R_CERT_NAME_ENTRY_ITEM item{r_der::kTagOid, reinterpret_cast<const unsigned char *>(row->name),
                                    static_cast<uint32_t>(row->length)};
        return R_CERT_NAME_ENTRY_set_info(entry, R_CERT_NAME_ENTRY_INFO_TYPE, &item);
    }
    return R_ERROR_BAD_VALUE;
}

}  // extern "C"

/* ---- encoding, editing and the text parser ------------------------------------ */

namespace {

// Rebuilds name->der from name->rdns and must run after each change to them, since comparison,
// copying and output read der.
int encode_name(R_CERT_NAME *name)
{
    try {
        r_bytes_vec body;
        for (const auto &rdn : name->rdns) {
            r_bytes_vec set;
            for (const r_cert_attr &a : rdn) {
                // Both parts must be present, or the pair could not be read back by parse_name.
                if (a.oid.empty() || a.element.empty())
                    return R_ERROR_BAD_DATA;
                // Built from the inside out, as a header needs the length of its contents. For
                // CN=a, 06 03 55 04 03 and 13 01 61 are 8 bytes, so the headers become 30 08, then
                // 31 0a, then 30 0c.
                r_bytes_vec seq;
                r_der::put_header(seq, r_der::kTagOid, a.oid.size());
                seq.insert(seq.end(), a.oid.begin(), a.oid.end());
                seq.insert(seq.end(), a.element.begin(), a.element.end());
                r_der::put_header(set, 0x30, seq.size());
                set.insert(set.end(), seq.begin(), seq.end());
            }
            r_der::put_header(body, 0x31, set.size());
            body.insert(body.end(), set.begin(), set.end());
        }
        r_bytes_vec der;
        r_der::put_header(der, 0x30, body.size());
        der.insert(der.end(), body.begin(), body.end());
        // Swapped in at the very end, so a failure leaves the former DER in place.
        name->der.swap(der);
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
    return R_ERROR_NONE;
}

// Set in flags once the RDNs have been edited through add_attr or R_CERT_NAME_delete_rdn; decoded
// names start without it.
constexpr int32_t kNameChanged = 0x1;

int add_attr(R_CERT_NAME *name, int rdn, int pos, const r_cert_attr &attr)
{
    const int count = static_cast<int>(name->rdns.size());
    if (rdn < 0 || rdn > count)
        return R_ERROR_BAD_VALUE;
    try {
        // rdn equal to the count appends a new RDN with this one attribute, and pos is not looked
        // at.
        if (rdn == count) {
            name->rdns.emplace_back();
            name->rdns.back().push_back(attr);
        } else {
            auto &entries = name->rdns[static_cast<size_t>(rdn)];
            if (pos < 0 || pos > static_cast<int>(entries.size()) || pos >= R_CERT_NAME_MAX_RDN_ENTRIES)
                return R_ERROR_BAD_RANGE;
            // Position 0 puts a new RDN in front of the given one; higher positions add to the RDN
            // itself. With two RDNs, rdn 1 and pos 0 give three, while rdn 1 and pos 1 make the
            // second one longer.
            if (pos == 0)
                name->rdns.insert(name->rdns.begin() + rdn, std::vector<r_cert_attr>{attr});
            else
                entries.insert(entries.begin() + pos, attr);
        }
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
    name->flags |= kNameChanged;
    return encode_name(name);
}

bool hex_digit(char c, int *v)
{
    if (c >= '0' && c <= '9')
        *v = c - '0';
    else if (c >= 'a' && c <= 'f')
        *v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        *v = c - 'A' + 10;
    else
        return false;
    return true;
}

// Drops spaces at both ends, and no other white space. Of "a\" followed by two spaces the last
// space goes, and the one right after the backslash stays.
std::string trim(const std::string &s)
{
    size_t b = 0;
    size_t e = s.size();
    while (b < e && s[b] == ' ')
        ++b;
    /* A trailing space kept by an escape stays. */
    while (e > b && s[e - 1] == ' ' && !(e >= 2 && s[e - 2] == '\\'))
        --e;
    return s.substr(b, e - b);
}

/* Splits at any of seps outside quotes and not after a backslash. */
std::vector<std::string> split(const std::string &s, const char *seps)
{
    std::vector<std::string> parts;
    std::string cur;
    bool quoted = false;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        // The backslash and the character after it are copied together, so an escaped separator
        // does not split. The backslash itself is kept for parse_value: "a\,b,c" gives "a\,b" and
        // "c".
        if (c == '\\' && i + 1 < s.size()) {
            cur += c;
            cur += s[++i];
            continue;
        }
        if (c == '"')
            quoted = !quoted;
        if (!quoted && std::strchr(seps, c) != nullptr) {
            parts.push_back(cur);
            cur.clear();
            continue;
        }
        cur += c;
    }
    // The rest is added even when empty, so n separators give n + 1 parts. A trailing comma thus
    // yields an empty last part, which parse_text refuses.
    parts.push_back(cur);
    return parts;
}

bool iequal(const char *a, const std::string &b)
{
    // Equal lengths are checked first, which keeps a[i] in the loop inside the string.
    if (std::strlen(a) != b.size())
        return false;
    for (size_t i = 0; i < b.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Accepts a dotted OID, with or without an "oid." prefix in any case, or a short name from the
// attribute table. A leading digit decides which of the two is tried.
int parse_type(const std::string &text, r_bytes_vec *oid)
{
    std::string t = text;
    if (t.size() > 4 && iequal("oid.", t.substr(0, 4)))
        t = t.substr(4);
    if (t.empty())
        return R_ERROR_BAD_DATA;
    if (t[0] >= '0' && t[0] <= '9') {
        unsigned char *der = nullptr;
        unsigned int len = 0;
        R_MEM *mem = nullptr;
        int st = r_mem_get_default(&mem);
        if (st == R_ERROR_NONE)
            st = r_oid_from_dotted(t.c_str(), static_cast<unsigned int>(t.size()), &der, &len, mem);
        if (st != R_ERROR_NONE)
            return st;
        // The bytes are copied out before the buffer goes back to the memory object that
        // r_oid_from_dotted was given.
        oid->assign(der, der + len);
        R_MEM_free(mem, der);
        return R_ERROR_NONE;
    }
    const R_OID_TABLE *table = r_oid_table_attributes();
    for (int32_t i = 0; i < table->count; ++i) {
        const R_OID_ENTRY *e = table->entries[i];
        // Case does not matter, so "cn" finds "CN". With equal short names the first entry in the
        // table wins.
        if (e->short_name != nullptr && iequal(e->short_name, t)) {
            oid->assign(e->der, e->der + e->der_len);
            return R_ERROR_NONE;
        }
    }
    return R_ERROR_NOT_FOUND;
}

/* Attributes whose values have one string type, by attribute id. */
int fixed_string_tag(const r_bytes_vec &oid)
{
    static const struct {
        int id;
        int tag;
    } kFixed[] = {{14, kTagPrintable}, {105, kTagPrintable}, {170, kTagIa5}, {169, kTagIa5}, {48, kTagIa5}};
    // The OID is first turned into its attribute id, then the id into a tag. 0 means no fixed type
    // and leaves the choice to parse_value.
    for (const R_ALG_NAME *row = r_name_attr_table(); row->name != nullptr; ++row) {
        if (static_cast<size_t>(row->length) != oid.size() || std::memcmp(row->name, oid.data(), oid.size()) != 0)
            continue;
        for (const auto &f : kFixed)
            if (f.id == row->id)
                return f.tag;
    }
    return 0;
}

// One character outside the set is enough to fail: '@' is not in it, so "a@b" becomes a
// UTF8String. Empty text passes.
bool printable_string(const std::string &v)
{
    for (unsigned char c : v)
        if (!std::isalnum(c) && std::strchr(" '()+,-./:=?", c) == nullptr)
            return false;
    return true;
}

int parse_value(const std::string &text, int32_t ctx_flags, r_cert_attr *attr)
{
    // The form hex_value writes: the digits are a whole DER element with its own tag. "#13025553"
    // gives tag 19 and value "US". A '#' meant literally is escaped, so the text then starts with
    // a backslash instead.
    if (!text.empty() && text[0] == '#') {
        const std::string h = text.substr(1);
        // Four digits are the shortest element possible, one tag byte and one length byte.
        if (h.size() < 4 || h.size() % 2 != 0)
            return R_ERROR_BAD_DATA;
        r_bytes_vec bytes;
        for (size_t i = 0; i < h.size(); i += 2) {
            int hi = 0, lo = 0;
            if (!hex_digit(h[i], &hi) || !hex_digit(h[i + 1], &lo))
                return R_ERROR_BAD_DATA;
            bytes.push_back(static_cast<unsigned char>(hi << 4 | lo));
        }
        r_der::Elem e;
        if (r_der::read(bytes.data(), bytes.size(), &e) != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
        attr->tag = static_cast<int32_t>(e.tag);
        attr->value.assign(e.body, e.body + e.len);
        attr->element.assign(e.start, e.start + e.total());
        return R_ERROR_NONE;
    }
    std::string v;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            v += text[i];
            continue;
        }
        // A backslash with nothing after it escapes nothing and is refused.
        if (i + 1 == text.size())
            return R_ERROR_BAD_DATA;
        int hi = 0, lo = 0;
        // Two hex digits after a backslash stand for one byte; otherwise the next character is
        // taken literally. Both "\2C" and "\," give a comma, and "\C3\A9" gives the two bytes of a
        // UTF-8 letter.
        if (i + 2 < text.size() && hex_digit(text[i + 1], &hi) && hex_digit(text[i + 2], &lo)) {
            v += static_cast<char>(hi << 4 | lo);
            i += 2;
        } else {
            v += text[++i];
        }
    }
    // A type fixed for the attribute comes first, then the context's flag for UTF-8 names, then
    // the text itself. Without flag or fixed type, "US" is a PrintableString and "a_b" a
    // UTF8String.
    int tag = fixed_string_tag(attr->oid);
    if (tag == 0)
        tag = (ctx_flags & R_CERT_CTX_FLAG_UTF8_NAMES) || !printable_string(v) ? r_der::kTagUtf8String : kTagPrintable;
    attr->tag = tag;
    attr->value.assign(v.begin(), v.end());
    attr->element.clear();
    r_der::put_header(attr->element, static_cast<uint8_t>(tag), v.size());
    attr->element.insert(attr->element.end(), v.begin(), v.end());
    return R_ERROR_NONE;
}

int parse_text(R_CERT_NAME *name, const char *text, int32_t ctx_flags)
{
    const std::string s(text);
    // Empty text adds no RDN; a name that has none is encoded as 30 00.
    if (s.empty())
        return encode_name(name);
    // Both ',' and ';' separate RDNs. The loop then undoes the order of the reverse form:
    // "CN=a,C=US" stores C=US as RDN 0 and CN=a as RDN 1.
    std::vector<std::string> rdns = split(s, ",;");
    /* The last RDN of the text is RDN 0; within an RDN the last entry is
     * position 0. */
    for (size_t r = rdns.size(); r-- > 0;) {
        std::vector<std::string> entries = split(rdns[r], "+");
        if (entries.size() > static_cast<size_t>(R_CERT_NAME_MAX_RDN_ENTRIES))
            return R_ERROR_BAD_RANGE;
        std::vector<r_cert_attr> rdn;
        for (size_t e = entries.size(); e-- > 0;) {
            // Only the first part and the fact that there is a second are used. "CN=a=b" has the
            // type "CN" and, cut after the first '=', the value "a=b".
            const std::vector<std::string> tv = split(entries[e], "=");
            if (trim(entries[e]).empty() || tv.size() < 2)
                return R_ERROR_BAD_DATA;
            /* The value is everything after the first '=' outside quotes. */
            const size_t eq = tv[0].size();
            r_cert_attr attr;
            // The type must come first: parse_value reads attr.oid to find out whether the
            // attribute has a fixed string type.
            int st = parse_type(trim(tv[0]), &attr.oid);
            if (st == R_ERROR_NONE)
                st = parse_value(trim(entries[e].substr(eq + 1)), ctx_flags, &attr);
            if (st != R_ERROR_NONE)
                return st;
            rdn.push_back(std::move(attr));
        }
        name->rdns.push_back(std::move(rdn));
    }
    // Encoded once, after all RDNs are in place. An error above returns before that, and
    // R_CERT_NAME_from_text then deletes the unfinished name.
    return encode_name(name);
}

}  // namespace

extern "C" {

int R_CERT_NAME_new(R_CERT_CTX *ctx, R_MEM *mem, R_CERT_NAME **out)
{
    if (ctx == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    return ctx->method->new_name(ctx, mem, out);
}

int R_CERT_NAME_add_entry(R_CERT_NAME *name, int rdn, int position, R_CERT_NAME_ENTRY *entry)
{
    if (name == nullptr || entry == nullptr)
        return R_ERROR_NULL_ARG;
    // element is empty when the entry was given a tag that R_CERT_NAME_ENTRY_set_info could not
    // encode.
    if (!entry->has_type || !entry->has_value || entry->attr.element.empty())
        return R_ERROR_BAD_DATA;
    // Only a name with a single holder may be edited, as other holders would see it change under
    // them. For a shared name, edit a copy from r_cert_name_dup.
    if (r_cert_ref_count(&name->refs) != 1)
        return R_ERROR_DENIED;
    return add_attr(name, rdn, position, entry->attr);
}

int R_CERT_NAME_delete_rdn(R_CERT_NAME *name, int rdn)
{
    if (name == nullptr)
        return R_ERROR_NULL_ARG;
    if (rdn < 0 || static_cast<size_t>(rdn) >= name->rdns.size())
        return R_ERROR_BAD_VALUE;
    if (r_cert_ref_count(&name->refs) != 1)
        return R_ERROR_DENIED;
    // Removes the RDN with all its entries. Those after it move down by one, so to delete several,
    // go from the highest index to the lowest.
    name->rdns.erase(name->rdns.begin() + rdn);
    name->flags |= kNameChanged;
    return encode_name(name);
}

int R_CERT_NAME_from_text(R_CERT_CTX *ctx, R_MEM *mem, const char *text, R_CERT_NAME **out)
{
    if (ctx == nullptr || text == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    // Built in a local, so *out is written on success only.
    R_CERT_NAME *name = nullptr;
    int st = R_CERT_NAME_new(ctx, mem, &name);
    if (st != R_ERROR_NONE)
        return st;
    try {
        st = parse_text(name, text, ctx->flags);
    } catch (const std::bad_alloc &) {
        st = R_ERROR_ALLOC_FAILURE;
    }
    if (st != R_ERROR_NONE) {
        // Goes through the normal release rather than a plain delete, so that what the name holds
        // is given back as well.
        R_CERT_NAME_delete(&name);
        return st;
    }
    *out = name;
    return R_ERROR_NONE;
}

}  // extern "C"
