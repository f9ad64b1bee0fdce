// The bounded DER reader of the certificate family. Every length is checked
// against the bytes that remain before anything is read, so a truncated or
// lying element is refused rather than followed.
#include "source/common/cert/src/r_cert_int.h"

#include "crypto_kernel/r_ck_seam.h"

namespace r_der {

namespace {
constexpr size_t kMaxLengthOctets = 4;
// Four groups of seven bits make 28, so a tag always fits its uint32_t.
constexpr size_t kMaxTagOctets = 4;
constexpr uint8_t kLongTag = 0x1f;
constexpr uint8_t kLongLength = 0x80;
constexpr uint8_t kMore = 0x80;
constexpr uint8_t kLow7 = 0x7f;
}  // namespace

// Reads one element header and checks that its body fits in avail; bytes after the element are
// allowed. Some fields of *out are written before the checks end, so its content counts only on
// success.
int read(const unsigned char *p, size_t avail, Elem *out)
{
    if (p == nullptr || out == nullptr || avail < 2)
        return R_ERROR_FAILED;
    size_t i = 0;
    const uint8_t id = p[i++];
    out->cls = id & 0xc0;
    out->constructed = (id & 0x20) != 0;
    uint32_t tag = id & kLongTag;
    if (tag == kLongTag) {
        tag = 0;
        size_t n = 0;
        uint8_t b = 0;
        do {
            if (i >= avail || n == kMaxTagOctets)
                return R_ERROR_FAILED;
            b = p[i++];
            if (n == 0 && b == kMore)
                return R_ERROR_FAILED; /* leading zero group */
            tag = (tag << 7) | (b & kLow7);
            ++n;
        } while (b & kMore);
        // Tags up to 30 fit the identifier octet, so 1f 1e is refused.
        if (tag < kLongTag)
            return R_ERROR_FAILED;
    }
    if (i >= avail)
        return R_ERROR_FAILED;
    const uint8_t first = p[i++];
    size_t len = first;
    if (first & kLongLength) {
        const size_t n = first & kLow7;
        // Comparing with avail - i cannot wrap, as i never exceeds avail, whereas a sum could.
        if (n == 0 || n > kMaxLengthOctets || n > avail - i)
            return R_ERROR_FAILED; /* indefinite or oversized */
        if (p[i] == 0)
            return R_ERROR_FAILED; /* not minimal */
        len = 0;
        for (size_t k = 0; k < n; ++k)
            len = (len << 8) | p[i++];
        // 82 01 00 gives 256 and passes; 81 7f is refused because 127 fits the short form.
        if (len < kLongLength)
            return R_ERROR_FAILED; /* short form was due */
    }
    if (len > avail - i)
        return R_ERROR_FAILED;
    out->tag = tag;
    out->start = p;
    out->header = i;
    out->body = p + i;
    out->len = len;
    return R_ERROR_NONE;
}

int Cursor::next(Elem *out)
{
    int st = peek(out);
    if (st != R_ERROR_NONE)
        return st;
    p_ += out->total();
    return R_ERROR_NONE;
}

// An element that does not match has already been consumed, so a caller cannot retry it with
// another tag. *out is written only on a match.
int Cursor::expect(uint8_t cls, bool cons, uint32_t tag, Elem *out)
{
    Elem e;
    if (next(&e) != R_ERROR_NONE || !e.is(cls, cons, tag))
        return R_ERROR_FAILED;
    *out = e;
    return R_ERROR_NONE;
}

void put_header(r_bytes_vec &out, uint8_t identifier, size_t len)
{
    out.push_back(identifier);
    if (len < kLongLength) {
        out.push_back(static_cast<unsigned char>(len));
        return;
    }
    // Octets are collected lowest first and written in reverse. Length 300 is 0x12c: tmp holds 2c
    // 01, and the output is 82 01 2c.
    unsigned char tmp[sizeof(size_t)];
    size_t n = 0;
    for (size_t v = len; v != 0; v >>= 8)
        tmp[n++] = static_cast<unsigned char>(v & 0xff);
    out.push_back(static_cast<unsigned char>(kLongLength | n));
    while (n > 0)
        out.push_back(tmp[--n]);
}

}  // namespace r_der
