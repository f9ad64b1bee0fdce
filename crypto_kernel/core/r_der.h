/*
 * The toolkit's one reader and writer of ASN.1 identifier and length octets.
 * The rules are strict DER unless a caller names a relaxation in its Rules:
 * minimal definite lengths, bounded by the bytes that remain, tag numbers in
 * their canonical form, and a bound on how deep cursors nest. Modules that
 * must take what other producers write (BER files, stream headers) say so at
 * the call site through their own Rules value.
 */
#ifndef CRYPTO_KERNEL_CORE_R_DER_H
#define CRYPTO_KERNEL_CORE_R_DER_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace r_der {

constexpr uint8_t kUniversal = 0x00;
constexpr uint8_t kContext = 0x80;
constexpr uint8_t kClassMask = 0xc0;
constexpr uint8_t kConstructed = 0x20;
/* Tag number bits of a one-octet identifier (all set: the high-tag form). */
constexpr uint8_t kTagNumberBits = 0x1f;
constexpr uint32_t kTagBoolean = 1;
constexpr uint32_t kTagInteger = 2;
constexpr uint32_t kTagBitString = 3;
constexpr uint32_t kTagOctetString = 4;
constexpr uint32_t kTagOid = 6;
constexpr uint32_t kTagEnumerated = 10;
constexpr uint32_t kTagUtf8String = 12;
constexpr uint32_t kTagSequence = 16;
constexpr uint32_t kTagSet = 17;
constexpr uint32_t kTagUtcTime = 23;
constexpr uint32_t kTagGeneralizedTime = 24;

/* Cursors opened inside one another may nest this deep. */
constexpr unsigned kMaxDepth = 128;
/* Longest header the writer makes: identifier, five tag digits, the length
 * form octet and a length of up to eight octets. */
constexpr size_t kMaxHeader = 15;

/* Why a header or element was refused. */
enum class Status {
    kOk = 0,
    kShort,      /* the bytes end inside the header */
    kTagTooBig,  /* more tag digits than the rules allow */
    kBadTag,     /* a tag number not in its canonical form */
    kHighTag,    /* a multi-octet identifier where one octet is required */
    kIndefinite, /* indefinite length where a definite one is required */
    kLenTooBig,  /* more length octets than the rules allow */
    kNotMinimal, /* a length not in its shortest form */
    kPastEnd,    /* the contents run past the bytes that remain */
    kTooDeep,    /* cursors nested deeper than kMaxDepth */
};

/* What a reader accepts beyond strict DER. */
struct Rules {
    /* Most length octets after the long-form octet. */
    uint8_t max_length_octets = 4;
    /* Identifiers of more than one octet (tag numbers 31 and up). */
    bool high_tags = true;
    /* High tag numbers as BER writes them: up to five base-128 digits,
     * leading zero digits and numbers below 31 allowed. Strict DER takes at
     * most four digits, no leading zero digit and numbers from 31 only. */
    bool ber_tags = false;
    /* The indefinite-length form (0x80). */
    bool indefinite = false;
    /* Long-form lengths with leading zero octets or below 128. */
    bool non_minimal = false;
    /* Long-form length octets must be followed by at least one more byte. */
    bool byte_after_length = false;
    /* The contents must fit within the bytes given. */
    bool bounded = true;

    /* Copies with one relaxation or limit changed, for constant rule sets
     * at the call site. */
    constexpr Rules with_length_octets(uint8_t n) const
    {
        Rules r = *this;
        r.max_length_octets = n;
        return r;
    }
    constexpr Rules with_non_minimal_lengths() const
    {
        Rules r = *this;
        r.non_minimal = true;
        return r;
    }
    constexpr Rules with_one_octet_tags() const
    {
        Rules r = *this;
        r.high_tags = false;
        return r;
    }
};

/* Strict DER: the default. */
constexpr Rules kStrict{};

/* Headers as BER writes them: up to five tag digits in any form, the
 * indefinite form, lengths of up to four octets in any form followed by at
 * least one more byte; the contents are left for the caller to bound. */
