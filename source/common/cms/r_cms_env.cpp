// EnvelopedData and AuthEnvelopedData content objects: the content is
// encrypted under a content-encryption key (CEK) drawn for each encryption,
// and the CEK is wrapped for every recipient. EnvelopedData uses AES, RC2 or
// RC5 in CBC mode; AuthEnvelopedData AES in GCM or CCM mode, whose tag protects the
// ciphertext and the authenticated attributes. A decrypted content becomes
// the object's content only when every check has passed; what a failed
// check decrypted is wiped.
#include <string.h>

#include <memory>
#include <new>

#include "crypto_kernel/r_ck_seam.h"
#include "r_error.h"
#include "r_mem.h"
#include "source/common/cms/r_cms_env_int.h"

using namespace r_cms;

namespace {

// Identifier octets as they stand in the encoding. 0x80 and 0xa0 are both [0]: encryptedContent
// may come as one primitive string or as a constructed one made of OCTET STRING pieces. 0xa0 also
// marks originatorInfo and the content of a ContentInfo, so such a tag has a meaning only together
// with its position.
constexpr uint8_t kTagSeq = 0x30, kTagSet = 0x31, kTagOid = 0x06, kTagInt = 0x02, kTagOctets = 0x04;
constexpr uint8_t kTagCtx0Prim = 0x80, kTagCtx0Cons = 0xa0, kTagCtx1Cons = 0xa1, kTagCtx2Cons = 0xa2;
// The AES block, which is also the AES-CBC IV length and the unit of the spare room run_cipher
// leaves in its output buffer.
constexpr size_t kBlock = 16;
constexpr size_t kAeadNonce = 12;     // the nonce length written and read for GCM and CCM
constexpr uint32_t kTagWritten = 16;  // the tag length written
constexpr uint32_t kTagMin = 12;      // shorter tags are refused
constexpr uint32_t kTagMax = 16;
constexpr uint32_t kTagDefault = 12;  // aes-ICVlen when the parameters leave it out
// CCM shares 15 octets between the nonce and the length field: a 12-octet nonce leaves L = 3, and
// three octets count up to 2^24 - 1 octets of text. The value follows kAeadNonce if that changes.
constexpr uint32_t kCcmL = 15 - kAeadNonce;
// Passed in the same int as the R_CMS_ENV_ENCODE_ flags, so its bit must stay different from
// theirs. It also leaves out the unauthenticated attributes, which follow the tag.
constexpr int kEncodeNoMac = 0x100;  // the streamed header: the tag comes later

// Reading and setting a cipher compare "mode is not Cbc" with Env::auth, so a mode added here
// counts as authenticated unless those tests change too.
enum class Mode { Cbc, Gcm, Ccm };
enum class Param { None, Rc2, Rc5 };  // the variable ciphers and what varies in them
struct CipherRow {
    int32_t id;
    Bytes oid;
    // In octets. For RC2 this is not the length used: cek_len_of derives that from the effective
    // key bits.
    size_t key_len;
    Mode mode;
    Param param = Param::None;
};
// Both lookups return the first match, so an id or an OID must not appear twice. The object stores
// only the id and looks the row up again where it needs one. The OIDs are content octets, without
// tag and length.
const CipherRow kCiphers[] = {
    {R_CR_ID_AES_128_CBC, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x02}, 16, Mode::Cbc},
    {R_CR_ID_AES_192_CBC, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x16}, 24, Mode::Cbc},
    {R_CR_ID_AES_256_CBC, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x2a}, 32, Mode::Cbc},
    {R_CR_ID_AES_128_GCM, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x06}, 16, Mode::Gcm},
    {R_CR_ID_AES_192_GCM, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x1a}, 24, Mode::Gcm},
    {R_CR_ID_AES_256_GCM, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x2e}, 32, Mode::Gcm},
    {R_CR_ID_AES_128_CCM, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x07}, 16, Mode::Ccm},
    {R_CR_ID_AES_192_CCM, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x1b}, 24, Mode::Ccm},
    {R_CR_ID_AES_256_CCM, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x2f}, 32, Mode::Ccm},
    {R_CR_ID_RC2_CBC, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x03, 0x02}, 16, Mode::Cbc, Param::Rc2},
    {R_CR_ID_RC5_CBC, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x03, 0x09}, 16, Mode::Cbc, Param::Rc5},
};
const CipherRow *cipher_by_id(int32_t id)
{
    for (const CipherRow &r : kCiphers)
        if (r.id == id)
            return &r;
    return nullptr;
}
const CipherRow *cipher_by_oid(const unsigned char *p, size_t n)
{
    // The lengths are compared first, so memcmp does not read past the shorter OID.
    for (const CipherRow &r : kCiphers)
        if (r.oid.size() == n && memcmp(r.oid.data(), p, n) == 0)
            return &r;
    return nullptr;
}

// The state behind a content object of either kind. plain and enc are the two sides of one
// content: encrypting fills enc from plain, decrypting fills plain from enc, and setting a new
// content or another cipher drops enc. Reading a message replaces the whole Env, so a pointer to
// it, to its buffers or to its recipients must not be kept across a successful read.
struct Env {
    bool auth = false;
    // The version read, or the one encode_env worked out last. It is a result: encoding computes
    // it afresh and does not take it from here.
    int version = 0;
    int32_t cipher = 0;
    int rc2_bits = kEnvRc2DefaultBits;
    int rc5_rounds = kEnvRc5DefaultRounds;
    Bytes ctype;  // OID content octets of the encrypted content
    R_CMS_SECRET plain;
    // Kept apart from plain because an empty content is a valid content and must differ from none.
    bool has_plain = false;
    Bytes enc;
    // Also false after reading a message that leaves encryptedContent out. Encoding and one-shot
    // decryption then answer R_ERROR_NOT_FOUND.
    bool has_enc = false;
    Bytes iv;  // CBC IV, or the GCM or CCM nonce
    // What the algorithm parameters state: 16 after encrypting, 12 to 16 as read. One-shot
    // decryption of GCM or CCM requires mac to have exactly this length.
    uint32_t tag_len = kTagWritten;
    Bytes mac;
    Bytes originator;        // originatorInfo as read (written back as it came)
    // Held with the SET tag 0x31 in place of the field's [1] tag 0xa1, because the SET form is
    // what gets authenticated. encode_env puts 0xa1 back into a copy.
    Bytes attrs;             // unprotectedAttrs, or authAttrs, as read (SET tag)
    Bytes unauth;            // unauthAttrs as read
    bool ct_by_obj = false;  // the contentType authenticated attribute was added here, not by the caller
    // Each entry stands for one reference, given back by the destructor: adding a recipient counts
    // it up, and a decoded one enters with the reference it was made with.
    std::vector<R_CMS_RECIPIENT *> recips;
    ~Env()
    {
        for (R_CMS_RECIPIENT *r : recips)
            r_cms_recip_free(r);
    }
};

// The IV or nonce length of a cipher, and the CEK length: RC2 keys are as long as their effective bits.
size_t iv_len_of(const CipherRow *c)
{
    if (c->mode != Mode::Cbc)
        return kAeadNonce;
    // A CBC IV is one cipher block: 16 octets for AES, and the smaller block for RC2 and RC5.
    return c->param == Param::None ? kBlock : kEnvSmallBlock;
}
size_t cek_len_of(const Env *e, const CipherRow *c);

Env *env_of(R_CMS_CONTENT *obj)
{
    // The kind is what makes the cast below valid, since impl of another kind would hold another
    // type. The entry points turn the null result into R_ERROR_NULL_ARG.
    if (!obj || (obj->kind != R_CMS_KIND_ENVELOPED && obj->kind != R_CMS_KIND_AUTH_ENVELOPED))
        return nullptr;
    return static_cast<Env *>(obj->impl);
}

// Is the OID the one of Data?
bool is_data(const Bytes &oid)
{
    // Content octets of 1.2.840.113549.1.7.1, the same form ctype is held in.
    static const unsigned char kData[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01};
    return oid.size() == sizeof kData && memcmp(oid.data(), kData, sizeof kData) == 0;
}

size_t cek_len_of(const Env *e, const CipherRow *c)
{
    constexpr int kBitsPerByte = 8;
    // Rounds up to whole octets: 40 bits give (40 + 7) / 8 = 5, and 41 bits give 48 / 8 = 6.
    if (c->param == Param::Rc2)
        return static_cast<size_t>((e->rc2_bits + kBitsPerByte - 1) / kBitsPerByte);
    return c->key_len;
}

// Installed as the object's impl_free by env_new, and called directly by the readers to drop the
// Env they have replaced.
void free_env(void *p)
{
    delete static_cast<Env *>(p);
}

// Owns a cipher operation, so that every early return releases it. The streaming functions hand
// the operation to their caller by copying p out and setting it to null. Copying is forbidden
// because two owners would delete the same operation.
struct Op {
    R_CR *p = nullptr;
    Op() = default;
    Op(const Op &) = delete;
    Op &operator=(const Op &) = delete;
    ~Op()
    {
        R_CR_delete(&p);
    }
};
// Owns the key object made from the CEK octets. It lives as long as the call to make_cipher that
// builds it, on success as on failure.
struct SKey {
    R_SKEY *p = nullptr;
    SKey() = default;
    SKey(const SKey &) = delete;
    SKey &operator=(const SKey &) = delete;
    ~SKey()
    {
        if (p)
            R_SKEY_free(p);
    }
};

