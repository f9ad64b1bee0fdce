/*
 * The generic symmetric-cipher object (kind 2): an algorithm object whose
 * kind data is the cipher state below, running one implementation context
 * chosen for the processor when the object is made. Entries return toolkit
 * status codes.
 */
#ifndef CRYPTO_KERNEL_CIPHER_R_CK_CIPHER_H
#define CRYPTO_KERNEL_CIPHER_R_CK_CIPHER_H

#include "crypto_kernel/cipher/r_ck_impl.h"
#include "crypto_kernel/core/r_kalg.h"
#include "r_cr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Information record of a cipher algorithm's resource item. */
typedef struct R_CK_CIPHER_INFO {
    const void *kind_table;
    int32_t key_len; /* fixed key length in bytes, or -1 */
    const R_CK_CIPHER_IMPL *(*select)(void);
    /* Candidate-list builder. The records of the software provider's cipher
     * rows end before this field; nothing in the cipher object reads it. */
    const R_CK_CIPHER_IMPL *const *(*list)(int *all_usable);
} R_CK_CIPHER_INFO;

/* Method record of the IV-generation resource (601, algorithm 20101):
 * version 1, an unused slot, then the generate entry, which fills iv->len
 * bytes at iv->data for the operation object. */
typedef struct R_CK_IV_GEN_IMPL {
    uint32_t version;
    const void *reserved;
    int (*generate)(const R_RES_ITEM *item, R_KALG *obj, R_ITEM *iv);
} R_CK_IV_GEN_IMPL;
#define R_CK_RES_TYPE_ALG 601
#define R_CK_RES_ID_IV_GEN 20101

/* Cipher state flags. */
#define R_CK_CF_KEYED 0x1u
#define R_CK_CF_PREPARE 0x2u
#define R_CK_CF_BUFFERING 0x4u
#define R_CK_CF_INIT 0x8u
#define R_CK_CF_RUNNING 0x10u
#define R_CK_CF_ENCRYPT 0x100u
#define R_CK_CF_CTS 0x200u
#define R_CK_CF_PAD_RANDOM 0x400u
#define R_CK_CF_TWO_BLOCKS 0x800u
#define R_CK_CF_FINISHED 0x1000u
#define R_CK_CF_CTR 0x2000u
#define R_CK_CF_VAR_IV 0x4000u
#define R_CK_CF_ANY_LENGTH 0x8000u
#define R_CK_CF_IV_USED 0x10000u

/* Object flag word bits (kept in the algorithm object's state flags). */
#define R_CK_OBJ_F_41019 0x100u
#define R_CK_OBJ_F_ISO10126 0x200u

/* Padding modes. */
#define R_CK_PAD_NONE 0
#define R_CK_PAD_PKCS5 1
#define R_CK_PAD_ISO10126 2
#define R_CK_PAD_CTS 4096

typedef struct R_CK_CIPHER_STATE {
    const R_CK_CIPHER_INFO *info;
    R_CK_CIPHER_CTX *ctx;
    uint32_t flags;
    uint32_t key_len;
    R_CR *random;
    uint32_t block;
    uint32_t in_size;
    uint32_t pad_mode;
    uint32_t buffered;
    const R_CK_PADDING *pad;
    unsigned char *in_buf;
    unsigned char *held_buf;
    void *variant;
    /* Stored items: the IV (41023), the fixed IV part (41024), the item of
     * 41017, the 128-byte parameter (30025) and the last generated IV. */
    R_ITEM iv;
    R_ITEM fixed_iv;
    R_ITEM tag;
    R_ITEM param;
    R_ITEM gen_iv;
    uint32_t held;
    uint32_t held_size;
    /* Records answer the tag query by copying up to 16 bytes into the area
     * they are given; the answer of 41017 points here. */
    unsigned char tag_bytes[16];
    /* The expected tag set before a decryption is checked (41017 set)
     * lives here when it is at most 16 bytes, so that a kept object
     * given a new tag for every message takes no allocation for it. */
    unsigned char tag_room[16];
    /* Room in the state's own block for an IV of up to its size and for the
     * input and held-output buffers of block ciphers up to 16-byte blocks
     * with one-block padding (16 bytes in, 32 held); two-block paddings and
     * longer blocks take a block of their own. Kept this small, an AES
     * object of the common modes with its state stays within the kilobyte
     * up to which the C library reuses freed blocks from a per-thread
     * cache, which a new object per message gains from. The implementation
     * context follows the state in the same block unless a later record
     * needed a larger one. */
    unsigned char iv_room[32];
    unsigned char buf_room[48];
    /* The item a state laid out again for a kept object was last bound to
     * (null otherwise): binding that item again needs no look at it. */
    const void *kept_item;
} R_CK_CIPHER_STATE;

