/*
 * Kernel algorithm kinds: the kind table every algorithm resource (type 601)
 * hands out, the implementation chain of providers through which most kinds
 * reach their cores, the information and parameter rows that map an
 * operation object's information onto that chain, and the walkers over them.
 *
 * An operation object (R_CR) is a kernel algorithm object (R_KALG); kind code
 * reaches its fields through r_ck_obj(). The kind table is what the binding
 * step stores as the object's implementation, so its first entries have the
 * layout of R_KALG_IMPL.
 */
#ifndef CRYPTO_KERNEL_KIND_R_CK_KIND_H
#define CRYPTO_KERNEL_KIND_R_CK_KIND_H

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_item_int.h"
#include "crypto_kernel/core/r_kalg.h"
#include "crypto_kernel/core/r_obj.h"
#include "r_cr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Kinds (the same numbers as the operation classes). */
#define R_CK_KIND_ASYM_CIPHER 1
#define R_CK_KIND_CIPHER 2
#define R_CK_KIND_DIGEST 3
#define R_CK_KIND_RANDOM 4
#define R_CK_KIND_KEY_EXCHANGE 5
#define R_CK_KIND_SIGNATURE 6
#define R_CK_KIND_MAC 7
#define R_CK_KIND_KEY_GEN 8
#define R_CK_KIND_PARAM_GEN 9
#define R_CK_KIND_KDF 10
#define R_CK_KIND_KEY_WRAP 11
#define R_CK_KIND_SECRET_SHARE 12
#define R_CK_KIND_KEY_VALIDATE 13

/* Kind table versions. */
#define R_CK_KIND_TABLE_V1 1
#define R_CK_KIND_TABLE_V2 2 /* one further operation after init */
#define R_CK_KIND_TABLE_RANDOM 33

/* Number of operation slots a kind table carries after init. */
#define R_CK_KIND_OPS 8

typedef R_OBJ_SLOT R_CK_OP;

/*
 * The kind table. Counted as pointer slots after the 64-bit header: 1 new,
 * 2 free, 3 dup, 4 get_info, 5 set_info, 6 init, 7 onward the kind's
 * operations (ops[0] is slot 7). Operations are stored as R_CK_OP and called
 * through the typed forms below.
 */
typedef struct R_CK_KIND_TABLE {
    uint32_t version;
    uint32_t kind;
    int (*new_state)(R_KALG *obj, const R_RES_ITEM *item);
    void (*free_state)(R_KALG *obj);
    int (*dup)(R_KALG *src, R_KALG *dst, const void *record);
    int (*get_info)(R_KALG *obj, int id, void *out);
    int (*set_info)(R_KALG *obj, int id, const void *value);
    int (*init)(R_KALG *obj, const void *args);
    R_CK_OP ops[R_CK_KIND_OPS];
} R_CK_KIND_TABLE;

/* Typed operation forms (a kind fills ops[] with R_CK_OP casts of these). */
typedef int (*R_CK_OP_IO)(R_KALG *obj, const unsigned char *in, unsigned int len, unsigned char *out,
                          unsigned int *out_len); /* cipher, digest, sign, secret */
typedef int (*R_CK_OP_UPDATE)(R_KALG *obj, const unsigned char *in, unsigned int len); /* digest, sign, verify update */
typedef int (*R_CK_OP_FINAL)(R_KALG *obj, unsigned char *out, unsigned int *out_len);  /* final */
typedef int (*R_CK_OP_VERIFY)(R_KALG *obj, const unsigned char *in, unsigned int len, const unsigned char *sig,
                              unsigned int sig_len, int *result);
typedef int (*R_CK_OP_GEN_KEY)(R_KALG *obj, R_PKEY **key);
typedef int (*R_CK_OP_KDF)(R_KALG *obj, void *out);
typedef int (*R_CK_OP_WRAP)(R_KALG *obj, void *key_obj, unsigned char *out, unsigned int *out_len);
typedef int (*R_CK_OP_UNWRAP)(R_KALG *obj, const unsigned char *in, unsigned int len, void **out_key);
/* Random tables (version 33): slot 6 seeds, slot 7 generates. */
typedef int (*R_CK_OP_SEED)(R_KALG *obj, const unsigned char *data, unsigned int len);
typedef int (*R_CK_OP_RANDOM)(R_KALG *obj, unsigned int len, int flags, unsigned char *out, unsigned int *out_len);

