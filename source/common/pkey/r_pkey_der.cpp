// Key encodings: PKCS#1, SubjectPublicKeyInfo, PKCS#8, encrypted PKCS#8,
// the DSA, DH and SEC 1 structures and their parameters, written and read
// as strict DER. Encoders read the key's fields through its information ids;
// decoders store fields through set_info after the whole structure parsed.
#include "source/common/pkey/r_pkey_int.h"

#include "crypto_kernel/r_ck_seam.h"
#include "r_lib_ctx.h"
#include "r_rand.h"
#include "source/common/asn1/r_asn1_int.h"
#include "source/common/crypto/r_cr_int.h"
#include "source/common/oid/r_oid_int.h"

#include <cstring>

namespace {

// Identifier octets are compared whole against the first byte of an element. A SEQUENCE carries
// the constructed bit, so its value is 0x10 | 0x20 = 0x30.
constexpr unsigned char kTagInt = 0x02;
constexpr unsigned char kTagBits = 0x03;
constexpr unsigned char kTagOctets = 0x04;
constexpr unsigned char kTagNull = 0x05;
constexpr unsigned char kTagOid = 0x06;
constexpr unsigned char kTagSeq = 0x30;
/* Largest key structure accepted (a 16384-bit multi-prime RSA key fits). */
constexpr size_t kMaxDer = 64 * 1024;

// These arrays hold the contents octets of an OBJECT IDENTIFIER without tag and length, the form
// in which take() and the item lists deliver an OID. Their lengths come from sizeof, so they must
// stay arrays and not become pointers.
const unsigned char kOidRsa[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
const unsigned char kOidRsaPss[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0a};
const unsigned char kOidRsaOaep[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x07};
const unsigned char kOidRsadsi[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d};
const unsigned char kOidRsaX500[] = {0x55, 0x08, 0x01, 0x01};
const unsigned char kOidDsa[] = {0x2a, 0x86, 0x48, 0xce, 0x38, 0x04, 0x01};
const unsigned char kOidDsaOiw[] = {0x2b, 0x0e, 0x03, 0x02, 0x0c};
const unsigned char kOidDhPkcs3[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x03, 0x01};
const unsigned char kOidDhX942[] = {0x2a, 0x86, 0x48, 0xce, 0x3e, 0x02, 0x01};
const unsigned char kOidEc[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
const unsigned char kOidEcDh[] = {0x2b, 0x81, 0x04, 0x01, 0x0c};
const unsigned char kOidPrimeField[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x01, 0x01};
const unsigned char kOidBinaryField[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x01, 0x02};
const unsigned char kOidTrinomial[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x01, 0x02, 0x03, 0x02};
const unsigned char kOidPentanomial[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x01, 0x02, 0x03, 0x03};
/* Largest binary field degree an encoded key may name. */
constexpr uint32_t kMaxFieldDegree = 32768;
/* Middle terms of a trinomial and of a pentanomial. */
constexpr int kTrinomialTerms = 1;
// Sizes the exponent arrays and SmallNumbers, and is the upper bound of every basis count. With
// the top term and the constant term added, a pentanomial has 3 + 2 = 5 terms.
constexpr int kPentanomialTerms = 3;

// A borrowed view of OID contents; len counts the contents octets alone, so is_oid() can compare
// it directly with the body of a parsed element.
struct Oid {
    const unsigned char *der;
    unsigned int len;
};
// The argument must be the array itself: sizeof on a pointer would give the pointer's size and the
// comparison in is_oid() would fail without notice.
#define OID(x)       \
    Oid              \
    {                \
        x, sizeof(x) \
    }

/* ---- writer ---- */

class Der {
public:
    // Nothing is allocated until the first bytes are appended, so builders that stay empty cost no
    // allocation.
    explicit Der(R_MEM *mem) : mem_(mem) {}
    // Private numbers pass through these builders, including the temporary ones inside integer()
    // and wrap(), so the block is cleared before it is released. The whole capacity is handed
    // over, not just len_, because that is the size the block was allocated with.
    ~Der()
    {
        if (p_)
            R_MEM_clear_free(mem_, p_, static_cast<unsigned int>(cap_));
    }
    // A copy would hold the same p_ and both destructors would free it. Contents move between
    // builders through wrap() and append(), which copy bytes.
    Der(const Der &) = delete;
    Der &operator=(const Der &) = delete;

    // Accepts null data with n = 0, which null() relies on; memcpy is then skipped. A failure to
    // get room is not returned here but stays in err_.
    void raw(const void *data, size_t n)
    {
        unsigned char *at = tail(n);
        if (at && n)
            std::memcpy(at, data, n);
    }
    /* Room for n more bytes at the end, for the caller to fill. */
    unsigned char *tail(size_t n)
    {
        // The error is sticky: after one failure later writes do nothing. This lets callers write
        // a run of elements without checking each one and look at err() once at the end.
        if (err_)
            return nullptr;
        // The limit applies to contents plus the new bytes, so a builder may hold exactly 65536
        // bytes but not one more.
        if (len_ + n > kMaxDer) {
            err_ = R_ERROR_BAD_LENGTH;
            return nullptr;
        }
        if (len_ + n > cap_) {
            // Capacity starts at 256 and doubles: 300 bytes into an empty builder give 512. As the
            // limit of 65536 is itself 256 doubled eight times, capacity stays within it and the
            // casts to unsigned int below lose nothing.
            size_t cap = cap_ ? cap_ * 2 : 256;
            while (cap < len_ + n)
                cap *= 2;
            // The block goes through a local pointer so that p_ and cap_ change together, and only
            // after the reallocation succeeded. On failure they still describe the old block for
            // the destructor.
            void *blk = p_;
            const int st = R_MEM_zrealloc(mem_, static_cast<unsigned int>(cap_), static_cast<unsigned int>(cap), &blk);
            if (st) {
                err_ = st;
                return nullptr;
            }
            p_ = static_cast<unsigned char *>(blk);
            cap_ = cap;
        }
        // The pointer is good only until the next append, which may move the block, so the caller
        // has to fill the room before writing anything else. len_ already counts these bytes.
        unsigned char *at = p_ + len_;
        len_ += n;
        return at;
    }
    void tlv(unsigned char tag, const void *data, size_t n)
    {
        // The length octets are written after the tag, and their count plus one is the header
        // size. For 200 bytes of contents under tag 0x04 the header is 04 81 C8.
        unsigned char h[r_der::kMaxHeader];
        h[0] = tag;
        raw(h, 1 + r_der::encode_length(n, h + 1));
        raw(data, n);
    }
    // The length must be known before the header is written, so nested structures are built inside
    // out: contents go into their own builder, which is then copied here with a header. An error
    // inside the inner builder is taken over, so a failure deep in a structure shows up at the
    // outermost err().
    void wrap(unsigned char tag, const Der &inner)
    {
        if (inner.err_)
            err_ = inner.err_;
        else
            tlv(tag, inner.p_, inner.len_);
    }
    /* A non-negative INTEGER from an unsigned big-endian magnitude. */
    void integer(R_ITEM v)
    {
        // DER wants the shortest form, so leading zeros go first. The item is passed by value;
        // moving its pointer leaves the caller's copy as it was.
        while (v.len && v.data[0] == 0) {
            ++v.data;
            --v.len;
        }
        // An empty or all-zero magnitude still needs one contents octet, so zero is written as 02
        // 01 00.
        if (!v.len) {
            const unsigned char zero = 0;
            tlv(kTagInt, &zero, 1);
            return;
        }
        Der t(mem_);
        // INTEGER contents are two's complement, so a magnitude with its top bit set would read
        // back as negative. A zero octet is put in front: 80 becomes 02 02 00 80, while 7F stays
        // 02 01 7F.
        if (v.data[0] & 0x80) {
            const unsigned char zero = 0;
            t.raw(&zero, 1);
        }
        t.raw(v.data, v.len);
        wrap(kTagInt, t);
    }
    // Spreads the number over four octets and leaves the trimming to integer(): 2048 is 00 00 08
    // 00 and comes out as 02 02 08 00.
    void small_int(uint32_t n)
    {
        unsigned char b[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                              static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
        integer(R_ITEM{4, b});
    }
    void oid(Oid o)
    {
        tlv(kTagOid, o.der, o.len);
    }
    void null()
    {
        tlv(kTagNull, nullptr, 0);
    }
    // The first contents octet of a BIT STRING counts the unused bits at its end. It is zero here
    // because the contents are whole octets; take_bits() insists on the same when reading.
    void bits(const Der &inner)
    {
        Der t(mem_);
        const unsigned char unused = 0;
        t.raw(&unused, 1);
        t.raw(inner.p_, inner.len_);
        // raw() copies whatever the failed inner builder held, so its error has to be carried over
        // by hand; otherwise a truncated value would be wrapped as if complete.
        if (inner.err_)
            t.err_ = inner.err_;
        wrap(kTagBits, t);
    }
    void bits_bytes(R_ITEM v)
    {
        Der t(mem_);
        t.raw(v.data, v.len);
        bits(t);
    }
    // Adds the inner builder's bytes without a header, for elements that are already encoded and
    // only need to follow one another.
    void append(const Der &inner)
    {
        if (inner.err_)
            err_ = inner.err_;
        else
            raw(inner.p_, inner.len_);
    }
    int err() const
    {
        return err_;
    }
    // Keeps the first error, so a later and less telling one does not replace it. Passing zero
    // changes nothing when no error is set, which is why callers hand over their status without
    // testing it.
    void fail(int st)
    {
        if (!err_)
            err_ = st;
    }
    size_t len() const
    {
        return len_;
    }
    const unsigned char *data() const
    {
        return p_;
    }
    // Helpers that receive a builder create their nested builders and item lists with the same
    // allocator through this.
    R_MEM *mem() const
    {
        return mem_;
    }

private:
    R_MEM *mem_;
    unsigned char *p_ = nullptr;
    size_t len_ = 0;
    size_t cap_ = 0;
    int err_ = 0;
};

/* ---- reader ---- */

struct In {
    // A cursor over borrowed bytes: readers advance p and shrink n as they consume elements.
    // Decoded fields point into the same bytes, so the input buffer has to outlive the call to
    // Fields::store().
    const unsigned char *p;
    size_t n;
};

/* Key structures are strict DER with lengths of at most three octets. */
constexpr r_der::Rules kKeyRules = r_der::kStrict.with_length_octets(3);

/* One DER element of the given identifier octet. */
int take(In *in, unsigned char tag, In *out)
{
    r_der::Elem e;
    // The length test comes first, so p[0] is not read from an empty input; two octets are the
    // least an element can have. A wrong tag, a bad length or a truncated body all give the same
    // status.
    if (in->n < 2 || in->p[0] != tag || r_der::read_elem(in->p, in->n, kKeyRules, &e) != r_der::Status::kOk)
        return R_ERROR_BAD_DATA;
    // out receives the contents without the header, while the input moves past header and contents
    // together. On an error neither is changed, so a caller may try another reading at the same
    // place.
    out->p = e.body;
    out->n = e.len;
    in->p += e.total();
    in->n -= e.total();
    return 0;
}

// Looks at the next tag without consuming it, for OPTIONAL elements and choices. An exhausted
// input simply answers false, which makes a missing trailing element look like an absent one.
bool peek(const In &in, unsigned char tag)
{
    return in.n > 0 && in.p[0] == tag;
}

int uint_value(In v, R_ITEM *out);

/* A non-negative INTEGER as its magnitude without leading zeros. */
int take_uint(In *in, R_ITEM *out)
{
    In v;
    const int st = take(in, kTagInt, &v);
    return st ? st : uint_value(v, out);
}

/* The contents of a non-negative INTEGER in its shortest form, as its
 * magnitude without leading zeros. */
int uint_value(In v, R_ITEM *out)
{
    if (!r_der::non_negative_integer(v.p, v.n))
        return R_ERROR_BAD_DATA;
    // The loop stops at the last octet, so zero stays one octet 00 instead of becoming an empty
    // item. For 00 80 it drops the sign octet and leaves 80.
    while (v.n > 1 && v.p[0] == 0) {
        ++v.p;
        --v.n;
    }
    // The cast is needed because R_ITEM has a non-const pointer. The item still refers to the
    // input bytes; nothing is copied here.
    out->data = const_cast<unsigned char *>(v.p);
    out->len = static_cast<unsigned int>(v.n);
    return 0;
}

int small_value(R_ITEM v, uint32_t *out);

int take_small(In *in, uint32_t *out)
{
    R_ITEM v;
    const int st = take_uint(in, &v);
    return st ? st : small_value(v, out);
}

/* A magnitude of at most 32 bits as a number. */
int small_value(R_ITEM v, uint32_t *out)
{
    // Four octets fill the 32-bit result exactly, so the shifts below lose no bits. Since
    // uint_value() has dropped the sign octet, 00 FF FF FF FF arrives as four octets and is
    // accepted, whereas a magnitude of five is refused.
    if (v.len > 4)
        return R_ERROR_BAD_DATA;
    uint32_t n = 0;
    // Big-endian accumulation: 08 00 gives 8 << 8 | 0 = 2048. An empty magnitude gives zero.
    for (unsigned int i = 0; i < v.len; ++i)
        n = (n << 8) | v.data[i];
    *out = n;
    return 0;
}

int take_bits(In *in, In *out)
{
    int st = take(in, kTagBits, out);
    if (st)
        return st;
    // Requires the unused-bits octet and requires it to be zero, so what remains is whole octets.
    // The octet is then stepped over and out covers the value alone.
    if (out->n < 1 || out->p[0] != 0)
        return R_ERROR_BAD_DATA;
    ++out->p;
    --out->n;
    return 0;
}

bool is_oid(const In &v, Oid o)
{
    // Comparing lengths first keeps memcmp within both buffers and stops an OID from matching a
    // longer one that merely begins with it.
    return v.n == o.len && std::memcmp(v.p, o.der, o.len) == 0;
}

R_ITEM item_of(In v)
{
    return R_ITEM{static_cast<unsigned int>(v.n), const_cast<unsigned char *>(v.p)};
}

// Turns leftover bytes into an error. Readers call it on the contents of a structure after its
// last known element, so that unknown trailing elements are refused and not silently dropped.
int done(const In &in)
{
    return in.n ? R_ERROR_BAD_DATA : 0;
}

/* ---- field access ---- */

int get_bytes(R_PKEY *key, int id, R_ITEM *v)
{
    // A nonzero status is how the key reports that it cannot supply the field. Callers use that
    // either as a failure or, for optional fields, as a sign to leave the element out.
    return key->method->get_info(key, id, v, 0);
}

// The failure is both recorded in the builder and returned. Callers writing a fixed run may ignore
// the result and rely on the builder's error; callers with an early exit test it.
int put_int(Der &d, R_PKEY *key, int id)
{
    R_ITEM v = {0, nullptr};
    const int st = get_bytes(key, id, &v);
    if (st)
        d.fail(st);
    else
        d.integer(v);
    return st;
}

int set_bytes(R_PKEY *key, int id, R_ITEM v)
{
    return key->method->set_info(key, id, &v);
}

/* Fields gathered by a decoder and stored only when the whole structure
 * parsed. */
struct Fields {
    // The largest user is a multi-prime RSA key in PKCS#8: 8 fixed numbers, up to 9 further primes
    // with 3 numbers each, and the attributes, 8 + 27 + 1 = 36 entries. Raising the number of
    // primes means checking this bound again.
    static constexpr int kMax = 40;
    int n = 0;
    // add() returns nothing, so running out of room is remembered here and reported by store(),
    // before a single field has been set.
    bool overflow = false;
    /* the reduction polynomial a binary field's basis describes */
    unsigned char poly[kMaxFieldDegree / 8 + 1];
    struct {
        int id;
        R_ITEM v;
        bool number;
        int32_t value;
    } f[kMax];
    // Keeps the pointer, not the bytes. The item must stay valid until store() has run, whether it
    // points into the input or into poly above.
    void add(int id, R_ITEM v)
    {
        if (n < kMax)
            f[n++] = {id, v, false, 0};
        else
            overflow = true;
    }
    void add_number(int id, int32_t value)
    {
        if (n < kMax)
            f[n++] = {id, R_ITEM{0, nullptr}, true, value};
        else
            overflow = true;
    }
    // Fields are set in the order they were added, so a decoder controls what the key's method
    // sees first. It stops at the first field the method refuses and returns that status.
    int store(R_PKEY *key) const
    {
        if (overflow)
            return R_ERROR_BAD_DATA;
        for (int i = 0; i < n; ++i) {
            // set_info takes an untyped pointer: numbers are passed as the address of an int32_t,
            // everything else as the address of an R_ITEM. The flag chosen by add() or
            // add_number() decides which one the id gets.
            const int st =
                f[i].number ? key->method->set_info(key, f[i].id, &f[i].value) : set_bytes(key, f[i].id, f[i].v);
            if (st)
                return st;
        }
        return 0;
    }
};

/* ---- structure programs ---- */

/* A temporary item list for a structure program; items refer to bytes
 * that outlive the list. */
class Items {
public:
    // Ties the list's initialisation and release to a scope, so the many early returns of the
    // encoders and decoders need no cleanup of their own.
    explicit Items(R_MEM *mem)
    {
        r_item_list_init(&list_, mem);
    }
    ~Items()
    {
        r_item_list_free(&list_);
    }
    Items(const Items &) = delete;
    Items &operator=(const Items &) = delete;
    int add(int id, const void *data, size_t len)
    {
        // Every failure to add is reported as an allocation failure, whatever status the list
        // gave.
        return r_item_list_add(&list_, R_PKEY_ASN1_GROUP, id, 0, data, static_cast<int>(len), 0) ? R_ERROR_ALLOC_FAILURE
                                                                                                 : 0;
    }
    bool find(int id, In *out)
    {
        // out is written only on success, so callers start it as {nullptr, 0} and an absent
        // optional item reads as empty. A record with a negative length counts as absent, which
        // also keeps the cast to size_t meaningful.
        R_ITEM_RECORD *rec = nullptr;
        if (r_item_list_find(&list_, R_PKEY_ASN1_GROUP, id, nullptr, &rec, 0) != 0 || rec->len < 0)
            return false;
        *out = In{rec->data, static_cast<size_t>(rec->len)};
        return true;
    }
    R_ITEM_LIST *list()
    {
        return &list_;
    }

private:
    R_ITEM_LIST list_;
};

/* Runs an encoding program over the items and appends its DER. */
int run_program(Der &d, const uint32_t *program, Items &items)
{
    // The program runs twice: the first pass has no buffer and yields the length, the second
    // writes. Both passes need the same items, so nothing may be added to the list in between.
    size_t need = 0;
    int st = r_asn1_encode_items(program, items.list(), nullptr, &need, 0, d.mem());
    if (st)
        return st;
    if (need > kMaxDer)
        return R_ERROR_BAD_LENGTH;
    // The second pass writes into a builder of its own and is appended only once it has succeeded
    // in full. If it fails, d holds no half-written element.
    Der out(d.mem());
    unsigned char *at = out.tail(need);
    if (!at)
        return out.err();
    size_t got = need;
    if ((st = r_asn1_encode_items(program, items.list(), at, &got, need, d.mem())) != 0)
        return st;
    // A second pass that wrote a different length than the first announced would leave unwritten
    // or missing bytes, so it is treated as an error.
    if (got != need)
        return R_ERROR_FAILED;
    d.append(out);
    return d.err();
}

/* Runs a decoding program over the first element of the input and moves
 * the input past it. */
int read_program(R_MEM *mem, In *in, const uint32_t *program, Items &items)
{
    // The input moves only on success, and only past the one element read; bytes after it are left
    // for the caller to accept or refuse.
    size_t used = 0;
    const int st = r_asn1_decode_items_der(program, items.list(), in->p, in->n, &used, mem);
    if (st)
        return st;
    in->p += used;
    in->n -= used;
    return 0;
}

/* A magnitude as an INTEGER item: leading zeros dropped, zero as one zero
 * octet. */
int add_uint(Items &items, int id, R_ITEM v)
{
    // The list refers to this octet after the function has returned, so it must be static; a local
    // variable would be gone when the program runs.
    static const unsigned char zero = 0;
    while (v.len && v.data[0] == 0) {
        ++v.data;
        --v.len;
    }
    return v.len ? items.add(id, v.data, v.len) : items.add(id, &zero, 1);
}

/* The key's number of information id as an INTEGER item. */
int add_uint_info(Items &items, R_PKEY *key, int info, int id)
{
    // A number the key cannot supply ends in the key's own status and adds no item.
    R_ITEM v = {0, nullptr};
    const int st = key->method->get_info(key, info, &v, 0);
    return st ? st : add_uint(items, id, v);
}

/* A non-negative INTEGER item of at most 32 bits as a number. */
bool small_item(Items &items, int id, uint32_t *out)
{
    // Absent, negative, badly encoded and over-long numbers all answer false, so callers cannot
    // tell them apart and report them alike as bad data. out is left alone in those cases.
    In v = {nullptr, 0};
    R_ITEM mag = {0, nullptr};
    return items.find(id, &v) && uint_value(v, &mag) == 0 && small_value(mag, out) == 0;
}

/* ---- RSA ---- */

int rsa_public_body(Der &d, R_PKEY *key)
{
    // The results of put_int() are ignored on purpose: a failure stays in s, wrap() passes it to
    // d, and d.err() returns it.
    Der s(d.mem());
    put_int(s, key, 16);
    put_int(s, key, 17);
    d.wrap(kTagSeq, s);
    return d.err();
}

int rsa_private_body(Der &d, R_PKEY *key)
{
    Der s(d.mem());
    int32_t primes = 2;
    // The status is not checked: primes starts at 2, so a key that does not answer this id is
    // written as an ordinary two-prime key.
    key->method->get_info(key, R_PKEY_INFO_ID_NUM_PRIMES, &primes, 0);
    // PKCS#1 ties the version to the shape: 0 for two primes, 1 when otherPrimeInfos follows.
    s.small_int(primes > 2 ? 1 : 0);
    // The list is in wire order, not numeric order, and rsa_private_decode() holds the same
    // sequence; changing one without the other would swap numbers. On failure the status is
    // returned while d stays untouched, so callers must look at the return value and not only at
    // d.err().
    for (int id : {16, 17, 18, 22, 19, 23, 20, 24})
        if (put_int(s, key, id))
            return s.err();
    if (primes > 2) {
        Der others(d.mem());
        // Further primes occupy consecutive triples of ids: 25 to 27, 28 to 30, and so on up to 49
        // to 51, nine at most. The first id of a triple that is missing ends the list; a gap
        // within a triple is an error recorded in that entry.
        for (int id = 25; id <= 49; id += 3) {
            R_ITEM v = {0, nullptr};
            if (get_bytes(key, id, &v))
                break;
            Der one(d.mem());
            put_int(one, key, id);
            put_int(one, key, id + 1);
            put_int(one, key, id + 2);
            others.wrap(kTagSeq, one);
        }
        s.wrap(kTagSeq, others);
    }
    d.wrap(kTagSeq, s);
    return d.err();
}

int rsa_public_decode(R_PKEY *key, In in, Fields *f)
{
    // Both numbers are added only after the SEQUENCE proved to hold nothing else. The first is
    // added first, because decode_spki() picks it up as entry 0 to compare its size with the
    // algorithm parameters.
    In s;
    R_ITEM n, e;
    int st = take(&in, kTagSeq, &s);
    if (!st)
        st = take_uint(&s, &n);
    if (!st)
        st = take_uint(&s, &e);
    if (!st)
        st = done(s);
    if (st)
        return st;
    (void)key;
    f->add(16, n);
    f->add(17, e);
    return 0;
}

int rsa_private_decode(In *in, Fields *f, bool public_only)
{
    In s;
    // Accepts versions 0 and 1. With public_only set, the whole private structure is still parsed
    // and checked, but only fields 16 and 17 are kept.
    uint32_t version = 0;
    int st = take(in, kTagSeq, &s);
    if (!st)
        st = take_small(&s, &version);
    if (st || version > 1)
        return st ? st : R_ERROR_BAD_DATA;
    static const int ids[] = {16, 17, 18, 22, 19, 23, 20, 24};
    for (int id : ids) {
        R_ITEM v;
        if ((st = take_uint(&s, &v)) != 0)
            return st;
        if (!public_only || id == 16 || id == 17)
            f->add(id, v);
    }
    // The further primes are recognised by their tag and not by the version number just read.
    if (peek(s, kTagSeq)) {
        In others;
        if ((st = take(&s, kTagSeq, &others)) != 0)
            return st;
        // id advances by three for each entry, matching the encoder. A tenth entry would start at
        // 52, beyond the last triple at 49, and is refused; at that point st is still zero, hence
        // the choice of status below.
        for (int id = 25; others.n; id += 3) {
            In one;
            if (id > 49 || (st = take(&others, kTagSeq, &one)) != 0)
                return st ? st : R_ERROR_BAD_DATA;
            // Each entry must have exactly three INTEGERs. They are read even when only the public
            // half is wanted, so a damaged entry fails in both modes.
            for (int k = 0; k < 3; ++k) {
                R_ITEM v;
                if ((st = take_uint(&one, &v)) != 0)
                    return st;
                if (!public_only)
                    f->add(id + k, v);
            }
            if ((st = done(one)) != 0)
                return st;
        }
    }
    return done(s);
}

/* ---- DSA ---- */

/* SEQUENCE {[version 0,] INTEGER field ...} of the DSA structures. */
int put_int_sequence(Der &d, R_PKEY *key, bool version, std::initializer_list<int> ids);
int take_int_sequence(In *in, bool version, std::initializer_list<int> ids, Fields *f);

int dss_parms(Der &d, R_PKEY *key)
{
    return put_int_sequence(d, key, false, {32, 33, 34});
}

int dss_parms_decode(In *in, Fields *f)
{
    return take_int_sequence(in, false, {32, 33, 34}, f);
}

/* ---- DH ---- */

bool has(R_PKEY *key, int id)
{
    // Any nonzero status counts as absent, so an optional field that fails for another reason is
    // left out and not reported.
    R_ITEM v = {0, nullptr};
    return get_bytes(key, id, &v) == 0;
}

// The presence of field 6 selects the layout: with it the longer X9.42 form, without it the two
// numbers of PKCS#3. alg_parts() uses the same test to pick the OID, and the two must stay in step
// or a reader would parse the parameters by the wrong layout.
int dh_params(Der &d, R_PKEY *key)
{
    Der s(d.mem());
    put_int(s, key, 1);
    put_int(s, key, 2);
    if (has(key, 6)) {
        put_int(s, key, 6);
        if (has(key, 7))
            put_int(s, key, 7);
        R_ITEM seed = {0, nullptr};
        int32_t counter = 0;
        // The seed and counter belong together in one SEQUENCE, so that element is written only
        // when the key has both.
        if (get_bytes(key, 8, &seed) == 0 && key->method->get_info(key, 10, &counter, 0) == 0) {
            Der vp(d.mem());
            vp.bits_bytes(seed);
            vp.small_int(static_cast<uint32_t>(counter));
            s.wrap(kTagSeq, vp);
        }
    }
    d.wrap(kTagSeq, s);
    return d.err();
}

/* PKCS#3 DHParameter {p, g, privateValueLength opt} or X9.42
 * DomainParameters {p, g, q, j opt, validationParms opt}. */
int dh_params_decode(In *in, Fields *f, bool x942)
{
    In s;
    // Fields are added as the elements are read, so a failure late in the structure leaves some
    // behind. A caller that tries a second layout has to start from a fresh Fields, as
    // decode_params() does.
    R_ITEM p, g, q;
    int st = take(in, kTagSeq, &s);
    if (!st)
        st = take_uint(&s, &p);
    if (!st)
        st = take_uint(&s, &g);
    if (st)
        return st;
    f->add(1, p);
    f->add(2, g);
    if (!x942) {
        uint32_t plen = 0;
        // The optional length is read so that it is checked and stepped over, but it is not
        // stored. It must fit 32 bits, and this is what keeps an X9.42 structure, whose third
        // INTEGER is large, from passing as PKCS#3.
        if (peek(s, kTagInt) && (st = take_small(&s, &plen)) != 0)
            return st;
        return done(s);
    }
    if ((st = take_uint(&s, &q)) != 0)
        return st;
    f->add(6, q);
    if (peek(s, kTagInt)) {
        R_ITEM j;
        if ((st = take_uint(&s, &j)) != 0)
            return st;
        f->add(7, j);
    }
    // The optional parts are told apart by tag alone: an INTEGER is the cofactor-like j, a
    // SEQUENCE the validation parameters. Reading them in this order also enforces their order;
    // swapped, the leftover fails at done().
    if (peek(s, kTagSeq)) {
        In vp, seed;
        uint32_t counter = 0;
        st = take(&s, kTagSeq, &vp);
        if (!st)
            st = take_bits(&vp, &seed);
        if (!st)
            st = take_small(&vp, &counter);
        if (!st)
            st = done(vp);
        if (st)
            return st;
        f->add(8, item_of(seed));
        f->add_number(10, static_cast<int32_t>(counter));
    }
    return done(s);
}

/* ---- EC ---- */

/* The middle exponents (ascending) of a trinomial or pentanomial of degree
 * m given as big-endian bytes: its lowest term must be 1 and its highest
 * x^m. Anything else has no trinomial or pentanomial basis. */
int binary_basis(R_ITEM poly, uint32_t m, uint32_t k[kPentanomialTerms], int *count)
{
    // Holds the exponents of the set bits in ascending order, because the bytes are walked from
    // the last one and the bits from the lowest. For 0B, x^3 + x + 1, and m = 3 it gets 0, 1, 3,
    // so count is 1 and k[0] is 1.
    uint32_t terms[kPentanomialTerms + 2];
    int n = 0;
    for (unsigned int i = poly.len; i-- > 0;) {
        for (unsigned int b = 0; b < 8; ++b) {
            if (!(poly.data[i] & (1u << b)))
                continue;
            // A sixth set bit would be written past the end of terms, and no accepted basis has
            // that many, so the scan stops here.
            if (n == kPentanomialTerms + 2)
                return R_ERROR_BAD_DATA;
            // The byte's distance from the end times eight plus the bit within it: in a 21-byte
            // polynomial, bit 3 of the first byte is 20 * 8 + 3 = 163.
            terms[n++] = (poly.len - 1 - i) * 8 + b;
        }
    }
    if ((n != kTrinomialTerms + 2 && n != kPentanomialTerms + 2) || terms[0] != 0 || terms[n - 1] != m)
        return R_ERROR_BAD_DATA;
    *count = n - 2;
    for (int i = 0; i < *count; ++i)
        k[i] = terms[i + 1];
    return 0;
}

/* A number as a big-endian magnitude of four octets in buf. */
R_ITEM small_magnitude(uint32_t n, unsigned char buf[4])
{
    // The four octets keep their leading zeros; add_uint() trims them before they become an
    // INTEGER item. The result points into buf, which has to stay alive as long as the item list
    // uses it.
    buf[0] = static_cast<unsigned char>(n >> 24);
    buf[1] = static_cast<unsigned char>(n >> 16);
    buf[2] = static_cast<unsigned char>(n >> 8);
    buf[3] = static_cast<unsigned char>(n);
    return R_ITEM{4, buf};
}

/* Room for the magnitudes of the small numbers a binary field's items
 * refer to: the degree and the basis exponents. */
struct SmallNumbers {
    // Row 0 takes the degree and rows 1 to 3 the exponents. Each number needs its own row because
    // the items keep pointers, and a shared buffer would make them all show the last number
    // written.
    unsigned char b[1 + kPentanomialTerms][4];
};

/* The characteristic-two items of a key's binary field: its degree, the
 * basis and the basis exponents. */
int binary_field_items(Items &items, R_PKEY *key, SmallNumbers *room)
{
    R_ITEM poly = {0, nullptr};
    int32_t m = 0;
    uint32_t k[kPentanomialTerms];
    int count = 0;
    // The key holds the field polynomial under the id that holds the prime in a prime field, which
    // is why ec_params() reads 2021 in both cases.
    int st = get_bytes(key, 2021, &poly);
    if (!st)
        st = key->method->get_info(key, R_PKEY_INFO_ID_SIZE, &m, 0);
    // The degree is a signed number, so it is tested for being positive before the cast; a
    // negative value would otherwise turn into a huge degree.
    if (!st && (m <= 0 || static_cast<uint32_t>(m) > kMaxFieldDegree))
        st = R_ERROR_BAD_DATA;
    if (!st)
        st = binary_basis(poly, static_cast<uint32_t>(m), k, &count);
    if (!st)
        st = add_uint(items, R_PKEY_ASN1_DEGREE, small_magnitude(static_cast<uint32_t>(m), room->b[0]));
    if (!st)
        st = count == kTrinomialTerms ? items.add(R_PKEY_ASN1_BASIS_OID, kOidTrinomial, sizeof kOidTrinomial)
                                      : items.add(R_PKEY_ASN1_BASIS_OID, kOidPentanomial, sizeof kOidPentanomial);
    // The exponents get consecutive item ids starting at R_PKEY_ASN1_BASIS_K. The decoder tells a
    // pentanomial by the presence of the second one, so a trinomial must add exactly one.
    for (int i = 0; !st && i < count; ++i)
        st = add_uint(items, R_PKEY_ASN1_BASIS_K + i, small_magnitude(k[i], room->b[1 + i]));
    return st;
}

/* Reads a characteristic-two field's items: a trinomial {k} or a
 * pentanomial {k1, k2, k3} with 0 < k1 < k2 < k3 < m, m at most the largest
 * degree; the polynomial is rebuilt into the fields' own buffer. */
int binary_field_from_items(Items &items, Fields *f, R_ITEM *poly, uint32_t *degree)
{
    uint32_t m = 0, k[kPentanomialTerms] = {0, 0, 0};
    In basis = {nullptr, 0}, second = {nullptr, 0};
    // A degree below 2 leaves no room for a middle exponent strictly between 0 and m. The upper
    // limit must hold before the polynomial is built, since it is what bounds the write into
    // f->poly.
    if (!small_item(items, R_PKEY_ASN1_DEGREE, &m) || m < 2 || m > kMaxFieldDegree ||
        !items.find(R_PKEY_ASN1_BASIS_OID, &basis))
        return R_ERROR_BAD_DATA;
    /* The basis named must be the one whose parameters came; normal bases
     * and unknown ones are refused. */
    const bool pentanomial = items.find(R_PKEY_ASN1_BASIS_K + 1, &second);
    int count = 0;
    if (!pentanomial && is_oid(basis, OID(kOidTrinomial)))
        count = kTrinomialTerms;
    else if (pentanomial && is_oid(basis, OID(kOidPentanomial)))
        count = kPentanomialTerms;
    else
        return R_ERROR_BAD_DATA;
    // Strictly ascending exponents below m make the terms distinct, so no two of them fall on the
    // same bit and the polynomial has the term count its basis names.
    for (int i = 0; i < count; ++i)
        if (!small_item(items, R_PKEY_ASN1_BASIS_K + i, &k[i]) || k[i] == 0 || k[i] >= m || (i > 0 && k[i] <= k[i - 1]))
            return R_ERROR_BAD_DATA;
    // m + 1 bits rounded up to octets: m = 163 gives 171 / 8 = 21. The largest degree, 32768,
    // gives 4097, which is exactly the size of f->poly.
    const unsigned int len = (m + 8) / 8;
    std::memset(f->poly, 0, len);
    // Bits count from the end of the big-endian buffer. With 21 octets, bit 163 lands in octet 21
    // - 1 - 20 = 0 as 1 << 3, so the first octet is 08.
    auto set_bit = [&](uint32_t bit) { f->poly[len - 1 - bit / 8] |= static_cast<unsigned char>(1u << (bit % 8)); };
    set_bit(m);
    set_bit(0);
    for (int i = 0; i < count; ++i)
        set_bit(k[i]);
    *poly = R_ITEM{len, f->poly};
    *degree = m;
    return 0;
}

/* The namedCurve choice: the OID the curve table gives the key's curve. */
int ec_named_params(Der &d, int32_t curve)
{
    // The OID bytes come from the curve table and the item only refers to them. A number the table
    // does not know ends in d as the table's status.
    const unsigned char *der = nullptr;
    int32_t len = 0;
    Items items(d.mem());
    int st = r_oid_table_der_by_number(r_oid_table_curves(), curve, &der, &len);
    if (!st)
        st = items.add(R_PKEY_ASN1_CURVE_OID, der, static_cast<size_t>(len));
    if (!st)
        st = run_program(d, ri_pkey_ec_named_params_encode_template(), items);
    d.fail(st);
    return d.err();
}

/* ECParameters: the named curve, else the explicit domain of a prime or a
 * binary field. A missing coefficient or base point is reported before a
 * field that cannot be written, and that before a missing order. */
int ec_params(Der &d, R_PKEY *key)
{
    // A key that answers with a curve number is written by name, and its explicit domain is not
    // consulted.
    int32_t curve = 0;
    if (key->method->get_info(key, R_PKEY_INFO_ID_NAMED_PARAMS, &curve, 0) == 0)
        return ec_named_params(d, curve);
    int32_t field = -1;
    // With no usable field type there is no template to choose, so this is refused before any item
    // is gathered.
    if (key->method->get_info(key, R_PKEY_INFO_ID_EC_FIELD_TYPE, &field, 0) != 0 ||
        (field != R_PKEY_EC_FIELD_PRIME && field != R_PKEY_EC_FIELD_BINARY)) {
        d.fail(R_ERROR_BAD_DATA);
        return d.err();
    }
    const bool prime = field == R_PKEY_EC_FIELD_PRIME;
    Items items(d.mem());
    // The item list refers to numbers stored here, so it is declared at function level and stays
    // alive until run_program() has finished.
    SmallNumbers room;
    // The status of the field items is kept apart from st and looked at only after the
    // coefficients and base point were fetched. Merging the two would change which error a key
    // with several gaps reports.
    int field_st = prime ? items.add(R_PKEY_ASN1_FIELD_OID, kOidPrimeField, sizeof kOidPrimeField)
                         : items.add(R_PKEY_ASN1_FIELD_OID, kOidBinaryField, sizeof kOidBinaryField);
    if (!field_st)
        field_st = prime ? add_uint_info(items, key, 2021, R_PKEY_ASN1_PRIME) : binary_field_items(items, key, &room);
    R_ITEM a = {0, nullptr}, b = {0, nullptr}, base = {0, nullptr}, seed = {0, nullptr};
    int st = get_bytes(key, 2022, &a);
    if (!st)
        st = get_bytes(key, 2023, &b);
    if (!st)
        st = get_bytes(key, 2024, &base);
    if (st) {
        d.fail(st);
        return st;
    }
    st = field_st;
    if (!st)
        st = add_uint_info(items, key, 2025, R_PKEY_ASN1_ORDER);
    // The cofactor and the seed are optional: when the key lacks them their items are missing and
    // the template has nothing to write for them.
    if (!st && has(key, 2026))
        st = add_uint_info(items, key, 2026, R_PKEY_ASN1_COFACTOR);
    if (!st && get_bytes(key, 54, &seed) == 0)
        st = items.add(R_PKEY_ASN1_SEED, seed.data, seed.len);
    // The coefficients and the base point go in as raw octets, unlike the order, which passes
    // through add_uint(). Their leading zeros are part of the encoding and must survive.
    if (!st && (st = items.add(R_PKEY_ASN1_CURVE_A, a.data, a.len)) == 0 &&
        (st = items.add(R_PKEY_ASN1_CURVE_B, b.data, b.len)) == 0)
        st = items.add(R_PKEY_ASN1_BASE, base.data, base.len);
    if (!st)
        st = run_program(
            d, prime ? ri_pkey_ec_prime_params_encode_template() : ri_pkey_ec_binary_params_encode_template(), items);
    d.fail(st);
    return d.err();
}

/* The namedCurve choice: a curve of the curve table. */
int ec_named_params_decode(In *in, Fields *f)
{
    Items items(nullptr);
    const int st = read_program(nullptr, in, ri_pkey_ec_named_params_decode_template(), items);
    if (st)
        return st;
    // An OID the table does not hold is bad data. For a known curve a single number is stored, and
    // the domain itself is not spelled out among the fields.
    In o = {nullptr, 0};
    int32_t curve = 0;
    if (!items.find(R_PKEY_ASN1_CURVE_OID, &o) ||
        r_item_list_get_len(r_oid_table_curves(), o.p, static_cast<int32_t>(o.n), &curve))
        return R_ERROR_BAD_DATA;
    f->add_number(R_PKEY_INFO_ID_NAMED_PARAMS, curve);
    return 0;
}

/* The explicit domain as the variant of the field reads it; the fields are
 * added only when all of it is sound, and the input moves past it. */
int ec_explicit_params_decode(In *in, Fields *f, bool binary)
{
    Items items(nullptr);
    // Works on a copy of the cursor, so a failure leaves the caller's input at the start of the
    // element. ec_params_decode() depends on this to read the same bytes a second time.
    In at = *in;
    int st = read_program(
        nullptr, &at, binary ? ri_pkey_ec_binary_params_decode_template() : ri_pkey_ec_prime_params_decode_template(),
        items);
    if (st)
        return st;
    uint32_t version = 0;
    In ftype = {nullptr, 0}, v = {nullptr, 0}, a = {nullptr, 0}, b = {nullptr, 0}, base = {nullptr, 0};
    In seed = {nullptr, 0};
    // The field OID has to agree with the variant being tried. A binary-field structure read as a
    // prime one ends in R_ERROR_BAD_DATA, the status that makes ec_params_decode() go on to the
    // other variant.
    if (!small_item(items, R_PKEY_ASN1_VERSION, &version) || version != 1 ||
        !items.find(R_PKEY_ASN1_FIELD_OID, &ftype) ||
        !is_oid(ftype, binary ? OID(kOidBinaryField) : OID(kOidPrimeField)))
        return R_ERROR_BAD_DATA;
    R_ITEM prime = {0, nullptr}, order = {0, nullptr}, cof = {0, nullptr};
    uint32_t size = 0;
    if (binary) {
        st = binary_field_from_items(items, f, &prime, &size);
    } else if (!items.find(R_PKEY_ASN1_PRIME, &v) || (st = uint_value(v, &prime)) != 0) {
        st = R_ERROR_BAD_DATA;
    } else {
        // For a prime field the size is the bit length of the prime; for a binary field it is the
        // degree read from the structure.
        size = static_cast<uint32_t>(ri_pkey_item_bits(&prime));
    }
    if (st)
        return st;
    if (!items.find(R_PKEY_ASN1_CURVE_A, &a) || !items.find(R_PKEY_ASN1_CURVE_B, &b) ||
        !items.find(R_PKEY_ASN1_BASE, &base) || !items.find(R_PKEY_ASN1_ORDER, &v) || uint_value(v, &order) != 0)
        return R_ERROR_BAD_DATA;
    // Presence is remembered before the value is judged: an absent cofactor is fine, but one that
    // is there and malformed fails the whole structure.
    const bool has_cofactor = items.find(R_PKEY_ASN1_COFACTOR, &v);
    if (has_cofactor && uint_value(v, &cof) != 0)
        return R_ERROR_BAD_DATA;
    const bool has_seed = items.find(R_PKEY_ASN1_SEED, &seed);
    // The field type and size are added before the curve's numbers, and store() keeps that order.
    // Nothing above this point adds to f, so a failed attempt leaves no stray entries for the next
    // one.
    f->add_number(R_PKEY_INFO_ID_EC_FIELD_TYPE, binary ? R_PKEY_EC_FIELD_BINARY : R_PKEY_EC_FIELD_PRIME);
    f->add_number(R_PKEY_INFO_ID_SIZE, static_cast<int32_t>(size));
    f->add(2021, prime);
    f->add(2022, item_of(a));
    f->add(2023, item_of(b));
    if (has_seed)
        f->add(54, item_of(seed));
    f->add(2024, item_of(base));
    f->add(2025, order);
    if (has_cofactor)
        f->add(2026, cof);
    *in = at;
    return 0;
}

/* ECParameters: the named curve, else an explicit domain over a prime
 * field, else one over a binary field. */
int ec_params_decode(In *in, Fields *f)
{
    // A named curve is an OBJECT IDENTIFIER and an explicit domain a SEQUENCE, so the first tag
    // settles the choice.
    if (peek(*in, kTagOid))
        return ec_named_params_decode(in, f);
    // The binary variant is tried only when the prime one calls the data bad. Another status, such
    // as a failed allocation, says nothing about the format and is returned as it is.
    const int st = ec_explicit_params_decode(in, f, false);
    return st == R_ERROR_BAD_DATA ? ec_explicit_params_decode(in, f, true) : st;
}

/* ECPrivateKey {1, d, [0] parameters opt, [1] public key opt}. */
int ec_private_body(Der &d, R_PKEY *key, bool with_params)
{
    // Inside PKCS#8 the algorithm identifier already names the curve, so encode_pkcs8() passes
    // with_params as false. The bare structure has no other place for the curve and passes true.
    R_ITEM priv = {0, nullptr}, pub = {0, nullptr};
    int st = get_bytes(key, 2030, &priv);
    if (st) {
        d.fail(st);
        return st;
    }
    Items items(d.mem());
    // The parameters get a builder of their own, so an error while writing them stays there and
    // does not spoil d.
    Der params(d.mem());
    st = items.add(R_PKEY_ASN1_KEY, priv.data, priv.len);
    /* Parameters that cannot be written are left out. */
    if (!st && with_params && ec_params(params, key) == 0)
        st = items.add(R_PKEY_ASN1_EC_PARAMS, params.data(), params.len());
    // The public key is optional in this structure; a key that holds only its private value is
    // still written.
    if (!st && get_bytes(key, 2027, &pub) == 0)
        st = items.add(R_PKEY_ASN1_EC_PUBLIC, pub.data, pub.len);
    if (!st)
        st = run_program(d, ri_pkey_ec_private_encode_template(), items);
    d.fail(st);
    return d.err();
}

int ec_private_decode(In *in, Fields *f)
{
    Items items(nullptr);
    int st = read_program(nullptr, in, ri_pkey_ec_private_decode_template(), items);
    if (st)
        return st;
    uint32_t version = 0;
    In priv = {nullptr, 0}, params = {nullptr, 0}, pub = {nullptr, 0};
    if (!small_item(items, R_PKEY_ASN1_VERSION, &version) || version != 1 || !items.find(R_PKEY_ASN1_KEY, &priv))
        return R_ERROR_BAD_DATA;
    f->add(2030, item_of(priv));
    // The parameters are parsed from their own item, so leftovers inside it need a separate
    // done(). When they are absent, the curve has to come from elsewhere, such as the algorithm
    // identifier of PKCS#8.
    if (items.find(R_PKEY_ASN1_EC_PARAMS, &params) &&
        ((st = ec_params_decode(&params, f)) != 0 || (st = done(params)) != 0))
        return st;
    if (items.find(R_PKEY_ASN1_EC_PUBLIC, &pub))
        f->add(2027, item_of(pub));
    return 0;
}

/* ---- the generic wrappers ---- */

int type_of(R_PKEY *key)
{
    return key->method->type;
}

/* The algorithm OID of the key's type and its parameters element. */
int alg_parts(Der &params, R_PKEY *key, Oid *oid)
{
    // The result is the error of the parameters builder, which the callers hold back until the key
    // value has been written, so that a missing key field is the failure they report. The OID is
    // set even when the parameters fail.
    switch (type_of(key)) {
    case R_PKEY_TYPE_RSA:
        *oid = OID(kOidRsa);
        params.null();
        break;
    case R_PKEY_TYPE_DSA:
        *oid = OID(kOidDsa);
        dss_parms(params, key);
        break;
    case R_PKEY_TYPE_DH:
        *oid = has(key, 6) ? OID(kOidDhX942) : OID(kOidDhPkcs3);
        dh_params(params, key);
        break;
    case R_PKEY_TYPE_ECC:
        *oid = OID(kOidEc);
        ec_params(params, key);
        break;
    default: params.fail(R_ERROR_NOT_SUPPORTED);
    }
    return params.err();
}

int encode_spki(Der &d, R_PKEY *key)
{
    // Parameters and key value are built separately and joined by the template, which needs both
    // as finished byte strings.
    Der params(d.mem()), pub(d.mem());
    Oid oid = {nullptr, 0};
    const int alg = alg_parts(params, key, &oid);
    int st = 0;
    switch (type_of(key)) {
    case R_PKEY_TYPE_RSA: rsa_public_body(pub, key); break;
    case R_PKEY_TYPE_DSA: put_int(pub, key, 35); break;
    case R_PKEY_TYPE_DH: put_int(pub, key, 3); break;
    // The point is copied in as it stands, without an INTEGER or any other header, whereas the DSA
    // and DH values are DER INTEGERs and the RSA value is a SEQUENCE.
    case R_PKEY_TYPE_ECC: {
        R_ITEM pt = {0, nullptr};
        if ((st = get_bytes(key, 2027, &pt)) != 0)
            pub.fail(st);
        else
            pub.raw(pt.data, pt.len);
        break;
    }
    default: pub.fail(R_ERROR_NOT_SUPPORTED);
    }
    /* The key value's failure is the one reported before the parameters'. */
    if (pub.err())
        return pub.err();
    if (alg)
        return alg;
    Items items(d.mem());
    if ((st = items.add(R_PKEY_ASN1_ALG_OID, oid.der, oid.len)) != 0 ||
        (st = items.add(R_PKEY_ASN1_ALG_PARAMS, params.data(), params.len())) != 0 ||
        (st = items.add(R_PKEY_ASN1_KEY, pub.data(), pub.len())) != 0)
        return st;
    return run_program(d, ri_pkey_spki_encode_template(), items);
}

int encode_pkcs8(Der &d, R_PKEY *key)
{
    Der params(d.mem()), inner(d.mem());
    Oid oid = {nullptr, 0};
    const int alg = alg_parts(params, key, &oid);
    // The body's status is kept beside the builder's error because rsa_private_body() can return a
    // failure without marking inner. Checking inner.err() alone would let an empty private key
    // through.
    int body = 0, st = 0;
    switch (type_of(key)) {
    case R_PKEY_TYPE_RSA: body = rsa_private_body(inner, key); break;
    case R_PKEY_TYPE_DSA: body = put_int(inner, key, 36); break;
    case R_PKEY_TYPE_DH: body = put_int(inner, key, 4); break;
    case R_PKEY_TYPE_ECC: body = ec_private_body(inner, key, false); break;
    default: inner.fail(R_ERROR_NOT_SUPPORTED);
    }
    /* A key without its private fields has no PrivateKeyInfo: the body's
     * failure must not leave an empty private key behind, and it is the
     * one reported before the parameters'. */
    if (body)
        return body;
    if (inner.err())
        return inner.err();
    if (alg)
        return alg;
    Items items(d.mem());
    R_ITEM attrs = {0, nullptr};
    if ((st = items.add(R_PKEY_ASN1_ALG_OID, oid.der, oid.len)) != 0 ||
        (st = items.add(R_PKEY_ASN1_ALG_PARAMS, params.data(), params.len())) != 0 ||
        (st = items.add(R_PKEY_ASN1_KEY, inner.data(), inner.len())) != 0)
        return st;
    // Attributes are written only when the key has some. decode_pkcs8() stores them under the same
    // id, so they survive reading and writing.
    if (key->method->get_info(key, R_PKEY_INFO_ID_P8_ATTRIBUTES, &attrs, 0) == 0 && attrs.len &&
        (st = items.add(R_PKEY_ASN1_ATTRS, attrs.data, attrs.len)) != 0)
        return st;
    return run_program(d, ri_pkey_pkcs8_encode_template(), items);
}

int encrypt_pkcs8(Der &d, R_PKEY *key);

/* The encrypted form the key holds (as it was read), else the key in the
 * clear encrypted under its password; without either a password is
 * required. */
int encode_encrypted(Der &d, R_PKEY *key)
{
    // The stored pieces are written back unchanged, so no password is needed for a key that is
    // still encrypted. Both the OID and the data must be there; the parameters may be missing.
    R_ITEM oid = {0, nullptr}, params = {0, nullptr}, data = {0, nullptr};
    if (key->method->get_info(key, R_PKEY_INFO_ID_PBE_ALG_OID, &oid, 0) ||
        key->method->get_info(key, R_PKEY_INFO_ID_PBE_DATA, &data, 0))
        return encrypt_pkcs8(d, key);
    Der s(d.mem()), a(d.mem());
    a.tlv(kTagOid, oid.data, oid.len);
    // The parameters are stored with their own tag and length, as take_alg() left them, so they
    // are copied raw. Wrapping them again would nest them one level too deep.
    if (key->method->get_info(key, R_PKEY_INFO_ID_PBE_PARAMS, &params, 0) == 0)
        a.raw(params.data, params.len);
    s.wrap(kTagSeq, a);
    s.tlv(kTagOctets, data.data, data.len);
    d.wrap(kTagSeq, s);
    return d.err();
}

int encode_traditional_private(Der &d, R_PKEY *key)
{
    // The id lists give the order of the INTEGERs on the wire, and decode_traditional_private()
    // repeats them. The DSA form alone starts with a version, which is why it passes true.
    switch (type_of(key)) {
    case R_PKEY_TYPE_RSA: return rsa_private_body(d, key);
    case R_PKEY_TYPE_DSA: return put_int_sequence(d, key, true, {32, 33, 34, 35, 36});
    case R_PKEY_TYPE_DH: return put_int_sequence(d, key, false, {1, 6, 2, 3, 4});
    case R_PKEY_TYPE_ECC: return ec_private_body(d, key, true);
    default: d.fail(R_ERROR_NOT_SUPPORTED); return d.err();
    }
}

int encode_traditional_public(Der &d, R_PKEY *key)
{
    // EC keys end in the default case: their public codec is registered with the
    // SubjectPublicKeyInfo writer instead, which also answers for the traditional format.
    switch (type_of(key)) {
    case R_PKEY_TYPE_RSA: return rsa_public_body(d, key);
    case R_PKEY_TYPE_DSA: return put_int_sequence(d, key, false, {32, 33, 34, 35});
    case R_PKEY_TYPE_DH: return put_int_sequence(d, key, false, {1, 6, 2, 3});
    default: d.fail(R_ERROR_NOT_SUPPORTED); return d.err();
    }
}

int encode_params(Der &d, R_PKEY *key)
{
    switch (type_of(key)) {
    case R_PKEY_TYPE_DSA:
    case R_PKEY_TYPE_DSAPARAMS: return dss_parms(d, key);
    case R_PKEY_TYPE_DH: return dh_params(d, key);
    case R_PKEY_TYPE_ECC:
    case R_PKEY_TYPE_ECCPARAMS: return ec_params(d, key);
    default: d.fail(R_ERROR_NOT_SUPPORTED); return d.err();
    }
}

/* ---- decoders ---- */

int retype(R_PKEY *key, int type)
{
    return ri_pkey_retype(nullptr, key, type);
}

/* Algorithm identifier: the OID and what follows it. */
int take_alg(In *in, In *oid, In *params)
{
    // params is whatever follows the OID inside the SEQUENCE, header included, and may be empty or
    // hold several elements. Checking it is left to the caller. The input moves past the whole
    // identifier.
    In a;
    int st = take(in, kTagSeq, &a);
    if (!st)
        st = take(&a, kTagOid, oid);
    if (st)
        return st;
    *params = a;
    return 0;
}

int rsa_params_ok(In params, int modulus_bits, bool pkcs8)
{
    // PKCS#8 is held to exactly 05 00, and a missing element has a status of its own. The
    // SubjectPublicKeyInfo branch below also takes absent parameters or a single INTEGER.
    if (pkcs8) {
        if (params.n == 0)
            return R_ERROR_NOT_FOUND;
        return params.n == 2 && params.p[0] == kTagNull && params.p[1] == 0 ? 0 : R_ERROR_BAD_DATA;
    }
    if (params.n == 0 || params.n == 2 || params.p[0] == kTagNull)
        return 0;
    In p = params;
    uint32_t n = 0;
    // An INTEGER is accepted when it equals the modulus size: 02 02 08 00 passes with a 2048-bit
    // modulus and fails with any other. The cap of 65536 keeps the cast to int in range.
    if (peek(p, kTagInt) && take_small(&p, &n) == 0 && p.n == 0 && n <= 65536)
        return static_cast<int>(n) == modulus_bits ? 0 : R_ERROR_BAD_DATA;
    return R_ERROR_BAD_DATA;
}

/* The key type an algorithm identifier names, with its parameters decoded
 * into the fields (RSA parameters are the caller's to check). */
int alg_decode(In oid, In params, bool spki, Fields *f, int *type)
{
    // With spki set, several alternative OIDs are accepted for a type; private keys must use the
    // main one. RSA returns before the parameters are looked at, so its callers run
    // rsa_params_ok() themselves.
    int st = 0;
    if (is_oid(oid, OID(kOidRsa)) || (spki && (is_oid(oid, OID(kOidRsaPss)) || is_oid(oid, OID(kOidRsaOaep)) ||
                                               is_oid(oid, OID(kOidRsadsi)) || is_oid(oid, OID(kOidRsaX500))))) {
        *type = R_PKEY_TYPE_RSA;
        return 0;
    }
    if (is_oid(oid, OID(kOidDsa)) || (spki && is_oid(oid, OID(kOidDsaOiw)))) {
        *type = R_PKEY_TYPE_DSA;
        // A DSA public key may come without its domain, and then no domain fields are added. In
        // PKCS#8 the domain is required, so an empty element goes to the decoder and fails there.
        if (params.n || !spki)
            st = dss_parms_decode(&params, f);
    } else if (is_oid(oid, OID(kOidDhPkcs3)) || is_oid(oid, OID(kOidDhX942))) {
        *type = R_PKEY_TYPE_DH;
        st = dh_params_decode(&params, f, is_oid(oid, OID(kOidDhX942)));
    } else if (is_oid(oid, OID(kOidEc)) || (spki && is_oid(oid, OID(kOidEcDh)))) {
        *type = R_PKEY_TYPE_ECC;
        // Absent EC parameters are let through here, because an ECPrivateKey can carry them
        // inside.
        if (params.n)
            st = ec_params_decode(&params, f);
    } else {
        return R_ERROR_BAD_DATA;
    }
    // params was advanced by the decoder that read it, so this refuses anything after the one
    // parameters element.
    return st ? st : done(params);
}

/* The key value of a DSA or DH key (an INTEGER) into the field id. */
int int_value(In body, int id, Fields *f)
{
    // The field is added only when the INTEGER fills the body completely; trailing octets make the
    // key value invalid.
    R_ITEM v;
    int st = take_uint(&body, &v);
    if (!st)
        st = done(body);
    if (!st)
        f->add(id, v);
    return st;
}

/* A SEQUENCE of the key's numbers, after version 0 when asked. */
int put_int_sequence(Der &d, R_PKEY *key, bool version, std::initializer_list<int> ids)
{
    Items items(d.mem());
    int st = version ? items.add(R_PKEY_ASN1_VERSION, nullptr, 0) : 0;
    // Items are numbered consecutively in the order of ids, and that numbering decides their order
    // in the SEQUENCE. After the first failure the loop adds nothing more.
    int at = R_PKEY_ASN1_INT_FIRST;
    for (int id : ids)
        if (!st)
            st = add_uint_info(items, key, id, at++);
    if (!st)
        st = run_program(d, ri_pkey_int_sequence_encode_template(), items);
    d.fail(st);
    return d.err();
}

/* A SEQUENCE of exactly the INTEGERs asked (non-negative, shortest form),
 * after version 0 when asked. */
int take_int_sequence(In *in, bool version, std::initializer_list<int> ids, Fields *f)
{
    Items items(nullptr);
    int st = read_program(nullptr, in, ri_pkey_int_sequence_decode_template(), items);
    if (st)
        return st;
    In count = {nullptr, 0};
    items.find(R_PKEY_ASN1_INT_COUNT, &count);
    // The count item carries the number of INTEGERs as its length. For a DSA private key five ids
    // and the version make six. If the item were missing, count would stay empty and be refused
    // here.
    if (count.n != ids.size() + (version ? 1 : 0))
        return R_ERROR_BAD_DATA;
    int at = R_PKEY_ASN1_INT_FIRST;
    In v = {nullptr, 0};
    R_ITEM mag = {0, nullptr};
    uint32_t v0 = 0;
    // The version takes the first INTEGER slot, so at moves on by one before the fields are read.
    // A version that parses but is not zero leaves st at zero, hence the fallback to bad data.
    if (version &&
        (!items.find(at++, &v) || (st = uint_value(v, &mag)) != 0 || (st = small_value(mag, &v0)) != 0 || v0 != 0))
        return st ? st : R_ERROR_BAD_DATA;
    for (int id : ids) {
        if (!items.find(at++, &v))
            return R_ERROR_BAD_DATA;
        if ((st = uint_value(v, &mag)) != 0)
            return st;
        // The magnitude points into the input; reusing mag for the next number is fine because
        // add() takes the item by value.
        f->add(id, mag);
    }
    return 0;
}

int decode_spki(R_PKEY *key, In *in)
{
    Items items(key->mem);
    int st = read_program(key->mem, in, ri_pkey_spki_decode_template(), items);
    if (st)
        return st;
    In oid = {nullptr, 0}, params = {nullptr, 0}, pub = {nullptr, 0};
    if (!items.find(R_PKEY_ASN1_ALG_OID, &oid) || !items.find(R_PKEY_ASN1_KEY, &pub))
        return R_ERROR_BAD_DATA;
    // The result is ignored because the parameters are optional; they stay empty and alg_decode()
    // decides whether the type can do without them.
    items.find(R_PKEY_ASN1_ALG_PARAMS, &params);
    Fields f;
    int type = 0;
    if ((st = alg_decode(oid, params, true, &f, &type)) != 0)
        return st;
    switch (type) {
    case R_PKEY_TYPE_RSA:
        st = rsa_public_decode(key, pub, &f);
        // Entry 0 is the modulus: alg_decode() adds nothing for RSA, and rsa_public_decode() adds
        // the modulus first. The check has to wait until then because a size in the parameters is
        // compared with it.
        if (!st)
            st = rsa_params_ok(params, ri_pkey_item_bits(&f.f[0].v), false);
        break;
    case R_PKEY_TYPE_DSA: st = int_value(pub, 35, &f); break;
    case R_PKEY_TYPE_DH: st = int_value(pub, 3, &f); break;
    // alg_decode() yields just four types, so what is left is EC, whose key value is the point
    // itself.
    default: f.add(2027, item_of(pub)); break;
    }
    // The key changes type only after everything parsed, and before the fields are stored, because
    // store() goes through the key's method and the ids belong to the new type.
    if (!st)
        st = retype(key, type);
    return st ? st : f.store(key);
}

int decode_pkcs8(R_PKEY *key, In *in)
{
    Items items(key->mem);
    int st = read_program(key->mem, in, ri_pkey_pkcs8_decode_template(), items);
    if (st)
        return st;
    In version_der = {nullptr, 0}, oid = {nullptr, 0}, params = {nullptr, 0}, octets = {nullptr, 0};
    if (!items.find(R_PKEY_ASN1_VERSION, &version_der) || !items.find(R_PKEY_ASN1_ALG_OID, &oid) ||
        !items.find(R_PKEY_ASN1_KEY, &octets))
        return R_ERROR_BAD_DATA;
    items.find(R_PKEY_ASN1_ALG_PARAMS, &params);
    R_ITEM version_value = {0, nullptr};
    uint32_t version = 0;
    if ((st = uint_value(version_der, &version_value)) != 0 || (st = small_value(version_value, &version)) != 0)
        return st;
    // Version 0 is the original structure and version 1 the form that may carry a public key as
    // well; higher ones are refused.
    if (version > 1)
        return R_ERROR_BAD_DATA;
    Fields f;
    int type = 0;
    if ((st = alg_decode(oid, params, false, &f, &type)) != 0)
        return st;
    switch (type) {
    case R_PKEY_TYPE_RSA:
        st = rsa_params_ok(params, 0, true);
        if (!st)
            st = rsa_private_decode(&octets, &f, false);
        // The RSA and EC readers move octets past the structure they read, so leftovers in the key
        // value show up here. int_value() makes the same check itself.
        if (!st)
            st = done(octets);
        break;
    case R_PKEY_TYPE_DSA: st = int_value(octets, 36, &f); break;
    case R_PKEY_TYPE_DH: st = int_value(octets, 4, &f); break;
    default:
        st = ec_private_decode(&octets, &f);
        if (!st)
            st = done(octets);
        break;
    }
    if (st)
        return st;
    In attrs = {nullptr, 0};
    // The attributes are kept as opaque bytes, to be written again by encode_pkcs8().
    if (items.find(R_PKEY_ASN1_ATTRS, &attrs))
        f.add(R_PKEY_INFO_ID_P8_ATTRIBUTES, item_of(attrs));
    if ((st = retype(key, type)) != 0)
        return st;
    return f.store(key);
}

int decode_encrypted(R_PKEY *key, In *in)
{
    In s, oid, params, data;
    int st = take(in, kTagSeq, &s);
    if (!st)
        st = take_alg(&s, &oid, &params);
    if (!st)
        st = take(&s, kTagOctets, &data);
    if (!st)
        st = done(s);
    if (st)
        return st;
    Fields f;
    // Nothing is decrypted at this point. The three pieces are stored on the key and the status
    // says that it is still encrypted; the type is not touched, since it lies inside the encrypted
    // data.
    f.add(R_PKEY_INFO_ID_PBE_ALG_OID, item_of(oid));
    f.add(R_PKEY_INFO_ID_PBE_PARAMS, item_of(params));
    f.add(R_PKEY_INFO_ID_PBE_DATA, item_of(data));
    st = f.store(key);
    return st ? st : R_PKEY_STATUS_ENCRYPTED;
}

/* ---- decrypting an encrypted PKCS#8 key (PKCS #5 PBES1 and PBES2) ---- */

/* OID bodies under 1.2.840.113549 (pkcs) and 2.16.840.1.101.3.4.1 (AES). */
const unsigned char kOidPbes2[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0D};
const unsigned char kOidPbkdf2[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0C};

// One row maps the final octet of an OID to an id. A single octet is enough only for arcs below
// 128, since larger ones are spread over several octets in DER.
struct OidId {
    unsigned char last; /* the last arc under its prefix */
    int32_t id;
};
/* PBES1 schemes: 1.2.840.113549.1.5.n. */
const OidId kPbes1Oids[] = {{1, 213}, {4, 214}, {3, 215}, {6, 216}, {10, 217}, {11, 218}};
/* PBES2 PRFs: 1.2.840.113549.2.n. */
const OidId kPrfOids[] = {{7, 243}, {8, 285}, {9, 246}, {10, 286}, {11, 287}, {12, 288}, {13, 289}};
/* PBES2 ciphers with an OCTET STRING IV: AES-CBC 2.16.840.1.101.3.4.1.n, DES-EDE3-CBC 1.2.840.113549.3.7 and
 * DES-CBC 1.3.14.3.2.7. */
const OidId kAesOids[] = {{2, 142}, {22, 146}, {42, 150}};
const unsigned char kOidPkcs1_5[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05};
const unsigned char kOidPkcsDigest[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02};
const unsigned char kOidAes[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01};
const unsigned char kOidDesEde3Cbc[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x03, 0x07};
const unsigned char kOidDesCbc[] = {0x2B, 0x0E, 0x03, 0x02, 0x07};
constexpr int32_t kIdDesEde3Cbc = 44, kIdDesCbc = 31, kIdPbes2 = 227, kIdHmacSha1 = 243;

bool oid_eq(const In &v, const unsigned char *der, size_t len)
{
    return v.n == len && std::memcmp(v.p, der, len) == 0;
}

/* The id of an OID made of a known prefix and one final arc below 128. */
int32_t oid_under(const In &v, const unsigned char *prefix, size_t len, const OidId *rows, size_t n)
{
    // The length must be the prefix plus one, so neither the bare prefix nor a deeper OID matches,
    // and v.p[len] is known to exist.
    if (v.n != len + 1 || std::memcmp(v.p, prefix, len) != 0)
        return 0;
    for (size_t i = 0; i < n; ++i)
        if (rows[i].last == v.p[len])
            return rows[i].id;
    return 0;
}

/* What a PBE algorithm identifier asks for. */
struct PbeSetting {
    // salt and iv refer to the parameters given to parse_pbe() and must not outlive them. iv stays
    // empty for PBES1, whose IV is derived together with the key.
    int32_t scheme = 0; /* 213-218 or 227 */
    In salt{nullptr, 0};
    uint32_t iter = 0;
    uint32_t key_len = 0; /* 0: the cipher's */
    int32_t prf = kIdHmacSha1;
    int32_t cipher = 0;
    In iv{nullptr, 0};
};

/* Bounds on what a key file may ask of the key derivation. */
constexpr uint32_t kMaxPbeIterations = 10000000;

int parse_pbe(In oid, In params, PbeSetting *out)
{
    int st = 0;
    In seq;
    // The PBES1 table is tried first; a zero from it means that the OID is none of those schemes,
    // not that it is invalid.
    if ((out->scheme = oid_under(oid, kOidPkcs1_5, sizeof kOidPkcs1_5, kPbes1Oids,
                                 sizeof kPbes1Oids / sizeof kPbes1Oids[0])) != 0) {
        /* PBEParameter ::= SEQUENCE { salt OCTET STRING (8), iterationCount INTEGER } */
        if ((st = take(&params, kTagSeq, &seq)) || (st = take(&seq, kTagOctets, &out->salt)) ||
            (st = take_small(&seq, &out->iter)) || (st = done(seq)) || (st = done(params)))
            return st;
    } else if (oid_eq(oid, kOidPbes2, sizeof kOidPbes2)) {
        /* PBES2-params ::= SEQUENCE { keyDerivationFunc AlgorithmIdentifier, encryptionScheme AlgorithmIdentifier } */
        In kdf_oid, kdf_params, enc_oid, enc_params, p;
        out->scheme = kIdPbes2;
        if ((st = take(&params, kTagSeq, &seq)) || (st = take_alg(&seq, &kdf_oid, &kdf_params)) ||
            (st = take_alg(&seq, &enc_oid, &enc_params)) || (st = done(seq)) || (st = done(params)))
            return st;
        if (!oid_eq(kdf_oid, kOidPbkdf2, sizeof kOidPbkdf2))
            return R_ERROR_NOT_SUPPORTED;
        /* PBKDF2-params ::= SEQUENCE { salt OCTET STRING, iterationCount INTEGER, keyLength INTEGER OPTIONAL,
         * prf AlgorithmIdentifier DEFAULT hmacWithSHA1 } */
        if ((st = take(&kdf_params, kTagSeq, &p)) || (st = done(kdf_params)) ||
            (st = take(&p, kTagOctets, &out->salt)) || (st = take_small(&p, &out->iter)))
            return st;
        // Two optional elements follow the iteration count and are told apart by tag: an INTEGER
        // is the key length, a SEQUENCE the PRF. When they are missing, the defaults in PbeSetting
        // remain.
        if (peek(p, kTagInt) && (st = take_small(&p, &out->key_len)) != 0)
            return st;
        if (peek(p, kTagSeq)) {
            In prf_oid, prf_params;
            if ((st = take_alg(&p, &prf_oid, &prf_params)) != 0)
                return st;
            out->prf = oid_under(prf_oid, kOidPkcsDigest, sizeof kOidPkcsDigest, kPrfOids,
                                 sizeof kPrfOids / sizeof kPrfOids[0]);
            // A PRF is accepted with absent or NULL parameters. An unknown PRF is unsupported, not
            // bad data, because the structure itself is sound.
            if (!out->prf ||
                !(prf_params.n == 0 || (prf_params.n == 2 && prf_params.p[0] == kTagNull && prf_params.p[1] == 0)))
                return R_ERROR_NOT_SUPPORTED;
        }
        if ((st = done(p)) != 0)
            return st;
        // The table lookup sets cipher to zero when the OID is not AES, and the two DES forms are
        // compared only then. Zero after all three means a cipher that cannot be used.
        out->cipher = oid_under(enc_oid, kOidAes, sizeof kOidAes, kAesOids, sizeof kAesOids / sizeof kAesOids[0]);
        if (!out->cipher && oid_eq(enc_oid, kOidDesEde3Cbc, sizeof kOidDesEde3Cbc))
            out->cipher = kIdDesEde3Cbc;
        if (!out->cipher && oid_eq(enc_oid, kOidDesCbc, sizeof kOidDesCbc))
            out->cipher = kIdDesCbc;
        if (!out->cipher)
            return R_ERROR_NOT_SUPPORTED;
        if ((st = take(&enc_params, kTagOctets, &out->iv)) || (st = done(enc_params)))
            return st;
    } else {
        return R_ERROR_NOT_SUPPORTED;
    }
    // Holds for both schemes. The upper limit keeps a file from demanding an unbounded amount of
    // work, and a count of zero or an empty salt would make the derivation meaningless.
    if (out->iter == 0 || out->iter > kMaxPbeIterations || out->salt.n == 0)
        return R_ERROR_BAD_DATA;
    return 0;
}

/* Runs the PBE object over the encrypted data into plain (the caller's, of
 * data length). */
int pbe_decrypt(R_PKEY *key, const PbeSetting &set, const R_ITEM &password, const R_ITEM &data, unsigned char *plain,
                unsigned int *plain_len)
{
    R_LIB_CTX *lib = nullptr;
    int st = R_PKEY_CTX_get_info(key->ctx, R_PKEY_CTX_INFO_ID_LIB_CTX, &lib);
    if (st)
        return st;
    R_CR_CTX *cctx = nullptr;
    R_CR *cr = nullptr;
    if ((st = R_CR_CTX_new_ef(lib, key->mem, &cctx)) != 0)
        return st;
    // Local copies give set_info something to point at that is not const; the setting and the
    // caller's items stay as they are.
    R_ITEM pw = password, salt = item_of(set.salt), iv = item_of(set.iv);
    uint32_t iter = set.iter;
    int32_t prf = set.prf, cipher = set.cipher;
    uint32_t key_len = set.key_len;
    st = R_CR_new(cctx, R_CR_CLASS_CIPHER, set.scheme, 0, &cr);
    if (!st)
        st = R_CR_set_info(cr, R_CR_INFO_ID_KDF_PASSWORD, &pw);
    if (!st)
        st = R_CR_set_info(cr, R_CR_INFO_ID_KDF_SALT, &salt);
    if (!st)
        st = R_CR_set_info(cr, R_CR_INFO_ID_KDF_ITERATIONS, &iter);
    // A PBES1 scheme id already fixes its digest and cipher, so the PRF and the cipher are set for
    // PBES2 alone. A key length of zero means that the file named none and the cipher's own
    // applies.
    if (!st && set.scheme == kIdPbes2) {
        st = R_CR_set_info(cr, R_CR_INFO_ID_PBE_PRF, &prf);
        if (!st)
            st = R_CR_set_info(cr, R_CR_INFO_ID_PBE_CIPHER, &cipher);
        if (!st && key_len)
            st = R_CR_set_info(cr, R_CR_INFO_ID_KEY_LEN, &key_len);
    }
    if (!st)
        st = R_CR_cipher_decrypt_init(cr, nullptr, set.scheme == kIdPbes2 ? &iv : nullptr);
    // n carries the room on the way in and the bytes written on the way out. With 48 bytes of
    // data, if the update writes 32, the final call gets 48 - 32 = 16 as its room, and the total
    // is n + m.
    unsigned int n = data.len, m = 0;
    if (!st)
        st = R_CR_cipher_update(cr, data.data, data.len, plain, &n);
    if (!st) {
        m = data.len - n;
        st = R_CR_cipher_final(cr, plain + n, &m);
    }
    if (!st)
        *plain_len = n + m;
    // Both objects are released on success and failure alike, the cipher object before the context
    // it was made from.
    R_CR_free(cr);
    R_CR_CTX_free(cctx);
    /* A wrong password shows as bad padding: one status for every failure
     * of the decryption itself. */
    return st == R_ERROR_NOT_SUPPORTED || st == R_ERROR_ALLOC_FAILURE ? st : (st ? R_ERROR_BAD_DATA : 0);
}

int decrypt_pkcs8(R_PKEY *key)
{
    R_ITEM password = {0, nullptr}, oid = {0, nullptr}, params = {0, nullptr}, data = {0, nullptr};
    // Having no password is not an error: the same status as before goes back and the key keeps
    // its encrypted form.
    if (get_bytes(key, R_PKEY_INFO_ID_PBE_PASSWORD, &password) || !password.data)
        return R_PKEY_STATUS_ENCRYPTED;
    if (get_bytes(key, R_PKEY_INFO_ID_PBE_ALG_OID, &oid) || get_bytes(key, R_PKEY_INFO_ID_PBE_DATA, &data) || !data.len)
        return R_ERROR_BAD_DATA;
    // Missing parameters are left empty here; parse_pbe() then fails when it tries to take their
    // SEQUENCE.
    get_bytes(key, R_PKEY_INFO_ID_PBE_PARAMS, &params);
    PbeSetting set;
    int st = parse_pbe(In{oid.data, oid.len}, In{params.data, params.len}, &set);
    if (st)
        return st;
    unsigned char *plain = nullptr;
    // Removing the padding can only shorten the data, so a buffer of the encrypted length is large
    // enough.
    if ((st = R_MEM_alloc(key->mem, data.len, reinterpret_cast<void **>(&plain))) != 0)
        return st;
    unsigned int plain_len = 0;
    st = pbe_decrypt(key, set, password, data, plain, &plain_len);
    if (!st) {
        // The decrypted bytes must be one complete PKCS#8 structure with nothing behind it.
        // decode_pkcs8() sets the key's type and fields straight from this buffer.
        In in{plain, plain_len};
        st = decode_pkcs8(key, &in);
        if (!st)
            st = done(in);
    }
    // Clears the plain private key on both outcomes and over the full allocated length. The fields
    // were stored from this memory, so the key must not be left pointing into it.
    R_MEM_clear_free(key->mem, plain, data.len);
    if (!st) {
        /* The key is in the clear now: its encrypted form goes. */
        r_item_list_remove(key->items, R_PKEY_GROUP_ENC, 53);
        r_item_list_remove(key->items, R_PKEY_GROUP_ENC, 49);
        r_item_list_remove(key->items, R_PKEY_GROUP_ENC2, 50);
    }
    return st;
}

/* ---- encrypting a key in the clear for writing ---- */

constexpr uint32_t kDefaultPbeIterations = 2048;
constexpr unsigned int kPbes2SaltLen = 16;
constexpr unsigned int kPbes1SaltLen = 8;
constexpr int32_t kDefaultPbeCipher = 150; /* AES-256-CBC */
constexpr int32_t kDefaultPbePrf = 246;    /* HMAC-SHA256 */
// Sizes the IV buffer and the extra room for padding, so it has to be at least the block length of
// the largest cipher pbes2_cipher() offers.
constexpr unsigned int kMaxPbeBlock = 16;

/* A number the caller set as a 4-byte item (R_PKEY_INFO_ID_PBE_*). */
int item_int(R_PKEY *key, int id, int32_t fallback, int32_t *out)
{
    // An unset item takes the fallback, but one of the wrong size is an error and not replaced by
    // the default. The bytes are copied as a native int32_t, which also avoids relying on the
    // item's alignment.
    R_ITEM v = {0, nullptr};
    if (get_bytes(key, id, &v) || !v.data) {
        *out = fallback;
        return 0;
    }
    if (v.len != sizeof(int32_t))
        return R_ERROR_BAD_VALUE;
    std::memcpy(out, v.data, sizeof(int32_t));
    return 0;
}

int random_fill(R_CR_CTX *cctx, unsigned char *out, unsigned int len)
{
    R_CR *rnd = nullptr;
    // The generator is obtained from the context and not freed here. A short result counts as an
    // error, as the rest of the buffer would hold whatever was there before.
    int st = R_CR_CTX_get_info(cctx, R_CR_CTX_INFO_ID_DEFAULT_RANDOM, &rnd);
    unsigned int got = 0;
    if (!st)
        st = R_CR_random_bytes(rnd, len, out, &got);
    return st ? st : (got == len ? 0 : R_ERROR_INTERNAL_ERROR);
}

/* The last arc of an id in a table of OIDs under one prefix; 0 when absent. */
unsigned char last_arc(const OidId *rows, size_t n, int32_t id)
{
    // The reverse of oid_under(). Zero stands for not found, so no row in these tables may have
    // zero as its last arc.
    for (size_t i = 0; i < n; ++i)
        if (rows[i].id == id)
            return rows[i].last;
    return 0;
}

/* The PBES2 cipher's AlgorithmIdentifier {OID, IV} and its block length. */
int pbes2_cipher(Der &a, int32_t cipher, const unsigned char *iv, unsigned int *block)
{
    // A nonzero arc means one of the AES ciphers and completes the shared prefix; otherwise only
    // triple DES is offered. Single DES can be read by parse_pbe() but is refused here for
    // writing.
    const unsigned char aes = last_arc(kAesOids, sizeof kAesOids / sizeof kAesOids[0], cipher);
    Der o(a.mem());
    if (aes) {
        o.raw(kOidAes, sizeof kOidAes);
        o.raw(&aes, 1);
        *block = 16;
    } else if (cipher == kIdDesEde3Cbc) {
        o.raw(kOidDesEde3Cbc, sizeof kOidDesEde3Cbc);
        *block = 8;
    } else {
        return R_ERROR_NOT_SUPPORTED;
    }
    // Without an IV the function only checks the cipher and reports its block length.
    // encrypt_pkcs8() needs that first, since it cannot draw an IV before knowing how long it must
    // be.
    if (!iv)
        return 0;
    Der body(a.mem());
    body.wrap(kTagOid, o);
    body.tlv(kTagOctets, iv, *block);
    a.wrap(kTagSeq, body);
    return a.err();
}

/* PBES2 parameters {PBKDF2 {salt, iterations, PRF}, cipher {OID, IV}}; the
 * PRF is left out when it is the default HMAC-SHA1. */
int pbes2_params(Der &out, const R_ITEM &salt, uint32_t iter, int32_t prf, int32_t cipher, const unsigned char *iv)
{
    // Built from the inside out: kp holds the derivation parameters, kdf the identifier around
    // them, enc the cipher, and seq joins the two in the order parse_pbe() reads them.
    Der kdf(out.mem()), kp(out.mem()), enc(out.mem()), seq(out.mem());
    kp.tlv(kTagOctets, salt.data, salt.len);
    kp.small_int(iter);
    // DER forbids writing a field that equals its default. parse_pbe() starts from the same PRF,
    // so leaving it out loses nothing.
    if (prf != kIdHmacSha1) {
        const unsigned char arc = last_arc(kPrfOids, sizeof kPrfOids / sizeof kPrfOids[0], prf);
        if (!arc)
            return R_ERROR_NOT_SUPPORTED;
        Der o(out.mem()), alg(out.mem());
        o.raw(kOidPkcsDigest, sizeof kOidPkcsDigest);
        o.raw(&arc, 1);
        alg.wrap(kTagOid, o);
        alg.null();
        kp.wrap(kTagSeq, alg);
    }
    Der kdf_body(out.mem());
    kdf_body.tlv(kTagOid, kOidPbkdf2, sizeof kOidPbkdf2);
    kdf_body.wrap(kTagSeq, kp);
    kdf.wrap(kTagSeq, kdf_body);
    unsigned int block = 0;
    const int st = pbes2_cipher(enc, cipher, iv, &block);
    if (st)
        return st;
    seq.append(kdf);
    seq.append(enc);
    out.wrap(kTagSeq, seq);
    return out.err();
}

/* Runs the PBE object in the encrypt direction over plain into out (room for
 * plain_len plus a block). */
int pbe_encrypt(R_CR_CTX *cctx, int32_t scheme, const R_ITEM &password, const R_ITEM &salt, uint32_t iter, int32_t prf,
                int32_t cipher, R_ITEM *iv, const unsigned char *plain, unsigned int plain_len, unsigned char *out,
                unsigned int *out_len)
{
    R_CR *cr = nullptr;
    R_ITEM pw = password, s = salt;
    int st = R_CR_new(cctx, R_CR_CLASS_CIPHER, scheme, 0, &cr);
    if (!st)
        st = R_CR_set_info(cr, R_CR_INFO_ID_KDF_PASSWORD, &pw);
    if (!st)
        st = R_CR_set_info(cr, R_CR_INFO_ID_KDF_SALT, &s);
    if (!st)
        st = R_CR_set_info(cr, R_CR_INFO_ID_KDF_ITERATIONS, &iter);
    // As in pbe_decrypt(), the PRF, the cipher and the IV apply to PBES2 alone; a PBES1 scheme
    // derives its IV from the password.
    if (!st && scheme == kIdPbes2) {
        st = R_CR_set_info(cr, R_CR_INFO_ID_PBE_PRF, &prf);
        if (!st)
            st = R_CR_set_info(cr, R_CR_INFO_ID_PBE_CIPHER, &cipher);
    }
    if (!st)
        st = R_CR_cipher_encrypt_init(cr, nullptr, scheme == kIdPbes2 ? iv : nullptr);
    // *out_len comes in as the room in out and changes to the bytes written only on success. What
    // the update used is subtracted to get the room for the final block.
    unsigned int n = *out_len, m = 0;
    if (!st)
        st = R_CR_cipher_update(cr, plain, plain_len, out, &n);
    if (!st) {
        m = *out_len - n;
        st = R_CR_cipher_final(cr, out + n, &m);
    }
    if (!st)
        *out_len = n + m;
    R_CR_free(cr);
    return st;
}

/* Writes the key in the clear as EncryptedPrivateKeyInfo under its password
 * (R_PKEY_INFO_ID_PBE_PASSWORD): PBES2 with PBKDF2 (PRF R_PKEY_INFO_ID_PBE_PRF, default HMAC-SHA256) and the cipher
 * R_PKEY_INFO_ID_PBE_CIPHER (default AES-256-CBC), or PBES1 when R_PKEY_INFO_ID_PBE_CIPHER names a PBES1 scheme; the
 * iteration count R_PKEY_INFO_ID_PBE_ITERATIONS (default 2048); a fresh salt (unless R_PKEY_INFO_ID_PBE_SALT holds
 * one) and a fresh IV on every write. The plain encoding is wiped. */
int encrypt_pkcs8(Der &d, R_PKEY *key)
{
    R_ITEM password = {0, nullptr}, given_salt = {0, nullptr};
    // An empty password is refused as well as a missing one. The status matters: ri_pkey_encode()
    // returns it at once and does not go on to another codec.
    if (get_bytes(key, R_PKEY_INFO_ID_PBE_PASSWORD, &password) || !password.data || !password.len) {
        d.fail(R_ERROR_PASSWORD_REQUIRED);
        return d.err();
    }
    int32_t cipher = 0, prf = 0, iter = 0;
    int st = item_int(key, R_PKEY_INFO_ID_PBE_CIPHER, kDefaultPbeCipher, &cipher);
    if (!st)
        st = item_int(key, R_PKEY_INFO_ID_PBE_PRF, kDefaultPbePrf, &prf);
    if (!st)
        st = item_int(key, R_PKEY_INFO_ID_PBE_ITERATIONS, static_cast<int32_t>(kDefaultPbeIterations), &iter);
    // The count is signed, so it is checked before the casts further down. The limit is the
    // reader's own, so a key written here can be read back.
    if (!st && (iter <= 0 || static_cast<uint32_t>(iter) > kMaxPbeIterations))
        st = R_ERROR_BAD_VALUE;
    // The last arc doubles as a flag: nonzero means that the id set as the cipher is really a
    // PBES1 scheme. The scheme is then that id itself, and the PRF and IV steps are skipped.
    const unsigned char pbes1 = last_arc(kPbes1Oids, sizeof kPbes1Oids / sizeof kPbes1Oids[0], cipher);
    const int32_t scheme = pbes1 ? cipher : kIdPbes2;
    get_bytes(key, R_PKEY_INFO_ID_PBE_SALT, &given_salt);
    // The PBES1 parameters have a salt of exactly eight octets, so a supplied one of another
    // length is refused. PBES2 sets no such length.
    if (!st && pbes1 && given_salt.data && given_salt.len != kPbes1SaltLen)
        st = R_ERROR_BAD_VALUE;
    // plain receives the private key in the clear. It is a Der, whose destructor clears its
    // memory, so every way out of this function wipes it.
    Der plain(d.mem()), params(d.mem()), alg(d.mem()), body(d.mem());
    if (!st)
        st = encode_pkcs8(plain, key);
    R_LIB_CTX *lib = nullptr;
    R_CR_CTX *cctx = nullptr;
    if (!st)
        st = R_PKEY_CTX_get_info(key->ctx, R_PKEY_CTX_INFO_ID_LIB_CTX, &lib);
    if (!st)
        st = R_CR_CTX_new_ef(lib, key->mem, &cctx);
    unsigned char salt_buf[kPbes2SaltLen], iv_buf[kMaxPbeBlock];
    R_ITEM salt = given_salt;
    if (!st && !salt.data) {
        salt = R_ITEM{pbes1 ? kPbes1SaltLen : kPbes2SaltLen, salt_buf};
        st = random_fill(cctx, salt_buf, salt.len);
    }
    unsigned int block = 8;
    if (!st && !pbes1) {
        // The probe builder stays empty; this call finds out the block length and rejects an
        // unsupported cipher before random bytes are drawn for the IV.
        Der probe(d.mem());
        st = pbes2_cipher(probe, cipher, nullptr, &block);
        if (!st)
            st = random_fill(cctx, iv_buf, block);
    }
    if (!st) {
        if (pbes1) {
            Der p(d.mem());
            p.tlv(kTagOctets, salt.data, salt.len);
            p.small_int(static_cast<uint32_t>(iter));
            params.wrap(kTagSeq, p);
            st = params.err();
        } else {
            st = pbes2_params(params, salt, static_cast<uint32_t>(iter), prf, cipher, iv_buf);
        }
    }
    unsigned char *enc = nullptr;
    // Padding adds between one octet and a full block: 100 octets grow to 112 with a 16-octet
    // block, within the 116 reserved here.
    const unsigned int room = static_cast<unsigned int>(plain.len()) + kMaxPbeBlock;
    if (!st)
        st = R_MEM_alloc(key->mem, room, reinterpret_cast<void **>(&enc));
    unsigned int enc_len = room;
    R_ITEM iv = {block, iv_buf};
    if (!st)
        st = pbe_encrypt(cctx, scheme, password, salt, static_cast<uint32_t>(iter), prf, cipher, &iv, plain.data(),
                         static_cast<unsigned int>(plain.len()), enc, &enc_len);
    if (!st) {
        Der o(d.mem());
        if (pbes1) {
            o.raw(kOidPkcs1_5, sizeof kOidPkcs1_5);
            o.raw(&pbes1, 1);
        } else {
            o.raw(kOidPbes2, sizeof kOidPbes2);
        }
        // params is already a complete SEQUENCE, so it is appended behind the OID and not wrapped
        // again. The result has the same shape that decode_encrypted() takes apart.
        alg.wrap(kTagOid, o);
        alg.append(params);
        body.wrap(kTagSeq, alg);
        body.tlv(kTagOctets, enc, enc_len);
        d.wrap(kTagSeq, body);
        st = d.err();
    }
    if (enc)
        R_MEM_clear_free(key->mem, enc, room);
    R_CR_CTX_free(cctx);
    // Steps that failed outside the builder have left no error in d, so the status is put there;
    // one already recorded is kept.
    if (st && !d.err())
        d.fail(st);
    return d.err();
}

int decode_traditional_private(R_PKEY *key, In *in)
{
    Fields f;
    int st = 0;
    // RSA, DSA and DH structures are bare runs of INTEGERs that do not say which type they are, so
    // the key must already have its type. A key of no fixed type is tried as EC, and takes that
    // type only if the structure parsed.
    switch (type_of(key)) {
    case R_PKEY_TYPE_RSA: st = rsa_private_decode(in, &f, false); break;
    case R_PKEY_TYPE_DSA: st = take_int_sequence(in, true, {32, 33, 34, 35, 36}, &f); break;
    case R_PKEY_TYPE_DH: st = take_int_sequence(in, false, {1, 6, 2, 3, 4}, &f); break;
    case R_PKEY_TYPE_ANY:
    case R_PKEY_TYPE_ECC:
        st = ec_private_decode(in, &f);
        if (!st)
            st = retype(key, R_PKEY_TYPE_ECC);
        break;
    default: return R_ERROR_NOT_SUPPORTED;
    }
    return st ? st : f.store(key);
}

int decode_traditional_public(R_PKEY *key, In *in)
{
    Fields f;
    int st = 0;
    switch (type_of(key)) {
    case R_PKEY_TYPE_RSA: {
        // Tries the plain public structure on a copy, so that the input is still at its start if
        // the second reading is needed.
        In copy = *in;
        In s;
        st = take(&copy, kTagSeq, &s);
        // Passes exactly the first element, header included, since the decoder takes the SEQUENCE
        // itself. With 300 bytes of input and 30 left after the element, that is the first 270.
        if (!st)
            st = rsa_public_decode(key, In{in->p, in->n - copy.n}, &f);
        if (!st) {
            *in = copy;
        } else {
            /* The public half of an RSAPrivateKey. */
            f = Fields();
            // Runs on fresh fields, so nothing from the failed attempt is stored. This reader
            // moves the input itself, which is why the copy is not assigned back here.
            st = rsa_private_decode(in, &f, true);
        }
        break;
    }
    case R_PKEY_TYPE_DSA: st = take_int_sequence(in, false, {32, 33, 34, 35}, &f); break;
    case R_PKEY_TYPE_DH: st = take_int_sequence(in, false, {1, 6, 2, 3}, &f); break;
    default: return R_ERROR_NOT_SUPPORTED;
    }
    return st ? st : f.store(key);
}

int decode_params(R_PKEY *key, In *in)
{
    Fields f;
    int st = 0;
    int type = type_of(key);
    switch (type) {
    case R_PKEY_TYPE_DSA:
    case R_PKEY_TYPE_DSAPARAMS: st = dss_parms_decode(in, &f); break;
    case R_PKEY_TYPE_DH: {
        /* PKCS#3 first, then X9.42. */
        In copy = *in;
        // Both layouts begin with the same two numbers. With a 20-octet third INTEGER the PKCS#3
        // reading fails on its 32-bit limit, and the second pass reads it as field 6. The fields
        // and the cursor must both be reset, as the first pass may have changed them.
        st = dh_params_decode(&copy, &f, false);
        if (st) {
            f = Fields();
            copy = *in;
            st = dh_params_decode(&copy, &f, true);
        }
        if (!st)
            *in = copy;
        break;
    }
    case R_PKEY_TYPE_ANY:
    case R_PKEY_TYPE_ECC:
    case R_PKEY_TYPE_ECCPARAMS:
        st = ec_params_decode(in, &f);
        // A key that held only parameters, or had no type yet, becomes an EC key here so that the
        // fields can be stored.
        if (!st)
            st = retype(key, R_PKEY_TYPE_ECC);
        break;
    default: return R_ERROR_NOT_SUPPORTED;
    }
    return st ? st : f.store(key);
}

/* A codec function over the Der builder: the length alone without a
 * buffer, else the DER written (too small: R_ERROR_BUFFER_TOO_SMALL with
 * the length reported). */
template <int (*F)(Der &, R_PKEY *)>
int encode_with(R_PKEY *key, unsigned int size, unsigned char *buf, unsigned int *out_len)
{
    // A null buffer is allowed and asks for the length, so only the key and the length pointer are
    // required. Each call builds the whole encoding, so asking for the length and then writing
    // runs F twice.
    if (!key || !out_len)
        return R_ERROR_NULL_ARG;
    Der d(key->mem);
    const int st = F(d, key);
    if (st)
        return st;
    if (d.len() > kMaxDer)
        return R_ERROR_BAD_LENGTH;
    *out_len = static_cast<unsigned int>(d.len());
    if (!buf)
        return 0;
    // The length was reported just above, so a caller with too small a buffer knows how much to
    // bring on the next call.
    if (size < d.len())
        return R_ERROR_BUFFER_TOO_SMALL;
    std::memcpy(buf, d.data(), d.len());
    return 0;
}

template <int (*F)(R_PKEY *, In *)>
int decode_with(R_PKEY *key, unsigned int len, const unsigned char *data, unsigned int *consumed)
{
    if (!key || !data)
        return R_ERROR_NULL_ARG;
    In in = {data, len};
    const int st = F(key, &in);
    // An encrypted key counts as read: its bytes were consumed, so the count is given for that
    // status as well. On other failures *consumed is left alone.
    if ((st == 0 || st == R_PKEY_STATUS_ENCRYPTED) && consumed)
        *consumed = static_cast<unsigned int>(len - in.n);
    return st;
}

const R_PKEY_ENCODER kEncTraditionalPublic = {1, encode_with<encode_traditional_public>};
const R_PKEY_ENCODER kEncTraditionalPrivate = {1, encode_with<encode_traditional_private>};
const R_PKEY_ENCODER kEncSpki = {1, encode_with<encode_spki>};
const R_PKEY_ENCODER kEncPkcs8 = {1, encode_with<encode_pkcs8>};
const R_PKEY_ENCODER kEncEncrypted = {1, encode_with<encode_encrypted>};
const R_PKEY_ENCODER kEncParams = {1, encode_with<encode_params>};
const R_PKEY_DECODER kDecTraditionalPublic = {1, decode_with<decode_traditional_public>};
const R_PKEY_DECODER kDecTraditionalPrivate = {1, decode_with<decode_traditional_private>};
const R_PKEY_DECODER kDecSpki = {1, decode_with<decode_spki>};
const R_PKEY_DECODER kDecPkcs8 = {1, decode_with<decode_pkcs8>};
const R_PKEY_DECODER kDecEncrypted = {1, decode_with<decode_encrypted>};
const R_PKEY_DECODER kDecParams = {1, decode_with<decode_params>};

constexpr uint32_t kTrad = R_PKEY_CODEC_TRADITIONAL, kP8 = R_PKEY_CODEC_PKCS8, kSpki = R_PKEY_CODEC_SPKI,
                   kEnc = R_PKEY_CODEC_PKCS8_ENCRYPTED, kExtra = R_PKEY_CODEC_EXTRA;
// A reader with kAny also serves a key that has no type yet. The traditional RSA, DSA and DH
// readers do without it, because their structures cannot be parsed without knowing the type.
constexpr uint32_t kAny = R_PKEY_BIT_ANY, kRsa = R_PKEY_BIT_RSA, kDsa = R_PKEY_BIT_DSA, kDh = R_PKEY_BIT_DH,
                   kEc = R_PKEY_BIT_EC;

#define CODEC_ITEM(name, sub, id, impl)                                                              \
    const R_RES_ITEM name = {R_PKEY_RES_TYPE,           (sub),   (id),   0, &r_res_provider_default, \
                             r_res_item_method_default, nullptr, &(impl)}

/* Each (operation, format, key types) of the built-in codecs. A request
 * takes the first codec whose id holds all its bits, so the encrypted
 * PKCS#8 reader, whose id holds the bits of the other private formats
 * too, comes last. */
CODEC_ITEM(kRsaPubOut, R_PKEY_RES_PUBLIC_TO_DER, kTrad | kRsa, kEncTraditionalPublic);
CODEC_ITEM(kRsaSpkiOut, R_PKEY_RES_PUBLIC_TO_DER, kSpki | kRsa, kEncSpki);
CODEC_ITEM(kRsaPrivOut, R_PKEY_RES_PRIVATE_TO_DER, kTrad | kRsa, kEncTraditionalPrivate);
CODEC_ITEM(kRsaP8Out, R_PKEY_RES_PRIVATE_TO_DER, kP8 | kRsa, kEncPkcs8);
CODEC_ITEM(kRsaPubIn, R_PKEY_RES_PUBLIC_FROM_DER, kTrad | kRsa, kDecTraditionalPublic);
CODEC_ITEM(kRsaSpkiIn, R_PKEY_RES_PUBLIC_FROM_DER, kSpki | kRsa | kAny, kDecSpki);
CODEC_ITEM(kRsaPrivIn, R_PKEY_RES_PRIVATE_FROM_DER, kTrad | kRsa, kDecTraditionalPrivate);
CODEC_ITEM(kRsaP8In, R_PKEY_RES_PRIVATE_FROM_DER, kP8 | kRsa | kAny, kDecPkcs8);
CODEC_ITEM(kDsaPubOut, R_PKEY_RES_PUBLIC_TO_DER, kTrad | kDsa, kEncTraditionalPublic);
CODEC_ITEM(kDsaSpkiOut, R_PKEY_RES_PUBLIC_TO_DER, kSpki | kDsa, kEncSpki);
CODEC_ITEM(kDsaPrivOut, R_PKEY_RES_PRIVATE_TO_DER, kTrad | kDsa, kEncTraditionalPrivate);
CODEC_ITEM(kDsaP8Out, R_PKEY_RES_PRIVATE_TO_DER, kP8 | kDsa, kEncPkcs8);
CODEC_ITEM(kDsaParamsOut, R_PKEY_RES_PARAMS_TO_DER, kTrad | kDsa, kEncParams);
CODEC_ITEM(kDsaPubIn, R_PKEY_RES_PUBLIC_FROM_DER, kTrad | kDsa, kDecTraditionalPublic);
CODEC_ITEM(kDsaSpkiIn, R_PKEY_RES_PUBLIC_FROM_DER, kSpki | kDsa | kAny, kDecSpki);
CODEC_ITEM(kDsaPrivIn, R_PKEY_RES_PRIVATE_FROM_DER, kTrad | kDsa, kDecTraditionalPrivate);
CODEC_ITEM(kDsaP8In, R_PKEY_RES_PRIVATE_FROM_DER, kP8 | kDsa | kAny, kDecPkcs8);
CODEC_ITEM(kDsaParamsIn, R_PKEY_RES_PARAMS_FROM_DER, kExtra | kTrad | kDsa, kDecParams);
CODEC_ITEM(kDhPubOut, R_PKEY_RES_PUBLIC_TO_DER, kTrad | kDh, kEncTraditionalPublic);
CODEC_ITEM(kDhSpkiOut, R_PKEY_RES_PUBLIC_TO_DER, kSpki | kDh, kEncSpki);
CODEC_ITEM(kDhPrivOut, R_PKEY_RES_PRIVATE_TO_DER, kTrad | kDh, kEncTraditionalPrivate);
CODEC_ITEM(kDhP8Out, R_PKEY_RES_PRIVATE_TO_DER, kP8 | kDh, kEncPkcs8);
CODEC_ITEM(kDhParamsOut, R_PKEY_RES_PARAMS_TO_DER, kTrad | kDh, kEncParams);
CODEC_ITEM(kDhPubIn, R_PKEY_RES_PUBLIC_FROM_DER, kTrad | kDh, kDecTraditionalPublic);
CODEC_ITEM(kDhSpkiIn, R_PKEY_RES_PUBLIC_FROM_DER, kSpki | kDh | kAny, kDecSpki);
CODEC_ITEM(kDhPrivIn, R_PKEY_RES_PRIVATE_FROM_DER, kTrad | kDh, kDecTraditionalPrivate);
CODEC_ITEM(kDhP8In, R_PKEY_RES_PRIVATE_FROM_DER, kP8 | kDh | kAny, kDecPkcs8);
CODEC_ITEM(kDhParamsIn, R_PKEY_RES_PARAMS_FROM_DER, kTrad | kDh, kDecParams);
/* An EC public key has no structure of its own: the traditional form is
 * the public key info. */
CODEC_ITEM(kEcSpkiOut, R_PKEY_RES_PUBLIC_TO_DER, kSpki | kTrad | kEc, kEncSpki);
CODEC_ITEM(kEcPrivOut, R_PKEY_RES_PRIVATE_TO_DER, kTrad | kEc, kEncTraditionalPrivate);
CODEC_ITEM(kEcP8Out, R_PKEY_RES_PRIVATE_TO_DER, kP8 | kEc, kEncPkcs8);
CODEC_ITEM(kEcParamsOut, R_PKEY_RES_PARAMS_TO_DER, kTrad | kEc, kEncParams);
CODEC_ITEM(kEcSpkiIn, R_PKEY_RES_PUBLIC_FROM_DER, kSpki | kTrad | kEc | kAny, kDecSpki);
CODEC_ITEM(kEcP8In, R_PKEY_RES_PRIVATE_FROM_DER, kP8 | kEc | kAny, kDecPkcs8);
CODEC_ITEM(kEcPrivIn, R_PKEY_RES_PRIVATE_FROM_DER, kExtra | kTrad | kEc | kAny, kDecTraditionalPrivate);
CODEC_ITEM(kEcParamsIn, R_PKEY_RES_PARAMS_FROM_DER, kTrad | kEc | kAny, kDecParams);
CODEC_ITEM(kEncryptedOut, R_PKEY_RES_PRIVATE_TO_DER, kEnc | kRsa | kDsa | kDh | kEc | kAny, kEncEncrypted);
CODEC_ITEM(kEncryptedIn, R_PKEY_RES_PRIVATE_FROM_DER, kEnc | kP8 | kTrad | kRsa | kDsa | kDh | kEc | kAny,
           kDecEncrypted);
#undef CODEC_ITEM

/* The formats a part is read or written in, in the order they are tried:
 * {format kind, part}. */
struct Step {
    int kind;
    int part;
};
// The first format that parses wins, so the order is part of the behaviour. The two PKCS#8 forms
// do not get confused: inside the outer SEQUENCE one starts with an INTEGER and the other with a
// SEQUENCE.
const Step kReadOrder[] = {
    {R_PKEY_FORMAT_PKCS8, R_PKEY_PART_PRIVATE},          {R_PKEY_FORMAT_PKCS8_ENCRYPTED, R_PKEY_PART_PRIVATE},
    {R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PRIVATE},    {R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PUBLIC},
    {R_PKEY_FORMAT_PUBLIC_KEY_INFO, R_PKEY_PART_PUBLIC}, {R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PARAMS},
};
const Step kWriteOrder[] = {
    {R_PKEY_FORMAT_PKCS8_ENCRYPTED, R_PKEY_PART_PRIVATE}, {R_PKEY_FORMAT_PKCS8, R_PKEY_PART_PRIVATE},
    {R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PRIVATE},     {R_PKEY_FORMAT_PUBLIC_KEY_INFO, R_PKEY_PART_PUBLIC},
    {R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PUBLIC},      {R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PARAMS},
};

// The public format constants are separate from the codec id bits, and this maps one to the other.
// Anything not listed is looked up as traditional.
uint32_t format_bits(int kind)
{
    switch (kind) {
    case R_PKEY_FORMAT_PKCS8: return kP8;
    case R_PKEY_FORMAT_PUBLIC_KEY_INFO: return kSpki;
    case R_PKEY_FORMAT_PKCS8_ENCRYPTED: return kEnc;
    default: return kTrad;
    }
}

int codec_subtype(int part, bool write)
{
    switch (part) {
    case R_PKEY_PART_PRIVATE: return write ? R_PKEY_RES_PRIVATE_TO_DER : R_PKEY_RES_PRIVATE_FROM_DER;
    case R_PKEY_PART_PUBLIC: return write ? R_PKEY_RES_PUBLIC_TO_DER : R_PKEY_RES_PUBLIC_FROM_DER;
    default: return write ? R_PKEY_RES_PARAMS_TO_DER : R_PKEY_RES_PARAMS_FROM_DER;
    }
}

/* The codec of a step for this key: its implementation, or 10011 when no
 * codec serves the key's type in that format. */
int step_codec(R_PKEY *key, const Step &s, bool write, const void **impl)
{
    // The type bit is combined with the format bit into one request, and a codec has to hold both.
    // A key type without a bit cannot be served at all.
    uint32_t type_bit = 0;
    if (ri_pkey_type_bits(key->method->type, &type_bit))
        return R_ERROR_NOT_SUPPORTED;
    const int st =
        ri_pkey_find_codec_filtered(key, codec_subtype(s.part, write), format_bits(s.kind) | type_bit, impl, nullptr);
    // Finding no codec becomes R_ERROR_NOT_SUPPORTED, while other failures of the search keep
    // their own status.
    return st == R_ERROR_NOT_FOUND ? R_ERROR_NOT_SUPPORTED : st;
}

}  // namespace

extern "C" {

const R_RES_ITEM *const *r_pkey_codec_items(void)
{
    // The null entry ends the list. The order counts: an untyped key asking for a traditional
    // private reader matches kEcPrivIn before it reaches kEncryptedIn, which holds the same bits.
    // A new codec must go before the encrypted pair.
    static const R_RES_ITEM *const items[] = {
        /* DSA, DH, RSA and EC, then the encrypted PKCS#8 codecs of every
         * type: the built-in list's order */
        &kDsaPubOut,        &kDsaSpkiOut,   &kDsaPrivOut,
        &kDsaP8Out,         &kDsaParamsOut, &kDsaPubIn,
        &kDsaSpkiIn,        &kDsaPrivIn,    &kDsaP8In,
        &kDsaParamsIn,      &kDhPubOut,     &kDhSpkiOut,
        &kDhPrivOut,        &kDhP8Out,      &kDhParamsOut,
        &kDhPubIn,          &kDhSpkiIn,     &kDhPrivIn,
        &kDhP8In,           &kDhParamsIn,   &kRsaPubOut,
        &kRsaSpkiOut,       &kRsaPrivOut,   &kRsaP8Out,
        &kRsaPubIn,         &kRsaSpkiIn,    &kRsaPrivIn,
        &kRsaP8In,          &kEcSpkiOut,    &kEcP8Out,
        &kEcPrivOut,        &kEcParamsOut,  &kEcSpkiIn,
        &kEcPrivIn,         &kEcP8In,       &kEcParamsIn,
        &kEncryptedOut,     &kEncryptedIn,  &r_pkey_ec_match_item,
        &r_pkey_print_item, nullptr,
    };
    return items;
}

int ri_pkey_find_codec_filtered(R_PKEY *key, int subtype, uint32_t id, const void **impl, const void *data)
{
    if (!key || !impl)
        return R_ERROR_NULL_ARG;
    /* A key that names its provider is served by that provider's codecs
     * alone. */
    R_ITEM provider = {0, nullptr};
    // Zero means that the key names a provider and the filter applies; not found means that the
    // search is unrestricted. Any other status is a real failure and ends the search.
    const int named = key->method->get_info(key, R_PKEY_INFO_ID_PROVIDER, &provider, 0);
    if (named && named != R_ERROR_NOT_FOUND)
        return named;
    const R_RES_FILTER_PAIR filter = {&r_res_filter_provider, &provider};
    const R_RES_REQUEST req = {R_PKEY_RES_TYPE, subtype, id, data, named ? 0u : 1u, named ? nullptr : &filter};
    R_RES_CAND_LIST stack_list;
    r_res_cand_init(&stack_list);
    // The search receives the address of this pointer and may replace it, so the code afterwards
    // goes through list and compares it with the stack object to know what to release.
    R_RES_CAND_LIST *list = &stack_list;
    int st = ri_pkey_ctx_find_resource(key->ctx, &req, key->mem, &list);
    // A search that succeeds with no candidates is turned into not found, which also protects the
    // access to the first candidate below.
    if (st == R_ERROR_NONE && list->count == 0)
        st = R_ERROR_NOT_FOUND;
    if (st == R_ERROR_NONE)
        st = R_RES_ITEM_get_impl(r_res_cand_items(list)[0], impl);
    if (st == R_ERROR_NONE && !*impl)
        st = R_ERROR_NOT_SUPPORTED;
    if (st == R_ERROR_NONE || list != &stack_list)
        r_res_cand_free(list, &stack_list, key->mem);
    return st;
}

int ri_pkey_encode(R_PKEY *key, int format, int parts, unsigned char *out, size_t size, size_t *len)
{
    if (!key || !len)
        return R_ERROR_NULL_ARG;
    // This is the answer when no step fits. Once steps have been tried, the status of the last one
    // is returned instead.
    int st = R_ERROR_NOT_SUPPORTED;
    for (const Step &s : kWriteOrder) {
        // The format must match exactly here, whereas parts is a mask. With several parts
        // requested, the first step in write order that succeeds decides which one is written.
        if (s.kind != format || !(s.part & parts))
            continue;
        const void *impl = nullptr;
        if ((st = step_codec(key, s, true, &impl)) != 0)
            continue;
        const R_PKEY_ENCODER *enc = static_cast<const R_PKEY_ENCODER *>(impl);
        unsigned int n = 0;
        // Encoders take an unsigned int, so a larger room is capped and not truncated; a cast
        // alone could turn a huge buffer into a tiny one.
        const unsigned int room = size > UINT32_MAX ? UINT32_MAX : static_cast<unsigned int>(size);
        st = enc->encode(key, room, out, &n);
        // Returned at once so that the caller learns that a password is missing; trying further
        // steps could replace this status with a less useful one.
        if (st == R_ERROR_PASSWORD_REQUIRED)
            return st;
        // A buffer that is too small ends the search too: the codec was the right one, and its
        // length is what the caller needs.
        if (st == 0 || st == R_ERROR_BUFFER_TOO_SMALL) {
            *len = n;
            return st;
        }
    }
    return st;
}

int ri_pkey_decode(R_PKEY *key, int format_mask, int parts, const unsigned char *data, size_t len, size_t *consumed)
{
    if (!key || !data)
        return R_ERROR_NULL_ARG;
    if (!len)
        return R_ERROR_BAD_LENGTH;
    // Decoders take the length as an unsigned int, so longer input is refused before the cast
    // below could shorten it.
    if (len > UINT32_MAX)
        return R_ERROR_BAD_LENGTH;
    for (const Step &s : kReadOrder) {
        // A mask of zero admits every format. Otherwise all bits of the mask must be present in
        // the step's format, not just one of them.
        if ((format_mask && (s.kind & format_mask) != format_mask) || !(s.part & parts))
            continue;
        const void *impl = nullptr;
        if (step_codec(key, s, false, &impl) != 0)
            continue;
        const R_PKEY_DECODER *dec = static_cast<const R_PKEY_DECODER *>(impl);
        unsigned int used = 0;
        // A failed decoder only means that the data is not in this format, so its status is
        // dropped and the next step gets the same bytes from the start. When none succeeds, the
        // caller sees R_ERROR_NOT_SUPPORTED.
        const int st = dec->decode(key, static_cast<unsigned int>(len), data, &used);
        if (st == 0 || st == R_PKEY_STATUS_ENCRYPTED) {
            if (consumed)
                *consumed = used;
            return st;
        }
    }
    return R_ERROR_NOT_SUPPORTED;
}

int R_PKEY_to_binary(R_PKEY *key, int format, int parts, unsigned int size, unsigned char *buffer,
                     unsigned int *out_len)
{
    if (!key || !out_len)
        return R_ERROR_NULL_ARG;
    size_t n = 0;
    const int st = ri_pkey_encode(key, format, parts, buffer, size, &n);
    // The length is passed on for a buffer that is too small as well; on other errors the caller's
    // value stays as it was.
    if (st == 0 || st == R_ERROR_BUFFER_TOO_SMALL)
        *out_len = static_cast<unsigned int>(n);
    return st;
}

int R_PKEY_from_binary_ef(R_PKEY_CTX *ctx, R_MEM *mem, int flags, int key_type, unsigned int len,
                          const unsigned char *data, unsigned int *consumed, R_PKEY **out)
{
    return ri_pkey_from_binary(ctx, mem, flags, R_PKEY_PART_ALL, key_type, len, data, consumed, out);
}

int ri_pkey_from_binary(R_PKEY_CTX *ctx, R_MEM *mem, int flags, int parts, int key_type, unsigned int len,
                        const unsigned char *data, unsigned int *consumed, R_PKEY **out)
{
    if (!ctx || !data || !out)
        return R_ERROR_NULL_ARG;
    if (!len)
        return R_ERROR_BAD_LENGTH;
    // A key handed in through *out is filled in place; with a null one a new key is made. The flag
    // keeps track of who owns it when the decoding fails.
    R_PKEY *key = *out;
    const bool made = key == nullptr;
    int st = 0;
    if (made && (st = R_PKEY_new_ef(ctx, mem, key_type, &key)) != 0)
        return st;
    size_t used = 0;
    // The low eight bits of flags are the format mask, and zero there means that any format is
    // tried.
    st = ri_pkey_decode(key, flags & 0xff, parts, data, len, &used);
    /* An encrypted PKCS#8 key given a password (R_PKEY_INFO_ID_PBE_PASSWORD) before it is read is
     * decrypted here; without one it stays in its encrypted form. */
    if (st == R_PKEY_STATUS_ENCRYPTED)
        st = decrypt_pkcs8(key);
    /* PKCS#8 carries the private value of a DH or DSA key alone: its public
     * value is computed here so that the key answers and writes it */
    if (st == 0)
        st = ri_pkey_fill_public_value(key);
    if (st == 0) {
        int32_t named = 0;
        /* A decoded DH key equal to a named group is marked as that group;
         * its fields stay as decoded so that it encodes as it was read. */
        if (key->method->type == R_PKEY_TYPE_DH && key->method->ctrl(key, R_PKEY_CTRL_MATCH_NAMED, 0, &named) == 0)
            ri_pkey_note_named_params(key, named);
    }
    // A key made here is deleted on failure and *out stays null, while a key the caller supplied
    // remains the caller's. An encrypted key is not a failure: it is handed back with its status,
    // so that status must not be read as an absence of a key.
    if (st != 0 && st != R_PKEY_STATUS_ENCRYPTED) {
        if (made)
            R_PKEY_delete(&key);
        return st;
    }
    if (consumed)
        *consumed = static_cast<unsigned int>(used);
    *out = key;
    return st;
}

}  // extern "C"
