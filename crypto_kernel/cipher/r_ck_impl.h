/*
 * Cipher implementation records, implementation contexts and the shared
 * block-mode slots of the symmetric-cipher frame.
 *
 * A record is a static description of one algorithm in one mode for one kind
 * of processor: sizes, eight operation slots, a flag word, the processor
 * capabilities it needs and its core table. A context is the working memory
 * of one record for one user: a header, the key-schedule area and the state
 * area in one block. Everything here returns kernel status codes.
 */
#ifndef CRYPTO_KERNEL_CIPHER_R_CK_IMPL_H
#define CRYPTO_KERNEL_CIPHER_R_CK_IMPL_H

#include <stddef.h>
#include <stdint.h>

#include "crypto_kernel/core/r_mem_int.h"
#include "r_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Kernel status codes of the implementation layer. */
#define R_CK_E_FAILED 10001
/* The numbers have gaps, so code that reports or translates them must match by name and cannot
   index a table with the difference from R_CK_E_FAILED. */
#define R_CK_E_ALLOC 10003
#define R_CK_E_BAD_PADDING 10009
#define R_CK_E_NOT_KEYED 10010
#define R_CK_E_BUF_SMALL 10011
#define R_CK_E_NULL 10012
#define R_CK_E_BAD_LEN 10013
#define R_CK_E_NO_MEM_OBJ 10014
#define R_CK_E_NO_METHOD 10015
#define R_CK_E_REFUSED 10017
#define R_CK_E_UNKNOWN_Q 10018
#define R_CK_E_NO_ITEM 10019
#define R_CK_E_INTERNAL 10021
#define R_CK_E_UNSUPPORTED 10038
#define R_CK_E_BAD_MODE 10041
#define R_CK_E_BAD_DATA 10042

/* Both types are declared ahead of their bodies because the slot forms below take pointers to
   them, and the record body in turn holds those slot forms. */
typedef struct R_CK_CIPHER_CTX R_CK_CIPHER_CTX;
typedef struct R_CK_CIPHER_IMPL R_CK_CIPHER_IMPL;

/* Slot forms. */
typedef int (*R_CK_SLOT_DIRECTION)(R_CK_CIPHER_CTX *ctx, void *state, const unsigned char *key, unsigned int key_len,
                                   int direction, unsigned int flags);
/* The state is handed over beside the context, although the context has a state pointer of its
   own, so a slot must work on the argument and not reach for ctx->state. Otherwise the *_state
   entries further down, which let a caller name the state, would act on the wrong one. */
typedef int (*R_CK_SLOT_SET_IV)(R_CK_CIPHER_CTX *ctx, void *state, const unsigned char *iv, unsigned int len);
/* Unlike the direction slot this one gets no state argument, so it deals with the key and its
   schedule. Work that needs both key and mode state belongs in the direction slot. */
typedef int (*R_CK_SLOT_SET_KEY)(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int direction,
                                 unsigned int flags);
typedef int (*R_CK_SLOT_IV_CTRL)(R_CK_CIPHER_CTX *ctx, void *state, unsigned int flags);
/* Output comes before input here, while the core-table forms below take input first. With two
   writable buffers the compiler accepts either order, so check it whenever a process slot calls a
   kernel. */
typedef int (*R_CK_SLOT_PROCESS)(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len,
                                 void *state);
typedef int (*R_CK_SLOT_CLEANUP)(R_CK_CIPHER_CTX *ctx);
/* The record comes first and the context second, so sizes and limits that the record itself holds
   can be asked for by record. One 32-bit cell, io, serves both to pass a value in and to bring one
   back; pointers come back through out. */
typedef int (*R_CK_SLOT_INFO)(const R_CK_CIPHER_IMPL *impl, R_CK_CIPHER_CTX *ctx, void *state, int id, int32_t *io,
                              void **out);

/* Core-table entry forms. */
typedef void (*R_CK_BLOCK_FN)(unsigned char *block, const void *schedule);
/* A block function has a single buffer and works in place, so a loop with separate input and
   output has to copy or combine the block into the output first. The multi-block form is given the
   single-block function as well, so that it can use it for blocks it does not handle in bulk. */
typedef void (*R_CK_MULTI_FN)(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                              R_CK_BLOCK_FN single);
/* Chaining form: instead of a fallback function it gets a writable state, through which a chaining
   value can be carried from one call to the next. */
typedef void (*R_CK_LEN_FN)(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                            unsigned char *state);
/* Neutral function type for tables that mix the forms above. C allows a function pointer to be
   stored under another function type, but it must be cast back to its real form before the call;
   calling it as this type is undefined. */
typedef void (*R_CK_CORE_ENTRY)(void);
/* The schedule is not const here: a stream cipher advances its running state inside the
   key-schedule area. Two users therefore cannot share one schedule, as they could with the const
   schedules of the block forms. */
typedef void (*R_CK_STREAM_FN)(void *schedule, unsigned int len, const unsigned char *in, unsigned char *out);

/* Record flag word. */
#define R_CK_IMPL_F_STATE_IO 0x1u
/* The record flags are separate bits and combine by OR. The mode marks start at bit 16, clear of
   the low bits, so a CBC record that also sets the prepare bit holds 0x20000 | 0x20 = 0x20020. */
