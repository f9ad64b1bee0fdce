/*
 * Certificate path verification: a long-lived verification context (check
 * modules, flags, depth limit, callbacks, policy inputs), a verification state
 * for one run over one presented chain, and the chain entries the run builds.
 *
 * Calling order: R_VERIFY_CTX_new and its settings; R_VERIFY_STATE_new;
 * R_VERIFY_STATE_run with the presented certificates (builds the chain);
 * R_VERIFY_STATE_get_result (runs the checks); reads of the status, failing
 * index and outcome bits; R_VERIFY_STATE_free. A verification failure is a
 * status in the state (R_VERIFY_STATUS_*), never a return code: every call
 * returns a toolkit status (R_ERROR_*, 0 on success).
 */
#ifndef HALV_INCLUDE_R_VERIFY_H
#define HALV_INCLUDE_R_VERIFY_H

#include <stdint.h>

#include "r_cert.h"
#include "r_crl.h"
#include "r_item.h"
#include "r_lib_ctx.h"
#include "r_mem.h"
#include "r_ocsp.h"
#include "r_store.h"
#include "r_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct r_verify_ctx_st R_VERIFY_CTX;
typedef struct r_verify_state_st R_VERIFY_STATE;
typedef struct r_verify_entry_st R_VERIFY_ENTRY;

/* Resources of type 2200: context, state, entry, path builder, check runner,
 * check modules. */
#define R_VERIFY_RES_TYPE 2200
#define R_VERIFY_RES_MODULE 2
#define R_VERIFY_RES_POLICY_TREE 4
#define R_VERIFY_RES_CTX 3
#define R_VERIFY_RES_STATE 5
#define R_VERIFY_RES_ENTRY 6
#define R_VERIFY_RES_HOOK 8
#define R_VERIFY_RES_BUILDER 10
#define R_VERIFY_RES_RUNNER 11

/* ---- verification statuses (state and entry) ------------------------------ */
#define R_VERIFY_STATUS_OK 0
#define R_VERIFY_STATUS_NO_ISSUER 1        /* issuer not found, chain broken, no anchor reached */
#define R_VERIFY_STATUS_SIGNATURE 2        /* signature does not verify, or refused algorithm */
#define R_VERIFY_STATUS_NOT_YET_VALID 3    /* before notBefore */
#define R_VERIFY_STATUS_EXPIRED 4          /* after notAfter */
#define R_VERIFY_STATUS_UNTRUSTED_ROOT 6   /* self-signed top certificate that is not trusted */
#define R_VERIFY_STATUS_PATH_LENGTH 7      /* longer than the depth limit, or pathLenConstraint exceeded */
#define R_VERIFY_STATUS_REVOKED 8          /* listed in the issuer's CRL */
#define R_VERIFY_STATUS_UNDECIDED 11       /* revocation could not be decided, or a check could not run */
#define R_VERIFY_STATUS_BAD_CERT 12        /* basic constraints, key usage or a critical extension wrong */
#define R_VERIFY_STATUS_BAD_CRL 13         /* the issuer's CRL failed its checks */
#define R_VERIFY_STATUS_PAIRING 17         /* curve and digest do not pair up */
#define R_VERIFY_STATUS_NAME_CONSTRAINT 18 /* a name constraint is violated */
#define R_VERIFY_STATUS_NO_POLICY 19       /* a certificate without policies where one is required */
#define R_VERIFY_STATUS_POLICY_TREE 20     /* the valid policy tree emptied where a policy is required */
#define R_VERIFY_STATUS_PROFILE 21         /* the Suite B certificate profile is not met */
#define R_VERIFY_STATUS_REVOCATION_UNKNOWN 22
#define R_VERIFY_STATUS_OCSP_RESPONSE 23
#define R_VERIFY_STATUS_OCSP_TRANSPORT 24
#define R_VERIFY_STATUS_OCSP_CHECK 25