/* Slot n (6 and up) of a kind table, null when the table lacks it. */
R_CK_OP r_ck_kind_slot(const R_CK_KIND_TABLE *table, int slot);
/* Slot 7 of a kind table: the one-call operation. */
#define R_CK_SLOT_ONESHOT 7
/* Slots of a digest, MAC or cipher kind: update and final. */
#define R_CK_SLOT_UPDATE 8
#define R_CK_SLOT_FINAL 9
/* Slots of a signature kind: update and final of each direction. */
#define R_CK_SLOT_SIGN_UPDATE 8
#define R_CK_SLOT_SIGN_FINAL 9
#define R_CK_SLOT_VERIFY_ONESHOT 10
#define R_CK_SLOT_VERIFY_UPDATE 11
#define R_CK_SLOT_VERIFY_FINAL 12
/* Slots of an asymmetric-cipher kind: encrypt and decrypt, each taking (object, out, &length, room, in, in length). */
#define R_CK_SLOT_ASYM_ENCRYPT 11
#define R_CK_SLOT_ASYM_DECRYPT 12
/* Slots of a secret-sharing kind: the split hands out the next share; the
 * combine starts, takes shares, then combines. */
#define R_CK_SLOT_SHARE_NEXT 7
#define R_CK_SLOT_SHARE_COMBINE_INIT 8
#define R_CK_SLOT_SHARE_ADD 9
#define R_CK_SLOT_SHARE_COMBINE 10
/* Slot 6 of a KDF kind (its init entry): derives into the output. */
#define R_CK_SLOT_KDF_DERIVE 6
/* Slots of a random kind (table version 33): slot 6 (its init entry) seeds,
 * slot 7 generates. */
#define R_CK_SLOT_RANDOM_SEED 6
#define R_CK_SLOT_RANDOM_GENERATE 7
/* Slots of a key-exchange kind: the own public value (object, out, &length),
 * then the shared secret from the peer's value as R_CK_OP_IO. */
#define R_CK_SLOT_KX_PUBLIC 7
#define R_CK_SLOT_KX_SECRET 8
/* Slot 7 of a key-generation kind: makes the key (R_CK_OP_GEN_KEY). */
#define R_CK_SLOT_KEYGEN_GENERATE 7
/* Slots of a key-wrap kind: the byte operations (R_CK_OP_IO), then wrap and
 * unwrap of a private key and of a secret key (R_CK_OP_WRAP, R_CK_OP_UNWRAP). */
#define R_CK_SLOT_KW_WRAP 7
#define R_CK_SLOT_KW_UNWRAP 8
#define R_CK_SLOT_KW_WRAP_PKEY 9
#define R_CK_SLOT_KW_UNWRAP_PKEY 10
#define R_CK_SLOT_KW_WRAP_SKEY 11
#define R_CK_SLOT_KW_UNWRAP_SKEY 12
/* Slots of a parameter-generation kind: generate (object, key) and check
 * (object, key, &result). */
#define R_CK_SLOT_PARAM_GENERATE 7
#define R_CK_SLOT_PARAM_CHECK 8
/* Slot 7 of a key-validation kind: the validation run. */
#define R_CK_SLOT_KEYVAL_RUN 7
/* Information of a signature object (int32_t): the direction it was last
 * initialised for, R_CK_SIG_DIR_SIGN or R_CK_SIG_DIR_VERIFY (R_CK_SIG_DIR_NONE
 * before its first init). */
#define R_CK_INFO_SIG_DIRECTION 50006
#define R_CK_SIG_DIR_NONE (-1)
#define R_CK_SIG_DIR_VERIFY 0
#define R_CK_SIG_DIR_SIGN 1
/* Lock of the lock set under which a random object is instantiated once. */
#define R_CK_LOCK_RANDOM_INIT 19

/* Calls the kernel makes on operation objects it holds (the public R_CR
 * functions forward to them): descriptor init with a class record, release,
 * information, one-time instantiation of a random object, random bytes. */
int r_ck_cr_desc_init(R_CR *cr, void *record);
int r_ck_cr_free(R_CR *cr);
int r_ck_cr_get_info(R_CR *cr, int id, void *out);
int r_cr_ensure_instantiated(R_CR *cr);
int r_ck_cr_random_bytes(R_CR *cr, unsigned int len, unsigned char *out, unsigned int *out_len);