#define R_CK_IMPL_F_PREPARE 0x20u
#define R_CK_IMPL_F_NAME_SLOT 0x80u
#define R_CK_IMPL_F_ALIGN16 0x200u
#define R_CK_IMPL_F_ECB 0x10000u
#define R_CK_IMPL_F_CBC 0x20000u
#define R_CK_IMPL_F_CTR 0x40000u
#define R_CK_IMPL_F_VAR_IV 0x80000u

/* Capability-mask bits. */
#define R_CK_CAP_MMX 0x1u
/* These bits fill a requirement word such as a record's cpu_req. A core using AES-NI and SSE2
   instructions would ask for 0x400 | 0x10000 = 0x10400. The register-state bits are separate from
   the instruction bits because wide registers also need an operating system that saves them on a
   task switch; a processor that knows AVX is not enough. */
#define R_CK_CAP_SSE_STATE 0x2u
#define R_CK_CAP_AVX_STATE 0x4u
#define R_CK_CAP_ZMM_STATE 0x8u
#define R_CK_CAP_BMI1 0x10u
#define R_CK_CAP_BMI2 0x20u
#define R_CK_CAP_AVX 0x40u
#define R_CK_CAP_AVX2 0x80u
#define R_CK_CAP_SHA 0x100u
#define R_CK_CAP_MMX2 0x200u
#define R_CK_CAP_AESNI 0x400u
#define R_CK_CAP_PCLMUL 0x800u
#define R_CK_CAP_PHE 0x1000u
#define R_CK_CAP_ACE 0x2000u
#define R_CK_CAP_ACE2 0x4000u
#define R_CK_CAP_PMM 0x8000u
#define R_CK_CAP_SSE2 0x10000u
#define R_CK_CAP_SSE3 0x20000u
#define R_CK_CAP_SSSE3 0x40000u
#define R_CK_CAP_SSE41 0x80000u
#define R_CK_CAP_SSE42 0x100000u
#define R_CK_CAP_SSE4A 0x200000u

/* Getters hand records out as pointers to const, so a record can serve many contexts at once.
   Whatever changes while a cipher runs must live in the context or its state area. */
struct R_CK_CIPHER_IMPL {
    const char *name;
    void *reserved[2];
    /* The maximum has 16 bits but the default and minimum have 8, so a record can accept keys
       longer than 255 bytes while its default and minimum cannot go beyond 255. */
    uint16_t max_key_len;
    uint8_t default_key_len;
    uint8_t min_key_len;
    /* Granularity and IV length are single octets, so neither can exceed 255. */
    uint8_t granularity;
    uint8_t iv_len;
    /* Both area sizes are 16-bit, which limits each area to 65535 bytes. They feed the size of a
       context block, so a core that needs a larger schedule must raise the number here, or it
       would write past its area into whatever follows. */
    uint16_t key_schedule_size;
    uint16_t state_size;
    uint16_t word;
    uint32_t reserved2;
    /* The slot order is part of the layout: an initializer that lists values by position breaks if
       a slot is moved or inserted. Slots of different forms would be caught by the compiler, but
       get_info and extra_info share one form and can be swapped unnoticed. */
    R_CK_SLOT_DIRECTION direction;
    R_CK_SLOT_SET_IV set_iv;
    R_CK_SLOT_SET_KEY set_key;
    R_CK_SLOT_IV_CTRL iv_ctrl;
    R_CK_SLOT_PROCESS process;
    R_CK_SLOT_CLEANUP cleanup;
    R_CK_SLOT_INFO get_info;
    R_CK_SLOT_INFO extra_info;
    uint32_t flags;
    /* Takes the R_CK_CAP_ bits, not the R_CK_IMPL_F_ bits of the word before it. Both are plain
       32-bit words, so the compiler does not notice a mix-up. */
    uint32_t cpu_req;
    /* Untyped, because core tables differ between algorithms. The process slot and the core table
       of a record must be chosen together, since the slot is what decides how the table is read. */
    const void *core;
    /* Points to a list of R_CK_SL words that ends with a zero word. It has to be kept in step with
       the state structure: after a field moves, a stale descriptor would export other bytes. */
    const uint32_t *state_layout;
    R_MEM *mem;
};

/* A getter yields one record; a list function yields an array of record pointers and reports
   through its argument whether all of them can be used. */
typedef const R_CK_CIPHER_IMPL *(*R_CK_IMPL_GETTER)(void);
typedef const R_CK_CIPHER_IMPL *const *(*R_CK_IMPL_LIST_FN)(int *all_usable);

/* Context flags. */
#define R_CK_CTX_F_ALLOCATED 0x1u
/* These bits belong to ctx_flags, while R_CK_CTX_KEYED belongs to keying_flags. The key copy has
   two marks because a copy inside the context's own block must not be released by itself: its
   address is not the start of an allocation. */
#define R_CK_CTX_F_KEY_COPY 0x100u
#define R_CK_CTX_F_KEY_INLINE 0x200u /* the key copy lives in the context's own block */
#define R_CK_CTX_F_KS_APART 0x20000u
#define R_CK_CTX_F_KS2_APART 0x40000u
/* Keying flags. */
#define R_CK_CTX_KEYED 0x100000u