/* ---- the flags word ----------------------------------------------------------- */
#define R_VERIFY_FLAG_NEED_ANCHOR 0x1         /* a trust anchor is required; stores are searched */
#define R_VERIFY_FLAG_SIGNATURE 0x2           /* signature module */
#define R_VERIFY_FLAG_NOT_BEFORE 0x4          /* validity module: notBefore */
#define R_VERIFY_FLAG_NOT_AFTER 0x8           /* validity module: notAfter */
#define R_VERIFY_FLAG_CRL 0x10                /* CRL revocation module */
#define R_VERIFY_FLAG_CHECK_TRUSTED 0x20      /* the signature module also checks trusted certificates */
#define R_VERIFY_FLAG_KEEP_GOING 0x40         /* check past the anchor and past failures */
#define R_VERIFY_FLAG_EXTENSIONS 0x80         /* basic constraints and path length module */
#define R_VERIFY_FLAG_ORDER 0x100             /* order the presented certificates */
#define R_VERIFY_FLAG_ORDERED_PREFIX 0x200    /* build only from the ordered prefix */
#define R_VERIFY_FLAG_TOLERATE_UNKNOWN 0x800  /* an unknown revocation status (22) is tolerated */
#define R_VERIFY_FLAG_EV 0x4000               /* EV module */
#define R_VERIFY_FLAG_EV_RULES 0x8000         /* the EV rules are evaluated */
#define R_VERIFY_FLAG_PAIRING_STRICT 0x10000  /* curve/digest pairing is required */
#define R_VERIFY_FLAG_REFUSE_MD2 0x20000      /* RSA with MD2 refused on certificates not self-signed */
#define R_VERIFY_FLAG_REFUSE_MD2_SELF 0x40000 /* the same for self-signed certificates */
#define R_VERIFY_FLAG_NAME_CONSTRAINTS 0x80000
#define R_VERIFY_FLAG_POLICY 0x100000
#define R_VERIFY_FLAG_PAIRING 0x200000
#define R_VERIFY_FLAG_PROFILE 0x400000
#define R_VERIFY_FLAG_OCSP 0x800000
#define R_VERIFY_FLAG_STRUCT_EXT 0x1000000     /* structural checks: extension-list rules */
#define R_VERIFY_FLAG_STRUCT_VERSION 0x2000000 /* structural checks: version rules */
#define R_VERIFY_FLAG_STRUCT_FIELDS 0x4000000  /* field rules; also clears the relaxation word */
#define R_VERIFY_FLAG_STRUCT_NO_SIGNED 0x8000000
#define R_VERIFY_FLAG_CRL_CRITICAL 0x10000000 /* CRL checks on the CRL used for revocation */
#define R_VERIFY_FLAG_CRL_VERSION 0x20000000
#define R_VERIFY_FLAG_CRL_ALL 0x40000000
#define R_VERIFY_FLAGS_DEFAULT 0x332a418fu

/* Relaxation word (context information 14). Bits 0x1 to 0x20 relax single EV
 * rules; the others are explicit opt-ins, all off by default. */
#define R_VERIFY_RELAX_EV_BUSINESS_CATEGORY 0x1
#define R_VERIFY_RELAX_EV_CA_KEY_USAGE 0x2
#define R_VERIFY_RELAX_EV_CPS 0x4
#define R_VERIFY_RELAX_EV_ROOT_KEY_SIZE 0x8
#define R_VERIFY_RELAX_EV_KEY_USAGE_CRITICAL 0x10
#define R_VERIFY_RELAX_EV_CA_POLICY 0x20
#define R_VERIFY_RELAX_CA_KEY_CERT_SIGN 0x40 /* a CA whose keyUsage lacks keyCertSign passes */
#define R_VERIFY_RELAX_CRL_SOFT_FAIL 0x80    /* with CRL checking on, a missing CRL is not a failure */
#define R_VERIFY_RELAX_V1_CA 0x100           /* a v1 or v2 certificate may act as an intermediate CA */
#define R_VERIFY_RELAX_DEFAULT 0x3f

