// Password-based protection of PKCS#12 files: the DER helpers, password
// forms, the RFC 7292 key derivation, the PBE algorithm table and the
// encryption and decryption of safes and keys under it.
#include <string.h>

#include <algorithm>
#include <atomic>

#include "crypto_kernel/r_ck_seam.h"
#include "r_alg_params.h"
#include "r_rand.h"
#include "r_skey.h"
#include "source/common/module/pkcs12/r_p12_int.h"

namespace p12 {

// ---- DER ------------------------------------------------------------------
// Files from other producers carry lengths in long or padded forms, so the
// length form is taken as written; identifiers stay one octet.
constexpr r_der::Rules kFileRules = r_der::kStrict.with_non_minimal_lengths().with_one_octet_tags();

// Reads the element at the front of the remaining bytes and steps over it. On a malformed element
// it returns false with the cursor and *out untouched. The Tlv points into the reader's buffer and
// copies nothing, so that buffer must outlive it.
bool Reader::next(Tlv *out)
{
    r_der::Elem e;
    if (r_der::read_elem(p_, n_, kFileRules, &e) != r_der::Status::kOk)
        return false;
    // The first byte is the whole identifier, as kFileRules admits one-octet tags only. It and
    // out->whole must be taken before p_ moves on.
    out->tag = p_[0];
    out->val = e.body;
    out->len = e.len;
    out->whole = p_;
    out->whole_len = e.total();
    p_ += e.total();
    n_ -= e.total();
    return true;
}

// Takes an INTEGER from 0 to 0x7fffffff and leaves *out alone on failure. Leading zero octets are
// tolerated: 00 00 05 reads as 5, and five octets are enough for 00 7f ff ff ff.
bool der_uint(const Tlv &t, int64_t *out)
{
    if (t.tag != kTagInt || t.len == 0 || t.len > 5)
        return false;
    if (t.val[0] & 0x80)
        return false;  // negative
    // Five octets with the top bit clear come to at most 0x7fffffffff, so the shifts cannot
    // overflow 64 bits and the range can be tested after the loop.
    int64_t v = 0;
    for (size_t i = 0; i < t.len; ++i)
        v = (v << 8) | t.val[i];
    if (v > 0x7fffffff)
        return false;
    *out = v;
    return true;
}

// Appends one element to whatever *out already holds, so nested structures are built from the
// inside out: the body first, then its wrapper. With n == 0 nothing is read from v, which may then
// be null, as for a NULL element.
void put_tlv(Bytes *out, uint8_t tag, const uint8_t *v, size_t n)
{
    uint8_t h[r_der::kMaxHeader];
    h[0] = tag;
    append(out, h, 1 + r_der::encode_length(n, h + 1));
    if (n)
        append(out, v, n);
}

// Collects the octets lowest first and then reverses them. 300 (0x12c) gives 2c 01 and is written
// as 02 02 01 2c. The do loop runs at least once, so 0 still gets its one content octet.
void put_uint(Bytes *out, uint32_t v)
{
    uint8_t b[5];
    int k = 0;
    do {
        b[k++] = static_cast<uint8_t>(v);
        v >>= 8;
    } while (v);
    // A set top bit would make the INTEGER negative, so a zero octet goes in front: 128 becomes 00
    // 80. This is why the buffers hold five octets for a 32-bit value.
    if (b[k - 1] & 0x80)
        b[k++] = 0;
    uint8_t be[5];
    for (int i = 0; i < k; ++i)
        be[i] = b[k - 1 - i];
    put_tlv(out, kTagInt, be, static_cast<size_t>(k));
}

// Folds the difference of each byte pair into one accumulator with no early exit, so the time
// taken does not tell where the first mismatch lies; volatile keeps the loop from being cut short.
// The caller must have compared the lengths already, and n == 0 counts as equal.
bool ct_equal(const uint8_t *a, const uint8_t *b, size_t n)
{
    volatile uint8_t acc = 0;
    for (size_t i = 0; i < n; ++i)
        acc = static_cast<uint8_t>(acc | (a[i] ^ b[i]));
    return acc == 0;
}

// Fills *out with n random bytes, asking again for the remainder when the generator delivers fewer
// than requested. After an error *out still has n bytes, only partly random, and must not be used.
int random_bytes(const Services &s, size_t n, Bytes *out)
{
    out->assign(n, 0);
    size_t got = 0;
    while (got < n) {
        unsigned int k = 0;
        const int st = R_CR_random_bytes(s.random, static_cast<unsigned int>(n - got), out->data() + got, &k);
        if (st)
            return st;
        // Success with no bytes delivered would make the loop spin for ever, so it counts as a
        // failure.
        if (k == 0)
            return R_ERROR_FAILED;
        got += k;
    }
    return 0;
}

// ---- password forms -------------------------------------------------------
namespace {
// Text as a BMPString (RFC 7292 B.1): the UTF-16BE code units of well-formed
// UTF-8 (no overlong form, no surrogate, nothing past U+10FFFF; a character
// beyond U+FFFF as a surrogate pair) and two zero bytes at the end. False for
// text that is not well-formed UTF-8.
bool bmp_of_utf8(const Bytes &text, Bytes *out)
{
    // A decoded value below the entry for its length is an overlong form: C0 80 decodes to 0,
    // which is less than the 0x80 a two-byte form must reach.
    static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};  // by the length of a character's form
    out->clear();
    // Every byte of UTF-8 gives at most two of UTF-16: the buffer never moves.
    out->reserve(2 * text.size() + 2);
    for (size_t i = 0; i < text.size();) {
        const uint8_t lead = text[i];
        const size_t n = lead < 0x80             ? 1
                         : (lead & 0xe0) == 0xc0 ? 2
                         : (lead & 0xf0) == 0xe0 ? 3
                         : (lead & 0xf8) == 0xf0 ? 4
                                                 : 0;
        // n is 0 for a stray continuation byte or a lead of F8 and above. Comparing with the bytes
        // left, rather than adding n to i, keeps the check free of overflow; i is below the size
        // here.
        if (n == 0 || text.size() - i < n)
            return false;
        // Shifting 0x7f by the length leaves just the payload bits of the lead byte: 0x1f for two
        // bytes, 0x0f for three, 0x07 for four.
        uint32_t c = n == 1 ? lead : lead & (0x7fu >> n);
        for (size_t k = 1; k < n; ++k) {
            if ((text[i + k] & 0xc0) != 0x80)
                return false;
            c = (c << 6) | (text[i + k] & 0x3fu);
        }
        if (c < kLeast[n] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
            return false;
        if (c > 0xffff) {
            // For U+1F600 the offset is 0xF600, which gives the high unit D83D and the low unit
            // DE00. The high one is written here; the low one replaces c and goes out through the
            // code shared with ordinary characters.
            const uint32_t high = 0xd800 + ((c - 0x10000) >> 10), low = 0xdc00 + ((c - 0x10000) & 0x3ff);
            out->push_back(static_cast<uint8_t>(high >> 8));
            out->push_back(static_cast<uint8_t>(high));
            c = low;
        }
        out->push_back(static_cast<uint8_t>(c >> 8));
        out->push_back(static_cast<uint8_t>(c));
        i += n;
    }
    out->push_back(0);
    out->push_back(0);
    return true;
}

// Each byte of the text widened to two (0x00 and the byte) and two zero bytes
// at the end: the BMPString of ASCII text, and what older writers made of any
// text.
void widened(const Bytes &text, Bytes *out)
{
    out->clear();
    out->reserve(2 * text.size() + 2);
    for (uint8_t c : text) {
        out->push_back(0);
        out->push_back(c);
    }
    out->push_back(0);
    out->push_back(0);
}
}  // namespace

// Turns a password into the exact bytes a derivation takes. The ucs2 flag matters for the TEXT
// type only; BYTES pass as they are, and UCS2 input is always rewritten as big-endian with a
// terminator.
int password_form(const Password &pw, bool ucs2, Bytes *out)
{
    out->clear();
    const Bytes &b = pw.bytes;
    // These two cases come before the type is looked at, so an empty password is valid under each
    // type. No bytes and two zero bytes are kept apart because p12_kdf derives different keys from
    // them.
    if (b.empty())
        return 0;
    if (b.size() == 2 && b[0] == 0 && b[1] == 0) {
        *out = b;
        return 0;
    }
    switch (pw.type) {
    case R_PKCS12_PASSWORD_BYTES: *out = b; return 0;
    case R_PKCS12_PASSWORD_TEXT:
        // bmp_of_utf8 may have written part of its output before it fails; widened clears *out
        // first, so nothing of that attempt remains.
        if (!ucs2)
            *out = b;
        else if (!bmp_of_utf8(b, out))
            widened(b, out);
        return 0;
    case R_PKCS12_PASSWORD_UCS2: {
        if (b.size() < 2 || (b.size() & 1))
            return R_ERROR_BAD_DATA;
        // The byte order mark is required and is not part of the result. FF FE 41 00 and FE FF 00
        // 41 both become 00 41 00 00. Dropping the mark and adding the terminator leaves the
        // length equal to the input's, hence the size reserved.
        const bool le = b[0] == 0xff && b[1] == 0xfe, be = b[0] == 0xfe && b[1] == 0xff;
        if (!le && !be)
            return R_ERROR_BAD_DATA;
        out->reserve(b.size());
        for (size_t i = 2; i < b.size(); i += 2) {
            out->push_back(le ? b[i + 1] : b[i]);
            out->push_back(le ? b[i] : b[i + 1]);
        }
        out->push_back(0);
        out->push_back(0);
        return 0;
    }
    default: return R_ERROR_BAD_FORMAT;
    }
}

// Lists the distinct forms to try, the likeliest first. For the UTF-8 text C3 A9 with both flags
// set these are 00 E9 00 00, then C3 A9, then 00 C3 00 A9 00 00. For plain ASCII the last equals
// the first and is dropped.
std::vector<Bytes> password_tries(const Password &pw, bool ucs2, bool other_form)
{
    std::vector<Bytes> tries;
    // Keeps the order of the first appearance and discards repeats, so no form is tried twice.
    auto add = [&](Bytes b) {
        for (const Bytes &t : tries)
            if (t == b)
                return;
        tries.push_back(std::move(b));
    };
    Bytes first;
    // A password that cannot be put in the wanted form yields an empty list and no status, so a
    // caller has to allow for having nothing to try.
    if (password_form(pw, ucs2, &first) != 0)
        return tries;
    const bool empty_form = first.empty() || (first.size() == 2 && first[0] == 0 && first[1] == 0);
    add(first);
    // Writers disagree on whether an empty password is no bytes or just the terminator, so
    // whichever form did not come first is added as the second try.
    if (empty_form)
        add(first.empty() ? Bytes(2, 0) : Bytes());
    if (other_form) {
        Bytes second;
        if (password_form(pw, !ucs2, &second) == 0)
            add(std::move(second));
    }
    // A file whose writer widened each byte of the text where the BMPString
    // belongs (as this one did before): tried last, and only for text beyond
    // ASCII in UTF-8, whose BMPString differs.
    if (pw.type == R_PKCS12_PASSWORD_TEXT && (ucs2 || other_form) && !empty_form) {
        Bytes old;
        widened(pw.bytes, &old);
        add(std::move(old));
    }
    return tries;
}

// ---- digests --------------------------------------------------------------
namespace {
// These arrays hold the content octets of object identifiers only; put_tlv supplies the tag and
// length when one is written.
const uint8_t kMd5[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05};
const uint8_t kSha1[] = {0x2b, 0x0e, 0x03, 0x02, 0x1a};
const uint8_t kSha224[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04};
const uint8_t kSha256[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
const uint8_t kSha384[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02};
const uint8_t kSha512[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03};
const uint8_t kHmacSha1[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x07};
const uint8_t kHmacSha224[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x08};
const uint8_t kHmacSha256[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x09};
const uint8_t kHmacSha384[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x0a};
const uint8_t kHmacSha512[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x0b};
// The argument must be a real array, since sizeof on a pointer would give the wrong identifier
// length.
#define P12_OID(a)   \
    Oid              \
    {                \
        a, sizeof(a) \
    }

// One row ties a digest to its HMAC, so read_pbes2 can go from a PRF identifier to the digest and
// pbe_encrypt from the digest back to the identifier. Both test hmac_oid.n before using a row as a
// PRF, which keeps out the MD5 row with its null pointer.
struct DigestRow {
    int digest;
    int hmac;
    Oid oid;
    Oid hmac_oid;  // the PBKDF2 PRF (none for MD5)
    int len;       // the digest's (and its HMAC's) output length
};
const DigestRow kDigests[] = {
    {R_CR_ID_MD5, R_CR_ID_HMAC_MD5, P12_OID(kMd5), Oid{nullptr, 0}, 16},
    {R_CR_ID_SHA1, R_CR_ID_HMAC_SHA1, P12_OID(kSha1), P12_OID(kHmacSha1), 20},
    {R_CR_ID_SHA224, R_CR_ID_HMAC_SHA224, P12_OID(kSha224), P12_OID(kHmacSha224), 28},
    {R_CR_ID_SHA256, R_CR_ID_HMAC_SHA256, P12_OID(kSha256), P12_OID(kHmacSha256), 32},
    {R_CR_ID_SHA384, R_CR_ID_HMAC_SHA384, P12_OID(kSha384), P12_OID(kHmacSha384), 48},
    {R_CR_ID_SHA512, R_CR_ID_HMAC_SHA512, P12_OID(kSha512), P12_OID(kHmacSha512), 64},
};

const DigestRow *digest_row(int id)
{
    for (const DigestRow &r : kDigests)
        if (r.digest == id)
            return &r;
    return nullptr;
}
}  // namespace

// Returns 0 for an identifier outside the table, so 0 must not become the id of a digest.
int digest_by_oid(const Tlv &oid)
{
    for (const DigestRow &r : kDigests)
        if (r.oid.is(oid))
            return r.digest;
    return 0;
}
const Oid *digest_oid(int digest_id)
{
    const DigestRow *r = digest_row(digest_id);
    return r ? &r->oid : nullptr;
}
int hmac_of_digest(int digest_id)
{
    const DigestRow *r = digest_row(digest_id);
    return r ? r->hmac : 0;
}
// The MAC key is as long as the digest, so p12_kdf makes it in a single output block; that is why
// the length is passed both as the wanted output and as the block size.
uint64_t mac_rounds(int digest_id, uint32_t iterations)
{
    const DigestRow *r = digest_row(digest_id);
    const size_t len = r ? static_cast<size_t>(r->len) : 0;
    return derive_rounds(len, len, iterations);
}

// The counters belong to the calling thread, so they need no lock, and work done on another thread
// does not show up here.
Work &work()
{
    thread_local Work counted;
    return counted;
}

// ---- key derivation (RFC 7292 appendix B.2) -----------------------------
int p12_kdf(const Services &s, int digest_id, uint8_t diversifier, const Bytes &pw, const uint8_t *salt,
            size_t salt_len, uint32_t iterations, size_t n, Bytes *out)
{
    // Each pass hashes the diversifier block followed by the filled salt and password, then
    // rehashes the result to make one digest length of output. Between passes the salt and
    // password blocks are altered, so the next output block differs. The diversifier separates
    // outputs from the same password and salt: p12_crypt uses 1 for the key and 2 for the IV.
    R_CR *md = nullptr;
    int st = R_CR_new(s.cr_ctx, R_CR_CLASS_DIGEST, digest_id, 0, &md);
    if (st)
        return st == R_ERROR_NOT_FOUND ? R_ERROR_NOT_AVAILABLE : st;
    std::unique_ptr<R_CR, int (*)(R_CR *)> guard(md, R_CR_free);
    int32_t v = 0, u = 0;
    if ((st = R_CR_get_info(md, R_CR_INFO_ID_BLOCK_LEN, &v)) != 0 ||
        (st = R_CR_get_info(md, R_CR_INFO_ID_MAC_LEN, &u)) != 0)
        return st;
    // The block arithmetic below divides by both lengths, so neither may be zero. A count of zero
    // has to be refused because the first hash runs regardless and would act like a count of one.
    if (v <= 0 || u <= 0 || u > 64 || iterations == 0)
        return R_ERROR_BAD_VALUE;
    const size_t vb = static_cast<size_t>(v), ub = static_cast<size_t>(u);
    // Repeats the source up to a whole number of blocks: with 64-byte blocks an 8-byte salt
    // appears eight times, and 70 bytes grow to 128. An empty source stays empty, so an empty
    // password adds nothing, while the two-zero form adds a block of zeros.
    auto fill = [vb](const uint8_t *src, size_t len) {
        Bytes r;
        if (len == 0)
            return r;
        const size_t total = vb * ((len + vb - 1) / vb);
        r.resize(total);
        for (size_t i = 0; i < total; ++i)
            r[i] = src[i % len];
        return r;
    };
    const Bytes d(vb, diversifier);
    Bytes ibuf = fill(salt, salt_len);
    append(&ibuf, fill(pw.data(), pw.size()));
    Bytes a(ub), b(vb);
    out->clear();
    // The last block may run past n by up to ub - 1 bytes before the final resize, hence the extra
    // room.
    out->reserve(n + ub);
    while (out->size() < n) {
        unsigned int len = static_cast<unsigned int>(ub);
        if ((st = R_CR_digest_init(md)) != 0 || (st = R_CR_digest_update(md, d.data(), d.size())) != 0 ||
            (st = R_CR_digest_update(md, ibuf.data(), static_cast<unsigned int>(ibuf.size()))) != 0 ||
            (st = R_CR_digest_final(md, a.data(), &len)) != 0)
            return st;
        // The digest above was the first iteration, so a count of 2048 means 2047 more here, each
        // hashing the previous result in place.
        for (uint32_t r = 1; r < iterations; ++r) {
            len = static_cast<unsigned int>(ub);
            if ((st = R_CR_digest(md, a.data(), static_cast<unsigned int>(ub), a.data(), &len)) != 0)
                return st;
        }
        // The count is per output block: a 24-byte key from SHA-1 needs two 20-byte blocks, so
        // 2048 iterations add 4096 rounds.
        work().kdf_rounds += iterations;
        append(out, a);
        if (out->size() >= n)
            break;
        // Stretches the digest to a full block by repetition: for 20 bytes into 64, three whole
        // copies and the first four bytes of another.
        for (size_t i = 0; i < vb; ++i)
            b[i] = a[i % ub];
        // Treats each block of ibuf as one big-endian number and adds b plus one to it, dropping
        // the carry out of the top byte. The starting carry is that plus one. With both last bytes
        // ff the sum is 511, which leaves ff and carries 1.
        for (size_t j = 0; j < ibuf.size(); j += vb) {
            unsigned carry = 1;
            for (size_t k = vb; k-- > 0;) {
                carry += static_cast<unsigned>(ibuf[j + k]) + b[k];
                ibuf[j + k] = static_cast<uint8_t>(carry);
                carry >>= 8;
            }
        }
    }
    out->resize(n);
    return 0;
}

// ---- the PBE table --------------------------------------------------------
namespace {
// The number in a name is the id of its row in kPbeTable; kPbes2 belongs to row 227.
const uint8_t kPbe213[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x05, 0x01};
const uint8_t kPbe214[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x05, 0x04};
const uint8_t kPbe215[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x05, 0x03};
const uint8_t kPbe216[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x05, 0x06};
const uint8_t kPbe217[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x05, 0x0a};
const uint8_t kPbe218[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x05, 0x0b};
const uint8_t kPbe221[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x0c, 0x01, 0x01};
const uint8_t kPbe222[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x0c, 0x01, 0x02};
const uint8_t kPbe223[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x0c, 0x01, 0x03};
const uint8_t kPbe224[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x0c, 0x01, 0x04};
const uint8_t kPbe225[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x0c, 0x01, 0x05};
const uint8_t kPbe226[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x0c, 0x01, 0x06};
const uint8_t kPbes2[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x05, 0x0d};
const uint8_t kPbkdf2[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x05, 0x0c};

constexpr int kRc4 = 5, kRc2Cbc = 37, kDesEdeCbc = 43, kDesEde3Cbc = 44, kDesCbc = 31;
constexpr int kRc2BitsInfo = 41001;

// PBES1 derives its 8-byte key and 8-byte IV as one output of PBKDF1 with
// MD2, MD5 or SHA-1; the PKCS#12 scheme derives key and IV apart with SHA-1.
constexpr int kMd2Len = 16, kMd5Len = 16, kSha1Len = 20;
// After the scheme come the cipher, key length, IV length, RC2 effective bits and digest length.
// PBES1 rows leave the cipher at 0 because pbes_object creates its object from the row id itself,
// and the PBES2 row is all zeros because its sizes come from the parameters in the file.
const PbeRow kPbeTable[] = {
    {213, P12_OID(kPbe213), kSchemePbes1, 0, 8, 8, 0, kMd2Len},
    {214, P12_OID(kPbe214), kSchemePbes1, 0, 8, 8, 0, kMd2Len},
    {215, P12_OID(kPbe215), kSchemePbes1, 0, 8, 8, 0, kMd5Len},
    {216, P12_OID(kPbe216), kSchemePbes1, 0, 8, 8, 0, kMd5Len},
    {217, P12_OID(kPbe217), kSchemePbes1, 0, 8, 8, 0, kSha1Len},
    {218, P12_OID(kPbe218), kSchemePbes1, 0, 8, 8, 0, kSha1Len},
    {221, P12_OID(kPbe221), kSchemeP12, kRc4, 16, 0, 0, kSha1Len},
    {222, P12_OID(kPbe222), kSchemeP12, kRc4, 5, 0, 0, kSha1Len},
    {223, P12_OID(kPbe223), kSchemeP12, kDesEde3Cbc, 24, 8, 0, kSha1Len},
    {224, P12_OID(kPbe224), kSchemeP12, kDesEdeCbc, 16, 8, 0, kSha1Len},
    {225, P12_OID(kPbe225), kSchemeP12, kRc2Cbc, 16, 8, 128, kSha1Len},
    {226, P12_OID(kPbe226), kSchemeP12, kRc2Cbc, 5, 8, 40, kSha1Len},
    {227, P12_OID(kPbes2), kSchemePbes2, 0, 0, 0, 0, 0},
};

// The PBES2 ciphers whose parameters are their IV.
// The PBES2 ciphers. RC2 and RC5 take a key of the length PBKDF2 names and
// carry their own parameters (RC2's effective key bits, RC5's rounds and
// block size) beside the IV.
constexpr int kParamsIv = 0, kParamsRc2 = 1, kParamsRc5 = 2;
// params tells whether the encryptionScheme carries a bare IV or a structure of the cipher's own.
// key_len is binding for the ciphers with a bare IV; for RC2 and RC5 it is the length used when
// the parameters name none.
struct Pbes2Cipher {
    int id;
    Oid oid;
    int key_len;
    int iv_len;
    int params = kParamsIv;
};
const uint8_t kAes128[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x02};
const uint8_t kAes192[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x16};
const uint8_t kAes256[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x2a};
const uint8_t kDes3[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x03, 0x07};
const uint8_t kDes[] = {0x2b, 0x0e, 0x03, 0x02, 0x07};
const uint8_t kOidRc2Cbc[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x03, 0x02};
const uint8_t kOidRc5CbcPad[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x03, 0x09};
constexpr int kRc5Cbc = 120, kRc5Rounds = 16;
const Pbes2Cipher kPbes2Ciphers[] = {
    {R_CR_ID_AES_128_CBC, P12_OID(kAes128), 16, 16},
    {R_CR_ID_AES_192_CBC, P12_OID(kAes192), 24, 16},
    {R_CR_ID_AES_256_CBC, P12_OID(kAes256), 32, 16},
    {kDesEde3Cbc, P12_OID(kDes3), 24, 8},
    {kDesCbc, P12_OID(kDes), 8, 8},
    {kRc2Cbc, P12_OID(kOidRc2Cbc), 16, 8, kParamsRc2},
    {kRc5Cbc, P12_OID(kOidRc5CbcPad), 16, 8, kParamsRc5},
};
const Pbes2Cipher *pbes2_cipher(int id)
{
    for (const Pbes2Cipher &c : kPbes2Ciphers)
        if (c.id == id)
            return &c;
    return nullptr;
}

using CrPtr = std::unique_ptr<R_CR, int (*)(R_CR *)>;
using SkeyPtr = std::unique_ptr<R_SKEY, int (*)(R_SKEY *)>;

// Runs an initialised cipher object over the whole input.
int run_cipher(R_CR *cr, const uint8_t *in, size_t len, Bytes *out)
{
    // The 32 spare bytes leave room for padding: 20 bytes under a 16-byte block cipher grow to 32,
    // within the 52 allotted. After an error *out holds scratch data at that full size.
    out->assign(len + 32, 0);
    unsigned int n = static_cast<unsigned int>(out->size());
    int st = R_CR_cipher_update(cr, in, static_cast<unsigned int>(len), out->data(), &n);
    if (st)
        return st;
    // The length passed in is the capacity and comes back as the bytes written, so the final call
    // must be given only what the update left over.
    unsigned int m = static_cast<unsigned int>(out->size()) - n;
    st = R_CR_cipher_final(cr, out->data() + n, &m);
    if (st)
        return st;
    out->resize(n + m);
    return 0;
}

// Both bounds are allowed values. Outside them iteration_count_status chooses the error and *out
// is not written; the later cast cannot lose bits because der_uint has already capped the value.
int check_iterations(int64_t it, uint32_t *out)
{
    if (it < kMinIterations || it > kMaxIterations)
        return iteration_count_status(it);
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
    it = fuzz_clamped_rounds(it);
#endif
    *out = static_cast<uint32_t>(it);
    return 0;
}

// PBEParameter / pkcs-12PbeParams: {salt, iterations}.
int read_salt_iter(const Tlv &params, Tlv *salt, uint32_t *iter)
{
    // The salt is returned as a view into the parameters and may be of any length, while anything
    // after the iteration count makes the structure invalid.
    Reader r(params);
    Tlv it;
    int64_t n = 0;
    if (params.tag != kTagSeq || !r.expect(kTagOctets, salt) || !r.next(&it) || !der_uint(it, &n) || !r.empty())
        return R_ERROR_BAD_DATA;
    return check_iterations(n, iter);
}

int p12_crypt(const Services &s, const PbeRow &row, bool enc, const Bytes &pw, const uint8_t *salt, size_t salt_len,
              uint32_t iter, const uint8_t *in, size_t len, Bytes *out)
{
    // Key and IV are two separate derivations, which rounds_of charges separately. RC4 rows have
    // no IV length, so the second is skipped and a null IV is passed on.
    Bytes key, iv;
    int st = p12_kdf(s, R_CR_ID_SHA1, 1, pw, salt, salt_len, iter, static_cast<size_t>(row.key_len), &key);
    if (st == 0 && row.iv_len)
        st = p12_kdf(s, R_CR_ID_SHA1, 2, pw, salt, salt_len, iter, row.iv_len, &iv);
    if (st)
        return st;
    R_CR *raw = nullptr;
    if ((st = R_CR_new(s.cr_ctx, R_CR_CLASS_CIPHER, row.cipher, 0, &raw)) != 0)
        return st;
    CrPtr cr(raw, R_CR_free);
    // The effective key bits shape RC2's key schedule, so they have to be set before the init call
    // loads the key; the 5-byte row uses 40 and the 16-byte row 128.
    if (row.rc2_bits) {
        int32_t bits = row.rc2_bits;
        if ((st = R_CR_set_info(cr.get(), kRc2BitsInfo, &bits)) != 0)
            return st;
    }
    R_ITEM k{static_cast<unsigned int>(key.size()), key.data()};
    R_SKEY *sk = nullptr;
    if ((st = R_SKEY_new_ef(s.lib, nullptr, 0, &k, &sk)) != 0)
        return st;
    SkeyPtr skey(sk, R_SKEY_free);
    R_ITEM ivi{static_cast<unsigned int>(iv.size()), iv.data()};
    st = enc ? R_CR_cipher_encrypt_init(cr.get(), sk, iv.empty() ? nullptr : &ivi)
             : R_CR_cipher_decrypt_init(cr.get(), sk, iv.empty() ? nullptr : &ivi);
    if (st)
        return st;
    return run_cipher(cr.get(), in, len, out);
}

// A PBES1 cipher object with its settings.
int pbes_object(const Services &s, int alg, const Bytes &pw, const uint8_t *salt, size_t salt_len, uint32_t iter,
                CrPtr *out)
{
    // The object gets the password, salt and count and makes the key and IV itself, which is why
    // its users pass null for both at init. *out is assigned only once all three settings are
    // accepted.
    R_CR *raw = nullptr;
    int st = R_CR_new(s.cr_ctx, R_CR_CLASS_CIPHER, alg, 0, &raw);
    if (st)
        return st;
    CrPtr cr(raw, R_CR_free);
    static uint8_t kNothing = 0;  // an empty password still needs an address
    R_ITEM p{static_cast<unsigned int>(pw.size()), pw.empty() ? &kNothing : const_cast<uint8_t *>(pw.data())};
    R_ITEM sl{static_cast<unsigned int>(salt_len), const_cast<uint8_t *>(salt)};
    if ((st = R_CR_set_info(cr.get(), R_CR_INFO_ID_KDF_PASSWORD, &p)) != 0 ||
        (st = R_CR_set_info(cr.get(), R_CR_INFO_ID_KDF_SALT, &sl)) != 0 ||
        (st = R_CR_set_info(cr.get(), R_CR_INFO_ID_KDF_ITERATIONS, &iter)) != 0)
        return st;
    *out = std::move(cr);
    return 0;
}

// PBES2-params: the PBKDF2 settings and the cipher with its IV.
struct Pbes2Params {
    Tlv salt;
    uint32_t iter = 0;
    int key_len = 0;
    // These three describe one PRF and must change together. The HMAC-SHA1 values stand when the
    // file names no PRF, which is the default PBKDF2 defines.
    int prf = R_CR_ID_HMAC_SHA1;
    int prf_digest = R_CR_ID_SHA1;
    int prf_len = kSha1Len;
    const Pbes2Cipher *cipher = nullptr;
    Tlv iv;
    Tlv scheme;  // the whole encryptionScheme, for ciphers with their own parameters
    // The length of the key PBKDF2 derives: keyLength when given, else the cipher's.
    size_t derived_len() const
    {
        // Usable only after read_pbes2 has succeeded, because cipher is null until then.
        return static_cast<size_t>(key_len ? key_len : cipher->key_len);
    }
};

int read_pbes2(const Tlv &params, Pbes2Params *out)
{
    // Walks PBES2-params from the outside in: the PBKDF2 block with its salt, count, optional key
    // length and optional PRF, then the cipher. *out may be partly filled when an error is
    // returned, so it counts only on success.
    Reader r(params);
    Tlv kdf, scheme, oid, kp;
    if (params.tag != kTagSeq || !r.expect(kTagSeq, &kdf) || !r.expect(kTagSeq, &scheme) || !r.empty())
        return R_ERROR_BAD_DATA;
    Reader kr(kdf);
    if (!kr.expect(kTagOid, &oid) || !Oid{kPbkdf2, sizeof kPbkdf2}.is(oid))
        return R_ERROR_BAD_VALUE;
    if (!kr.expect(kTagSeq, &kp) || !kr.empty())
        return R_ERROR_BAD_DATA;
    Reader pr(kp);
    Tlv it;
    int64_t n = 0;
    if (!pr.expect(kTagOctets, &out->salt) || !pr.next(&it) || !der_uint(it, &n))
        return R_ERROR_BAD_DATA;
    int st = check_iterations(n, &out->iter);
    if (st)
        return st;
    // keyLength is optional and is recognised by its INTEGER tag. Since key_len 0 means that none
    // was given, a written 0 is refused along with lengths over 64.
    if (pr.peek(kTagInt)) {
        Tlv kl;
        int64_t k = 0;
        if (!pr.next(&kl) || !der_uint(kl, &k) || k == 0 || k > 64)
            return R_ERROR_BAD_DATA;
        out->key_len = static_cast<int>(k);
    }
    if (!pr.empty()) {
        Tlv prf, poid;
        if (!pr.expect(kTagSeq, &prf) || !pr.empty())
            return R_ERROR_BAD_DATA;
        // Only the identifier is read from the PRF, so it is accepted with or without a NULL after
        // it.
        Reader fr(prf);
        if (!fr.expect(kTagOid, &poid))
            return R_ERROR_BAD_DATA;
        // Clearing the default first makes an unknown PRF an error; otherwise it would pass
        // silently as HMAC-SHA1.
        out->prf = 0;
        for (const DigestRow &d : kDigests)
            if (d.hmac_oid.n && d.hmac_oid.is(poid)) {
                out->prf = d.hmac;
                out->prf_digest = d.digest;
                out->prf_len = d.len;
            }
        if (out->prf == 0)
            return R_ERROR_BAD_VALUE;
    }
    Reader sr(scheme);
    Tlv coid;
    if (!sr.expect(kTagOid, &coid))
        return R_ERROR_BAD_DATA;
    for (const Pbes2Cipher &c : kPbes2Ciphers)
        if (c.oid.is(coid))
            out->cipher = &c;
    if (!out->cipher)
        return R_ERROR_BAD_VALUE;
    // Only RC2 and RC5 take a key of the length the parameters name.
    if (out->key_len && out->key_len != out->cipher->key_len && out->cipher->params == kParamsIv)
        return R_ERROR_BAD_DATA;
    out->scheme = scheme;
    // For RC2 and RC5 the IV sits inside the cipher's own structure, so iv stays unset here and
    // rc_params gets it later from the saved scheme.
    if (out->cipher->params != kParamsIv)
        return 0;
    if (!sr.next(&out->iv) || !sr.empty())
        return R_ERROR_BAD_DATA;
    if (out->iv.tag != kTagOctets)
        return R_ERROR_BAD_TYPE;
    if (out->iv.len != static_cast<size_t>(out->cipher->iv_len))
        return R_ERROR_BAD_LENGTH;
    return 0;
}

// Digests without a PBKDF2 variant, such as MD5, give 0, which pbes2_crypt refuses.
int pbkdf2_id(int prf_digest)
{
    switch (prf_digest) {
    case R_CR_ID_SHA1: return R_CR_ID_PBKDF2_HMAC_SHA1;
    case R_CR_ID_SHA224: return R_CR_ID_PBKDF2_HMAC_SHA224;
    case R_CR_ID_SHA256: return R_CR_ID_PBKDF2_HMAC_SHA256;
    case R_CR_ID_SHA384: return R_CR_ID_PBKDF2_HMAC_SHA384;
    case R_CR_ID_SHA512: return R_CR_ID_PBKDF2_HMAC_SHA512;
    default: return 0;
    }
}

// PBES2: PBKDF2 into a key, then the CBC cipher under it. Done in two steps
// so that the empty password (which some tools write) derives a key too.
using AlgParamsPtr = std::unique_ptr<R_ALG_PARAMS, int (*)(R_ALG_PARAMS *)>;

// Gives an RC2 or RC5 cipher object its parameters: read from the
// encryptionScheme when decrypting (scheme), else RC2's effective bits as
// the key's and RC5's default rounds; *iv receives the IV to use.
int rc_params(const Services &s, const Pbes2Cipher &c, const Tlv *scheme, size_t key_len, R_CR *cr, R_ITEM *iv,
              AlgParamsPtr *keep)
{
    // When encrypting there is nothing to read: a 16-byte key sets 128 effective bits for RC2, and
    // *iv keeps the fresh IV of the caller. put_rc_params must write out the same values.
    if (!scheme) {
        int32_t v = c.params == kParamsRc2 ? static_cast<int32_t>(key_len * 8) : kRc5Rounds;
        return R_CR_set_info(cr, c.params == kParamsRc2 ? R_ALG_PARAMS_INFO_RC2_BITS : R_ALG_PARAMS_INFO_RC5_ROUNDS,
                             &v);
    }
    R_ALG_PARAMS *raw = nullptr;
    int st = R_CR_new_from_impl(s.cr_ctx, nullptr, c.id, R_CR_CLASS_CIPHER, &raw);
    if (st)
        return st;
    // The caller's holder takes ownership because the IV is fetched from this object and is needed
    // until the cipher has been initialised and run.
    keep->reset(raw);
    unsigned int used = 0;
    // The decoder has to consume the whole element, header included; a shorter read means trailing
    // bytes and is rejected.
    if ((st = R_ALG_PARAMS_decode(raw, 0, static_cast<unsigned int>(scheme->whole_len), scheme->whole, &used)) != 0 ||
        used != scheme->whole_len)
        return R_ERROR_BAD_DATA;
    if ((st = R_ALG_PARAMS_ctrl(raw, R_ALG_PARAMS_CTRL_STORE, 0, cr)) != 0 ||
        (st = R_ALG_PARAMS_get_info(raw, R_ALG_PARAMS_INFO_IV, iv)) != 0)
        return R_ERROR_BAD_DATA;
    return iv->len == static_cast<unsigned int>(c.iv_len) ? 0 : R_ERROR_BAD_LENGTH;
}

int pbes2_crypt(const Services &s, bool enc, const Bytes &pw, const uint8_t *salt, size_t salt_len, uint32_t iter,
                int prf_digest, const Pbes2Cipher &c, int key_len, const uint8_t *iv, const Tlv *scheme,
                const uint8_t *in, size_t len, Bytes *out)
{
    const int kdf_id = pbkdf2_id(prf_digest);
    if (!kdf_id)
        return R_ERROR_BAD_VALUE;
    R_CR *raw = nullptr;
    int st = R_CR_new(s.cr_ctx, R_CR_CLASS_KDF, kdf_id, 0, &raw);
    if (st)
        return st;
    CrPtr kdf(raw, R_CR_free);
    static uint8_t kNothing = 0;
    R_ITEM p{static_cast<unsigned int>(pw.size()), pw.empty() ? &kNothing : const_cast<uint8_t *>(pw.data())};
    R_ITEM sl{static_cast<unsigned int>(salt_len), const_cast<uint8_t *>(salt)};
    // A key_len of 0 selects the cipher's own length. Encryption always passes 0, so RC2 and RC5
    // are written with 16-byte keys.
    Bytes key(static_cast<size_t>(key_len ? key_len : c.key_len));
    if ((st = R_CR_set_info(kdf.get(), R_CR_INFO_ID_KDF_PASSWORD, &p)) != 0 ||
        (st = R_CR_set_info(kdf.get(), R_CR_INFO_ID_KDF_SALT, &sl)) != 0 ||
        (st = R_CR_set_info(kdf.get(), R_CR_INFO_ID_KDF_ITERATIONS, &iter)) != 0 ||
        (st = R_CR_kdf_generate(kdf.get(), static_cast<unsigned int>(key.size()), key.data())) != 0)
        return st;
    raw = nullptr;
    if ((st = R_CR_new(s.cr_ctx, R_CR_CLASS_CIPHER, c.id, 0, &raw)) != 0)
        return st;
    CrPtr cr(raw, R_CR_free);
    // When an RC2 or RC5 file is decrypted this item is only a placeholder, and rc_params below
    // replaces it. That call must come before the init, which uses both the IV and the cipher's
    // settings.
    R_ITEM ivi{static_cast<unsigned int>(c.iv_len), const_cast<uint8_t *>(iv)};
    AlgParamsPtr keep(nullptr, R_ALG_PARAMS_free);
    if (c.params != kParamsIv && (st = rc_params(s, c, enc ? nullptr : scheme, key.size(), cr.get(), &ivi, &keep)) != 0)
        return st;
    R_ITEM k{static_cast<unsigned int>(key.size()), key.data()};
    R_SKEY *sk = nullptr;
    if ((st = R_SKEY_new_ef(s.lib, nullptr, 0, &k, &sk)) != 0)
        return st;
    SkeyPtr skey(sk, R_SKEY_free);
    st = enc ? R_CR_cipher_encrypt_init(cr.get(), sk, &ivi) : R_CR_cipher_decrypt_init(cr.get(), sk, &ivi);
    return st ? st : run_cipher(cr.get(), in, len, out);
}

// The encryptionScheme parameters of an RC2 or RC5 cipher for a fresh IV.
void put_rc_params(const Pbes2Cipher &c, const Bytes &iv, Bytes *scheme)
{
    // The values have to agree with what rc_params set on the encrypting object, or the data would
    // not decrypt: 128 effective bits for a 16-byte RC2 key, and for RC5 kRc5Rounds and a block of
    // 8 * 8 = 64 bits.
    Bytes p;
    if (c.params == kParamsRc2) {
        put_uint(&p, 58);  // the RFC 2268 version of 128 effective bits
    } else {
        put_uint(&p, 16);  // version 1.0
        put_uint(&p, kRc5Rounds);
        put_uint(&p, static_cast<uint32_t>(c.iv_len * 8));
    }
    put_tlv(&p, kTagOctets, iv);
    put_tlv(scheme, kTagSeq, p);
}

const Pbes2Cipher *default_pbes2_cipher(int id)
{
    // An unlisted id, including 0 for no choice, falls back to AES-128-CBC. That row is in the
    // table, so the result is never null.
    const Pbes2Cipher *c = pbes2_cipher(id);
    return c ? c : pbes2_cipher(R_CR_ID_AES_128_CBC);
}

// The rounds one decryption under a row takes at `iter` iterations, for
// every output its key derivation makes (pbes2: the parameters of a PBES2
// row): the PKCS#12 scheme's key and IV, PBES1's key and IV as one PBKDF1
// output, PBES2's key from PBKDF2.
uint64_t rounds_of(const PbeRow &row, uint32_t iter, const Pbes2Params *pbes2)
{
    // By p12_kdf's count, row 223 at 2048 iterations takes two blocks for its 24-byte key and one
    // for its 8-byte IV, 6144 rounds in all. pbes2 may be null for the other two schemes but not
    // for a PBES2 row.
    const size_t key = static_cast<size_t>(row.key_len), iv = static_cast<size_t>(row.iv_len),
                 dlen = static_cast<size_t>(row.digest_len);
    switch (row.scheme) {
    case kSchemeP12: return derive_rounds(key, dlen, iter) + derive_rounds(iv, dlen, iter);
    case kSchemePbes1: return derive_rounds(key + iv, dlen, iter);
    default: return derive_rounds(pbes2->derived_len(), static_cast<size_t>(pbes2->prf_len), iter);
    }
}

// Adds the PBKDF1 and PBKDF2 rounds the kernel runs while it lives to the
// decoders' count (the PKCS#12 scheme's derivation counts its own).
class KernelRounds {
public:
    KernelRounds() : start_(r_ck_pbkdf_rounds()) {}
    // Adding the difference in the destructor covers each return path, so the rounds of a failed
    // attempt are counted too.
    ~KernelRounds()
    {
        work().kdf_rounds += r_ck_pbkdf_rounds() - start_;
    }
    // A copy would add the same rounds a second time when it is destroyed.
    KernelRounds(const KernelRounds &) = delete;
    KernelRounds &operator=(const KernelRounds &) = delete;

private:
    uint64_t start_;
};

// One limit for all threads, unlike the per-thread counters of work(), hence the atomic.
std::atomic<uint64_t> g_decode_round_limit{R_PKCS12_MAX_DECODE_ROUNDS};
}  // namespace

int charge_kdf(const Services &s, uint64_t rounds)
{
    // A null budget means no limit, and then nothing is recorded as charged either. Callers charge
    // before they derive, so work over the budget is refused without being run.
    if (s.kdf_budget == nullptr)
        return 0;
    // Comparing first keeps the unsigned budget from wrapping and leaves it unchanged on refusal:
    // 10000 less 6144 leaves 3856, and a second charge of 6144 fails.
    if (rounds > *s.kdf_budget)
        return R_PKCS12_STATUS_WORK_LIMIT;
    *s.kdf_budget -= rounds;
    work().kdf_charged += rounds;
    return 0;
}

int iteration_count_status(int64_t count)
{
    // Meant for counts already found out of range: one above the maximum is a matter of work,
    // while anything else is reported as malformed.
    return count > kMaxIterations ? R_PKCS12_STATUS_WORK_LIMIT : R_ERROR_BAD_FORMAT;
}

uint64_t decode_round_limit()
{
    return g_decode_round_limit.load();
}

uint64_t set_decode_round_limit(uint64_t rounds)
{
    // Returns the previous limit so that a caller can restore it. Values above the built-in
    // maximum are cut to it, so the limit can be lowered but not raised past that.
    return g_decode_round_limit.exchange(std::min<uint64_t>(rounds, R_PKCS12_MAX_DECODE_ROUNDS));
}

const Oid *pbes2_cipher_oid(int cipher_id)
{
    const Pbes2Cipher *c = pbes2_cipher(cipher_id);
    return c ? &c->oid : nullptr;
}

const PbeRow *pbe_by_id(int id)
{
    for (const PbeRow &r : kPbeTable)
        if (r.id == id)
            return &r;
    return nullptr;
}
const PbeRow *pbe_by_oid(const Tlv &oid)
{
    for (const PbeRow &r : kPbeTable)
        if (r.oid.is(oid))
            return &r;
    return nullptr;
}

bool pbe_scheme_is_p12(const Tlv &alg)
{
    // Only the identifier is examined; the parameters may be missing or malformed, and an unknown
    // algorithm simply gives false.
    Reader r(alg);
    Tlv oid;
    if (alg.tag != kTagSeq || !r.expect(kTagOid, &oid))
        return false;
    const PbeRow *row = pbe_by_oid(oid);
    return row && row->scheme == kSchemeP12;
}

uint64_t pbe_rounds(const Tlv &alg)
{
    // Reads the algorithm as pbe_decrypt does but derives nothing, so the cost is known
    // beforehand. 0 stands for an algorithm that cannot be read or is unknown, and a count above
    // the maximum gives kRoundsOverBound instead, so that it does not look free.
    Reader r(alg);
    Tlv oid, params;
    if (alg.tag != kTagSeq || !r.expect(kTagOid, &oid) || !r.next(&params) || !r.empty())
        return 0;
    const PbeRow *row = pbe_by_oid(oid);
    if (!row)
        return 0;
    if (row->scheme == kSchemeP12 || row->scheme == kSchemePbes1) {
        Tlv salt;
        uint32_t iter = 0;
        const int st = read_salt_iter(params, &salt, &iter);
        return st == 0 ? rounds_of(*row, iter, nullptr) : st == R_PKCS12_STATUS_WORK_LIMIT ? kRoundsOverBound : 0;
    }
    Pbes2Params p;
    const int st = read_pbes2(params, &p);
    return st == 0 ? rounds_of(*row, p.iter, &p) : st == R_PKCS12_STATUS_WORK_LIMIT ? kRoundsOverBound : 0;
}

int pbe_decrypt(const Services &s, const Tlv &alg, const Bytes &pw, const uint8_t *in, size_t in_len, Bytes *out,
                PbeUsed *used)
{
    // Each branch keeps the same order: read the parameters, charge the budget, then derive and
    // decrypt. *used is filled in as facts become known, so after a failure it may be partly set.
    Reader r(alg);
    Tlv oid, params;
    if (alg.tag != kTagSeq || !r.expect(kTagOid, &oid) || !r.next(&params) || !r.empty())
        return R_ERROR_BAD_DATA;
    const PbeRow *row = pbe_by_oid(oid);
    if (!row)
        return R_ERROR_BAD_DATA;
    used->alg = row->id;
    KernelRounds counted;
    int st = 0;
    if (row->scheme == kSchemeP12) {
        Tlv salt;
        if ((st = read_salt_iter(params, &salt, &used->iterations)) != 0)
            return st;
        if ((st = charge_kdf(s, rounds_of(*row, used->iterations, nullptr))) != 0)
            return st;
        st = p12_crypt(s, *row, false, pw, salt.val, salt.len, used->iterations, in, in_len, out);
    } else if (row->scheme == kSchemePbes1) {
        Tlv salt;
        if ((st = read_salt_iter(params, &salt, &used->iterations)) != 0)
            return st;
        if ((st = charge_kdf(s, rounds_of(*row, used->iterations, nullptr))) != 0)
            return st;
        CrPtr cr(nullptr, R_CR_free);
        if ((st = pbes_object(s, row->id, pw, salt.val, salt.len, used->iterations, &cr)) != 0)
            return st;
        // Key and IV are null because the object derives both from the settings pbes_object gave
        // it.
        if ((st = R_CR_cipher_decrypt_init(cr.get(), nullptr, nullptr)) != 0)
            return st;
        st = run_cipher(cr.get(), in, in_len, out);
    } else {
        Pbes2Params p;
        // A count out of range keeps its own status; the other parameter errors become one.
        // Returning here also keeps them clear of the mapping at the end, where bad data is taken
        // for a wrong password.
        if ((st = read_pbes2(params, &p)) != 0)
            return st == R_ERROR_BAD_FORMAT || st == R_PKCS12_STATUS_WORK_LIMIT ? st : R_ERROR_BAD_DATA;
        used->iterations = p.iter;
        used->cipher = p.cipher->id;
        used->prf_digest = p.prf_digest;
        if ((st = charge_kdf(s, rounds_of(*row, p.iter, &p))) != 0)
            return st;
        st = pbes2_crypt(s, false, pw, p.salt.val, p.salt.len, p.iter, p.prf_digest, *p.cipher, p.key_len, p.iv.val,
                         &p.scheme, in, in_len, out);
    }
    // A wrong key usually shows up as broken padding, so these statuses from the cipher step are
    // reported as a wrong password. The reverse does not hold: RC4 has no padding, and CBC padding
    // can come out right by chance, so success alone does not prove the password.
    if (st == R_ERROR_BAD_DATA || st == R_ERROR_BAD_LENGTH || st == R_ERROR_FAILED)
        return R_PKCS12_STATUS_BAD_PASSWORD;
    return st;
}

int pbe_encrypt(const Services &s, const PbeUsed &how, const Bytes &pw, const Bytes &in, Bytes *alg_der, Bytes *out)
{
    // Encrypts under a fresh salt and writes the matching AlgorithmIdentifier for pbe_decrypt to
    // read back. The iteration count is used as given, so the caller must keep it within the
    // bounds check_iterations applies when reading.
    const PbeRow *row = pbe_by_id(how.alg);
    if (!row)
        return R_ERROR_NOT_SUPPORTED;
    KernelRounds counted;
    Bytes salt;
    int st = random_bytes(s, 8, &salt);
    if (st)
        return st;
    Bytes params;
    if (row->scheme != kSchemePbes2) {
        Bytes body;
        put_tlv(&body, kTagOctets, salt);
        put_uint(&body, how.iterations);
        put_tlv(&params, kTagSeq, body);
        if (row->scheme == kSchemeP12) {
            st = p12_crypt(s, *row, true, pw, salt.data(), salt.size(), how.iterations, in.data(), in.size(), out);
        } else {
            CrPtr cr(nullptr, R_CR_free);
            st = pbes_object(s, row->id, pw, salt.data(), salt.size(), how.iterations, &cr);
            if (st == 0)
                st = R_CR_cipher_encrypt_init(cr.get(), nullptr, nullptr);
            if (st == 0)
                st = run_cipher(cr.get(), in.data(), in.size(), out);
        }
    } else {
        const Pbes2Cipher *c = default_pbes2_cipher(how.cipher);
        // A PRF digest of 0 means SHA-1. MD5 has a row but no PRF identifier to write, so it is
        // refused just below.
        const DigestRow *d = digest_row(how.prf_digest ? how.prf_digest : R_CR_ID_SHA1);
        if (!d || !d->hmac_oid.n)
            return R_ERROR_BAD_VALUE;
        // PBKDF2 yields only the key here, so the IV is random and has to be stored in the
        // parameters; the other two schemes derive theirs.
        Bytes iv;
        if ((st = random_bytes(s, static_cast<size_t>(c->iv_len), &iv)) != 0)
            return st;
        st = pbes2_crypt(s, true, pw, salt.data(), salt.size(), how.iterations, d->digest, *c, 0, iv.data(), nullptr,
                         in.data(), in.size(), out);
        // PBES2-params {PBKDF2 {salt, count, [key length,] prf}, cipher {iv or its own parameters}}
        Bytes kdfp, prf, kdf, scheme, body;
        put_tlv(&kdfp, kTagOctets, salt);
        put_uint(&kdfp, how.iterations);
        // The RC2 and RC5 identifiers do not fix a key length, so it is written out. For the other
        // ciphers it is left out, and read_pbes2 then falls back to the table's length.
        if (c->params != kParamsIv)
            put_uint(&kdfp, static_cast<uint32_t>(c->key_len));
        put_tlv(&prf, kTagOid, d->hmac_oid.p, d->hmac_oid.n);
        if (d->digest == R_CR_ID_SHA1)
            put_tlv(&prf, kTagNull, nullptr, 0);
        put_tlv(&kdfp, kTagSeq, prf);
        put_tlv(&kdf, kTagOid, kPbkdf2, sizeof kPbkdf2);
        put_tlv(&kdf, kTagSeq, kdfp);
        put_tlv(&scheme, kTagOid, c->oid.p, c->oid.n);
        if (c->params == kParamsIv)
            put_tlv(&scheme, kTagOctets, iv);
        else
            put_rc_params(*c, iv, &scheme);
        put_tlv(&body, kTagSeq, kdf);
        put_tlv(&body, kTagSeq, scheme);
        put_tlv(&params, kTagSeq, body);
    }
    // All branches meet here, so parameters built for a failed encryption are dropped and *alg_der
    // is left untouched.
    if (st)
        return st;
    Bytes alg;
    put_tlv(&alg, kTagOid, row->oid.p, row->oid.n);
    // params is already a complete SEQUENCE, so it is appended as it stands after the identifier
    // and not wrapped again.
    append(&alg, params);
    alg_der->clear();
    put_tlv(alg_der, kTagSeq, alg);
    return 0;
}

}  // namespace p12
