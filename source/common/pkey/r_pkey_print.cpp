// Keys as text and as C source: the readable dump of every named field, the
// EC layout, and the C forms that rebuild a key through the public API.
#include "source/common/pkey/r_pkey_int.h"

#include "crypto_kernel/r_ck_seam.h"
#include "source/common/util/r_hex_int.h"

#include <cstdio>
#include <cstring>

namespace {

// Writes a key to a BIO in one of several forms picked by a format code. R_PKEY_print looks up a
// printer for the key's type among the registered resources, and the one defined here,
// ri_pkey_print_key, dispatches on the format. Text output walks the key's item list, or for EC
// keys asks for each value through R_PKEY_get_info. One C form is built from the same item list,
// while the remaining forms first encode the key to DER and print those bytes. Field names for the
// dump and for the generated C come from one table through field_name.
constexpr int kTextPerLine = 16;
constexpr int kTextIndent = 4;
constexpr int kCPerLine = 12;
constexpr int kCFnIndent = 8;
constexpr int kCArrayIndent = 4;
constexpr size_t kNameRule = 16;
// At most 14 characters of a built name are kept, so with the terminator it takes 15 bytes and
// fits a buffer of kNameRule.
constexpr size_t kRuleCut = 14;

// Maps a (group, id) pair to two spellings. c_name is the tail of an R_PKEY_INFO_ID_ constant in
// generated code; print_name is the label in the text dump and also the tail of a pkey_ variable
// in generated code.
struct FieldName {
    int group;
    int id;
    const char *c_name;
    const char *print_name;
};
// The DSA print names must stay valid inside a C identifier, because print_c_fields pastes them
// after "pkey_". Names such as "exponent-bits" are fine for DH, whose fields only go to the text
// dump.
const FieldName kFieldNames[] = {
    {18, 5, "DH_EXP_BITS", "exponent-bits"},
    {18, 1, "DH_PRIME_MOD", "prime"},
    {18, 2, "DH_GENERATOR", "generator"},
    {18, 6, "DH_FACTOR", "factor"},
    {18, 7, "DH_SUBGROUP_FACTOR", "subFactor"},
    {18, 3, "DH_PUB_KEY", "publicKey"},
    {18, 4, "DH_PRIV_KEY", "privateKey"},
    {20, 32, "DSA_PRIME", "prime"},
    {20, 33, "DSA_SUBPRIME", "subprime"},
    {20, 34, "DSA_BASE", "base"},
    {20, 35, "DSA_PUB_KEY", "publicKey"},
    {20, 36, "DSA_PRIV_KEY", "privateKey"},
    {20, 37, "DSA_SEED", "seed"},
    {20, 38, "DSA_COUNTER", "counter"},
    {20, 39, "DSA_H", "h"},
    {20, 40, "DSA_G_INDEX", "gIndex"},
    {20, 2200, "DSA_DIGEST", "digest"},
    {16, 16, "RSA_MOD", "modulus"},
    {16, 17, "RSA_EXP", "publicExponent"},
    {16, 18, "RSA_EXP", "privateExponent"},
    {16, 22, "RSA_PRIME_1", "prime1"},
    {16, 19, "RSA_PRIME_2", "prime2"},
    {16, 23, "RSA_EXP_1", "exponent1"},
    {16, 20, "RSA_EXP_2", "exponent2"},
    {16, 24, "RSA_COEFF", "coefficient"},
};

/* The name of a field, or null. Extra RSA primes are named by rule into the
 * caller's buffer. */
const char *field_name(int group, int id, bool c_form, char rule[kNameRule])
{
    // The table is searched first, so the rule below serves only ids without a row. A name found
    // here is a static string and leaves the caller's buffer untouched.
    for (const FieldName &f : kFieldNames)
        if (f.group == group && f.id == id)
            return c_form ? f.c_name : f.print_name;
    if (group == R_PKEY_GROUP_RSA && id >= 25 && id <= 289) {
        static const char *const kPrint[] = {"prime", "exponent", "coefficient"};
        static const char *const kC[] = {"RSA_PRIME_", "RSA_EXP_", "RSA_COEFF_"};
        // Ids run in triples of prime, exponent and coefficient, counted from 19. Id 25 gives n =
        // 6 / 3 + 1 = 3 and w = 0, so "prime3"; id 27 gives n = 3 and w = 2, so "coefficient3";
        // the top id 289 gives prime 91.
        const int n = (id - 19) / 3 + 1;
        const int w = (id - 19) % 3;
        char full[64];
        // The number is left-justified in five columns, so a built name carries trailing spaces.
        // "coefficient" plus five columns makes 16 characters, which the copy below cuts to 14;
        // the digits survive because n has at most two.
        std::snprintf(full, sizeof(full), "%s%-5d", c_form ? kC[w] : kPrint[w], n);
        std::memcpy(rule, full, kRuleCut);
        rule[kRuleCut] = '\0';
        return rule;
    }
    return nullptr;
}

// An item without data is a plain number held in its len member. Callers must test this before
// treating len as a byte count.
bool is_number(const R_ITEM_RECORD *rec)
{
    return rec->data == nullptr;
}

// Prints the items in list order, private values included. Items without a known name are skipped
// silently, so a successful return does not mean that every item was shown.
int print_text_fields(R_BIO *bio, R_PKEY *key)
{
    const char *type = ri_pkey_type_name(R_PKEY_get_type(key));
    R_BIO_printf(bio, "Public Key Algorithm: %s\n", type);
    const int bits = R_PKEY_get_size(key);
    // A size of zero or less drops this line and does not fail the dump.
    if (bits > 0)
        R_BIO_printf(bio, "Public Key: (%d bit)\n", bits);
    // The header has already gone to the BIO when an empty list is reported, so a caller writing
    // directly to its own BIO keeps those lines despite the error.
    if (key->items->count == 0)
        return R_ERROR_BAD_DATA;
    char rule[kNameRule];
    for (int32_t i = 0; i < key->items->count; ++i) {
        const R_ITEM_RECORD *rec = key->items->items[i];
        if (rec->id == R_PKEY_GROUP_ANY)
            continue;
        const char *name = field_name(rec->id, rec->sub_id, false, rule);
        if (!name)
            continue;
        if (is_number(rec)) {
            R_BIO_printf(bio, "%s:\n", name);
            R_BIO_printf(bio, "%i\n", rec->len);
        } else {
            R_BIO_printf(bio, "%s:\n", name);
            r_bio_print_hex(bio, rec->data, rec->len, 0, ':', kTextIndent, kTextPerLine);
        }
    }
    return 0;
}

// A value that can't be read, or that has no data, becomes an UNKNOWN line. That keeps the layout
// the same for incomplete keys and never stops the dump.
void ec_dump(R_BIO *bio, R_PKEY *key, int id, const char *label)
{
    R_ITEM v = {0, nullptr};
    if (R_PKEY_get_info(key, id, &v) == 0 && v.data) {
        R_BIO_printf(bio, "%s:\n", label);
        r_bio_print_hex(bio, v.data, static_cast<int>(v.len), 0, ':', kTextIndent, kTextPerLine);
    } else {
        R_BIO_printf(bio, "%s: UNKNOWN\n", label);
    }
}

// Reads everything through R_PKEY_get_info and not through key->items, which is why
// ri_pkey_print_key lets an EC key through without an item list. Missing values are reported in
// the text, and the result is always 0.
int print_ec(R_BIO *bio, R_PKEY *key)
{
    R_BIO_printf(bio, "Public Key Algorithm: %s\n", ri_pkey_type_name(R_PKEY_get_type(key)));
    int32_t field = 0;
    if (R_PKEY_get_info(key, R_PKEY_INFO_ID_EC_FIELD_TYPE, &field) == 0) {
        static const char *const kNames[] = {"prime-field", "onb-field", "binary-field"};
        // The range test guards the index into kNames. Type 2 prints "2 [binary-field]", while an
        // unlisted type such as 7 prints "7 []".
        R_BIO_printf(bio, "field type: %d [%s]\n", field, field >= 0 && field <= 2 ? kNames[field] : "");
    } else {
        R_BIO_printf(bio, "field type: UNKNOWN\n");
    }
    ec_dump(bio, key, 2021, "field info");
    ec_dump(bio, key, 2022, "coefficient A");
    ec_dump(bio, key, 2023, "coefficient B");
    ec_dump(bio, key, 2024, "base");
    ec_dump(bio, key, 2025, "order");
    ec_dump(bio, key, 2026, "cofactor");
    int32_t bits = 0;
    if (R_PKEY_get_info(key, R_PKEY_INFO_ID_SIZE, &bits) == 0)
        R_BIO_printf(bio, "field element bits: %d\n", bits);
    else
        R_BIO_printf(bio, "field element bits: UNKNOWN\n");
    R_ITEM pub = {0, nullptr}, priv = {0, nullptr};
    // Both halves are fetched before either is printed, because each one's UNKNOWN line depends on
    // the other being there. A key with neither half, holding parameters only, gets no public or
    // private line at all.
    const bool has_pub = R_PKEY_get_info(key, R_PKEY_INFO_ID_EC_PUBLIC, &pub) == 0;
    const bool has_priv = R_PKEY_get_info(key, R_PKEY_INFO_ID_EC_PRIVATE, &priv) == 0;
    if (has_pub) {
        R_BIO_printf(bio, "public key:\n");
        r_bio_print_hex(bio, pub.data, static_cast<int>(pub.len), 0, ':', kTextIndent, kTextPerLine);
    }
    if (has_priv) {
        if (!has_pub)
            R_BIO_printf(bio, "public key: UNKNOWN\n");
        R_BIO_printf(bio, "private key:\n");
        r_bio_print_hex(bio, priv.data, static_cast<int>(priv.len), 0, ':', kTextIndent, kTextPerLine);
    } else if (has_pub) {
        R_BIO_printf(bio, "private key: UNKNOWN\n");
    }
    int32_t curve = 0;
    if (R_PKEY_get_info(key, R_PKEY_INFO_ID_NAMED_PARAMS, &curve) == 0) {
        char name[40];
        // If no name can be copied into the buffer, the curve is still identified by its number.
        if (r_id_name_copy(curve, sizeof(name), name) == 0)
            R_BIO_printf(bio, "named curve type: %d (%s)\n", curve, name);
        else
            R_BIO_printf(bio, "named curve type: %d\n", curve);
    } else {
        R_BIO_printf(bio, "named curve type: UNKNOWN\n");
    }
    return 0;
}

/* Writes src to dst with prefix at the start of every line. */
int copy_prefixed(R_BIO *dst, R_BIO *src, const char *prefix)
{
    // A line longer than the buffer arrives in several pieces. at_start stays false between them,
    // so the prefix appears once per real line and not once per piece.
    char line[512];
    bool at_start = true;
    for (;;) {
        const int n = R_BIO_gets(src, line, sizeof(line));
        if (n <= 0)
            break;
        if (at_start)
            R_BIO_puts(dst, prefix);
        if (R_BIO_write(dst, line, n) != n)
            return R_ERROR_IO;
        at_start = line[n - 1] == '\n';
    }
    return 0;
}

/* The key's DER in the format kind of its information 2046. */
int encode_for_c(R_PKEY *key, unsigned char **der, size_t *len)
{
    unsigned int n = 0;
    int st = ri_pkey_to_binary_own(key, 0, nullptr, &n);
    if (st)
        return st;
    if ((st = R_MEM_alloc(key->mem, n, reinterpret_cast<void **>(der))) != 0)
        return st;
    st = ri_pkey_to_binary_own(key, n, *der, &n);
    if (st) {
        // The partly written encoding may already hold private values, so it is wiped as it is
        // freed. Nulling *der leaves the caller nothing to free after a failure.
        R_MEM_clear_free(key->mem, *der, n);
        *der = nullptr;
    }
    *len = n;
    return st;
}

int print_c_fields(R_BIO *bio, R_PKEY *key, const char *name)
{
    // This test must stay ahead of any use of key->items, since an EC key can arrive here without
    // an item list.
    if (R_PKEY_get_type(key) != R_PKEY_TYPE_DSA)
        return R_ERROR_NOT_IMPLEMENTED;
    if (key->items->count == 0)
        return R_ERROR_BAD_DATA;
    const char *type = ri_pkey_type_name(R_PKEY_TYPE_DSA);
    R_BIO_printf(bio, "int %s(R_LIB_CTX *lib_ctx, R_MEM *mem,", name);
    R_BIO_printf(bio, " R_PKEY **pkey)\n{\n");
    char rule[kNameRule];
    // The first pass emits only the constants, so that all declarations precede the statements in
    // the generated function. A counter item of 105 becomes "pkey_counter = 105", and byte values
    // become arrays.
    for (int32_t i = 0; i < key->items->count; ++i) {
        const R_ITEM_RECORD *rec = key->items->items[i];
        const char *p = rec->id != R_PKEY_GROUP_ANY ? field_name(rec->id, rec->sub_id, false, rule) : nullptr;
        if (!p)
            continue;
        if (is_number(rec)) {
            R_BIO_printf(bio, "    static const unsigned int pkey_%s = %d;\n", p, rec->len);
        } else {
            R_BIO_printf(bio, "    static const unsigned char pkey_%s[] =\n", p);
            R_BIO_printf(bio, "    {\n");
            r_bio_print_hex(bio, rec->data, rec->len, 1, ',', kCFnIndent, kCPerLine);
            R_BIO_printf(bio, "    };\n");
        }
    }
    R_BIO_printf(bio, "    int ret;\n");
    R_BIO_printf(bio, "    R_PKEY_CTX *ctx = NULL;\n");
    R_BIO_printf(bio, "    R_ITEM item;\n\n");
    R_BIO_printf(bio, "    *pkey = NULL;\n");
    R_BIO_printf(bio, "    ret = R_PKEY_CTX_new_ef(lib_ctx, mem, &ctx);\n");
    R_BIO_printf(bio, "    if (ret != R_ERROR_NONE)\n");
    R_BIO_printf(bio, "        goto end;\n\n");
    R_BIO_printf(bio, "    ret = R_PKEY_new_ef(ctx, mem, R_PKEY_TYPE_%s, pkey);\n", type);
    R_BIO_printf(bio, "    if (ret != R_ERROR_NONE)\n        goto end;\n");
    // The second pass must skip the same items as the first, or the generated code would refer to
    // a constant that was not declared. Each remaining item becomes one R_PKEY_set_info call
    // followed by a jump to the shared cleanup.
    for (int32_t i = 0; i < key->items->count; ++i) {
        const R_ITEM_RECORD *rec = key->items->items[i];
        if (rec->id == R_PKEY_GROUP_ANY)
            continue;
        const char *p = field_name(rec->id, rec->sub_id, false, rule);
        const char *c = field_name(rec->id, rec->sub_id, true, rule);
        if (!p || !c)
            continue;
        // Both spellings of a built name share the rule buffer, so asking for the C form could
        // overwrite the printed one. The name is fetched again just before use, and the C form is
        // likewise fetched afresh below.
        p = field_name(rec->id, rec->sub_id, false, rule);
        if (is_number(rec)) {
            // The generated code passes a number the way the key stores it, with null data and the
            // value in len.
            R_BIO_printf(bio, "    item.data = NULL;\n");
            R_BIO_printf(bio, "    item.len = pkey_%s;\n", p);
        } else {
            R_BIO_printf(bio, "    item.data = (unsigned char *)pkey_%s;\n", p);
            R_BIO_printf(bio, "    item.len = sizeof(pkey_%s);\n", p);
        }
        R_BIO_printf(bio, "    ret = R_PKEY_set_info(*pkey, R_PKEY_INFO_ID_%s, &item);\n",
                     field_name(rec->id, rec->sub_id, true, rule));
        R_BIO_printf(bio, "    if (ret != R_ERROR_NONE)\n");
        R_BIO_printf(bio, "        goto end;\n");
    }
    R_BIO_printf(bio, "\nend:\n");
    R_BIO_printf(bio, "    if (ret != R_ERROR_NONE)\n");
    R_BIO_printf(bio, "        R_PKEY_delete(pkey);\n");
    R_BIO_printf(bio, "    R_PKEY_CTX_delete(&ctx);\n");
    R_BIO_printf(bio, "    return ret;\n}\n");
    return 0;
}

}  // namespace