/* ---- entry flags ------------------------------------------------------------------ */
#define R_VERIFY_ENTRY_SELF_SIGNED 0x1
#define R_VERIFY_ENTRY_TRUSTED 0x2
#define R_VERIFY_ENTRY_SIG_OK 0x4
#define R_VERIFY_ENTRY_VALIDITY_OK 0x8
#define R_VERIFY_ENTRY_CRL_DONE 0x10
#define R_VERIFY_ENTRY_OWNS 0x20
#define R_VERIFY_ENTRY_STRUCT_OK 0x40
#define R_VERIFY_ENTRY_EV 0x4000
#define R_VERIFY_ENTRY_EV_ANCHOR 0x8000
#define R_VERIFY_ENTRY_PAIRED 0x10000
#define R_VERIFY_ENTRY_PROFILE 0x20000
#define R_VERIFY_ENTRY_OCSP_DONE 0x40000
#define R_VERIFY_ENTRY_SELF_ISSUED 0x80000

/* ---- context information ids ------------------------------------------------------ */
#define R_VERIFY_CTX_INFO_LIB_CTX 1          /* get: R_LIB_CTX * (the snapshot) */
#define R_VERIFY_CTX_INFO_DEPTH 2            /* int32_t */
#define R_VERIFY_CTX_INFO_FLAGS 3            /* uint32_t */
#define R_VERIFY_CTX_INFO_OVERRIDE 4         /* R_VERIFY_FN_PAIR (get: a pointer to it) */
#define R_VERIFY_CTX_INFO_OVERRIDE_FN 5      /* R_VERIFY_OVERRIDE_FN */
#define R_VERIFY_CTX_INFO_OVERRIDE_ARG 6     /* void * */
#define R_VERIFY_CTX_INFO_TIME 7             /* const char *: GeneralizedTime text, copied; null: now */
#define R_VERIFY_CTX_INFO_CALLBACK 11        /* R_VERIFY_FN_PAIR (get: a pointer to it) */
#define R_VERIFY_CTX_INFO_EV_POLICY 12       /* set: appends an R_ITEM * OID (copied) */
#define R_VERIFY_CTX_INFO_MODULE 13          /* set: const R_VERIFY_MODULE *, replacing one of equal mask */
#define R_VERIFY_CTX_INFO_RELAX 14           /* uint32_t */
#define R_VERIFY_CTX_INFO_SUPPORTED 15       /* get: uint32_t, the modules' masks ORed with 0x141 */
#define R_VERIFY_CTX_INFO_POLICIES 16        /* as R_VERIFY_STATE_INFO_POLICIES: get a stack, set an array */
#define R_VERIFY_CTX_INFO_ADD_POLICY 17      /* set: one R_ITEM * OID (copied) */
#define R_VERIFY_CTX_INFO_MAPPING_INHIBIT 18 /* int32_t */
#define R_VERIFY_CTX_INFO_EXPLICIT_POLICY 19 /* int32_t */
#define R_VERIFY_CTX_INFO_ANY_INHIBIT 20     /* int32_t */
#define R_VERIFY_CTX_INFO_OCSP_TRANSPORT 21  /* R_VERIFY_OCSP_TRANSPORT (get: a copy) */
#define R_VERIFY_CTX_INFO_OCSP_REQUESTOR 23  /* R_CERT *: requestorName source and signer (a reference is taken) */
#define R_VERIFY_CTX_INFO_OCSP_SIGN_KEY 24   /* R_PKEY *: signs requests (borrowed: it must outlive the context) */
#define R_VERIFY_CTX_INFO_OCSP_REQ_CERTS \
    25 /* R_CERT *const *: null-terminated, sent with signed requests (references) */
#define R_VERIFY_CTX_INFO_OCSP_LOCATION 26   /* const char *: responder location (copied); null removes it */
#define R_VERIFY_CTX_INFO_CRYPTO 27          /* void *: a crypto object kept for callers (borrowed) */
#define R_VERIFY_CTX_INFO_MEM 28             /* get: R_MEM * */
#define R_VERIFY_CTX_INFO_GROUP 29           /* R_VERIFY_GROUP_WORD * (get: the word of the index given) */
#define R_VERIFY_CTX_INFO_OCSP_SIG_ALGS 30   /* int32_t[3]: request signature algorithms tried in order up to a 0 */
#define R_VERIFY_CTX_INFO_OCSP_CHECK_MODE 31 /* int32_t: 1 (default) calls the checking function */
#define R_VERIFY_CTX_INFO_OCSP_MAX_AGE 32    /* int32_t seconds (default 60): a response without nextUpdate */
#define R_VERIFY_CTX_INFO_OCSP_CHECK 1002    /* R_VERIFY_OCSP_CHECK_FN (set: the function as the value) */

