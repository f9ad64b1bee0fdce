// Key sources: names that become keys. "ecc://" names a curve, "dh://" a
// DH group, "dsa://" a DSA parameter set, "file://" (or a plain path) a key
// file, "pkey://" a key that resolution providers find.
#include "source/common/pkey/r_pkey_int.h"

#include "crypto_kernel/r_ck_seam.h"
#include "source/common/oid/r_oid_int.h"
#include "source/common/pkey/r_key_file.h"

#include <strings.h>
#include <cstdio>
#include <cstring>
#include "source/common/bio/r_bio_int.h"

namespace {

constexpr int kEncoding8 = 1;
constexpr int kEncoding16 = 2;

// The contract of a source: match returns 0 to accept a name and an error code to decline it. open
// relies on match having accepted first, since ecc_open and pkey_open step over the prefix without
// checking it again.
struct SourceImpl {
    int32_t version;
    int (*match)(const R_RES_NAME *name);
    int (*open)(R_PKEY_CTX *ctx, R_MEM *mem, const R_RES_NAME *name, int parts, int type, int flags, R_PKEY **out);
};

/* Compares a name with a C string: 8-bit names byte by byte up to the
 * terminator, 16-bit names unit by unit. */
int name_compare(const R_RES_NAME *name, const char *text, int *result)
{
    if (name->encoding == kEncoding8) {
        *result = std::strcmp(static_cast<const char *>(name->text), text);
        return 0;
    }
    if (name->encoding != kEncoding16)
        return R_ERROR_NOT_SUPPORTED;
    // The units are read up to a zero unit, so the name must be terminated; its length member is
    // not consulted.
    const uint16_t *u = static_cast<const uint16_t *>(name->text);
    size_t i = 0;
    for (; u[i] && text[i]; ++i)
        if (u[i] != static_cast<unsigned char>(text[i]))
            break;
    *result = static_cast<int>(u[i]) - static_cast<int>(static_cast<unsigned char>(text[i]));
    return 0;
}

bool starts_with(const R_RES_NAME *name, const char *prefix)
{
    const size_t n = std::strlen(prefix);
    if (name->encoding == kEncoding8)
        return std::strncmp(static_cast<const char *>(name->text), prefix, n) == 0;
    if (name->encoding != kEncoding16)
        return false;
    const uint16_t *u = static_cast<const uint16_t *>(name->text);
    // A name shorter than the prefix fails at its own terminator, so the loop does not read past
    // it.
    for (size_t i = 0; i < n; ++i)
        if (u[i] != static_cast<unsigned char>(prefix[i]))
            return false;
    return true;
}

// An explicit type wins over the source's own; the fallback applies only when the caller accepts
// any type.
int new_key(R_PKEY_CTX *ctx, R_MEM *mem, int type, int fallback, R_PKEY **out)
{
    return R_PKEY_new_ef(ctx, mem, type == R_PKEY_TYPE_ANY ? fallback : type, out);
}

// Takes over the key: it is deleted if the parameters can't be set, and handed to *out only on
// success, so the caller has nothing to clean up either way.
int set_named(R_PKEY *key, int32_t id, R_PKEY **out)
{
    const int st = R_PKEY_set_info(key, R_PKEY_INFO_ID_NAMED_PARAMS, &id);
    if (st) {
        R_PKEY_delete(&key);
        return st;
    }
    *out = key;
    return 0;
}

/* ---- ecc:// ---- */

int ecc_match(const R_RES_NAME *n)
{
    // Only 8-bit names are accepted, because ecc_open reads the text as a C string.
    return n->encoding == kEncoding8 && starts_with(n, "ecc://") ? 0 : R_ERROR_NOT_SUPPORTED;
}

int ecc_open(R_PKEY_CTX *ctx, R_MEM *mem, const R_RES_NAME *n, int parts, int type, int, R_PKEY **out)
{
    // A curve name can supply parameters only. Answering "not supported" to a request without them
    // lets r_pkey_from_source try other candidates.
    if (!(parts & R_PKEY_PART_PARAMS))
        return R_ERROR_NOT_SUPPORTED;
    const char *want = static_cast<const char *>(n->text) + std::strlen("ecc://");
    const R_OID_TABLE *t = r_oid_table_curves();
    for (int32_t i = 0; i < t->count; ++i) {
        const R_OID_ENTRY *e = t->entries[i];
        if ((e->short_name && strcasecmp(e->short_name, want) == 0) ||
            (e->long_name && strcasecmp(e->long_name, want) == 0)) {
            R_PKEY *key = nullptr;
            const int st = new_key(ctx, mem, type, R_PKEY_TYPE_ECC, &key);
            return st ? st : set_named(key, e->number, out);
        }
    }
    // Unlike "not supported", this answer ends the search in r_pkey_from_source: the name was
    // meant for this source but no curve matches it.
    return R_ERROR_NOT_FOUND;
}

/* ---- dh:// and dsa:// ---- */

struct Named {
    // The whole name with its prefix, compared exactly and with regard to case. A null name ends
    // the table.
    const char *name;
    int32_t id;
};
const Named kDhNames[] = {
    {"dh://ffdhe2048", 256},
    {"dh://ffdhe3072", 257},
    {"dh://ffdhe4096", 258},
    {"dh://ffdhe6144", 259},
    {"dh://ffdhe8192", 260},
    {"dh://modp1024", 2},
    {"dh://modp1536", 5},
    {"dh://modp2048", 14},
    {"dh://modp3072", 15},
    {"dh://modp4096", 16},
    {"dh://modp6144", 17},
    {"dh://modp8192", 18},
    {nullptr, 0},
};
// Id 0 is a real entry here, so the end of the table has to be recognised by the null name and not
// by the id.
const Named kDsaNames[] = {
    {"dsa://fips1863_1024_160", 0},
    {"dsa://fips1863_2048_224", 1},
    {"dsa://fips1863_2048_256", 2},
    {"dsa://fips1863_3072_256", 3},
    {nullptr, 0},
};

int open_named(R_PKEY_CTX *ctx, R_MEM *mem, const R_RES_NAME *n, int parts, int type, int fallback, const Named *table,
               R_PKEY **out)
{
    if (!(parts & R_PKEY_PART_PARAMS))
        return R_ERROR_NOT_SUPPORTED;
    for (const Named *e = table; e->name; ++e) {
        int cmp = 1;
        const int st = name_compare(n, e->name, &cmp);
        // A comparison that fails outright, for an unknown encoding, is returned as an error and
        // not treated as a mismatch.
        if (st)
            return st;
        if (cmp == 0) {
            R_PKEY *key = nullptr;
            const int s = new_key(ctx, mem, type, fallback, &key);
            return s ? s : set_named(key, e->id, out);
        }
    }
    return R_ERROR_NOT_FOUND;
}

int dh_match(const R_RES_NAME *n)
{
    return starts_with(n, "dh://") ? 0 : R_ERROR_NOT_SUPPORTED;
}
int dh_open(R_PKEY_CTX *ctx, R_MEM *mem, const R_RES_NAME *n, int parts, int type, int, R_PKEY **out)
{
    return open_named(ctx, mem, n, parts, type, R_PKEY_TYPE_DH, kDhNames, out);
}
int dsa_match(const R_RES_NAME *n)
{
    return starts_with(n, "dsa://") ? 0 : R_ERROR_NOT_SUPPORTED;
}
int dsa_open(R_PKEY_CTX *ctx, R_MEM *mem, const R_RES_NAME *n, int parts, int type, int, R_PKEY **out)
{
    return open_named(ctx, mem, n, parts, type, R_PKEY_TYPE_DSA, kDsaNames, out);
}

/* ---- file:// and plain paths ---- */

int file_match(const R_RES_NAME *n)
{
    if (n->encoding != kEncoding8)
        return R_ERROR_NOT_SUPPORTED;
    const char *s = static_cast<const char *>(n->text);
    return starts_with(n, "file://") || !std::strstr(s, "://") ? 0 : R_ERROR_NOT_SUPPORTED;
}

int file_open(R_PKEY_CTX *ctx, R_MEM *mem, const R_RES_NAME *n, int parts, int type, int flags, R_PKEY **out)
{
    const char *s = static_cast<const char *>(n->text);
    const char *path = starts_with(n, "file://") ? s + std::strlen("file://") : s;
    FILE *f = r_key_file_open_read(path);
    // Every failure to open the file is reported as "not found", whatever its cause, and that ends
    // the search.
    if (!f)
        return R_ERROR_NOT_FOUND;
    R_BIO *bio = nullptr;
    int st = r_bio_file_new(mem, 0, f, &bio);
    if (st) {
        // Without a BIO the stream still belongs to this function and must be closed here. Once
        // the BIO exists, only the BIO is released.
        std::fclose(f);
        return st;
    }
    st = R_PKEY_from_bio(bio, ctx, mem, parts, type, flags, out);
    R_BIO_free(bio);
    return st;
}

/* ---- pkey:// ---- */

int pkey_match(const R_RES_NAME *n)
{
    return n->encoding == kEncoding8 && starts_with(n, "pkey://") ? 0 : R_ERROR_NOT_SUPPORTED;
}

/* The rows of a "pkey://" walk: a template key of the type (asked for by
 * that type or by the alternative) and the part a provider is asked for. */
struct LocatorRow {
    // A row applies when the requested type equals type or alt, and mask shares a bit with the
    // requested parts.
    int type;
    int alt;
    int mask;
    int32_t part;
};
constexpr int32_t kPartPrivate = 1;
constexpr int32_t kPartPublic = 2;
constexpr int32_t kPartParams = 3;
// Order matters. Rows of one type stand together so that a template can be reused, and within a
// type the private part is tried before the public part and the parameters. A request for any type
// walks the rows up to DH but not the last two, whose alternative is a parameter type.
const LocatorRow kLocatorRows[] = {
    {R_PKEY_TYPE_RSA, R_PKEY_TYPE_ANY, R_PKEY_PART_PRIVATE, kPartPrivate},
    {R_PKEY_TYPE_RSA, R_PKEY_TYPE_ANY, R_PKEY_PART_PUBLIC, kPartPublic},
    {R_PKEY_TYPE_ECC, R_PKEY_TYPE_ANY, R_PKEY_PART_PRIVATE, kPartPrivate},
    {R_PKEY_TYPE_ECC, R_PKEY_TYPE_ANY, R_PKEY_PART_PUBLIC, kPartPublic},
    {R_PKEY_TYPE_ECC, R_PKEY_TYPE_ANY, R_PKEY_PART_PARAMS, kPartParams},
    {R_PKEY_TYPE_DSA, R_PKEY_TYPE_ANY, R_PKEY_PART_PRIVATE, kPartPrivate},
    {R_PKEY_TYPE_DSA, R_PKEY_TYPE_ANY, R_PKEY_PART_PUBLIC, kPartPublic},
    {R_PKEY_TYPE_DSA, R_PKEY_TYPE_ANY, R_PKEY_PART_PARAMS, kPartParams},
    {R_PKEY_TYPE_DH, R_PKEY_TYPE_ANY, R_PKEY_PART_PRIVATE, kPartPrivate},
    {R_PKEY_TYPE_DH, R_PKEY_TYPE_ANY, R_PKEY_PART_PUBLIC, kPartPublic},
    {R_PKEY_TYPE_DH, R_PKEY_TYPE_ANY, R_PKEY_PART_PARAMS, kPartParams},
    {R_PKEY_TYPE_ECC, R_PKEY_TYPE_ECCPARAMS, R_PKEY_PART_PARAMS, kPartParams},
    {R_PKEY_TYPE_DSA, R_PKEY_TYPE_DSAPARAMS, R_PKEY_PART_PARAMS, kPartParams},
};

/* Asks the key-resolution providers for the named key, one template key
 * per (type, part) row that the request allows; a provider that does not
 * know the name answers "not found" and the walk goes on. */
int pkey_open(R_PKEY_CTX *ctx, R_MEM *mem, const R_RES_NAME *n, int parts, int type, int, R_PKEY **out)
{
    const size_t prefix = std::strlen("pkey://");
    if (n->len < prefix + 1)
        return R_ERROR_BAD_LENGTH;
    /* The name ends at its length or at a terminator within it. */
    const char *text = static_cast<const char *>(n->text) + prefix;
    R_ITEM name = {static_cast<unsigned int>(strnlen(text, n->len - prefix - 1)),
                   reinterpret_cast<unsigned char *>(const_cast<char *>(text))};
    R_PKEY_LOCATOR *loc = nullptr;
    int st = ri_pkey_locator_create(ctx, mem, &loc);
    R_PKEY *tmpl = nullptr;
    int result = R_ERROR_NOT_FOUND;
    // Two outcomes are kept apart: st is a failure in preparing the query, and result is the
    // provider's answer. The walk continues only while preparation succeeds and the answer is "not
    // found".
    for (size_t i = 0; !st && result == R_ERROR_NOT_FOUND && i < sizeof(kLocatorRows) / sizeof(kLocatorRows[0]); ++i) {
        const LocatorRow &row = kLocatorRows[i];
        if (!(row.mask & parts) || (type != row.type && type != row.alt))
            continue;
        if (!tmpl || R_PKEY_get_type(tmpl) != row.type) {
            R_PKEY_free(tmpl);
            // Cleared at once so that the final R_PKEY_free does not release the old template a
            // second time if creating the new one fails.
            tmpl = nullptr;
            if ((st = R_PKEY_new_ef(ctx, mem, row.type, &tmpl)) != 0)
                break;
        }
        // The part travels as a number item, with null data and the value in len.
        R_ITEM part = {static_cast<unsigned int>(row.part), nullptr};
        st = R_PKEY_set_info(tmpl, R_PKEY_INFO_ID_LOCATOR_NAME, &name);
        if (!st)
            st = R_PKEY_set_info(tmpl, R_PKEY_INFO_ID_LOCATOR_PART, &part);
        // One locator serves all rows, so it has to be reset with the current template before the
        // next key is asked for. The name and part must already be set on the template by then.
        if (!st)
            st = ri_pkey_locator_ctrl(loc, R_PKEY_LOCATOR_CTRL_RESET, tmpl);
        if (!st)
            result = ri_pkey_locator_ctrl(loc, R_PKEY_LOCATOR_CTRL_NEXT, out);
    }
    R_PKEY_free(tmpl);
    ri_pkey_locator_free(loc);
    // A preparation error takes precedence, since result would still say "not found" from an
    // earlier row or from its initial value.
    return st ? st : result;
}

const SourceImpl kEcc = {1, ecc_match, ecc_open};
const SourceImpl kDh = {1, dh_match, dh_open};
const SourceImpl kDsa = {1, dsa_match, dsa_open};
const SourceImpl kFile = {1, file_match, file_open};
const SourceImpl kPkey = {1, pkey_match, pkey_open};

}  // namespace