/* Sub-objects a kind makes and drives: a new operation object of a class
 * through obj's crypto context and memory (0 or a status; freed with
 * r_ck_cr_free); a sub-object's failure copied into obj's status list
 * (returns st); a slot of the kind bound to cr (null when unbound or empty). */
int r_ck_sub_cr_new(R_KALG *obj, int cls, int32_t alg, uint32_t flags, R_CR **out);
int r_ck_sub_cr_status(R_KALG *obj, R_CR *inner, int st);
R_CK_OP r_ck_cr_slot(R_CR *cr, int slot);

/* A secret-key stand-in over raw key bytes (the caller's) for initialising a
 * cipher or MAC sub-object: it answers the key-bytes information and nothing
 * else. Made by r_ck_raw_key_init; passed where an R_SKEY is taken. */
struct R_CK_RAW_KEY;
typedef struct R_CK_RAW_KEY_METHOD {
    uint32_t version;
    void (*unused1)(void);
    void (*unused2)(void);
    int (*get)(struct R_CK_RAW_KEY *key, int id, void *out);
} R_CK_RAW_KEY_METHOD;
typedef struct R_CK_RAW_KEY {
    const R_CK_RAW_KEY_METHOD *method;
    R_ITEM bytes;
} R_CK_RAW_KEY;
void r_ck_raw_key_init(R_CK_RAW_KEY *key, unsigned char *data, unsigned int len);

static inline R_KALG *r_ck_obj(R_CR *cr)
{
    return (R_KALG *)(void *)cr;
}
static inline R_CR *r_ck_cr(R_KALG *obj)
{
    return (R_CR *)(void *)obj;
}
static inline const R_CK_KIND_TABLE *r_ck_kind_of(const R_KALG *obj)
{
    return (const R_CK_KIND_TABLE *)(const void *)obj->impl;
}

/* Item commands of algorithm resources. */
#define R_CK_ITEM_CMD_KIND_TABLE 1
#define R_CK_ITEM_CMD_IMPL_REC 2
#define R_CK_ITEM_CMD_BLOCK_SIZE 1101
#define R_CK_ITEM_CMD_KEY_LEN 1102
#define R_CK_ITEM_CMD_IV_LEN 1103
#define R_CK_ITEM_CMD_IS_BLOCK 1104
#define R_CK_ITEM_CMD_DIGEST_LEN 1201
#define R_CK_ITEM_CMD_DIGEST_BLK 1202
#define R_CK_ITEM_CMD_MAC_BLK 1301
#define R_CK_ITEM_CMD_MAC_LEN 1302
#define R_CK_ITEM_CMD_WRAP_KEYLEN 1401
#define R_CK_ITEM_CMD_IMPL 2001
#define R_CK_ITEM_CMD_METHOD 2002

/* Capability bit of items that can be found by algorithm id alone. */
#define R_CK_CAP_BY_ID 0x80000000u

/* ------------------------------------------------------------------------
 * Providers and implementation chains
 * ---------------------------------------------------------------------- */
typedef struct R_CK_PROVIDER R_CK_PROVIDER;
typedef struct R_CK_PROVIDER_METHOD {
    int (*operate)(R_CK_PROVIDER *prov, void *params, int opcode, const struct R_CK_PROVIDER_METHOD *method);
    int (*lifecycle)(R_CK_PROVIDER *prov, int cmd, void *a, void *b);
    int (*set)(R_CK_PROVIDER *prov, int id, int sub_id, const void *value);
    int (*get)(R_CK_PROVIDER *prov, int id, int sub_id, void *out);
} R_CK_PROVIDER_METHOD;

#define R_CK_PROVIDER_HEAP 0x1u
#define R_CK_LIFECYCLE_ATTACH 1
#define R_CK_LIFECYCLE_DETACH 2

struct R_CK_PROVIDER {
    const R_CK_PROVIDER_METHOD *method;
    R_CK_PROVIDER *next;
    R_MEM *mem;
    void *state;
    uint32_t flags;
};

typedef const R_CK_PROVIDER_METHOD *(*R_CK_METHOD_GETTER)(void);