/* Header of the context block. Its pointers may lead into the same block, so a plain memory copy
   of a context would leave the copy pointing at the schedule, state and key of the first one. Use
   the state export and import functions to carry a state across. */
struct R_CK_CIPHER_CTX {
    R_MEM *mem;
    const R_CK_CIPHER_IMPL *impl;
    void *state;
    /* Kept as pointers rather than computed from the header, because a schedule may also lie apart
       from the block, as the two APART flags record. */
    void *ks;
    void *ks2;
    uint32_t alloc_size;
    uint32_t key_len;
    uint32_t key_cap;
    uint32_t key_room; /* bytes kept in the block for the key copy (0: none) */
    /* May point into this block or elsewhere, see R_CK_CTX_F_KEY_INLINE. It holds secret key
       bytes, so code that drops or replaces it has to wipe the old bytes first. */
    unsigned char *key;
    int32_t alg_param;
    /* Two separate words: this one describes how the context's memory is held, the next one the
       keying. The state layouts have an entry for the keying flags but none for this word, since
       where memory lies has no meaning in another context. */
    uint32_t ctx_flags;
    uint32_t keying_flags;
    uint32_t reserved1;
};

/* State area of the CTR records (54 bytes): the counter block, the counter
 * saved for the IV control, the current keystream block, how many of its
 * bytes are used, the direction and the counter width in bytes (0: never
 * set; the records count at least 4). */
typedef struct R_CK_CTR_STATE {
    /* Three 16-byte blocks and three 16-bit fields give 48 + 6 = 54 bytes. The widest member is
       16-bit, so no tail padding is added. Turning position into a 32-bit field would raise the
       alignment to 4 and the size to 56, and the checks below would stop the build. */
    unsigned char counter[16];
    unsigned char saved[16];
    unsigned char keystream[16];
    /* Lets a message be processed in pieces that are not whole blocks. With position 5 the next
       data byte is combined with keystream[5], and 11 bytes remain before another counter block
       has to be encrypted. */
    uint16_t position;
    uint16_t direction;
    uint16_t width;
} R_CK_CTR_STATE;
#ifdef __cplusplus
/* The checks stand under the C++ condition because static_assert is a keyword there, while C
   before C23 needs assert.h for it. The fixed offsets matter because layout descriptors and cores
   may address these fields by number instead of by name. */
static_assert(offsetof(R_CK_CTR_STATE, saved) == 16, "CTR state: saved counter");
static_assert(offsetof(R_CK_CTR_STATE, keystream) == 32, "CTR state: keystream block");
static_assert(offsetof(R_CK_CTR_STATE, position) == 48, "CTR state: position");
static_assert(offsetof(R_CK_CTR_STATE, direction) == 50, "CTR state: direction");
static_assert(offsetof(R_CK_CTR_STATE, width) == 52, "CTR state: counter width");
static_assert(sizeof(R_CK_CTR_STATE) == 54, "CTR state: the records' state size");
#endif

/* State layout descriptors of the records (zero-ended 32-bit words):
 * kind in bits 0-7, offset in the state area in bits 8-19, size in bits 20-31. */
#define R_CK_SL_KEY_LEN 1  /* stored key length, 2 octets */
/* No kind has the value 0, so a descriptor word is never zero and the zero that ends a list cannot
   be mistaken for an entry. */
#define R_CK_SL_KEY 2      /* stored key copy */
#define R_CK_SL_PARAM 3    /* algorithm parameter, 4 octets */
#define R_CK_SL_KFLAGS 4   /* keying flags, 4 octets */
#define R_CK_SL_BYTES 5    /* bytes of the state area */
#define R_CK_SL_U16_BYTE 6 /* 16-bit state field exported as one octet */
/* Fields of the key-schedule area (stream records keep their running state
 * there): bytes as they stand, and 32-bit cells exported one octet each
 * (size counts cells), so that word-cell and byte-cell records of one
 * algorithm exchange their states. */
#define R_CK_SL_KS_BYTES 7
/* With size 256 this kind covers 256 cells, that is 1024 bytes of the schedule area, but exports
   256 octets. A byte-cell record describes the same table as R_CK_SL_KS_BYTES with size 256, so
   both give the same exported form. */
#define R_CK_SL_KS_WORD_BYTES 8
/* Packs one descriptor. R_CK_SL(R_CK_SL_BYTES, 16, 16) gives 0x5 | 0x1000 | 0x1000000 = 0x1001005;
   a reader takes it apart with & 0xff, >> 8 & 0xfff and >> 20. Offset and size must stay below
   4096: nothing is masked, so offset 4096 would set the lowest bit of the size. The casts keep a
   size of 2048 or more from being shifted into the sign bit of an int. */
#define R_CK_SL(kind, off, size) ((uint32_t)(kind) | ((uint32_t)(off) << 8) | ((uint32_t)(size) << 20))
/* Declared without bounds, so sizeof cannot be used on these lists and a reader must walk to the
   zero word. */
