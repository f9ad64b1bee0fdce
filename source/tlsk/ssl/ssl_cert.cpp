// The certificate set of a TLS context: the certificates and private keys it
// presents, kept in entries by kind (RSA, DSA, DH, EC) so that a key and its
// certificate end in one entry whichever is added first.

#include <cstring>

#include "crypto_kernel/r_ck_seam.h"
#include "r_cert.h"
#include "r_cr.h"
#include "r_mem.h"
#include "r_pkey.h"
#include "source/tlsk/ssl/ssl_int.h"

namespace {

// Slots added each time an entry array or a chain is full: the first add makes room for 4, the
// fifth for 8.
constexpr int kGrow = 4;
constexpr uint32_t kCertSetFlags = 1;
constexpr int32_t kKeyUsageDigitalSignature = 0x80;
constexpr int kReasonNoCertKey = 1306; /* the certificate's public key cannot be read */
// Compared with one-byte exponents only, so 1 and 2 are refused while 3 passes.
constexpr unsigned char kMinRsaExponent = 3;

enum class SigFamily { kNone, kRsa, kDsa, kEcdsa };

// The family of the algorithm that signed the certificate, from the OID of
// its signature AlgorithmIdentifier.
SigFamily signature_family(R_CERT *cert)
{
    R_CERT_INFO_TYPED alg{};
    if (R_CERT_get_info(cert, R_CERT_INFO_SIG_ALG, &alg) != R_ERROR_NONE || alg.data == nullptr)
        return SigFamily::kNone;
    // SEQUENCE { OBJECT IDENTIFIER, ... }
    r_der::Elem seq, id;
    if (r_der::read(alg.data, alg.len, &seq) != R_ERROR_NONE || !seq.is(r_der::kUniversal, true, r_der::kTagSequence))
        return SigFamily::kNone;
    // Only the first element of the sequence is read; any algorithm parameters after the OID do
    // not affect the result.
    r_der::Cursor c(seq);
    if (c.expect(r_der::kUniversal, false, r_der::kTagOid, &id) != R_ERROR_NONE)
        return SigFamily::kNone;
    const unsigned char *oid = id.body;
    const size_t len = id.len;
    static const unsigned char kRsa[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01};
    static const unsigned char kEcdsa[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04};
    static const unsigned char kDsa[] = {0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04};
    static const unsigned char kNistSig[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03};
    // The OID must be longer than the prefix, so a bare prefix with no final arc matches no
    // family.
    auto starts = [&](const unsigned char *prefix, size_t plen) {
        return len > plen && std::memcmp(oid, prefix, plen) == 0;
    };
    if (starts(kRsa, sizeof kRsa))
        return SigFamily::kRsa;
    if (starts(kEcdsa, sizeof kEcdsa))
        return SigFamily::kEcdsa;
    if (starts(kDsa, sizeof kDsa))
        return SigFamily::kDsa;
    // Exactly one byte must follow this prefix, and that byte picks the family: 10 gives ECDSA,
    // while 0 or 17 falls through to kNone.
    if (starts(kNistSig, sizeof kNistSig) && len == sizeof kNistSig + 1) {
        // 1-8 DSA, 9-12 ECDSA, 13-16 RSA (SHA-2 and SHA-3 variants).
        unsigned char last = oid[len - 1];
        if (last >= 1 && last <= 8)
            return SigFamily::kDsa;
        if (last >= 9 && last <= 12)
            return SigFamily::kEcdsa;
        if (last >= 13 && last <= 16)
            return SigFamily::kRsa;
    }
    return SigFamily::kNone;
}

// keyUsage bits, or -1 when the certificate has no keyUsage extension.
int32_t key_usage(R_CERT *cert)
{
    int32_t bits = 0;
    // A null certificate and a failed read give -1 too, so callers cannot tell these from an
    // absent extension.
    if (cert == nullptr || R_CERT_get_info(cert, R_CERT_INFO_KEY_USAGE, &bits) != R_ERROR_NONE)
        return -1;
    return bits;
}

// Picks the entry kind from the key type and, when there is a certificate, from its signature and
// key usage. Without a certificate a DH key is filed as SSL_PKEY_DH_DSA and an EC key as
// SSL_PKEY_EC; ssl_set_cert later corrects the kind once the certificate is known.
int kind_of(R_PKEY *key, R_CERT *cert)
{
    switch (R_PKEY_get_type(key)) {
    case R_PKEY_TYPE_RSA: return SSL_PKEY_RSA;
    case R_PKEY_TYPE_DSA: return SSL_PKEY_DSA;
    case R_PKEY_TYPE_DH:
        if (cert != nullptr && signature_family(cert) == SigFamily::kRsa)
            return SSL_PKEY_DH_RSA;
        if (cert == nullptr || signature_family(cert) == SigFamily::kDsa)
            return SSL_PKEY_DH_DSA;
        return SSL_PKEY_NONE;
    case R_PKEY_TYPE_ECC: {
        if (cert == nullptr)
            return SSL_PKEY_EC;
        SigFamily f = signature_family(cert);
        if (f != SigFamily::kRsa && f != SigFamily::kEcdsa)
            return SSL_PKEY_NONE;
        int32_t ku = key_usage(cert);
        if (ku < 0)
            return SSL_PKEY_EC;
        // With a keyUsage extension, the digital signature bit decides: 0x80 gives SSL_PKEY_ECDSA,
        // while 0x08 alone gives SSL_PKEY_NONE and the certificate is refused.
        return (ku & kKeyUsageDigitalSignature) ? SSL_PKEY_ECDSA : SSL_PKEY_NONE;
    }
    default: return SSL_PKEY_NONE;
    }
}

// Whether two keys hold the same public part: through the type's public key
// match, or, for a type without one (RSA), by comparing the public parts.
bool keys_match(R_PKEY *a, R_PKEY *b)
{
    if (a == nullptr || b == nullptr)
        return false;
    int same = 0;
    int st = r_pkey_compare(a, b, &same);
    // The types are compared first, so R_PKEY_cmp only ever sees two keys of one type. Any other
    // error status counts as no match.
    if (st == R_ERROR_NOT_SUPPORTED)
        return R_PKEY_get_type(a) == R_PKEY_get_type(b) && R_PKEY_cmp(a, b, R_PKEY_CMP_PUBLIC) == 0;
    return st == R_ERROR_NONE && same == 1;
}

// Returns -1 for a null key or one whose named parameters cannot be read.
int32_t curve_of(R_PKEY *key)
{
    int32_t curve = 0;
    if (key == nullptr || R_PKEY_get_info(key, R_PKEY_INFO_ID_NAMED_PARAMS, &curve) != R_ERROR_NONE)
        return -1;
    return curve;
}

bool cert_key_matches(SSL_CERT_PKEY &e, R_PKEY *key)
{
    if (e.cert == nullptr)
        return false;
    // The certificate's key is only looked at here and is not freed; an entry without a
    // certificate matches no key.
    R_PKEY *ck = nullptr;
    if (R_CERT_get_info(e.cert, R_CERT_INFO_PKEY, &ck) != R_ERROR_NONE)
        return false;
    return keys_match(key, ck);
}

// The match is one-way: looking for SSL_PKEY_ECDSA accepts an SSL_PKEY_EC entry, but looking for
// SSL_PKEY_EC does not accept an SSL_PKEY_ECDSA one.
bool same_kind(int entry_kind, int kind)
{
    if (entry_kind == kind)
        return true;
    // A lookup for EC signing entries also finds plain EC entries.
    return kind == SSL_PKEY_ECDSA && entry_kind == SSL_PKEY_EC;
}

// Appends an empty entry and returns a pointer into the array. Growing may move the array, so
// entry pointers obtained before this call must not be used after it. When growing fails, the set
// keeps its old array and room.
SSL_CERT_PKEY *add_entry(R_SSL_CERT *set, int kind)
{
    if (set->count == set->room) {
        void *block = set->entries;
        int room = set->room + kGrow;
        if (R_MEM_realloc(set->mem, static_cast<unsigned int>(set->room * sizeof(SSL_CERT_PKEY)),
                          static_cast<unsigned int>(room * sizeof(SSL_CERT_PKEY)), &block) != R_ERROR_NONE)
            return nullptr;
        set->entries = static_cast<SSL_CERT_PKEY *>(block);
        set->room = room;
    }
    SSL_CERT_PKEY *e = &set->entries[set->count++];
    // Callers drop the entry's old key and certificate before storing new ones, so both must start
    // as null.
    std::memset(e, 0, sizeof *e);
    e->kind = kind;
    return e;
}

void drop_key(SSL_CERT_PKEY *e)
{
    R_PKEY_free(e->key);
    // Cleared so that a later drop or ssl_cert_free does not release the same key twice.
    e->key = nullptr;
}

void drop_cert(SSL_CERT_PKEY *e)
{
    R_CERT_delete(e->cert);
    e->cert = nullptr;
}

void make_current(R_SSL_CERT *set, SSL_CERT_PKEY *e)
{
    // Kept as an index, not a pointer, because add_entry may move the array. The entry has just
    // changed, so valid is reset with it.
    set->current = static_cast<int>(e - set->entries);
    set->valid = 0;
}

// Two EC entries describe the same kind of certificate when curve and key
// usage agree.
bool ec_suitable(SSL_CERT_PKEY &e, R_PKEY *cert_key, R_CERT *cert)
{
    // The certificate's key takes precedence over the private key for the curve check. Two
    // certificates that both lack keyUsage agree, as both read as -1, and an entry with neither
    // key nor certificate suits any EC certificate.
    R_PKEY *other = e.key;
    if (e.cert != nullptr) {
        if (key_usage(e.cert) != key_usage(cert))
            return false;
        if (R_CERT_get_info(e.cert, R_CERT_INFO_PKEY, &other) != R_ERROR_NONE)
            return false;
    }
    return other == nullptr || curve_of(other) == curve_of(cert_key);
}

}  // namespace