/* ---- state information ids -------------------------------------------------------- */
#define R_VERIFY_STATE_INFO_CTX 0
#define R_VERIFY_STATE_INFO_APP 1         /* R_VERIFY_APP */
#define R_VERIFY_STATE_INFO_KIND 2        /* int32_t */
#define R_VERIFY_STATE_INFO_DATA 3        /* void * */
#define R_VERIFY_STATE_INFO_OWNER 4       /* void * */
#define R_VERIFY_STATE_INFO_INDEX 5       /* int32_t: the failing chain position */
#define R_VERIFY_STATE_INFO_STATUS 6      /* int32_t */
#define R_VERIFY_STATE_INFO_ENTRY_COUNT 7 /* int32_t */
#define R_VERIFY_STATE_INFO_ENTRY 8       /* R_VERIFY_ENTRY_AT */
#define R_VERIFY_STATE_INFO_EV 9          /* int32_t: outcome bit 0x1 */
/* get: const R_PTR_STACK * of R_ITEM * OIDs, valid until the list changes or is read again; set: a null-terminated
 * array of R_ITEM * OIDs (copied) */
#define R_VERIFY_STATE_INFO_POLICIES 10
#define R_VERIFY_STATE_INFO_ADD_POLICY 11 /* set: one R_ITEM * OID (copied) */
#define R_VERIFY_STATE_INFO_MAPPING_INHIBIT 12
#define R_VERIFY_STATE_INFO_EXPLICIT_POLICY 13
#define R_VERIFY_STATE_INFO_ANY_INHIBIT 14
#define R_VERIFY_STATE_INFO_POLICY_TREE 15 /* void *: the exported policy tree, or null */
#define R_VERIFY_STATE_INFO_PAIRED 16      /* int32_t: outcome bit 0x2 */
#define R_VERIFY_STATE_INFO_PROFILE 17     /* int32_t: outcome bit 0x4 */
#define R_VERIFY_STATE_INFO_MEM 18
#define R_VERIFY_STATE_INFO_OCSP_PROVIDER 19 /* R_VERIFY_OCSP_PROVIDER_FN (set: the function as the value) */
#define R_VERIFY_STATE_INFO_OUTCOME 20       /* get: uint32_t, all outcome bits */
/* get: const char *: where the request in flight goes: the context's responder location, else the checked
 * certificate's own OCSP location (never stored in the context), else null. */
#define R_VERIFY_STATE_INFO_OCSP_LOCATION 21

#define R_VERIFY_OUTCOME_EV 0x1
#define R_VERIFY_OUTCOME_PAIRED 0x2
#define R_VERIFY_OUTCOME_PROFILE 0x4

/* ---- entry items -------------------------------------------------------------------- */
#define R_VERIFY_ENTRY_INFO_CERT 1 /* R_CERT * (the entry's) */
#define R_VERIFY_ENTRY_INFO_SLOT2 2
#define R_VERIFY_ENTRY_INFO_SLOT3 3
#define R_VERIFY_ENTRY_INFO_FLAGS 4  /* uint32_t */
#define R_VERIFY_ENTRY_INFO_STATUS 5 /* int32_t */
#define R_VERIFY_ENTRY_INFO_CRL 6    /* R_CRL * companion (the entry's) */
#define R_VERIFY_ENTRY_INFO_MEM 7
#define R_VERIFY_ENTRY_INFO_COUNTER 8 /* int32_t: path counter */

/* R_VERIFY_ENTRY_get_cert flags. */
#define R_VERIFY_CERT_COPY 0x1000
#define R_VERIFY_CERT_REF 0x2000

/* R_VERIFY_STATE_run modes. */
#define R_VERIFY_RUN_BORROW 0 /* the caller keeps the presented certificates */
#define R_VERIFY_RUN_TAKE 1   /* the state takes over every presented certificate */

