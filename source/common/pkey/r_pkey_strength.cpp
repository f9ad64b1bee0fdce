// Security strength of keys: finite-field and RSA sizes through the size
// rows, EC field sizes through the EC rows, and the field sizes of the named
// curves for EC keys whose curve record is out of reach.
#include "source/common/pkey/r_pkey_int.h"

#include "crypto_kernel/r_ck_seam.h"

namespace {

struct Pair {
    int size;
    int second;
    int strength;
};
// A row counts only when both sizes match, so 2048 with 224 stops here while 2048 with 256 falls
// through to the size rows. The zero row ends the scan.
const Pair kExactPairs[] = {
    {15360, 512, 256}, {7680, 384, 192}, {3072, 256, 128}, {2048, 224, 112}, {1024, 160, 80}, {0, 0, 0},
};

struct Row {
    int min;
    int strength;
};
// Rows run from the largest minimum down, so the first one reached is the strongest that fits:
// 2048 is below 2300 but not below 1962 and gives 112.
const Row kSizeRows[] = {
    {13911, 256}, {12876, 248}, {11890, 240}, {10952, 232}, {10060, 224}, {9215, 216}, {8414, 208}, {7657, 200},
    {6944, 192},  {6272, 184},  {5642, 176},  {5052, 168},  {4501, 160},  {3989, 152}, {3513, 144}, {3074, 136},
    {2670, 128},  {2300, 120},  {1962, 112},  {1657, 104},  {1382, 96},   {1137, 88},  {919, 80},   {0, 0},
};
const Row kRsaExact[] = {{15360, 256}, {7680, 192}, {3072, 128}, {2048, 112}, {1024, 80}, {0, 0}};
const Row kEcRows[] = {{512, 256}, {384, 192}, {256, 128}, {224, 112}, {160, 80}, {0, 0}};

// Row is reused with another meaning: min holds the curve identifier and strength the field size
// in bits.
const Row kCurveBits[] = {
    {4116, 192}, {4123, 224}, {4122, 256}, {4124, 384}, {4125, 521}, {4128, 163}, {4130, 233}, {4134, 283}, {4138, 409},
    {4142, 571}, {4126, 163}, {4132, 233}, {4136, 283}, {4140, 409}, {4144, 571}, {4146, 163}, {4147, 193}, {4148, 193},
    {4149, 239}, {4150, 160}, {4151, 160}, {4152, 160}, {4153, 192}, {4154, 224}, {4155, 256}, {0, 0},
};

int size_rows(int size)
{
    // The zero row is the last stop of the loop, so size must not be negative; both callers pass
    // positive sizes.
    for (const Row *r = kSizeRows;; ++r)
        if (size >= r->min)
            return r->strength;
}

}  // namespace

extern "C" {

int ri_key_strength_bits(int size, int second)
{
    if (size <= 0)
        return 0;
    for (const Pair *p = kExactPairs; p->size; ++p)
        if (p->size == size && p->second == second)
            return p->strength;
    int d = size_rows(size);
    // The second size caps the result at half its bits: 3072 with 224 gets 128 from the size rows,
    // then 112.
    if (second > 0 && second / 2 < d)
        d = second / 2;
    return d;
}

int R_PKEY_strength_bits(int size_bits, int second_bits)
{
    return ri_key_strength_bits(size_bits, second_bits);
}

int ri_strength_for_rsa_bits(int bits)
{
    // Exact sizes go first because the size rows can differ: 7680 is 192 here but would be 200
    // there.
    for (const Row *r = kRsaExact; r->min; ++r)
        if (r->min == bits)
            return r->strength;
    return bits > 0 ? size_rows(bits) : 0;
}

int ri_strength_for_ec_bits(int bits)
{
    // A 521-bit field gives 256, a 163-bit one 80, and a field under 160 bits gives 0.
    for (const Row *r = kEcRows;; ++r)
        if (bits >= r->min)
            return r->strength;
}

int ri_ec_curve_field_bits(int curve_id)
{
    for (const Row *r = kCurveBits; r->min; ++r)
        if (r->min == curve_id)
            return r->strength;
    return 0;
}

int ri_pkey_ec_curve_bits(R_PKEY *key, int32_t *out)
{
    if (!key || !out)
        return R_ERROR_NULL_ARG;
    int32_t curve = 0;
    if (!(key->flags & R_PKEY_FLAG_NAMED_CURVE) ||
        ri_pkey_get_number(key, R_PKEY_GROUP_EC, R_PKEY_INFO_ID_NAMED_PARAMS, &curve) != 0)
        return R_ERROR_NOT_FOUND;
    const int bits = ri_ec_curve_field_bits(curve);
    // An unlisted curve yields 0 and is reported as not found, with *out left alone.
    if (!bits)
        return R_ERROR_NOT_FOUND;
    *out = bits;
    return 0;
}

}  // extern "C"