int read_u32(const R_CMS_BER &e, uint32_t *v)
{
    // Takes one to four octets with the top bit clear, so negative numbers are refused and the
    // largest result is 0x7fffffff, which still fits the int a version is stored in.
    if (e.tag != kTagInt || e.content_len == 0 || e.content_len > sizeof(uint32_t) || (e.content[0] & 0x80))
        return R_ERROR_BAD_DATA;
    uint32_t x = 0;
    // Big-endian: content 01 00 makes x first 1, then (1 << 8) | 0 = 256.
    for (size_t i = 0; i < e.content_len; ++i)
        x = (x << 8) | e.content[i];
    *v = x;
    return 0;
}

// The contentEncryptionAlgorithm DER of the object's cipher with its IV or nonce.
int cipher_alg_der(const Env *e, Bytes *out)
{
    const CipherRow *c = cipher_by_id(e->cipher);
    if (!c)
        return R_ERROR_NOT_SUPPORTED;
    // The parameters differ by cipher: RC2 and RC5 carry their variable number beside the IV,
    // AES-CBC is the bare IV as an OCTET STRING, and GCM and CCM are a SEQUENCE of the nonce and
    // the tag length.
    Bytes params;
    if (c->param == Param::Rc2) {
        const int st = env_rc2_params(e->rc2_bits, e->iv, &params);
        if (st)
            return st;
    } else if (c->param == Param::Rc5) {
        const int st = env_rc5_params(e->rc5_rounds, e->iv, &params);
        if (st)
            return st;
    } else if (c->mode == Mode::Cbc) {
        put_tlv(params, kTagOctets, e->iv);
    } else {
        Bytes body;
        put_tlv(body, kTagOctets, e->iv);
        // The tag length is at most 16, so one content octet holds it with the sign bit clear.
        const unsigned char t = static_cast<unsigned char>(e->tag_len);
        put_tlv(body, kTagInt, &t, 1);
        put_tlv(params, kTagSeq, body);
    }
    env_put_alg(*out, c->oid, params);
    return 0;
}

// Reads the contentEncryptionAlgorithm: the cipher, its IV or nonce, and for GCM and CCM the tag length the
// parameters state.
int read_cipher_alg(Env *e, const R_CMS_BER &alg)
{
    // The parameters are required and nothing may follow them. The results go straight into e,
    // which the callers discard on failure, so a half-read algorithm does not reach the object.
    BerWalk w(alg.content, alg.content_len);
    R_CMS_BER oid, params;
    if (w.expect(kTagOid, &oid) != 0 || w.next(&params) != 0 || !w.done())
        return R_ERROR_BAD_DATA;
    const CipherRow *c = cipher_by_oid(oid.content, oid.content_len);
    if (!c)
        return R_ERROR_NOT_SUPPORTED;
    if ((c->mode != Mode::Cbc) != e->auth)
        return R_ERROR_NOT_SUPPORTED;  // CBC only enveloped, authenticated modes only authenticated
    if (c->param == Param::Rc2) {
        const int st = env_rc2_read_params(params, &e->rc2_bits, &e->iv);
        if (st)
            return st;
    } else if (c->param == Param::Rc5) {
        const int st = env_rc5_read_params(params, &e->rc5_rounds, &e->iv);
        if (st)
            return st;
    } else if (c->mode == Mode::Cbc) {
        // The IV must be exactly one AES block; the shared cipher code passes on whatever length
        // e->iv has.
        if (params.tag != kTagOctets || params.content_len != kBlock)
            return R_ERROR_BAD_DATA;
        e->iv.assign(params.content, params.content + params.content_len);
    } else {
        BerWalk pw(params.content, params.content_len);
        R_CMS_BER nonce, icv;
        // Stays at 12 when the SEQUENCE ends after the nonce. With 02 01 10 after it, read_u32
        // makes it 16.
        uint32_t tag_len = kTagDefault;
        if (params.tag != kTagSeq || pw.expect(kTagOctets, &nonce) != 0 || nonce.content_len != kAeadNonce)
            return R_ERROR_BAD_DATA;
        if (!pw.done() && (pw.expect(kTagInt, &icv) != 0 || read_u32(icv, &tag_len) != 0))
            return R_ERROR_BAD_DATA;
        // Nothing may follow the tag length. GCM takes 12 to 16 here; CCM defines even tag lengths
        // only, so 13 and 15 are refused for it.
        if (!pw.done() || tag_len < kTagMin || tag_len > kTagMax || (c->mode == Mode::Ccm && tag_len % 2 != 0))
            return R_ERROR_BAD_DATA;
        e->iv.assign(nonce.content, nonce.content + nonce.content_len);
        e->tag_len = tag_len;
    }
    e->cipher = c->id;
    return 0;
}

// The AAD of an authenticated message: the authenticated attributes' DER with the SET tag.
Bytes aad_of(const Env *e)
{
    // The list is stored in the authenticated form already, so it serves unchanged. It is empty
    // when there are no attributes, and make_cipher then adds no AAD at all.
    return e->attrs;
}

// An operation of the content cipher initialised with the key, the IV or nonce and the AAD; decrypting, the tag to
// check is set too. For CCM the lengths of the AAD and of the text (text_len) are fixed first and the AAD is run.
int make_cipher(R_CMS_CONTENT *obj, Env *e, bool encrypt, const unsigned char *key, size_t key_len, size_t text_len,
                Op *op)
{
    // On failure op may already hold an operation; the caller's Op releases it.
    const CipherRow *c = cipher_by_id(e->cipher);
    if (!c)
        return R_ERROR_NOT_SUPPORTED;
    R_CR_CTX *cr = nullptr;
    int st = r_cms_ctx_get_info(obj->owner, R_CMS_CTX_INFO_CR_CTX, &cr);
    if (st)
        return st;
    SKey k;
    if ((st = R_CR_new(cr, R_CR_CLASS_CIPHER, c->id, 0, &op->p)) != 0 ||
        (st = env_skey(obj->owner, key, key_len, &k.p)) != 0)
        return st;
    // The effective bits shape the RC2 key schedule, so they are set before the init call that
    // takes the key.
    if (c->param == Param::Rc2 && (st = R_CR_set_info(op->p, R_CR_INFO_ID_RC2_BITS, &e->rc2_bits)) != 0)
        return st;
    const Bytes aad = aad_of(e);
    // The items only point at buffers of e and at the local aad. R_ITEM has no const data pointer,
    // hence the cast.
    R_ITEM iv{static_cast<unsigned int>(e->iv.size()), e->iv.data()};
    R_ITEM aad_item{static_cast<unsigned int>(aad.size()), const_cast<unsigned char *>(aad.data())};
    R_ITEM tag{static_cast<unsigned int>(e->mac.size()), e->mac.data()};
    if (c->mode == Mode::Ccm) {
        // CCM works the lengths of nonce, tag, AAD and text into its first block, so all five
        // settings come before the init. The nonce travels as a setting too, which is why init
        // gets no IV.
        uint32_t tl = e->tag_len, l = kCcmL, alen = static_cast<uint32_t>(aad.size());
        uint32_t tlen = static_cast<uint32_t>(text_len);
        if ((st = R_CR_set_info(op->p, R_CR_INFO_ID_CCM_TAG_LEN, &tl)) != 0 ||
            (st = R_CR_set_info(op->p, R_CR_INFO_ID_CCM_L, &l)) != 0 ||
            (st = R_CR_set_info(op->p, R_CR_INFO_ID_CCM_NONCE, &iv)) != 0 ||
            (st = R_CR_set_info(op->p, R_CR_INFO_ID_CCM_AAD_LEN, &alen)) != 0 ||
            (st = R_CR_set_info(op->p, R_CR_INFO_ID_CCM_TEXT_LEN, &tlen)) != 0)
            return st;
        st = encrypt ? R_CR_cipher_encrypt_init(op->p, k.p, nullptr) : R_CR_cipher_decrypt_init(op->p, k.p, nullptr);
        if (st == 0 && !encrypt)
            st = R_CR_set_info(op->p, R_CR_INFO_ID_CIPHER_TAG, &tag);
        // The AAD is run through an ordinary update ahead of the text. What that call puts out is
        // not content, so it goes to a sink that is dropped; the caller's first update then starts
        // with the text.
        if (st == 0 && !aad.empty()) {
            Bytes sink(aad.size() + kBlock);
            unsigned int an = static_cast<unsigned int>(sink.size());
            st = R_CR_cipher_update(op->p, aad.data(), static_cast<unsigned int>(aad.size()), sink.data(), &an);
        }
        return st;
    }
    // The GCM and CBC path: here the IV or nonce goes in with the key, and the remaining settings
    // follow the init.
    st = encrypt ? R_CR_cipher_encrypt_init(op->p, k.p, &iv) : R_CR_cipher_decrypt_init(op->p, k.p, &iv);
    if (st)
        return st;
    if (c->param == Param::Rc5) {
        // the rounds are taken by a running cipher only (an empty update starts it) and shape the key schedule:
        // set them, then key again
        unsigned char none[1];
        unsigned int none_len = 0;
        if ((st = R_CR_cipher_update(op->p, nullptr, 0, none, &none_len)) != 0 ||
            (st = R_CR_set_info(op->p, R_CR_INFO_ID_RC5_ROUNDS, &e->rc5_rounds)) != 0)
            return st;
        st = encrypt ? R_CR_cipher_encrypt_init(op->p, k.p, &iv) : R_CR_cipher_decrypt_init(op->p, k.p, &iv);
        if (st)
            return st;
    }
    if (c->mode == Mode::Cbc) {
        // PKCS5 padding adds 1 to 16 octets with AES, so text that already fills its blocks grows
        // by a whole block: 32 octets become 48.
        int32_t pad = R_CR_PADDING_PKCS5;
        return R_CR_set_info(op->p, R_CR_INFO_ID_CIPHER_PADDING, &pad);
    }
    // For GCM the AAD must be in before any text is processed.
    if (!aad.empty() && (st = R_CR_set_info(op->p, R_CR_INFO_ID_CIPHER_AAD, &aad_item)) != 0)
        return st;
    // In a streamed read the tag comes after the ciphertext, so mac is still empty here and
    // r_cms_env_stream_set_mac supplies it later. In a one-shot read it is known and set at once.
    if (!encrypt && !e->mac.empty())
        st = R_CR_set_info(op->p, R_CR_INFO_ID_CIPHER_TAG, &tag);
    return st;
}

