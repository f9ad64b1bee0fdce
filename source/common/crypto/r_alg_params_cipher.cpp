/*
 * Parameter handlers of symmetric ciphers and of algorithms without
 * parameters: resources (606, 1), (606, 11), (606, 12), (606, 13),
 * (606, 17), (606, 19) and (606, 21).
 */
#include "source/common/crypto/r_alg_params_int.h"

#include "crypto_kernel/r_ck_seam.h"

#include <cstring>
#include <initializer_list>

namespace {

// Keeps the parameters of symmetric ciphers, and of algorithms that take none, in an R_ALG_PARAMS
// object and moves them between callers, DER encodings and operation objects (R_CR). A family of
// functions per algorithm fills an R_ALG_PARAMS_HANDLER table: get and set serve callers, LOAD and
// STORE in the control function copy from and to an operation, and decode and encode handle the
// DER form. They share the values stored in the object by id and its flag R_ALG_PARAMS_F_IV_GIVEN,
// which marks an IV already handed to an operation. The list at the end publishes these tables,
// together with handlers declared elsewhere, as resource items.
constexpr int kIv = R_ALG_PARAMS_INFO_IV;
constexpr int kTag = R_ALG_PARAMS_INFO_TAG_LEN;

/* RFC 2268 section 6: effective key bits (index) to version. */
const unsigned char kRc2Versions[256] = {
    0xbd, 0x56, 0xea, 0xf2, 0xa2, 0xf1, 0xac, 0x2a, 0xb0, 0x93, 0xd1, 0x9c, 0x1b, 0x33, 0xfd, 0xd0, 0x30, 0x04, 0xb6,
    0xdc, 0x7d, 0xdf, 0x32, 0x4b, 0xf7, 0xcb, 0x45, 0x9b, 0x31, 0xbb, 0x21, 0x5a, 0x41, 0x9f, 0xe1, 0xd9, 0x4a, 0x4d,
    0x9e, 0xda, 0xa0, 0x68, 0x2c, 0xc3, 0x27, 0x5f, 0x80, 0x36, 0x3e, 0xee, 0xfb, 0x95, 0x1a, 0xfe, 0xce, 0xa8, 0x34,
    0xa9, 0x13, 0xf0, 0xa6, 0x3f, 0xd8, 0x0c, 0x78, 0x24, 0xaf, 0x23, 0x52, 0xc1, 0x67, 0x17, 0xf5, 0x66, 0x90, 0xe7,
    0xe8, 0x07, 0xb8, 0x60, 0x48, 0xe6, 0x1e, 0x53, 0xf3, 0x92, 0xa4, 0x72, 0x8c, 0x08, 0x15, 0x6e, 0x86, 0x00, 0x84,
    0xfa, 0xf4, 0x7f, 0x8a, 0x42, 0x19, 0xf6, 0xdb, 0xcd, 0x14, 0x8d, 0x50, 0x12, 0xba, 0x3c, 0x06, 0x4e, 0xec, 0xb3,
    0x35, 0x11, 0xa1, 0x88, 0x8e, 0x2b, 0x94, 0x99, 0xb7, 0x71, 0x74, 0xd3, 0xe4, 0xbf, 0x3a, 0xde, 0x96, 0x0e, 0xbc,
    0x0a, 0xed, 0x77, 0xfc, 0x37, 0x6b, 0x03, 0x79, 0x89, 0x62, 0xc6, 0xd7, 0xc0, 0xd2, 0x7c, 0x6a, 0x8b, 0x22, 0xa3,
    0x5b, 0x05, 0x5d, 0x02, 0x75, 0xd5, 0x61, 0xe3, 0x18, 0x8f, 0x55, 0x51, 0xad, 0x1f, 0x0b, 0x5e, 0x85, 0xe5, 0xc2,
    0x57, 0x63, 0xca, 0x3d, 0x6c, 0xb4, 0xc5, 0xcc, 0x70, 0xb2, 0x91, 0x59, 0x0d, 0x47, 0x20, 0xc8, 0x4f, 0x58, 0xe0,
    0x01, 0xe2, 0x16, 0x38, 0xc4, 0x6f, 0x3b, 0x0f, 0x65, 0x46, 0xbe, 0x7e, 0x2d, 0x7b, 0x82, 0xf9, 0x40, 0xb5, 0x1d,
    0x73, 0xf8, 0xeb, 0x26, 0xc7, 0x87, 0x97, 0x25, 0x54, 0xb1, 0x28, 0xaa, 0x98, 0x9d, 0xa5, 0x64, 0x6d, 0x7a, 0xd4,
    0x10, 0x81, 0x44, 0xef, 0x49, 0xd6, 0xae, 0x2e, 0xdd, 0x76, 0x5c, 0x2f, 0xa7, 0x1c, 0xc9, 0x09, 0x69, 0x9a, 0x83,
    0xcf, 0x29, 0x39, 0xb9, 0xe9, 0x4c, 0xff, 0x43, 0xab,
};

/* RC2 runs 1 to 1024 effective key bits; other counts are refused wherever
 * they enter, since the key expansion has no room for them. */
constexpr int kRc2MaxBits = 1024;
bool rc2_bits_ok(int bits)
{
    return bits >= 1 && bits <= kRc2MaxBits;
}

// Inverse of the lookup in rc2_encode. Versions from 256 up stand for the bit count itself, so 300
// gives 300, while smaller ones are searched for in the table and the index is the count. The
// result may lie outside the RC2 range (-1, 0, above 1024, or negative for a huge version), so the
// caller has to pass it through rc2_bits_ok.
int rc2_bits_of_version(uint32_t version)
{
    if (version >= 256)
        return static_cast<int>(version);
    for (int i = 0; i < 256; ++i)
        if (kRc2Versions[i] == version)
            return i;
    return -1;
}

/* ---- shared pieces ---- */

int attach_noop(R_ALG_PARAMS *, const R_RES_ITEM *)
{
    return 0;
}
void detach_void(R_ALG_PARAMS *) {}
int get_not_supported(R_ALG_PARAMS *, int, int, void *)
{
    return R_ERROR_NOT_SUPPORTED;
}
int set_not_supported(R_ALG_PARAMS *, int, int, const void *)
{
    return R_ERROR_NOT_SUPPORTED;
}
// LOAD and STORE succeed without touching anything, because there are no parameters to move. That
// lets callers run the same sequence for algorithms without parameters.
int control_none(R_ALG_PARAMS *, int cmd, int, R_CR *)
{
    return cmd == R_ALG_PARAMS_CTRL_LOAD || cmd == R_ALG_PARAMS_CTRL_STORE ? 0 : R_ERROR_NOT_SUPPORTED;
}

// Numbers are held in the len field of a stored item, not in its data. A value that was never set
// yields def, unless def is negative, in which case the not-found status goes back to the caller.
// On failure *out is left as it was.
int get_num(R_ALG_PARAMS *obj, int id, int def, void *out)
{
    R_ITEM v = {0, nullptr};
    int n = def;
    const int st = r_ap_get(obj, id, &v);
    if (st == 0)
        n = static_cast<int>(v.len);
    else if (st != R_ERROR_NOT_FOUND || def < 0)
        return st;
    *static_cast<int *>(out) = n;
    return 0;
}

int get_iv(R_ALG_PARAMS *obj, void *out)
{
    return r_ap_get(obj, kIv, static_cast<R_ITEM *>(out));
}

// The single place where this code stores an IV. Clearing R_ALG_PARAMS_F_IV_GIVEN marks the new IV
// as not yet handed to an operation, which ri_cr_iv_to_op relies on when it decides whether a
// fresh one must be generated. The flag stays as it is when storing fails.
int set_iv(R_ALG_PARAMS *obj, int flags, const void *value)
{
    const int st = r_ap_set_bytes(obj, kIv, static_cast<const R_ITEM *>(value), flags);
    if (!st)
        obj->flags &= ~R_ALG_PARAMS_F_IV_GIVEN;
    return st;
}

/* Copies the operation object's IV (41023) in, when it has one. */
int iv_from_op(R_ALG_PARAMS *obj, R_CR *op, bool required, unsigned int exact)
{
    // With required false, a missing IV is no error and the object keeps what it had. An exact
    // value of 0 accepts any length.
    R_ITEM v = {0, nullptr};
    const int st = R_CR_get_info(op, kIv, &v);
    if (st == R_ERROR_NOT_FOUND && !required)
        return 0;
    if (st)
        return st;
    if (exact && v.len != exact)
        return R_ERROR_BAD_LENGTH;
    return set_iv(obj, 0, &v);
}

/* Writes an element; returns its size (only the size without out). */
unsigned int put(unsigned char id, const unsigned char *content, unsigned int len, unsigned char *out)
{
    const unsigned int h = r_ap_der_header(id, len, out);
    // An empty element has a header but no content, and its content pointer may be null, so memcpy
    // is skipped.
    if (out && len)
        std::memcpy(out + h, content, len);
    return h + len;
}

// Stores the needed size before the check, so a caller whose buffer is too small still learns what
// to allocate. Without a buffer it returns 0 as a pure size query, and the encoders must then stop
// before writing.
int finish(unsigned int need, unsigned int size, unsigned char *buf, unsigned int *len)
{
    *len = need;
    if (buf && size < need)
        return R_ERROR_BUFFER_TOO_SMALL;
    return 0;
}

/* ---- none and null ---- */

int none_decode(R_ALG_PARAMS *, int, unsigned int len, const unsigned char *, unsigned int *consumed)
{
    *consumed = 0;
    // Empty input is the one accepted encoding, and consumed is 0 in either case.
    return len ? R_ERROR_BAD_LENGTH : 0;
}
int none_encode(R_ALG_PARAMS *obj, int, unsigned int size, unsigned char *buf, unsigned int *len)
{
    // Without the flag that null_attach sets, the parameters are absent and take zero bytes. With
    // it they are an ASN.1 NULL, the two bytes 05 00.
    if (!(obj->flags & R_ALG_PARAMS_F_NULL)) {
        *len = 0;
        return 0;
    }
    *len = 2;
    if (buf) {
        if (size < 2)
            return R_ERROR_BUFFER_TOO_SMALL;
        buf[0] = 0x05;
        buf[1] = 0x00;
    }
    return 0;
}
int null_attach(R_ALG_PARAMS *obj, const R_RES_ITEM *)
{
    // The flag is the sole difference between kNull and kNone, and none_encode reads it.
    obj->flags |= R_ALG_PARAMS_F_NULL;
    return 0;
}

/* ---- IV only ---- */

int iv_get(R_ALG_PARAMS *obj, int id, int, void *out)
{
    return id == kIv ? get_iv(obj, out) : R_ERROR_NOT_SUPPORTED;
}
int iv_set(R_ALG_PARAMS *obj, int id, int flags, const void *value)
{
    return id == kIv ? set_iv(obj, flags, value) : R_ERROR_NOT_SUPPORTED;
}
int iv_control(R_ALG_PARAMS *obj, int cmd, int flags, R_CR *op)
{
    // An operation without an IV is accepted here, and an IV of any length is taken. For STORE,
    // the 0 leaves the length of a generated IV to the operation.
    if (cmd == R_ALG_PARAMS_CTRL_LOAD)
        return iv_from_op(obj, op, false, 0);
    if (cmd == R_ALG_PARAMS_CTRL_STORE)
        return ri_cr_iv_to_op(obj, flags, op, 0);
    return R_ERROR_NOT_SUPPORTED;
}
int iv_decode(R_ALG_PARAMS *obj, int, unsigned int len, const unsigned char *bytes, unsigned int *consumed)
{
    R_ITEM cursor = {len, const_cast<unsigned char *>(bytes)}, iv = {0, nullptr};
    // The length test comes first so that bytes[0] is not read from empty input. Bytes after the
    // OCTET STRING are no error, since consumed tells the caller where the element ended.
    if (!len || bytes[0] != 0x04 || r_ap_der_take(&cursor, 4, &iv) != 0) {
        ri_cr_add_status(obj, 4, 1);
        return R_ERROR_BAD_DATA;
    }
    *consumed = len - cursor.len;
    return set_iv(obj, 0, &iv);
}
// Used for IV-only ciphers and for RC2 with 32 effective bits. An IV must be present, even for a
// size query. An 8-byte IV gives 04 08 and the 8 bytes, 10 bytes in all.
int encode_iv_only(R_ALG_PARAMS *obj, unsigned int size, unsigned char *buf, unsigned int *len)
{
    R_ITEM iv = {0, nullptr};
    const int st = get_iv(obj, &iv);
    if (st) {
        ri_cr_add_status(obj, 5, 100);
        return st;
    }
    const int f = finish(put(0x04, iv.data, iv.len, nullptr), size, buf, len);
    if (f || !buf)
        return f;
    put(0x04, iv.data, iv.len, buf);
    return 0;
}
int iv_encode(R_ALG_PARAMS *obj, int, unsigned int size, unsigned char *buf, unsigned int *len)
{
    return encode_iv_only(obj, size, buf, len);
}

/* ---- RC2 ---- */

int rc2_get(R_ALG_PARAMS *obj, int id, int, void *out)
{
    // 32 effective bits is the value that goes with the bare IV form of the parameters, so the
    // default here has to agree with rc2_decode and rc2_encode.
    if (id == R_ALG_PARAMS_INFO_RC2_BITS)
        return get_num(obj, id, 32, out);
    return id == kIv ? get_iv(obj, out) : R_ERROR_NOT_SUPPORTED;
}
int rc2_set(R_ALG_PARAMS *obj, int id, int flags, const void *value)
{
    if (!value)
        return R_ERROR_NULL_ARG;
    if (id == R_ALG_PARAMS_INFO_RC2_BITS)
        return rc2_bits_ok(*static_cast<const int *>(value)) ? r_ap_set_num(obj, id, *static_cast<const int *>(value))
                                                             : R_ERROR_BAD_VALUE;
    if (id != kIv)
        return R_ERROR_NOT_SUPPORTED;
    // RC2 works on 8-byte blocks, so its CBC IV has exactly that length.
    if (static_cast<const R_ITEM *>(value)->len != 8)
        return R_ERROR_BAD_LENGTH;
    return set_iv(obj, flags, value);
}
int rc2_control(R_ALG_PARAMS *obj, int cmd, int flags, R_CR *op)
{
    if (cmd == R_ALG_PARAMS_CTRL_LOAD) {
        // The IV is optional on the operation but must have 8 bytes when present, whereas the
        // effective key bits have to be available. The IV is stored first, so a failure on the
        // bits leaves the new IV in place.
        int st = iv_from_op(obj, op, false, 8);
        int bits = 0;
        if (!st)
            st = R_CR_get_info(op, R_ALG_PARAMS_INFO_RC2_BITS, &bits);
        return st ? st : r_ap_set_num(obj, R_ALG_PARAMS_INFO_RC2_BITS, bits);
    }
    if (cmd == R_ALG_PARAMS_CTRL_STORE) {
        int st = ri_cr_iv_to_op(obj, flags, op, 0);
        // A bit count that was never set is still written to the operation as 32, so that the
        // operation does not keep a different setting.
        int bits = 32;
        if (!st)
            st = get_num(obj, R_ALG_PARAMS_INFO_RC2_BITS, 32, &bits);
        return st ? st : R_CR_set_info(op, R_ALG_PARAMS_INFO_RC2_BITS, &bits);
    }
    return R_ERROR_NOT_SUPPORTED;
}
/* RC2-CBCParameter ::= CHOICE { iv IV,
 *     params SEQUENCE { version RC2Version, iv OCTET STRING } } */
int rc2_decode(R_ALG_PARAMS *obj, int, unsigned int len, const unsigned char *bytes, unsigned int *consumed)
{
    R_ITEM cursor = {len, const_cast<unsigned char *>(bytes)}, iv = {0, nullptr};
    // Stays 32 when the input is the bare OCTET STRING, which has no room for a version.
    int bits = 32;
    if (len && bytes[0] == 0x04) {
        if (r_ap_der_take(&cursor, 4, &iv) != 0) {
            ri_cr_add_status(obj, 8, 1);
            return R_ERROR_BAD_DATA;
        }
    } else {
        R_ITEM seq = {0, nullptr}, ver = {0, nullptr};
        uint32_t version = 0;
        // The checks run left to right and depend on that order: a tag byte is read after its
        // remaining length is known to be nonzero, and r_ap_der_take moves the cursor on past the
        // field it takes. The closing test of seq.len refuses extra fields after the IV.
        if (!len || bytes[0] != 0x30 || r_ap_der_take(&cursor, 16, &seq) != 0 || !seq.len || seq.data[0] != 0x02 ||
            r_ap_der_take(&seq, 2, &ver) != 0 || r_ap_der_read_uint(&ver, &version) != 0 || !seq.len ||
            seq.data[0] != 0x04 || r_ap_der_take(&seq, 4, &iv) != 0 || seq.len) {
            ri_cr_add_status(obj, 8, 1);
            return R_ERROR_BAD_DATA;
        }
        bits = rc2_bits_of_version(version);
    }
    // This also catches versions that rc2_bits_of_version maps outside 1 to 1024. Nothing has been
    // stored up to this point, so a refused encoding leaves the object as it was.
    if (iv.len != 8 || !rc2_bits_ok(bits))
        return R_ERROR_BAD_DATA;
    int st = set_iv(obj, 0, &iv);
    if (!st)
        st = r_ap_set_num(obj, R_ALG_PARAMS_INFO_RC2_BITS, bits);
    *consumed = len - cursor.len;
    return st;
}
int rc2_encode(R_ALG_PARAMS *obj, int, unsigned int size, unsigned char *buf, unsigned int *len)
{
    int bits = 32;
    get_num(obj, R_ALG_PARAMS_INFO_RC2_BITS, 32, &bits);
    // 32 bits take the short form, which rc2_decode reads back as 32.
    if (bits == 32)
        return encode_iv_only(obj, size, buf, len);
    R_ITEM iv = {0, nullptr};
    int st = get_iv(obj, &iv);
    if (st) {
        ri_cr_add_status(obj, 5, 100);
        return st;
    }
    if (!rc2_bits_ok(bits))
        return R_ERROR_BAD_DATA;
    // Room for a 32-bit value plus the leading zero byte that DER needs when the top bit is set.
    unsigned char num[5];
    // Counts below 256 go through the version table, larger ones are written as they are. For 300
    // bits and an 8-byte IV the version is 02 02 01 2c (4 bytes) and the IV element 10 bytes, so
    // inner is 14 and the whole SEQUENCE 16 bytes.
    const unsigned int nlen = r_ap_der_uint(bits < 256 ? kRc2Versions[bits] : static_cast<uint32_t>(bits), num);
    const unsigned int inner = put(0x02, num, nlen, nullptr) + put(0x04, iv.data, iv.len, nullptr);
    if ((st = finish(r_ap_der_header(0x30, inner, nullptr) + inner, size, buf, len)) != 0 || !buf)
        return st;
    unsigned int pos = r_ap_der_header(0x30, inner, buf);
    pos += put(0x02, num, nlen, buf + pos);
    put(0x04, iv.data, iv.len, buf + pos);
    return 0;
}

/* ---- RC5 ---- */

int rc5_default_block(const R_ALG_PARAMS *obj)
{
    return obj->alg_id == 122 || obj->alg_id == 123 ? 1 : 8;
}

int rc5_get(R_ALG_PARAMS *obj, int id, int, void *out)
{
    switch (id) {
    case R_ALG_PARAMS_INFO_RC5_ROUNDS: return get_num(obj, id, 16, out);
    case R_ALG_PARAMS_INFO_RC5_BLOCK: return get_num(obj, id, rc5_default_block(obj), out);
    case kIv: return get_iv(obj, out);
    default: return R_ERROR_NOT_SUPPORTED;
    }
}
// Shared by rc5_set and the LOAD path so that both keep the same limits. Block sizes are in bytes
// here, while the DER form counts bits.
int rc5_check(int id, int v)
{
    if (id == R_ALG_PARAMS_INFO_RC5_ROUNDS)
        return v >= 8 && v <= 127 ? 0 : R_ERROR_BAD_VALUE;
    return v == 8 || v == 16 ? 0 : R_ERROR_BAD_VALUE;
}
int rc5_set(R_ALG_PARAMS *obj, int id, int flags, const void *value)
{
    if (!value)
        return R_ERROR_NULL_ARG;
    if (id == kIv)
        return set_iv(obj, flags, value);
    if (id != R_ALG_PARAMS_INFO_RC5_ROUNDS && id != R_ALG_PARAMS_INFO_RC5_BLOCK)
        return R_ERROR_NOT_SUPPORTED;
    const int v = *static_cast<const int *>(value);
    const int st = rc5_check(id, v);
    return st ? st : r_ap_set_num(obj, id, v);
}
int rc5_control(R_ALG_PARAMS *obj, int cmd, int flags, R_CR *op)
{
    if (cmd == R_ALG_PARAMS_CTRL_LOAD) {
        // Values are checked and stored one at a time, rounds before block size, so a bad block
        // size returns with the new rounds already stored. Unlike the other ciphers here, RC5 also
        // demands an IV from the operation.
        for (int id : {R_ALG_PARAMS_INFO_RC5_ROUNDS, R_ALG_PARAMS_INFO_RC5_BLOCK}) {
            int v = 0;
            int st = R_CR_get_info(op, id, &v);
            if (!st)
                st = rc5_check(id, v);
            if (!st)
                st = r_ap_set_num(obj, id, v);
            if (st)
                return st;
        }
        return iv_from_op(obj, op, true, 0);
    }
    if (cmd == R_ALG_PARAMS_CTRL_STORE) {
        int rounds = 16, block = 0, op_block = 0;
        get_num(obj, R_ALG_PARAMS_INFO_RC5_ROUNDS, 16, &rounds);
        int st = R_CR_set_info(op, R_ALG_PARAMS_INFO_RC5_ROUNDS, &rounds);
        if (st)
            return st;
        get_num(obj, R_ALG_PARAMS_INFO_RC5_BLOCK, rc5_default_block(obj), &block);
        // The block size is compared with that of the operation and never written to it. On a
        // mismatch the call fails before the IV is handed over, though the rounds have been set by
        // then.
        if ((st = R_CR_get_info(op, R_ALG_PARAMS_INFO_RC5_BLOCK, &op_block)) != 0)
            return st;
        if (op_block != block)
            return R_ERROR_NOT_SUPPORTED;
        return ri_cr_iv_to_op(obj, flags, op, 0);
    }
    return R_ERROR_NOT_SUPPORTED;
}
/* RC5-CBC-Parameters ::= SEQUENCE { version INTEGER {v1-0(16)}, rounds
 *     INTEGER (8..127), blockSizeInBits INTEGER (64 | 128),
 *     iv OCTET STRING OPTIONAL } */
int rc5_decode(R_ALG_PARAMS *obj, int, unsigned int len, const unsigned char *bytes, unsigned int *consumed)
{
    R_ITEM cursor = {len, const_cast<unsigned char *>(bytes)}, seq = {0, nullptr};
    uint32_t v[3] = {0, 0, 0};
    R_ITEM field = {0, nullptr};
    bool ok = len && bytes[0] == 0x30 && r_ap_der_take(&cursor, 16, &seq) == 0;
    // Reads version, rounds and block size in that order into v[0] to v[2], and stops at the first
    // field that is missing or malformed.
    for (int i = 0; ok && i < 3; ++i)
        ok = seq.len && seq.data[0] == 0x02 && r_ap_der_take(&seq, 2, &field) == 0 &&
             r_ap_der_read_uint(&field, &v[i]) == 0;
    R_ITEM iv = {0, nullptr};
    // Whatever follows the three integers must be one OCTET STRING that ends the SEQUENCE.
    const bool has_iv = ok && seq.len;
    if (has_iv)
        ok = seq.data[0] == 0x04 && r_ap_der_take(&seq, 4, &iv) == 0 && seq.len == 0;
    if (!ok) {
        ri_cr_add_status(obj, 8, 1);
        return R_ERROR_BAD_DATA;
    }
    if (v[0] != 16) {
        ri_cr_add_status(obj, 8, 8);
        return R_ERROR_BAD_DATA;
    }
    if (v[1] < 8 || v[1] > 127 || (v[2] != 64 && v[2] != 128))
        return R_ERROR_BAD_DATA;
    int st = r_ap_set_num(obj, R_ALG_PARAMS_INFO_RC5_ROUNDS, static_cast<int>(v[1]));
    if (!st)
        st = r_ap_set_num(obj, R_ALG_PARAMS_INFO_RC5_BLOCK, static_cast<int>(v[2] / 8));
    if (!st) {
        // An omitted IV means a block of zeros, so one is stored in the size just decoded: 128
        // bits give 16 zero bytes.
        unsigned char zero[16] = {};
        R_ITEM z = {v[2] / 8, zero};
        st = set_iv(obj, 0, has_iv ? &iv : &z);
    }
    *consumed = len - cursor.len;
    return st;
}
int rc5_encode(R_ALG_PARAMS *obj, int, unsigned int size, unsigned char *buf, unsigned int *len)
{
    R_ITEM iv = {0, nullptr};
    int st = get_iv(obj, &iv);
    if (st) {
        ri_cr_add_status(obj, 5, 100);
        return st;
    }
    int rounds = 16, block = 8;
    get_num(obj, R_ALG_PARAMS_INFO_RC5_ROUNDS, 16, &rounds);
    get_num(obj, R_ALG_PARAMS_INFO_RC5_BLOCK, rc5_default_block(obj), &block);
    // An all-zero IV of exactly one block is left out, because rc5_decode puts it back. A zero IV
    // of another length must be written, or decoding would restore the wrong length.
    bool zero_block = iv.len == static_cast<unsigned int>(block);
    for (unsigned int i = 0; zero_block && i < iv.len; ++i)
        zero_block = iv.data[i] == 0;
    unsigned char n[3][5];
    unsigned int nl[3];
    nl[0] = r_ap_der_uint(16, n[0]);
    nl[1] = r_ap_der_uint(static_cast<uint32_t>(rounds), n[1]);
    nl[2] = r_ap_der_uint(static_cast<uint32_t>(block) * 8, n[2]);
    // With 16 rounds and a 64-bit block the integers take 3 bytes each, so inner is 9 and the
    // result 11 bytes when the IV is left out. An 8-byte nonzero IV adds 10, giving 21.
    unsigned int inner = 0;
    for (int i = 0; i < 3; ++i)
        inner += put(0x02, n[i], nl[i], nullptr);
    if (!zero_block)
        inner += put(0x04, iv.data, iv.len, nullptr);
    if ((st = finish(r_ap_der_header(0x30, inner, nullptr) + inner, size, buf, len)) != 0 || !buf)
        return st;
    unsigned int pos = r_ap_der_header(0x30, inner, buf);
    for (int i = 0; i < 3; ++i)
        pos += put(0x02, n[i], nl[i], buf + pos);
    if (!zero_block)
        put(0x04, iv.data, iv.len, buf + pos);
    return 0;
}

/* ---- GCM and CCM ---- */

int tag_get(R_ALG_PARAMS *obj, void *out)
{
    R_ITEM v = {0, nullptr};
    const int st = r_ap_get(obj, kTag, &v);
    if (st)
        return st;
    auto *o = static_cast<R_ITEM *>(out);
    o->data = nullptr;
    o->len = v.len;
    return 0;
}
int aead_get(R_ALG_PARAMS *obj, int id, int, void *out)
{
    if (id == kTag)
        return tag_get(obj, out);
    return id == kIv ? get_iv(obj, out) : R_ERROR_NOT_SUPPORTED;
}
int gcm_set(R_ALG_PARAMS *obj, int id, int flags, const void *value)
{
    if (id == kIv)
        return set_iv(obj, flags, value);
    if (id != kTag)
        return R_ERROR_NOT_SUPPORTED;
    if (!value)
        return R_ERROR_NULL_ARG;
    const unsigned int t = static_cast<const R_ITEM *>(value)->len;
    // 16 bytes is the one tag length taken for GCM, which also decides how aead_decode treats an
    // omitted length.
    if (t != 16) {
        ri_cr_add_status(obj, 1, 102);
        return R_ERROR_BAD_LENGTH;
    }
    return r_ap_set_num(obj, kTag, static_cast<int>(t));
}
int ccm_set(R_ALG_PARAMS *obj, int id, int flags, const void *value)
{
    if (id != kIv && id != kTag)
        return R_ERROR_NOT_SUPPORTED;
    if (!value)
        return R_ERROR_NULL_ARG;
    const unsigned int n = static_cast<const R_ITEM *>(value)->len;
    if (id == kTag) {
        // CCM tags have an even length from 4 to 16 bytes: 12 passes, 13 fails on the low bit.
        if ((n & 1) || n < 4 || n > 16) {
            ri_cr_add_status(obj, 1, 103);
            return R_ERROR_BAD_LENGTH;
        }
        return r_ap_set_num(obj, kTag, static_cast<int>(n));
    }
    // The CCM nonce and its message length field share 15 bytes. The field takes 2 to 8 of them,
    // which leaves 7 to 13 for the nonce.
    if (n < 7 || n > 13) {
        ri_cr_add_status(obj, 1, 104);
        return R_ERROR_BAD_LENGTH;
    }
    return set_iv(obj, flags, value);
}
int gcm_control(R_ALG_PARAMS *obj, int cmd, int flags, R_CR *op)
{
    if (cmd == R_ALG_PARAMS_CTRL_LOAD) {
        int st = iv_from_op(obj, op, false, 0);
        R_ITEM t = {0, nullptr};
        // An operation that reports no tag length is no error, and the stored one then stays.
        if (!st && R_CR_get_info(op, kTag, &t) == 0)
            st = r_ap_set_num(obj, kTag, static_cast<int>(t.len));
        return st;
    }
    if (cmd == R_ALG_PARAMS_CTRL_STORE) {
        int st = ri_cr_iv_to_op(obj, flags, op, 0);
        R_ITEM t = {0, nullptr};
        // The tag length is passed on when one is stored; otherwise the operation keeps its own.
        if (!st && tag_get(obj, &t) == 0)
            st = R_CR_set_info(op, kTag, &t);
        return st;
    }
    return R_ERROR_NOT_SUPPORTED;
}
int ccm_control(R_ALG_PARAMS *obj, int cmd, int flags, R_CR *op)
{
    if (cmd == R_ALG_PARAMS_CTRL_LOAD) {
        R_ITEM nonce = {0, nullptr};
        if (R_CR_get_info(op, R_ALG_PARAMS_INFO_CCM_NONCE, &nonce) == 0)
            return set_iv(obj, 0, &nonce);
        return 0;
    }
    if (cmd == R_ALG_PARAMS_CTRL_STORE) {
        // A generated nonce gets 7 bytes, the shortest that ccm_set allows. ri_cr_iv_to_op has to
        // run first, because it may replace the stored IV that is read next and passed on as the
        // CCM nonce.
        int st = ri_cr_iv_to_op(obj, flags, op, 7);
        R_ITEM iv = {0, nullptr};
        if (!st && get_iv(obj, &iv) == 0)
            st = R_CR_set_info(op, R_ALG_PARAMS_INFO_CCM_NONCE, &iv);
        return st;
    }
    return R_ERROR_NOT_SUPPORTED;
}
/* GCMParameters / CCMParameters ::= SEQUENCE { aes-nonce OCTET STRING,
 *     aes-ICVlen AES-GCM-ICVlen DEFAULT 12 } */
int aead_decode(R_ALG_PARAMS *obj, int flags, unsigned int len, const unsigned char *bytes, unsigned int *consumed,
                bool gcm)
{
    R_ITEM cursor = {len, const_cast<unsigned char *>(bytes)}, seq = {0, nullptr}, nonce = {0, nullptr};
    R_ITEM icv = {0, nullptr};
    uint32_t icv_len = 12;
    bool ok = len && bytes[0] == 0x30 && r_ap_der_take(&cursor, 16, &seq) == 0 && seq.len && seq.data[0] == 0x04 &&
              r_ap_der_take(&seq, 4, &nonce) == 0;
    const bool has_icv = ok && seq.len;
    if (has_icv)
        ok = seq.data[0] == 0x02 && r_ap_der_take(&seq, 2, &icv) == 0 && r_ap_der_read_uint(&icv, &icv_len) == 0 &&
             seq.len == 0;
    if (!ok) {
        ri_cr_add_status(obj, 4, 1);
        return R_ERROR_BAD_DATA;
    }
    *consumed = len - cursor.len;
    // The REF flag of the decode call is masked out and does not reach the nonce, which was parsed
    // out of the input; other flags pass through.
    int st = gcm ? gcm_set(obj, kIv, flags & ~R_ALG_PARAMS_FLAG_REF, &nonce)
                 : ccm_set(obj, kIv, flags & ~R_ALG_PARAMS_FLAG_REF, &nonce);
    if (st)
        return st;
    if (!has_icv) {
        if (!gcm)
            return 0;
        // Omission stands for the ASN.1 default of 12, which is not the 16 that gcm_set requires,
        // so such GCM parameters are refused.
        ri_cr_add_status(obj, 4, 102);
        return R_ERROR_NOT_SUPPORTED;
    }
    R_ITEM t = {icv_len, nullptr};
    return gcm ? gcm_set(obj, kTag, 0, &t) : ccm_set(obj, kTag, 0, &t);
}
int gcm_decode(R_ALG_PARAMS *obj, int flags, unsigned int len, const unsigned char *b, unsigned int *c)
{
    return aead_decode(obj, flags, len, b, c, true);
}
int ccm_decode(R_ALG_PARAMS *obj, int flags, unsigned int len, const unsigned char *b, unsigned int *c)
{
    return aead_decode(obj, flags, len, b, c, false);
}
int aead_encode(R_ALG_PARAMS *obj, unsigned int size, unsigned char *buf, unsigned int *len, int default_tag)
{
    R_ITEM t = {0, nullptr};
    // Encoding can change the object: a missing tag length is filled in with the default, 16 for
    // GCM and 8 for CCM, and stays stored. This happens on a size query as well, and before the IV
    // is looked up.
    if (tag_get(obj, &t) != 0) {
        const int st = r_ap_set_num(obj, kTag, default_tag);
        if (st)
            return st;
        t.len = static_cast<unsigned int>(default_tag);
    }
    R_ITEM iv = {0, nullptr};
    int st = get_iv(obj, &iv);
    if (st) {
        ri_cr_add_status(obj, 5, 100);
        return st;
    }
    unsigned char num[5];
    const unsigned int nlen = r_ap_der_uint(t.len, num);
    // A 12-byte IV and a tag of 16 take 14 and 3 bytes, so inner is 17 and the whole SEQUENCE 19
    // bytes.
    const unsigned int inner = put(0x04, iv.data, iv.len, nullptr) + put(0x02, num, nlen, nullptr);
    if ((st = finish(r_ap_der_header(0x30, inner, nullptr) + inner, size, buf, len)) != 0 || !buf)
        return st;
    unsigned int pos = r_ap_der_header(0x30, inner, buf);
    pos += put(0x04, iv.data, iv.len, buf + pos);
    put(0x02, num, nlen, buf + pos);
    return 0;
}
int gcm_encode(R_ALG_PARAMS *obj, int, unsigned int size, unsigned char *buf, unsigned int *len)
{
    return aead_encode(obj, size, buf, len, 16);
}
int ccm_encode(R_ALG_PARAMS *obj, int, unsigned int size, unsigned char *buf, unsigned int *len)
{
    return aead_encode(obj, size, buf, len, 8);
}

// The entries of a handler table are positional: attach, detach, get, set, control, decode,
// encode.
const R_ALG_PARAMS_HANDLER kNone = {attach_noop,  detach_void, get_not_supported, set_not_supported,
                                    control_none, none_decode, none_encode};
const R_ALG_PARAMS_HANDLER kNull = {null_attach,  detach_void, get_not_supported, set_not_supported,
                                    control_none, none_decode, none_encode};
const R_ALG_PARAMS_HANDLER kIvOnly = {attach_noop, detach_void, iv_get, iv_set, iv_control, iv_decode, iv_encode};
const R_ALG_PARAMS_HANDLER kRc2 = {attach_noop, detach_void, rc2_get, rc2_set, rc2_control, rc2_decode, rc2_encode};
const R_ALG_PARAMS_HANDLER kRc5 = {attach_noop, detach_void, rc5_get, rc5_set, rc5_control, rc5_decode, rc5_encode};
const R_ALG_PARAMS_HANDLER kGcm = {attach_noop, detach_void, aead_get, gcm_set, gcm_control, gcm_decode, gcm_encode};
const R_ALG_PARAMS_HANDLER kCcm = {attach_noop, detach_void, aead_get, ccm_set, ccm_control, ccm_decode, ccm_encode};

}  // namespace