/* Kernel statuses used by the chain. */
#define R_CK_KERR_NULL 10012
#define R_CK_KERR_NO_ENTRY 10019
#define R_CK_KERR_WRONG_OP 10021

int r_ck_impl_chain_build(R_CK_PROVIDER **out, const R_CK_METHOD_GETTER *getters, R_MEM *mem);
void r_ck_impl_chain_free(R_CK_PROVIDER *head);
int r_ck_method_call(R_CK_PROVIDER *prov, int id, int sub_id, const void *value);
int r_ck_call_with_value(R_CK_PROVIDER *prov, uintptr_t value);

/* Information providers (public-key chains). */
int r_ck_info_provider_new(R_CK_PROVIDER **out, R_MEM *mem);
void r_ck_info_provider_free(R_CK_PROVIDER *prov);
int r_ck_info_provider_set_method(R_CK_PROVIDER *prov, const R_CK_PROVIDER_METHOD *method);
int r_ck_info_provider_set_next(R_CK_PROVIDER *prov, R_CK_PROVIDER *next);
int r_ck_info_chain_push(R_MEM *mem, R_CK_PROVIDER **head, const R_CK_PROVIDER_METHOD *method);
int r_ck_info_chain_query(R_CK_PROVIDER *prov, int id, int sub_id, void *out);
int ri_list_push(R_MEM *mem, void **head, void *data);

/* Operation codes: (class << 12) | flags. */
#define R_CK_OP_SIGN 0x4011
#define R_CK_OP_AGREE 0x4080
#define R_CK_OP_VERIFY_SIG 0x6020
#define R_CK_OP_CHECK_PARAMS 0x6100
#define R_CK_OP_GEN_KEYPAIR 0x8040
#define R_CK_OP_GEN_PARAMS 0x8100
#define R_CK_OP_VALIDATE 0x40800

/* Request records of the operation codes. */
typedef struct R_CK_REQ_OUT { /* 0x4011 and 0x4080 */
    unsigned char *out;
    unsigned int capacity;
    unsigned int *produced;
    const unsigned char *in;
    unsigned int in_len;
    uint32_t reserved;
    int flag;
} R_CK_REQ_OUT;
typedef struct R_CK_REQ_VERIFY { /* 0x6020 */
    const unsigned char *sig;
    unsigned int sig_len;
    const unsigned char *in;
    unsigned int in_len;
    int *result;
    int flag;
} R_CK_REQ_VERIFY;
typedef struct R_CK_REQ_CHECK { /* 0x6100 */
    int *result;
    uintptr_t value;
} R_CK_REQ_CHECK;
typedef struct R_CK_REQ_GEN { /* 0x8040 and 0x8100 */
    uintptr_t words[14];
} R_CK_REQ_GEN;
typedef struct R_CK_REQ_VALIDATE { /* 0x40800 */
    void *data;
    uintptr_t value;
} R_CK_REQ_VALIDATE;

int r_ck_info_chain_generate_params(R_CK_PROVIDER *prov, uintptr_t value);
int r_ck_info_chain_check_params(R_CK_PROVIDER *prov, int *result, uintptr_t value);
/* Runs the chain with an operation code whose request is an R_CK_REQ_OUT;
 * on success *out_len receives the produced length. */
int r_ck_info_chain_run(R_CK_PROVIDER *prov, int code, unsigned char *out, unsigned int *out_len, unsigned int capacity,
                        const unsigned char *in, unsigned int in_len, int flag);
int r_ck_info_chain_agree(R_CK_PROVIDER *prov, unsigned char *out, unsigned int *out_len, unsigned int capacity,
                          const unsigned char *peer, unsigned int peer_len, int flag);
int r_ck_info_chain_sign(R_CK_PROVIDER *prov, unsigned char *out, unsigned int *out_len, unsigned int capacity,
                         const unsigned char *in, unsigned int in_len, int flag);
int r_ck_info_chain_verify(R_CK_PROVIDER *prov, int *result, const unsigned char *sig, unsigned int sig_len,
                           const unsigned char *in, unsigned int in_len, int flag);

/* ------------------------------------------------------------------------
 * Rows
 * ---------------------------------------------------------------------- */
typedef struct R_CK_INFO_ROW R_CK_INFO_ROW;
typedef struct R_CK_PARAM_ROW R_CK_PARAM_ROW;