// Runs the content cipher over in. Encrypting writes the tag to e->mac (GCM and CCM); decrypting checks it and
// hands out the text only when it matches (the text of a failed check is wiped).
int run_cipher(R_CMS_CONTENT *obj, Env *e, bool encrypt, const unsigned char *key, size_t key_len,
               const unsigned char *in, size_t in_len, R_CMS_SECRET *out)
{
    const CipherRow *c = cipher_by_id(e->cipher);
    if (!c)
        return R_ERROR_NOT_SUPPORTED;
    // The cipher calls count in unsigned int. With this bound in_len plus the two spare blocks
    // still fits, so the casts below cut nothing off.
    if (in_len > UINT32_MAX - 2 * kBlock)
        return R_ERROR_BAD_LENGTH;
    Op op;
    int st = make_cipher(obj, e, encrypt, key, key_len, in_len, &op);
    if (st)
        return st;
    R_CMS_SECRET buf;
    // One spare block covers the padding or the CCM tag that the output can have beyond the input;
    // the second is reserve.
    buf.b.resize(in_len + 2 * kBlock);
    // n goes in as the room in the buffer and comes back as the number of octets written.
    unsigned int n = static_cast<unsigned int>(buf.b.size());
    unsigned int m = 0;
    st = R_CR_cipher_update(op.p, in, static_cast<unsigned int>(in_len), buf.b.data(), &n);
    if (st == 0) {
        // The final step gets the room that is left and writes behind the update's output.
        // Encrypting 20 octets in AES-CBC: the buffer has 52, the update may write 16, which
        // leaves m = 36, and the final step writes the padded block of 16, so total is 32.
        m = static_cast<unsigned int>(buf.b.size()) - n;
        st = R_CR_cipher_final(op.p, buf.b.data() + n, &m);
    }
    if (st)
        return st;  // buf is wiped on the way out
    size_t total = static_cast<size_t>(n) + m;
    if (encrypt && c->mode != Mode::Cbc) {
        R_ITEM t{0, nullptr};
        if (c->mode == Mode::Ccm) {
            if (total < e->tag_len)
                return R_ERROR_INTERNAL_ERROR;
            // With 20 octets of text and a 16-octet tag total is 36: it drops to 20, and octets 20
            // to 35 become the tag.
            total -= e->tag_len;  // the final step wrote the tag after the text
            e->mac.assign(buf.b.data() + total, buf.b.data() + total + e->tag_len);
        } else {
            if ((st = R_CR_get_info(op.p, R_CR_INFO_ID_CIPHER_TAG, &t)) != 0)
                return st;
            // A longer tag is cut to its first tag_len octets; a shorter one cannot match the
            // stated length.
            if (t.len < e->tag_len)
                return R_ERROR_INTERNAL_ERROR;
            e->mac.assign(t.data, t.data + e->tag_len);
        }
    }
    // The caller's buffer is touched only now, after the final step has succeeded, so a failed run
    // leaves what it held before.
    out->wipe();
    out->b.assign(buf.b.data(), buf.b.data() + total);
    return 0;
}

// ---- reading ----------------------------------------------------------------

int read_eci(Env *e, const R_CMS_BER &eci)
{
    BerWalk w(eci.content, eci.content_len);
    R_CMS_BER oid, alg, content;
    // An indefinite length is not possible for the primitive OID, whose content octets are taken
    // over as they are.
    if (w.expect(kTagOid, &oid) != 0 || oid.indefinite || w.expect(kTagSeq, &alg) != 0)
        return R_ERROR_BAD_DATA;
    int st = read_cipher_alg(e, alg);
    if (st)
        return st;
    e->ctype.assign(oid.content, oid.content + oid.content_len);
    // The constructed form below appends piece by piece, so the buffer has to start empty.
    e->enc.clear();
    e->has_enc = false;
    // encryptedContent is optional: without it the message is detached, which is no error, and
    // has_enc stays false.
    if (w.done())
        return 0;
    if (w.next(&content) != 0 || !w.done())
        return R_ERROR_BAD_DATA;
    if (content.tag == kTagCtx0Prim) {
        e->enc.assign(content.content, content.content + content.content_len);
    } else if (content.tag == kTagCtx0Cons) {
        // The pieces are joined in order: 04 02 aa bb followed by 04 01 cc gives aa bb cc. used
        // tells how far each piece reached.
        const unsigned char *p = content.content;
        size_t left = content.content_len;
        while (left > 0) {
            size_t used = 0;
            if ((st = r_cms_ber_octets(p, left, &e->enc, &used)) != 0)
                return st;
            p += used;
            left -= used;
        }
    } else {
        return R_ERROR_BAD_DATA;
    }
    e->has_enc = true;
    return 0;
}

// The contentType authenticated attribute must name the content's type; it is required for other types than Data.
int check_content_type_attr(const Env *e)
{
    // Walks the attribute list kept in attrs. Each entry must be an OID followed by a SET of
    // values; entries with another OID are passed over.
    bool found = false;
    if (!e->attrs.empty()) {
        R_CMS_BER set;
        if (r_cms_ber_read(e->attrs.data(), e->attrs.size(), &set) != 0)
            return R_ERROR_BAD_DATA;
        BerWalk w(set.content, set.content_len);
        while (!w.done()) {
            R_CMS_BER a, oid, vals, v;
            if (w.expect(kTagSeq, &a) != 0)
                return R_ERROR_BAD_DATA;
            BerWalk aw(a.content, a.content_len);
            if (aw.expect(kTagOid, &oid) != 0 || aw.expect(kTagSet, &vals) != 0)
                return R_ERROR_BAD_DATA;
            if (oid.content_len != kOidContentType.size() ||
                memcmp(oid.content, kOidContentType.data(), oid.content_len) != 0)
                continue;
            BerWalk vw(vals.content, vals.content_len);
            // Refused are a second contentType attribute, one with no value or several values, and
            // one naming another type than the encrypted content's.
            if (found || vw.expect(kTagOid, &v) != 0 || !vw.done() || v.content_len != e->ctype.size() ||
                memcmp(v.content, e->ctype.data(), v.content_len) != 0)
                return R_ERROR_BAD_DATA;
            found = true;
        }
    }
    // The || is evaluated before the ?:, so the result is 0 when the attribute was found or the
    // type is Data, and an error otherwise.
    return found || is_data(e->ctype) ? 0 : R_ERROR_BAD_DATA;
}

// Keeps an attribute list as read, with the SET tag; one of indefinite length is kept in definite form, so
// that it is written back whole.
int take_attrs(const R_CMS_BER &x, Bytes *out)
{
    std::vector<Attr> list;
    // An absent list is allowed, but one that is present and empty is refused. The callers come
    // here only when the field is there.
    if (decode_attrs(x.content, x.content_len, &list) != 0 || list.empty())
        return R_ERROR_BAD_DATA;
    if (x.indefinite) {
        *out = encode_attrs(list, false);
    } else {
        // Copies from the identifier octet on and replaces that octet with the SET tag. Both tags
        // are one octet long, so the length octets stay right.
        out->assign(x.content - x.hdr, x.content + x.content_len);
        (*out)[0] = kTagSet;
    }
    return 0;
}