/* Override: (state, argument, two pass-through arguments) -> the run's return. */
typedef int (*R_VERIFY_OVERRIDE_FN)(R_VERIFY_STATE *state, void *arg, void *a, void *b);
/* Per-certificate callback: (entry, index, argument) -> status; may change the entry's status. */
typedef int (*R_VERIFY_CALLBACK_FN)(R_VERIFY_ENTRY *entry, int index, void *arg);

typedef struct r_verify_fn_pair_st {
    void (*fn)(void); /* an R_VERIFY_OVERRIDE_FN or R_VERIFY_CALLBACK_FN */
    void *arg;
} R_VERIFY_FN_PAIR;

typedef struct r_verify_group_word_st {
    int32_t index; /* 0 .. 4 */
    uint32_t word;
} R_VERIFY_GROUP_WORD;

typedef struct r_verify_app_st {
    int32_t kind;
    void *data;
    void *owner;
} R_VERIFY_APP;

typedef struct r_verify_entry_at_st {
    int32_t index;
    R_VERIFY_ENTRY *entry; /* null for index == count */
} R_VERIFY_ENTRY_AT;

/* OCSP revocation checking (module R_VERIFY_FLAG_OCSP). Certificate statuses are R_OCSP_CERT_*.
 * Transport: sends req about entry (issued by *issuer) and returns 0 with the response (the module's to
 * free) and the status it claims. Provider (state information 19): hands over a response already at hand.
 * Checking function (information 1002): validates the response and sets the status; without one the module
 * itself requires a signature by the issuer or by a responder certificate the issuer gave id-kp-OCSPSigning,
 * the CertID that was asked, the nonce that was sent and a current response, else the status is unknown. */
typedef int (*R_VERIFY_OCSP_TRANSPORT_FN)(R_VERIFY_CTX *ctx, R_OCSP_CTX *ocsp, R_VERIFY_STATE *state,
                                          R_VERIFY_ENTRY *entry, R_CERT **issuer, R_OCSP_REQ *req, void *arg,
                                          int *cert_status, R_OCSP_RESP **resp);
typedef struct r_verify_ocsp_transport_st {
    R_VERIFY_OCSP_TRANSPORT_FN fn;
    void *arg;
} R_VERIFY_OCSP_TRANSPORT;
typedef int (*R_VERIFY_OCSP_CHECK_FN)(R_VERIFY_STATE *state, R_OCSP_RESP *resp, int *cert_status);
typedef int (*R_VERIFY_OCSP_PROVIDER_FN)(R_VERIFY_STATE *state, R_OCSP_CTX *ocsp, R_OCSP_RESP **resp);

/* A check module record (resource (2200, 2) implementation, or context
 * information 13). It runs when mask meets the context's flags. Functions
 * return an operational status; verification failures go into statuses. */
typedef struct r_verify_module_st {
    int32_t version; /* 1 */
    uint32_t mask;
    const void *unused;
    void *data;
    int (*per_cert)(void *data, R_VERIFY_STATE *state, R_VERIFY_ENTRY *entry, R_VERIFY_ENTRY *next, int index);
    int (*per_chain)(void *data, R_VERIFY_STATE *state, R_VERIFY_ENTRY *const *entries, int count);
} R_VERIFY_MODULE;

/* ---- context ------------------------------------------------------------------------- */
/* Makes a context through resource (2200, 3) of the library context (memory: mem or the library's); the caller
 * releases it with R_VERIFY_CTX_free. */