/* Information row entries. The get entry serves two walks: in get walks
 * (r_ck_info_table_get) it is called as R_CK_INFO_GET with the item id,
 * sub-id, list flag and out; in table-apply walks as R_CK_INFO_EXPORT with
 * the row and the target object. Rows name which form they carry. */
typedef int (*R_CK_INFO_GET)(R_KALG *obj, R_CK_PROVIDER *chain, int item_id, int sub_id, int from_list, void *out);
typedef int (*R_CK_INFO_EXPORT)(R_KALG *obj, R_CK_PROVIDER *chain, const R_CK_INFO_ROW *row, void *target);
typedef int (*R_CK_INFO_SET)(R_KALG *obj, R_CK_PROVIDER *chain, uint32_t flags, int item_id, int sub_id,
                             const void *value);
typedef int (*R_CK_KEY_IMPORT)(R_KALG *obj, const R_CK_INFO_ROW *row, void *key);

/* Row flags. */
#define R_CK_ROW_IN_LIST 0x1000u
#define R_CK_ROW_OPT_KEY 0x2000u
#define R_CK_ROW_IGNORE_FAIL 0x4000u
#define R_CK_ROW_COPY_18 0x100000u
#define R_CK_ROW_PHASE_1 0x10000u
#define R_CK_ROW_PHASE_2 0x20000u
#define R_CK_ROW_PHASE_3 0x40000u

/* The get entry is one of the two forms; the set entry one of two forms as
 * well (information set, or key import in key-item walks). */
struct R_CK_INFO_ROW {
    int32_t info_id;
    R_OBJ_SLOT get;
    R_OBJ_SLOT set;
    uint32_t flags;
    int32_t sub_id;
    int32_t item_id;
};

#define R_CK_PARAM_OPTIONAL 0x2000u
typedef int (*R_CK_PARAM_APPLY)(R_KALG *obj, R_CK_PROVIDER *chain, R_ITEM_RECORD *item);
typedef int (*R_CK_PARAM_DEFAULT)(R_KALG *obj, R_CK_PROVIDER *chain, const R_CK_PARAM_ROW *row);
struct R_CK_PARAM_ROW {
    int32_t sub_id;
    int32_t item_id;
    uint32_t flags;
    R_CK_PARAM_APPLY apply;
    R_CK_PARAM_DEFAULT def;
};

/* Row list nodes {row, next}; key lists use the same nodes with a row that
 * names (item id, sub-id). */
typedef struct R_CK_ROW_NODE {
    const void *row;
    struct R_CK_ROW_NODE *next;
} R_CK_ROW_NODE;

/* Kernel item types used by rows. */
#define R_CK_ITEM_BYTES 256
#define R_CK_ITEM_INT 257
#define R_CK_ITEM_INT2 258
#define R_CK_ITEM_OBJ 272
#define R_CK_ITEM_DIGEST 273
#define R_CK_ITEM_FN 274

int r_ck_alg_get_resource(R_CR_CTX *ctx, int32_t alg_id, const void **out);
int r_ck_item_add_from_row(R_KALG *obj, R_CK_PROVIDER *chain, uint32_t flags, int id, int sub_id, const R_ITEM *value);
void r_ck_node_list_free(R_MEM *mem, R_CK_ROW_NODE **head);
int r_ck_push_info_rows(R_MEM *mem, R_CK_ROW_NODE **head, const R_CK_INFO_ROW *rows, unsigned int count);
int r_ck_push_param_rows(R_MEM *mem, R_CK_ROW_NODE **head, const R_CK_PARAM_ROW *rows, unsigned int count);

int r_ck_info_table_get(R_KALG *obj, R_CK_PROVIDER *chain, const R_CK_ROW_NODE *rows, int id, void *out);
int r_ck_info_table_set(R_KALG *obj, R_CK_PROVIDER *chain, const R_CK_ROW_NODE *rows, int id, const void *value);
int r_ck_info_table_apply(R_KALG *obj, void *target, R_CK_PROVIDER *chain, const R_CK_ROW_NODE *rows, uint32_t phase);
int r_ck_pkey_set_items(R_KALG *obj, void *key, const R_CK_ROW_NODE *rows, uint32_t phase, uint32_t optional);
int r_ck_info_list_apply(R_KALG *obj, R_CK_PROVIDER *chain, const R_CK_ROW_NODE *rows);
void r_ck_item_list_clear_keys(R_KALG *obj, const R_CK_ROW_NODE *keys);
int r_ck_info_rows_get(R_KALG *obj, const R_CK_ROW_NODE *rows, int id, void *out);

