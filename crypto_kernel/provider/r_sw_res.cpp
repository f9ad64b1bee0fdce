/*
 * Software-provider algorithm resources: the catalogue of the algorithms the
 * provider offers (ids, key lengths, capability masks, records), the item
 * methods and data-match functions of the families, and the builders that
 * turn catalogue rows into resource items for an algorithm file that brings
 * the kind table. The provider's own alphabets (604) and primes (605) are
 * built here.
 */
#include "crypto_kernel/provider/r_sw_res.h"

#include "crypto_kernel/cipher/r_ck_cipher.h"
#include "crypto_kernel/cipher/r_ck_impl.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_obj.h"

#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace {

/* Kind tables handed to the builders of families whose item method answers
 * command 1 from the family rather than from the record. */
const R_CK_KIND_TABLE *g_sgnvfy_kind = nullptr;
// Stays null until r_sw_ecdh_items gets a table. That builder sets it before it adds its items, so
// an item from its list finds the table in place.
const R_CK_KIND_TABLE *g_ecdh_kind = nullptr;
// Filled by r_sw_keyval_set_tables and not by a builder. Slot 0 serves ri_pkeyval_item_method and
// slot 1 serves ri_pkeyval_item_method2; a null slot makes the kind-table command fail with
// R_ERROR_NOT_SUPPORTED.
const R_CK_KIND_TABLE *g_keyval_kind[2] = {nullptr, nullptr};

// Mask given to each item that r_sw_cipher_items builds, whatever its family.
constexpr uint32_t kCipherCap = 0x80000018u;
// The union of 0x2 and 0x4. Rows that spell the two bits out separately get two items in place of
// one.
constexpr uint32_t kSigCap = 0x6u;

// One offered cipher. A key_len of -1 means the catalogue fixes no length, and
// ri_cipher_item_method then asks the implementation record.
struct CipherRow {
    int32_t alg;
    int32_t key_len;
    int family;
    bool match; /* uses ri_cipher_item_match */
};
constexpr int kGeneric = R_SW_CIPHER_GENERIC, kCcm = R_SW_CIPHER_CCM, kGcm = R_SW_CIPHER_GCM, kXts = R_SW_CIPHER_XTS,
              kCts = R_SW_CIPHER_CTS, kRc2 = R_SW_CIPHER_RC2, kDes = R_SW_CIPHER_DES, kFpeAes = R_SW_CIPHER_FPE_AES,
              kFpeDes = R_SW_CIPHER_FPE_DES;
// Rows of one family keep their relative order in the list built for that family. Each alg stands
// here once, which r_sw_catalogue_cipher relies on because it stops at the first hit.
const CipherRow kCipherRows[] = {
    {5, -1, kGeneric, true},     {29, 8, kDes, true},         {30, 8, kDes, true},         {31, 8, kDes, true},
    {45, 8, kDes, true},         {32, 16, kDes, true},        {43, 16, kDes, true},        {60, 16, kDes, true},
    {62, 16, kDes, true},        {33, 24, kDes, true},        {44, 24, kDes, true},        {61, 24, kDes, true},
    {63, 24, kDes, true},        {80, 24, kDes, true},        {37, -1, kRc2, true},        {38, -1, kRc2, true},
    {39, -1, kRc2, true},        {40, -1, kRc2, true},        {98, 5, kRc2, true},         {118, -1, kGeneric, true},
    {120, -1, kGeneric, false},  {121, -1, kGeneric, true},   {122, -1, kGeneric, true},   {123, -1, kGeneric, true},
    {44001, -1, kCts, true},     {141, 16, kGeneric, true},   {145, 24, kGeneric, true},   {149, 32, kGeneric, true},
    {142, 16, kGeneric, true},   {146, 24, kGeneric, true},   {150, 32, kGeneric, true},   {143, 16, kGeneric, true},
    {147, 24, kGeneric, true},   {151, 32, kGeneric, true},   {144, 16, kGeneric, true},   {148, 24, kGeneric, true},
    {152, 32, kGeneric, true},   {198, 16, kGeneric, true},   {199, 24, kGeneric, true},   {200, 32, kGeneric, true},
    {201, 16, kCcm, true},       {202, 24, kCcm, true},       {203, 32, kCcm, true},       {20001, 16, kGcm, true},
    {20002, 24, kGcm, true},     {20003, 32, kGcm, true},     {20004, 16, kCts, true},     {20005, 24, kCts, true},
    {20006, 32, kCts, true},     {20013, 16, kGeneric, true}, {20014, 24, kGeneric, true}, {20015, 32, kGeneric, true},
    {20010, 16, kFpeAes, true},  {20011, 24, kFpeAes, true},  {20012, 32, kFpeAes, true},  {20007, 32, kXts, false},
    {20008, 48, kXts, false},    {20009, 64, kXts, false},    {261, 16, kGeneric, true},   {262, 16, kGeneric, true},
    {263, 16, kGeneric, true},   {264, 16, kGeneric, true},   {265, 24, kGeneric, true},   {266, 24, kGeneric, true},
    {267, 24, kGeneric, true},   {268, 24, kGeneric, true},   {269, 32, kGeneric, true},   {270, 32, kGeneric, true},
    {271, 32, kGeneric, true},   {272, 32, kGeneric, true},   {281, 16, kGeneric, true},   {282, 16, kGeneric, true},
    {283, 16, kGeneric, true},   {284, 16, kGeneric, true},   {291, 16, kGeneric, true},   {292, 16, kGeneric, true},
    {293, 16, kGeneric, true},   {294, 16, kGeneric, true},   {295, 16, kGeneric, true},   {296, 24, kGeneric, true},
    {297, 24, kGeneric, true},   {298, 24, kGeneric, true},   {299, 24, kGeneric, true},   {300, 24, kGeneric, true},
    {301, 32, kGeneric, true},   {302, 32, kGeneric, true},   {303, 32, kGeneric, true},   {304, 32, kGeneric, true},
    {305, 32, kGeneric, true},   {21001, 16, kFpeDes, true},  {21002, 24, kFpeDes, true},  {40001, -1, kGeneric, false},
    {44101, 32, kGeneric, true}, {44102, 32, kGeneric, true}, {44103, 32, kGeneric, true}, {44104, 32, kGeneric, true},
};