/* Reasons and function codes reported through the object. */
#define R_CR_ALG_ERR_INIT_NOT_CALLED 1001
#define R_CR_ALG_ERR_INVALID_PARAMS 1002
#define R_CR_ALG_ERR_KEY_LEN_INCORRECT 1003
#define R_CR_ALG_ERR_SAVE_STATE_NOT_SUPPORTED 1004
#define R_CR_ALG_ERR_UNKNOWN_IDENTIFIER_ERROR 1005
#define R_CR_ALG_ERR_CIPHER_BAD_SIZE 1301
#define R_CR_ALG_ERR_CIPHER_BAD_IV_LEN 1302
#define R_CR_ALG_ERR_CIPHER_CURRENTLY_IN_USE 1303
#define R_CR_ALG_ERR_CIPHER_UNKNOWN_PADDING_MODE 1304
#define R_CR_ALG_ERR_CIPHER_INPUT_EXCEEDS_OUTPUT_BUFFER 1305
#define R_CR_ALG_ERR_CIPHER_NO_KEY 1306
#define R_CR_ALG_ERR_CIPHER_NO_RNG 1308
#define R_CR_ALG_ERR_CIPHER_IV_GEN_FAILED 1310
#define R_CR_ALG_ERR_CIPHER_NULL_ARG 1311
#define R_CR_ALG_ERR_CIPHER_IV_INFO_ALREADY_USED 1313
#define R_CR_ALG_ERR_NO_IV_GEN_RESOURCE 1501
#define R_CK_F_CIPHER_GET_INFO 1301
#define R_CK_F_CIPHER_SET_INFO 1302
#define R_CK_F_CIPHER_INIT_IV 1307
#define R_CK_F_CIPHER_NEW_BASE 1308
#define R_CK_F_CIPHER_INIT_BASE 1309
#define R_CK_F_CIPHER_SET_PADDING 1310
#define R_CK_F_CIPHER_UPDATE 1311
#define R_CK_F_CIPHER_FINAL 1312
#define R_CK_F_GEN_IV 1501

/* Bytes the state of an object over the record takes (its implementation
 * context included); 0 without a record. */
uint32_t r_ck_cipher_state_size(const R_CK_CIPHER_IMPL *impl);

/* Kind-table entries. */
int r_ck_cipher_new(R_KALG *obj, const R_RES_ITEM *item);
int r_ck_cipher_new_base(R_KALG *obj, const R_RES_ITEM *item);
int r_ck_cipher_default_padding(R_KALG *obj);
void r_ck_cipher_free(R_KALG *obj);
/* The layout of a state wiped in place, from which r_ck_cipher_restore lays
 * it out again in the object's zeroed room: no key or message byte. */
typedef struct R_CK_CIPHER_KEPT {
    const R_CK_CIPHER_INFO *info;
    const R_CK_CIPHER_IMPL *impl;
    R_MEM *mem;
    const R_CK_PADDING *pad;
    const void *item; /* the item the state was bound to */
    uint32_t block, pad_mode, in_size, held_size, alloc_size, key_room;
    uint32_t state_at, ks_at; /* offsets from the state's start */
    uint8_t has_in, has_held, has_ks;
} R_CK_CIPHER_KEPT;
/* Wipes a state that lies wholly in its object's room, as r_ck_cipher_new
 * made it bar its key and message, leaving the whole room zeros; its layout
 * goes to keep (an R_CK_CIPHER_KEPT). R_ERROR_NOT_SUPPORTED, with nothing
 * changed, for a state with settings or blocks of its own. */
int r_ck_cipher_rewind(R_KALG *obj, void *keep);
/* Lays a state out again in the object's zeroed room as r_ck_cipher_new
 * made it, from what r_ck_cipher_rewind kept. */
void r_ck_cipher_restore(R_KALG *obj, const void *keep);
/* 1 when the object's rewound state is what r_ck_cipher_new would make for
 * item now, else 0. */
int r_ck_cipher_kept_fits(R_KALG *obj, const R_RES_ITEM *item);
/* As r_ck_cipher_kept_fits, answering 1 only for the very item the state was
 * last bound to, which it needs no look at. */
int r_ck_cipher_kept_same(R_KALG *obj, const R_RES_ITEM *item);
int r_ck_cipher_get_info(R_KALG *obj, int id, void *value);
int r_ck_cipher_set_info(R_KALG *obj, int id, const void *value);
/* key: raw key bytes or null (re-initialisation with the key already set). */
int r_ck_cipher_init(R_KALG *obj, const R_ITEM *key, R_ITEM *iv, int direction);
int r_ck_cipher_init_base(R_KALG *obj, const R_ITEM *key, int direction, unsigned int flags);
int r_ck_cipher_init_iv(R_KALG *obj, int direction, R_ITEM *iv);
int r_ck_cipher_set_padding(R_KALG *obj, uint32_t mode);
void r_ck_cipher_free_buffers(R_KALG *obj);
/* Gives the object an input buffer and a held-output buffer of the sizes
 * (0 and 0: none), the old ones wiped and dropped and nothing buffered: in
 * the state's own room when both fit, else in one block for the two. On a
 * failed allocation the old buffers stay; 0 or a status. */
int r_ck_cipher_install_buffers(R_KALG *obj, uint32_t in_size, uint32_t held_size);
int r_ck_cipher_update(R_KALG *obj, const unsigned char *in, unsigned int len, unsigned char *out,
                       unsigned int *out_len);
int r_ck_cipher_final(R_KALG *obj, unsigned char *out, unsigned int *out_len);
int r_ck_cipher_oneshot(R_KALG *obj, const unsigned char *in, unsigned int len, unsigned char *out,
                        unsigned int *out_len);
/* The running state as a byte string (30023): with null item->data only
 * item->len is set to the size; otherwise the state is written. */
int r_ck_cipher_get_state(R_KALG *obj, R_ITEM *item);
/* Restores the body of a saved state (the part after the header). */
int r_ck_cipher_set_state(R_KALG *obj, const R_ITEM *item);
/* Copies the running state of src into dst, made for the same item. */
int r_ck_cipher_dup(R_KALG *src, R_KALG *dst, const void *record);
/* Moves the object in mid-stream to the n-th record of its candidate list. */
int r_ck_cipher_switch_impl(R_KALG *obj, int n);
/* The cipher state of an object, or null. */
R_CK_CIPHER_STATE *r_ck_cipher_state(R_KALG *obj);

/* Makes an IV of iv->len bytes (at most 64) with the library's IV generator. */
int ri_gen_iv(R_KALG *obj, R_ITEM *iv);

#ifdef __cplusplus
}
#endif

#endif
