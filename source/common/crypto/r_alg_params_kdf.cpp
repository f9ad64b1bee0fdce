/*
 * Parameter handlers of the password-based key derivation functions:
 * PBKDF2 (606, 16; PBKDF2-params of RFC 8018) and scrypt (606, 18;
 * scrypt-params of RFC 7914). Values live in the object's item list; a salt
 * given by length alone is a bare number there and becomes random bytes when
 * the parameters are stored into an operation object.
 *
 * Parameters read from DER are outside data: the iteration count and the
 * scrypt memory stay bounded whatever the caller's flags, so a file cannot
 * make a key derivation run for hours or allocate gigabytes.
 */
#include "source/common/crypto/r_alg_params_int.h"

#include "crypto_kernel/r_ck_seam.h"
#include "r_rand.h"
#include "source/common/oid/r_oid_int.h"

#include <cstring>
#include <initializer_list>

namespace {

// The ids double as keys of the object's item list and as info ids of an operation object:
// salt_to_op, num_to_op and num_from_op pass the same number to both sides. A changed number
// changes what is exchanged with the operation, not just where a value is kept.
constexpr int kSalt = 30016;
constexpr int kIter = 30017;
constexpr int kKeyLen = 45002;
constexpr int kPrf = 45005; /* kept by the PBKDF2 handler, not offered */
constexpr int kN = 45006;
constexpr int kR = 45009;
constexpr int kP = 45010;

/* Object flags of these handlers. */
constexpr uint32_t kSettled = 0x10000u;
// Marks a salt that came through set_salt and has not yet been written to an operation. salt_to_op
// lets such a salt through once even when a fresh one is asked for; decoding clears the mark.
constexpr uint32_t kCallerSalt = 0x40000u;

/* DER tags. */
constexpr uint32_t kTagInt = 2, kTagOctets = 4, kTagNull = 5, kTagOid = 6, kTagSeq = 16;

/* Family OIDs (numbers of the KDF class table). */
constexpr int32_t kPbkdf2Oid = 69;
constexpr int32_t kScryptOid = 307;

/* Limits of decoded parameters. */
constexpr uint32_t kMaxSalt = 64;
// 2^24 - 1. Applied by pbkdf2_decode, not by pbkdf2_set, so a local caller may go higher.
constexpr uint32_t kMaxIter = 16777215;
// In bytes; like kMaxSalt it is lifted by R_ALG_PARAMS_FLAG_FRESH_SALT on decode.
constexpr uint32_t kMaxKeyLen = 255;
// 2^25 - 1, the ceiling for both N * r and r * p. It keeps the later memory sum far from
// overflowing 64 bits; kScryptMaxMem is the tighter limit for N * r.
constexpr uint32_t kScryptMaxNr = 0x1FFFFFF;
/* Memory an scrypt derivation of decoded parameters may take (V and B). */
constexpr uint64_t kScryptMaxMem = 1ull << 30;
// Used when a salt must be made and no length is known, and when an scrypt operation reports
// neither salt bytes nor a length.
constexpr uint32_t kDefaultSaltLen = 8;

// The PRF that PBKDF2-params implies when the field is absent, so the encoder leaves it out and
// the decoder starts from it.
constexpr int32_t kHmacSha1 = 243;
// Pairs an HMAC's number in the MAC OID table with the PBKDF2 algorithm id that uses it.
struct PrfRow {
    int32_t prf, alg;
};
// No number appears twice in either column, so the mapping works both ways: attach goes from id to
// PRF, decode from PRF to id. An HMAC without a row cannot settle an object's id.
const PrfRow kPrfRows[] = {{243, 60004}, {285, 60005}, {246, 60006}, {286, 60007},
                           {287, 60008}, {288, 60014}, {289, 60015}};

// For example 60006 gives 246. An id without a row, such as a generic one, gives HMAC-SHA1, the
// default of the DER form.
int32_t prf_of_alg(int32_t alg)
{
    for (const PrfRow &r : kPrfRows)
        if (r.alg == alg)
            return r.prf;
    return kHmacSha1;
}

// Reads a number kept by r_ap_set_num, which sits in the item's length. On failure *out is left as
// it was, so callers can preset a default and ignore the status.
int num(R_ALG_PARAMS *obj, int id, uint32_t *out)
{
    R_ITEM v = {0, nullptr};
    const int st = r_ap_get(obj, id, &v);
    if (st == 0)
        *out = v.len;
    return st;
}

/* A positive count: refused values are not kept. */
int set_positive(R_ALG_PARAMS *obj, int id, const void *value)
{
    if (!value)
        return R_ERROR_NULL_ARG;
    // Read as a signed int so that a negative count is caught here; stored as a length it would
    // turn into a huge unsigned number.
    const int v = *static_cast<const int *>(value);
    if (v <= 0)
        return R_ERROR_BAD_DATA;
    return r_ap_set_num(obj, id, v);
}

/* 30016: bytes, or a length alone (made into random bytes on store). */
int set_salt(R_ALG_PARAMS *obj, int flags, const void *value)
{
    const auto *s = static_cast<const R_ITEM *>(value);
    if (!s)
        return R_ERROR_NULL_ARG;
    // Null data is a request for len random bytes, so a zero length with it asks for nothing and
    // is refused.
    if (!s->data && !s->len)
        return R_ERROR_BAD_DATA;
    // An item {16, null} is kept as the number 16 and becomes 16 random bytes in salt_to_op; an
    // item with data is kept as bytes.
    const int st = s->data ? r_ap_set_bytes(obj, kSalt, s, flags) : r_ap_set_num(obj, kSalt, static_cast<int>(s->len));
    // Set only after the value is stored, so a refused salt does not pass for a pending one.
    if (!st)
        obj->flags |= kCallerSalt;
    return st;
}

// Success does not mean there are bytes: for a salt given by length alone, data comes back null
// and len holds the wish. Callers that need bytes must test data.
int get_salt(R_ALG_PARAMS *obj, void *out)
{
    return r_ap_get(obj, kSalt, static_cast<R_ITEM *>(out));
}

/* Random salt bytes of len from the context's random object, stored. */
int gen_salt(R_ALG_PARAMS *obj, unsigned int len)
{
    // Failures are told apart by the reason recorded under function 7: 10 for memory, 11 for no
    // random object, 12 for a failed or short read, 200 when the salt cannot be stored.
    void *buf = nullptr;
    int st = R_MEM_alloc(obj->mem, len, &buf);
    if (st) {
        ri_cr_add_status(obj, 7, 10);
        return st;
    }
    R_CR *rnd = nullptr;
    // The context, its method table and the get_info entry are tested in turn, so an object
    // without a usable context ends in the "no random object" case instead of a null call.
    st = obj->cctx && obj->cctx->method && obj->cctx->method->get_info
             ? obj->cctx->method->get_info(obj->cctx, R_CR_CTX_INFO_ID_DEFAULT_RANDOM, &rnd)
             : R_ERROR_NOT_FOUND;
    // A lookup that succeeds but hands back no object counts as a failure too.
    if (st || !rnd) {
        ri_cr_add_status(obj, 7, 11);
        st = R_ERROR_NOT_FOUND;
    } else {
        unsigned int got = 0;
        st = R_CR_random_bytes(rnd, len, static_cast<unsigned char *>(buf), &got);
        // A short read is refused as a whole; otherwise the tail of the buffer would go into the
        // salt without ever having been filled.
        if (st || got != len) {
            ri_cr_add_status(obj, 7, 12);
            st = R_ERROR_NOT_AVAILABLE;
        } else {
            const R_ITEM v = {len, static_cast<unsigned char *>(buf)};
            // Stored with flags 0, not as a reference, because buf is released at the end of this
            // function.
            if ((st = r_ap_set_bytes(obj, kSalt, &v, 0)) != 0) {
                ri_cr_add_status(obj, 7, 200);
                st = R_ERROR_NOT_FOUND;
            }
        }
    }
    // Reached on success and on failure alike once the allocation has worked; no path returns
    // between the two.
    R_MEM_free(obj->mem, buf);
    return st;
}

/* The salt step of a store, then the salt written to op. */
int salt_to_op(R_ALG_PARAMS *obj, int flags, R_CR *op)
{
    R_ITEM salt = {0, nullptr};
    int st = get_salt(obj, &salt);
    // Not found is a normal state here and is dealt with below; other errors end the store.
    if (st && st != R_ERROR_NOT_FOUND)
        return st;
    const bool fresh_ok = (flags & R_ALG_PARAMS_FLAG_FRESH_SALT) != 0;
    bool make = false;
    // Either no salt at all or just a wanted length. Both need random bytes, which may be made
    // only when the caller passed the fresh-salt flag.
    if (st || !salt.data) {
        if (!fresh_ok) {
            ri_cr_add_status(obj, 7, 200);
            return R_ERROR_NOT_FOUND;
        }
        make = true;
    } else if (fresh_ok) {
        // A salt the caller set is used once; otherwise every store with
        // the flag gets a new one.
        if (obj->flags & kCallerSalt)
            obj->flags &= ~kCallerSalt;
        else
            make = true;
    }
    if (make) {
        // The length carries over from what was there: a wish for 16 gives 16 bytes, a used
        // 20-byte salt is replaced by 20 new ones, and with nothing stored the result has 8.
        const unsigned int len = !st && salt.len ? salt.len : kDefaultSaltLen;
        if ((st = gen_salt(obj, len)) != 0)
            return st;
        // Read again because salt still describes the old value; the operation must get the bytes
        // that the object now holds and will later encode.
        if ((st = get_salt(obj, &salt)) != 0)
            return st;
    }
    st = R_CR_set_info(op, kSalt, &salt);
    // Cleared after a store without the flag as well. So set, store, store with the flag gives the
    // caller's salt first and a new random one the second time.
    if (!st)
        obj->flags &= ~kCallerSalt;
    return st;
}

// Zero stands for "not set", the same as a missing item. For an optional value the operation is
// then left untouched; for a required one the given status is recorded and the store fails.
int num_to_op(R_ALG_PARAMS *obj, int id, R_CR *op, bool required, int func, int reason)
{
    uint32_t v = 0;
    const int st = num(obj, id, &v);
    if (st == R_ERROR_NOT_FOUND || (st == 0 && v == 0)) {
        if (!required)
            return 0;
        ri_cr_add_status(obj, func, reason);
        return R_ERROR_NOT_FOUND;
    }
    return st ? st : R_CR_set_info(op, id, &v);
}

// For an optional value, a failed read or a zero leaves the object's earlier value in place. A
// required value passes the operation's error on and is stored as reported.
int num_from_op(R_ALG_PARAMS *obj, int id, R_CR *op, bool required)
{
    uint32_t v = 0;
    const int st = R_CR_get_info(op, id, &v);
    if (st)
        return required ? st : 0;
    if (!required && v == 0)
        return 0;
    return r_ap_set_num(obj, id, static_cast<int>(v));
}

/* ---- DER helpers ---- */

unsigned int put(unsigned char id, const unsigned char *content, unsigned int len, unsigned char *out)
{
    // With a null out this only measures. The encoders call it once to size the output and again
    // to write it, so both calls must get the same arguments.
    const unsigned int h = r_ap_der_header(id, len, out);
    if (out && len)
        std::memcpy(out + h, content, len);
    return h + len;
}

// Five content bytes suffice for 32 bits plus the leading zero a set top bit needs. The value
// 100000 (0x0186A0) gives 02 03 01 86 A0, five bytes in all.
unsigned int put_uint(uint32_t v, unsigned char *out)
{
    unsigned char c[5];
    const unsigned int n = r_ap_der_uint(v, c);
    return put(0x02, c, n, out);
}

int take_uint(R_ITEM *cursor, uint32_t *out)
{
    R_ITEM c = {0, nullptr};
    // The whole first octet is compared because the tag number alone says nothing about class or
    // form: 0x82 also has number 2 but is not an INTEGER.
    if (!cursor->len || cursor->data[0] != 0x02 || r_ap_der_take(cursor, kTagInt, &c) != 0)
        return R_ERROR_BAD_DATA;
    return r_ap_der_read_uint(&c, out);
}

/* The SEQUENCE content and the salt that open both parameter forms. */
int open_params(unsigned int len, const unsigned char *bytes, unsigned int *consumed, R_ITEM *seq, R_ITEM *salt)
{
    R_ITEM cursor = {len, const_cast<unsigned char *>(bytes)};
    // After the take, cursor holds what follows the SEQUENCE, which gives consumed: 40 bytes of
    // input with 10 left over means 30 used. Trailing input is the caller's concern.
    if (!len || bytes[0] != 0x30 || r_ap_der_take(&cursor, kTagSeq, seq) != 0)
        return R_ERROR_BAD_DATA;
    *consumed = len - cursor.len;
    // Taking the salt moves seq on, so the caller finds the first INTEGER at its front.
    if (!seq->len || seq->data[0] != 0x04 || r_ap_der_take(seq, kTagOctets, salt) != 0)
        return R_ERROR_BAD_DATA;
    return 0;
}

// The needed size is reported in all cases. A null buf is a size query and succeeds; a buffer that
// is too small is refused before anything is written to it.
int finish(unsigned int need, unsigned int size, unsigned char *buf, unsigned int *len)
{
    *len = need;
    return buf && size < need ? R_ERROR_BUFFER_TOO_SMALL : 0;
}

/* ---------------------------------------------------------------- PBKDF2 */

int pbkdf2_attach(R_ALG_PARAMS *obj, const R_RES_ITEM *)
{
    // Starting values for a new object. A key length of 0 means unset: it is neither stored into
    // an operation nor encoded.
    int st = r_ap_set_num(obj, kIter, 100000);
    if (!st)
        st = r_ap_set_num(obj, kKeyLen, 0);
    if (!st)
        st = r_ap_set_num(obj, kPrf, prf_of_alg(obj->alg_id));
    const R_OID_ENTRY *oid = nullptr;
    // A table without this entry is not an error; obj->oid then keeps the value it had.
    if (!st && obj->oids && r_item_list_find_id(obj->oids, kPbkdf2Oid, &oid) == 0)
        obj->oid = oid;
    return st;
}

// Both handlers keep their values in the item list and nothing in handler_data, so there is
// nothing of their own to release.
void kdf_detach(R_ALG_PARAMS *) {}

int pbkdf2_get(R_ALG_PARAMS *obj, int id, int, void *out)
{
    if (!out)
        return R_ERROR_NULL_ARG;
    if (id == kSalt)
        return get_salt(obj, out);
    // The PRF is left out on purpose: it follows from the algorithm id or the decoded parameters.
    if (id != kIter && id != kKeyLen)
        return R_ERROR_NOT_SUPPORTED;
    // Read into a local first, so the caller's variable changes only on success.
    uint32_t v = 0;
    const int st = num(obj, id, &v);
    if (!st)
        *static_cast<int *>(out) = static_cast<int>(v);
    return st;
}

// Since set_positive refuses 0, a key length can be changed here but not put back to unset.
int pbkdf2_set(R_ALG_PARAMS *obj, int id, int flags, const void *value)
{
    switch (id) {
    case kSalt: return set_salt(obj, flags, value);
    case kIter:
    case kKeyLen: return set_positive(obj, id, value);
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

int pbkdf2_control(R_ALG_PARAMS *obj, int cmd, int flags, R_CR *op)
{
    int st = 0;
    if (cmd == R_ALG_PARAMS_CTRL_LOAD) {
        R_ITEM salt = {0, nullptr};
        if ((st = R_CR_get_info(op, kSalt, &salt)) != 0)
            return st;
        // PBKDF2 needs real bytes from the operation; a bare length is refused, whereas
        // scrypt_control accepts one.
        if (!salt.data)
            return R_ERROR_NOT_FOUND;
        if ((st = r_ap_set_bytes(obj, kSalt, &salt, 0)) != 0 || (st = num_from_op(obj, kIter, op, true)) != 0)
            return st;
        // The key length is optional: an operation without one leaves the object's value alone.
        return num_from_op(obj, kKeyLen, op, false);
    }
    if (cmd == R_ALG_PARAMS_CTRL_STORE) {
        // The salt goes first because this step may create it, and the bytes made are then also
        // what a later encode writes.
        if ((st = salt_to_op(obj, flags, op)) != 0 || (st = num_to_op(obj, kIter, op, true, 7, 201)) != 0)
            return st;
        return num_to_op(obj, kKeyLen, op, false, 0, 0);
    }
    return R_ERROR_NOT_SUPPORTED;
}

/* PBKDF2-params ::= SEQUENCE { salt OCTET STRING, iterationCount INTEGER,
 *     keyLength INTEGER OPTIONAL, prf AlgorithmIdentifier DEFAULT hmacWithSHA1 } */
int pbkdf2_decode(R_ALG_PARAMS *obj, int flags, unsigned int len, const unsigned char *bytes, unsigned int *consumed)
{
    R_ITEM seq = {0, nullptr}, salt = {0, nullptr};
    uint32_t iter = 0, key_len = 0;
    // Decode reasons: 1 for a malformed structure, 2 for an unknown PRF, 9 for a value out of
    // range.
    if (open_params(len, bytes, consumed, &seq, &salt) != 0 || take_uint(&seq, &iter) != 0)
        return ri_cr_bad_decode(obj, 1);
    // The next octet alone tells the optional fields apart: 0x02 is the key length, 0x30 the PRF.
    const bool has_key_len = seq.len && seq.data[0] == 0x02;
    if (has_key_len && take_uint(&seq, &key_len) != 0)
        return ri_cr_bad_decode(obj, 1);
    int32_t prf = kHmacSha1;
    if (seq.len) {
        R_ITEM alg = {0, nullptr}, oid = {0, nullptr}, rest = {0, nullptr};
        // seq.len is tested after the take: the PRF is the last field, so anything behind it makes
        // the input malformed.
        if (seq.data[0] != 0x30 || r_ap_der_take(&seq, kTagSeq, &alg) != 0 || seq.len || !alg.len ||
            alg.data[0] != 0x06 || r_ap_der_take(&alg, kTagOid, &oid) != 0)
            return ri_cr_bad_decode(obj, 1);
        // The PRF's parameters may be absent or an empty NULL, nothing else.
        if (alg.len && (alg.data[0] != 0x05 || r_ap_der_take(&alg, kTagNull, &rest) != 0 || rest.len || alg.len))
            return ri_cr_bad_decode(obj, 1);
        const R_OID_ENTRY *entry = nullptr;
        if (r_oid_table_find(r_oid_table_macs(), oid.data, static_cast<int32_t>(oid.len), &entry) != 0 || !entry) {
            ri_cr_add_status(obj, 8, 2);
            return R_ERROR_NOT_SUPPORTED;
        }
        prf = entry->number;
    }
    // The flag lifts the salt and key length bounds.
    const bool unbounded = (flags & R_ALG_PARAMS_FLAG_FRESH_SALT) != 0;
    // The iteration limit holds even without the others: the count sets
    // the work a derivation does.
    if (iter < 1 || iter > kMaxIter || (!unbounded && salt.len > kMaxSalt) ||
        (has_key_len && (key_len == 0 || (!unbounded && key_len > kMaxKeyLen))))
        return ri_cr_bad_decode(obj, 9);
    bool row = false;
    for (const PrfRow &r : kPrfRows)
        row = row || r.prf == prf;
    // An unsettled object gets its id from the PRF, so one without a row is refused. The test
    // stands before the first store, which leaves the object unchanged by refused input.
    if (!(obj->flags & kSettled) && !row)
        return R_ERROR_BAD_VALUE;
    int st = r_ap_set_bytes(obj, kSalt, &salt, 0);
    if (!st)
        st = r_ap_set_num(obj, kIter, static_cast<int>(iter));
    // An absent key length is stored as 0, which also clears one from before.
    if (!st)
        st = r_ap_set_num(obj, kKeyLen, static_cast<int>(key_len));
    if (!st)
        st = r_ap_set_num(obj, kPrf, prf);
    if (st)
        return st;
    // A salt from DER is not one the caller chose, so a store with the fresh-salt flag replaces
    // it.
    obj->flags &= ~kCallerSalt;
    if (!(obj->flags & kSettled)) {
        // PRF 246, for example, makes the object 60006. Once settled, a further decode leaves the
        // id alone.
        for (const PrfRow &r : kPrfRows)
            if (r.prf == prf)
                obj->alg_id = r.alg;
        obj->flags |= kSettled;
    }
    return 0;
}

int pbkdf2_encode(R_ALG_PARAMS *obj, int, unsigned int size, unsigned char *buf, unsigned int *len)
{
    R_ITEM salt = {0, nullptr};
    uint32_t iter = 0, key_len = 0, prf = kHmacSha1;
    // A salt known by length alone cannot be encoded; a store must have turned it into bytes
    // first.
    if (get_salt(obj, &salt) != 0 || !salt.data) {
        ri_cr_add_status(obj, 9, 200);
        return R_ERROR_NOT_FOUND;
    }
    if (num(obj, kIter, &iter) != 0 || iter == 0) {
        ri_cr_add_status(obj, 9, 201);
        return R_ERROR_NOT_FOUND;
    }
    // The results are ignored: if either value is missing, the presets (no key length, HMAC-SHA1)
    // hold.
    num(obj, kKeyLen, &key_len);
    num(obj, kPrf, &prf);
    const unsigned char *prf_der = nullptr;
    int32_t prf_len = 0;
    // DER omits a field equal to its default, so for HMAC-SHA1 prf_der stays null and the steps
    // below skip the PRF.
    if (prf != kHmacSha1 &&
        r_oid_table_der_by_number(r_oid_table_macs(), static_cast<int32_t>(prf), &prf_der, &prf_len) != 0)
        return R_ERROR_NOT_FOUND;
    const unsigned char kNull[2] = {0x05, 0x00};
    unsigned int prf_inner = 0;
    if (prf_der)
        prf_inner = put(0x06, prf_der, static_cast<unsigned int>(prf_len), nullptr) + sizeof kNull;
    // Must add up exactly the pieces written below. An 8-byte salt (10), 100000 iterations (5), no
    // key length and the default PRF give 15, or 17 with the SEQUENCE header.
    const unsigned int inner = put(0x04, salt.data, salt.len, nullptr) + put_uint(iter, nullptr) +
                               (key_len ? put_uint(key_len, nullptr) : 0) +
                               (prf_der ? r_ap_der_header(0x30, prf_inner, nullptr) + prf_inner : 0);
    int st = finish(r_ap_der_header(0x30, inner, nullptr) + inner, size, buf, len);
    if (st || !buf)
        return st;
    unsigned int pos = r_ap_der_header(0x30, inner, buf);
    pos += put(0x04, salt.data, salt.len, buf + pos);
    pos += put_uint(iter, buf + pos);
    if (key_len)
        pos += put_uint(key_len, buf + pos);
    if (prf_der) {
        pos += r_ap_der_header(0x30, prf_inner, buf + pos);
        pos += put(0x06, prf_der, static_cast<unsigned int>(prf_len), buf + pos);
        std::memcpy(buf + pos, kNull, sizeof kNull);
    }
    return 0;
}

/* ---------------------------------------------------------------- scrypt */

bool power_of_two(uint32_t n)
{
    // 0 and 1 are excluded. 16384 & 16383 is 0 and passes; 24 & 23 is 16 and does not.
    return n >= 2 && (n & (n - 1)) == 0;
}

int scrypt_attach(R_ALG_PARAMS *obj, const R_RES_ITEM *)
{
    // N 16384, r 32 and p 1 cost 128 * 32 * 16384 bytes, or 64 MiB, for the main table.
    int st = r_ap_set_num(obj, kN, 16384);
    if (!st)
        st = r_ap_set_num(obj, kR, 32);
    if (!st)
        st = r_ap_set_num(obj, kP, 1);
    if (!st)
        st = r_ap_set_num(obj, kKeyLen, 0);
    const R_OID_ENTRY *oid = nullptr;
    if (!st && obj->oids && r_item_list_find_id(obj->oids, kScryptOid, &oid) == 0)
        obj->oid = oid;
    return st;
}

int scrypt_get(R_ALG_PARAMS *obj, int id, int, void *out)
{
    if (!out)
        return R_ERROR_NULL_ARG;
    if (id == kSalt)
        return get_salt(obj, out);
    if (id != kKeyLen && id != kN && id != kR && id != kP)
        return R_ERROR_NOT_SUPPORTED;
    uint32_t v = 0;
    const int st = num(obj, id, &v);
    if (!st)
        *static_cast<int *>(out) = static_cast<int>(v);
    return st;
}

int scrypt_set(R_ALG_PARAMS *obj, int id, int flags, const void *value)
{
    switch (id) {
    case kSalt: return set_salt(obj, flags, value);
    case kN:
        if (!value)
            return R_ERROR_NULL_ARG;
        // The sign is tested before the cast: the lowest int becomes 0x80000000, which would pass
        // as a power of two.
        if (*static_cast<const int *>(value) < 0 ||
            !power_of_two(static_cast<uint32_t>(*static_cast<const int *>(value))))
            return R_ERROR_BAD_DATA;
        return r_ap_set_num(obj, id, *static_cast<const int *>(value));
    case kKeyLen:
    case kR:
    case kP: return set_positive(obj, id, value);
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

int scrypt_control(R_ALG_PARAMS *obj, int cmd, int flags, R_CR *op)
{
    int st = 0;
    if (cmd == R_ALG_PARAMS_CTRL_LOAD) {
        R_ITEM salt = {0, nullptr};
        if ((st = R_CR_get_info(op, kSalt, &salt)) != 0)
            return st;
        // A length alone is accepted here and kept as a number, with 8 when the operation gives 0;
        // the next store with the fresh-salt flag makes the bytes.
        st = salt.data ? r_ap_set_bytes(obj, kSalt, &salt, 0)
                       : r_ap_set_num(obj, kSalt, static_cast<int>(salt.len ? salt.len : kDefaultSaltLen));
        for (int id : {kN, kR, kP})
            if (!st)
                st = num_from_op(obj, id, op, true);
        return st ? st : num_from_op(obj, kKeyLen, op, false);
    }
    if (cmd == R_ALG_PARAMS_CTRL_STORE) {
        // Reasons 202, 203 and 204 name N, r and p, the same as in scrypt_encode.
        if ((st = salt_to_op(obj, flags, op)) != 0 || (st = num_to_op(obj, kN, op, true, 7, 202)) != 0 ||
            (st = num_to_op(obj, kR, op, true, 7, 203)) != 0 || (st = num_to_op(obj, kP, op, true, 7, 204)) != 0)
            return st;
        return num_to_op(obj, kKeyLen, op, false, 0, 0);
    }
    return R_ERROR_NOT_SUPPORTED;
}

/* scrypt-params ::= SEQUENCE { salt OCTET STRING, costParameter INTEGER,
 *     blockSize INTEGER, parallelizationParameter INTEGER,
 *     keyLength INTEGER OPTIONAL } */
int scrypt_decode(R_ALG_PARAMS *obj, int flags, unsigned int len, const unsigned char *bytes, unsigned int *consumed)
{
    R_ITEM seq = {0, nullptr}, salt = {0, nullptr};
    uint32_t n = 0, r = 0, p = 0, key_len = 0;
    if (open_params(len, bytes, consumed, &seq, &salt) != 0 || take_uint(&seq, &n) != 0 || take_uint(&seq, &r) != 0 ||
        take_uint(&seq, &p) != 0)
        return ri_cr_bad_decode(obj, 1);
    // Whatever follows p has to be the key length, and it has to be the last element.
    const bool has_key_len = seq.len != 0;
    if (has_key_len && (take_uint(&seq, &key_len) != 0 || seq.len))
        return ri_cr_bad_decode(obj, 1);
    const bool unbounded = (flags & R_ALG_PARAMS_FLAG_FRESH_SALT) != 0;
    // Divisions replace the products N * r and r * p, which could wrap in 32 bits; r and p are
    // known to be nonzero by then. With r = 8, N may reach 4194303 at this point.
    if (!power_of_two(n) || r == 0 || p == 0 || n > kScryptMaxNr / r || r > kScryptMaxNr / p ||
        (!unbounded && salt.len > kMaxSalt) || (has_key_len && (key_len == 0 || (!unbounded && key_len > kMaxKeyLen))))
        return ri_cr_bad_decode(obj, 9);
    // V takes 128 r N bytes and B 128 r p: bounded whatever the flags.
    const uint64_t mem = 128ull * r * n + 128ull * r * p;
    // N = 1048576 with r = 8 needs exactly 1 GiB for V, and B puts it over, so it is refused; N =
    // 524288 passes with a small p.
    if (mem > kScryptMaxMem)
        return ri_cr_bad_decode(obj, 9);
    int st = r_ap_set_bytes(obj, kSalt, &salt, 0);
    const uint32_t vals[][2] = {{kN, n}, {kR, r}, {kP, p}, {kKeyLen, key_len}};
    // The first failure stops further stores. A key length of 0 records that the field was absent.
    for (const auto &v : vals)
        if (!st)
            st = r_ap_set_num(obj, static_cast<int>(v[0]), static_cast<int>(v[1]));
    if (!st)
        obj->flags &= ~kCallerSalt;
    return st;
}

int scrypt_encode(R_ALG_PARAMS *obj, int, unsigned int size, unsigned char *buf, unsigned int *len)
{
    R_ITEM salt = {0, nullptr};
    uint32_t v[3] = {0, 0, 0}, key_len = 0;
    if (get_salt(obj, &salt) != 0 || !salt.data) {
        ri_cr_add_status(obj, 9, 200);
        return R_ERROR_NOT_FOUND;
    }
    const int ids[3] = {kN, kR, kP};
    for (int i = 0; i < 3; ++i)
        if (num(obj, ids[i], &v[i]) != 0 || v[i] == 0) {
            // The index selects the reason: 202 for N, 203 for r, 204 for p.
            ri_cr_add_status(obj, 9, 202 + i);
            return R_ERROR_NOT_FOUND;
        }
    num(obj, kKeyLen, &key_len);
    unsigned int inner = put(0x04, salt.data, salt.len, nullptr);
    for (uint32_t x : v)
        inner += put_uint(x, nullptr);
    if (key_len)
        inner += put_uint(key_len, nullptr);
    // A size query or a short buffer ends here, before the write pass that repeats the same pieces
    // in the same order.
    int st = finish(r_ap_der_header(0x30, inner, nullptr) + inner, size, buf, len);
    if (st || !buf)
        return st;
    unsigned int pos = r_ap_der_header(0x30, inner, buf);
    pos += put(0x04, salt.data, salt.len, buf + pos);
    for (uint32_t x : v)
        pos += put_uint(x, buf + pos);
    if (key_len)
        put_uint(key_len, buf + pos);
    return 0;
}

}  // namespace

extern "C" {

// The entries are positional: attach, detach, get, set, control, decode, encode.
const R_ALG_PARAMS_HANDLER r_alg_params_pbkdf2_handler = {pbkdf2_attach,  kdf_detach,    pbkdf2_get,   pbkdf2_set,
                                                          pbkdf2_control, pbkdf2_decode, pbkdf2_encode};
const R_ALG_PARAMS_HANDLER r_alg_params_scrypt_handler = {scrypt_attach,  kdf_detach,    scrypt_get,   scrypt_set,
                                                          scrypt_control, scrypt_decode, scrypt_encode};

}  // extern "C"
