// The parameters of the two variable ciphers EnvelopedData can carry:
// RC2-CBC, whose effective key bits ride in the version number of its
// parameters, and RC5-CBC with its rounds and block size. Both are decoded
// from outside data, so every number is bounded before it is used.
#include "r_error.h"
#include "source/common/cms/r_cms_env_int.h"
#include "source/common/cms/r_cms_signer_int.h"

namespace r_cms {

namespace {

// Writes and reads the algorithm parameters of RC2-CBC and RC5-CBC as DER, in both directions
// between plain numbers and an encoded SEQUENCE. The writers check the caller's number, build the
// INTEGERs and the IV in a body and append the finished SEQUENCE to the output. The readers walk
// an already parsed element, turn the INTEGERs into numbers through read_uint and apply the same
// range tests as the writers, so a value this code writes is also one it accepts. No state is kept
// between calls.
constexpr uint8_t kTagSeq = 0x30, kTagInt = 0x02, kTagOctets = 0x04;
constexpr uint32_t kRc2VersionBits = 256;  // versions below this are coded through the table
constexpr uint32_t kRc2BareIvBits = 32;    // the parameters that are only an IV mean 32 bits
constexpr uint32_t kRc5Version = 16;       // v1-0
constexpr uint32_t kRc5BlockBits = 64;     // the block of the RC5-CBC this toolkit runs
constexpr uint32_t kRc5WideBlockBits = 128;

// Effective key bits (the index) to the version number that codes them.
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

// Takes at most four content octets and refuses a set top bit, so negative numbers fail and the
// largest value is 0x7fffffff. Leading zeros within the four octets are tolerated: 00 00 00 10
// reads as 16.
int read_uint(const R_CMS_BER &e, uint32_t *v)
{
    if (e.tag != kTagInt || e.content_len == 0 || e.content_len > sizeof(uint32_t) || (e.content[0] & 0x80))
        return R_ERROR_BAD_DATA;
    // Big-endian accumulation: the octets 01 00 give 1, then 1 * 256 + 0 = 256.
    uint32_t x = 0;
    for (size_t i = 0; i < e.content_len; ++i)
        x = (x << 8) | e.content[i];
    *v = x;
    return 0;
}

void put_uint(Bytes &out, uint32_t v)
{
    unsigned char b[5];
    size_t n = 0;
    unsigned char tmp[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                            static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    size_t i = 0;
    // Stops at the last octet at the latest, so that zero still gets one content octet.
    while (i < 3 && tmp[i] == 0)
        ++i;
    // A DER INTEGER is signed, so a set top bit needs a zero in front: 128 becomes 02 02 00 80,
    // while 64 stays 02 01 40. This is why b holds five octets.
    if (tmp[i] & 0x80)
        b[n++] = 0;
    for (; i < 4; ++i)
        b[n++] = tmp[i];
    put_tlv(out, kTagInt, b, n);
}

}  // namespace

bool env_rc2_bits_ok(int bits)
{
    return bits >= kEnvRc2MinBits && bits <= kEnvRc2MaxBits;
}

bool env_rc5_rounds_ok(int rounds)
{
    return rounds >= kEnvRc5MinRounds && rounds <= kEnvRc5MaxRounds;
}

int env_rc2_params(int bits, const Bytes &iv, Bytes *out)
{
    if (!env_rc2_bits_ok(bits))
        return R_ERROR_BAD_VALUE;
    const uint32_t ub = static_cast<uint32_t>(bits);
    Bytes body;
    // Sizes below 256 go through the table; from 256 on the version is the number of bits itself.
    // The range test above keeps the index valid.
    put_uint(body, ub < kRc2VersionBits ? kRc2Versions[ub] : ub);
    put_tlv(body, kTagOctets, iv);
    put_tlv(*out, kTagSeq, body);
    return 0;
}

int env_rc2_read_params(const R_CMS_BER &params, int *bits, Bytes *iv)
{
    // Starts from the bare form, where params is the IV itself. The SEQUENCE branch replaces both
    // ivel and b; an element of another type falls through and fails the tag test further down.
    R_CMS_BER ivel = params;
    uint32_t b = kRc2BareIvBits;
    if (params.tag == kTagSeq) {
        BerWalk w(params.content, params.content_len);
        R_CMS_BER ver;
        uint32_t v = 0;
        if (w.expect(kTagInt, &ver) != 0 || read_uint(ver, &v) != 0 || w.expect(kTagOctets, &ivel) != 0 || !w.done())
            return R_ERROR_BAD_DATA;
        if (v >= kRc2VersionBits) {
            b = v;
        } else {
            b = kRc2VersionBits;  // not found below
            // The table is indexed by bits, so reading searches it backwards for the version. The
            // index found may still be too small or too large, which the common range test below
            // decides.
            for (uint32_t i = 0; i < kRc2VersionBits; ++i)
                if (kRc2Versions[i] == v)
                    b = i;
            if (b == kRc2VersionBits)
                return R_ERROR_BAD_DATA;
        }
    }
    // Both forms meet here. b is compared as unsigned before the cast to int, and the outputs are
    // written after the last check, so a failure leaves bits and iv as they were.
    if (ivel.tag != kTagOctets || ivel.content_len != kEnvSmallBlock || b > static_cast<uint32_t>(kEnvRc2MaxBits) ||
        !env_rc2_bits_ok(static_cast<int>(b)))
        return R_ERROR_BAD_DATA;
    *bits = static_cast<int>(b);
    iv->assign(ivel.content, ivel.content + ivel.content_len);
    return 0;
}

int env_rc5_params(int rounds, const Bytes &iv, Bytes *out)
{
    // For 12 rounds and an 8-octet IV the result is 30 13, 02 01 10, 02 01 0c, 02 01 40, 04 08 and
    // the IV.
    if (!env_rc5_rounds_ok(rounds))
        return R_ERROR_BAD_VALUE;
    Bytes body;
    put_uint(body, kRc5Version);
    put_uint(body, static_cast<uint32_t>(rounds));
    put_uint(body, kRc5BlockBits);
    put_tlv(body, kTagOctets, iv);
    put_tlv(*out, kTagSeq, body);
    return 0;
}

int env_rc5_read_params(const R_CMS_BER &params, int *rounds, Bytes *iv)
{
    if (params.tag != kTagSeq)
        return R_ERROR_BAD_DATA;
    BerWalk w(params.content, params.content_len);
    R_CMS_BER v[3], ivel;
    uint32_t n[3] = {0, 0, 0};
    // The three INTEGERs have a fixed order: version, rounds, block bits.
    for (int i = 0; i < 3; ++i)
        if (w.expect(kTagInt, &v[i]) != 0 || read_uint(v[i], &n[i]) != 0)
            return R_ERROR_BAD_DATA;
    if (n[0] != kRc5Version || n[1] > static_cast<uint32_t>(kEnvRc5MaxRounds) ||
        !env_rc5_rounds_ok(static_cast<int>(n[1])))
        return R_ERROR_BAD_DATA;
    // Told apart from malformed data, so that a caller can report an unsupported block size
    // instead of a broken message.
    if (n[2] == kRc5WideBlockBits)
        return R_ERROR_NOT_SUPPORTED;  // a valid block this toolkit does not run
    if (n[2] != kRc5BlockBits)
        return R_ERROR_BAD_DATA;
    // the IV is optional: a missing one is all zeros
    iv->assign(kEnvSmallBlock, 0);
    // Whatever follows the block size must be exactly one IV. Since iv already holds zeros at this
    // point, it is meaningful to the caller only when the result is 0.
    if (!w.done()) {
        if (w.expect(kTagOctets, &ivel) != 0 || ivel.content_len != kEnvSmallBlock || !w.done())
            return R_ERROR_BAD_DATA;
        iv->assign(ivel.content, ivel.content + ivel.content_len);
    }
    *rounds = static_cast<int>(n[1]);
    return 0;
}

}  // namespace r_cms