constexpr Rules ber_header_rules()
{
    Rules r;
    r.ber_tags = true;
    r.indefinite = true;
    r.non_minimal = true;
    r.byte_after_length = true;
    r.bounded = false;
    return r;
}
constexpr Rules kBerHeaders = ber_header_rules();

/* One identifier and length. */
struct Header {
    uint8_t cls = 0; /* class bits 0xC0 */
    bool constructed = false;
    bool indefinite = false;
    uint32_t tag = 0;  /* tag number */
    size_t header = 0; /* octets of identifier and length */
    size_t len = 0;    /* contents length; 0 when indefinite */
};

/* Reads the identifier and length at p within avail bytes under the rules;
 * never reads past avail. */
Status read_header(const unsigned char *p, size_t avail, const Rules &rules, Header *out);

/* One element inside a bounded buffer. */
struct Elem {
    uint8_t cls = 0; /* class bits 0xC0 */
    bool constructed = false;
    uint32_t tag = 0; /* tag number */
    const unsigned char *start = nullptr;
    size_t header = 0;
    const unsigned char *body = nullptr;
    size_t len = 0;
    unsigned depth = 0; /* cursors it was read through */
    size_t total() const
    {
        return header + len;
    }
    bool is(uint8_t c, bool cons, uint32_t t) const
    {
        return cls == c && constructed == cons && tag == t;
    }
};

/* Reads the element at p within avail bytes under the rules (definite
 * lengths only: an indefinite one is refused whatever the rules say). */
Status read_elem(const unsigned char *p, size_t avail, const Rules &rules, Elem *out);

/* Reads a strict DER element at p within avail bytes: definite, minimally
 * encoded lengths of at most four octets, tag numbers below 2^28; never
 * reads past avail. R_ERROR_FAILED for anything else. */
int read(const unsigned char *p, size_t avail, Elem *out);

/* Walks the elements of a constructed body in order. A cursor opened on an
 * element lies one level deeper than the one that read it. */
class Cursor {
public:
    Cursor(const unsigned char *p, size_t len, const Rules &rules = kStrict) : p_(p), end_(p + len), rules_(rules) {}
    explicit Cursor(const Elem &e, const Rules &rules = kStrict)
        : p_(e.body), end_(e.body + e.len), rules_(rules), depth_(e.depth + 1)
    {
    }
    bool done() const
    {
        return p_ == end_;
    }
    size_t left() const
    {
        return static_cast<size_t>(end_ - p_);
    }
    const unsigned char *pos() const
    {
        return p_;
    }
    /* Reads the next element without moving, saying why it was refused. */
    Status look(Elem *out) const;
    /* Reads the next element and moves past it. */
    Status take(Elem *out);
    /* As look and take; R_ERROR_FAILED for any refusal. */
    int peek(Elem *out) const;
    int next(Elem *out);
    /* The next element must be (cls, constructed, tag). */
    int expect(uint8_t cls, bool cons, uint32_t tag, Elem *out);

private:
    const unsigned char *p_;
    const unsigned char *end_;
    Rules rules_;
    unsigned depth_ = 0;
};

/* Whether INTEGER contents are non-empty, non-negative (the first octet's
 * top bit clear) and minimal (no leading zero octet the next one does not
 * need): the form every unsigned DER number takes. */
bool non_negative_integer(const unsigned char *p, size_t len);
/* The same for an element, which must be a universal primitive INTEGER. */
bool non_negative_integer(const Elem &e);

/* Writes the identifier and length of an element (indefinite length when
 * indefinite is set) to out and answers its size; with out null only the
 * size. identifier carries the class and constructed bits; tag numbers
 * from 31 take the high-tag form. out has room for the size answered with out
 * null (never more than kMaxHeader octets). */
size_t encode_header(uint8_t identifier, uint32_t tag, size_t len, bool indefinite, unsigned char *out);

/* Writes a minimal definite length to out (room for nine octets) and
 * answers its size; with out null only the size. */
size_t encode_length(size_t len, unsigned char *out);

/* Appends a one-octet identifier (tag below 31) and a minimal length. */
void put_header(std::vector<unsigned char> &out, uint8_t identifier, size_t len);

}  // namespace r_der

#endif
