// Signature values between their DER form and r || s. Headers are read and
// written by the kernel's one DER coder; what is checked here is the INTEGER
// contents: not empty, not negative, minimal, and no wider than the group's
// numbers.
#include "crypto_kernel/sig/r_sig_value.h"

#include "crypto_kernel/core/r_der.h"
#include "crypto_kernel/core/r_error_int.h"

#include <cstring>

namespace r_sig_value {

namespace {
constexpr uint8_t kHighBit = 0x80;

/* Leading zero octets of a width-octet number that its INTEGER drops (the
 * last octet always stays). */
size_t zeros(const unsigned char *v, size_t width)
{
    size_t z = 0;
    while (z + 1 < width && v[z] == 0)
        ++z;
    return z;
}

/* Contents octets of the INTEGER of a width-octet number. */
size_t contents(const unsigned char *v, size_t width)
{
    const size_t z = zeros(v, width);
    return width - z + ((v[z] & kHighBit) ? 1 : 0);
}

size_t integer_size(const unsigned char *v, size_t width)
{
    const size_t body = contents(v, width);
    return r_der::encode_header(r_der::kUniversal, r_der::kTagInteger, body, false, nullptr) + body;
}

unsigned char *put_integer(unsigned char *p, const unsigned char *v, size_t width)
{
    const size_t z = zeros(v, width);
    const size_t body = contents(v, width);
    p += r_der::encode_header(r_der::kUniversal, r_der::kTagInteger, body, false, p);
    if (v[z] & kHighBit)
        *p++ = 0;
    std::memcpy(p, v + z, width - z);
    return p + (width - z);
}

/* The next element must be a minimal non-negative INTEGER of at most width
 * octets once its sign octet is dropped; it lands right-aligned in out,
 * whose other octets the caller has zeroed. */
bool take_integer(r_der::Cursor &c, unsigned char *out, size_t width)
{
    r_der::Elem e;
    if (c.expect(r_der::kUniversal, false, r_der::kTagInteger, &e) != R_ERROR_NONE || e.len == 0)
        return false;
    const unsigned char *v = e.body;
    size_t n = e.len;
    if (v[0] & kHighBit)
        return false; /* negative */
    if (n > 1 && v[0] == 0 && !(v[1] & kHighBit))
        return false; /* not minimal */
    if (v[0] == 0) {
        ++v;
        --n;
    }
    if (n > width)
        return false;
    std::memcpy(out + (width - n), v, n);
    return true;
}
}  // namespace

size_t der_size(const unsigned char *raw, size_t width)
{
    const size_t body = integer_size(raw, width) + integer_size(raw + width, width);
    return r_der::encode_header(r_der::kConstructed, r_der::kTagSequence, body, false, nullptr) + body;
}

size_t encode(const unsigned char *raw, size_t width, unsigned char *out)
{
    const size_t body = integer_size(raw, width) + integer_size(raw + width, width);
    unsigned char *p = out + r_der::encode_header(r_der::kConstructed, r_der::kTagSequence, body, false, out);
    p = put_integer(p, raw, width);
    p = put_integer(p, raw + width, width);
    return static_cast<size_t>(p - out);
}

size_t max_der_size(size_t width)
{
    /* each number with a sign octet before it */
    const size_t integer =
        r_der::encode_header(r_der::kUniversal, r_der::kTagInteger, width + 1, false, nullptr) + width + 1;
    return r_der::encode_header(r_der::kConstructed, r_der::kTagSequence, 2 * integer, false, nullptr) + 2 * integer;
}

bool decode(const unsigned char *sig, size_t sig_len, size_t width, uint8_t max_length_octets, unsigned char *raw)
{
    const r_der::Rules rules = r_der::kStrict.with_length_octets(max_length_octets).with_one_octet_tags();
    r_der::Elem seq;
    if (r_der::read_elem(sig, sig_len, rules, &seq) != r_der::Status::kOk ||
        !seq.is(r_der::kUniversal, true, r_der::kTagSequence) || seq.total() != sig_len)
        return false;
    std::memset(raw, 0, 2 * width);
    r_der::Cursor c(seq, rules);
    return take_integer(c, raw, width) && take_integer(c, raw + width, width) && c.done();
}

}  // namespace r_sig_value
