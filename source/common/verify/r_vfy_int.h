/*
 * Path verification internals: the context, state and entry records, the
 * status helpers every check module uses, the built-in module records, and
 * small DER and certificate readers shared by the modules and the builder.
 */
#ifndef HALV_SOURCE_COMMON_VERIFY_R_VFY_INT_H
#define HALV_SOURCE_COMMON_VERIFY_R_VFY_INT_H

#include "r_cert.h"
#include "r_crl.h"
#include "r_error.h"
#include "r_pkey.h"
#include "r_verify.h"
#include "source/common/verify/stat_ocsp.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/* Flag groups: each group word owns the bits of its mask. */
constexpr uint32_t kVfyGroupMasks[5] = {0x021800aeu, 0x00060341u, 0x30800810u, 0x4d61c000u, 0x80000000u};
constexpr int kVfyDefaultDepth = 10;
/* Presented certificates a build looks at, and signature checks it may spend on ordering and issuer
 * tie-breaks; beyond them the chain fails closed. */
constexpr int kVfyMaxPresented = 64;
constexpr int kVfyMaxBuildSignatures = 256;

struct VfyOid {
    std::vector<unsigned char> der; /* OID content octets */
};

/* A pointer-stack view of an OID list for readers of the public information items: valid until the list
 * changes or is read again. */
struct VfyOidView {
    std::vector<R_ITEM> items;
    std::vector<void *> slots;
    R_PTR_STACK stack = {};
};

struct r_verify_ctx_st {
    std::atomic<int32_t> refs{1};
    R_LIB_CTX *lib = nullptr; /* snapshot */
    R_MEM *mem = nullptr;
    uint32_t groups[5] = {};
    int32_t depth = kVfyDefaultDepth;
    R_VERIFY_FN_PAIR override_pair = {};
    R_VERIFY_FN_PAIR callback_pair = {};
    bool has_time = false;
    std::string time_text; /* GeneralizedTime, an owned copy */
    std::vector<const R_VERIFY_MODULE *> modules;
    uint32_t supported = 0;
    std::vector<VfyOid> ev_policies;
    uint32_t relax = R_VERIFY_RELAX_DEFAULT;
    std::vector<VfyOid> policies;
    VfyOidView policy_view;
    int32_t mapping_inhibit = 0, explicit_policy = 0, any_inhibit = 0;
    VfyOcspSettings ocsp;
};

struct r_verify_entry_st {
    R_CERT *cert = nullptr;
    void *slot2 = nullptr;
    void *slot3 = nullptr;
    R_CRL *crl = nullptr; /* companion: the CRL the store keeps for this certificate's subject */
    int32_t status = 0;
    uint32_t flags = 0;
    uint32_t done = 0; /* 0x4 signature checked, 0x4000 EV evaluated */
    R_MEM *mem = nullptr;
    int32_t counter = 0;
};

struct r_verify_state_st {
    R_VERIFY_CTX *ctx = nullptr;
    R_VERIFY_APP app = {};
    int32_t status = 0;
    int32_t index = 0;
    uint32_t outcome = 0;
    std::vector<R_VERIFY_ENTRY *> entries;
    std::vector<VfyOid> policies;
    VfyOidView policy_view;
    int32_t mapping_inhibit = 0, explicit_policy = 0, any_inhibit = 0;
    void *policy_tree = nullptr;
    void (*policy_tree_free)(void *) = nullptr;
    R_MEM *mem = nullptr;
    bool ran = false;
    bool build_failed = false;         /* the path builder stopped on an error: whatever chain it left proves nothing */
    std::vector<R_CERT *> taken;       /* presented certificates the state took over in R_VERIFY_RUN_TAKE mode */
    R_CERT_STORE_CTX *store = nullptr; /* the store the chain was built from (one reference), for CRL lookups */
    std::vector<R_CERT *> presented;   /* the presented certificates looked at (one reference each), for finding
                                          CRL signers outside the path */
    /* CRL signers outside the path get a path of their own: how deep this state is in that recursion, the
     * signers whose paths are being verified above it, and the root state's count of such verifications */
    int crl_depth = 0;
    std::vector<R_CERT *> crl_visiting;
    int *crl_budget = nullptr;
    int crl_budget_own = 0;
    R_VERIFY_OCSP_PROVIDER_FN ocsp_provider = nullptr;
    std::string ocsp_location; /* the checked certificate's own responder location, for the request in flight */
    bool has_ocsp_location = false;
};

/* ---- context and state helpers ---- */
uint32_t r_vfy_ctx_flags(const R_VERIFY_CTX *ctx);
/* Writes the failing index and then the status (how modules and the builder record a failure). */
void r_vfy_state_set_status(R_VERIFY_STATE *state, int32_t status, int32_t index);
int r_vfy_entry_new(R_VERIFY_CTX *ctx, R_MEM *mem, uint32_t flags, R_VERIFY_ENTRY **out);
void r_vfy_entry_free(R_VERIFY_ENTRY *entry);
/* Adds a module: an equal mask replaces (replace set) or is ignored; a new mask is appended. */
int r_vfy_ctx_add_module(R_VERIFY_CTX *ctx, const R_VERIFY_MODULE *module, int replace);

/* ---- the path builder and the runner ---- */
/* The work of path building in the calling thread, counted so that tests can bound it: issuer and subject
 * name comparisons, signature checks and store hits looked at. */
struct VfyWork {
    uint64_t name_comparisons = 0;
    uint64_t signature_checks = 0;
    uint64_t store_hits = 0;
};
VfyWork &r_vfy_work();