extern "C" {

// The meaning of name depends on the format: a prefix for every text line, the function's name in
// the two function forms, and the variable's name in the array form. The plain hex form ignores
// it.
int ri_pkey_print_key(R_BIO *bio, R_PKEY *key, int format, const char *name)
{
    if (!bio || !key)
        return R_ERROR_NULL_ARG;
    if (R_PKEY_get_type(key) != R_PKEY_TYPE_ECC && !key->items)
        return R_ERROR_BAD_DATA;
    int st = 0;
    switch (format) {
    case R_PKEY_PRINT_TEXT: {
        R_BIO *out = bio;
        R_BIO *mem = nullptr;
        if (name) {
            // The text printers know nothing of prefixes, so their output is collected in memory
            // and copied line by line. With a prefix, a failing printer therefore leaves nothing
            // in the caller's BIO.
            mem = R_BIO_new_mem();
            if (!mem)
                return R_ERROR_ALLOC_FAILURE;
            out = mem;
        }
        st = R_PKEY_get_type(key) == R_PKEY_TYPE_ECC ? print_ec(out, key) : print_text_fields(out, key);
        if (mem) {
            if (!st)
                st = copy_prefixed(bio, mem, name);
            R_BIO_free(mem);
        }
        return st;
    }
    case R_PKEY_PRINT_C_FIELDS: return print_c_fields(bio, key, name ? name : "get_pkey");
    // These three share the DER encoding below. Unknown formats are turned away here, before
    // anything is allocated.
    case R_PKEY_PRINT_C_FUNCTION:
    case R_PKEY_PRINT_C_ARRAY:
    case R_PKEY_PRINT_HEX: break;
    default: return R_ERROR_NOT_IMPLEMENTED;
    }
    unsigned char *der = nullptr;
    size_t len = 0;
    if ((st = encode_for_c(key, &der, &len)) != 0)
        return st;
    const int n = static_cast<int>(len);
    if (format == R_PKEY_PRINT_C_FUNCTION) {
        const char *fn = name ? name : "get_pkey";
        const char *type = ri_pkey_type_name(R_PKEY_get_type(key));
        // The name is used twice, for the function and for its data array, so "get_pkey" yields an
        // array called get_pkey_data.
        R_BIO_printf(
            bio,
            "R_PKEY *%s(R_LIB_CTX *lib_ctx, R_MEM *mem)\n{\n    static const unsigned char %s_data[%ld] =\n    {\n", fn,
            fn, static_cast<long>(len));
        r_bio_print_hex(bio, der, n, 1, ',', kCFnIndent, kCPerLine);
        // The generated function starts with pkey as NULL and ignores the status of the decoding
        // call, so its caller learns of a failure from the returned pointer.
        R_BIO_printf(bio,
                     "    };\n"
                     "    R_PKEY_CTX *ctx = NULL;\n"
                     "    R_PKEY *pkey = NULL;\n"
                     "    unsigned int consumed_len = 0;\n"
                     "\n"
                     "    if (R_PKEY_CTX_new(lib_ctx, 0, 0, &ctx) != R_ERROR_NONE)\n"
                     "        goto end;\n"
                     "\n"
                     "    R_PKEY_from_binary_ef(ctx, mem, R_PKEY_FL_DEFAULT, R_PKEY_TYPE_%s,\n"
                     "        sizeof(%s_data), %s_data,\n"
                     "        &consumed_len, &pkey);\n"
                     "\n"
                     "end:\n"
                     "    R_PKEY_CTX_delete(&ctx);\n"
                     "\n"
                     "    return(pkey);\n"
                     "}\n"
                     "\n",
                     type, fn, fn);
    } else if (format == R_PKEY_PRINT_C_ARRAY) {
        R_BIO_printf(bio, "static unsigned char %s[%ld] = \n{\n", name ? name : "pkey_data", static_cast<long>(len));
        r_bio_print_hex(bio, der, n, 1, ',', kCArrayIndent, kCPerLine);
        R_BIO_printf(bio, "};\n");
    } else {
        r_bio_print_hex(bio, der, n, 1, ',', kCArrayIndent, kCPerLine);
    }
    // The DER may contain the private key, so the buffer is cleared as it is released.
    R_MEM_clear_free(key->mem, der, static_cast<unsigned int>(len));
    return 0;
}

}  // extern "C"