extern const uint32_t ri_state_layout_ecb[];
extern const uint32_t ri_state_layout_cbc128[];
extern const uint32_t ri_state_layout_cbc64[];
extern const uint32_t ri_state_layout_cfb128[];
extern const uint32_t ri_state_layout_cfb64[];
extern const uint32_t ri_state_layout_ctr[];
extern const uint32_t ri_state_layout_null[];

/* Set-key flags. */
#define R_CK_SK_KEEP_IV 0x2u
/* Bits of the flags argument of the keying calls, not of ctx_flags. The values overlap:
   R_CK_SK_REDIRECT is 0x200, the same as R_CK_CTX_F_KEY_INLINE, so storing a flags argument in
   ctx_flags unfiltered would mark a key as lying inside the block when it may not. */
#define R_CK_SK_BOTH 0x4u
#define R_CK_SK_QUERY 0x8u
#define R_CK_SK_AFTER_KEY 0x10u
#define R_CK_SK_COPY_KEY 0x100u
#define R_CK_SK_REDIRECT 0x200u

/* Record information items. */
#define R_CK_II_GRANULARITY 1
/* Identifiers for the id argument of the information and control calls. The numbering has gaps (5,
   10, 18 and others), so dispatch on it with a switch and let unknown values fall to a default
   case. */
#define R_CK_II_MIN_KEY 2
#define R_CK_II_MAX_KEY 3
#define R_CK_II_DEF_KEY 4
#define R_CK_II_IV_LEN 6
#define R_CK_II_SIZES 7
#define R_CK_II_ALG_PARAM 8
/* Items that set something share the numbering with items that ask, so an information call is not
   free of side effects for every id. */
#define R_CK_II_SET_PARAM 9
#define R_CK_II_CUR_IV 11
#define R_CK_II_SAVED_IV 12
#define R_CK_II_RESERVED 13
#define R_CK_II_WORD 14
#define R_CK_II_NAME 15
#define R_CK_II_KEY_COPY 16
#define R_CK_II_PREPARE 17
#define R_CK_II_TAG 19
#define R_CK_II_DIRECTION 21
#define R_CK_II_USABLE 23
#define R_CK_II_CTR_WIDTH 24
#define R_CK_II_POSITION 25
#define R_CK_II_SET_POS 26
#define R_CK_II_STATE_SIZE 33
#define R_CK_II_IV_CUR_LEN 38

/* Records and selection. */
int r_ck_cipher_impl_get_info(const R_CK_CIPHER_IMPL *impl, R_CK_CIPHER_CTX *ctx, void *state, int id, int32_t *io,
                              void **out);
/* Same request as r_ck_cipher_impl_get_info but without a state argument, for callers that have no
   separate state to name. */
int r_ck_impl_get_info(const R_CK_CIPHER_IMPL *impl, R_CK_CIPHER_CTX *ctx, int id, int32_t *io, void **out);
/* Has neither io nor out, so its answer comes back as the return value. */
int r_ck_impl_query(const R_CK_CIPHER_IMPL *impl, R_CK_CIPHER_CTX *ctx, int id);
int r_ck_cpu_capability_mask(uint32_t requirement);
uint32_t r_impl_get_field(const R_CK_CIPHER_IMPL *impl);
/* Tested list over up to four candidates (zero-ended getter table). */
const R_CK_CIPHER_IMPL *const *ri_impl_list_tested(const R_CK_IMPL_GETTER *candidates, const R_CK_CIPHER_IMPL **storage,
                                                   int *all_usable);

/* Implementation context. */
int ri_cipher_ctx_new(R_CK_CIPHER_CTX **slot, const R_CK_CIPHER_IMPL *impl, R_MEM *mem);
/* Bytes a context of the record takes: header, key schedule, state and the
 * room of its key copy (ri_cipher_ctx_place lays it out in that much). */
uint32_t ri_cipher_ctx_size(const R_CK_CIPHER_IMPL *impl);
/* Lays a context of the record out in a zeroed block of at least
 * ri_cipher_ctx_size(impl) bytes (16-byte aligned) that the caller owns:
 * ri_cipher_ctx_free wipes the context but leaves the block to its owner. */
R_CK_CIPHER_CTX *ri_cipher_ctx_place(void *block, const R_CK_CIPHER_IMPL *impl, R_MEM *mem);
/* Takes the context by value, whereas ri_cipher_ctx_new takes the address of the caller's pointer.
   The caller's variable therefore keeps its old value after this call and must be cleared or
   dropped by the caller. */
int ri_cipher_ctx_free(R_CK_CIPHER_CTX *ctx);
/* There is no capacity argument, so the caller must make sure that out has room for the result
   before calling. The padding functions below, whose output can be longer than their input, do
   take a capacity. */
int ri_cipher_ctx_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len);
/* Lets one keyed context serve several data streams, each with a state the caller keeps. Such a
   state must have the size and layout of the context's record. */
int ri_cipher_ctx_process_state(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len,
                                void *state);
int ri_cipher_ctx_keyed_op(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int direction,
                           unsigned int flags);
int ri_cipher_ctx_set_key(R_CK_CIPHER_CTX *ctx, void *state, const unsigned char *key, unsigned int key_len,
                          int direction, unsigned int flags);
