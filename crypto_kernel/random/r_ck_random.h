/*
 * Kernel random objects: the record every random byte of the kernel comes
 * out of, the method record that drives it, the stacking of objects into
 * generators, the generic layers (base with locking, continuous test, output
 * buffer, callback wrapper), the generators (CTR-DRBG, HMAC DRBG,
 * One-Time-Pad, test entropy, entropy collection with its sources and health
 * tests) and the random algorithm objects (kind 4) that own a stack.
 *
 * Statuses of this header are kernel statuses (R_CK_RND_E_*) unless a
 * function says otherwise; r_mem_error_to_status converts them.
 */
#ifndef CRYPTO_KERNEL_RANDOM_R_CK_RANDOM_H
#define CRYPTO_KERNEL_RANDOM_R_CK_RANDOM_H

#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/kind/r_ck_kind.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Kernel statuses of the random layers. */
#define R_CK_RND_E_FAILED 10001
#define R_CK_RND_E_NO_MEMORY 10003
#define R_CK_RND_E_NOT_FOUND 10006
#define R_CK_RND_E_NOT_INIT 10010
#define R_CK_RND_E_NULL 10012
#define R_CK_RND_E_BAD_LENGTH 10013
#define R_CK_RND_E_NO_MEM_OBJ 10014
#define R_CK_RND_E_NO_METHOD 10015
#define R_CK_RND_E_MISSING 10016
#define R_CK_RND_E_BAD_VALUE 10017
#define R_CK_RND_E_NOT_IMPL 10019
#define R_CK_RND_E_SOURCE 10021
#define R_CK_RND_E_NO_ENTROPY 10022
#define R_CK_RND_E_NOT_KEYED 10036
#define R_CK_RND_E_NOT_SUPPORTED 10038
#define R_CK_RND_E_NO_CIPHER 10040
#define R_CK_RND_E_BAD_CIPHER 10041
#define R_CK_RND_E_SHORT_SEED 10042

/* Object flags. */
#define R_CK_RND_F_OWNED 0x1u
#define R_CK_RND_F_PREV 0x4u
#define R_CK_RND_F_PRED_RES 0x8u
#define R_CK_RND_F_ERROR 0x10u
#define R_CK_RND_F_CT_OFF 0x20u
#define R_CK_RND_F_CT_FAILED 0x40u
#define R_CK_RND_F_SEEDKEY_SKIP 0x80u
#define R_CK_RND_F_SEEDKEY_FAILED 0x100u
#define R_CK_RND_F_PAD_MODE 0x200u
#define R_CK_RND_F_SELF_TEST 0x400u
/* Health bits of entropy sources. */
#define R_CK_SRC_F_HEALTH 0x80u
#define R_CK_SRC_F_SELF_TEST 0x100u
#define R_CK_SRC_F_GATHER 0x200u
#define R_CK_SRC_F_NO_TEST 0x400u
#define R_CK_SRC_F_ANY 0x780u