/* Shared row entries. */
int r_ck_param_default_one(R_KALG *obj, R_CK_PROVIDER *chain, const R_CK_PARAM_ROW *row);
int r_ck_param_progress_cb(R_KALG *obj, R_CK_PROVIDER *chain, const R_CK_PARAM_ROW *row);
int r_cri_ec_get_random(R_KALG *obj, R_CK_PROVIDER *chain, const R_CK_PARAM_ROW *row);
int r_ck_alg_set_rbg(R_KALG *obj, R_CK_PROVIDER *chain, R_ITEM_RECORD *item);
int r_ck_param_pass_bytes(R_KALG *obj, R_CK_PROVIDER *chain, R_ITEM_RECORD *item);
int r_ck_info_export_bytes(R_KALG *obj, R_CK_PROVIDER *chain, const R_CK_INFO_ROW *row, void *target);
/* Key import entry of key-item rows: the key's information row->info_id
 * (through its method table) copied into the object's item list as the
 * byte-string item (row->item_id, row->sub_id). */
int r_ck_item_add_key_bytes(R_KALG *obj, const R_CK_INFO_ROW *row, void *key);
int r_ck_info_get_bytes(R_KALG *obj, R_CK_PROVIDER *chain, int item_id, int sub_id, int from_list, void *out);
int r_ck_info_get_int(R_KALG *obj, R_CK_PROVIDER *chain, int item_id, int sub_id, int from_list, void *out);
int r_ck_info_get_flag(R_KALG *obj, R_CK_PROVIDER *chain, int item_id, int sub_id, int from_list, void *out);
int r_ck_info_get_text(R_KALG *obj, R_CK_PROVIDER *chain, int item_id, int sub_id, int from_list, void *out);
int r_ck_info_set_bytes(R_KALG *obj, R_CK_PROVIDER *chain, uint32_t flags, int item_id, int sub_id, const void *value);
int r_ck_info_set_ref(R_KALG *obj, R_CK_PROVIDER *chain, uint32_t flags, int item_id, int sub_id, const void *value);

/* Integer row entries of the public-key kinds. */
int r_ck_item_add_int(R_KALG *obj, R_CK_PROVIDER *chain, uint32_t flags, int item_id, int sub_id, const void *value);
int r_ck_item_get_int(R_KALG *obj, R_CK_PROVIDER *chain, int item_id, int sub_id, int from_list, void *out);
int r_ck_item_get_int2(R_KALG *obj, R_CK_PROVIDER *chain, int item_id, int sub_id, int from_list, void *out);
int r_ck_item_pass_int(R_KALG *obj, R_CK_PROVIDER *chain, R_ITEM_RECORD *item);
int r_ck_item_get_bytes(R_KALG *obj, R_CK_PROVIDER *chain, int item_id, int sub_id, int from_list, void *out);
int ri_item_add_fn(R_KALG *obj, R_CK_PROVIDER *chain, uint32_t flags, int item_id, int sub_id, const void *value);
int ri_item_pass_fn(R_KALG *obj, R_CK_PROVIDER *chain, R_ITEM_RECORD *item);
int ri_item_add_digest(R_KALG *obj, R_CK_PROVIDER *chain, uint32_t flags, int item_id, int sub_id, const void *value);
int ri_item_pass_digest(R_KALG *obj, R_CK_PROVIDER *chain, R_ITEM_RECORD *item);
int ri_item_pass_true(R_KALG *obj, R_CK_PROVIDER *chain, const R_CK_PARAM_ROW *row);
int r_ck_item_dup_string(R_KALG *obj, R_CK_PROVIDER *chain, int item_id, int sub_id, int from_list, void *out);

/* Random pair at the start of a kind state. */
typedef struct R_CK_RANDOM_PAIR {
    R_CR *random_obj;    /* class-4 operation object, owned */
    void *kernel_random; /* kernel random generator made from it */
    int32_t owned;       /* non-zero when kernel_random is owned */
    int32_t key_bits;
} R_CK_RANDOM_PAIR;
/* Releases the random pair of a kind state: the kernel generator (the random
 * object's own, borrowed) and then the random operation object it holds. */
