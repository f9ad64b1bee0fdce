// Internal pieces of the PKCS#12 keystore: wiped byte buffers, a bounded DER
// reader and writer, the password-based protection of safes, keys and the
// MAC, and the encoder and decoder of a keystore state.
#ifndef HALV_SOURCE_COMMON_MODULE_PKCS12_R_P12_INT_H
#define HALV_SOURCE_COMMON_MODULE_PKCS12_R_P12_INT_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "r_cert.h"
#include "r_cr.h"
#include "r_error.h"
#include "r_mem.h"
#include "r_p12.h"
#include "r_pkey.h"
#include "source/common/cms/r_cms_int.h"

namespace p12 {

// An allocator that wipes every block before giving it back, so that a
// buffer of secrets leaves no copy behind when it grows or dies.
template <class T>
struct WipeAlloc {
    using value_type = T;
    WipeAlloc() = default;
    template <class U>
    WipeAlloc(const WipeAlloc<U> &)
    {
    }
    T *allocate(size_t n)
    {
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T *p, size_t n)
    {
        R_MEM_cleanse(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipeAlloc<U> &) const
    {
        return true;
    }
    template <class U>
    bool operator!=(const WipeAlloc<U> &) const
    {
        return false;
    }
};
using Bytes = std::vector<uint8_t, WipeAlloc<uint8_t>>;

inline Bytes bytes_of(const uint8_t *p, size_t n)
{
    return n ? Bytes(p, p + n) : Bytes();
}

// ---- DER ------------------------------------------------------------------
constexpr uint8_t kTagInt = 0x02, kTagOctets = 0x04, kTagNull = 0x05, kTagOid = 0x06, kTagBmp = 0x1e, kTagSeq = 0x30,
                  kTagSet = 0x31, kTagCtx0 = 0xa0, kTagCtx0Prim = 0x80;

// One element: its tag, its value and the whole encoding.
struct Tlv {
    uint8_t tag = 0;
    const uint8_t *val = nullptr;
    size_t len = 0;
    const uint8_t *whole = nullptr;
    size_t whole_len = 0;
};

// A cursor over the elements of one level, read through the shared DER
// reader: definite lengths of at most four octets in any length form and
// one-octet tags; anything else is malformed.
class Reader {
public:
    Reader(const uint8_t *p, size_t n) : p_(p), n_(n) {}
    explicit Reader(const Tlv &t) : p_(t.val), n_(t.len) {}
    bool empty() const
    {
        return n_ == 0;
    }
    size_t left() const
    {
        return n_;
    }
    const uint8_t *pos() const
    {
        return p_;
    }
    // Reads the next element; false when malformed or absent.
    bool next(Tlv *out);
    // Reads the next element, which must carry the tag.
    bool expect(uint8_t tag, Tlv *out)
    {
        return next(out) && out->tag == tag;
    }
    // Whether the next element carries the tag (nothing is consumed).
    bool peek(uint8_t tag) const
    {
        return n_ > 0 && p_[0] == tag;
    }

private:
    const uint8_t *p_;
    size_t n_;
};

// Reads a non-negative INTEGER of at most 31 bits; false otherwise.
bool der_uint(const Tlv &t, int64_t *out);

// Writers: append a complete element to out.
void put_tlv(Bytes *out, uint8_t tag, const uint8_t *v, size_t n);
inline void put_tlv(Bytes *out, uint8_t tag, const Bytes &v)
{
    put_tlv(out, tag, v.data(), v.size());
}
void put_uint(Bytes *out, uint32_t v);
inline Bytes wrap(uint8_t tag, const Bytes &v)
{
    Bytes out;
    put_tlv(&out, tag, v);
    return out;
}
inline void append(Bytes *out, const Bytes &v)
{
    out->insert(out->end(), v.begin(), v.end());
}
inline void append(Bytes *out, const uint8_t *p, size_t n)
{
    out->insert(out->end(), p, p + n);
}

// An OID's content octets.
struct Oid {
    const uint8_t *p;
    size_t n;
    bool is(const Tlv &t) const
    {
        return t.tag == kTagOid && t.len == n && std::equal(p, p + n, t.val);
    }
};

// ---- services shared by the codec ----------------------------------------
struct Services {
    R_LIB_CTX *lib = nullptr;
    R_MEM *mem = nullptr;
    R_CR_CTX *cr_ctx = nullptr;
    R_PKEY_CTX *pkey_ctx = nullptr;
    R_CERT_CTX *cert_ctx = nullptr;
    R_CR *random = nullptr;
    R_CMS_CTX *cms = nullptr;  // reads the authenticated safe's ContentInfo
    // While a file is decoded: the key-derivation rounds it may still spend
    // (null: no bound, as when writing).
    uint64_t *kdf_budget = nullptr;
};

// Takes `rounds` of key derivation from the decode's budget;
// R_PKCS12_STATUS_WORK_LIMIT when they are more than it has left.
int charge_kdf(const Services &s, uint64_t rounds);

// The rounds deriving `out_len` bytes takes from a derivation that makes
// them in blocks of its digest's `digest_len` bytes, each block `iterations`
// digest (or HMAC) rounds: what the PKCS#12 scheme runs for a key, an IV or
// a MAC key, PBKDF1 for its key and IV, and PBKDF2 for its key. The bound of
// a decode is charged with it and the derivations count what they run, so
// that the two can be compared.
constexpr uint64_t derive_rounds(size_t out_len, size_t digest_len, uint64_t iterations)
{
    return digest_len == 0 ? 0 : (out_len + digest_len - 1) / digest_len * iterations;
}

// The rounds one decode may spend: R_PKCS12_MAX_DECODE_ROUNDS, which tests
// may lower (never raise) so as to reach both sides of the bound with files
// of few rounds; the public bound and the lowered one run the same code.
uint64_t decode_round_limit();
// Sets the limit of every later decode to min(rounds,
// R_PKCS12_MAX_DECODE_ROUNDS) and returns the one it replaces.
uint64_t set_decode_round_limit(uint64_t rounds);

constexpr int kStatusMac = 101, kStatusSafe = 102, kStatusKey = 103;

// Iteration counts read from a file are accepted in this range: a count
// below it is malformed (R_ERROR_BAD_FORMAT), one above it asks for more work
// than a decode allows (R_PKCS12_STATUS_WORK_LIMIT).
constexpr int64_t kMinIterations = 1, kMaxIterations = 10000000;
// The status of a count outside that range.
int iteration_count_status(int64_t count);
// The rounds of a derivation whose count is above kMaxIterations: more than
// any decode may spend, and so they stay when more are added.
constexpr uint64_t kRoundsOverBound = UINT64_MAX;
constexpr uint64_t add_rounds(uint64_t a, uint64_t b)
{
    return b > kRoundsOverBound - a ? kRoundsOverBound : a + b;
}

#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
}  // namespace p12
// Defined only by the fuzz targets' driver support: with it linked in, the
// rounds of key derivation an input asks for are clamped, so that one input
// cannot stall a fuzzing run. The tests built in the same instrumented tree
// leave it undefined and derive every round the file names.
extern "C" const int halv_fuzz_clamp_kdf_rounds __attribute__((weak));
namespace p12 {
inline int64_t fuzz_clamped_rounds(int64_t rounds)
{
    return &halv_fuzz_clamp_kdf_rounds != nullptr && rounds > 2 ? 2 : rounds;
}
#endif

int random_bytes(const Services &s, size_t n, Bytes *out);

// A password as stored: its item type and bytes, and whether it was set.
struct Password {
    bool set = false;
    int type = R_PKCS12_PASSWORD_TEXT;
    Bytes bytes;
};

// The bytes a key derivation sees for a password: on request its UCS-2 form,
// the BMPString (text in UTF-8 as UTF-16BE, two zero bytes at the end; text
// that is not well-formed UTF-8 with each byte widened to two), else the
// bytes as given.
int password_form(const Password &pw, bool ucs2, Bytes *out);
// The forms to try in order: the asked one, then the other form of an
// empty password, then (when other_form) the other of raw and UCS-2, then,
// where a UCS-2 form is among them, text beyond ASCII with each byte widened
// to two, as older writers made it.
std::vector<Bytes> password_tries(const Password &pw, bool ucs2, bool other_form);

// RFC 7292 B.2 key derivation with a digest.
int p12_kdf(const Services &s, int digest_id, uint8_t diversifier, const Bytes &pw, const uint8_t *salt,
            size_t salt_len, uint32_t iterations, size_t n, Bytes *out);

// One row of the PBE algorithm table.
struct PbeRow {
    int id;
    Oid oid;
    int scheme;  // 0 PKCS#12, 1 PBES1, 2 PBES2
    int cipher;
    int key_len;  // PBES2: the cipher's, named in the parameters
    int iv_len;
    int rc2_bits;
    int digest_len;  // of the key derivation's digest (PBES2: of its PRF, named in the parameters)
};
constexpr int kSchemeP12 = 0, kSchemePbes1 = 1, kSchemePbes2 = 2;
const PbeRow *pbe_by_id(int id);
const PbeRow *pbe_by_oid(const Tlv &oid);

// What a decryption found, for a later write.
struct PbeUsed {
    int alg = 0;
    int cipher = 0;
    int prf_digest = 0;
    uint32_t iterations = 0;
};

// The key-derivation rounds one decryption with algorithm `alg` takes, as
// pbe_decrypt charges them (0 when `alg` cannot be read: the decryption
// itself reports that; kRoundsOverBound for a count above kMaxIterations).
uint64_t pbe_rounds(const Tlv &alg);
// Decrypts with an AlgorithmIdentifier (whole DER element); *used tells the
// algorithm. 10022 for an unknown algorithm or bad parameters, 10020 for an
// iteration count below 1, R_PKCS12_STATUS_WORK_LIMIT for one above
// kMaxIterations, 10030 when the ciphertext does not decrypt.
// The rounds of pbe_rounds are charged before any derivation runs.
int pbe_decrypt(const Services &s, const Tlv &alg, const Bytes &pw_bytes, const uint8_t *in, size_t in_len, Bytes *out,
                PbeUsed *used);
// Whether a decryption needs the UCS-2 form by its scheme (PKCS#12 rows).
bool pbe_scheme_is_p12(const Tlv &alg);
// Encrypts under a fresh salt (and IV) and writes the AlgorithmIdentifier.
int pbe_encrypt(const Services &s, const PbeUsed &how, const Bytes &pw_bytes, const Bytes &in, Bytes *alg_der,
                Bytes *out);

// Digest id of a digest OID among the six MAC digests (0 when none), and back.
int digest_by_oid(const Tlv &oid);
// The rounds of a MAC key derivation: one block of the digest's length.
uint64_t mac_rounds(int digest_id, uint32_t iterations);
const Oid *digest_oid(int digest_id);
int hmac_of_digest(int digest_id);

// The OID of a PBES2 cipher by its id (null when it is not one of them).
const Oid *pbes2_cipher_oid(int cipher_id);

// Constant-time equality of two byte strings of one length.
bool ct_equal(const uint8_t *a, const uint8_t *b, size_t n);

// The work of the decoders in the calling thread, counted so that tests can
// bound it: the digest (or HMAC) rounds the key derivations ran, counted as
// each block is derived; the rounds charged to the bound of a decode before
// each derivation, and those a whole file declared before the first one; and
// the steps of reading, pairing and storing bags.
struct Work {
    uint64_t kdf_rounds = 0;
    uint64_t kdf_charged = 0;
    uint64_t kdf_declared = 0;
    uint64_t bag_steps = 0;
};
Work &work();

}  // namespace p12

// ---- the engine and the context's operation tables -------------------------
// Resource (4500, 1) makes the engine that owns the keystore states and does
// the work of the format; resource (4800, 1) makes the keystore context,
// whose table also carries the operations of the keystores it makes.
constexpr int kP12EngineResType = 4500, kP12CtxResType = 4800, kP12ResSubtype = 1;

struct R_PKCS12_STATE;
typedef struct R_PKCS12_ENGINE R_PKCS12_ENGINE;
struct R_RES_ITEM;

// Engine lock commands.
constexpr int kP12LockExclusive = 8, kP12LockShared = 4;
// Engine information ids.
constexpr int kP12EngSnapshot = 1, kP12EngCms = 2, kP12EngCrCtx = 3, kP12EngLib = 4, kP12EngPkeyCtx = 5,
              kP12EngRandom = 6, kP12EngSeed = 7, kP12EngMem = 8;
// State information ids (3 and 4 the general password as raw bytes and as
// text turned into UCS-2; 100-103 the password items; 105 the options).
constexpr int kP12StEngine = 1, kP12StCount = 2, kP12StPassword = 3, kP12StPasswordText = 4, kP12StIterations = 5,
              kP12StPbeOid = 6, kP12StPbeAlg = 6, kP12StMem = 7, kP12StMacDigest = 8, kP12StCipher = 9,
              kP12StPrfDigest = 10, kP12StPwGeneral = 100, kP12StPwMac = 101, kP12StPwSafe = 102, kP12StPwKey = 103,
              kP12StStatus = 104, kP12StOptions = 105;

struct R_PKCS12_ENGINE_METHOD {
    int version;
    int (*new_engine)(R_LIB_CTX *lib, const R_RES_ITEM *item, R_MEM *mem, R_PKCS12_ENGINE **out);
    int (*free_engine)(R_PKCS12_ENGINE *eng);
    int (*lock)(R_PKCS12_ENGINE *eng, int cmd);
    int (*unlock)(R_PKCS12_ENGINE *eng, int cmd);
    int (*get_info)(R_PKCS12_ENGINE *eng, int id, void *out);
    int (*set_info)(R_PKCS12_ENGINE *eng, int id, void *value);
    int (*state_new)(R_PKCS12_ENGINE *eng, R_MEM *mem, R_PKCS12_STATE **out);
    int (*state_free)(R_PKCS12_STATE *st);
    int (*state_add_ref)(R_PKCS12_STATE *st);
    int (*state_get_info)(R_PKCS12_STATE *st, int id, void *out);
    int (*state_set_info)(R_PKCS12_STATE *st, int id, void *value);
    int (*add_entry)(R_PKCS12_STATE *st, const R_PKCS12_ENTRY *entry);
    // Fills *entry with a view of the entry at index whose key is a new reference of the caller's.
    int (*get_entry)(R_PKCS12_STATE *st, int index, R_PKCS12_ENTRY *entry);
    int (*remove_entry)(R_PKCS12_STATE *st, int index);
    // Decodes a PFX with the options byte.
    int (*decode)(R_PKCS12_STATE *st, int options, unsigned int len, const unsigned char *bytes);
    int (*read_file)(R_PKCS12_STATE *st, int options, const char *path);
    // Encodes the state (keystore encode flags); *out receives a copy the caller frees with R_MEM_free.
    int (*encode)(R_PKCS12_STATE *st, int flags, unsigned int *len, unsigned char **out);
    int (*write_file)(R_PKCS12_STATE *st, int flags, const char *path);
};

struct R_PKCS12_CTX_METHOD {
    int version;
    int (*new_ctx)(R_LIB_CTX *lib, const R_RES_ITEM *item, R_MEM *mem, R_PKCS12_STORE_CTX **out);
    int (*free_ctx)(R_PKCS12_STORE_CTX *ctx);
    int (*get_info)(R_PKCS12_STORE_CTX *ctx, int id, void *out);
    int (*reserved)(void);
    int (*ks_new)(R_PKCS12_STORE_CTX *ctx, R_MEM *mem, R_PKCS12_STORE **out);
    int (*ks_free)(R_PKCS12_STORE *ks);
    int (*ks_from_bytes)(R_PKCS12_STORE_CTX *ctx, R_MEM *mem, unsigned int len, const unsigned char *bytes,
                         unsigned int *consumed, R_PKCS12_STORE **out);
    int (*ks_to_binary)(R_PKCS12_STORE *ks, unsigned int size, unsigned char *buffer, unsigned int *len);
    int (*ks_get_info)(R_PKCS12_STORE *ks, int id, void *out);
    int (*ks_set_info)(R_PKCS12_STORE *ks, int id, void *value);
    int (*ks_decode)(R_PKCS12_STORE *ks, int flags);
    int (*ks_encode)(R_PKCS12_STORE *ks, int flags);
    int (*ks_add)(R_PKCS12_STORE *ks, const R_PKCS12_ENTRY *entry);
    int (*ks_get)(R_PKCS12_STORE *ks, int index, R_PKCS12_ENTRY **entry);
};

// Context information ids.
constexpr int kP12CtxSnapshot = 1, kP12CtxCertCtx = 2, kP12CtxPkeyCtx = 3, kP12CtxMem = 4;

extern "C" const R_RES_ITEM r_p12_ctx_item;
extern "C" const R_RES_ITEM r_p12_engine_item;

#endif