/* Information types, controls and families. */
#define R_CK_RND_T_CT 1
#define R_CK_RND_T_SEEDKEY 2
#define R_CK_RND_T_PRED_RES 4
#define R_CK_RND_T_BLOCK 5
#define R_CK_RND_T_NAME 6
#define R_CK_RND_T_SELF_TEST 9
#define R_CK_RND_CTRL_INSTANTIATE 3
#define R_CK_RND_CTRL_UNSUPPORTED 7
#define R_CK_RND_CTRL_UNINSTANTIATE 10
#define R_CK_RND_CTRL_ADD_ENTROPY 12
#define R_CK_RND_CTRL_ADD_SOURCE 512
#define R_CK_RND_FAM_FIPS 4096
#define R_CK_RND_FAM_DIGEST 4098
#define R_CK_RND_FAM_HMAC 4112
#define R_CK_RND_FAM_HASH_DF 4113
#define R_CK_RND_FAM_CTR 4114
#define R_CK_RND_FAM_OTP 4128
#define R_CK_RND_FAM_BUFFER 4130
#define R_CK_RND_FAM_CT 4133
#define R_CK_RND_FAM_CALLBACK 4136
#define R_CK_RND_FAM_ENTROPY 4178
#define R_CK_RND_FAM_MODQ 4225
#define R_CK_RND_FAM_BASE 4240
#define R_CK_RND_FAM_ANY 0xFFFF
#define R_CK_RND_I_METHOD 32769
#define R_CK_RND_I_KEY 32770
#define R_CK_RND_I_MAX_STRENGTH 32771
#define R_CK_RND_I_STRENGTH 32772
#define R_CK_RND_I_NONCE 32773
#define R_CK_RND_I_ADDIN 32774
#define R_CK_RND_I_MODULUS 32776
#define R_CK_RND_I_CIPHER 32777
#define R_CK_RND_I_ENTROPY 32778
#define R_CK_RND_I_INSTANTIATED 32779
#define R_CK_RND_I_V 12
#define R_CK_RND_I_COUNTER 13

typedef struct R_CK_RANDOM R_CK_RANDOM;

/* Method record: ten slots; name text returned by get_info (6). Integer
 * values of set_info travel as pointers to int32_t, byte strings as R_ITEM. */
typedef struct R_CK_RANDOM_METHOD {
    int (*init)(R_CK_RANDOM *obj);
    void (*cleanup)(R_CK_RANDOM *obj);
    int (*generate)(R_CK_RANDOM *obj, unsigned char *out, unsigned int *out_len, unsigned int len);
    int (*generate_ex)(R_CK_RANDOM *obj, void *a, unsigned int bits, unsigned char *out, unsigned int *out_len,
                       unsigned int max_len);
    int (*seed)(R_CK_RANDOM *obj, const unsigned char *data, unsigned int len);
    int (*ctrl)(R_CK_RANDOM *obj, int cmd, long arg, void *inout);
    int (*get_info)(R_CK_RANDOM *obj, int type, int id, void *out);
    int (*set_info)(R_CK_RANDOM *obj, int type, int id, void *in);
    void *reserved;
    unsigned int ctx_size;
    const char *name;
} R_CK_RANDOM_METHOD;

struct R_CK_RANDOM {
    const R_CK_RANDOM_METHOD *method;
    R_MEM *mem;
    R_CK_RANDOM *next;
    void *ctx;
    uint32_t flags;
};

typedef const R_CK_RANDOM_METHOD *(*R_CK_RANDOM_GETTER)(void);

int r_ck_random_init(R_CK_RANDOM **out, const R_CK_RANDOM_METHOD *method, void *room, unsigned int *room_size,
                     R_MEM *mem);
int r_ck_random_new(R_CK_RANDOM **out, const R_CK_RANDOM_METHOD *method, R_MEM *mem);
int r_ck_random_generate(R_CK_RANDOM *obj, unsigned char *out, unsigned int *out_len, unsigned int len);
int r_ck_random_generate_ex(R_CK_RANDOM *obj, void *a, unsigned int bits, unsigned char *out, unsigned int *out_len,
                            unsigned int max_len);
int r_ck_random_seed(R_CK_RANDOM *obj, const unsigned char *data, unsigned int len);
int r_ck_random_ctrl(R_CK_RANDOM *obj, int cmd, long arg, void *inout);
int r_ck_random_get_info(R_CK_RANDOM *obj, int type, int id, void *out);
int r_ck_random_set_info(R_CK_RANDOM *obj, int type, int id, void *in);
void r_ck_random_free(R_CK_RANDOM *obj);
void r_ck_random_chain_free(R_CK_RANDOM *obj);
int r_ck_random_stack_build(R_MEM *mem, const R_CK_RANDOM_GETTER *getters, R_CK_RANDOM **head);
/* Convenience: set an integer item. */
int r_ck_random_set_int(R_CK_RANDOM *obj, int type, int id, int32_t value);