extern "C" {

// r_pkey_from_source casts the last member back to SourceImpl without a check, so an item
// registered as R_PKEY_RES_SOURCE must point to one or be null.
const R_RES_ITEM r_pkey_source_ecc = {R_PKEY_RES_TYPE,         R_PKEY_RES_SOURCE,         0x21,    0,
                                      &r_res_provider_default, r_res_item_method_default, nullptr, &kEcc};
const R_RES_ITEM r_pkey_source_dh = {R_PKEY_RES_TYPE,         R_PKEY_RES_SOURCE,         0x11,    0,
                                     &r_res_provider_default, r_res_item_method_default, nullptr, &kDh};
const R_RES_ITEM r_pkey_source_dsa = {R_PKEY_RES_TYPE,         R_PKEY_RES_SOURCE,         0x5,     0,
                                      &r_res_provider_default, r_res_item_method_default, nullptr, &kDsa};
const R_RES_ITEM r_pkey_source_file = {R_PKEY_RES_TYPE,         R_PKEY_RES_SOURCE,         0x37,    0,
                                       &r_res_provider_default, r_res_item_method_default, nullptr, &kFile};
const R_RES_ITEM r_pkey_source_pkey = {R_PKEY_RES_TYPE,         R_PKEY_RES_SOURCE,         0xb7,    0,
                                       &r_res_provider_default, r_res_item_method_default, nullptr, &kPkey};

// Only the file source makes use of flags; the others ignore it. mem may be null, in which case
// the context's own allocator is used.
int r_pkey_from_source(R_PKEY_CTX *ctx, R_MEM *mem, const R_RES_NAME *name, int parts, int type, int flags,
                       R_PKEY **out)
{
    if (!ctx || !name || !name->text || !out)
        return R_ERROR_NULL_ARG;
    uint32_t bits = 0;
    int st = ri_pkey_type_bits(type, &bits);
    if (st)
        return st;
    R_LIB_CTX *lib = nullptr;
    if ((st = ri_pkey_ctx_lib(ctx, &lib)) != 0)
        return st;
    if (!mem && (st = ri_pkey_ctx_mem(ctx, &mem)) != 0)
        return st;
    const R_RES_REQUEST req = {R_PKEY_RES_TYPE, R_PKEY_RES_SOURCE, bits, nullptr, 0, nullptr};
    R_RES_CAND_LIST stack;
    r_res_cand_init(&stack);
    // The search starts with a list on the stack but receives the pointer by address and may
    // change it. Results are therefore read through list, and the release call is given both.
    R_RES_CAND_LIST *list = &stack;
    st = r_lib_ctx_call_find(lib, mem, &req, &list);
    if (st)
        return st;
    // This stays the answer when no candidate accepts the name.
    int result = R_ERROR_NOT_SUPPORTED;
    for (uint32_t i = 0; i < list->count; ++i) {
        const SourceImpl *impl = static_cast<const SourceImpl *>(r_res_cand_items(list)[i]->impl);
        if (!impl || impl->match(name) != 0)
            continue;
        result = impl->open(ctx, mem, name, parts, type, flags, out);
        if (result != R_ERROR_NOT_SUPPORTED)
            break;
    }
    r_res_cand_free(list, &stack, mem);
    return result;
}

}  // extern "C"