/* The printer serves every key type; a caller's list may put another one
 * first, which R_PKEY_print then uses. */
namespace {
const R_PKEY_PRINTER kPrinter = {1, ri_pkey_print_key};
}  // namespace

extern "C" const R_RES_ITEM r_pkey_print_item = {
    R_PKEY_RES_TYPE,
    R_PKEY_RES_PRINT,
    R_PKEY_BIT_ANY | R_PKEY_BIT_RSA | R_PKEY_BIT_DSA | R_PKEY_BIT_DH | R_PKEY_BIT_EC,
    0,
    &r_res_provider_default,
    r_res_item_method_default,
    nullptr,
    &kPrinter};

// Finds a printer by the key's type bit and hands the call over. A missing printer, or one without
// a print function, is reported as "not supported", while other lookup errors are passed on
// unchanged.
extern "C" int R_PKEY_print(R_BIO *bio, R_PKEY *key, int format, const char *name)
{
    if (!bio || !key)
        return R_ERROR_NULL_ARG;
    uint32_t type_bit = 0;
    if (ri_pkey_type_bits(R_PKEY_get_type(key), &type_bit))
        return R_ERROR_NOT_SUPPORTED;
    const void *impl = nullptr;
    const int st = ri_pkey_find_codec_filtered(key, R_PKEY_RES_PRINT, type_bit, &impl, nullptr);
    if (st == R_ERROR_NOT_FOUND)
        return R_ERROR_NOT_SUPPORTED;
    if (st)
        return st;
    const R_PKEY_PRINTER *printer = static_cast<const R_PKEY_PRINTER *>(impl);
    return printer->print ? printer->print(bio, key, format, name) : R_ERROR_NOT_SUPPORTED;
}
