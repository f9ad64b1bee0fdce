/*
 * What the public-key algorithm objects share beyond their kind tables: the
 * modular-multiplication chooser the library context offers them (resource
 * (601, 100002)), which they fetch when made and hand to their arithmetic so
 * that every modulus gets the word method of its size; and the conversions
 * between items of big-endian octets and numbers.
 */
#ifndef CRYPTO_KERNEL_KIND_R_CK_ALG_HELPERS_H
#define CRYPTO_KERNEL_KIND_R_CK_ALG_HELPERS_H

#include "crypto_kernel/bn/r_bn_int.h"
#include "crypto_kernel/core/r_kalg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The resource subtype of the chooser (type 601) and the item command that
 * fills a chooser record. */
#define R_CK_RES_MODMUL_CHOOSER 100002
#define R_CK_ITEM_CMD_CHOOSER 2003

/* A chooser record: the big-number source the work contexts of an object
 * carry (its chooser entry picks the word method of a modulus), the memory
 * object it came from and whether it was allocated (R_CK_CHOOSER_HEAP). */
#define R_CK_CHOOSER_HEAP 0x1u
typedef struct R_CK_CHOOSER {
    R_BN_SOURCE source;
    R_MEM *mem;
    uint32_t flags;
} R_CK_CHOOSER;

/* A zeroed chooser record allocated from mem (heap flag set); 0 or the
 * allocation status. */
int ri_chooser_record_new(R_MEM *mem, R_CK_CHOOSER **out);

/* The item method of the chooser resource: command 2003 fills the chooser
 * record given as out; command 1 hands out the item's implementation (the
 * source whose chooser the records take); any other command 10011. */
int ri_modmul_chooser_item_method(const R_RES_ITEM *item, int cmd, void *out);

/* The chooser of obj's library context, searched with the object's
 * filters: *out is null (status 0) when the context offers none, else a
 * record the resource filled, released with r_ck_alg_rand_source_free. */
int r_ck_alg_rand_source_new(R_KALG *obj, R_CK_CHOOSER **out);
/* Releases a chooser record made by r_ck_alg_rand_source_new (null: nothing). */
void r_ck_alg_rand_source_free(R_CK_CHOOSER *rec);

/* The bit length of the big-endian number an item holds: 0 for an empty
 * item or one of zero octets only. */
unsigned int ri_item_bit_length(const R_ITEM *item);
/* Writes n (not negative) into item as its minimal big-endian octets (none
 * for 0), first growing item's buffer from mem when it is shorter (item->len
 * is taken as its size; a grown buffer keeps nothing of the old one). The
 * caller releases item->data with r_mem_free; 0 or a toolkit status. */
int ri_item_set_bn(R_ITEM *item, const R_BN *n, R_BN_CTX *ctx, R_MEM *mem);

#ifdef __cplusplus
}

/* The chooser a kind state holds from its `new` to its release. */
struct RCkChooser {
    R_CK_CHOOSER *rec = nullptr;
    RCkChooser() = default;
    ~RCkChooser()
    {
        r_ck_alg_rand_source_free(rec);
    }
    RCkChooser(const RCkChooser &) = delete;
    RCkChooser &operator=(const RCkChooser &) = delete;
    int fetch(R_KALG *obj)
    {
        return r_ck_alg_rand_source_new(obj, &rec);
    }
    /* The source the object's work contexts carry; null (the generic word
     * method for every size) when the context offered no chooser. */
    R_BN_SOURCE *source() const
    {
        return rec ? &rec->source : nullptr;
    }
};
#endif

#endif