// Reads into a fresh Env and puts it into the object as the last step, so a message refused at any
// point leaves the object with its former content and recipients.
int decode_env(R_CMS_CONTENT *obj, int /*flags*/, int /*mode*/, unsigned int len, const unsigned char *bytes,
               unsigned int *consumed)
{
    Env *old = env_of(obj);
    if (!old || !bytes)
        return R_ERROR_NULL_ARG;
    try {
        std::unique_ptr<Env> e(new Env);
        // The object's kind decides which structure is expected; the message is not asked.
        e->auth = old->auth;
        R_CMS_BER whole, ver, x, recips, eci;
        if (r_cms_ber_read(bytes, len, &whole) != 0 || whole.tag != kTagSeq)
            return R_ERROR_BAD_DATA;
        BerWalk w(whole.content, whole.content_len);
        uint32_t v = 0;
        if (w.expect(kTagInt, &ver) != 0 || read_u32(ver, &v) != 0)
            return R_ERROR_BAD_DATA;
        e->version = static_cast<int>(v);
        if (w.peek_tag(kTagCtx0Cons)) {
            if (w.next(&x) != 0)
                return R_ERROR_BAD_DATA;
            // Kept as one whole element with its tag, because it is not looked into here and
            // encode_env copies it back unchanged.
            e->originator.assign(x.content - x.hdr, x.content + x.content_len);
        }
        if (w.expect(kTagSet, &recips) != 0 || w.expect(kTagSeq, &eci) != 0)
            return R_ERROR_BAD_DATA;
        // every RecipientInfo is read before any key is used; kinds without an object here are passed over
        BerWalk rw(recips.content, recips.content_len);
        while (!rw.done()) {
            R_CMS_BER ri;
            if (rw.next(&ri) != 0)
                return R_ERROR_BAD_DATA;
            R_CMS_RECIPIENT *r = nullptr;
            const int st =
                r_cms_recip_decode(obj->owner, static_cast<unsigned int>(ri.total), ri.content - ri.hdr, nullptr, &r);
            if (st == R_ERROR_NOT_SUPPORTED)
                continue;
            if (st)
                return st;
            e->recips.push_back(r);
        }
        // With every recipient passed over there is nobody who could unwrap the key, so the
        // message counts as unsupported, not as malformed.
        if (e->recips.empty())
            return R_ERROR_NOT_SUPPORTED;
        // Must come before the tag and the attributes are judged: it sets the tag length and the
        // content type they are compared with.
        int st = read_eci(e.get(), eci);
        if (st)
            return st;
        if (!e->auth) {
            if (w.peek_tag(kTagCtx1Cons)) {
                if (w.next(&x) != 0)
                    return R_ERROR_BAD_DATA;
                if ((st = take_attrs(x, &e->attrs)) != 0)
                    return st;
            }
        } else {
            R_CMS_BER mac;
            if (w.peek_tag(kTagCtx1Cons)) {
                if (w.next(&x) != 0)
                    return R_ERROR_BAD_DATA;
                if (x.indefinite)
                    return R_ERROR_BAD_DATA;  // the AAD is the attributes' DER
                e->attrs.assign(x.content - x.hdr, x.content + x.content_len);
                // From here on the buffer is the AAD itself: a field that begins a1 2b is kept as
                // 31 2b with the same content.
                e->attrs[0] = kTagSet;
            }
            if (w.expect(kTagOctets, &mac) != 0)
                return R_ERROR_BAD_DATA;
            // the tag must have the length the parameters state
            if (mac.content_len != e->tag_len)
                return R_ERROR_BAD_DATA;
            e->mac.assign(mac.content, mac.content + mac.content_len);
            if (w.peek_tag(kTagCtx2Cons)) {
                if (w.next(&x) != 0)
                    return R_ERROR_BAD_DATA;
                if ((st = take_attrs(x, &e->unauth)) != 0)
                    return st;
            }
            if ((st = check_content_type_attr(e.get())) != 0)
                return st;
        }
        if (!w.done())
            return R_ERROR_BAD_DATA;
        // Nothing after the release can throw, so the object ends up with exactly one Env.
        // Recipients and data borrowed from the old one are released with it.
        obj->impl = e.release();
        free_env(old);
        // Octets after the message are not an error; the caller learns from this count where the
        // message ended.
        if (consumed)
            *consumed = static_cast<unsigned int>(whole.total);
        return 0;
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
}

// ---- writing ----------------------------------------------------------------

int encode_env(R_CMS_CONTENT *obj, int flags, unsigned int size, unsigned char *buffer, unsigned int *len)
{
    // Serves both the size query (buffer is null) and the writing call, building the whole
    // encoding each time. It changes nothing in the object but the version.
    Env *e = env_of(obj);
    if (!e || !len)
        return R_ERROR_NULL_ARG;
    if (!e->has_enc || e->recips.empty())
        return R_ERROR_NOT_FOUND;
    try {
        Bytes body, set, eci, alg;
        int version = 0;
        if (!e->auth) {
            bool pwri = false, other = !e->originator.empty() || !e->attrs.empty();
            for (R_CMS_RECIPIENT *r : e->recips) {
                pwri = pwri || r->kind == R_CMS_RECIPIENT_PWRI;
                other = other || r->kind != R_CMS_RECIPIENT_KTRI || (r->use_ski && !r->ski.empty());
            }
            // A password recipient makes it 3. Otherwise originator information, attributes,
            // another kind than key transport, or a key transport recipient named by key
            // identifier makes it 2. Key transport recipients named in the other way, with neither
            // of those fields, give 0. AuthEnvelopedData stays at 0.
            version = pwri ? 3 : other ? 2 : 0;
        }
        e->version = version;
        const unsigned char v = static_cast<unsigned char>(version);
        put_tlv(body, kTagInt, &v, 1);
        body.insert(body.end(), e->originator.begin(), e->originator.end());
        for (R_CMS_RECIPIENT *r : e->recips) {
            Bytes one;
            const int st = r_cms_recip_encode(r, &one);
            if (st)
                return st;
            set.insert(set.end(), one.begin(), one.end());
        }
        put_tlv(body, kTagSet, set);
        put_tlv(eci, kTagOid, e->ctype);
        int st = cipher_alg_der(e, &alg);
        if (st)
            return st;
        eci.insert(eci.end(), alg.begin(), alg.end());
        // Without this field the message is detached and the ciphertext has to travel on its own.
        if (!(flags & R_CMS_ENV_ENCODE_NO_CONTENT))
            put_tlv(eci, kTagCtx0Prim, e->enc);
        put_tlv(body, kTagSeq, eci);
        if (!e->attrs.empty()) {
            // The stored list keeps its SET tag, so the field's tag goes into a copy.
            Bytes a = e->attrs;
            a[0] = kTagCtx1Cons;
            body.insert(body.end(), a.begin(), a.end());
        }
        if (e->auth && !(flags & kEncodeNoMac)) {
            if (e->mac.empty())
                return R_ERROR_NOT_FOUND;
            put_tlv(body, kTagOctets, e->mac);
            if (!e->unauth.empty()) {
                Bytes a = e->unauth;
                a[0] = kTagCtx2Cons;
                body.insert(body.end(), a.begin(), a.end());
            }
        }
        Bytes out;
        put_tlv(out, kTagSeq, body);
        // Unless the bare structure is asked for, it is wrapped in a ContentInfo: the OID of the
        // object's kind, then the structure inside a constructed [0].
        if (!(flags & R_CMS_ENV_ENCODE_BARE)) {
            Bytes ci;
            const unsigned char *oid = nullptr;
            unsigned int oid_len = 0;
            r_cms_oid_from_kind(obj->kind, &oid, &oid_len);
            put_tlv(ci, kTagOid, oid, oid_len);
            put_tlv(ci, kTagCtx0Cons, out);
            out.clear();
            put_tlv(out, kTagSeq, ci);
        }
        *len = static_cast<unsigned int>(out.size());
        // The length has been stored by now, so the caller learns the needed size from a query and
        // also from a call with too small a buffer.
        if (!buffer)
            return 0;
        if (size < out.size())
            return R_ERROR_BUFFER_TOO_SMALL;
        memcpy(buffer, out.data(), out.size());
        return 0;
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
}

// ---- encrypting and decrypting ------------------------------------------------

// The attribute list of a class as a vector (empty DER: no attributes).
int attr_list(const Bytes &der, std::vector<Attr> *out)
{
    out->clear();
    if (der.empty())
        return 0;
    R_CMS_BER set;
    // The element must fill the buffer exactly and carry the SET tag, the form in which the lists
    // of an Env are stored.
    if (r_cms_ber_read(der.data(), der.size(), &set) != 0 || set.tag != kTagSet || set.total != der.size())
        return R_ERROR_BAD_DATA;
    return decode_attrs(set.content, set.content_len, out);
}

// Writes a list back; authenticated attributes in DER order, as they are authenticated.
void attr_store(Bytes *der, const std::vector<Attr> &list, bool sort)
{
    // No attributes are stored as empty DER, not as an empty SET, because the emptiness tests
    // elsewhere decide by it whether the field is written and whether there is any AAD.
    if (list.empty())
        der->clear();
    else
        *der = encode_attrs(list, sort);
}

// Before encryption: another type than Data is always named by a contentType authenticated attribute; Data is
// named only when other authenticated attributes exist. One the caller set is kept as it stands.
int content_type_upkeep(Env *e)
{
    std::vector<Attr> list;
    int st = attr_list(e->attrs, &list);
    if (st)
        return st;
    // One past the end stands for "not found".
    size_t at = list.size();
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].oid == kOidContentType)
            at = i;
    const bool held = at < list.size();
    if (held && !e->ct_by_obj)
        return 0;
    // The attribute added by an earlier encryption is taken out and made anew, since the content
    // type or the other attributes may have changed in the meantime.
    if (held)
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(at));
    e->ct_by_obj = false;
    // With Data and no other attribute the list ends up empty; with Data and, say, one other
    // authenticated attribute it gets two entries; with another type there is at least the
    // contentType entry.
    if (!is_data(e->ctype) || !list.empty()) {
        list.push_back(
            make_attr(kOidContentType.data(), kOidContentType.size(), kTagOid, e->ctype.data(), e->ctype.size()));
        e->ct_by_obj = true;
    }
    attr_store(&e->attrs, list, true);
    return 0;
}