// One signature algorithm. Each non-zero entry of caps becomes an item of its own, and a zero
// entry is skipped.
struct SigRow {
    int32_t alg, digest, raw, flags;
    uint32_t caps[2];
};
// Example: row 65 has caps {0x2, 0x4} and yields two items with the same id and the same record,
// while row 7 has {0x6, 0} and yields one.
const SigRow kSigRows[] = {
    {7, 3, 6, 4, {kSigCap, 0}},
    {8, 4, 6, 4, {kSigCap, 0}},
    {65, 64, 6, 4, {0x2, 0x4}},
    {130, 162, 6, 4, {kSigCap, 0}},
    {131, 163, 6, 4, {kSigCap, 0}},
    {132, 164, 6, 4, {kSigCap, 0}},
    {133, 165, 6, 4, {kSigCap, 0}},
    {134, 160, 6, 4, {kSigCap, 0}},
    {135, 161, 6, 4, {kSigCap, 0}},
    {136, 171, 6, 1, {kSigCap, 0}},
    {137, 172, 6, 1, {kSigCap, 0}},
    {138, 173, 6, 1, {kSigCap, 0}},
    {139, 174, 6, 1, {kSigCap, 0}},
    {10101, 64, 10002, 4, {kSigCap, 0}},
    {10102, 64, 10003, 4, {0x2, 0x4}},
    {10103, 162, 10003, 4, {kSigCap, 0}},
    {10104, 163, 10003, 4, {kSigCap, 0}},
    {10105, 164, 10003, 4, {kSigCap, 0}},
    {10117, 165, 10003, 4, {kSigCap, 0}},
    {10122, 160, 10003, 4, {kSigCap, 0}},
    {10123, 161, 10003, 4, {kSigCap, 0}},
    {10106, 162, 242, 2, {kSigCap, 0}},
    {10108, 64, 242, 2, {kSigCap, 0}},
    {10110, 163, 242, 2, {kSigCap, 0}},
    {10112, 164, 242, 2, {kSigCap, 0}},
    {10114, 165, 242, 2, {kSigCap, 0}},
    {10118, 160, 242, 2, {kSigCap, 0}},
    {10120, 161, 242, 2, {kSigCap, 0}},
    {10124, 171, 242, 2, {kSigCap, 0}},
    {10126, 172, 242, 2, {kSigCap, 0}},
    {10128, 173, 242, 2, {kSigCap, 0}},
    {10130, 174, 242, 2, {kSigCap, 0}},
    {10107, 162, 10106, 1, {kSigCap, 0}},
    {10109, 64, 10108, 1, {0x2, 0x4}},
    {10111, 163, 10110, 1, {kSigCap, 0}},
    {10113, 164, 10112, 1, {kSigCap, 0}},
    {10115, 165, 10114, 1, {kSigCap, 0}},
    {10119, 160, 10118, 1, {kSigCap, 0}},
    {10121, 161, 10120, 1, {kSigCap, 0}},
    {10125, 171, 10124, 1, {kSigCap, 0}},
    {10127, 172, 10126, 1, {kSigCap, 0}},
    {10129, 173, 10128, 1, {kSigCap, 0}},
    {10131, 174, 10130, 1, {kSigCap, 0}},
    {113, 64, 116, 1, {0x80000002u, 0x80000004u}},
    {273, 165, 116, 1, {0x80000006u, 0}},
    {274, 162, 116, 1, {0x80000006u, 0}},
    {275, 163, 116, 1, {0x80000006u, 0}},
    {276, 164, 116, 1, {0x80000006u, 0}},
    {277, 171, 116, 1, {0x80000006u, 0}},
    {278, 172, 116, 1, {0x80000006u, 0}},
    {279, 173, 116, 1, {0x80000006u, 0}},
    {280, 174, 116, 1, {0x80000006u, 0}},
    {10404, 160, 116, 1, {0x80000006u, 0}},
    {10405, 161, 116, 1, {0x80000006u, 0}},
    {179, 64, 10204, 1, {0x80000002u, 0x80000004u}},
    {233, 165, 10204, 1, {0x80000006u, 0}},
    {234, 162, 10204, 1, {0x80000006u, 0}},
    {235, 163, 10204, 1, {0x80000006u, 0}},
    {236, 164, 10204, 1, {0x80000006u, 0}},
    {247, 171, 10204, 1, {0x80000006u, 0}},
    {248, 172, 10204, 1, {0x80000006u, 0}},
    {249, 173, 10204, 1, {0x80000006u, 0}},
    {250, 174, 10204, 1, {0x80000006u, 0}},
    {10212, 160, 10204, 1, {0x80000006u, 0}},
    {10213, 161, 10204, 1, {0x80000006u, 0}},
};

// version selects the rows a call of r_sw_pbkdf_items takes; the other fields go into the record
// unchanged.
struct PbkdfRow {
    int32_t alg, digest, version, max_len;
};
const PbkdfRow kPbkdfRows[] = {
    {60001, 3, 1, 16},   {60002, 4, 1, 16},   {60003, 64, 1, 20},  {60004, 243, 2, -1}, {60005, 285, 2, -1},
    {60006, 246, 2, -1}, {60007, 286, 2, -1}, {60008, 287, 2, -1}, {60014, 288, 2, -1}, {60015, 289, 2, -1},
};
// Pairs of algorithm id and digest id; only the digest id is stored in the record.
const int32_t kX963Rows[][2] = {{60009, 64},  {60010, 162}, {60011, 163}, {60012, 164},
                                {60013, 165}, {60016, 160}, {60017, 161}};