/* The state comes last here but third in the slot form R_CK_SLOT_INFO, so the arguments cannot be
   passed through in the order they arrive. */
int ri_cipher_ctx_ctrl(R_CK_CIPHER_CTX *ctx, int id, int32_t *io, void **out, void *state);
int ri_cipher_ctx_info(R_CK_CIPHER_CTX *ctx, int id, int32_t *io, void **out);
int ri_cipher_ctx_info_state(R_CK_CIPHER_CTX *ctx, int id, int32_t *io, void **out, void *state);
/* The integer is passed by value, so an item that answers through io has no way back to the caller
   here; use ri_cipher_ctx_ctrl for those. */
int ri_cipher_ctx_ctrl_int(R_CK_CIPHER_CTX *ctx, int id, int32_t value, void **out);
/* The return value is the item's value, which leaves no separate place for a status. Where a
   failure must be told apart from a value, use ri_cipher_ctx_info. */
int32_t ri_cipher_ctx_get_int(R_CK_CIPHER_CTX *ctx, int id);
uint32_t ri_cipher_ctx_record_flags(const R_CK_CIPHER_CTX *ctx);
/* Export and import counterparts. The state_layout descriptors give records of one algorithm a
   common exported form, so a state saved from one record can be loaded into another whose core
   stores it differently. */
int ri_cipher_ctx_get_state(R_CK_CIPHER_CTX *ctx, unsigned char *buf, uint32_t *len_io, uint32_t capacity);
int ri_cipher_ctx_set_state(R_CK_CIPHER_CTX *ctx, const unsigned char *bytes, uint32_t *len_io, uint32_t len);
int ri_cipher_ctx_iv_ctrl(R_CK_CIPHER_CTX *ctx, void *state, unsigned int flags);
int ri_cipher_ctx_iv_ctrl_own(R_CK_CIPHER_CTX *ctx, unsigned int flags);
int ri_cipher_ctx_set_direction(R_CK_CIPHER_CTX *ctx, int direction);
/* Takes no key bytes, so the key has to come from what the context already holds, such as its key
   copy. That is a reason to keep a copy when the direction may change later. */
int ri_cipher_ctx_rekey(R_CK_CIPHER_CTX *ctx, int direction);
int r_impl_call_sixth_op(R_CK_CIPHER_CTX *ctx, void *state, const unsigned char *data, unsigned int len, int flag);
/* Variadic, so neither the number nor the types of the trailing arguments are checked by the
   compiler. A null pointer among them must be written with a pointer cast, since a bare 0 is
   passed as an int and may be narrower than a pointer. */
void ri_str_concat(char *buf, size_t size, ...);
int ri_bytes_dup(unsigned char **out, const unsigned char *src, unsigned int len, R_MEM *mem);
int ri_mem_dup(unsigned char **out, const unsigned char *src, unsigned int len, R_MEM *mem);
/* MMX registers share storage with the x87 floating-point stack. After MMX code the EMMS
   instruction must run before floating-point code, or x87 loads can fail on a stack that looks
   full. */
void ri_cpu_emms(void);
int ri_slot_noop(void);

/* Shared mode slots. */
int ri_mode_ecb_direction(R_CK_CIPHER_CTX *ctx, void *state, const unsigned char *key, unsigned int key_len,
                          int direction, unsigned int flags);
/* ECB has a direction slot and an information slot here but no IV slots, because blocks are
   handled independently and there is no chaining value to set, save or restore. */
int ri_mode_ecb_get_info(const R_CK_CIPHER_IMPL *impl, R_CK_CIPHER_CTX *ctx, void *state, int id, int32_t *io,
                         void **out);
/* These functions have exactly the slot forms, so records of different ciphers with the same block
   size can name them directly. The block size is fixed by the family: use the ri_mode64_ set for
   8-byte blocks, since a 16-byte mode would read an IV twice as long. */
int ri_mode_cbc_set_iv(R_CK_CIPHER_CTX *ctx, void *state, const unsigned char *iv, unsigned int len);
int ri_mode_cbc_direction(R_CK_CIPHER_CTX *ctx, void *state, const unsigned char *key, unsigned int key_len,
                          int direction, unsigned int flags);
int ri_mode_cbc_iv_ctrl(R_CK_CIPHER_CTX *ctx, void *state, unsigned int flags);
int ri_mode_cbc_get_info(const R_CK_CIPHER_IMPL *impl, R_CK_CIPHER_CTX *ctx, void *state, int id, int32_t *io,
                         void **out);
int ri_mode64_cbc_set_iv(R_CK_CIPHER_CTX *ctx, void *state, const unsigned char *iv, unsigned int len);
int ri_mode64_cbc_direction(R_CK_CIPHER_CTX *ctx, void *state, const unsigned char *key, unsigned int key_len,
                            int direction, unsigned int flags);
int ri_mode64_cbc_iv_ctrl(R_CK_CIPHER_CTX *ctx, void *state, unsigned int flags);
int ri_mode64_cbc_get_info(const R_CK_CIPHER_IMPL *impl, R_CK_CIPHER_CTX *ctx, void *state, int id, int32_t *io,
                           void **out);