void r_ck_alg_key_rand_free(R_CK_RANDOM_PAIR *pair);

/* The kernel random generator an algorithm object draws from, into *out:
 * the caller's random object when one is given (information 30011), else
 * the object's default, made once into the pair: the crypto context's own
 * random when it offers the strength (bits, at most 256), otherwise a new
 * instantiated one of that strength kept seeded on its own (information
 * 49008). A failure to obtain it reports reason 1703 under function 1704
 * and returns the context's status; a random object without a kernel
 * generator reports 1702 under 1703 and gives 10011. */
int r_ck_alg_random(R_KALG *obj, R_CK_RANDOM_PAIR *pair, R_CR *caller, int strength, void **out);
/* Parameter-row default of a random row (id, sub-id): the default random of
 * the kind state's pair (its first member), of half the pair's key size in
 * strength, handed to the chain. */
int r_ck_alg_set_def_rbg(R_KALG *obj, R_CK_PROVIDER *chain, const R_CK_PARAM_ROW *row);

/* The kernel random generator of a random operation object (information
 * 36103). Kernel random objects themselves are the random generators'. */
#define R_CK_INFO_KERNEL_RANDOM 36103
/* 1 when a random object is one of the kernel's own generators. */
#define R_CK_INFO_IS_KERNEL_RANDOM 35103
int r_ck_random_get_default(R_CR *random_obj, void **out, int *owned);

/* 1 when a key of this security strength is below the crypto context's
 * minimum for a key validation of the check type (types 1, 4 and 7 verify
 * and read the context's verifying minimum, the others its signing one);
 * 0 when it reaches it or the context sets none. */
int r_ck_pkeyval_strength_short(R_KALG *obj, int check_type, int32_t strength);

/* What a key-validation object knows of its key when a run starts: whether
 * init succeeded, the checks it answers, the R_CR_KEYVAL_* bits of the values
 * the key holds (public, private, generator, p and q, curve), the checks that
 * fail at once when asked (a value the object cannot check at all) and the
 * key's security strength. */
typedef struct R_CK_PKEYVAL_START {
    int initialised;
    uint32_t allowed;
    uint32_t present;
    uint32_t refused;
    int32_t strength;
} R_CK_PKEYVAL_START;

/* The opening every key-validation run shares. *result 0 first; before init
 * R_ERROR_INIT_NOT_CALLED; the request narrowed to the allowed checks, the
 * pair check kept only when the key holds both values, goes to *checks; a
 * refused check asked for gives it as *result; a request naming no value
 * check, or one of a value the key lacks, R_ERROR_BAD_DATA; a strength below
 * the context's minimum, when asked, R_CR_KEYVAL_STRENGTH. Status 0 with
 * *result 0: the value checks in *checks go on. */
int r_ck_pkeyval_start(R_KALG *obj, const R_CK_PKEYVAL_START *start, int check_type, uint32_t request, uint32_t *checks,
                       uint32_t *result);

/* The slots every key-validation object fills alike: it cannot be copied
 * and gives no information (R_ERROR_NOT_SUPPORTED). */
int r_ck_pkeyval_no_dup(R_KALG *src, R_KALG *dst, const void *record);
int r_ck_pkeyval_no_info(R_KALG *obj, int id, void *out);

/* The random object a key-validation object takes, as information
 * R_CR_INFO_ID_RANDOM only (any other id: R_ERROR_NOT_SUPPORTED): value is
 * the caller's random object (null: R_ERROR_NULL_ARG), taken only when it
 * carries a kernel generator (else R_ERROR_NOT_SUPPORTED). *random is the
 * object, *kernel its generator; both stay the caller's. */
int r_ck_pkeyval_random(int id, const void *value, R_CR **random, void **kernel);

/* The crypto context's minimum strengths a kind checks against (its
 * information ids): 8 when verifying, 9 when signing or generating. The
 * checks themselves are in crypto_kernel/kind/r_ck_strength.h. */
#define R_CK_CTX_MIN_STRENGTH_VERIFY 8
#define R_CK_CTX_MIN_STRENGTH_SIGN 9

/* Key-pair consistency: signs a fixed text with signing_key through a
 * signature object of alg made by the crypto context and verifies it with
 * verifying_key; 0 when it verifies, else the failing status. */