// Controls 119 to 121: add, remove and find an attribute in the list of a class.
int attr_control(Env *e, int cmd, R_CMS_ATTR_REQ *req)
{
    if (!req)
        return R_ERROR_NULL_ARG;
    // The class must fit the kind of object: EnvelopedData has one list, AuthEnvelopedData has an
    // authenticated and an unauthenticated one. attrs holds the first list of either kind, so the
    // class alone does not tell which buffer is meant.
    Bytes *der = nullptr;
    if (!e->auth && req->cls == R_CMS_ATTR_CLASS_UNPROTECTED)
        der = &e->attrs;
    else if (e->auth && req->cls == R_CMS_ATTR_CLASS_AUTH)
        der = &e->attrs;
    else if (e->auth && req->cls == R_CMS_ATTR_CLASS_UNAUTH)
        der = &e->unauth;
    else
        return R_ERROR_BAD_VALUE;
    R_CMS_ATTR *a = &req->attr;
    if (!a->oid || a->oid_len == 0)
        return R_ERROR_NULL_ARG;
    const Bytes oid(a->oid, a->oid + a->oid_len);
    // Decides the DER ordering and the special treatment of contentType and messageDigest. For the
    // other two classes these OIDs are attributes like the rest.
    const bool authenticated = e->auth && req->cls == R_CMS_ATTR_CLASS_AUTH;
    std::vector<Attr> list;
    int st = attr_list(*der, &list);
    if (st)
        return st;
    switch (cmd) {
    case R_CMS_ENV_CTRL_ADD_ATTR: {
        if (!a->value && a->value_len)
            return R_ERROR_NULL_ARG;
        if (a->tag < 0 || a->tag > 0xff || (a->tag & 0x1f) == 0x1f)
            return R_ERROR_BAD_VALUE;  // one identifier octet
        if (a->tag == 0) {
            // the SET OF values as encoded: each value must be one whole element
            BerWalk w(a->value, a->value_len);
            R_CMS_BER v;
            if (w.done())
                return R_ERROR_BAD_DATA;
            while (!w.done())
                if (w.next(&v) != 0)
                    return R_ERROR_BAD_DATA;
        }
        if (authenticated && oid == kOidMessageDigest)
            return R_ERROR_BAD_TYPE;  // it belongs to signed attributes, never to the AAD
        if (authenticated && oid == kOidContentType) {
            // Runs backwards so that erasing an entry does not move the ones still to be looked
            // at. The caller's contentType replaces what was there, and with the flag cleared
            // content_type_upkeep will leave it alone.
            for (size_t i = list.size(); i-- > 0;)
                if (list[i].oid == kOidContentType)
                    list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
            e->ct_by_obj = false;
        }
        // An empty value may come with a null pointer. The OID pointer then serves as a valid
        // address, and the length 0 says that none of its octets belong to the value.
        list.push_back(make_attr(a->oid, a->oid_len, a->tag, a->value ? a->value : a->oid, a->value_len));
        attr_store(der, list, authenticated);
        return 0;
    }
    case R_CMS_ENV_CTRL_REMOVE_ATTR:
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i].oid == oid) {
                // Removes the first match and returns at once; further attributes with the same
                // OID need further calls.
                list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
                if (authenticated && oid == kOidContentType)
                    e->ct_by_obj = false;
                attr_store(der, list, authenticated);
                return 0;
            }
        return R_ERROR_NOT_FOUND;
    default: {  // find
        // index is the position in the list at which the search starts, counted over all
        // attributes and not only over those with this OID.
        if (a->index < 0)
            return R_ERROR_BAD_RANGE;
        // the values point into the stored DER, which stays as it is until the list changes
        R_CMS_BER set;
        if (r_cms_ber_read(der->data(), der->size(), &set) != 0)
            return R_ERROR_NOT_FOUND;
        BerWalk w(set.content, set.content_len);
        R_CMS_BER el, o, vs, v;
        for (int i = 0; !w.done(); ++i) {
            if (w.next(&el) != 0)
                return R_ERROR_BAD_DATA;
            if (i < a->index)
                continue;
            BerWalk aw(el.content, el.content_len);
            if (aw.expect(kTagOid, &o) != 0 || aw.expect(kTagSet, &vs) != 0)
                return R_ERROR_BAD_DATA;
            if (o.content_len != oid.size() || memcmp(o.content, oid.data(), oid.size()) != 0)
                continue;
            BerWalk sw(vs.content, vs.content_len);
            if (sw.next(&v) != 0)
                return R_ERROR_BAD_DATA;
            // A single value with a universal primitive tag is handed out as tag and content, for
            // example 0x0c with the characters alone. Several values, or a constructed one such as
            // a SEQUENCE (0x30), come back with tag 0 and their full encoding, the same form the
            // add control accepts with tag 0.
            if (sw.done() && v.tag > 0 && v.tag < 0x1f && !v.indefinite) {
                a->tag = v.tag;
                a->value = v.content;
                a->value_len = static_cast<unsigned int>(v.content_len);
            } else {
                a->tag = 0;
                a->value = vs.content;
                a->value_len = static_cast<unsigned int>(vs.content_len);
            }
            // Moved past the match so that the same request finds the next one: a hit at position
            // 2 leaves 3, where the next call begins.
            a->index = i + 1;
            return 0;
        }
        return R_ERROR_NOT_FOUND;
    }
    }
}

// A new CEK and IV or nonce for every encryption, the CEK wrapped for every recipient, the content encrypted.
int encrypt_env(R_CMS_CONTENT *obj, Env *e)
{
    // An object that was read but not decrypted has no plaintext to encrypt, while an empty
    // content that was set passes.
    if (!e->has_plain)
        return R_ERROR_BAD_DATA;
    if (e->recips.empty())
        return R_ERROR_NOT_FOUND;
    const CipherRow *c = cipher_by_id(e->cipher);
    if (!c)
        return R_ERROR_NOT_SUPPORTED;
    R_CMS_SECRET cek;
    cek.b.resize(cek_len_of(e, c));
    Bytes iv(iv_len_of(c));
    int st = env_random(obj->owner, cek.b.data(), cek.b.size());
    if (st == 0)
        st = env_random(obj->owner, iv.data(), iv.size());
    // The loop condition carries the status, so the first failed wrap ends it and its error is
    // returned below.
    for (size_t i = 0; st == 0 && i < e->recips.size(); ++i)
        st = r_cms_recip_wrap(e->recips[i], cek.b.data(), cek.b.size());
    if (st)
        return st;
    // run_cipher and later cipher_alg_der both take the IV from e, so it has to be in place before
    // the cipher runs.
    e->iv.swap(iv);
    e->tag_len = kTagWritten;
    // Must run before the cipher: the authenticated attributes are the AAD, and a list changed
    // afterwards would no longer match the tag.
    if (e->auth && (st = content_type_upkeep(e)) != 0)
        return st;
    R_CMS_SECRET ct;
    if ((st = run_cipher(obj, e, true, cek.b.data(), cek.b.size(), e->plain.b.data(), e->plain.b.size(), &ct)) != 0)
        return st;
    e->enc.assign(ct.b.begin(), ct.b.end());
    e->has_enc = true;
    return 0;
}

int decrypt_env(R_CMS_CONTENT *obj, Env *e, R_CMS_RECIPIENT *r)
{
    if (!r)
        return R_ERROR_NULL_ARG;
    if (!e->has_enc)
        return R_ERROR_NOT_FOUND;
    bool ours = false;
    // The recipient must be one of this object's own, compared by address; an equal recipient
    // belonging to another object is refused.
    for (R_CMS_RECIPIENT *x : e->recips)
        ours = ours || x == r;
    if (!ours)
        return R_ERROR_NOT_FOUND;
    const CipherRow *c = cipher_by_id(e->cipher);
    if (!c)
        return R_ERROR_NOT_SUPPORTED;
    // Tested before the key is unwrapped, so that no private operation is spent on a message whose
    // tag is missing or has the wrong length.
    if (c->mode != Mode::Cbc && e->mac.size() != e->tag_len)
        return R_ERROR_BAD_DATA;
    R_CMS_SECRET cek, text;
    // The cipher fixes the CEK length, which is handed to the unwrapping together with the
    // recipient.
    int st = r_cms_recip_unwrap(r, cek_len_of(e, c), &cek);
    if (st == 0)
        st = run_cipher(obj, e, false, cek.b.data(), cek.b.size(), e->enc.data(), e->enc.size(), &text);
    if (st)
        return st;
    // Reached only after the cipher run has succeeded, so a failed attempt leaves the earlier
    // plaintext and has_plain as they were.
    e->plain.wipe();
    e->plain.b.swap(text.b);
    e->has_plain = true;
    return 0;
}

// ---- streaming ----------------------------------------------------------------

}  // namespace