/* Base layer lock record: lock(record, 1) before, lock(record, 0) after. */
typedef struct R_CK_RANDOM_LOCK {
    R_MEM *mem;
    void (*lock)(struct R_CK_RANDOM_LOCK *rec, int on);
    uintptr_t reserved;
    void *mutex;
} R_CK_RANDOM_LOCK;

/* Callback wrapper record (set_info (4136, 1, record)). */
typedef struct R_CK_RANDOM_CALLBACKS {
    void *cb_ctx;
    int (*generate)(void *cb_ctx, unsigned char *out, unsigned int *out_len, unsigned int len);
    int (*seed)(void *cb_ctx, const unsigned char *data, unsigned int len);
} R_CK_RANDOM_CALLBACKS;

/* Method records. */
const R_CK_RANDOM_METHOD *ri_base_random_method(void);
const R_CK_RANDOM_METHOD *ri_base_random2_method(void);
const R_CK_RANDOM_METHOD *ri_random_buffer_method(void);
const R_CK_RANDOM_METHOD *ri_callback_random_method(void);
const R_CK_RANDOM_METHOD *ri_ctr_drbg_method(void);
const R_CK_RANDOM_METHOD *ri_hmac_drbg_method(void);
const R_CK_RANDOM_METHOD *ri_digest_random_method(void);
const R_CK_RANDOM_METHOD *ri_hash_df_random_method(void);
const R_CK_RANDOM_METHOD *ri_otp_random_method(void);
const R_CK_RANDOM_METHOD *ri_test_entropy_method(void);
const R_CK_RANDOM_METHOD *ri_entropy_random_method(void);
const R_CK_RANDOM_METHOD *ri_callback_entropy_method(void);
/* The FIPS 186-2 generator (family 4096: 32769 the SHA-1 digest, 32770 the
 * seed key; set 2 the seed-key check) and the layer that reduces its output
 * modulo q (family 4225: 32776 the modulus {data, length}). */
const R_CK_RANDOM_METHOD *ri_fips186_random_method(void);
const R_CK_RANDOM_METHOD *ri_fips186_modq_method(void);
/* The Hash_df conditioner of SP 800-90A as a bit-generator implementation. */
struct R_CK_RBG_METHOD;
const struct R_CK_RBG_METHOD *ri_impl_hash_df(void);

/* Shared by the two SP 800-90A generators. ri_drbg_ct_block runs the
 * continuous output test on one block: 1 hand the block out, 0 it only
 * became the predecessor, kernel 10001 a repeat (sticky) or an earlier
 * failure. ri_drbg_set_generic handles set types 1 (continuous test; data
 * loads the previous block, at most cap bytes), 4 (prediction resistance)
 * and 9 (self-tests before seeding); it returns 1 when the type was none of
 * them. */
int ri_drbg_ct_block(R_CK_RANDOM *obj, unsigned char *prev, const unsigned char *block, unsigned int len);
int ri_drbg_set_generic(R_CK_RANDOM *obj, int type, int id, void *in, unsigned char *prev, unsigned int cap);

/* Known-answer and limit self-tests of the two SP 800-90A generators, run
 * on generators of obj's own method: flags bit 0 keeps only the records of
 * the object's maximum strength, bit 1 only the generate records of its
 * prediction-resistance setting, bit 2 skips the instantiate tests, bit 3 the
 * generate tests. A failure sets the error flag 0x10 on obj and is returned
 * (kernel 10001 for a wrong answer). */
#define R_CK_DRBG_ST_OWN_STRENGTH 0x1
#define R_CK_DRBG_ST_OWN_PRED_RES 0x2
#define R_CK_DRBG_ST_NO_INSTANTIATE 0x4
#define R_CK_DRBG_ST_NO_GENERATE 0x8
int ri_hmac_drbg_self_test(R_CK_RANDOM *obj, int flags);
int ri_ctr_drbg_self_test(R_CK_RANDOM *obj, int flags);
/* One known-answer record of the self-tests; byte strings are hex text.
 * Instantiate records carry the personalisation as input, no prediction
 * resistance (-1) and no output; generate records the additional input. */