extern "C" {

// Starts with one reference, held by the caller, and current at -1 because there is no entry yet.
// The zeroed allocation supplies the empty array and empty temporary key slots.
R_SSL_CERT *ssl_cert_new(R_MEM *mem)
{
    void *p = nullptr;
    if (R_MEM_zalloc(mem, sizeof(R_SSL_CERT), &p) != R_ERROR_NONE) {
        SSLerr(R_SSL_F_SSL_CERT_NEW, R_ERR_R_MALLOC_FAILURE);
        return nullptr;
    }
    R_SSL_CERT *set = static_cast<R_SSL_CERT *>(p);
    set->mem = mem;
    set->references = 1;
    set->current = -1;
    set->flags = kCertSetFlags;
    return set;
}

void ssl_cert_free(R_SSL_CERT *set)
{
    // Each holder calls this once; only the call that brings the count to 0 goes on to release the
    // contents. The decrement goes through the global lock because a set can be shared between a
    // context and its connections.
    if (set == nullptr || r_lock_add(r_global_lock_get(), R_LOCK_OBJ_REFS, &set->references, -1) > 0)
        return;
    for (int i = 0; i < set->count; ++i) {
        drop_key(&set->entries[i]);
        drop_cert(&set->entries[i]);
    }
    for (SSL_TMP_KEY &t : set->tmp)
        R_PKEY_free(t.key);
    R_MEM_free(set->mem, set->entries);
    R_MEM_free(set->mem, set);
}

// Private and temporary keys are duplicated, while certificates are shared by taking a reference.
// Entries are added in the source's order, so the copied current and cert_index values still point
// at the right ones. The copy has its own count of 1, and valid stays 0.
R_SSL_CERT *ssl_cert_dup(const R_SSL_CERT *src)
{
    R_SSL_CERT *set = ssl_cert_new(src->mem);
    if (set == nullptr)
        return nullptr;
    set->flags = src->flags;
    set->current = src->current;
    bool ok = true;
    for (int i = 0; i < src->count && ok; ++i) {
        const SSL_CERT_PKEY &from = src->entries[i];
        SSL_CERT_PKEY *e = add_entry(set, from.kind);
        if (e == nullptr) {
            ok = false;
            break;
        }
        if (from.key != nullptr && R_PKEY_dup_ef(from.key, set->mem, 0, &e->key) != R_ERROR_NONE)
            ok = false;
        // The reference is taken even if the key copy just failed; the cleanup below releases it
        // together with the entry.
        if (from.cert != nullptr) {
            R_CERT_ctrl(from.cert, R_CERT_CTRL_ADD_REF, nullptr);
            e->cert = from.cert;
        }
    }
    for (int i = 0; i < SSL_TMP_SLOTS && ok; ++i) {
        set->tmp[i].cert_index = src->tmp[i].cert_index;
        if (src->tmp[i].key != nullptr && R_PKEY_dup_ef(src->tmp[i].key, set->mem, 0, &set->tmp[i].key) != 0)
            ok = false;
    }
    if (!ok) {
        // A partly filled set can be freed this way because count covers just the entries added so
        // far.
        ssl_cert_free(set);
        SSLerr(R_SSL_F_SSL_CERT_NEW, R_ERR_R_MALLOC_FAILURE);
        return nullptr;
    }
    return set;
}

// Gives the connection a set it may change without affecting the context: a set still shared with
// the context is duplicated first, and one already its own is returned as it is.
R_SSL_CERT *ssl_own_cert_set(R_SSL *s)
{
    if (s->cert != nullptr && s->cert != s->ctx->cert)
        return s->cert;
    R_SSL_CERT *own = s->cert != nullptr ? ssl_cert_dup(s->cert) : ssl_cert_new(s->mem);
    if (own == nullptr)
        return nullptr;
    // The old set is released only after the copy exists, so on failure the connection keeps the
    // set it had. For a shared set this just gives up the connection's reference.
    ssl_cert_free(s->cert);
    s->cert = own;
    return own;
}

// The set takes ownership of key and frees the one it replaces. The slot must be below
// SSL_TMP_SLOTS. The current entry's index is stored with the key, or -1 when no entry is current.
void ssl_cert_set_tmp(R_SSL_CERT *set, int slot, R_PKEY *key)
{
    R_PKEY_free(set->tmp[slot].key);
    set->tmp[slot].key = key;
    set->tmp[slot].cert_index = set->current;
}

// Stores a copy of key, so the caller keeps its own, and makes the entry that receives it current.
// Returns 1, or 0 with an error recorded.
int ssl_set_pkey(R_SSL_CERT *set, R_PKEY *key)
{
    int kind = kind_of(key, nullptr);
    if (kind == SSL_PKEY_NONE) {
        SSLerr(R_SSL_F_SSL_SET_PKEY, R_SSL_R_UNKNOWN_CERTIFICATE_TYPE);
        return 0;
    }
    R_SSL_ERR_clear();
    SSL_CERT_PKEY *entry = nullptr;
    // An EC key joins an entry only when that entry's certificate holds the same public key;
    // otherwise it gets a new entry, so several EC keys can coexist. Other kinds have one entry
    // per kind, whose certificate is dropped when it does not belong to the new key.
    if (kind == SSL_PKEY_EC) {
        for (int i = 0; i < set->count && entry == nullptr; ++i)
            if (same_kind(set->entries[i].kind, SSL_PKEY_ECDSA) && cert_key_matches(set->entries[i], key))
                entry = &set->entries[i];
    } else {
        for (int i = 0; i < set->count && entry == nullptr; ++i)
            if (set->entries[i].kind == kind)
                entry = &set->entries[i];
        if (entry != nullptr && entry->cert != nullptr && !cert_key_matches(*entry, key))
            drop_cert(entry);
    }
    // The copy is made before the entry's old key is dropped, so a failed copy leaves the old key
    // in place.
    R_PKEY *copy = nullptr;
    if (R_PKEY_dup_ef(key, set->mem, 0, &copy) != R_ERROR_NONE) {
        SSLerr(R_SSL_F_SSL_SET_PKEY, R_ERR_R_MALLOC_FAILURE);
        return 0;
    }
    if (entry == nullptr)
        entry = add_entry(set, kind);
    if (entry == nullptr) {
        // No entry owns the copy yet, so it has to be freed here.
        R_PKEY_free(copy);
        SSLerr(R_SSL_F_SSL_SET_CERT, R_ERR_R_MALLOC_FAILURE);
        return 0;
    }
    drop_key(entry);
    entry->key = copy;
    make_current(set, entry);
    return 1;
}

// Shares cert by reference and makes its entry current. An entry already holding the matching
// private key is preferred; failing that, the first suitable entry is reused, and failing that, a
// new one is added.
int ssl_set_cert(R_SSL_CERT *set, R_CERT *cert)
{
    R_PKEY *cert_key = nullptr;
    if (R_CERT_get_info(cert, R_CERT_INFO_PKEY, &cert_key) != R_ERROR_NONE || cert_key == nullptr) {
        SSLerr(R_SSL_F_SSL_SET_CERT, kReasonNoCertKey);
        return 0;
    }
    if (R_PKEY_get_type(cert_key) == R_PKEY_TYPE_RSA) {
        R_ITEM e{};
        // Only one-byte exponents are compared by value. The usual 65537 takes three bytes and
        // passes on its length, while an empty or unreadable exponent is refused.
        if (R_PKEY_get_info(cert_key, R_PKEY_INFO_ID_RSA_EXP, &e) != R_ERROR_NONE || e.data == nullptr || e.len == 0 ||
            (e.len == 1 && e.data[0] < kMinRsaExponent)) {
            SSLerr(R_SSL_F_SSL_SET_CERT, R_SSL_R_BAD_RSA_E_LENGTH);
            return 0;
        }
    }
    int kind = kind_of(cert_key, cert);
    if (kind == SSL_PKEY_NONE) {
        SSLerr(R_SSL_F_SSL_SET_CERT, R_SSL_R_UNKNOWN_CERTIFICATE_TYPE);
        return 0;
    }
    bool ec = kind == SSL_PKEY_ECDSA || kind == SSL_PKEY_EC;
    bool dh = kind == SSL_PKEY_DH_RSA || kind == SSL_PKEY_DH_DSA;
    int other_dh = kind == SSL_PKEY_DH_RSA ? SSL_PKEY_DH_DSA : SSL_PKEY_DH_RSA;
    auto suitable = [&](SSL_CERT_PKEY &e) {
        if (ec)
            return (e.kind == SSL_PKEY_ECDSA || e.kind == SSL_PKEY_EC) && ec_suitable(e, cert_key, cert);
        // A DH key added without a certificate was filed as SSL_PKEY_DH_DSA. Accepting the other
        // DH kind lets an RSA-signed certificate, which gives SSL_PKEY_DH_RSA, still find that
        // key.
        return e.kind == kind || (dh && e.kind == other_dh);
    };
    SSL_CERT_PKEY *entry = nullptr;
    for (int i = 0; i < set->count && entry == nullptr; ++i)
        if (suitable(set->entries[i]) && keys_match(set->entries[i].key, cert_key))
            entry = &set->entries[i];
    if (entry == nullptr) {
        for (int i = 0; i < set->count && entry == nullptr; ++i)
            if (suitable(set->entries[i]))
                entry = &set->entries[i];
        if (entry != nullptr) {
            // The first search found no suitable entry with a matching key, so this key cannot
            // belong to the new certificate. Keeping it would pair a certificate with the wrong
            // private key.
            drop_key(entry);
            if (ec) {
                for (SSL_CERT_PKEY *later = entry + 1; later < set->entries + set->count; ++later) {
                    if (suitable(*later) && keys_match(later->key, cert_key)) {
                        entry->key = later->key;
                        later->key = nullptr;
                        break;
                    }
                }
            }
        }
    }
    if (entry == nullptr)
        entry = add_entry(set, kind);
    if (entry == nullptr) {
        SSLerr(R_SSL_F_SSL_SET_CERT, R_ERR_R_MALLOC_FAILURE);
        return 0;
    }
    // The reference is taken before the old certificate is dropped. If the same certificate is set
    // again, its count therefore cannot reach zero in between.
    R_CERT_ctrl(cert, R_CERT_CTRL_ADD_REF, nullptr);
    drop_cert(entry);
    entry->cert = cert;
    // The kind follows the certificate from here on: an entry made for a bare EC key changes from
    // SSL_PKEY_EC to SSL_PKEY_ECDSA when the certificate's keyUsage allows signing.
    entry->kind = kind;
    make_current(set, entry);
    return 1;
}

// Creates the chain on the first add and takes its own reference to cert, so the caller still has
// to release its own. Returns 0 for a null certificate or a failed allocation and records no error
// itself; certificates already in the chain stay there.
int ssl_chain_add(R_MEM *mem, SSL_CHAIN **chain, R_CERT *cert)
{
    if (cert == nullptr)
        return 0;
    if (*chain == nullptr) {
        void *p = nullptr;
        if (R_MEM_zalloc(mem, sizeof(SSL_CHAIN), &p) != R_ERROR_NONE)
            return 0;
        *chain = static_cast<SSL_CHAIN *>(p);
    }
    SSL_CHAIN *c = *chain;
    if (c->count == c->room) {
        void *block = c->certs;
        int room = c->room + kGrow;
        if (R_MEM_realloc(mem, static_cast<unsigned int>(c->room * sizeof(R_CERT *)),
                          static_cast<unsigned int>(room * sizeof(R_CERT *)), &block) != R_ERROR_NONE)
            return 0;
        c->certs = static_cast<R_CERT **>(block);
        c->room = room;
    }
    R_CERT_ctrl(cert, R_CERT_CTRL_ADD_REF, nullptr);
    c->certs[c->count++] = cert;
    return 1;
}

// The pool must be the one the chain was built from, since the array and the chain go back to it.
// Each certificate loses just the reference that ssl_chain_add took.
void ssl_chain_free(R_MEM *mem, SSL_CHAIN *chain)
{
    if (chain == nullptr)
        return;
    for (int i = 0; i < chain->count; ++i)
        R_CERT_delete(chain->certs[i]);
    R_MEM_free(mem, chain->certs);
    R_MEM_free(mem, chain);
}

// Copies the list but shares the certificates. A null or empty source succeeds with *out null, so
// callers must look at the return value, not the pointer, to detect failure.
int ssl_chain_dup(R_MEM *mem, const SSL_CHAIN *src, SSL_CHAIN **out)
{
    *out = nullptr;
    if (src == nullptr)
        return 1;
    for (int i = 0; i < src->count; ++i) {
        if (!ssl_chain_add(mem, out, src->certs[i])) {
            // Gives back the references taken so far, so that the caller gets either the whole
            // chain or none.
            ssl_chain_free(mem, *out);
            *out = nullptr;
            return 0;
        }
    }
    return 1;
}

int R_SSL_CTX_use_privatekey(R_SSL_CTX *ctx, R_PKEY *key)
{
    if (ctx == nullptr) {
        SSL_ERR_NO_OBJECT(R_SSL_F_SSL_CTX_USE_PRIVATEKEY, R_ERR_R_PASSED_A_NULL_PARAMETER);
        return 0;
    }
    // Built only after the null check because it needs a context; the failure above is reported
    // without one for the same reason.
    const SslErrScope scope(ctx);
    if (key == nullptr) {
        SSL_CTX_ERR(ctx, R_SSL_F_SSL_CTX_USE_PRIVATEKEY, R_ERR_R_PASSED_A_NULL_PARAMETER);
        return 0;
    }
    // The set is created on first use and stays with the context, even if the key is then refused.
    if (ctx->cert == nullptr && (ctx->cert = ssl_cert_new(ctx->mem)) == nullptr) {
        SSL_CTX_ERR(ctx, R_SSL_F_SSL_CTX_USE_PRIVATEKEY, R_ERR_R_MALLOC_FAILURE);
        return 0;
    }
    return ssl_set_pkey(ctx->cert, key);
}

// Can be called before or after R_SSL_CTX_use_privatekey. The certificate is shared by reference,
// whereas that call copies its key.
int R_SSL_CTX_use_certificate(R_SSL_CTX *ctx, R_CERT *cert)
{
    if (ctx == nullptr) {
        SSL_ERR_NO_OBJECT(R_SSL_F_SSL_CTX_USE_CERTIFICATE, R_ERR_R_PASSED_A_NULL_PARAMETER);
        return 0;
    }
    const SslErrScope scope(ctx);
    if (cert == nullptr) {
        SSL_CTX_ERR(ctx, R_SSL_F_SSL_CTX_USE_CERTIFICATE, R_ERR_R_PASSED_A_NULL_PARAMETER);
        return 0;
    }
    if (ctx->cert == nullptr && (ctx->cert = ssl_cert_new(ctx->mem)) == nullptr) {
        SSL_CTX_ERR(ctx, R_SSL_F_SSL_CTX_USE_CERTIFICATE, R_ERR_R_MALLOC_FAILURE);
        return 0;
    }
    return ssl_set_cert(ctx->cert, cert);
}

}  // extern "C"