// Begins a streamed message: draws and wraps the CEK, has encode_env build the header, cuts that
// into the pieces the stream writer needs, and returns a running cipher that the caller then owns.
// The ciphertext does not pass through the object; for GCM the tag is fetched at the end with
// r_cms_env_stream_mac.
int r_cms_env_stream_begin_write(R_CMS_CONTENT *obj, EnvStreamHeader *h, R_CR **cipher)
{
    Env *e = env_of(obj);
    if (!e || !h || !cipher)
        return R_ERROR_NULL_ARG;
    const CipherRow *c = cipher_by_id(e->cipher);
    if (!c)
        return R_ERROR_NOT_SUPPORTED;
    if (c->mode == Mode::Ccm)
        return R_ERROR_NOT_SUPPORTED;  // CCM needs the content's length before it starts
    if (e->auth && !is_data(e->ctype))
        return R_ERROR_NOT_SUPPORTED;  // its contentType attribute is not streamed
    if (!e->attrs.empty() || !e->unauth.empty())
        return R_ERROR_NOT_SUPPORTED;  // the writer carries no attributes: refused rather than dropped
    if (e->recips.empty())
        return R_ERROR_NOT_FOUND;
    try {
        R_CMS_SECRET cek;
        cek.b.resize(cek_len_of(e, c));
        Bytes iv(iv_len_of(c));
        int st = env_random(obj->owner, cek.b.data(), cek.b.size());
        if (st == 0)
            st = env_random(obj->owner, iv.data(), iv.size());
        // The wrapped keys are part of the header, so the wrapping has to come before the
        // encoding.
        for (size_t i = 0; st == 0 && i < e->recips.size(); ++i)
            st = r_cms_recip_wrap(e->recips[i], cek.b.data(), cek.b.size());
        if (st)
            return st;
        e->iv.swap(iv);
        e->tag_len = kTagWritten;
        e->attrs.clear();
        e->mac.clear();
        // the header as the one-shot writer makes it, without the content
        e->enc.clear();
        // encode_env refuses an object without encrypted content. The flag is raised for the two
        // calls below, which leave the content out, and taken back after them.
        e->has_enc = true;
        Bytes whole;
        unsigned int n = 0;
        // The first call yields the size and the second fills the buffer; both must pass the same
        // flags for the size to fit.
        if ((st = encode_env(obj, R_CMS_ENV_ENCODE_BARE | R_CMS_ENV_ENCODE_NO_CONTENT | kEncodeNoMac, 0, nullptr,
                             &n)) != 0)
            return st;
        whole.resize(n);
        if ((st = encode_env(obj, R_CMS_ENV_ENCODE_BARE | R_CMS_ENV_ENCODE_NO_CONTENT | kEncodeNoMac, n, whole.data(),
                             &n)) != 0)
            return st;
        e->has_enc = false;
        R_CMS_BER seq, eci;
        if (r_cms_ber_read(whole.data(), whole.size(), &seq) != 0)
            return R_ERROR_INTERNAL_ERROR;
        // everything before encryptedContentInfo, then its type and algorithm
        BerWalk w(seq.content, seq.content_len);
        const unsigned char *eci_at = nullptr;
        while (!w.done()) {
            R_CMS_BER x;
            if (w.next(&x) != 0)
                return R_ERROR_INTERNAL_ERROR;
            // Before encryptedContentInfo come only the version (INTEGER), the originator ([0])
            // and the recipients (SET), so the first SEQUENCE at this level is the one looked for.
            if (x.tag == kTagSeq) {
                eci = x;
                eci_at = x.content - x.hdr;
                break;
            }
        }
        if (!eci_at)
            return R_ERROR_INTERNAL_ERROR;
        // Neither piece includes the tag and length of the structure around it. before holds the
        // whole elements ahead of encryptedContentInfo, and eci_fields the content type and the
        // algorithm that open it.
        h->before.assign(seq.content, eci_at);
        h->eci_fields.assign(eci.content, eci.content + eci.content_len);
        h->auth = e->auth;
        Op op;
        // The text length 0 has no effect here: make_cipher uses it for CCM alone, and CCM was
        // refused above.
        if ((st = make_cipher(obj, e, true, cek.b.data(), cek.b.size(), 0, &op)) != 0)
            return st;
        *cipher = op.p;
        // Ownership passes to the caller; without this the destructor of op would delete the
        // cipher just handed out.
        op.p = nullptr;
        return 0;
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
}

// Fetches the tag of a streamed GCM encryption. GCM has its tag ready only after the final step,
// so this call belongs after it. The tag is also kept in the object.
int r_cms_env_stream_mac(R_CMS_CONTENT *obj, R_CR *cipher, Bytes *mac)
{
    Env *e = env_of(obj);
    if (!e || !cipher || !mac)
        return R_ERROR_NULL_ARG;
    R_ITEM t{0, nullptr};
    const int st = R_CR_get_info(cipher, R_CR_INFO_ID_CIPHER_TAG, &t);
    if (st)
        return st;
    if (t.len < e->tag_len)
        return R_ERROR_INTERNAL_ERROR;
    e->mac.assign(t.data, t.data + e->tag_len);
    *mac = e->mac;
    return 0;
}

// Takes the four header parts as separate elements, each with its tag and length, and replaces the
// object's Env once all of them have been accepted. On failure the object keeps what it had.
// Recipients obtained earlier from the object are released with the old Env.
int r_cms_env_stream_read_header(R_CMS_CONTENT *obj, const Bytes &version, const Bytes &recips, const Bytes &oid,
                                 const Bytes &alg)
{
    Env *old = env_of(obj);
    if (!old)
        return R_ERROR_NULL_ARG;
    try {
        // the header as a message without content, read by the one-shot reader's parts
        std::unique_ptr<Env> e(new Env);
        e->auth = old->auth;
        R_CMS_BER v, set, o, a;
        uint32_t ver = 0;
        if (r_cms_ber_read(version.data(), version.size(), &v) != 0 || read_u32(v, &ver) != 0 ||
            r_cms_ber_read(recips.data(), recips.size(), &set) != 0 || set.tag != kTagSet ||
            r_cms_ber_read(oid.data(), oid.size(), &o) != 0 || o.tag != kTagOid || o.indefinite ||
            r_cms_ber_read(alg.data(), alg.size(), &a) != 0 || a.tag != kTagSeq)
            return R_ERROR_BAD_DATA;
        e->version = static_cast<int>(ver);
        BerWalk rw(set.content, set.content_len);
        while (!rw.done()) {
            R_CMS_BER ri;
            if (rw.next(&ri) != 0)
                return R_ERROR_BAD_DATA;
            R_CMS_RECIPIENT *r = nullptr;
            const int st =
                r_cms_recip_decode(obj->owner, static_cast<unsigned int>(ri.total), ri.content - ri.hdr, nullptr, &r);
            if (st == R_ERROR_NOT_SUPPORTED)
                continue;
            if (st)
                return st;
            e->recips.push_back(r);
        }
        if (e->recips.empty())
            return R_ERROR_NOT_SUPPORTED;
        // The kind copied from the old Env is needed here, since the cipher's mode must fit it.
        int st = read_cipher_alg(e.get(), a);
        if (st)
            return st;
        // The lookup cannot fail: read_cipher_alg has just stored the id of a table row. CCM is
        // refused because it needs the text length before the first octet, which a stream does not
        // know.
        if (cipher_by_id(e->cipher)->mode == Mode::Ccm)
            return R_ERROR_NOT_SUPPORTED;
        e->ctype.assign(o.content, o.content + o.content_len);
        obj->impl = e.release();
        free_env(old);
        return 0;
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
}

// Follows r_cms_env_stream_read_header, which supplies the recipients, cipher and IV. On success
// the caller owns the cipher; on failure the output pointer is left untouched.
int r_cms_env_stream_begin_read(R_CMS_CONTENT *obj, R_CMS_RECIPIENT *r, R_CR **cipher)
{
    Env *e = env_of(obj);
    if (!e || !r || !cipher)
        return R_ERROR_NULL_ARG;
    // Only a recipient held by this object can be used, because the CEK unwrapped from it must
    // belong to this IV and cipher.
    bool ours = false;
    for (R_CMS_RECIPIENT *x : e->recips)
        ours = ours || x == r;
    const CipherRow *c = cipher_by_id(e->cipher);
    if (!ours || !c)
        return R_ERROR_NOT_FOUND;
    R_CMS_SECRET cek;
    Op op;
    int st = r_cms_recip_unwrap(r, cek_len_of(e, c), &cek);
    if (st == 0)
        st = make_cipher(obj, e, false, cek.b.data(), cek.b.size(), 0, &op);
    if (st)
        return st;
    *cipher = op.p;
    op.p = nullptr;
    return 0;
}

// Supplies the tag that was not known when the streamed decryption began. It has to be set before
// the cipher's final step, since that is where GCM compares it.
int r_cms_env_stream_set_mac(R_CMS_CONTENT *obj, R_CR *cipher, const Bytes &mac)
{
    Env *e = env_of(obj);
    if (!e || !cipher)
        return R_ERROR_NULL_ARG;
    if (mac.size() != e->tag_len)
        return R_ERROR_BAD_DATA;  // the length the parameters state, and no shorter
    e->mac = mac;
    R_ITEM t{static_cast<unsigned int>(mac.size()), const_cast<unsigned char *>(mac.data())};
    return R_CR_set_info(cipher, R_CR_INFO_ID_CIPHER_TAG, &t);
}

namespace {

// ---- object table -------------------------------------------------------------

int env_new(R_CMS_CTX *ctx, R_MEM *mem, unsigned int kind, const R_RES_ITEM *item, R_CMS_CONTENT **out)
{
    // Until the object takes it over, e belongs to this function, so each failure path below
    // deletes it.
    Env *e = new (std::nothrow) Env;
    if (!e)
        return R_ERROR_ALLOC_FAILURE;
    e->auth = kind == R_CMS_KIND_AUTH_ENVELOPED;
    // A new object can be used without further settings: AES-128 in the mode family its kind
    // requires, with Data as content type.
    e->cipher = e->auth ? R_CR_ID_AES_128_GCM : R_CR_ID_AES_128_CBC;
    try {
        const unsigned char *oid = nullptr;
        unsigned int n = 0;
        r_cms_oid_from_kind(R_CMS_KIND_DATA, &oid, &n);
        e->ctype.assign(oid, oid + n);
    } catch (const std::bad_alloc &) {
        delete e;
        return R_ERROR_ALLOC_FAILURE;
    }
    R_CMS_CONTENT *obj = nullptr;
    const int st = r_cms_content_alloc(ctx, mem, kind, item, &obj);
    if (st) {
        delete e;
        return st;
    }
    // From here on the Env is released through impl_free together with the object.
    obj->impl = e;
    obj->impl_free = free_env;
    *out = obj;
    return 0;
}

// Lends a buffer out without copying it. The pointer lasts until that buffer is changed or the Env
// is replaced, and the caller must neither write to it nor free it.
int give(const Bytes &b, void *out)
{
    R_ITEM *it = static_cast<R_ITEM *>(out);
    it->len = static_cast<unsigned int>(b.size());
    it->data = const_cast<unsigned char *>(b.data());
    return 0;
}

int env_get_info(R_CMS_CONTENT *obj, int id, void *out)
{
    Env *e = env_of(obj);
    if (!e || !out)
        return R_ERROR_NULL_ARG;
    // The id determines the type out points to: an R_ITEM for octets, an int for numbers, an
    // R_CMS_INDEXED for a recipient.
    switch (id) {
    case R_CMS_INFO_OWNER: *static_cast<R_CMS_CTX **>(out) = obj->owner; return 0;
    case R_CMS_INFO_KIND:
    case R_CMS_INFO_KIND2: *static_cast<unsigned int *>(out) = obj->kind; return 0;
    case R_CMS_ENV_INFO_VERSION: *static_cast<int *>(out) = e->version; return 0;
    case R_CMS_ENV_INFO_CONTENT: return e->has_plain ? give(e->plain.b, out) : R_ERROR_NOT_FOUND;
    case R_CMS_ENV_INFO_CIPHER: *static_cast<int *>(out) = e->cipher; return 0;
    case R_CMS_ENV_INFO_ENCRYPTED: return e->has_enc ? give(e->enc, out) : R_ERROR_NOT_FOUND;
    case R_CMS_ENV_INFO_RC2_BITS:
        if (e->cipher != R_CR_ID_RC2_CBC)
            return R_ERROR_NOT_SUPPORTED;
        *static_cast<int *>(out) = e->rc2_bits;
        return 0;
    case R_CMS_ENV_INFO_RC5_ROUNDS:
        if (e->cipher != R_CR_ID_RC5_CBC)
            return R_ERROR_NOT_SUPPORTED;
        *static_cast<int *>(out) = e->rc5_rounds;
        return 0;
    case R_CMS_ENV_INFO_RECIPIENT_COUNT: *static_cast<int *>(out) = static_cast<int>(e->recips.size()); return 0;
    case R_CMS_ENV_INFO_CONTENT_OID: return give(e->ctype, out);
    case R_CMS_ENV_INFO_MAC:
        if (!e->auth)
            return R_ERROR_NOT_SUPPORTED;
        return e->mac.empty() ? R_ERROR_NOT_FOUND : give(e->mac, out);
    case R_CMS_ENV_INFO_RECIPIENT: {
        R_CMS_INDEXED *ix = static_cast<R_CMS_INDEXED *>(out);
        if (ix->index < 0 || static_cast<size_t>(ix->index) >= e->recips.size())
            return R_ERROR_BAD_RANGE;
        // Lent without counting a reference: a caller that wants to keep the recipient beyond this
        // object must take its own.
        ix->object = e->recips[static_cast<size_t>(ix->index)];
        return 0;
    }
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

// Sets the effective key bits of RC2 or the rounds of RC5. Another cipher takes no such number and is switched to
// the one that does: a silent change of cipher would surprise, so it is traced, and it is refused where the crypto
// context does not offer the new cipher (RC2 and RC5 are not approved under a FIPS 140 filter).
int set_variable(R_CMS_CONTENT *obj, Env *e, int id, int v)
{
    const bool rc2 = id == R_CMS_ENV_INFO_RC2_BITS;
    // The range is tested before anything else, so a refused number changes neither the cipher nor
    // the ciphertext.
    if (rc2 ? !env_rc2_bits_ok(v) : !env_rc5_rounds_ok(v))
        return R_ERROR_BAD_VALUE;
    const int32_t want = rc2 ? R_CR_ID_RC2_CBC : R_CR_ID_RC5_CBC;
    if (e->cipher != want) {
        if (e->auth)
            return R_ERROR_NOT_SUPPORTED;  // not an authenticated cipher
        R_CR_CTX *cr = nullptr;
        // Creating an operation is the test whether the context offers the cipher. It is not used,
        // and its destructor drops it again.
        Op probe;
        int st = r_cms_ctx_get_info(obj->owner, R_CMS_CTX_INFO_CR_CTX, &cr);
        if (st == 0)
            st = R_CR_new(cr, R_CR_CLASS_CIPHER, want, 0, &probe.p);
        if (st) {
            r_err_put(R_ERR_LIB_CMS, R_CMS_F_ENV_SET_INFO, R_CMS_R_CIPHER_REFUSED, __FILE__, __LINE__);
            return st;
        }
        r_err_put(R_ERR_LIB_CMS, R_CMS_F_ENV_SET_INFO, R_CMS_R_CIPHER_SWITCHED, __FILE__, __LINE__);
        e->cipher = want;
        // The old ciphertext belongs to the former cipher and would not fit the algorithm written
        // beside it. The plaintext stays, so the content can be encrypted again.
        e->enc.clear();
        e->has_enc = false;
    }
    (rc2 ? e->rc2_bits : e->rc5_rounds) = v;
    return 0;
}

int env_set_info(R_CMS_CONTENT *obj, int id, int /*flags*/, const void *value)
{
    Env *e = env_of(obj);
    if (!e || !value)
        return R_ERROR_NULL_ARG;
    // With more than one reference another holder could be reading the object, so its settings are
    // frozen.
    if (obj->refs > 1)
        return R_ERROR_DENIED;
    try {
        switch (id) {
        case R_CMS_ENV_INFO_CONTENT: {
            const R_ITEM *it = static_cast<const R_ITEM *>(value);
            if (it->len && !it->data)
                return R_ERROR_NULL_ARG;
            e->plain.wipe();
            e->plain.b.assign(it->data, it->data + it->len);
            e->has_plain = true;
            // The ciphertext of the former content is dropped, so encoding fails until the new
            // content has been encrypted.
            e->enc.clear();
            e->has_enc = false;
            return 0;
        }
        case R_CMS_ENV_INFO_CIPHER: {
            const CipherRow *c = cipher_by_id(*static_cast<const int *>(value));
            // The cipher must match the kind: CBC for EnvelopedData, GCM or CCM for
            // AuthEnvelopedData.
            if (!c || (c->mode != Mode::Cbc) != e->auth)
                return R_ERROR_NOT_SUPPORTED;
            // Setting the cipher already in use keeps the ciphertext; a real change drops it as in
            // set_variable.
            if (c->id != e->cipher) {
                e->cipher = c->id;
                e->enc.clear();
                e->has_enc = false;
            }
            return 0;
        }
        case R_CMS_ENV_INFO_RC2_BITS:
        case R_CMS_ENV_INFO_RC5_ROUNDS: return set_variable(obj, e, id, *static_cast<const int *>(value));
        case R_CMS_ENV_INFO_CONTENT_OID: {
            const R_ITEM *it = static_cast<const R_ITEM *>(value);
            if (!it->data || it->len == 0)
                return R_ERROR_BAD_LENGTH;
            e->ctype.assign(it->data, it->data + it->len);
            return 0;
        }
        default: return R_ERROR_NOT_SUPPORTED;
        }
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
}

// ---- item lists: the header and the unprotected attributes as separate items --

const R_ITEM_RECORD *env_item(R_ITEM_LIST *l, int sub)
{
    R_ITEM_RECORD *it = nullptr;
    return r_item_list_find(l, R_CMS_ITEM_GROUP, sub, nullptr, &it, 0) == 0 ? it : nullptr;
}

// Stores a copy and replaces an item of the same number, so the source may go away afterwards and
// the header can be put into the same list twice.
int env_put(R_ITEM_LIST *l, int sub, const unsigned char *p, size_t n)
{
    return r_item_list_add(l, R_CMS_ITEM_GROUP, sub, 0, p, static_cast<int>(n), R_ITEM_COPY | R_ITEM_REPLACE);
}

// A number has no data: it is carried in the item's length field, where env_read_header looks for
// it.
int env_put_number(R_ITEM_LIST *l, int sub, size_t n)
{
    return r_item_list_add(l, R_CMS_ITEM_GROUP, sub, 0, nullptr, static_cast<int>(n), R_ITEM_REPLACE);
}

// A byte item that must hold exactly one BER element of the tag.
bool one_element(const R_ITEM_RECORD *it, uint8_t tag)
{
    // The total is compared with the item length, so trailing octets are refused. A missing or
    // empty item also gives false, which spares the callers a separate test.
    R_CMS_BER e;
    return it && it->data && it->len > 0 && r_cms_ber_read(it->data, static_cast<size_t>(it->len), &e) == 0 &&
           e.tag == tag && e.total == static_cast<size_t>(it->len);
}

// Takes the header apart into items by encoding it once in bare form and walking over the result,
// so the items carry the very octets a whole message would have. The encrypted content is not
// among them; it is available as R_CMS_ENV_INFO_ENCRYPTED.
int env_put_header(R_CMS_CONTENT *obj, Env *e, R_ITEM_LIST *l)
{
    int st = 0;
    // the key is made and wrapped for every recipient by encrypting, so that the header matches the content
    if (!e->has_enc && (st = encrypt_env(obj, e)) != 0)
        return st;
    unsigned int n = 0;
    const int flags = R_CMS_ENV_ENCODE_BARE | R_CMS_ENV_ENCODE_NO_CONTENT;
    if ((st = encode_env(obj, flags, 0, nullptr, &n)) != 0)
        return st;
    Bytes whole(n);
    if ((st = encode_env(obj, flags, n, whole.data(), &n)) != 0)
        return st;
    R_CMS_BER seq, x, set, eci, oid, alg;
    if (r_cms_ber_read(whole.data(), whole.size(), &seq) != 0)
        return R_ERROR_INTERNAL_ERROR;
    BerWalk w(seq.content, seq.content_len);
    if (w.expect(kTagInt, &x) != 0)
        return R_ERROR_INTERNAL_ERROR;
    // encode_env has updated e->version by now; read before that call it could be the version of
    // an earlier state.
    if ((st = env_put_number(l, R_CMS_ENV_ITEM_VERSION, static_cast<size_t>(e->version))) != 0)
        return st;
    if (w.peek_tag(kTagCtx0Cons)) {
        if (w.next(&x) != 0 || (st = env_put(l, R_CMS_ENV_ITEM_ORIGINATOR, x.content - x.hdr, x.total)) != 0)
            return st ? st : R_ERROR_INTERNAL_ERROR;
    }
    if (w.expect(kTagSet, &set) != 0 || w.expect(kTagSeq, &eci) != 0)
        return R_ERROR_INTERNAL_ERROR;
    BerWalk rw(set.content, set.content_len);
    size_t count = 0;
    for (; !rw.done(); ++count) {
        if (rw.next(&x) != 0)
            return R_ERROR_INTERNAL_ERROR;
        // Recipients get consecutive item numbers from R_CMS_ENV_ITEM_RECIPIENT_FIRST on, each as
        // a whole element; with three of them the last is FIRST + 2 and the count item says 3.
        if ((st = env_put(l, R_CMS_ENV_ITEM_RECIPIENT_FIRST + static_cast<int>(count), x.content - x.hdr, x.total)) !=
            0)
            return st;
    }
    if ((st = env_put_number(l, R_CMS_ENV_ITEM_RECIPIENT_COUNT, count)) != 0)
        return st;
    BerWalk ew(eci.content, eci.content_len);
    if (ew.expect(kTagOid, &oid) != 0 || ew.expect(kTagSeq, &alg) != 0)
        return R_ERROR_INTERNAL_ERROR;
    // The content type goes out as bare OID content octets, while the algorithm below keeps its
    // tag and length. env_read_header expects just these forms.
    if ((st = env_put(l, R_CMS_ENV_ITEM_CONTENT_TYPE, oid.content, oid.content_len)) != 0)
        return st;
    return env_put(l, R_CMS_ENV_ITEM_CIPHER_ALG, alg.content - alg.hdr, alg.total);
}

// Without attributes no item is added, and env_read_trailer takes the missing item for an empty
// list.
int env_put_trailer(Env *e, R_ITEM_LIST *l)
{
    return e->attrs.empty() ? 0 : env_put(l, R_CMS_ENV_ITEM_UNPROTECTED_ATTRS, e->attrs.data(), e->attrs.size());
}

// The reverse of env_put_header: puts the items together into one bare structure and has
// decode_env read it, so both ways in follow the same rules. Afterwards e no longer exists,
// because decode_env has replaced the object's Env.
int env_read_header(R_CMS_CONTENT *obj, Env *e, R_ITEM_LIST *l)
{
    const R_ITEM_RECORD *count = env_item(l, R_CMS_ENV_ITEM_RECIPIENT_COUNT);
    const R_ITEM_RECORD *ver = env_item(l, R_CMS_ENV_ITEM_VERSION);
    const R_ITEM_RECORD *type = env_item(l, R_CMS_ENV_ITEM_CONTENT_TYPE);
    const R_ITEM_RECORD *alg = env_item(l, R_CMS_ENV_ITEM_CIPHER_ALG);
    if (!count || !ver || !type || !alg)
        return R_ERROR_NOT_FOUND;
    constexpr int kMaxVersion = 255;
    // A list cannot hold more recipients than it has items, which bounds the loop below whatever
    // number the count item carries.
    if (count->len < 0 || count->len > l->count || ver->len < 0 || ver->len > kMaxVersion || !type->data ||
        type->len <= 0 || !one_element(alg, kTagSeq))
        return R_ERROR_BAD_DATA;
    // the bare structure without its content, read as a whole message is
    Bytes body, recips, eci;
    const unsigned char v = static_cast<unsigned char>(ver->len);
    put_tlv(body, kTagInt, &v, 1);
    if (const R_ITEM_RECORD *orig = env_item(l, R_CMS_ENV_ITEM_ORIGINATOR)) {
        if (!one_element(orig, kTagCtx0Cons))
            return R_ERROR_BAD_DATA;
        body.insert(body.end(), orig->data, orig->data + orig->len);
    }
    for (int i = 0; i < count->len; ++i) {
        const R_ITEM_RECORD *r = env_item(l, R_CMS_ENV_ITEM_RECIPIENT_FIRST + i);
        R_CMS_BER x;
        // Any tag is accepted, since the kinds of recipient differ in it, but the item must be
        // exactly one element. Otherwise octets could slip into the recipient set as additional
        // entries.
        if (!r || !r->data || r->len <= 0 || r_cms_ber_read(r->data, static_cast<size_t>(r->len), &x) != 0 ||
            x.total != static_cast<size_t>(r->len))
            return R_ERROR_BAD_DATA;
        recips.insert(recips.end(), r->data, r->data + r->len);
    }
    put_tlv(body, kTagSet, recips);
    put_tlv(eci, kTagOid, type->data, static_cast<size_t>(type->len));
    eci.insert(eci.end(), alg->data, alg->data + alg->len);
    // The encrypted content is optional here as well: without the item the object is read as a
    // detached message.
    if (const R_ITEM_RECORD *c = env_item(l, R_CMS_ENV_ITEM_ENCRYPTED)) {
        if (!c->data && c->len)
            return R_ERROR_BAD_DATA;
        put_tlv(eci, kTagCtx0Prim, c->data, static_cast<size_t>(c->len));
    }
    put_tlv(body, kTagSeq, eci);
    Bytes whole;
    put_tlv(whole, kTagSeq, body);
    // Copied out now because decode_env frees the Env that e points to, and the structure built
    // here contains no attributes.
    const Bytes attrs = e->attrs;  // the trailer is read on its own
    unsigned int used = 0;
    const int st = decode_env(obj, 0, 0, static_cast<unsigned int>(whole.size()), whole.data(), &used);
    if (st)
        return st;
    // Looked up again through the object, as e is a dangling pointer by this point.
    env_of(obj)->attrs = attrs;
    return 0;
}

int env_read_trailer(Env *e, R_ITEM_LIST *l)
{
    const R_ITEM_RECORD *it = env_item(l, R_CMS_ENV_ITEM_UNPROTECTED_ATTRS);
    if (!it) {
        e->attrs.clear();
        return 0;
    }
    R_CMS_BER x;
    if (!one_element(it, kTagSet) || r_cms_ber_read(it->data, static_cast<size_t>(it->len), &x) != 0)
        return R_ERROR_BAD_DATA;
    Bytes attrs;
    // Read into a local list first, so a malformed trailer leaves the stored attributes unchanged.
    const int st = take_attrs(x, &attrs);
    if (st)
        return st;
    e->attrs.swap(attrs);
    return 0;
}

int env_control(R_CMS_CONTENT *obj, int cmd, void *arg)
{
    Env *e = env_of(obj);
    if (!e)
        return R_ERROR_NULL_ARG;
    try {
        switch (cmd) {
        case R_CMS_CONTENT_CTRL_ADD_REF: return r_cms_content_add_ref(obj);
        case R_CMS_ENV_CTRL_ADD_RECIPIENT: {
            R_CMS_RECIPIENT *r = static_cast<R_CMS_RECIPIENT *>(arg);
            if (!r)
                return R_ERROR_NULL_ARG;
            // The reference is counted after push_back, which can throw: were it counted first, a
            // failed insertion would leave a reference nobody gives back.
            e->recips.push_back(r);
            ++r->refs;
            return 0;
        }
        case R_CMS_ENV_CTRL_FIND_RECIPIENT: {
            R_CMS_FIND_RECIP_ARG *a = static_cast<R_CMS_FIND_RECIP_ARG *>(arg);
            if (!a || !a->cert || !a->out)
                return R_ERROR_NULL_ARG;
            // The first recipient that matches the certificate is returned, without a new
            // reference; it stays the object's own and can be passed to the decrypt control.
            for (R_CMS_RECIPIENT *r : e->recips) {
                int match = 0;
                r_cms_recip_match(r, a->cert, &match);
                if (match) {
                    *a->out = r;
                    return 0;
                }
            }
            return R_ERROR_NOT_FOUND;
        }
        case R_CMS_ENV_CTRL_DECRYPT: return decrypt_env(obj, e, static_cast<R_CMS_RECIPIENT *>(arg));
        case R_CMS_ENV_CTRL_ENCRYPT: return encrypt_env(obj, e);
        case R_CMS_CTRL_PUT_HEADER:
        case R_CMS_CTRL_PUT_TRAILER:
        case R_CMS_CTRL_READ_HEADER:
        case R_CMS_CTRL_READ_TRAILER: {
            R_ITEM_LIST *l = static_cast<R_ITEM_LIST *>(arg);
            // The item lists have no place for a tag or for authenticated attributes, so they
            // serve EnvelopedData alone.
            if (e->auth)
                return R_ERROR_NOT_SUPPORTED;
            if (!l)
                return R_ERROR_NULL_ARG;
            if (cmd == R_CMS_CTRL_PUT_HEADER)
                return env_put_header(obj, e, l);
            if (cmd == R_CMS_CTRL_PUT_TRAILER)
                return env_put_trailer(e, l);
            return cmd == R_CMS_CTRL_READ_HEADER ? env_read_header(obj, e, l) : env_read_trailer(e, l);
        }
        case R_CMS_ENV_CTRL_ADD_ATTR:
        case R_CMS_ENV_CTRL_REMOVE_ATTR:
        case R_CMS_ENV_CTRL_FIND_ATTR: return attr_control(e, cmd, static_cast<R_CMS_ATTR_REQ *>(arg));
        default: return R_ERROR_NOT_SUPPORTED;
        }
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
}

}  // namespace

extern "C" {

// Both tables hold the same functions: env_new sets Env::auth from the kind, and the shared code
// branches on that. The entries are positional and must follow the order of the fields in
// R_CMS_CONTENT_METHOD.
const R_CMS_CONTENT_METHOD r_cms_enveloped_method = {
    2,           R_CMS_KIND_ENVELOPED, env_new,    r_cms_content_free, env_get_info, env_set_info,
    env_control, decode_env,           encode_env,
};
const R_CMS_CONTENT_METHOD r_cms_auth_enveloped_method = {
    2,
    R_CMS_KIND_AUTH_ENVELOPED,
    env_new,
    r_cms_content_free,
    env_get_info,
    env_set_info,
    env_control,
    decode_env,
    encode_env,
};

}  // extern "C"