// engine is the key by which r_sw_engine_kdf_items picks rows, compared as a whole string with
// case. It does not reach the record.
struct EngineRow {
    int32_t alg, digest;
    const char *engine;
};
// Several rows may share one engine: "SS KDF" gives the seven items 60030 to 60036, which differ
// in their digest id.
const EngineRow kEngineRows[] = {
    {60018, 0, "TLS PRF fast"}, {60019, 0, "TLS 1.2 PRF"}, {60020, 0, "X9.63 KDF"},  {60030, 0, "SS KDF"},
    {60031, 165, "SS KDF"},     {60032, 162, "SS KDF"},    {60033, 163, "SS KDF"},   {60034, 164, "SS KDF"},
    {60035, 160, "SS KDF"},     {60036, 161, "SS KDF"},    {60037, 0, "hmac kdf"},   {60038, 243, "hmac kdf"},
    {60039, 285, "hmac kdf"},   {60040, 246, "hmac kdf"},  {60041, 286, "hmac kdf"}, {60042, 287, "hmac kdf"},
    {60050, 0, "SSH KDF"},      {307, 0, "scrypt"},
};
// Algorithm id, then an id from kPbkdfRows, then an id from kCipherRows. Example: 213 joins
// derivation 60001 (digest 3, version 1) with cipher 31, whose row has an 8-byte key.
const int32_t kPbes1Rows[][3] = {{213, 60001, 31}, {214, 60001, 37}, {215, 60002, 31},
                                 {216, 60002, 37}, {217, 60003, 31}, {218, 60003, 37}};
// Ids tried in this order by r_sw_curve_items. An id is offered only if the callback has a
// descriptor for it.
const int32_t kCurveIds[] = {4116, 4122, 4123, 4124, 4125, 4126, 4128, 4146, 4130, 4132, 4134, 4136, 4138,
                             4140, 4142, 4144, 4147, 4148, 4149, 4150, 4151, 4152, 4153, 4154, 4155};

/* ---- answers ---- */

int put_u32(void *out, uint32_t v)
{
    // Answers a numeric command. The copy through memcpy puts no alignment demand on out, but four
    // writable bytes must be there.
    if (!out)
        return R_ERROR_NULL_ARG;
    std::memcpy(out, &v, sizeof v);
    return 0;
}

/* Items 1 block size, 4 key length and 6 IV length of the implementation
 * record the cipher record's getter returns. */
int cipher_impl_info(const R_SW_CIPHER_REC *rec, int item, uint32_t *v)
{
    // A record without a getter and a getter that returns null are answered alike, so a caller
    // sees one status for a cipher without an implementation.
    if (!rec->impl)
        return R_ERROR_NOT_SUPPORTED;
    const auto *impl = static_cast<const R_CK_CIPHER_IMPL *>(rec->impl());
    if (!impl)
        return R_ERROR_NOT_SUPPORTED;
    int32_t value = 0;
    const int st = r_ck_impl_get_info(impl, nullptr, item, &value, nullptr);
    // The information call has its own error codes, which are translated to the status values item
    // methods return. On this path *v keeps its old value.
    if (st)
        return r_mem_error_to_status(st);
    *v = static_cast<uint32_t>(value);
    return 0;
}

/* ---- alphabets ---- */

bool unit_at(const R_SW_ALPHABET *a, const R_SW_ALPHABET_STATE *s, unsigned int pos, uint32_t *unit)
{
    // Reads one or two bytes at pos without a bounds check; the loops in alphabet_run make sure
    // that pos + width stays within in_len. Example: bytes 01 02 give 0x0102 in big-endian order
    // and 0x0201 otherwise.
    if (a->width == 2) {
        const unsigned char *p = s->in + pos;
        *unit = a->big_endian ? (uint32_t(p[0]) << 8 | p[1]) : (uint32_t(p[1]) << 8 | p[0]);
    } else {
        *unit = s->in[pos];
    }
    return true;
}

// Maps a text unit to its digit value, and returns false for a unit that is no digit in this
// radix. *value is written only on true.
bool numeral_of(const R_SW_ALPHABET *a, uint32_t radix, uint32_t unit, uint32_t *value)
{
    // Without a symbol table the unit is its own digit value, so the radix is the only limit.
    if (!a->symbols) {
        if (unit >= radix)
            return false;
        *value = unit;
        return true;
    }
    // Zero must be kept from strchr, which would find the terminator and report it as a symbol.
    // Units from 256 up are kept out because the search narrows to char: 0x130 would otherwise
    // match '0' (0x30).
    const char *hit = unit && unit < 256 ? std::strchr(a->symbols, static_cast<int>(unit)) : nullptr;
    // The position in the table is the digit value. With kDigits and radix 8, '9' is found at
    // position 9 and is still refused.
    if (!hit || static_cast<uint32_t>(hit - a->symbols) >= radix)
        return false;
    *value = static_cast<uint32_t>(hit - a->symbols);
    return true;
}

// The reverse of unit_at: 0x0102 is stored as 01 02 in big-endian order and as 02 01 otherwise. A
// one-byte alphabet keeps the low eight bits, so the caller checks the range first.
void write_unit(const R_SW_ALPHABET *a, unsigned char *out, uint32_t unit)
{
    if (a->width == 2) {
        out[a->big_endian ? 0 : 1] = static_cast<unsigned char>(unit >> 8);
        out[a->big_endian ? 1 : 0] = static_cast<unsigned char>(unit);
    } else {
        out[0] = static_cast<unsigned char>(unit);
    }
}