typedef const struct R_CK_DIGEST_IMPL *(*R_CK_DIGEST_GETTER)(void);
typedef struct R_CK_DRBG_RECORD {
    int strength;
    R_CK_DIGEST_GETTER digest; /* the HMAC generator's digest; null for CTR */
    int pred_res;
    const char *input;
    const char *key; /* K, or the CTR generator's Key */
    const char *v;
    const char *out;
    const char *entropy;
} R_CK_DRBG_RECORD;
/* The record table of a generator (hmac non-zero: the HMAC DRBG) and group
 * (generate non-zero: the generate records) with its length. */
const R_CK_DRBG_RECORD *ri_drbg_self_test_records(int hmac, int generate, unsigned int *count);

/* ------------------------------------------------------------------
 * Entropy sources and health tests
 * ---------------------------------------------------------------- */
typedef struct R_CK_ENTROPY_SOURCE R_CK_ENTROPY_SOURCE;
typedef struct R_CK_HEALTH_RCT R_CK_HEALTH_RCT;
typedef struct R_CK_HEALTH_APT R_CK_HEALTH_APT;

typedef struct R_CK_ENTROPY_DESC {
    const char *name;
    int (*init)(R_CK_ENTROPY_SOURCE *src);
    void (*cleanup)(R_CK_ENTROPY_SOURCE *src);
    /* One byte with its credit in bits (0: nothing usable this time). */
    int (*gather)(R_CK_ENTROPY_SOURCE *src, int flags, unsigned char *out, int counter, int *bits);
    int (*test)(R_CK_ENTROPY_SOURCE *src, int cmd);
    int (*get_info)(R_CK_ENTROPY_SOURCE *src, int type, int kind, void *out);
    int (*set_info)(R_CK_ENTROPY_SOURCE *src, int type, int id, void *in);
    int (*probe)(const struct R_CK_ENTROPY_DESC *desc, int *available);
    int number; /* source number; items are number x 0x10000 */
    int credit; /* bits credited per byte */
    int kind5;  /* get_info (1, 5) */
    int kind7;  /* get_info (1, 7); -1 none */
    int group;  /* private information group */
    unsigned int ctx_size;
} R_CK_ENTROPY_DESC;

struct R_CK_ENTROPY_SOURCE {
    const R_CK_ENTROPY_DESC *desc;
    R_MEM *mem;
    void *ctx;
    uint32_t flags;
    R_CK_HEALTH_RCT *rct;
    R_CK_HEALTH_APT *apt[3]; /* windows 64 and 4096, null-terminated */
};

int r_ck_entropy_source_new(R_CK_ENTROPY_SOURCE **out, const R_CK_ENTROPY_DESC *desc, R_MEM *mem);
void r_ck_entropy_source_free(R_CK_ENTROPY_SOURCE *src);
int r_ck_entropy_source_gather(R_CK_ENTROPY_SOURCE *src, int flags, unsigned char *out, int counter, int *bits);
int r_ck_entropy_source_get_info(R_CK_ENTROPY_SOURCE *src, int type, int kind, void *out);
int r_ck_entropy_source_set_info(R_CK_ENTROPY_SOURCE *src, int type, int id, void *in);
int r_ck_entropy_source_test(R_CK_ENTROPY_SOURCE *src, int cmd);

/* Health tests of SP 800-90B section 4.4 over samples of `size` bytes with
 * `bits` of entropy: flags bit 0 skips. Kernel 10001 on a failure (0x80 set),
 * other errors set 0x400; an allocation failure only drops the credit. */
int ri_entropy_health_test(R_CK_ENTROPY_SOURCE *src, int flags, const unsigned char *sample, unsigned int size,
                           int *bits);