/* CFB and OFB can share these slots because both keep one feedback block and both run the block
   cipher in its encrypting direction, even to decrypt. A schedule made for block decryption would
   give wrong output in either mode. */
int ri_mode128_cfb_ofb_set_iv(R_CK_CIPHER_CTX *ctx, void *state, const unsigned char *iv, unsigned int len);
int ri_mode128_cfb_ofb_direction(R_CK_CIPHER_CTX *ctx, void *state, const unsigned char *key, unsigned int key_len,
                                 int direction, unsigned int flags);
int ri_mode128_cfb_ofb_iv_ctrl(R_CK_CIPHER_CTX *ctx, void *state, unsigned int flags);
int ri_mode128_cfb_ofb_get_info(const R_CK_CIPHER_IMPL *impl, R_CK_CIPHER_CTX *ctx, void *state, int id, int32_t *io,
                                void **out);
int ri_mode64_cfb_ofb_set_iv(R_CK_CIPHER_CTX *ctx, void *state, const unsigned char *iv, unsigned int len);
int ri_mode64_cfb_ofb_direction(R_CK_CIPHER_CTX *ctx, void *state, const unsigned char *key, unsigned int key_len,
                                int direction, unsigned int flags);
int ri_mode64_cfb_ofb_iv_ctrl(R_CK_CIPHER_CTX *ctx, void *state, unsigned int flags);
int ri_mode64_cfb_ofb_get_info(const R_CK_CIPHER_IMPL *impl, R_CK_CIPHER_CTX *ctx, void *state, int id, int32_t *io,
                               void **out);
/* The CTR slots work on R_CK_CTR_STATE. As with OFB, encrypting and decrypting are the same
   operation on the keystream, and the block cipher runs forward in both. A counter value must not
   be repeated under one key, because equal counter blocks give equal keystream. */
int ri_mode_ctr_set_iv(R_CK_CIPHER_CTX *ctx, void *state, const unsigned char *iv, unsigned int len);
int ri_mode_ctr_direction(R_CK_CIPHER_CTX *ctx, void *state, const unsigned char *key, unsigned int key_len,
                          int direction, unsigned int flags);
int ri_mode_ctr_iv_ctrl(R_CK_CIPHER_CTX *ctx, void *state, unsigned int flags);
int ri_mode_ctr_get_info(const R_CK_CIPHER_IMPL *impl, R_CK_CIPHER_CTX *ctx, void *state, int id, int32_t *io,
                         void **out);
int ri_stream_direction(R_CK_CIPHER_CTX *ctx, void *state, const unsigned char *key, unsigned int key_len,
                        int direction, unsigned int flags);
int ri_stream_iv_ctrl(R_CK_CIPHER_CTX *ctx, void *state, unsigned int flags);
/* Process slot for cores of the R_CK_STREAM_FN form, whose argument order differs: schedule,
   length, input, output. */
int ri_stream_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len, void *state);
/* Has the R_CK_STREAM_FN form, so the null cipher can run through the same stream slots as a real
   stream cipher and needs no special case in the callers. */
void ri_cipher_null_stream(void *schedule, unsigned int len, const unsigned char *in, unsigned char *out);
const R_CK_CIPHER_IMPL *ri_impl_cipher_null_c(void);
const R_CK_CIPHER_IMPL *const *ri_list_cipher_null(int *all_usable);

/* Generic process slots over a record's single-block functions. */
int ri_mode128_ecb_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len,
                           void *state);
int ri_mode128_cbc_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len,
                           void *state);
/* For whole 16-byte segments CFB needs one block-cipher call for each 16 bytes. Encryption must go
   block by block, as each keystream block depends on the ciphertext before it. */
int ri_mode128_cfb_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len,
                           void *state);
int ri_mode128_ofb_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len,
                           void *state);
int ri_mode64_ecb_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len,
                          void *state);
int ri_mode64_cbc_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len,
                          void *state);
int ri_mode64_cfb_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len,
                          void *state);
/* 8-bit CFB of an 8-byte cipher (GOST CFB8) and CTR over a single-block
 * function (ARIA CTR). */
int ri_gost_cfb8_c_fast_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len,
                                void *state);
/* CTR turns a block cipher into a stream, so the length need not be a multiple of the block size;
   unused keystream bytes have to survive in the state until the next call. */
int ri_aria_ctr_c_fast_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len,
                               void *state);

/* Block-mode kernels. In-place 8-byte block functions take two 32-bit words. */
typedef void (*R_CK_BLOCK64_FN)(uint32_t *block, const void *schedule);
/* The two forms for 8-byte ciphers are not interchangeable: the first changes two 32-bit words in
   memory, the second takes and returns the block as one 64-bit value. For the first, load byte
   buffers into real words, since casting an unaligned byte pointer breaks the alignment rules. */
typedef uint64_t (*R_CK_WORD64_FN)(uint64_t block, const void *schedule);
int ri_mode128_ecb(const unsigned char *in, unsigned char *out, size_t len, const void *schedule, R_CK_BLOCK_FN fn);
/* Encryption is serial, because each block is combined with the ciphertext of the one before it.
   The iv argument is writable, as chaining across calls needs the last ciphertext block to be
   kept. */