int r_vfy_build_path(R_VERIFY_STATE *state, R_CERT_STORE_CTX *store, R_CERT *const *certs, int count, int mode);
int r_vfy_run_checks(R_VERIFY_STATE *state, int *ok, void *a, void *b);

/* ---- built-in modules ---- */
extern const R_VERIFY_MODULE r_vfy_module_signature;
extern const R_VERIFY_MODULE r_vfy_module_ext;
extern const R_VERIFY_MODULE r_vfy_module_crl;
extern const R_VERIFY_MODULE r_vfy_module_validity;
int r_vfy_stat_signature(void *data, R_VERIFY_STATE *state, R_VERIFY_ENTRY *entry, R_VERIFY_ENTRY *next, int index);
int r_vfy_stat_ext(void *data, R_VERIFY_STATE *state, R_VERIFY_ENTRY *entry, R_VERIFY_ENTRY *next, int index);
int r_vfy_stat_crl(void *data, R_VERIFY_STATE *state, R_VERIFY_ENTRY *entry, R_VERIFY_ENTRY *next, int index);
int r_vfy_stat_validity(void *data, R_VERIFY_STATE *state, R_VERIFY_ENTRY *entry, R_VERIFY_ENTRY *next, int index);

/* ---- DER and certificate readers ---- */
struct VfyDer {
    uint8_t tag = 0; /* identifier octet (low-tag-number form only) */
    const unsigned char *body = nullptr;
    size_t len = 0; /* content length */
    const unsigned char *whole = nullptr;
    size_t whole_len = 0; /* header and content */
};
/* Reads one DER element from p (avail bytes): one identifier octet, minimal definite lengths of at most four
 * octets. 0 or R_ERROR_BAD_DATA. */
int r_vfy_der_read(const unsigned char *p, size_t avail, VfyDer *out);

struct VfyExt {
    bool present = false;
    bool critical = false;
    const unsigned char *value = nullptr; /* extnValue content */
    size_t len = 0;
};
/* Finds an extension by OID content octets in an Extensions SEQUENCE (der_len 0: none). */
int r_vfy_ext_find(const unsigned char *der, size_t der_len, const unsigned char *oid, size_t oid_len, VfyExt *out);
/* Finds an extension by OID content octets. R_ERROR_BAD_DATA when the extension list is malformed. */
int r_vfy_cert_ext(R_CERT *cert, const unsigned char *oid, size_t oid_len, VfyExt *out);
/* Standard extension OIDs (content octets of 2.5.29.n). */
const unsigned char *r_vfy_oid_2_5_29(unsigned int n); /* 3 octets: 0x55 0x1d n, n below 128 */
/* Basic constraints: present, cA, pathLen (-1 when absent). R_ERROR_BAD_DATA when malformed. */
struct VfyBasic {
    bool present = false;
    bool critical = false;
    bool ca = false;
    int64_t path_len = -1;
};
int r_vfy_cert_basic(R_CERT *cert, VfyBasic *out);
/* keyUsage bits as in R_CERT_INFO_KEY_USAGE (first octet low, second octet << 8); present false without. */
int r_vfy_cert_key_usage(R_CERT *cert, bool *present, uint32_t *bits);
/* Name DER of a certificate (issuer or subject); 0 or a status. */
int r_vfy_cert_name(R_CERT *cert, bool subject, const unsigned char **der, size_t *len);
/* keyIdentifier of authorityKeyIdentifier / subjectKeyIdentifier; len 0 when absent. */
int r_vfy_cert_aki(R_CERT *cert, const unsigned char **id, size_t *len);
int r_vfy_cert_ski(R_CERT *cert, const unsigned char **id, size_t *len);
int32_t r_vfy_cert_version(R_CERT *cert);
/* A certificate's public key for a check: the key the certificate keeps once made (borrowed, released with the
 * certificate), or a key of the holder's own that it deletes. */
class VfyKey {
public:
    VfyKey() = default;
    VfyKey(const VfyKey &) = delete;
    VfyKey &operator=(const VfyKey &) = delete;
    ~VfyKey()
    {
        reset();
    }
    R_PKEY *get() const
    {
        return key_;
    }
    /* Holds a key: owned ones are deleted with the holder. */
    void hold(R_PKEY *key, bool owned)
    {
        reset();
        key_ = key;
        owned_ = owned;
    }
    void reset()
    {
        if (owned_ && key_ != nullptr)
            R_PKEY_delete(&key_);
        key_ = nullptr;
        owned_ = false;
    }

private:
    R_PKEY *key_ = nullptr;
    bool owned_ = false;
};
/* The certificate's public key, borrowed from those it keeps when it has one; 0 or a status. */
int r_vfy_cert_key(R_CERT *cert, VfyKey *out);
/* The public key of the chain entry at index; a DSA key without domain parameters gets those of the nearest
 * DSA key above it that has them (in a key of the holder's own). */
int r_vfy_entry_key(const R_VERIFY_STATE *state, size_t index, VfyKey *out);
/* Names equal: DER first, then the comparison rules for distinguished names. */
bool r_vfy_names_equal(const unsigned char *a, size_t alen, const unsigned char *b, size_t blen);
/* Time text (UTCTime or GeneralizedTime) to "YYYYMMDDhhmmss"; empty on malformed input. */
std::string r_vfy_time_norm(int tag, const unsigned char *text, size_t len);
/* The verification time of the context as "YYYYMMDDhhmmss"; R_ERROR_BAD_FORMAT for a malformed setting. */
int r_vfy_now(const R_VERIFY_CTX *ctx, std::string *out);

#endif