// Direction 0 turns text into digit values; any other direction writes digit values back in the
// layout of the input text. The result is a count, or a negated error code so that the two cannot
// be confused. Both directions resume at a position kept in the state.
int alphabet_run(const R_SW_ALPHABET *a, R_SW_ALPHABET_STATE *s, int direction, unsigned int n)
{
    if (!a || !s || !s->in)
        return -R_ERROR_NULL_ARG;
    // The caller's radix (a format-preserving cipher's) selects the digits;
    // without one the alphabet's own applies.
    const uint32_t radix = s->radix ? s->radix : a->radix;
    // The two-byte alphabets in kAlphabets have radix 0, so the state must supply one. An odd
    // input length would leave half a unit at the end.
    if (a->width == 2) {
        if (radix == 0)
            return -10043;
        if (s->in_len & 1)
            return -10013;
    }
    const unsigned int w = a->width;
    // Here n limits the total held in numerals, including the s->count values already there; it is
    // not the number to add. With count 3 and n 5, at most two more are read. numerals needs room
    // for n values.
    if (direction == 0) {
        unsigned int total = s->count;
        unsigned int pos = s->parse_pos;
        for (; pos + w <= s->in_len && total < n; pos += w) {
            uint32_t unit, v;
            unit_at(a, s, pos, &unit);
            // Units that are no digits are passed over: "12-34" with the digit alphabet gives 1,
            // 2, 3, 4.
            if (numeral_of(a, radix, unit, &v))
                s->numerals[total++] = v;
        }
        // The next call goes on from here. s->count is not changed, so the caller learns the new
        // total from the return value alone.
        s->parse_pos = pos;
        return static_cast<int>(total);
    }
    // Formatting reads numerals from index 0 on each call, although the text position resumes. The
    // caller therefore has to place the next group of values at the start of the array.
    unsigned int written = 0;
    unsigned int pos = s->format_pos;
    for (; pos + w <= s->in_len; pos += w) {
        uint32_t unit, v;
        unit_at(a, s, pos, &unit);
        // Only the yes or no matters here; the old digit in v is dropped and replaced by one from
        // numerals.
        const bool is_symbol = numeral_of(a, radix, unit, &v);
        // The stop comes at the next digit place and not right after the nth digit, so separators
        // that follow are still copied. For "12-34" and n = 2 the call writes two digits, copies
        // '-' and leaves format_pos at 3.
        if (is_symbol && written == n)
            break;
        // Separators keep their place: values 5, 6, 7, 8 over the input "12-34" come out as
        // "56-78".
        if (!is_symbol) {
            std::memcpy(s->out + pos, s->in + pos, w);
            continue;
        }
        // The table length counts as well as the radix: with kDigits and a caller's radix of 36,
        // value 10 has no symbol and is refused. On this error format_pos is not advanced, though
        // earlier units of the call are already in the output.
        const uint32_t num = s->numerals[written];
        // A digit needs a symbol: never beyond the radix or the table.
        if (num >= radix || (a->symbols && num >= std::strlen(a->symbols)) || num > (a->width == 2 ? 0xFFFFu : 0xFFu))
            return -R_ERROR_BAD_TYPE;
        // The cast to unsigned char keeps a symbol from being sign-extended when it is widened to
        // a unit.
        write_unit(a, s->out + pos, a->symbols ? static_cast<unsigned char>(a->symbols[num]) : num);
        ++written;
    }
    s->format_pos = pos;
    return static_cast<int>(written);
}

// In this and the next two tables a symbol's position is its digit value, so reordering characters
// changes results. A repeated character would be read back as its first position.
const char kDigits[] = "0123456789";
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// The index of an entry is also its subtype under type 604 in r_sw_builtin_items, and entry 0 is
// the default alphabet. Inserting or moving entries would renumber what callers look up.
const R_SW_ALPHABET kAlphabets[6] = {
    {"order8", 256, alphabet_run, 1, 1, nullptr}, {"order16b", 0, alphabet_run, 2, 1, nullptr},
    {"order16l", 0, alphabet_run, 2, 0, nullptr}, {"digit", 10, alphabet_run, 1, 1, kDigits},
    {"base64", 64, alphabet_run, 1, 1, kB64},     {"base64url", 64, alphabet_run, 1, 1, kB64Url},
};

/* ---- building item lists ---- */

/* Records and items made by the builders live as long as the process;
 * deques keep their addresses when they grow. */
struct Store {
    // Held by a ListBuilder for its whole life, so one builder call at a time appends to the
    // deques.
    std::mutex lock;
    std::deque<R_SW_CIPHER_REC> ciphers;
    std::deque<R_SW_SGNVFY_REC> sigs;
    std::deque<R_SW_PBKDF_REC> pbkdfs;
    std::deque<R_SW_X963_REC> x963;
    std::deque<R_SW_ENGINE_KDF_REC> engines;
    std::deque<R_SW_PBES_REC> pbes;
    std::deque<R_SW_SSS_REC> sss;
    std::deque<R_RES_ITEM> items;
    // The null-terminated arrays handed to callers. A vector here is not changed after done() has
    // stored it, so the pointer to its data stays good.
    std::deque<std::vector<const R_RES_ITEM *>> lists;
};
Store &the_store()
{
    // Allocated and not deleted, so items and records can still be read while static objects are
    // being destroyed at exit.
    static Store *s = new Store;
    return *s;
}

/* Collects the items of one builder call and publishes them as a list. */
class ListBuilder {
public:
    // Takes the store's lock, which is not recursive. Callbacks run by a builder function, such as
    // impl_for or curve_for, must therefore not call a builder function themselves, or the thread
    // would block on its own lock.
    ListBuilder() : s_(the_store()), guard_(s_.lock) {}
    template <typename T>
    const T *keep(std::deque<T> &where, const T &rec)
    {
        where.push_back(rec);
        // The address stays valid because the deque only grows at its end. Items store this
        // pointer as their implementation record.
        return &where.back();
    }
    // Both dm and rec are stored as given. A record that did not come from keep(), such as a curve
    // descriptor, must itself live as long as the item.
    void add(int32_t type, int32_t sub, uint32_t id, R_RES_ITEM_METHOD m, R_RES_DATA_MATCH dm, const void *rec)
    {
        // id is a capability mask for most families, but the primes use it as a running number
        // from 1 to 9.
        s_.items.push_back({type, sub, id, 0, &r_res_provider_software, m, dm, rec});
        list_.push_back(&s_.items.back());
    }
    Store &records()
    {
        return s_;
    }
    const R_RES_ITEM *const *done()
    {
        // The terminator is added even when no row matched, so callers get an empty list and not a
        // null pointer.
        list_.push_back(nullptr);
        // Moving hands over the array without copying the pointers. It leaves list_ spent, so
        // done() is the last call on a builder.
        s_.lists.push_back(std::move(list_));
        return s_.lists.back().data();
    }

private:
    // Must stay declared before guard_: members are initialised in declaration order, and guard_
    // locks a mutex reached through s_.
    Store &s_;
    std::lock_guard<std::mutex> guard_;
    std::vector<const R_RES_ITEM *> list_;
};

// The records of items 10201 and 10202. The two items share method and match function, so this
// value is what tells them apart behind the implementation-record command.
const R_SW_ECDH_REC kEcdhPlain = {0};
const R_SW_ECDH_REC kEcdhCofactor = {1};

// Returns 0 when the key can supply the given item with content. A null key also returns 0, so a
// search without a key does not rule the item out.
int key_info_nonempty(const void *key, int id)
{
    if (!key)
        return 0;
    using GetFn = int (*)(void *, int, void *, int);
    auto fn = reinterpret_cast<GetFn>(r_obj_slot(key, R_OBJ_KEY_SLOT_GET_INFO));
    R_ITEM v = {0, nullptr};
    // Success of the query is not enough: an item with zero length or a null pointer counts as
    // absent.
    if (!fn || fn(const_cast<void *>(key), id, &v, 0) != 0 || v.len == 0 || !v.data)
        return R_ERROR_NOT_SUPPORTED;
    return 0;
}

