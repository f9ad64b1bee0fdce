// Identifier and length octets, read and written in one place. Every length
// is checked against the bytes that remain before anything is read, so a
// truncated or lying element is refused rather than followed.
#include "crypto_kernel/core/r_der.h"

#include "crypto_kernel/core/r_error_int.h"

namespace r_der {

namespace {
// An identifier whose tag-number bits are all ones carries no tag itself; the tag follows in
// base-128 digits.
constexpr uint8_t kLongTag = kTagNumberBits;
constexpr uint8_t kLongLength = 0x80;
constexpr uint8_t kMore = 0x80;
constexpr uint8_t kLow7 = 0x7f;
constexpr uint8_t kSignBit = 0x80;
constexpr uint8_t kIdentifierBits = 0xe0;
constexpr uint32_t kFirstHighTag = 31;
/* Tag digits of strict DER (28 bits) and of BER (32 bits). */
constexpr size_t kDerTagDigits = 4;
// Five digits hold 35 bits, so the digit count alone does not keep a BER tag within 32 bits; parse
// also checks the value before each shift.
constexpr size_t kBerTagDigits = 5;
constexpr unsigned kBitsPerDigit = 7;
constexpr unsigned kBitsPerOctet = 8;

// Number of base-128 digits a tag needs, at least one: 127 takes one digit, 200 takes two because
// 200 >> 7 leaves 1.
size_t tag_digits(uint32_t tag)
{
    size_t n = 1;
    for (; tag > kLow7; tag >>= kBitsPerDigit)
        ++n;
    return n;
}
}  // namespace

namespace {
/* The one parser. Elements (as opposed to bare headers) are definite and
 * bounded whatever the rules say. Inlined into each entry so that the rule
 * tests fold away where the rules are constant. */
__attribute__((always_inline)) inline Status parse(const unsigned char *p, size_t avail, const Rules &rules,
                                                   bool element, Header *out)
{
    // The shortest header is one identifier octet and one length octet.
    if (p == nullptr || avail < 2)
        return Status::kShort;
    size_t i = 0;
    const uint8_t id = p[i++];
    uint32_t tag = id & kLongTag;
    if (tag == kLongTag) {
        if (!rules.high_tags)
            return Status::kHighTag;
        const size_t max_digits = rules.ber_tags ? kBerTagDigits : kDerTagDigits;
        tag = 0;
        for (size_t n = 0;; ++n) {
            // The end of input is tested before the digit limit, so a tag cut off right after its
            // last permitted digit is reported as short, not as too big.
            if (i >= avail)
                return Status::kShort;
            if (n == max_digits)
                return Status::kTagTooBig;
            const uint8_t b = p[i++];
            if (!rules.ber_tags && n == 0 && b == kMore)
                return Status::kBadTag; /* leading zero digit */
            // The next shift must not push bits out of the top. This can only trigger at the fifth
            // BER digit; four digits never exceed 28 bits.
            if (tag > (UINT32_MAX >> kBitsPerDigit))
                return Status::kTagTooBig;
            // Digits arrive most significant first: 0x81 0x48 gives (1 << 7) | 72 = 200.
            tag = (tag << kBitsPerDigit) | (b & kLow7);
            if ((b & kMore) == 0)
                break;
        }
        if (!rules.ber_tags && tag < kFirstHighTag)
            return Status::kBadTag; /* the one-octet form was due */
    }
    // The opening check covered two octets only, and tag digits may have used up the rest.
    if (i >= avail)
        return Status::kShort;
    const uint8_t first = p[i++];
    size_t len = first;
    bool indefinite = false;
    // A length of 0x80 has no count. Length is then reported as zero, and only the indefinite flag
    // tells this from an empty value.
    if (first == kLongLength) {
        if (element || !rules.indefinite)
            return Status::kIndefinite;
        indefinite = true;
        len = 0;
    } else if (first & kLongLength) {
        const size_t n = first & kLow7;
        // The limit in the rules must not exceed the size of size_t, or the accumulation below
        // would lose high octets.
        if (n > rules.max_length_octets)
            return Status::kLenTooBig;
        // The index never passes avail, so the subtraction cannot wrap. With byte_after_length
        // set, at least one octet must follow the length octets, even when the length is zero.
        if (rules.byte_after_length ? n >= avail - i : n > avail - i)
            return Status::kShort;
        // There is at least one length octet here and it is in range. A leading zero means fewer
        // octets would do: 82 00 90 is refused here, 81 05 by the check after the loop.
        if (!rules.non_minimal && p[i] == 0)
            return Status::kNotMinimal;
        len = 0;
        for (size_t k = 0; k < n; ++k)
            len = (len << kBitsPerOctet) | p[i++];
        if (!rules.non_minimal && len < kLongLength)
            return Status::kNotMinimal; /* the short form was due */
    }
    // Comparing with what remains avoids the overflow that adding the length to the index could
    // cause. For a bare header under unbounded rules the value may reach past the input.
    if ((element || rules.bounded) && len > avail - i)
        return Status::kPastEnd;
    // The result is written only after every check has passed, so a refused header leaves it
    // untouched.
    out->cls = id & kClassMask;
    out->constructed = (id & kConstructed) != 0;
    out->indefinite = indefinite;
    out->tag = tag;
    out->header = i;
    out->len = len;
    return Status::kOk;
}

}  // namespace

Status read_header(const unsigned char *p, size_t avail, const Rules &rules, Header *out)
{
    if (out == nullptr)
        return Status::kShort;
    return parse(p, avail, rules, false, out);
}

namespace {
// The element points into the caller's input and copies nothing, so the input must outlive it.
// Depth starts at zero here and Cursor::look replaces it with the cursor's own.
__attribute__((always_inline)) inline Status parse_elem(const unsigned char *p, size_t avail, const Rules &rules,
                                                        Elem *out)
{
    Header h;
    const Status st = parse(p, avail, rules, true, &h);
    if (st != Status::kOk)
        return st;
    out->cls = h.cls;
    out->constructed = h.constructed;
    out->tag = h.tag;
    out->start = p;
    out->header = h.header;
    out->body = p + h.header;
    out->len = h.len;
    out->depth = 0;
    return Status::kOk;
}
}  // namespace

Status read_elem(const unsigned char *p, size_t avail, const Rules &rules, Elem *out)
{
    if (out == nullptr)
        return Status::kShort;
    return parse_elem(p, avail, rules, out);
}

// Strict rules, with every parse status folded into one failure code; read_elem keeps the precise
// reason.
int read(const unsigned char *p, size_t avail, Elem *out)
{
    if (out == nullptr)
        return R_ERROR_FAILED;
    return parse_elem(p, avail, kStrict, out) == Status::kOk ? R_ERROR_NONE : R_ERROR_FAILED;
}

// Examines the next element without moving. A cursor at exactly kMaxDepth still reads; one level
// deeper is refused before any octet is looked at.
Status Cursor::look(Elem *out) const
{
    if (depth_ > kMaxDepth)
        return Status::kTooDeep;
    if (out == nullptr)
        return Status::kShort;
    const Status st = parse_elem(p_, left(), rules_, out);
    if (st == Status::kOk)
        out->depth = depth_;
    return st;
}

// Moves past the element only on success, so after a refusal the cursor still stands where it was.
Status Cursor::take(Elem *out)
{
    const Status st = look(out);
    if (st == Status::kOk)
        p_ += out->total();
    return st;
}

int Cursor::peek(Elem *out) const
{
    return look(out) == Status::kOk ? R_ERROR_NONE : R_ERROR_FAILED;
}

int Cursor::next(Elem *out)
{
    return take(out) == Status::kOk ? R_ERROR_NONE : R_ERROR_FAILED;
}

// A well-formed element of another kind is consumed even though the call fails, and the output
// stays unwritten. To test for an optional element, peek first.
int Cursor::expect(uint8_t cls, bool cons, uint32_t tag, Elem *out)
{
    Elem e;
    if (next(&e) != R_ERROR_NONE || !e.is(cls, cons, tag))
        return R_ERROR_FAILED;
    *out = e;
    return R_ERROR_NONE;
}

// Accepts only the shortest two's-complement form: 00 and 00 80 (128) pass, 80 is negative, and 00
// 7f has a needless leading zero.
bool non_negative_integer(const unsigned char *p, size_t len)
{
    if (p == nullptr || len == 0 || (p[0] & kSignBit) != 0)
        return false;
    return !(len > 1 && p[0] == 0 && (p[1] & kSignBit) == 0);
}

bool non_negative_integer(const Elem &e)
{
    return e.is(kUniversal, false, kTagInteger) && non_negative_integer(e.body, e.len);
}

// With a null output it only counts, so a caller can size a buffer first and then write. 300
// becomes 82 01 2c and returns 3.
size_t encode_length(size_t len, unsigned char *out)
{
    if (len < kLongLength) {
        if (out != nullptr)
            out[0] = static_cast<unsigned char>(len);
        return 1;
    }
    size_t n = 1;
    for (size_t v = len >> kBitsPerOctet; v != 0; v >>= kBitsPerOctet)
        ++n;
    if (out != nullptr) {
        out[0] = static_cast<unsigned char>(kLongLength | n);
        for (size_t k = 0; k < n; ++k)
            out[1 + k] = static_cast<unsigned char>(len >> (kBitsPerOctet * (n - 1 - k)));
    }
    return 1 + n;
}

// Keeps only the class and constructed bits of the identifier and takes the number from tag: 0xa0
// with tag 200 starts bf 81 48. A null output gives the size alone.
size_t encode_header(uint8_t identifier, uint32_t tag, size_t len, bool indefinite, unsigned char *out)
{
    const uint8_t id = identifier & kIdentifierBits;
    size_t pos = 0;
    if (tag < kFirstHighTag) {
        if (out != nullptr)
            out[pos] = static_cast<unsigned char>(id | tag);
        ++pos;
    } else {
        if (out != nullptr)
            out[pos] = static_cast<unsigned char>(id | kLongTag);
        ++pos;
        const size_t digits = tag_digits(tag);
        // Most significant digit first; all but the last carry the continuation bit.
        for (size_t k = digits; k > 0; --k, ++pos) {
            const uint8_t d = static_cast<uint8_t>((tag >> (kBitsPerDigit * (k - 1))) & kLow7);
            if (out != nullptr)
                out[pos] = static_cast<unsigned char>(k > 1 ? (d | kMore) : d);
        }
    }
    // The length argument is ignored in this form; the end-of-contents octets are left to the
    // caller.
    if (indefinite) {
        if (out != nullptr)
            out[pos] = kLongLength;
        return pos + 1;
    }
    return pos + encode_length(len, out != nullptr ? out + pos : nullptr);
}

// The identifier is written whole as one octet, so this serves only tags below 31. The buffer must
// hold it, the first length octet and up to sizeof(size_t) more.
void put_header(std::vector<unsigned char> &out, uint8_t identifier, size_t len)
{
    unsigned char h[kMaxHeader];
    h[0] = identifier;
    const size_t n = 1 + encode_length(len, h + 1);
    out.insert(out.end(), h, h + n);
}

}  // namespace r_der