int ri_health_rct_new(R_CK_HEALTH_RCT **out, unsigned int size, int h, R_MEM *mem);
int ri_health_rct_run(R_CK_HEALTH_RCT *t, const unsigned char *sample, unsigned int size, int h);
int ri_health_rct_cutoff(const R_CK_HEALTH_RCT *t);
void ri_health_rct_free(R_CK_HEALTH_RCT *t, R_MEM *mem);
int ri_health_apt_new(R_CK_HEALTH_APT **out, unsigned int size, unsigned int window, int h, R_MEM *mem);
int ri_health_apt_run(R_CK_HEALTH_APT *t, const unsigned char *sample, unsigned int size, int h);
int ri_health_apt_cutoff(unsigned int window, int h);
void ri_health_apt_free(R_CK_HEALTH_APT *t, R_MEM *mem);

/* Item method of the source items (602, 100): 1 the descriptor, 60 the
 * availability, 61 prepares a new source object. */
#define R_CK_RES_TYPE_ENTROPY 602
#define R_CK_SRC_CMD_AVAILABLE 60
#define R_CK_SRC_CMD_PREPARE 61
int ri_entropy_item_method(const R_RES_ITEM *item, int cmd, void *out);
/* The application callback source: function(argument, cmd, &bits, item)
 * with cmd 1 a gather of item->len bytes and 2 a self-test (bits = result). */
typedef int (*R_CK_ENTROPY_APP_FN)(void *arg, int cmd, int *bits, R_ITEM *buf);
typedef struct R_CK_ENTROPY_APP_REC {
    R_CK_ENTROPY_APP_FN fn;
    void *arg;
} R_CK_ENTROPY_APP_REC;
const R_CK_ENTROPY_DESC *ri_entropy_user_callback_desc(void);
/* Built-in sources that the additional entropy module lists as well. */
extern const R_CK_ENTROPY_DESC ri_entropy_src_process_times;  /* "Process Times", id 0x60000 */
extern const R_CK_ENTROPY_DESC ri_entropy_src_screen;         /* "Screen", id 0xE0000 */
extern const R_CK_ENTROPY_DESC ri_entropy_src_user_interface; /* "User Interface", id 0x20000 */
extern const R_CK_ENTROPY_DESC ri_entropy_src_registry;       /* "Registry", id 0x80000 */
/* Every built-in source descriptor, in list order, ended by null. */
const R_CK_ENTROPY_DESC *const *ri_entropy_source_descs(void);
/* Passes the process's "Entropy Random" objects have made over their sources
 * so far (each pass reads every source once): a count for tests. */
uint64_t r_ck_entropy_sweeps(void);
/* The file the "File" source reads: R_RAND_ENV_ENTROPY_FILE, or none. */
const char *ri_entropy_file_name(void);

/* Processor primitives. ri_cpu_rdrand returns 1 with a value when the
 * instruction reported success (carry set), 0 otherwise. */
int ri_cpu_rdrand(uint64_t *out);
uint64_t ri_cpu_rdtsc(void);
#define R_CPU_BIT_RDRAND 30
#define R_CPU_BIT_TSC 36

/* Entropy callback of the algorithm objects (information 49021): the
 * application's function fills `len` bytes with `bits` of entropy and
 * writes the count; 10040 reports not enough entropy. */
typedef int (*R_CK_ENTROPY_CB)(void *arg, unsigned char *out, unsigned int len, unsigned int bits,
                               unsigned int *written, void *spare);
typedef struct R_CK_ENTROPY_CB_REC {
    R_CK_ENTROPY_CB fn;
    void *arg;
} R_CK_ENTROPY_CB_REC;

/* ------------------------------------------------------------------
 * Random algorithm objects (kind 4) and their resource items
 * ---------------------------------------------------------------- */
const R_RES_ITEM *const *r_ck_random_res_items(void);
/* 1 when generators and entropy meant for tests only can be switched on. */
int ri_random_test_hooks_enabled(void);
int ri_random_default_nonce(R_KALG *obj, R_ITEM *nonce);

#ifdef __cplusplus
}
#endif

#endif