int R_VERIFY_CTX_new(R_LIB_CTX *lib_ctx, R_MEM *mem, R_VERIFY_CTX **out);
/* Drops one reference; the context goes with the last (a null is ignored). */
int R_VERIFY_CTX_free(R_VERIFY_CTX *ctx);
/* Takes one reference for the caller. */
int R_VERIFY_CTX_up_ref(R_VERIFY_CTX *ctx);
/* An independent copy of the settings (reference count 1), the caller's. */
int R_VERIFY_CTX_dup(R_VERIFY_CTX *ctx, R_MEM *mem, R_VERIFY_CTX **out);
/* Reads context information id (R_VERIFY_CTX_INFO_*) into out; R_ERROR_BAD_VALUE for an unknown id. */
int R_VERIFY_CTX_get_info(R_VERIFY_CTX *ctx, int id, void *out);
/* Sets context information id from value (see the ids); R_ERROR_BAD_VALUE for an unknown id. */
int R_VERIFY_CTX_set_info(R_VERIFY_CTX *ctx, int id, const void *value);
/* Sets the flags word (information 3). */
int R_VERIFY_CTX_set_flags(R_VERIFY_CTX *ctx, uint32_t flags);
/* Reads the flags word (information 3). */
int R_VERIFY_CTX_get_flags(R_VERIFY_CTX *ctx, uint32_t *out);
/* Points *out at the context's override pair (information 4). */
int R_VERIFY_CTX_get_override(R_VERIFY_CTX *ctx, R_VERIFY_FN_PAIR **out);

/* ---- state ----------------------------------------------------------------------------- */
/* Makes a state over the context (a reference is taken); the caller releases it with R_VERIFY_STATE_free. */
int R_VERIFY_STATE_new(R_VERIFY_CTX *ctx, R_MEM *mem, R_VERIFY_STATE **out);
/* Frees the state, its entries and its context reference (a null is ignored). */
int R_VERIFY_STATE_free(R_VERIFY_STATE *state);
/* Stores the application triple. */
int R_VERIFY_STATE_set_app(R_VERIFY_STATE *state, int kind, void *data, void *owner);
/* Builds the chain from count presented certificates (leaf first or in any order) and the store (null for
 * none): the outcome is the state's status and failing index. In R_VERIFY_RUN_TAKE mode the state takes over
 * every presented certificate; otherwise the caller keeps them and they must outlive the state. */
int R_VERIFY_STATE_run(R_VERIFY_STATE *state, R_CERT_STORE_CTX *store, R_CERT *const *certs, int count, int mode);
/* Runs the checks once; *ok is 1 when the state's status is 0 at the end. */
int R_VERIFY_STATE_get_result(R_VERIFY_STATE *state, int *ok);
/* Reads state information id (R_VERIFY_STATE_INFO_*). */
int R_VERIFY_STATE_get_info(R_VERIFY_STATE *state, int id, void *out);
/* Sets state information id. */
int R_VERIFY_STATE_set_info(R_VERIFY_STATE *state, int id, const void *value);
/* State information 6, 0, 7. */
int R_VERIFY_STATE_get_status(R_VERIFY_STATE *state, int32_t *out);
int R_VERIFY_STATE_get_ctx(R_VERIFY_STATE *state, R_VERIFY_CTX **out);
int R_VERIFY_STATE_get_entry_count(R_VERIFY_STATE *state, int32_t *out);
/* The entry at index (0 .. count; count yields null; beyond it R_ERROR_BAD_VALUE), owned by the state. */
int R_VERIFY_STATE_get_entry(R_VERIFY_STATE *state, int index, R_VERIFY_ENTRY **out);

/* ---- entries ----------------------------------------------------------------------------- */
/* Reads entry item id (R_VERIFY_ENTRY_INFO_*); objects stay the entry's. */
int R_VERIFY_ENTRY_get_info(R_VERIFY_ENTRY *entry, int id, void *out);
/* Sets entry item id: objects (1, 2, 3, 6) are replaced (the old one released when the entry owns them),
 * flags, status and path counter from an int32_t / uint32_t. */
int R_VERIFY_ENTRY_set_info(R_VERIFY_ENTRY *entry, int id, const void *value);
int R_VERIFY_ENTRY_get_flags(R_VERIFY_ENTRY *entry, uint32_t *out);
int R_VERIFY_ENTRY_get_status(R_VERIFY_ENTRY *entry, int32_t *out);
/* R_VERIFY_CERT_REF: the entry's own certificate; R_VERIFY_CERT_COPY: a copy over mem (the caller's,
 * R_CERT_delete); other flag combinations R_ERROR_BAD_VALUE. */
int R_VERIFY_ENTRY_get_cert(R_VERIFY_ENTRY *entry, R_MEM *mem, int flags, R_CERT **out);

#ifdef __cplusplus
}
#endif

#endif
