// The supported-curves extension: the curves the library knows, their map to
// the crypto kernel's curve identifiers, the default offer, and the
// extension's payload (a 2-byte length, then 2 bytes per curve).

#include "source/tlsk/ssl/tls_ext/r_tls_ext_ecc.h"

#include "r_error.h"

namespace {

// Maps curve numbers to the crypto kernel's identifiers and field sizes, and converts
// zero-terminated curve lists to and from the extension payload. The lookups scan one constant
// table, so a new curve needs a row there and an entry in the parallel supported list. Encoding
// does not check that curves are supported; the list check does that separately. Decoding filters
// a peer's payload against a list the caller passes in. There is no mutable state, so calls are
// independent of each other.
struct CurveRow {
    uint32_t curve;
    int32_t kernel;
    int field_bytes;
};
// The supported list, in the order of preference.
const CurveRow kRows[] = {{23, 4122, 32}, {25, 4125, 66}, {13, 4142, 72}, {14, 4144, 72}, {24, 4124, 48},
                          {11, 4138, 52}, {12, 4140, 52}, {9, 4134, 36},  {10, 4136, 36}, {21, 4123, 28},
                          {6, 4130, 30},  {7, 4132, 30},  {19, 4116, 24}, {1, 4126, 21},  {3, 4128, 21}};
// The same curves as a list.
const uint32_t kSupported[] = {23, 25, 13, 14, 24, 11, 12, 9, 10, 21, 6, 7, 19, 1, 3, 0};
// Compares only the counts, the extra one being the terminating zero; values and order have to be
// kept in step by hand.
static_assert(sizeof kSupported / sizeof kSupported[0] == sizeof kRows / sizeof kRows[0] + 1, "one entry per row");
// Offered by default: the prime curves of 256, 384 and 521 bits.
const uint32_t kDefault[] = {23, 24, 25, 0};
// Keeps the body at 65532 bytes or less, so it fits the 2-byte length.
constexpr size_t kMaxCurves = 32766;

const CurveRow *row_of(uint32_t curve)
{
    for (const CurveRow &r : kRows)
        if (r.curve == curve)
            return &r;
    return nullptr;
}

bool in_list(const uint32_t *list, uint32_t curve)
{
    for (; *list != 0; ++list)
        if (*list == curve)
            return true;
    return false;
}

}  // namespace

extern "C" {

const uint32_t *tls_ext_ecc_default_curves(void)
{
    return kDefault;
}

const uint32_t *tls_ext_ecc_supported_curves(void)
{
    return kSupported;
}

int tls_ext_ecc_is_supported(uint32_t curve)
{
    return row_of(curve) != nullptr;
}

// Returns 0 for an unknown identifier, which cannot be mistaken for a curve because 0 ends every
// list.
uint32_t tls_ext_ecc_curve_from_kernel(int32_t kernel)
{
    for (const CurveRow &r : kRows)
        if (r.kernel == kernel)
            return r.curve;
    return 0;
}

int32_t tls_ext_ecc_kernel_of(uint32_t curve)
{
    const CurveRow *r = row_of(curve);
    return r != nullptr ? r->kernel : 0;
}

int tls_ext_ecc_field_bytes(uint32_t curve)
{
    const CurveRow *r = row_of(curve);
    return r != nullptr ? r->field_bytes : 0;
}

int tls_ext_ecc_check_list(const uint32_t *list)
{
    if (list == nullptr)
        return R_ERROR_NULL_ARG;
    size_t n = 0;
    for (; list[n] != 0; ++n)
        if (n >= kMaxCurves || !tls_ext_ecc_is_supported(list[n]))
            return R_ERROR_BAD_DATA;
    return 0;
}

int tls_ext_ecc_encode(const uint32_t *list, unsigned char *out, size_t room, size_t *out_len)
{
    if (list == nullptr || out_len == nullptr)
        return R_ERROR_NULL_ARG;
    size_t n = 0;
    while (list[n] != 0)
        ++n;
    if (n > kMaxCurves)
        return R_ERROR_BAD_DATA;
    // For {23, 24, 25, 0} n is 3 and len is 8, written as 00 06 00 17 00 18 00 19. The length is
    // stored before the room check, so a caller can size its buffer with a null out or after
    // R_ERROR_BUFFER_TOO_SMALL.
    size_t len = 2 + 2 * n;
    *out_len = len;
    if (out == nullptr)
        return 0;
    if (room < len)
        return R_ERROR_BUFFER_TOO_SMALL;
    out[0] = static_cast<unsigned char>((2 * n) >> 8);
    out[1] = static_cast<unsigned char>(2 * n);
    for (size_t i = 0; i < n; ++i) {
        out[2 + 2 * i] = static_cast<unsigned char>(list[i] >> 8);
        out[3 + 2 * i] = static_cast<unsigned char>(list[i]);
    }
    return 0;
}

int tls_ext_ecc_decode(const unsigned char *payload, size_t len, const uint32_t *acceptable, uint32_t *out, size_t room,
                       size_t *count)
{
    if (payload == nullptr || acceptable == nullptr || out == nullptr || count == nullptr || room == 0)
        return R_ERROR_NULL_ARG;
    if (len <= 1)
        return R_ERROR_BAD_VALUE;
    size_t body = static_cast<size_t>(payload[0]) << 8 | payload[1];
    // The body must fill the payload exactly and hold whole 2-byte entries; an empty body passes
    // and gives a count of 0.
    if (body + 2 != len || (body & 1))
        return R_ERROR_BAD_VALUE;
    size_t n = 0;
    out[0] = 0;
    for (size_t i = 2; i + 1 < len; i += 2) {
        uint32_t c = static_cast<uint32_t>(payload[i]) << 8 | payload[i + 1];
        // Zero would end the output list early. Searching out for duplicates works because it is
        // kept zero-terminated after each append.
        if (c == 0 || !in_list(acceptable, c) || in_list(out, c))
            continue;
        // One slot is reserved for the terminator, so room 4 takes three curves. On this failure
        // *count is left unset.
        if (n + 1 >= room)
            return R_ERROR_BUFFER_TOO_SMALL;
        out[n++] = c;
        out[n] = 0;
    }
    out[n] = 0;
    *count = n;
    return 0;
}

}  // extern "C"