int ri_mode128_cbc_encrypt(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                           unsigned char *iv, R_CK_BLOCK_FN fn);
/* With input and output in the same buffer, a ciphertext block has to be saved before its
   plaintext overwrites it, since the next block is combined with that ciphertext. */
int ri_mode128_cbc_decrypt(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                           unsigned char *iv, R_CK_BLOCK_FN fn);
/* From here the CFB kernels take the context and put output before input, unlike the ECB and CBC
   kernels above. Encryption feeds back its output and decryption its input, which is why the two
   directions are separate functions. */
int ri_mode128_cfb_encrypt(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len, void *state);
int ri_mode128_cfb_decrypt(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len, void *state);
/* Feeds back 8 bytes at a time through a 16-byte block cipher, so 64 bytes of data take 8 block
   calls where full-block CFB takes 4. The two forms give different ciphertext beyond the first 8
   bytes. */
int ri_aes_cfb64_encrypt(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len, void *state);
int ri_aes_cfb64_decrypt(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len, void *state);
int ri_mode64_ecb(const unsigned char *in, unsigned char *out, size_t len, const void *schedule, R_CK_WORD64_FN fn);
int ri_mode64_cfb_encrypt(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len, void *state);
int ri_mode64_cfb_decrypt(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len, void *state);
/* The count n is in 64-bit words, not bytes: a 16-byte block is n = 2. Keep a selection like this
   free of branches on flag, so that timing does not depend on which input was taken. */
void ri_words_select_ct(uint64_t flag, uint64_t *out, const uint64_t *a, const uint64_t *b, size_t n);
/* The same loops under the names the records use. */
int ri_mode128_ecb_blocks(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                          R_CK_BLOCK_FN fn);
int ri_mode128_cbc_encrypt_blocks(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                                  unsigned char *iv, R_CK_BLOCK_FN fn);
int ri_mode128_cbc_decrypt_blocks(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                                  unsigned char *iv, R_CK_BLOCK_FN fn);
int ri_mode64_k8_ecb_blocks(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                            R_CK_WORD64_FN fn);
int ri_mode64_k8_cfb_encrypt(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len,
                             void *state);
int ri_mode64_k8_cfb_decrypt(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len,
                             void *state);
/* Matches R_CK_MULTI_FN exactly, so it can fill a multi-block entry of a core that has only a
   single-block function. The 8-byte counterpart below takes another function form and does not fit
   that type without a cast. */
void ri_mode128_ecb_multi(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                          R_CK_BLOCK_FN fn);
void ri_mode64_ecb_multi(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                         R_CK_BLOCK64_FN fn);
int ri_mode64_ecb_blocks(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                         R_CK_BLOCK64_FN fn);
int ri_mode64_cbc_encrypt_inplace(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                                  unsigned char *state, R_CK_BLOCK64_FN fn);
int ri_mode64_cbc_decrypt_inplace(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                                  unsigned char *state, R_CK_BLOCK64_FN fn);
/* CFB8 makes one block call for each byte, eight times the work of CFB64 on an 8-byte cipher, but
   it accepts any length without leftover keystream. */
int ri_mode64_cfb8_encrypt(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len, void *state);
int ri_mode64_cfb8_decrypt(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len, void *state);
int ri_mode64_cfb64_encrypt(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len, void *state);
int ri_mode64_cfb64_decrypt(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len, void *state);
/* Word-form 64-bit block modes of the "k8 64" records. */
int ri_mode64_k8_cbc_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len,
                             void *state);
int ri_mode64_k8_ofb_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len,
                             void *state);
int ri_mode64_k8_cfb_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len,
                             void *state);
int ri_mode64_k8_ecb_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len,
                             void *state);
int ri_mode64_cbc_encrypt_blocks(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                                 unsigned char *state, R_CK_WORD64_FN fn);
int ri_mode64_cbc_decrypt_blocks(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                                 unsigned char *state, R_CK_WORD64_FN fn);
/* Takes the same arguments as ri_mode64_k8_ecb_blocks, so the two can be exchanged at a call site. */
int ri_mode64_ecb_blocks_x4(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                            R_CK_WORD64_FN fn);

/* Padding records. */
typedef struct R_CK_PADDING R_CK_PADDING;
/* The padding step receives the context and state because it may have to run the cipher itself on
   the last data, as ciphertext stealing does. The capacity is needed since the result can be
   longer than in_len. */
typedef int (*R_CK_PAD_FN)(R_CK_CIPHER_CTX *ctx, void *random, unsigned char *out, unsigned int *out_len,
                           unsigned int capacity, const unsigned char *in, unsigned int in_len, unsigned int flags,
                           void *state);
/* Same as the padding form without the random object: removing padding needs no random bytes. */
typedef int (*R_CK_UNPAD_FN)(R_CK_CIPHER_CTX *ctx, unsigned char *out, unsigned int *out_len, unsigned int capacity,
                             const unsigned char *in, unsigned int in_len, unsigned int flags, void *state);