extern "C" {

/* The IV generator resource (601, 20101) hands out, as its implementation
 * (item command 1), the method record {version 1, (empty), generate}; its
 * generate entry fills out->len bytes of out->data for an operation
 * object. */
typedef struct R_IV_GEN_METHOD {
    uint32_t version;
    void (*reserved)(void);
    int (*generate)(const R_RES_ITEM *item, R_CR *op, R_ITEM *out);
} R_IV_GEN_METHOD;

// Hands the stored IV to the operation, or first generates one when the caller asks for a fresh
// IV. default_iv_len fixes the length of a generated IV, and 0 means that the operation is asked
// for it. Without a stored IV and without a fresh request it returns 0 and leaves the operation
// alone.
int ri_cr_iv_to_op(R_ALG_PARAMS *obj, int flags, R_CR *op, unsigned int default_iv_len)
{
    R_ITEM iv = {0, nullptr};
    int st = get_iv(obj, &iv);
    if (st && st != R_ERROR_NOT_FOUND)
        return st;
    const bool have = st == 0;
    // A stored IV that has not yet been given to an operation still counts as fresh and is used.
    // Generation is needed when there is no IV or when the flag shows that it was already handed
    // out.
    const bool fresh = (flags & R_ALG_PARAMS_FLAG_FRESH_IV) && !(have && !(obj->flags & R_ALG_PARAMS_F_IV_GIVEN));
    if (fresh) {
        unsigned int len = default_iv_len;
        if (len == 0) {
            int n = 0;
            if (R_CR_get_info(op, R_ALG_PARAMS_INFO_IV_LEN, &n) == 0 && n > 0)
                len = static_cast<unsigned int>(n);
        }
        if (len) {
            const R_RES_ITEM *gen = nullptr;
            const void *rec = nullptr;
            st = r_res_find_filtered(obj->cctx, obj->mem, R_RES_TYPE_ALG_IMPL, 20101, 0, nullptr, 0, nullptr, &gen);
            if (!st)
                st = R_RES_ITEM_get_impl(gen, &rec);
            // Both the record and its generate entry are checked before the call, and any failure
            // up to here is reported under the same status.
            if (!st && (!rec || !static_cast<const R_IV_GEN_METHOD *>(rec)->generate))
                st = R_ERROR_NOT_SUPPORTED;
            if (st) {
                ri_cr_add_status(obj, 7, 101);
                return st;
            }
            void *buf = nullptr;
            if ((st = R_MEM_alloc(obj->mem, len, &buf)) != 0)
                return st;
            R_ITEM v = {len, static_cast<unsigned char *>(buf)};
            st = static_cast<const R_IV_GEN_METHOD *>(rec)->generate(gen, op, &v);
            // The generator gets the item by pointer and could change its length, so a result of
            // another size is refused before it is stored.
            if (!st && v.len != len)
                st = R_ERROR_BAD_DATA;
            if (!st)
                st = set_iv(obj, 0, &v);
            // Released before the status is looked at, so that the buffer is freed on failure too.
            R_MEM_free(obj->mem, buf);
            if (st)
                return st;
            // iv still describes the state before generation, so it is read again from the object.
            // The temporary buffer is gone by now and cannot be used.
            get_iv(obj, &iv);
            st = R_CR_set_info(op, kIv, &iv);
            // Set after the operation has accepted the IV. If that fails the flag stays clear, as
            // set_iv left it, and the next call offers the same IV instead of generating another.
            if (!st)
                obj->flags |= R_ALG_PARAMS_F_IV_GIVEN;
            return st;
        }
    }
    if (!have)
        return 0;
    st = R_CR_set_info(op, kIv, &iv);
    if (!st)
        obj->flags |= R_ALG_PARAMS_F_IV_GIVEN;
    return st;
}

#define HANDLER_ITEM(sub, table)                                                                              \
    {                                                                                                         \
        R_ALG_PARAMS_RES_TYPE, sub, 0, 0, &r_res_provider_default, r_res_item_method_default, nullptr, &table \
    }
// The first macro argument is the resource sub-id that selects the handler. An entry added here
// also needs its pointer in r_alg_params_handler_items, ahead of the closing nullptr that ends the
// list.
static const R_RES_ITEM kHandlerItems[] = {
    HANDLER_ITEM(1, kNone),
    HANDLER_ITEM(11, kIvOnly),
    HANDLER_ITEM(12, kRc2),
    HANDLER_ITEM(13, kRc5),
    HANDLER_ITEM(14, r_alg_params_oaep_handler),
    HANDLER_ITEM(15, r_alg_params_pss_handler),
    HANDLER_ITEM(16, r_alg_params_pbkdf2_handler),
    HANDLER_ITEM(17, kNull),
    HANDLER_ITEM(18, r_alg_params_scrypt_handler),
    HANDLER_ITEM(19, kGcm),
    HANDLER_ITEM(20, r_alg_params_pwri_handler),
    HANDLER_ITEM(21, kCcm),
    HANDLER_ITEM(22, r_alg_params_kdf_hash_handler),
    HANDLER_ITEM(23, r_alg_params_rsa_kem_handler),
};

/* The parameter handlers the provider offers, in list order. */
const R_RES_ITEM *const r_alg_params_handler_items[] = {
    &kHandlerItems[0],  &kHandlerItems[1],  &kHandlerItems[2],  &kHandlerItems[3],  &kHandlerItems[4],
    &kHandlerItems[5],  &kHandlerItems[6],  &kHandlerItems[7],  &kHandlerItems[8],  &kHandlerItems[9],
    &kHandlerItems[10], &kHandlerItems[11], &kHandlerItems[12], &kHandlerItems[13], nullptr,
};

}  // extern "C"