// Reads the key's type number through its information slot. It does not test key for null; both
// callers do so first.
int key_type(const void *key, int *type)
{
    using GetFn = int (*)(void *, int, void *, int);
    auto fn = reinterpret_cast<GetFn>(r_obj_slot(key, R_OBJ_KEY_SLOT_GET_INFO));
    return fn ? fn(const_cast<void *>(key), 2006, type, 0) : R_ERROR_NOT_SUPPORTED;
}

}  // namespace

extern "C" {

/* ---- item methods ---- */

int ri_cipher_item_method(const R_RES_ITEM *item, int cmd, void *out)
{
    // The record is the one r_sw_cipher_items stored. Fixed facts are answered from it, the others
    // by asking the implementation it leads to.
    if (!item || !out)
        return R_ERROR_NULL_ARG;
    const auto *rec = static_cast<const R_SW_CIPHER_REC *>(item->impl);
    uint32_t v = 0;
    int st;
    switch (cmd) {
    case R_CK_ITEM_CMD_KIND_TABLE: *static_cast<const void **>(out) = rec->kind; return 0;
    case R_CK_ITEM_CMD_IMPL_REC: *static_cast<const void **>(out) = rec; return 0;
    case R_CK_ITEM_CMD_BLOCK_SIZE: st = cipher_impl_info(rec, 1, &v); return st ? st : put_u32(out, v);
    case R_CK_ITEM_CMD_KEY_LEN:
        // A length in the catalogue wins over the implementation: item 20001 answers 16 at once,
        // while item 5 has -1 and asks.
        if (rec->key_len != -1)
            return put_u32(out, static_cast<uint32_t>(rec->key_len));
        st = cipher_impl_info(rec, 4, &v);
        return st ? st : put_u32(out, v);
    case R_CK_ITEM_CMD_IV_LEN: st = cipher_impl_info(rec, 6, &v); return st ? st : put_u32(out, v);
    // Derived from the block size: 16 gives 1, and a size of 1 gives 0.
    case R_CK_ITEM_CMD_IS_BLOCK: st = cipher_impl_info(rec, 1, &v); return st ? st : put_u32(out, v > 1 ? 1 : 0);
    case R_CK_ITEM_CMD_IMPL:
        if (!rec->impl)
            return R_ERROR_NOT_SUPPORTED;
        *static_cast<const void **>(out) = rec->impl();
        return 0;
    case R_KALG_ITEM_CMD_STATE_SIZE:
        // A missing getter is passed on as a null implementation, and a size of 0 is reported as
        // not supported.
        v = r_ck_cipher_state_size(rec->impl ? static_cast<const R_CK_CIPHER_IMPL *>(rec->impl()) : nullptr);
        return v ? put_u32(out, v) : R_ERROR_NOT_SUPPORTED;
    default: return R_ERROR_BAD_TYPE;
    }
}

int ri_sgnvfy_item_method(const R_RES_ITEM *item, int cmd, void *out)
{
    if (!item || !out)
        return R_ERROR_NULL_ARG;
    // The signature record has no kind pointer, so the table comes from the global that
    // r_sw_sgnvfy_items set.
    if (cmd == R_CK_ITEM_CMD_KIND_TABLE) {
        *static_cast<const void **>(out) = g_sgnvfy_kind;
        return 0;
    }
    if (cmd == R_CK_ITEM_CMD_IMPL_REC) {
        *static_cast<const void **>(out) = item->impl;
        return 0;
    }
    return R_ERROR_NOT_SUPPORTED;
}

int ri_table_item_method(const R_RES_ITEM *item, int cmd, void *out)
{
    if (!item || !out)
        return R_ERROR_NULL_ARG;
    // Reads the kind table as the first pointer of the record, whatever the record's type. Each
    // record used with this method must keep kind as its first member, as the PBKDF, X9.63, engine
    // and PBES records do.
    if (cmd == R_CK_ITEM_CMD_KIND_TABLE) {
        *static_cast<const void **>(out) = *static_cast<const R_CK_KIND_TABLE *const *>(item->impl);
        return 0;
    }
    if (cmd == R_CK_ITEM_CMD_IMPL_REC) {
        *static_cast<const void **>(out) = item->impl;
        return 0;
    }
    return R_ERROR_BAD_TYPE;
}

int ri_pbes1_item_method(const R_RES_ITEM *item, int cmd, void *out)
{
    // These three are refused before the arguments are looked at; the remaining commands get their
    // null checks in ri_table_item_method.
    if (cmd == R_CK_ITEM_CMD_BLOCK_SIZE || cmd == R_CK_ITEM_CMD_IV_LEN || cmd == R_CK_ITEM_CMD_IS_BLOCK)
        return R_ERROR_NOT_SUPPORTED;
    return ri_table_item_method(item, cmd, out);
}

int ri_pbes2_item_method(const R_RES_ITEM *item, int cmd, void *out)
{
    // For the three cipher facts out is not a plain result but a query that carries the operation,
    // because the answer depends on the cipher chosen for that operation.
    if (cmd != R_CK_ITEM_CMD_BLOCK_SIZE && cmd != R_CK_ITEM_CMD_IV_LEN && cmd != R_CK_ITEM_CMD_IS_BLOCK)
        return ri_table_item_method(item, cmd, out);
    auto *q = static_cast<R_SW_PBES2_QUERY *>(out);
    if (!q || !q->op)
        return R_ERROR_NOT_AVAILABLE;
    R_KALG *op = r_ck_obj(q->op);
    int32_t scheme = 0;
    // Item 30019 gives the algorithm id of the operation's cipher, which is then looked up as an
    // ordinary algorithm item.
    int st = r_ck_cr_get_info(q->op, 30019, &scheme);
    const R_RES_ITEM *found = nullptr;
    if (!st)
        st = r_res_find_filtered(op->cctx, op->mem, R_RES_TYPE_ALG_IMPL, scheme, 0, nullptr, 0, nullptr, &found);
    if (st)
        return st;
    if (!found->method)
        return R_ERROR_NOT_SUPPORTED;
    // The cipher's own item method answers into q->answer, so the caller reads the result there.
    return found->method(found, cmd, &q->answer);
}

int ri_ecdh_item_method(const R_RES_ITEM *item, int cmd, void *out)
{
    if (!item || !out)
        return R_ERROR_NULL_ARG;
    if (cmd == R_CK_ITEM_CMD_KIND_TABLE) {
        *static_cast<const void **>(out) = g_ecdh_kind;
        return 0;
    }
    if (cmd == R_CK_ITEM_CMD_IMPL_REC) {
        *static_cast<const void **>(out) = item->impl;
        return 0;
    }
    return R_ERROR_NOT_SUPPORTED;
}

int ri_sss_item_method(const R_RES_ITEM *item, int cmd, void *out)
{
    if (!item || !out)
        return R_ERROR_NULL_ARG;
    const auto *rec = static_cast<const R_SW_SSS_REC *>(item->impl);
    if (cmd == R_CK_ITEM_CMD_KIND_TABLE) {
        *static_cast<const void **>(out) = rec->kind;
        return 0;
    }
    // Hands out the address of the getters field, so the caller receives a pointer to the function
    // pointer and not the record.
    if (cmd == R_CK_ITEM_CMD_IMPL_REC) {
        *static_cast<const void **>(out) = &rec->getters;
        return 0;
    }
    return R_ERROR_BAD_TYPE;
}

// Shared by both key-validation methods, which differ only in the table they pass. Commands other
// than the two handled here return 0 and leave out untouched.
static int pkeyval_method(const R_CK_KIND_TABLE *table, const R_RES_ITEM *item, int cmd, void *out)
{
    if (!item || !out)
        return R_ERROR_NULL_ARG;
    if (cmd == R_CK_ITEM_CMD_IMPL_REC) {
        *static_cast<const void **>(out) = item->impl;
        return 0;
    }
    if (cmd == R_CK_ITEM_CMD_KIND_TABLE) {
        if (!table)
            return R_ERROR_NOT_SUPPORTED;
        *static_cast<const void **>(out) = table;
        return 0;
    }
    return 0;
}

// The tables are read at the time of a command and not copied into items, so a later call also
// changes what existing items answer.
void r_sw_keyval_set_tables(const R_CK_KIND_TABLE *first, const R_CK_KIND_TABLE *second)
{
    g_keyval_kind[0] = first;
    g_keyval_kind[1] = second;
}

int ri_pkeyval_item_method(const R_RES_ITEM *item, int cmd, void *out)
{
    return pkeyval_method(g_keyval_kind[0], item, cmd, out);
}

int ri_pkeyval_item_method2(const R_RES_ITEM *item, int cmd, void *out)
{
    return pkeyval_method(g_keyval_kind[1], item, cmd, out);
}

int ri_curve_item_method(const R_RES_ITEM *item, int cmd, void *out)
{
    if (!item || !out)
        return R_ERROR_NULL_ARG;
    const auto *d = static_cast<const R_SW_CURVE_DESC *>(item->impl);
    // The cases that yield bytes only choose a value here; the null check and the hand-over are
    // shared after the switch.
    const R_SW_CURVE_VALUE *v = nullptr;
    switch (cmd) {
    /* command 1 hands out the descriptor as every item's implementation */
    case R_RES_CMD_GET_IMPL:
    case R_CK_ITEM_CMD_IMPL_REC: *static_cast<const void **>(out) = d; return 0;
    case 2007: return put_u32(out, static_cast<uint32_t>(d->degree));
    case 2020:
        // Field kind 1 is answered with 0 and kinds 10 and 12 with 2. The unreduced kind is
        // available through R_SW_CURVE_CMD_FORM.
        if (d->field_kind == 1)
            return put_u32(out, 0);
        if (d->field_kind == 10 || d->field_kind == 12)
            return put_u32(out, 2);
        return R_ERROR_NOT_SUPPORTED;
    case 2021: v = &d->field; break;
    case 2022: v = &d->a; break;
    case 2023: v = &d->b; break;
    case 2024: v = &d->generator; break;
    case 2025: v = &d->order; break;
    case 2026: v = &d->cofactor; break;
    case R_SW_CURVE_CMD_NAME: {
        if (!d->name)
            return R_ERROR_NOT_SUPPORTED;
        auto *o = static_cast<R_ITEM *>(out);
        // Points at the descriptor's own string, and the length leaves out the terminator.
        o->data = reinterpret_cast<unsigned char *>(const_cast<char *>(d->name));
        o->len = static_cast<unsigned int>(std::strlen(d->name));
        return 0;
    }
    case R_SW_CURVE_CMD_FORM: return put_u32(out, static_cast<uint32_t>(d->field_kind));
    default: return R_ERROR_BAD_VALUE;
    }
    // A descriptor may leave a value out by keeping its data null; the caller then gets an error
    // and not an empty item.
    if (!v->data)
        return R_ERROR_NOT_SUPPORTED;
    auto *o = static_cast<R_ITEM *>(out);
    // Lends the descriptor's bytes without copying. The cast only fits the non-const field of
    // R_ITEM; the caller must neither write to nor free them.
    o->data = const_cast<unsigned char *>(v->data);
    o->len = v->len;
    return 0;
}

int ri_alphabet_item_method(const R_RES_ITEM *item, int cmd, void *out)
{
    if (!item || !out)
        return R_ERROR_NULL_ARG;
    /* Command 1 hands out the alphabet record as every item's implementation. */
    if (cmd != R_SW_ALPHABET_CMD && cmd != R_RES_CMD_GET_IMPL)
        return R_ERROR_BAD_TYPE;
    *static_cast<const void **>(out) = item->impl;
    return 0;
}

int ri_prime_item_method(const R_RES_ITEM *item, int cmd, void *out)
{
    if (!item || !out)
        return R_ERROR_NULL_ARG;
    // Both accepted commands hand out the same R_SW_PRIME record.
    if (cmd != R_CK_ITEM_CMD_IMPL_REC && cmd != R_RES_CMD_GET_IMPL)
        return R_ERROR_BAD_TYPE;
    *static_cast<const void **>(out) = item->impl;
    return 0;
}

/* ---- data-match functions ---- */

int ri_cipher_item_match(const R_RES_ITEM *, const void *data)
{
    // Match functions return 0 to accept. A search without a request object accepts the cipher.
    if (!data)
        return 0;
    /* The request object (a secret key) must hold key bytes (20014). */
    using CtrlFn = int (*)(void *, int, void *);
    auto fn = reinterpret_cast<CtrlFn>(r_obj_slot(data, R_OBJ_SLOT_CTRL));
    R_ITEM v = {0, nullptr};
    return fn && fn(const_cast<void *>(data), 20014, &v) == 0 ? 0 : R_ERROR_NOT_SUPPORTED;
}

int ri_ecdh_item_match(const R_RES_ITEM *, const void *key)
{
    // This first test also accepts a null key, since key_info_nonempty returns 0 for it.
    if (key_info_nonempty(key, 2024) == 0)
        return 0;
    /* a key of a named curve names its base point through the curve (2045)
     * even while no curve record spells it out as 2024 */
    using GetFn = int (*)(void *, int, void *, int);
    auto fn = key ? reinterpret_cast<GetFn>(r_obj_slot(key, R_OBJ_KEY_SLOT_GET_INFO)) : nullptr;
    int32_t curve = 0;
    // The curve id must be non-zero as well: a key that answers 2045 with 0 names no curve and is
    // refused.
    return fn && fn(const_cast<void *>(key), 2045, &curve, 0) == 0 && curve != 0 ? 0 : R_ERROR_NOT_SUPPORTED;
}
int ri_ecies_item_match_2030(const R_RES_ITEM *, const void *key)
{
    // Differs from ri_ecies_item_match_2027 only in the key item that must be present.
    return key_info_nonempty(key, 2030);
}
int ri_ecies_item_match_2027(const R_RES_ITEM *, const void *key)
{
    return key_info_nonempty(key, 2027);
}

int ri_pkeyval_match_dsa(const R_RES_ITEM *, const void *key)
{
    int type = -1;
    // Unlike ri_pkeyval_match_rsa, this one refuses a null key, so such an item is found only with
    // a key at hand.
    if (!key || key_type(key, &type) != 0)
        return R_ERROR_NOT_SUPPORTED;
    return type == 116 || type == 1001 ? 0 : R_ERROR_NOT_SUPPORTED;
}

int ri_pkeyval_match_rsa(const R_RES_ITEM *, const void *key)
{
    if (!key)
        return 0;
    int type = -1;
    if (key_type(key, &type) != 0 || type != 6)
        return R_ERROR_NOT_SUPPORTED;
    // The type alone does not suffice: a key of type 6 must also hold a non-empty item 17.
    return key_info_nonempty(key, 17);
}

/* ---- catalogue builders ---- */

const R_RES_ITEM *const *r_sw_cipher_items(int family, const R_CK_KIND_TABLE *kind,
                                           R_SW_IMPL_GETTER (*impl_for)(int32_t alg))
{
    ListBuilder b;
    for (const auto &r : kCipherRows) {
        // A null table or callback skips every row, which leaves a list with only its terminator.
        if (r.family != family || !kind || !impl_for)
            continue;
        // The algorithm file decides row by row: an id for which it returns no getter is left out
        // of the list.
        const R_SW_IMPL_GETTER getter = impl_for(r.alg);
        if (!getter)
            continue;
        // Each call stores fresh records and items that are not released, so a caller should build
        // its list once and keep it.
        const auto *rec = b.keep(b.records().ciphers, R_SW_CIPHER_REC{kind, r.key_len, getter});
        b.add(R_RES_TYPE_ALG_IMPL, r.alg, kCipherCap, ri_cipher_item_method, r.match ? ri_cipher_item_match : nullptr,
              rec);
    }
    return b.done();
}

const R_RES_ITEM *const *r_sw_sgnvfy_items(const R_CK_KIND_TABLE *kind, int32_t raw_sig)
{
    ListBuilder b;
    if (kind) {
        g_sgnvfy_kind = kind;
        for (const auto &r : kSigRows) {
            // A raw_sig of 0 takes all rows. With 6, thirteen rows match and give fourteen items,
            // because row 65 is split in two.
            if (raw_sig && r.raw != raw_sig)
                continue;
            // One record per row, shared by the items made from its masks.
            const auto *rec = b.keep(b.records().sigs, R_SW_SGNVFY_REC{r.digest, r.raw, r.flags});
            for (uint32_t cap : r.caps)
                if (cap)
                    b.add(R_RES_TYPE_ALG_IMPL, r.alg, cap, ri_sgnvfy_item_method, nullptr, rec);
        }
    }
    return b.done();
}

const R_RES_ITEM *const *r_sw_pbkdf_items(int32_t version, const R_CK_KIND_TABLE *kind)
{
    ListBuilder b;
    for (const auto &r : kPbkdfRows) {
        // Version 1 selects 60001 to 60003; version 2 selects the other seven rows.
        if (!kind || r.version != version)
            continue;
        const auto *rec = b.keep(b.records().pbkdfs, R_SW_PBKDF_REC{kind, r.alg, r.digest, r.version, r.max_len});
        b.add(R_RES_TYPE_ALG_IMPL, r.alg, R_CK_CAP_BY_ID, ri_table_item_method, nullptr, rec);
    }
    return b.done();
}

const R_RES_ITEM *const *r_sw_x963_items(const R_CK_KIND_TABLE *kind)
{
    ListBuilder b;
    for (const auto &r : kX963Rows) {
        if (!kind)
            break;
        const auto *rec = b.keep(b.records().x963, R_SW_X963_REC{kind, r[1]});
        b.add(R_RES_TYPE_ALG_IMPL, r[0], R_CK_CAP_BY_ID, ri_table_item_method, nullptr, rec);
    }
    return b.done();
}

const R_RES_ITEM *const *r_sw_engine_kdf_items(const char *engine, const R_CK_KIND_TABLE *kind,
                                               R_SW_IMPL_GETTER engine_record)
{
    ListBuilder b;
    for (const auto &r : kEngineRows) {
        // The name must match exactly: "hmac kdf" gives the six items 60037 to 60042, and an
        // unknown name gives an empty list.
        if (!kind || !engine_record || !engine || std::strcmp(engine, r.engine) != 0)
            continue;
        const auto *rec = b.keep(b.records().engines, R_SW_ENGINE_KDF_REC{kind, r.digest, engine_record});
        b.add(R_RES_TYPE_ALG_IMPL, r.alg, R_CK_CAP_BY_ID, ri_table_item_method, nullptr, rec);
    }
    return b.done();
}

const R_RES_ITEM *const *r_sw_pbes1_items(const R_CK_KIND_TABLE *kind)
{
    ListBuilder b;
    for (const auto &r : kPbes1Rows) {
        if (!kind)
            break;
        const auto *rec = b.keep(b.records().pbes, R_SW_PBES_REC{kind, r[1], r[2]});
        b.add(R_RES_TYPE_ALG_IMPL, r[0], 0x18u, ri_pbes1_item_method, nullptr, rec);
    }
    return b.done();
}

const R_RES_ITEM *const *r_sw_pbes2_items(const R_CK_KIND_TABLE *kind)
{
    ListBuilder b;
    if (kind) {
        // The two ids stay 0 because no pair is fixed here; ri_pbes2_item_method takes the cipher
        // from the operation.
        const auto *rec = b.keep(b.records().pbes, R_SW_PBES_REC{kind, 0, 0});
        b.add(R_RES_TYPE_ALG_IMPL, 227, 0x18u, ri_pbes2_item_method, nullptr, rec);
    }
    return b.done();
}

const R_RES_ITEM *const *r_sw_ecdh_items(const R_CK_KIND_TABLE *kind)
{
    ListBuilder b;
    if (kind) {
        // Set before the items are added, since their method reads the table from this global and
        // not from their records.
        g_ecdh_kind = kind;
        b.add(R_RES_TYPE_ALG_IMPL, 10201, R_CK_CAP_BY_ID, ri_ecdh_item_method, ri_ecdh_item_match, &kEcdhPlain);
        b.add(R_RES_TYPE_ALG_IMPL, 10202, R_CK_CAP_BY_ID, ri_ecdh_item_method, ri_ecdh_item_match, &kEcdhCofactor);
    }
    return b.done();
}

const R_RES_ITEM *const *r_sw_sss_items(const R_CK_KIND_TABLE *kind, const R_CK_METHOD_GETTER *(*getters)(void))
{
    ListBuilder b;
    if (kind && getters) {
        const auto *rec = b.keep(b.records().sss, R_SW_SSS_REC{kind, getters});
        // The two items share id, method and record; only the masks 0x100 and 0x200 let a search
        // tell them apart.
        b.add(R_RES_TYPE_ALG_IMPL, 130001, 0x100u, ri_sss_item_method, nullptr, rec);
        b.add(R_RES_TYPE_ALG_IMPL, 130001, 0x200u, ri_sss_item_method, nullptr, rec);
    }
    return b.done();
}

const R_RES_ITEM *const *r_sw_curve_items(const R_SW_CURVE_DESC *(*curve_for)(int32_t id))
{
    ListBuilder b;
    for (int32_t id : kCurveIds) {
        // The descriptor itself becomes the item's record without a copy, so what curve_for
        // returns must last as long as the process.
        const R_SW_CURVE_DESC *d = curve_for ? curve_for(id) : nullptr;
        if (d)
            b.add(R_RES_TYPE_CURVE, id, 0x80000001u, ri_curve_item_method, nullptr, d);
    }
    return b.done();
}

const R_SW_ALPHABET *r_sw_default_alphabet(void)
{
    return &kAlphabets[0];
}

const R_RES_ITEM *const *r_sw_builtin_items(void)
{
    // Built on the first call and then returned again, so repeated calls neither add items nor
    // rewrite the static arrays below.
    static const R_RES_ITEM *const *list = [] {
        // Pairs of size n and constant c for the formula below.
        static const uint32_t kPrimeSizes[9][2] = {{128, 17},    {256, 155},  {384, 189},   {512, 159}, {1024, 1481},
                                                   {1536, 1541}, {2048, 227}, {3072, 1151}, {4096, 51}};
        // Static because the prime records point into these buffers, and the items point at the
        // prime records.
        static std::vector<unsigned char> bytes[9];
        static R_SW_PRIME primes[9];
        for (int i = 0; i < 9; ++i) {
            /* 2^(n+1) + c in n/8 + 1 bytes */
            bytes[i].assign(kPrimeSizes[i][0] / 8 + 1, 0);
            // For n = 128 the buffer has 17 bytes. The leading 0x02 stands for 2 * 2^128 = 2^129,
            // and the last byte holds 17.
            bytes[i][0] = 0x02;
            bytes[i][bytes[i].size() - 1] = static_cast<unsigned char>(kPrimeSizes[i][1] & 0xff);
            // The constants need up to two bytes: 1541 is 0x0605 and is stored as 06 05.
            bytes[i][bytes[i].size() - 2] = static_cast<unsigned char>(kPrimeSizes[i][1] >> 8);
            primes[i] = {static_cast<uint32_t>(bytes[i].size()), bytes[i].data(), kPrimeSizes[i][0]};
        }
        // Created only after the byte buffers and prime records are filled, so the store's lock is
        // not held during that work.
        ListBuilder b;
        for (int i = 0; i < 6; ++i)
            b.add(604, i, R_CK_CAP_BY_ID, ri_alphabet_item_method, nullptr, &kAlphabets[i]);
        // All nine share type 605 and subtype 100006, so the running number 1 to 9 identifies the
        // size: 1 is 128 and 9 is 4096.
        for (int i = 0; i < 9; ++i)
            b.add(605, 100006, static_cast<uint32_t>(i + 1), ri_prime_item_method, nullptr, &primes[i]);
        return b.done();
    }();
    return list;
}

// Looks in the catalogue alone, so a hit does not mean that an implementation was registered.
// Either output may be null, and neither is written when the id is not found.
int r_sw_catalogue_cipher(int32_t alg, int32_t *key_len, int *family)
{
    for (const auto &r : kCipherRows)
        if (r.alg == alg) {
            // May hand back -1 for a cipher whose row fixes no key length.
            if (key_len)
                *key_len = r.key_len;
            if (family)
                *family = r.family;
            return 0;
        }
    return R_ERROR_NOT_FOUND;
}

}  // extern "C"