struct R_CK_PADDING {
    const char *name;
    uint32_t flags;
    uint32_t mode;
    R_CK_PAD_FN pad;
    R_CK_UNPAD_FN unpad;
};
/* Describe what a scheme asks of its caller, so general code can prepare for it without knowing
   the scheme by name. */
#define R_CK_PAD_F_RANDOM 0x1u
#define R_CK_PAD_F_TWO_BLOCKS 0x2u
#define R_CK_PAD_F_Q4 0x4u
/* PKCS #5 padding adds between one byte and a full block, each byte holding the count. With
   16-byte blocks, 13 bytes get three bytes of value 3, and 16 bytes grow to 32, so output room
   must allow a whole extra block. */
const R_CK_PADDING *ri_impl_pkcs5(void);
/* ISO 10126 keeps the count in the last byte alone and fills the rest with random bytes: 13 bytes
   in a 16-byte block get two random bytes and a 3. The filler cannot be checked when it is
   removed. */
const R_CK_PADDING *ri_impl_iso10126(void);
/* Ciphertext stealing keeps the length of the data, but the last two blocks are processed
   together. A caller must hold them back until the end instead of encrypting them as they arrive. */
const R_CK_PADDING *ri_impl_cts(void);
int ri_padding_get_info(const R_CK_PADDING *pad, int id, int32_t *out);
int ri_padding_pad(const R_CK_PADDING *pad, R_CK_CIPHER_CTX *ctx, void *random, unsigned char *out,
                   unsigned int *out_len, unsigned int capacity, const unsigned char *in, unsigned int in_len,
                   unsigned int flags);
/* Variant for a caller-supplied state; ri_padding_pad has no such argument. */
int ri_padding_pad_state(const R_CK_PADDING *pad, R_CK_CIPHER_CTX *ctx, void *random, unsigned char *out,
                         unsigned int *out_len, unsigned int capacity, const unsigned char *in, unsigned int in_len,
                         unsigned int flags, void *state);
int ri_padding_unpad(const R_CK_PADDING *pad, R_CK_CIPHER_CTX *ctx, unsigned char *out, unsigned int *out_len,
                     unsigned int capacity, const unsigned char *in, unsigned int in_len, unsigned int flags);
int ri_pkcs5_pad(R_CK_CIPHER_CTX *ctx, void *random, unsigned char *out, unsigned int *out_len, unsigned int capacity,
                 const unsigned char *in, unsigned int in_len, unsigned int flags, void *state);
/* Under PKCS #5 the last byte must be from 1 to the block size and that many final bytes must all
   equal it; 0 is not valid, because at least one byte is added even to full blocks. */
int ri_pkcs5_unpad(R_CK_CIPHER_CTX *ctx, unsigned char *out, unsigned int *out_len, unsigned int capacity,
                   const unsigned char *in, unsigned int in_len, unsigned int flags, void *state);
int ri_iso10126_pad(R_CK_CIPHER_CTX *ctx, void *random, unsigned char *out, unsigned int *out_len,
                    unsigned int capacity, const unsigned char *in, unsigned int in_len, unsigned int flags,
                    void *state);
int ri_iso10126_unpad(R_CK_CIPHER_CTX *ctx, unsigned char *out, unsigned int *out_len, unsigned int capacity,
                      const unsigned char *in, unsigned int in_len, unsigned int flags, void *state);
/* Shared form of both directions, chosen by encrypt. For 20 bytes of tail on a 16-byte cipher
   there is one full block and one of 4 bytes, and the short one borrows 12 bytes from its
   neighbour. */
int ri_cts_final(R_CK_CIPHER_CTX *ctx, unsigned char *out, unsigned int *out_len, unsigned int capacity,
                 const unsigned char *in, unsigned int in_len, unsigned int flags, void *state, int encrypt);
/* Carries a random argument to fit R_CK_PAD_FN, although ri_cts_final takes none. The decrypting
   function below fits R_CK_UNPAD_FN in the same way. */
int ri_cts_encrypt_final(R_CK_CIPHER_CTX *ctx, void *random, unsigned char *out, unsigned int *out_len,
                         unsigned int capacity, const unsigned char *in, unsigned int in_len, unsigned int flags,
                         void *state);
int ri_cts_decrypt_final(R_CK_CIPHER_CTX *ctx, unsigned char *out, unsigned int *out_len, unsigned int capacity,
                         const unsigned char *in, unsigned int in_len, unsigned int flags, void *state);

/* Random source seam of the padding schemes: a generator routine over an
 * opaque random object; (random, buffer, &produced, wanted) -> status. */
typedef int (*R_CK_RANDOM_FN)(void *random, unsigned char *buf, unsigned int *produced, unsigned int len);
/* Pairs a generator with the object it runs on; random goes in as the first argument of generate.
   Both this structure and the inner object travel as void pointers, so the compiler cannot tell
   them apart. */
typedef struct R_CK_RANDOM_SOURCE {
    R_CK_RANDOM_FN generate;
    void *random;
} R_CK_RANDOM_SOURCE;
/* The produced count is reported apart from the status, so a caller that needs len bytes should
   compare the two before using the buffer. */
int ri_ck_random_fill(void *random_source, unsigned char *buf, unsigned int *produced, unsigned int len);

#ifdef __cplusplus
}
#endif

#endif