int r_ck_pkey_pairwise_test(R_CR_CTX *ctx, int32_t alg, void *signing_key, void *verifying_key);

/* Reports through the object's report entry; returns the status given. */
int r_ck_report(R_KALG *obj, int reason, int func, int status);

/* Algorithm-library reasons and function codes. */
#define R_CR_ALG_ERR_MISSING_FIELD 1701
#define R_CR_ALG_ERR_NO_FUNCTIONALITY 1702
#define R_CR_ALG_ERR_NO_DEFAULT_RANDOM 1703
#define R_CR_ALG_ERR_NO_RANDOM_STRENGTH 1901
#define R_CK_F_PKEY_SET_ITEMS 1701
#define R_CK_F_ALG_SET_RBG 1703
#define R_CK_F_ALG_SET_DEF_RBG 1704
#define R_CK_F_EC_GET_RANDOM 1901

#ifdef __cplusplus
}

#include "crypto_kernel/core/r_mem_int.h"

#include <new>

/* A kind state object of type T made in obj's memory and kept as its
 * implementation context (0 or a status), and its release. */
template <typename T>
int r_ck_state_new(R_KALG *obj, T **out)
{
    void *mem = nullptr;
    const int st = r_mem_alloc(&mem, sizeof(T), obj->mem, R_MEM_FLAG_ZERO);
    if (st)
        return st;
    T *s = new (mem) T();
    obj->impl_ctx = s;
    *out = s;
    return 0;
}
template <typename T>
void r_ck_state_free(R_KALG *obj, T *s)
{
    s->~T();
    r_mem_free(s, obj->mem);
    obj->impl_ctx = nullptr;
}

/* The set-information slot of a key-validation object whose state is a T:
 * R_ERROR_INVALID_STATE without a state, else r_ck_pkeyval_random's answer;
 * Keep stores a random object it accepts in the state. */
template <typename T, void (*Keep)(T *state, R_CR *random, void *kernel)>
int r_ck_pkeyval_set_info(R_KALG *obj, int id, const void *value)
{
    T *s = obj ? static_cast<T *>(obj->impl_ctx) : nullptr;
    if (!s)
        return R_ERROR_INVALID_STATE;
    R_CR *random = nullptr;
    void *kernel = nullptr;
    const int st = r_ck_pkeyval_random(id, value, &random, &kernel);
    if (st == 0)
        Keep(s, random, kernel);
    return st;
}

/* A setting a module does not keep goes on to the next module; at the end
 * of the chain it has no effect. */
inline int r_ck_provider_pass_set(R_CK_PROVIDER *prov, int id, int sub_id, const void *value)
{
    return prov->next ? r_ck_method_call(prov->next, id, sub_id, value) : 0;
}
/* A query a module does not answer goes on to the next module; end_status
 * at the end of the chain. */
inline int r_ck_provider_pass_get(R_CK_PROVIDER *prov, int id, int sub_id, void *out, int end_status)
{
    return prov->next ? r_ck_info_chain_query(prov->next, id, sub_id, out) : end_status;
}

/* The state of type T a provider keeps. */
template <typename T>
T *r_ck_provider_state(R_CK_PROVIDER *prov)
{
    return prov ? static_cast<T *>(prov->state) : nullptr;
}

/* Provider lifecycle: attach makes a fresh state (a state of an earlier
 * attach is dropped first); detach destroys it. T::start(mem) finishes the
 * construction. */
template <typename T>
int r_ck_provider_lifecycle(R_CK_PROVIDER *prov, int cmd, void *, void *)
{
    if (!prov)
        return R_CK_KERR_NULL;
    if (prov->state) {
        T *old = static_cast<T *>(prov->state);
        old->~T();
        r_mem_free(old, prov->mem);
        prov->state = nullptr;
    }
    if (cmd != R_CK_LIFECYCLE_ATTACH)
        return 0;
    void *mem = nullptr;
    int st = r_mem_alloc(&mem, sizeof(T), prov->mem, R_MEM_FLAG_ZERO);
    if (st)
        return st;
    T *s = new (mem) T();
    st = s->start(prov->mem);
    if (st) {
        s->~T();
        r_mem_free(mem, prov->mem);
        return st;
    }
    prov->state = s;
    return 0;
}
#endif

#endif
