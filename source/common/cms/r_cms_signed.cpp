// The SignedData content object: the digest algorithms with their computed
// values, the signers, the certificates and CRLs carried and the
// encapsulated content; reading BER (streamed, indefinite lengths) and
// writing DER; signing every signer and checking every signature.
#include <string.h>

#include <memory>
#include <new>

#include "crypto_kernel/r_ck_seam.h"
#include "r_error.h"
#include "r_mem.h"
#include "r_verify.h"
#include "source/common/cms/r_cms_signer_int.h"

using namespace r_cms;

namespace {

// Sizes the stack buffer that compute_digests hands to the digest operation; 64 bytes holds a
// SHA-512 value.
constexpr size_t kMaxDigest = 64;
constexpr uint8_t kTagSeq = 0x30, kTagSet = 0x31, kTagOid = 0x06, kTagInt = 0x02, kTagOctets = 0x04;
// 0x24 is the constructed OCTET STRING, whose pieces a streaming BER writer emits one after
// another. Inside SignedData the tag [0] serves twice, around the content and around the
// certificates, so which one is meant depends on the position; [1] holds the CRLs.
constexpr uint8_t kTagOctetsCons = 0x24, kTagCtx0 = 0xa0, kTagCtx1 = 0xa1;
// These bits and the streaming bits below share the one field Signed::flags, so a new flag needs a
// value that overlaps none of them.
constexpr unsigned int kFlagIssuerSerial = 0x20, kFlagPkcs7 = 0x40;
// caller-supplied digests: may wait for them, the two switches, digests awaited
constexpr unsigned int kFlagStreamWait = 0x01, kFlagNoDigest = 0x02, kFlagCallerDigest = 0x08, kFlagPending = 0x04;
constexpr size_t kMaxDigestLen = 64;
constexpr int kCtrlFindSigner = R_CMS_SD_CTRL_FIND_SIGNER;
constexpr int kCtrlAddRef = 100, kCtrlAddSigner = 103, kCtrlRemoveSigner = 104, kCtrlSign = 116,
              kCtrlVerifyChains = 117, kCtrlVerify = 118;
constexpr int kCtrlPutHeader = R_CMS_CTRL_PUT_HEADER, kCtrlPutTrailer = R_CMS_CTRL_PUT_TRAILER,
              kCtrlReadHeader = R_CMS_CTRL_READ_HEADER, kCtrlReadTrailer = R_CMS_CTRL_READ_TRAILER;

// One entry per digest algorithm. alg holds the encoded AlgorithmIdentifier that goes out as it
// stands into the digestAlgorithms SET.
struct Digest {
    int32_t id = 0;
    Bytes alg;
    Bytes value;  // empty until computed
};

// The state behind a SignedData content object, hung on obj->impl and freed through free_signed.
// Decoding builds a second one and swaps it in whole, so a pointer to this struct must be fetched
// again after decode_signed has succeeded.
struct Signed {
    // Recomputed from the signers and the content type whenever the structure is written; between
    // writes it shows what was last read or written.
    int version = 1;
    unsigned int ekind = R_CMS_KIND_DATA;
    // When not empty this wins over ekind in econtent_oid. That is how a type with no kind here
    // (ekind 0) is still written with its own identifier; setting a kind clears it.
    Bytes eoid;
    // Holds the bare octets for OCTET STRING content, but the complete element, header included,
    // when kFlagPkcs7 is set. Code that digests or writes it has to look at the flag first.
    Bytes content;
    // Kept apart from content.empty(), because content of zero length is present and gets
    // digested, whereas absent content is detached.
    bool has_content = false;
    unsigned int flags = 0;
    // Governs whether signing and the trailer add the signers' own certificates. Certificates
    // already in certs are written either way.
    bool include_certs = true;
    std::vector<Digest> digests;
    // One reference is held on each signer, released by the destructor or when the signer is
    // removed.
    std::vector<R_CMS_SIGNER *> signers;
    // Certificates are only appended while this struct lives. The object cache below is matched to
    // certs by index, so removing or reordering entries would pair objects with the wrong
    // encodings.
    std::vector<Bytes> certs, crls;
    // the carried certificates as objects, each decoded once on first use (null when it does not decode)
    std::vector<R_CERT *> cert_objs;
    // Tells a certificate not yet decoded from one that failed to decode, since cert_objs holds
    // null in both cases. Without it a bad certificate would be parsed again on each lookup.
    std::vector<bool> cert_tried;
    ~Signed()
    {
        for (R_CMS_SIGNER *s : signers)
            r_cms_signer_free(s);
        for (R_CERT *c : cert_objs)
            if (c)
                R_CERT_delete(c);
        // The content may be confidential, so its bytes are wiped before the vector returns the
        // memory. The destructor body runs before the members are destroyed, so the buffer still
        // exists at this point.
        if (!content.empty())
            R_MEM_cleanse(content.data(), content.size());
    }
};

void free_signed(void *p)
{
    delete static_cast<Signed *>(p);
}

// Gives null for a null object or one of another kind; the cast of impl is valid only after the
// kind check. Entry points go through here and turn null into R_ERROR_NULL_ARG.
Signed *sd_of(R_CMS_CONTENT *obj)
{
    return obj && obj->kind == R_CMS_KIND_SIGNED ? static_cast<Signed *>(obj->impl) : nullptr;
}

// Adds an entry with no value unless the id is already listed, in which case it succeeds and
// leaves any computed value alone. Repeated calls are therefore harmless, and ids stay unique. A
// push_back can move the vector, so Digest pointers taken earlier must not be used afterwards.
int add_digest(R_CMS_CONTENT *obj, Signed *sd, int32_t id)
{
    for (const Digest &d : sd->digests)
        if (d.id == id)
            return 0;
    Digest d;
    d.id = id;
    const int st = digest_alg_der(id, &d.alg);
    if (st)
        return st;
    (void)obj;
    sd->digests.push_back(std::move(d));
    return 0;
}

// Every signer's digest algorithm has an entry.
int sync_digests(R_CMS_CONTENT *obj, Signed *sd)
{
    for (R_CMS_SIGNER *s : sd->signers) {
        int id = 0;
        int st = r_cms_signer_get_info(s, R_CMS_SIGNER_INFO_DIGEST_ALG, &id);
        if (st == 0)
            st = add_digest(obj, sd, id);
        if (st)
            return st;
    }
    return 0;
}

// The pointer leads into the digests vector and holds until an entry is added. Callers sync first
// and look up afterwards.
const Digest *digest_entry(const Signed *sd, int32_t id)
{
    for (const Digest &d : sd->digests)
        if (d.id == id)
            return &d;
    return nullptr;
}

// The result points into sd->eoid or to what r_cms_oid_from_kind supplies; the caller does not own
// it, and it must not be kept across a change of the content type.
int econtent_oid(Signed *sd, const unsigned char **oid, unsigned int *len)
{
    if (!sd->eoid.empty()) {
        *oid = sd->eoid.data();
        *len = static_cast<unsigned int>(sd->eoid.size());
        return 0;
    }
    return r_cms_oid_from_kind(sd->ekind, oid, len);
}

// The bytes that are digested: a PKCS#7-form element of a type other than
// Data gives only its contents octets.
int digest_input(const Signed *sd, const unsigned char *detached, size_t detached_len, const unsigned char **p,
                 size_t *n)
{
    // Embedded content takes precedence: when both are there, the detached bytes are ignored.
    if (sd->has_content) {
        *p = sd->content.data();
        *n = sd->content.size();
        // With content 30 03 02 01 05 the digest covers 02 01 05, as PKCS#7 leaves the tag and
        // length out of the digest. The element has to fill the stored content exactly, otherwise
        // the input is refused.
        if ((sd->flags & kFlagPkcs7) && sd->ekind != R_CMS_KIND_DATA && sd->ekind != R_CMS_KIND_TSTINFO) {
            R_CMS_BER e;
            if (r_cms_ber_read(*p, *n, &e) != 0 || e.total != *n)
                return R_ERROR_BAD_DATA;
            *p = e.content;
            *n = e.content_len;
        }
        return 0;
    }
    if (detached) {
        *p = detached;
        *n = detached_len;
        return 0;
    }
    // Not a final failure for compute_digests, which then falls back on digest values already in
    // place.
    return R_ERROR_NOT_FOUND;
}

// Fills in the value of each listed digest from one run over the content per algorithm. Needs
// sync_digests beforehand, or a signer's algorithm could lack an entry. When content is available,
// values set earlier are overwritten.
int compute_digests(R_CMS_CONTENT *obj, Signed *sd, const unsigned char *detached, size_t detached_len)
{
    R_CR_CTX *cr = nullptr;
    int st = r_cms_ctx_get_info(obj->owner, R_CMS_CTX_INFO_CR_CTX, &cr);
    if (st)
        return st;
    const unsigned char *p = nullptr;
    size_t n = 0;
    st = digest_input(sd, detached, detached_len, &p, &n);
    // Without content the digests must already be known, supplied by the caller or computed while
    // the data streamed past. A single entry without a value fails the whole call, even if no
    // signer uses that algorithm.
    if (st == R_ERROR_NOT_FOUND) {
        for (const Digest &d : sd->digests)
            if (d.value.empty())
                return R_ERROR_NOT_FOUND;
        return 0;
    }
    if (st)
        return st;
    for (Digest &d : sd->digests) {
        R_CR *op = nullptr;
        st = R_CR_new_ef(cr, obj->mem, R_CR_CLASS_DIGEST, d.id, 0, &op);
        unsigned char out[kMaxDigest];
        unsigned int out_len = sizeof(out);
        if (st == 0)
            st = R_CR_digest_init(op);
        // fed in pieces: lengths beyond 32 bits stay whole
        for (size_t off = 0; st == 0 && off < n;) {
            // Pieces are at most 0x40000000 bytes (1 GiB), which fits the unsigned int length. For
            // 2.5 GiB the loop passes 1, 1 and 0.5 GiB. With n equal to 0 it makes no update, and
            // the result is the digest of empty input.
            const size_t k = n - off > 0x40000000u ? 0x40000000u : n - off;
            st = R_CR_digest_update(op, p + off, static_cast<unsigned int>(k));
            off += k;
        }
        if (st == 0)
            st = R_CR_digest_final(op, out, &out_len);
        // Deleted before the status is looked at, so that success and failure both release the
        // operation.
        R_CR_delete(&op);
        if (st)
            return st;
        d.value.assign(out, out + out_len);
    }
    return 0;
}

// Carried certificate i as an object (the SignedData's), or null when it does not decode.
R_CERT *carried(R_CMS_CONTENT *obj, Signed *sd, size_t i)
{
    // Certificates may have been appended since the last call. The two caches grow to the new size
    // with empty slots while the objects already decoded keep their index.
    if (sd->cert_objs.size() < sd->certs.size()) {
        sd->cert_objs.resize(sd->certs.size(), nullptr);
        sd->cert_tried.resize(sd->certs.size(), false);
    }
    if (!sd->cert_tried[i]) {
        // Marked before the attempt, so a failure is remembered as well and the null slot becomes
        // the lasting answer.
        sd->cert_tried[i] = true;
        R_CERT_CTX *cctx = nullptr;
        unsigned int used = 0;
        const Bytes &der = sd->certs[i];
        if (r_cms_ctx_get_info(obj->owner, R_CMS_CTX_INFO_CERT_CTX, &cctx) != 0 ||
            R_CERT_from_binary(cctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(der.size()), der.data(), &used,
                               &sd->cert_objs[i]) != 0)
            sd->cert_objs[i] = nullptr;
    }
    return sd->cert_objs[i];
}

// The first carried certificate that the signer's identifier names (the SignedData's), or null.
R_CERT *matching_cert(R_CMS_CONTENT *obj, Signed *sd, R_CMS_SIGNER *s)
{
    // Carried order decides when several match. A certificate that does not decode, or a match
    // call that fails, is passed over rather than ending the search. The result carries no
    // reference of its own, so a caller that keeps it must add one, as run_chain does.
    for (size_t i = 0; i < sd->certs.size(); ++i) {
        R_CERT *c = carried(obj, sd, i);
        int match = 0;
        if (c && r_cms_signer_match(s, c, &match) == 0 && match)
            return c;
    }
    return nullptr;
}

int add_signer_cert(R_CMS_CONTENT *obj, Signed *sd, R_CMS_SIGNER *s)
{
    // The matching_cert test makes this repeatable: after signing has added the certificate,
    // put_trailer can call again without carrying it twice. A signer without a certificate is not
    // an error here.
    if (!sd->include_certs || !s->cert || matching_cert(obj, sd, s))
        return 0;
    unsigned char *der = nullptr;
    unsigned int len = 0;
    const int st = R_CERT_to_binary(s->cert, &der, &len);
    if (st)
        return st;
    R_MEM *cmem = nullptr;
    // The encoding has to go back to the memory context of the certificate that produced it, which
    // can differ from the one of this content object.
    R_CERT_get_info(s->cert, R_CERT_INFO_MEM, &cmem);
    sd->certs.emplace_back(der, der + len);
    R_MEM_free(cmem, der);
    return 0;
}

// Signs with every signer in turn: algorithms are synced, digests computed, then each signer signs
// the value for its own algorithm. It stops at the first error, and signers handled before that
// keep their new signatures. detached may be null when the content is embedded or the digest
// values are already there.
int sign_all(R_CMS_CONTENT *obj, Signed *sd, const unsigned char *detached, size_t detached_len)
{
    if (sd->signers.empty())
        return R_ERROR_NOT_FOUND;
    int st = sync_digests(obj, sd);
    if (st == 0)
        st = compute_digests(obj, sd, detached, detached_len);
    if (st)
        return st;
    const unsigned char *oid = nullptr;
    unsigned int oid_len = 0;
    if ((st = econtent_oid(sd, &oid, &oid_len)) != 0)
        return st;
    for (R_CMS_SIGNER *s : sd->signers) {
        const Digest *d = digest_entry(sd, s->digest_id);
        if (!d || d->value.empty())
            return R_ERROR_NOT_FOUND;
        // The object-wide switch turns off the key identifier form, so these signers are named by
        // issuer and serial number. It has to happen before signing and encoding, because the
        // choice ends up in the SignerInfo.
        if (sd->flags & kFlagIssuerSerial) {
            const int off = 0;
            r_cms_signer_set_info(s, R_CMS_SIGNER_INFO_SKI_FLAG, 0, &off);
        }
        const R_ITEM ct{oid_len, const_cast<unsigned char *>(oid)};
        // The order matters: CMS puts the content type among the signed attributes, so the signer
        // must know it before it signs. The certificate is added last, once there is a signature
        // for it to accompany.
        if ((st = r_cms_signer_set_info(s, R_CMS_SIGNER_INFO_CONTENT_TYPE, 0, &ct)) != 0 ||
            (st = r_cms_signer_sign(s, d->value.data(), static_cast<unsigned int>(d->value.size()))) != 0 ||
            (st = add_signer_cert(obj, sd, s)) != 0)
            return st;
    }
    return 0;
}

// Checks signatures only; whether a signer's certificate leads to a trusted root is left to
// verify_chains. The return value says whether the check could be carried out, and *result whether
// it succeeded, so a bad signature can give return value 0 with *result 0. Callers must test both.
int verify_all(R_CMS_CONTENT *obj, Signed *sd, const unsigned char *detached, size_t detached_len, int *result)
{
    *result = 0;
    if (sd->signers.empty())
        return R_ERROR_NOT_FOUND;  // no signer vouches for the content
    int st = sync_digests(obj, sd);
    if (st == 0)
        st = compute_digests(obj, sd, detached, detached_len);
    const unsigned char *oid = nullptr;
    unsigned int oid_len = 0;
    if (st == 0)
        st = econtent_oid(sd, &oid, &oid_len);
    if (st)
        return st;
    bool all = true;
    for (R_CMS_SIGNER *s : sd->signers) {
        // A certificate set on the signer is preferred; otherwise the carried ones are searched by
        // the signer's identifier.
        R_CERT *cert = s->cert ? s->cert : matching_cert(obj, sd, s);
        if (!cert)
            return R_ERROR_NOT_FOUND;  // never checked against some other certificate
        R_PKEY *key = nullptr;
        if ((st = R_CERT_get_info(cert, R_CERT_INFO_PKEY, &key)) != 0)
            return st;
        const Digest *d = digest_entry(sd, s->digest_id);
        if (!d || d->value.empty())
            return R_ERROR_NOT_FOUND;
        // Starts out as a failure, so success has to be reported explicitly by the signer.
        int outcome = R_ERROR_FAILED;
        st = r_cms_signer_verify(s, key, oid, oid_len, d->value.data(), static_cast<unsigned int>(d->value.size()),
                                 &outcome);
        if (st)
            return st;
        // A mismatch does not end the loop. With outcomes good, bad, good the third signer is
        // still checked and *result stays 0; an error from the call itself does end it at once.
        all = all && outcome == 0;
    }
    *result = all ? 1 : 0;
    return 0;
}

// ---- signer certificate chains ------------------------------------------------

constexpr uint32_t kChainFlags = R_VERIFY_FLAG_ORDER | R_VERIFY_FLAG_ORDERED_PREFIX;
constexpr int kAppKindCms = 3;

// Matches the untyped release callback that r_cms_signer_attach takes, so the signer can free the
// state together with itself.
void free_state(void *p)
{
    R_VERIFY_STATE_free(static_cast<R_VERIFY_STATE *>(p));
}

// Makes and runs a verification state for one signer: its certificate first, then every carried certificate.
int run_chain(R_CMS_CONTENT *obj, Signed *sd, R_CMS_SIGNER *s, R_CERT_STORE_CTX *store, R_VERIFY_CTX *vctx)
{
    int st = 0;
    std::vector<R_CERT *> stack;
    // Covers the early returns: the references gathered so far are dropped if a later certificate
    // fails. Once the stack has been cleared it does nothing.
    struct Release {
        std::vector<R_CERT *> *v;
        ~Release()
        {
            for (R_CERT *c : *v)
                R_CERT_delete(c);
        }
    } release{&stack};
    // the state takes one reference on each certificate it is given
    R_CERT *leaf = s->cert ? s->cert : matching_cert(obj, sd, s);
    if (!leaf)
        return R_ERROR_NOT_FOUND;  // never verified with some other certificate
    if ((st = R_CERT_ctrl(leaf, R_CERT_CTRL_ADD_REF, nullptr)) != 0)
        return st;
    // The leaf goes in front because it is the certificate to be verified. If it is also carried
    // it appears a second time below, with a reference of its own.
    stack.push_back(leaf);
    for (size_t i = 0; i < sd->certs.size(); ++i) {
        R_CERT *c = carried(obj, sd, i);
        // Stricter than matching_cert: one carried certificate that does not decode fails the
        // chain for this signer, instead of being left out.
        if (!c)
            return R_ERROR_BAD_DATA;
        if ((st = R_CERT_ctrl(c, R_CERT_CTRL_ADD_REF, nullptr)) != 0)
            return st;
        stack.push_back(c);
    }
    R_VERIFY_STATE *state = nullptr;
    if ((st = R_VERIFY_STATE_new(vctx, obj->mem, &state)) != 0)
        return st;
    st = R_VERIFY_STATE_run(state, store, stack.data(), static_cast<int>(stack.size()), R_VERIFY_RUN_TAKE);
    stack.clear();  // the state holds them now
    // Stores this content object and its owner in the state, where code that is handed just the
    // state can find them.
    if (st == 0)
        st = R_VERIFY_STATE_set_app(state, kAppKindCms, obj->owner, obj);
    // On success the signer owns the state, and verify_chains picks it up from s->attached. Until
    // then it belongs to this function, which is why a failure frees it below.
    if (st == 0)
        st = r_cms_signer_attach(s, state, free_state);
    if (st)
        R_VERIFY_STATE_free(state);
    return st;
}

// Runs chain verification for one signer, or for all of them when a->signer is null. As in
// verify_all, a chain that does not verify is reported through *a->result with return value 0,
// while a nonzero return means the check could not be completed.
int verify_chains(R_CMS_CONTENT *obj, Signed *sd, R_CMS_CHAIN_ARG *a)
{
    *a->result = 0;
    if (!a->verify_ctx)
        return R_ERROR_NULL_ARG;
    if (sd->signers.empty())
        return R_ERROR_NOT_FOUND;
    // the chain-building flags hold for this call only: the states run over a copy of the caller's context
    R_VERIFY_CTX *vctx = nullptr;
    uint32_t flags = 0;
    int st = R_VERIFY_CTX_dup(a->verify_ctx, obj->mem, &vctx);
    if (st == 0)
        st = R_VERIFY_CTX_get_flags(vctx, &flags);
    if (st == 0)
        st = R_VERIFY_CTX_set_flags(vctx, flags | kChainFlags);
    if (st) {
        R_VERIFY_CTX_free(vctx);
        return st;
    }
    bool all = true;
    for (R_CMS_SIGNER *s : sd->signers) {
        if (a->signer && a->signer != s)
            continue;
        // A state from an earlier call is reused, so the store passed in matters only for signers
        // that have none yet.
        if (!s->attached && (st = run_chain(obj, sd, s, a->store, vctx)) != 0)
            break;
        R_VERIFY_STATE *state = static_cast<R_VERIFY_STATE *>(s->attached);
        int ok = 0;
        if ((st = R_VERIFY_STATE_get_result(state, &ok)) != 0)
            break;
        R_VERIFY_CTX *vc = nullptr;
        R_VERIFY_FN_PAIR *ov = nullptr;
        // The caller's override is looked up through the state's own context and runs before the
        // status is read, so the status that counts is the one left after the override had its
        // turn.
        if (R_VERIFY_STATE_get_ctx(state, &vc) == 0 && vc && R_VERIFY_CTX_get_override(vc, &ov) == 0 && ov && ov->fn)
            reinterpret_cast<R_VERIFY_OVERRIDE_FN>(ov->fn)(state, ov->arg, s, nullptr);
        int32_t status = -1;
        if ((st = R_VERIFY_STATE_get_status(state, &status)) != 0)
            break;
        // The first chain with a nonzero status settles the result. Signers after it are not run
        // in this call and may still have no state attached.
        if (status != 0) {
            all = false;
            break;
        }
    }
    R_VERIFY_CTX_free(vctx);  // the states keep their own references
    if (st == 0)
        *a->result = all ? 1 : 0;
    return st;
}

// ---- reading --------------------------------------------------------------

int read_econtent(Signed *sd, const R_CMS_BER &encap, unsigned int kind)
{
    BerWalk w(encap.content, encap.content_len);
    R_CMS_BER oid, wrap;
    if (w.expect(kTagOid, &oid) != 0 || oid.content_len == 0)
        return R_ERROR_BAD_DATA;
    Bytes content;
    bool has = false, pkcs7 = false;
    if (!w.done()) {
        // [0] must be the last element and must hold exactly one element itself; anything extra at
        // either level is refused.
        if (w.expect(kTagCtx0, &wrap) != 0 || !w.done())
            return R_ERROR_BAD_DATA;
        BerWalk cw(wrap.content, wrap.content_len);
        R_CMS_BER inner;
        if (cw.next(&inner) != 0 || !cw.done())
            return R_ERROR_BAD_DATA;
        // Steps back from the contents to the start of the element, since the calls below need it
        // with its header.
        const unsigned char *at = inner.content - inner.hdr;
        // Both forms end up as one run of plain octets. The pieces 24 .. 04 02 61 62 04 01 63 are
        // stored as 61 62 63, just like a single 04 03 61 62 63.
        if (inner.tag == kTagOctets || inner.tag == kTagOctetsCons) {
            size_t used = 0;
            const int st = r_cms_ber_octets(at, inner.total, &content, &used);
            if (st)
                return st;
        } else {
            // PKCS#7 form: the content is an encoded element of its own type
            if (kind == 0 || kind == R_CMS_KIND_DATA || kind == R_CMS_KIND_TSTINFO)
                return R_ERROR_BAD_DATA;
            if (inner.indefinite) {
                // stored with a definite length so that its header is measured, not guessed
                Bytes der;
                put_tlv(der, inner.tag, inner.content, inner.content_len);
                content.swap(der);
            } else {
                content.assign(at, at + inner.total);
            }
            pkcs7 = true;
        }
        has = true;
    }
    sd->eoid.assign(oid.content, oid.content + oid.content_len);
    sd->content.swap(content);
    sd->has_content = has;
    if (pkcs7)
        sd->flags |= kFlagPkcs7;
    else
        sd->flags &= ~kFlagPkcs7;
    return 0;
}

// Reads the bare SignedData SEQUENCE; one still wrapped in a ContentInfo fails, since an INTEGER
// is expected first. Work goes into a fresh struct, and the object's state is replaced only after
// the whole message has parsed, so a bad message leaves the object as it was. Bytes after the
// SEQUENCE are allowed, and *consumed tells where it ended.
int decode_signed(R_CMS_CONTENT *obj, int /*flags*/, int /*mode*/, unsigned int len, const unsigned char *bytes,
                  unsigned int *consumed)
{
    Signed *sd = sd_of(obj);
    if (!sd || !bytes)
        return R_ERROR_NULL_ARG;
    try {
        std::unique_ptr<Signed> fresh(new Signed);
        R_CMS_BER whole, ver, dset, encap, e;
        if (r_cms_ber_read(bytes, len, &whole) != 0 || whole.tag != kTagSeq)
            return R_ERROR_BAD_DATA;
        BerWalk w(whole.content, whole.content_len);
        // The version must be a single byte from 0 to 5. The comparison is unsigned, so an encoded
        // negative such as 0xff is refused too.
        if (w.expect(kTagInt, &ver) != 0 || ver.content_len != 1 || ver.content[0] > 5 ||
            w.expect(kTagSet, &dset) != 0 || w.expect(kTagSeq, &encap) != 0)
            return R_ERROR_BAD_DATA;
        fresh->version = ver.content[0];
        BerWalk dw(dset.content, dset.content_len);
        while (!dw.done()) {
            int32_t id = 0;
            if (dw.expect(kTagSeq, &e) != 0)
                return R_ERROR_BAD_DATA;
            // Steps back to the element's header, since the algorithm is read from the complete
            // AlgorithmIdentifier. A repeated algorithm collapses into one entry.
            int st = digest_from_alg(e.content - e.hdr, e.total, &id);
            if (st == 0)
                st = add_digest(obj, fresh.get(), id);
            if (st)
                return st;
        }
        // the eContentType's kind (0 when the type is not one of ours)
        {
            BerWalk ew(encap.content, encap.content_len);
            R_CMS_BER oid;
            if (ew.expect(kTagOid, &oid) != 0)
                return R_ERROR_BAD_DATA;
            unsigned int kind = 0;
            if (r_cms_kind_from_oid(oid.content, static_cast<unsigned int>(oid.content_len), &kind) != 0)
                kind = 0;
            fresh->ekind = kind;
            const int st = read_econtent(fresh.get(), encap, kind);
            if (st)
                return st;
        }
        // Both fields are optional but their order is fixed: [0] with the certificates, then [1]
        // with the CRLs. In the reverse order the leftover [0] would meet the SET expected below
        // and the message would be refused.
        for (uint8_t tag : {kTagCtx0, kTagCtx1}) {
            if (!w.peek_tag(tag))
                continue;
            R_CMS_BER set;
            if (w.next(&set) != 0)
                return R_ERROR_BAD_DATA;
            BerWalk cw(set.content, set.content_len);
            while (!cw.done()) {
                if (cw.next(&e) != 0)
                    return R_ERROR_BAD_DATA;
                if (e.tag != kTagSeq)
                    continue;  // other certificate and revocation choices are passed over
                (tag == kTagCtx0 ? fresh->certs : fresh->crls)
                    .emplace_back(e.content - e.hdr, e.content - e.hdr + e.total);
            }
        }
        R_CMS_BER sinfos;
        if (w.expect(kTagSet, &sinfos) != 0 || !w.done())
            return R_ERROR_BAD_DATA;
        BerWalk sw(sinfos.content, sinfos.content_len);
        while (!sw.done()) {
            if (sw.next(&e) != 0)
                return R_ERROR_BAD_DATA;
            R_CMS_SIGNER *s = nullptr;
            unsigned int used = 0;
            int st = r_cms_content_create(obj->owner, obj->mem, 0, R_CMS_KIND_SIGNER,
                                          static_cast<unsigned int>(e.total), e.content - e.hdr, &used, &s);
            if (st)
                return st;
            // Handed to fresh before the length check, so that the early return below frees the
            // signer with the rest.
            fresh->signers.push_back(s);
            if (used != e.total)
                return R_ERROR_BAD_DATA;
            // A signer may use an algorithm missing from the digestAlgorithms field; it gets an
            // entry here, so its digest will be computed as well.
            if ((st = add_digest(obj, fresh.get(), s->digest_id)) != 0)
                return st;
        }
        // The one setting kept from the old state. Its flags, digests, signers and certificates go
        // with it, and the new object starts from defaults and what was read.
        fresh->include_certs = sd->include_certs;
        obj->impl = fresh.release();
        free_signed(sd);
        if (consumed)
            *consumed = static_cast<unsigned int>(whole.total);
        return 0;
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
}

// ---- writing --------------------------------------------------------------

int encode_signed(R_CMS_CONTENT *obj, int flags, unsigned int size, unsigned char *buffer, unsigned int *len)
{
    Signed *sd = sd_of(obj);
    if (!sd || !len)
        return R_ERROR_NULL_ARG;
    try {
        int st = sync_digests(obj, sd);
        if (st)
            return st;
        int version = 1;
        // Version 3 applies when a signer's id_kind is 3 or the content type is not Data,
        // otherwise 1. A content type unknown here has ekind 0 and so gives 3. version_of and the
        // stream header apply the same rule, and the three must stay in step.
        for (R_CMS_SIGNER *s : sd->signers)
            if (s->id_kind == 3)
                version = 3;
        if (version == 1 && sd->ekind != R_CMS_KIND_DATA)
            version = 3;
        sd->version = version;
        Bytes body, set;
        const unsigned char v = static_cast<unsigned char>(version);
        put_tlv(body, kTagInt, &v, 1);
        for (const Digest &d : sd->digests)
            set.insert(set.end(), d.alg.begin(), d.alg.end());
        put_tlv(body, kTagSet, set);
        const unsigned char *oid = nullptr;
        unsigned int oid_len = 0;
        if ((st = econtent_oid(sd, &oid, &oid_len)) != 0)
            return st;
        Bytes encap;
        put_tlv(encap, kTagOid, oid, oid_len);
        if (sd->has_content && !(flags & R_CMS_SD_ENCODE_DETACHED)) {
            Bytes wrap;
            // A PKCS#7 style element is already complete with its header and goes straight into
            // [0]. An OCTET STRING around it would change the form that was read.
            if (sd->flags & kFlagPkcs7)
                wrap = sd->content;
            else
                put_tlv(wrap, kTagOctets, sd->content);
            put_tlv(encap, kTagCtx0, wrap);
        }
        put_tlv(body, kTagSeq, encap);
        for (int i = 0; i < 2; ++i) {
            const std::vector<Bytes> &l = i == 0 ? sd->certs : sd->crls;
            // An empty list leaves the field out altogether, which decode_signed accepts because
            // both fields are optional.
            if (l.empty())
                continue;
            Bytes all;
            for (const Bytes &c : l)
                all.insert(all.end(), c.begin(), c.end());
            put_tlv(body, i == 0 ? kTagCtx0 : kTagCtx1, all);
        }
        Bytes infos;
        for (R_CMS_SIGNER *s : sd->signers) {
            Bytes one;
            if ((st = r_cms_signer_encode(s, &one)) != 0)
                return st;
            infos.insert(infos.end(), one.begin(), one.end());
        }
        // Written even without signers, as 31 00, because the field is mandatory and the reader
        // expects it.
        put_tlv(body, kTagSet, infos);
        Bytes out;
        put_tlv(out, kTagSeq, body);
        // The usual output is a ContentInfo: SEQUENCE, the signedData identifier, then the
        // structure in [0]. The bare form is what decode_signed reads back.
        if (!(flags & R_CMS_SD_ENCODE_BARE)) {
            Bytes ci, ctx0;
            const unsigned char *soid = nullptr;
            unsigned int soid_len = 0;
            r_cms_oid_from_kind(R_CMS_KIND_SIGNED, &soid, &soid_len);
            put_tlv(ci, kTagOid, soid, soid_len);
            put_tlv(ci, kTagCtx0, out);
            out.clear();
            put_tlv(out, kTagSeq, ci);
        }
        *len = static_cast<unsigned int>(out.size());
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

// ---- information and controls ---------------------------------------------

int signed_new(R_CMS_CTX *ctx, R_MEM *mem, unsigned int kind, const R_RES_ITEM *item, R_CMS_CONTENT **out)
{
    Signed *sd = new (std::nothrow) Signed;
    if (!sd)
        return R_ERROR_ALLOC_FAILURE;
    R_CMS_CONTENT *obj = nullptr;
    const int st = r_cms_content_alloc(ctx, mem, kind, item, &obj);
    if (st) {
        delete sd;
        return st;
    }
    obj->impl = sd;
    obj->impl_free = free_signed;
    *out = obj;
    return 0;
}

int signed_get_info(R_CMS_CONTENT *obj, int id, void *out)
{
    Signed *sd = sd_of(obj);
    if (!sd || !out)
        return R_ERROR_NULL_ARG;
    int *n = static_cast<int *>(out);
    // out is viewed under several types and the id decides which one applies, so the caller must
    // pass the type that belongs to the id. For indexed queries the index goes in through the same
    // struct that brings the answer back.
    R_CMS_INDEXED *ix = static_cast<R_CMS_INDEXED *>(out);
    // Hands out a view into the stored encoding, which stays the object's. A negative index or one
    // past the end gives R_ERROR_NOT_FOUND, so a caller can also count up until that appears.
    auto pick = [ix](const std::vector<Bytes> &l) {
        if (ix->index < 0 || static_cast<size_t>(ix->index) >= l.size())
            return R_ERROR_NOT_FOUND;
        const Bytes &b = l[static_cast<size_t>(ix->index)];
        ix->data = b.data();
        ix->len = static_cast<unsigned int>(b.size());
        return 0;
    };
    switch (id) {
    case R_CMS_INFO_OWNER: *static_cast<R_CMS_CTX **>(out) = obj->owner; return 0;
    case R_CMS_INFO_KIND:
    case R_CMS_INFO_KIND2: *static_cast<unsigned int *>(out) = obj->kind; return 0;
    case R_CMS_INFO_MEM: *static_cast<R_MEM **>(out) = obj->mem; return 0;
    case R_CMS_SD_INFO_VERSION: *n = sd->version; return 0;
    case R_CMS_SD_INFO_DIGEST_COUNT: {
        // Signers added since the last sync may bring new algorithms, so the list is completed
        // before it is counted. The query for a single algorithm does not do this; ask for the
        // count first.
        const int st = sync_digests(obj, sd);
        *n = static_cast<int>(sd->digests.size());
        return st;
    }
    case R_CMS_SD_INFO_DIGEST_ALG:
        // *n is both input and output: the index goes in and the algorithm id comes back in its
        // place.
        if (*n < 0 || static_cast<size_t>(*n) >= sd->digests.size())
            return R_ERROR_NOT_FOUND;
        *n = sd->digests[static_cast<size_t>(*n)].id;
        return 0;
    case R_CMS_SD_INFO_CONTENT:
        if (!sd->has_content)
            return R_ERROR_NOT_FOUND;
        *static_cast<R_ITEM *>(out) = R_ITEM{static_cast<unsigned int>(sd->content.size()), sd->content.data()};
        return 0;
    case R_CMS_SD_INFO_CERT_COUNT: *n = static_cast<int>(sd->certs.size()); return 0;
    case R_CMS_SD_INFO_CERT_DER: return pick(sd->certs);
    case R_CMS_SD_INFO_CERT_OBJ: {
        // a new object of carried certificate n (the caller's), beside its DER
        const int st = pick(sd->certs);
        if (st)
            return st;
        R_CERT_CTX *cctx = nullptr;
        R_CERT *cert = nullptr;
        unsigned int used = 0;
        const int cs = r_cms_ctx_get_info(obj->owner, R_CMS_CTX_INFO_CERT_CTX, &cctx);
        if (cs)
            return cs;
        const int ds = R_CERT_from_binary(cctx, 0, R_CERT_TYPE_X509, ix->len, ix->data, &used, &cert);
        if (ds)
            return ds;
        ix->object = cert;
        return 0;
    }
    case R_CMS_SD_INFO_CRL_COUNT: *n = static_cast<int>(sd->crls.size()); return 0;
    case R_CMS_SD_INFO_CRL_DER: return pick(sd->crls);
    case R_CMS_SD_INFO_INCLUDE_CERTS: *n = sd->include_certs ? 1 : 0; return 0;
    case R_CMS_SD_INFO_ECONTENT_KIND: *static_cast<unsigned int *>(out) = sd->ekind; return 0;
    case R_CMS_SD_INFO_ISSUER_SERIAL: *n = (sd->flags & kFlagIssuerSerial) ? 1 : 0; return 0;
    case R_CMS_SD_INFO_STREAM_WAIT: *n = (sd->flags & kFlagStreamWait) ? 1 : 0; return 0;
    case R_CMS_SD_INFO_STREAM_NO_DIGEST: *n = (sd->flags & kFlagNoDigest) ? 1 : 0; return 0;
    case R_CMS_SD_INFO_STREAM_CALLER_DIGEST: *n = (sd->flags & kFlagCallerDigest) ? 1 : 0; return 0;
    case R_CMS_SD_INFO_DIGESTS_MISSING: {
        bool missing = false;
        for (const Digest &d : sd->digests)
            missing = missing || d.value.empty();
        *n = (sd->flags & kFlagPending) && missing ? 1 : 0;
        return 0;
    }
    case R_CMS_SD_INFO_ECONTENT_OID: {
        const unsigned char *oid = nullptr;
        unsigned int len = 0;
        const int st = econtent_oid(sd, &oid, &len);
        if (st == 0)
            *static_cast<R_ITEM *>(out) = R_ITEM{len, const_cast<unsigned char *>(oid)};
        return st;
    }
    case R_CMS_SD_INFO_SIGNER:
        if (ix->index < 0 || static_cast<size_t>(ix->index) >= sd->signers.size())
            return R_ERROR_NOT_FOUND;
        // No reference is added for the caller, who must add one to keep the signer beyond the
        // life of this object.
        ix->object = sd->signers[static_cast<size_t>(ix->index)];
        return 0;
    case R_CMS_SD_INFO_SIGNER_COUNT: *n = static_cast<int>(sd->signers.size()); return 0;
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

int signed_set_info(R_CMS_CONTENT *obj, int id, int flags, const void *value)
{
    Signed *sd = sd_of(obj);
    if (!sd || !value)
        return R_ERROR_NULL_ARG;
    const int v = *static_cast<const int *>(value);
    const R_ITEM *item = static_cast<const R_ITEM *>(value);
    (void)flags;
    try {
        switch (id) {
        case R_CMS_SD_INFO_DIGEST_ALG: return add_digest(obj, sd, v);
        case R_CMS_SD_INFO_CONTENT:
            // A null pointer is accepted with length 0 and gives content that is present but
            // empty.
            if (!item->data && item->len)
                return R_ERROR_NULL_ARG;
            sd->content.assign(item->data, item->data + item->len);
            sd->has_content = true;
            // New content is plain octets, so the mark left by an earlier PKCS#7 style message
            // must go; otherwise it would be digested without its first bytes and written without
            // an OCTET STRING.
            sd->flags &= ~kFlagPkcs7;
            return 0;
        case R_CMS_SD_INFO_CERT_DER:
        case R_CMS_SD_INFO_CRL_DER: {
            R_CMS_BER e;
            // The item must be exactly one SEQUENCE with nothing after it. These bytes are later
            // joined into the certificate or CRL field unchanged, where a stray byte would spoil
            // the whole message.
            if (!item->data || r_cms_ber_read(item->data, item->len, &e) != 0 || e.tag != kTagSeq ||
                e.total != item->len)
                return R_ERROR_BAD_DATA;
            (id == R_CMS_SD_INFO_CERT_DER ? sd->certs : sd->crls).emplace_back(item->data, item->data + item->len);
            return 0;
        }
        case R_CMS_SD_INFO_CERT_OBJ: {
            R_CERT *c = const_cast<R_CERT *>(static_cast<const R_CERT *>(value));
            unsigned char *der = nullptr;
            unsigned int len = 0;
            const int st = R_CERT_to_binary(c, &der, &len);
            if (st)
                return st;
            R_MEM *cmem = nullptr;
            R_CERT_get_info(c, R_CERT_INFO_MEM, &cmem);
            sd->certs.emplace_back(der, der + len);
            R_MEM_free(cmem, der);
            return 0;
        }
        case R_CMS_SD_INFO_INCLUDE_CERTS: sd->include_certs = v != 0; return 0;
        case R_CMS_SD_INFO_ECONTENT_KIND: {
            const unsigned char *oid = nullptr;
            unsigned int len = 0;
            const int st = r_cms_oid_from_kind(static_cast<unsigned int>(v), &oid, &len);
            if (st == 0) {
                // Kind 0 stands for Data here. The explicit identifier is cleared as well, because
                // econtent_oid would go on preferring it to the new kind.
                sd->ekind = static_cast<unsigned int>(v) ? static_cast<unsigned int>(v) : R_CMS_KIND_DATA;
                sd->eoid.clear();
            }
            return st;
        }
        case R_CMS_SD_INFO_STREAM_WAIT: sd->flags |= kFlagStreamWait; return 0;
        case R_CMS_SD_INFO_STREAM_NO_DIGEST: sd->flags |= kFlagNoDigest; return 0;
        case R_CMS_SD_INFO_STREAM_CALLER_DIGEST: sd->flags |= kFlagCallerDigest; return 0;
        case R_CMS_SD_INFO_DIGESTS_PENDING:
            if (v)
                sd->flags |= kFlagPending;
            else
                sd->flags &= ~kFlagPending;
            return 0;
        case R_CMS_SD_INFO_DIGEST_VALUE: {
            const R_CMS_DIGEST_VALUE *dv = static_cast<const R_CMS_DIGEST_VALUE *>(value);
            // entry is an index into the digest list, in the order the algorithm queries show, not
            // an algorithm id. The entry must exist already, for instance through
            // r_cms_sd_stream_set_pending or an added algorithm.
            if (dv->entry < 0 || static_cast<size_t>(dv->entry) >= sd->digests.size())
                return R_ERROR_BAD_VALUE;
            if (!dv->value || dv->len == 0 || dv->len > kMaxDigestLen)
                return R_ERROR_BAD_DATA;
            sd->digests[static_cast<size_t>(dv->entry)].value.assign(dv->value, dv->value + dv->len);
            return 0;
        }
        case R_CMS_SD_INFO_ISSUER_SERIAL:
            if (v)
                sd->flags |= kFlagIssuerSerial;
            else
                sd->flags &= ~kFlagIssuerSerial;
            return 0;
        case R_CMS_SD_INFO_ECONTENT_OID: {
            if (!item->data || item->len == 0)
                return R_ERROR_BAD_DATA;
            unsigned int kind = 0;
            // An identifier without a kind is still accepted: ekind becomes 0 and the stored bytes
            // serve for writing and verifying.
            if (r_cms_kind_from_oid(item->data, item->len, &kind) != 0)
                kind = 0;
            sd->eoid.assign(item->data, item->data + item->len);
            sd->ekind = kind;
            return 0;
        }
        default: return R_ERROR_NOT_SUPPORTED;
        }
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
}

// ---- item lists: the header and trailer of the structure as separate items --

constexpr int kGroup = R_CMS_ITEM_GROUP;
// the numbering leaves room for this many entries of each list before one list's items run into the next
constexpr size_t kMaxListed = R_CMS_SD_ITEM_LIST_MAX;
constexpr size_t kMaxDigestItems = R_CMS_SD_ITEM_DIGEST_MAX;

// Copying is requested because some callers pass a temporary, such as the identifier in put_header
// or an encoded signer. Replacing lets the same list be filled again.
int put_bytes(R_ITEM_LIST *l, int sub, const Bytes &b)
{
    return r_item_list_add(l, kGroup, sub, 0, b.data(), static_cast<int>(b.size()), R_ITEM_COPY | R_ITEM_REPLACE);
}

// A number travels in the item's length field with no data; count_of and read_header take it from
// there.
int put_number(R_ITEM_LIST *l, int sub, size_t n)
{
    return r_item_list_add(l, kGroup, sub, 0, nullptr, static_cast<int>(n), R_ITEM_REPLACE);
}

// The item's record, or null when the list lacks it.
const R_ITEM_RECORD *item_of(R_ITEM_LIST *l, int sub)
{
    R_ITEM_RECORD *it = nullptr;
    return r_item_list_find(l, kGroup, sub, nullptr, &it, 0) == 0 ? it : nullptr;
}

int version_of(Signed *sd)
{
    int version = 1;
    for (R_CMS_SIGNER *s : sd->signers)
        if (s->id_kind == 3)
            version = 3;
    if (version == 1 && sd->ekind != R_CMS_KIND_DATA)
        version = 3;
    return version;
}

// Writes the part before the content: version, number of digests, their algorithms and the content
// type. The content itself is not put in the list.
int put_header(R_CMS_CONTENT *obj, Signed *sd, R_ITEM_LIST *l)
{
    int st = sync_digests(obj, sd);
    if (st)
        return st;
    if (sd->digests.size() > kMaxDigestItems)
        return R_ERROR_BAD_VALUE;
    sd->version = version_of(sd);
    if ((st = put_number(l, R_CMS_SD_ITEM_VERSION, static_cast<size_t>(sd->version))) != 0 ||
        (st = put_number(l, R_CMS_SD_ITEM_DIGEST_COUNT, sd->digests.size())) != 0)
        return st;
    // Digest entries are numbered in steps of three, so entry 2 sits at R_CMS_SD_ITEM_DIGEST_FIRST
    // + 6. read_header uses the same step.
    for (size_t i = 0; i < sd->digests.size(); ++i)
        if ((st = put_bytes(l, R_CMS_SD_ITEM_DIGEST_FIRST + 3 * static_cast<int>(i), sd->digests[i].alg)) != 0)
            return st;
    const unsigned char *oid = nullptr;
    unsigned int oid_len = 0;
    if ((st = econtent_oid(sd, &oid, &oid_len)) != 0)
        return st;
    return put_bytes(l, R_CMS_SD_ITEM_ECONTENT_TYPE, Bytes(oid, oid + oid_len));
}

int put_trailer(R_CMS_CONTENT *obj, Signed *sd, R_ITEM_LIST *l)
{
    int st = 0;
    // Certificates are completed before the size check and before any are listed, so that those of
    // the signers are counted and written too.
    for (R_CMS_SIGNER *s : sd->signers)
        if ((st = add_signer_cert(obj, sd, s)) != 0)
            return st;
    if (sd->certs.size() > kMaxListed || sd->crls.size() > kMaxListed || sd->signers.size() > kMaxListed)
        return R_ERROR_BAD_VALUE;
    for (size_t i = 0; i < sd->certs.size(); ++i)
        if ((st = put_bytes(l, R_CMS_SD_ITEM_CERT_FIRST + static_cast<int>(i), sd->certs[i])) != 0)
            return st;
    for (size_t i = 0; i < sd->crls.size(); ++i)
        if ((st = put_bytes(l, R_CMS_SD_ITEM_CRL_FIRST + static_cast<int>(i), sd->crls[i])) != 0)
            return st;
    if ((st = put_number(l, R_CMS_SD_ITEM_SIGNER_COUNT, sd->signers.size())) != 0)
        return st;
    // Signers are encoded as they stand; nothing is signed here, so kCtrlSign belongs before this.
    for (size_t i = 0; i < sd->signers.size(); ++i) {
        Bytes one;
        if ((st = r_cms_signer_encode(sd->signers[i], &one)) != 0 ||
            (st = put_bytes(l, R_CMS_SD_ITEM_SIGNER_FIRST + static_cast<int>(i), one)) != 0)
            return st;
    }
    return 0;
}

// A count item: its number, bounded by the items the list can hold.
int count_of(R_ITEM_LIST *l, int sub, size_t *n)
{
    const R_ITEM_RECORD *it = item_of(l, sub);
    if (!it)
        return R_ERROR_NOT_FOUND;
    // The list comes from the caller, so a count larger than the list's own number of items cannot
    // be true. Refusing it here also keeps the loops that rely on it short.
    if (it->len < 0 || it->len > l->count)
        return R_ERROR_BAD_DATA;
    *n = static_cast<size_t>(it->len);
    return 0;
}

int read_header(R_CMS_CONTENT *obj, Signed *sd, R_ITEM_LIST *l)
{
    const R_ITEM_RECORD *ver = item_of(l, R_CMS_SD_ITEM_VERSION);
    const R_ITEM_RECORD *type = item_of(l, R_CMS_SD_ITEM_ECONTENT_TYPE);
    size_t count = 0;
    int st = count_of(l, R_CMS_SD_ITEM_DIGEST_COUNT, &count);
    if (st)
        return st;
    if (!ver || !type)
        return R_ERROR_NOT_FOUND;
    if (count > kMaxDigestItems)
        return R_ERROR_BAD_DATA;
    if (ver->len < 0 || ver->len > 5 || !type->data || type->len <= 0)
        return R_ERROR_BAD_DATA;
    // all or nothing: the digests go into a scratch object first
    Signed fresh;
    for (size_t i = 0; i < count; ++i) {
        const R_ITEM_RECORD *a = item_of(l, R_CMS_SD_ITEM_DIGEST_FIRST + 3 * static_cast<int>(i));
        int32_t id = 0;
        if (!a || !a->data || a->len <= 0)
            return R_ERROR_BAD_DATA;
        if ((st = digest_from_alg(a->data, static_cast<size_t>(a->len), &id)) != 0 ||
            (st = add_digest(obj, &fresh, id)) != 0)
            return st;
    }
    unsigned int kind = 0;
    if (r_cms_kind_from_oid(type->data, static_cast<unsigned int>(type->len), &kind) != 0)
        kind = 0;
    // the encapsulation is rebuilt so that the content is judged as when a whole message is read
    Bytes encap;
    put_tlv(encap, kTagOid, type->data, static_cast<size_t>(type->len));
    if (const R_ITEM_RECORD *c = item_of(l, R_CMS_SD_ITEM_ECONTENT)) {
        if (!c->data && c->len)
            return R_ERROR_BAD_DATA;
        Bytes wrap;
        // The marker item says that the content is an element of its own type. It goes into [0]
        // unwrapped, and read_econtent then applies its PKCS#7 rules to it.
        if (item_of(l, R_CMS_SD_ITEM_NOT_OCTETS))
            wrap.assign(c->data, c->data + c->len);
        else
            put_tlv(wrap, kTagOctets, c->data, static_cast<size_t>(c->len));
        put_tlv(encap, kTagCtx0, wrap);
    }
    Bytes whole;
    put_tlv(whole, kTagSeq, encap);
    R_CMS_BER e;
    if (r_cms_ber_read(whole.data(), whole.size(), &e) != 0)
        return R_ERROR_BAD_DATA;
    if ((st = read_econtent(&fresh, e, kind)) != 0)
        return st;
    // Merged into the entries the object already has, so values stored under the same algorithm
    // survive reading a header.
    for (const Digest &d : fresh.digests)
        if ((st = add_digest(obj, sd, d.id)) != 0)
            return st;
    sd->version = ver->len;
    sd->ekind = kind;
    sd->eoid.swap(fresh.eoid);
    // The swap moves the previous content into the scratch object, whose destructor wipes it.
    sd->content.swap(fresh.content);
    sd->has_content = fresh.has_content;
    sd->flags = (sd->flags & ~kFlagPkcs7) | (fresh.flags & kFlagPkcs7);
    return 0;
}

// Certificates, CRLs and signers are gathered in locals and added to the object at the end, so a
// malformed item adds none of them. They are appended, not exchanged: reading a second trailer
// into the same object adds to the first.
int read_trailer(R_CMS_CONTENT *obj, Signed *sd, R_ITEM_LIST *l)
{
    size_t count = 0;
    int st = count_of(l, R_CMS_SD_ITEM_SIGNER_COUNT, &count);
    if (st)
        return st;
    if (count > kMaxListed)
        return R_ERROR_BAD_DATA;
    std::vector<Bytes> certs, crls;
    for (int pass = 0; pass < 2; ++pass) {
        const int first = pass == 0 ? R_CMS_SD_ITEM_CERT_FIRST : R_CMS_SD_ITEM_CRL_FIRST;
        for (int i = 0; i < R_CMS_SD_ITEM_LIST_MAX; ++i) {
            const R_ITEM_RECORD *it = item_of(l, first + i);
            // Certificates and CRLs have no count item, so the first missing number ends the list.
            // The numbering must therefore have no gaps; with items 0, 1 and 3, item 3 would not
            // be read.
            if (!it)
                break;
            R_CMS_BER e;
            if (!it->data || r_cms_ber_read(it->data, static_cast<size_t>(it->len), &e) != 0 ||
                e.total != static_cast<size_t>(it->len))
                return R_ERROR_BAD_DATA;
            if (e.tag != kTagSeq)
                continue;  // other certificate and revocation choices are passed over
            (pass == 0 ? certs : crls).emplace_back(it->data, it->data + it->len);
        }
    }
    std::vector<R_CMS_SIGNER *> signers;
    struct Release {
        std::vector<R_CMS_SIGNER *> &v;
        ~Release()
        {
            for (R_CMS_SIGNER *s : v)
                r_cms_signer_free(s);
        }
    } release{signers};
    for (size_t i = 0; i < count; ++i) {
        const R_ITEM_RECORD *it = item_of(l, R_CMS_SD_ITEM_SIGNER_FIRST + static_cast<int>(i));
        if (!it || !it->data || it->len <= 0)
            return R_ERROR_BAD_DATA;
        R_CMS_SIGNER *s = nullptr;
        unsigned int used = 0;
        if ((st = r_cms_content_create(obj->owner, obj->mem, 0, R_CMS_KIND_SIGNER, static_cast<unsigned int>(it->len),
                                       it->data, &used, &s)) != 0)
            return st;
        signers.push_back(s);
        if (used != static_cast<unsigned int>(it->len))
            return R_ERROR_BAD_DATA;
    }
    for (R_CMS_SIGNER *s : signers)
        if ((st = add_digest(obj, sd, s->digest_id)) != 0)
            return st;
    sd->certs.insert(sd->certs.end(), certs.begin(), certs.end());
    sd->crls.insert(sd->crls.end(), crls.begin(), crls.end());
    sd->signers.insert(sd->signers.end(), signers.begin(), signers.end());
    // The references now belong to sd. Without this the Release guard would free signers that the
    // object still holds.
    signers.clear();
    return 0;
}

int signed_control(R_CMS_CONTENT *obj, int cmd, void *arg)
{
    Signed *sd = sd_of(obj);
    if (!sd)
        return R_ERROR_NULL_ARG;
    try {
        switch (cmd) {
        case kCtrlAddRef: return r_cms_content_add_ref(obj);
        case kCtrlAddSigner: {
            R_CMS_SIGNER *s = static_cast<R_CMS_SIGNER *>(arg);
            if (!s)
                return R_ERROR_NULL_ARG;
            // The reference is taken after the signer is in the list, so a failed allocation in
            // push_back leaves no extra reference behind. The caller keeps its own.
            sd->signers.push_back(s);
            r_cms_signer_add_ref(s);
            return 0;
        }
        case kCtrlFindSigner: {
            R_CMS_FIND_ARG *a = static_cast<R_CMS_FIND_ARG *>(arg);
            if (!a || !a->cert || !a->out)
                return R_ERROR_NULL_ARG;
            *a->out = nullptr;
            for (R_CMS_SIGNER *s : sd->signers) {
                int match = 0;
                if (r_cms_signer_match(s, a->cert, &match) == 0 && match) {
                    *a->out = s;
                    return 0;
                }
            }
            return R_ERROR_NOT_FOUND;
        }
        case kCtrlRemoveSigner:
            for (size_t i = 0; i < sd->signers.size(); ++i) {
                // A null arg removes every signer; otherwise each occurrence of the given one
                // goes, and finding none still counts as success.
                if (arg && sd->signers[i] != arg)
                    continue;
                r_cms_signer_free(sd->signers[i]);
                // Stepping back lets the loop look at the element that slid into the gap. At index
                // 0 the unsigned value wraps round and ++i brings it back to 0, so for signers A
                // and B with a null arg both are removed.
                sd->signers.erase(sd->signers.begin() + static_cast<ptrdiff_t>(i--));
            }
            return 0;
        case kCtrlSign: {
            // arg may be null, which means the content is embedded or the digest values are in
            // place already.
            const R_ITEM *c = static_cast<const R_ITEM *>(arg);
            return sign_all(obj, sd, c ? c->data : nullptr, c ? c->len : 0);
        }
        case kCtrlVerify: {
            R_CMS_VERIFY_ARG *a = static_cast<R_CMS_VERIFY_ARG *>(arg);
            if (!a || !a->result)
                return R_ERROR_NULL_ARG;
            return verify_all(obj, sd, a->detached, a->detached_len, a->result);
        }
        case kCtrlPutHeader:
        case kCtrlPutTrailer:
        case kCtrlReadHeader:
        case kCtrlReadTrailer: {
            R_ITEM_LIST *l = static_cast<R_ITEM_LIST *>(arg);
            if (!l)
                return R_ERROR_NULL_ARG;
            if (cmd == kCtrlPutHeader)
                return put_header(obj, sd, l);
            if (cmd == kCtrlPutTrailer)
                return put_trailer(obj, sd, l);
            return cmd == kCtrlReadHeader ? read_header(obj, sd, l) : read_trailer(obj, sd, l);
        }
        case kCtrlVerifyChains: {
            R_CMS_CHAIN_ARG *a = static_cast<R_CMS_CHAIN_ARG *>(arg);
            if (!a || !a->result)
                return R_ERROR_NULL_ARG;
            return verify_chains(obj, sd, a);
        }
        default: return R_ERROR_NOT_SUPPORTED;
        }
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
}

}  // namespace

// ---- what the streaming filter asks of a SignedData ----------------------

int r_cms_sd_stream_header(R_CMS_CONTENT *obj, StreamHeader *out)
{
    Signed *sd = sd_of(obj);
    if (!sd || !out)
        return R_ERROR_NULL_ARG;
    try {
        int st = sync_digests(obj, sd);
        if (st)
            return st;
        int version = 1;
        for (R_CMS_SIGNER *s : sd->signers)
            if (s->id_kind == 3)
                version = 3;
        if (version == 1 && sd->ekind != R_CMS_KIND_DATA)
            version = 3;
        sd->version = version;
        out->version = version;
        out->digest_ids.clear();
        Bytes set;
        for (const Digest &d : sd->digests) {
            set.insert(set.end(), d.alg.begin(), d.alg.end());
            out->digest_ids.push_back(d.id);
        }
        out->digest_set.clear();
        put_tlv(out->digest_set, kTagSet, set);
        const unsigned char *oid = nullptr;
        unsigned int oid_len = 0;
        if ((st = econtent_oid(sd, &oid, &oid_len)) != 0)
            return st;
        out->eoid.assign(oid, oid + oid_len);
        return 0;
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
}

// Produces what follows the content in a streamed message: certificates, CRLs and the signer SET,
// without an outer header. values[i] belongs to ids[i], and ids with no entry in the digest list
// are ignored. With sign false the signers are encoded as they stand.
int r_cms_sd_stream_sign(R_CMS_CONTENT *obj, const std::vector<int32_t> &ids, const std::vector<Bytes> &values,
                         bool sign, Bytes *trailer)
{
    Signed *sd = sd_of(obj);
    if (!sd || !trailer || ids.size() != values.size())
        return R_ERROR_NULL_ARG;
    try {
        for (size_t i = 0; i < ids.size(); ++i)
            for (Digest &d : sd->digests)
                if (d.id == ids[i])
                    d.value = values[i];
        // the content went by in the stream: only the digests stand for it
        sd->has_content = false;
        sd->content.clear();
        int st = sign ? sign_all(obj, sd, nullptr, 0) : 0;
        if (st)
            return st;
        Bytes out;
        for (int i = 0; i < 2; ++i) {
            const std::vector<Bytes> &l = i == 0 ? sd->certs : sd->crls;
            if (l.empty())
                continue;
            Bytes all;
            for (const Bytes &c : l)
                all.insert(all.end(), c.begin(), c.end());
            put_tlv(out, i == 0 ? kTagCtx0 : kTagCtx1, all);
        }
        Bytes infos;
        for (R_CMS_SIGNER *s : sd->signers) {
            Bytes one;
            if ((st = r_cms_signer_encode(s, &one)) != 0)
                return st;
            infos.insert(infos.end(), one.begin(), one.end());
        }
        put_tlv(out, kTagSet, infos);
        // trailer is touched only on success; an error leaves the caller's bytes as they were.
        trailer->swap(out);
        return 0;
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
}

// Verifies a message whose content was digested while it streamed past. The remaining parts are
// put together as a detached SignedData and sent through decode_signed, so the same parsing rules
// apply as for a message read in one go. *result is 0 unless every signature checks out.
int r_cms_sd_stream_finish_read(R_CMS_CONTENT *obj, const StreamHeader &h, const Bytes &trailer,
                                const std::vector<int32_t> &ids, const std::vector<Bytes> &values, int *result)
{
    Signed *sd = sd_of(obj);
    if (!sd || !result)
        return R_ERROR_NULL_ARG;
    *result = 0;
    try {
        // the message without its content: header, an empty encapsulation and the trailer as read
        Bytes body, encap;
        const unsigned char v = static_cast<unsigned char>(h.version);
        put_tlv(body, kTagInt, &v, 1);
        // digest_set is already a complete SET with its header and goes in unchanged, as do the
        // trailer's fields. The content type gets a header here because h.eoid holds the bare
        // identifier bytes.
        body.insert(body.end(), h.digest_set.begin(), h.digest_set.end());
        put_tlv(encap, kTagOid, h.eoid);
        put_tlv(body, kTagSeq, encap);
        body.insert(body.end(), trailer.begin(), trailer.end());
        Bytes whole;
        put_tlv(whole, kTagSeq, body);
        unsigned int used = 0;
        int st = decode_signed(obj, 0, 0, static_cast<unsigned int>(whole.size()), whole.data(), &used);
        if (st)
            return st;
        // decode_signed has deleted the struct the old pointer led to, so it must be fetched again
        // before use.
        sd = sd_of(obj);
        // Must come after decoding, which starts with empty values. If a signer's algorithm was
        // not among the streamed ids, its entry stays empty and verify_all returns
        // R_ERROR_NOT_FOUND.
        for (size_t i = 0; i < ids.size() && i < values.size(); ++i)
            for (Digest &d : sd->digests)
                if (d.id == ids[i])
                    d.value = values[i];
        return verify_all(obj, sd, nullptr, 0, result);
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
}

// The table through which the generic content code reaches SignedData. The entries are filled by
// position, so their order must follow the declaration of R_CMS_CONTENT_METHOD.
extern "C" const R_CMS_CONTENT_METHOD r_cms_signed_method = {
    2,
    R_CMS_KIND_SIGNED,
    signed_new,
    r_cms_content_free,
    signed_get_info,
    signed_set_info,
    signed_control,
    decode_signed,
    encode_signed,
};

int r_cms_sd_stream_caller_digests(R_CMS_CONTENT *obj, bool *caller, bool *wait)
{
    Signed *sd = sd_of(obj);
    if (!sd || !caller || !wait)
        return R_ERROR_NULL_ARG;
    *caller = (sd->flags & (kFlagNoDigest | kFlagCallerDigest)) != 0;
    *wait = (sd->flags & kFlagStreamWait) != 0;
    return 0;
}

// Returns the supplied values in the order of ids, so both lists can go to r_cms_sd_stream_sign
// together. One missing value fails the call, and *values may then hold the ones found before it.
int r_cms_sd_stream_supplied_digests(R_CMS_CONTENT *obj, const std::vector<int32_t> &ids, std::vector<Bytes> *values)
{
    Signed *sd = sd_of(obj);
    if (!sd || !values)
        return R_ERROR_NULL_ARG;
    values->clear();
    for (int32_t id : ids) {
        const Digest *found = nullptr;
        for (const Digest &d : sd->digests)
            if (d.id == id)
                found = &d;
        if (!found || found->value.empty())
            return R_ERROR_NOT_FOUND;
        values->push_back(found->value);
    }
    return 0;
}

// Creates empty entries for the ids before setting or clearing the pending mark, so that values
// can then be stored by index and R_CMS_SD_INFO_DIGESTS_MISSING can report the gaps. Clearing the
// mark leaves entries and values in place.
int r_cms_sd_stream_set_pending(R_CMS_CONTENT *obj, bool pending, const std::vector<int32_t> &ids)
{
    Signed *sd = sd_of(obj);
    if (!sd)
        return R_ERROR_NULL_ARG;
    for (int32_t id : ids) {
        const int st = add_digest(obj, sd, id);
        if (st)
            return st;
    }
    if (pending)
        sd->flags |= kFlagPending;
    else
        sd->flags &= ~kFlagPending;
    return 0;
}
