/*
 * Public functions over crypto contexts and crypto operation objects: each
 * checks its arguments and the object's class, then calls one slot of the
 * object's descriptor or of the kind bound to it.
 */
#include "crypto_kernel/r_ck_seam.h"

#include "r_lib_ctx.h"
#include "r_skey.h"
#include "source/common/crypto/r_cr_int.h"

namespace {

// Reads through both o and o->method without a test, so callers must have shown that neither is
// null, as check() and sig_stream_check() do.
int cls(R_KALG *o)
{
    return static_cast<int>(o->method->kind);
}

/* The class check before any slot call. */
int check(R_CR *cr, int c)
{
    // The object and its descriptor are tested together because cls() reads through both. A caller
    // that gets 0 back may use r_ck_obj(cr)->method and ->impl without testing again.
    R_KALG *o = r_ck_obj(cr);
    if (!o || !o->method)
        return R_ERROR_NULL_ARG;
    return cls(o) == c ? 0 : R_ERROR_BAD_TYPE;
}

/* Signing and verifying serve signature objects and MAC objects alike: the
 * init record {direction, key} and the one-call (R_CK_SLOT_ONESHOT) and
 * verify (R_CK_SLOT_VERIFY_ONESHOT) slots have the same form in both classes. */
int check_sign(R_CR *cr)
{
    // Only a class mismatch leads to the second test. A null object keeps its R_ERROR_NULL_ARG,
    // and an object of neither class ends with R_ERROR_BAD_TYPE from the MAC check.
    const int st = check(cr, R_CR_CLASS_SIGNATURE);
    return st == R_ERROR_BAD_TYPE ? check(cr, R_CR_CLASS_MAC) : st;
}

// The init functions below pass their record through here. The form of record depends on the
// class: a struct on the caller's stack, a bare key pointer, or null. A struct record lives only
// until the init function returns.
int desc_init(R_CR *cr, void *record)
{
    return r_ck_cr_desc_init(cr, record);
}

/* A slot of the bound kind: 10013 unbound, 10009 an empty slot. */
int kind_slot(R_CR *cr, int slot, R_CK_OP *out)
{
    // There is no null test here, so the caller must run check() or sig_stream_check() first. An
    // unset impl means that no init has bound a kind yet, which is reported apart from a bound
    // kind that lacks the slot.
    R_KALG *o = r_ck_obj(cr);
    if (!o->impl)
        return R_ERROR_INIT_NOT_CALLED;
    *out = r_ck_kind_slot(r_ck_kind_of(o), slot);
    return *out ? 0 : R_ERROR_NOT_AVAILABLE;
}

// Shared path for calls that take input and give output. The order of tests fixes which error
// wins: class first, then arguments, then a missing init, then an empty slot.
int io_call(R_CR *cr, int c, int slot, const unsigned char *in, unsigned int len, unsigned char *out,
            unsigned int *out_len, bool need_out)
{
    int st = check(cr, c);
    if (st)
        return st;
    // A null input is accepted when len is 0, so empty messages pass. A null out is not refused
    // here but handed on to the slot; only out_len is required, and only when need_out is set.
    if ((!in && len) || (need_out && !out_len))
        return R_ERROR_NULL_ARG;
    R_CK_OP op = nullptr;
    if ((st = kind_slot(cr, slot, &op)) != 0)
        return st;
    // The cast picks the signature by hand and the compiler cannot check it. A slot number passed
    // to io_call must therefore name an entry of the R_CK_OP_IO form in the class given as c.
    return reinterpret_cast<R_CK_OP_IO>(op)(r_ck_obj(cr), in, len, out, out_len);
}

// The closing step for digests and ciphers, which share R_CK_SLOT_FINAL and its signature. As in
// io_call, a null out reaches the slot and only a null out_len is refused.
int final_call(R_CR *cr, int c, unsigned char *out, unsigned int *out_len)
{
    int st = check(cr, c);
    if (st)
        return st;
    if (!out_len)
        return R_ERROR_NULL_ARG;
    R_CK_OP op = nullptr;
    if ((st = kind_slot(cr, R_CK_SLOT_FINAL, &op)) != 0)
        return st;
    return reinterpret_cast<R_CK_OP_FINAL>(op)(r_ck_obj(cr), out, out_len);
}

/* The key objects a key wrap object takes: a secret key (which answers its
 * memory object, information 20016) or a private key. */
bool is_secret_key(void *key)
{
    R_MEM *mem = nullptr;
    // Only the status matters and mem is discarded. Any answer other than 0 counts as "not a
    // secret key", so such an object is sent to the private-key slots.
    return r_ctx_get_info(key, R_SKEY_INFO_ID_MEM, &mem) == 0;
}

// Common end of the key wrap init entries, which differ only in mode: 3, 2, 1 or 0 as a direction
// word, or -1 from R_CR_keywrap_init. Neither data nor value is checked here.
int keywrap_init(R_CR *cr, void *data, int value, int mode)
{
    const int st = check(cr, R_CR_CLASS_KEY_WRAP);
    if (st)
        return st;
    R_CR_INIT_KEYWRAP rec = {data, value, mode};
    return desc_init(cr, &rec);
}

}  // namespace

extern "C" {

/* ---- contexts ---- */

int R_CR_CTX_new_ef(R_LIB_CTX *lib_ctx, R_MEM *mem, R_CR_CTX **out)
{
    if (!lib_ctx || !out)
        return R_ERROR_NULL_ARG;
    const R_RES_ITEM *item = nullptr;
    // Contexts are made from a resource item and not by a direct constructor call, so the lookup
    // goes through the library context and its error is returned unchanged. ctx_new in
    // r_cr_ctx.cpp replaces a null mem with the library context's own memory object.
    int st = R_LIB_CTX_get_resource(lib_ctx, R_RES_TYPE_ALG_TEMPLATE, 100000, 0, nullptr, &item);
    if (st)
        return st;
    return r_res_new_object(lib_ctx, mem, item, nullptr, reinterpret_cast<void **>(out));
}

int R_CR_CTX_free(R_CR_CTX *ctx)
{
    // Null is accepted and the answer is 0 in every case. For the context in r_cr_ctx.cpp this
    // drops one reference, so the memory stays while operation objects still hold theirs.
    if (ctx && ctx->method && ctx->method->free)
        ctx->method->free(ctx);
    return 0;
}

int R_CR_CTX_get_info(R_CR_CTX *ctx, int id, void *out)
{
    if (!ctx || !ctx->method || !out)
        return R_ERROR_NULL_ARG;
    if (!ctx->method->get_info)
        return R_ERROR_NOT_SUPPORTED;
    return ctx->method->get_info(ctx, id, out);
}

/* ---- operation objects ---- */

int R_CR_new_ef(R_CR_CTX *ctx, R_MEM *mem, int cr_class, int alg_id, int flags, R_CR **out)
{
    if (!ctx || !ctx->method || !out)
        return R_ERROR_NULL_ARG;
    // An id of 0 selects the null algorithm, but only where one exists. For example, cr_class
    // R_CR_CLASS_DIGEST with id 0 goes on as R_CR_ID_DIGEST_NULL, while a signature class with id
    // 0 is refused with R_ERROR_BAD_VALUE.
    if (alg_id == 0) {
        if (cr_class == R_CR_CLASS_CIPHER)
            alg_id = R_CR_ID_CIPHER_NULL;
        else if (cr_class == R_CR_CLASS_DIGEST)
            alg_id = R_CR_ID_DIGEST_NULL;
        else
            return R_ERROR_BAD_VALUE;
    }
    if (!ctx->method->ctrl)
        return R_ERROR_NOT_SUPPORTED;
    // The field order must match R_CR_NEW_REQUEST. The request carries the caller's out pointer,
    // and new_cr in r_cr_ctx.cpp passes it to the class's constructor; it also puts the context's
    // memory object in place of a null mem.
    R_CR_NEW_REQUEST req = {cr_class, mem, alg_id, static_cast<uint32_t>(flags), out};
    return ctx->method->ctrl(ctx, R_CR_CTX_CTRL_NEW_CR, 0, &req);
}

int R_CR_new(R_CR_CTX *ctx, int cr_class, int alg_id, int flags, R_CR **out)
{
    return R_CR_new_ef(ctx, nullptr, cr_class, alg_id, flags, out);
}

int R_CR_free(R_CR *obj)
{
    return r_ck_cr_free(obj);
}

int R_CR_delete(R_CR **obj)
{
    if (obj) {
        // The caller's pointer is cleared after the release, so deleting through the same variable
        // again passes null and not a stale address.
        R_CR_free(*obj);
        *obj = nullptr;
    }
    return 0;
}

int R_CR_get_info(R_CR *obj, int id, void *out)
{
    return r_ck_cr_get_info(obj, id, out);
}

/* ---- random ---- */

int R_CR_random_seed(R_CR *obj, const unsigned char *data, unsigned int len)
{
    int st = check(obj, R_CR_CLASS_RANDOM);
    if (st)
        return st;
    if (!data && len)
        return R_ERROR_NULL_ARG;
    // Must come before kind_slot, which answers R_ERROR_INIT_NOT_CALLED for an object with no kind
    // bound. Callers may thus seed without a separate init call.
    if ((st = r_cr_ensure_instantiated(obj)) != 0)
        return st;
    R_CK_OP op = nullptr;
    if ((st = kind_slot(obj, R_CK_SLOT_RANDOM_SEED, &op)) != 0)
        return st;
    return reinterpret_cast<R_CK_OP_SEED>(op)(r_ck_obj(obj), data, len);
}

int R_CR_random_bytes(R_CR *obj, unsigned int len, unsigned char *out, unsigned int *out_len)
{
    // No check is made at this level; null and class handling are left to the called function.
    return r_ck_cr_random_bytes(obj, len, out, out_len);
}

/* ---- digest ---- */

int R_CR_digest_init(R_CR *obj)
{
    const int st = check(obj, R_CR_CLASS_DIGEST);
    // A digest has neither key nor direction, so its init record is null.
    return st ? st : desc_init(obj, nullptr);
}

int R_CR_digest(R_CR *obj, const unsigned char *data, unsigned int len, unsigned char *out, unsigned int *out_len)
{
    int st = check(obj, R_CR_CLASS_DIGEST);
    if (st)
        return st;
    if ((!data && len) || !out_len)
        return R_ERROR_NULL_ARG;
    // The one-call digest starts an unbound object by itself, but an object already bound is not
    // initialised again here. The checks above repeat part of io_call because impl is read, and an
    // init may run, before io_call is reached.
    if (!r_ck_obj(obj)->impl && (st = desc_init(obj, nullptr)) != 0)
        return st;
    return io_call(obj, R_CR_CLASS_DIGEST, R_CK_SLOT_ONESHOT, data, len, out, out_len, true);
}

int R_CR_digest_update(R_CR *obj, const unsigned char *data, unsigned int len)
{
    int st = check(obj, R_CR_CLASS_DIGEST);
    if (st)
        return st;
    if (!data && len)
        return R_ERROR_NULL_ARG;
    // Unlike R_CR_digest, there is no implicit init: an update on an unbound object ends in
    // R_ERROR_INIT_NOT_CALLED.
    R_CK_OP op = nullptr;
    if ((st = kind_slot(obj, R_CK_SLOT_UPDATE, &op)) != 0)
        return st;
    return reinterpret_cast<R_CK_OP_UPDATE>(op)(r_ck_obj(obj), data, len);
}

int R_CR_digest_final(R_CR *obj, unsigned char *out, unsigned int *out_len)
{
    return final_call(obj, R_CR_CLASS_DIGEST, out, out_len);
}

/* ---- cipher ---- */

int R_CR_cipher_encrypt_init(R_CR *obj, R_SKEY *key, R_ITEM *iv)
{
    const int st = check(obj, R_CR_CLASS_CIPHER);
    if (st)
        return st;
    // The leading 1 selects encryption; decryption uses the same record with 0. Key and iv are
    // passed on unchecked.
    R_CR_INIT_CIPHER rec = {1, key, iv};
    return desc_init(obj, &rec);
}

int R_CR_cipher_decrypt_init(R_CR *obj, R_SKEY *key, R_ITEM *iv)
{
    const int st = check(obj, R_CR_CLASS_CIPHER);
    if (st)
        return st;
    R_CR_INIT_CIPHER rec = {0, key, iv};
    return desc_init(obj, &rec);
}

int R_CR_cipher(R_CR *obj, const unsigned char *in, unsigned int len, unsigned char *out, unsigned int *out_len)
{
    return io_call(obj, R_CR_CLASS_CIPHER, R_CK_SLOT_ONESHOT, in, len, out, out_len, true);
}

int R_CR_cipher_update(R_CR *obj, const unsigned char *in, unsigned int len, unsigned char *out, unsigned int *out_len)
{
    // R_CK_SLOT_UPDATE has two forms: the digest entry takes input only, the cipher entry also
    // takes out and out_len. The class check is what keeps each cast matched to its entry.
    return io_call(obj, R_CR_CLASS_CIPHER, R_CK_SLOT_UPDATE, in, len, out, out_len, true);
}

int R_CR_cipher_final(R_CR *obj, unsigned char *out, unsigned int *out_len)
{
    return final_call(obj, R_CR_CLASS_CIPHER, out, out_len);
}

/* ---- signature ---- */

int R_CR_sign_init(R_CR *obj, R_PKEY *key)
{
    const int st = check_sign(obj);
    if (st)
        return st;
    // The leading 1 means sign and 0 means verify. The same record serves signature and MAC
    // objects, so key is passed through without being examined.
    R_CR_INIT_KEYED rec = {1, key};
    return desc_init(obj, &rec);
}

int R_CR_verify_init(R_CR *obj, R_PKEY *key)
{
    const int st = check_sign(obj);
    if (st)
        return st;
    R_CR_INIT_KEYED rec = {0, key};
    return desc_init(obj, &rec);
}

int R_CR_sign(R_CR *obj, const unsigned char *data, unsigned int len, unsigned char *sig, unsigned int *sig_len)
{
    const int st = check_sign(obj);
    // io_call compares against a single class, so the object's own class is given, which lets
    // signature and MAC objects both through. Reading method is sound here because check_sign has
    // already returned 0.
    return st ? st
              : io_call(obj, static_cast<int>(r_ck_obj(obj)->method->kind), R_CK_SLOT_ONESHOT, data, len, sig, sig_len,
                        true);
}

int R_CR_verify(R_CR *obj, const unsigned char *data, unsigned int len, const unsigned char *sig, unsigned int sig_len,
                int *result)
{
    int st = check_sign(obj);
    if (st)
        return st;
    // The verdict and the call status are separate outputs. On each early return *result keeps its
    // old value, so a caller must look at the returned status before reading it.
    if ((!data && len) || !sig || !result)
        return R_ERROR_NULL_ARG;
    R_CK_OP op = nullptr;
    if ((st = kind_slot(obj, R_CK_SLOT_VERIFY_ONESHOT, &op)) != 0)
        return st;
    return reinterpret_cast<R_CK_OP_VERIFY>(op)(r_ck_obj(obj), data, len, sig, sig_len, result);
}

/* Streamed signing and verifying: the direction chosen by the last
 * R_CR_sign_init or R_CR_verify_init picks the update and final entries;
 * a kind that cannot tell its direction is driven as a signer. */
namespace {

// Gatekeeper for the streamed calls, which take signature objects only; a MAC object is refused
// here although check_sign accepts it. The binding is tested before the class, so an unbound
// object of another class gets R_ERROR_INIT_NOT_CALLED and not R_ERROR_BAD_TYPE.
int sig_stream_check(R_CR *obj, int *direction)
{
    R_KALG *o = r_ck_obj(obj);
    if (!o || !o->method)
        return R_ERROR_NULL_ARG;
    if (!o->impl)
        return R_ERROR_INIT_NOT_CALLED;
    if (cls(o) != R_CR_CLASS_SIGNATURE)
        return R_ERROR_BAD_TYPE;
    int32_t dir = R_CK_SIG_DIR_SIGN;
    // The fallback is assigned again after a failed query, in case the query wrote to dir before
    // failing.
    if (r_ck_cr_get_info(obj, R_CK_INFO_SIG_DIRECTION, &dir) != 0)
        dir = R_CK_SIG_DIR_SIGN;
    if (dir == R_CK_SIG_DIR_NONE)
        return R_ERROR_INIT_NOT_CALLED;
    *direction = dir;
    return 0;
}

/* The update or final entry of the direction the object was prepared for. */
int sig_stream_op(R_CR *obj, int sign_slot, int verify_slot, int *direction, R_CK_OP *op)
{
    // *direction is filled in before the slot is looked up, so it is known even when the slot
    // turns out empty. r_ck_signature_final relies on this to report a missing sign entry through
    // *result as well.
    const int st = sig_stream_check(obj, direction);
    return st ? st : kind_slot(obj, *direction == R_CK_SIG_DIR_SIGN ? sign_slot : verify_slot, op);
}

}  // namespace

int r_ck_signature_update(R_CR *obj, const unsigned char *data, unsigned int len)
{
    if (!data && len)
        return R_ERROR_NULL_ARG;
    int dir = 0;
    R_CK_OP op = nullptr;
    const int st = sig_stream_op(obj, R_CK_SLOT_SIGN_UPDATE, R_CK_SLOT_VERIFY_UPDATE, &dir, &op);
    return st ? st : reinterpret_cast<R_CK_OP_UPDATE>(op)(r_ck_obj(obj), data, len);
}

int r_ck_signature_final(R_CR *obj, unsigned char *sig, unsigned int *sig_len, int *result)
{
    // All three pointers are required in both directions, so a null sig cannot be used to ask for
    // the length. sig_len is a pointer because signing passes it to the slot as the output length,
    // while verifying reads the signature's length from it.
    if (!sig || !sig_len || !result)
        return R_ERROR_NULL_ARG;
    int dir = 0;
    R_CK_OP op = nullptr;
    int st = sig_stream_op(obj, R_CK_SLOT_SIGN_FINAL, R_CK_SLOT_VERIFY_FINAL, &dir, &op);
    if (dir == R_CK_SIG_DIR_SIGN) {
        // When signing there is no verdict to give, so *result repeats the status, whether it
        // comes from the lookup or from the slot.
        if (!st)
            st = reinterpret_cast<R_CK_OP_FINAL>(op)(r_ck_obj(obj), sig, sig_len);
        *result = st;
        return st;
    }
    *result = R_ERROR_FAILED;
    // *result was set to R_ERROR_FAILED just before, so a failed lookup, or a slot that returns
    // without a verdict, cannot leave an old success there. The data is null with length 0 because
    // the message already went in through the updates.
    return st ? st : reinterpret_cast<R_CK_OP_VERIFY>(op)(r_ck_obj(obj), nullptr, 0, sig, *sig_len, result);
}

/* ---- asymmetric cipher ---- */

int r_ck_asym_encrypt_init(R_CR *obj, R_PKEY *key)
{
    const int st = check(obj, R_CR_CLASS_ASYM_CIPHER);
    if (st)
        return st;
    // Direction 1 encrypts and 0 decrypts, in the same record form as signing. The direction set
    // here is not compared with the slot that is later called.
    R_CR_INIT_KEYED rec = {1, key};
    return desc_init(obj, &rec);
}

int r_ck_asym_decrypt_init(R_CR *obj, R_PKEY *key)
{
    const int st = check(obj, R_CR_CLASS_ASYM_CIPHER);
    if (st)
        return st;
    R_CR_INIT_KEYED rec = {0, key};
    return desc_init(obj, &rec);
}

namespace {
/* The encrypt and decrypt slots take (object, out, length, room, in, in length). */
using AsymOp = int (*)(R_KALG *, unsigned char *, unsigned int *, unsigned int, const unsigned char *, unsigned int);
// Shared by encrypt and decrypt, which differ only in the slot. A null input is refused even when
// len is 0, which io_call would let through.
int asym_call(R_CR *obj, int slot, const unsigned char *in, unsigned int len, unsigned char *out, unsigned int *out_len)
{
    int st = check(obj, R_CR_CLASS_ASYM_CIPHER);
    if (st)
        return st;
    if (!in || !out_len)
        return R_ERROR_NULL_ARG;
    if (!r_ck_kind_of(r_ck_obj(obj)))
        return R_ERROR_INIT_NOT_CALLED;
    R_CK_OP op = nullptr;
    if ((st = kind_slot(obj, slot, &op)) != 0)
        return st;
    if (!op)
        return R_ERROR_NOT_AVAILABLE;
    // The room is taken from *out_len only when there is a buffer: an out with *out_len of 256
    // passes 256, while a null out passes 0 and whatever *out_len held is ignored.
    return reinterpret_cast<AsymOp>(op)(r_ck_obj(obj), out, out_len, out ? *out_len : 0, in, len);
}
}  // namespace

int r_ck_asym_encrypt(R_CR *obj, const unsigned char *in, unsigned int len, unsigned char *out, unsigned int *out_len)
{
    return asym_call(obj, R_CK_SLOT_ASYM_ENCRYPT, in, len, out, out_len);
}

int r_ck_asym_decrypt(R_CR *obj, const unsigned char *in, unsigned int len, unsigned char *out, unsigned int *out_len)
{
    return asym_call(obj, R_CK_SLOT_ASYM_DECRYPT, in, len, out, out_len);
}

/* ---- key exchange ---- */

int R_CR_key_exchange_init(R_CR *obj, R_PKEY *key)
{
    const int st = check(obj, R_CR_CLASS_KEY_EXCHANGE);
    // The key pointer itself is the record here, not a struct with a direction as for signatures.
    // A null key is passed on as a null record.
    return st ? st : desc_init(obj, key);
}

int R_CR_key_exchange_secret(R_CR *obj, const unsigned char *peer, unsigned int peer_len, unsigned char *out,
                             unsigned int *out_len)
{
    const int st = check(obj, R_CR_CLASS_KEY_EXCHANGE);
    if (st)
        return st;
    // Stricter than io_call, which would accept a null pointer with length 0; a shared secret
    // needs the peer's value.
    if (!peer)
        return R_ERROR_NULL_ARG;
    return io_call(obj, R_CR_CLASS_KEY_EXCHANGE, R_CK_SLOT_KX_SECRET, peer, peer_len, out, out_len, true);
}

int r_ck_kx_compute(R_CR *obj, unsigned char *out, unsigned int *out_len)
{
    const int st = check(obj, R_CR_CLASS_KEY_EXCHANGE);
    if (st)
        return st;
    if (!out_len)
        return R_ERROR_NULL_ARG;
    R_CK_OP op = nullptr;
    const int found = kind_slot(obj, R_CK_SLOT_KX_PUBLIC, &op);
    if (found)
        return found;
    // This entry has the form of a final call, with output only, because it needs nothing from the
    // peer.
    return reinterpret_cast<R_CK_OP_FINAL>(op)(r_ck_obj(obj), out, out_len);
}

/* ---- key validation ---- */

int r_ck_pkeyval_set_key(R_CR *obj, R_PKEY *key)
{
    const int st = check(obj, R_CR_CLASS_KEY_VALIDATE);
    if (st)
        return st;
    // The key is tested before the init, so a null key leaves the object's earlier binding
    // untouched.
    if (!key)
        return R_ERROR_NULL_ARG;
    // The first field is pointer-sized, so the 1 is widened to uintptr_t before the cast to a
    // pointer.
    R_CR_INIT_VALIDATE rec = {reinterpret_cast<void *>(static_cast<uintptr_t>(1)), key};
    return desc_init(obj, &rec);
}

int r_ck_pkeyval_validate(R_CR *obj, int check_type, unsigned int request, unsigned int *result)
{
    int st = check(obj, R_CR_CLASS_KEY_VALIDATE);
    if (st)
        return st;
    if (!result)
        return R_ERROR_NULL_ARG;
    R_CK_OP op = nullptr;
    // The slot exists only once r_ck_pkeyval_set_key has bound a kind; before that the lookup
    // answers R_ERROR_INIT_NOT_CALLED.
    if ((st = kind_slot(obj, R_CK_SLOT_KEYVAL_RUN, &op)) != 0)
        return st;
    using Validate = int (*)(R_KALG *, int, uint32_t, uint32_t *);
    return reinterpret_cast<Validate>(op)(r_ck_obj(obj), check_type, request, result);
}

/* ---- key generation ---- */

int R_CR_generate_key_init(R_CR *obj)
{
    const int st = check(obj, R_CR_CLASS_KEY_GEN);
    return st ? st : desc_init(obj, nullptr);
}

int R_CR_generate_key(R_CR *obj, R_PKEY **key)
{
    int st = check(obj, R_CR_CLASS_KEY_GEN);
    if (st)
        return st;
    if (!key)
        return R_ERROR_NULL_ARG;
    R_CK_OP op = nullptr;
    // Needs an earlier R_CR_generate_key_init, since nothing is bound here on demand.
    if ((st = kind_slot(obj, R_CK_SLOT_KEYGEN_GENERATE, &op)) != 0)
        return st;
    return reinterpret_cast<R_CK_OP_GEN_KEY>(op)(r_ck_obj(obj), key);
}

/* ---- key derivation ---- */

int R_CR_kdf_generate_item(R_CR *obj, R_ITEM *out)
{
    int st = check(obj, R_CR_CLASS_KDF);
    if (st)
        return st;
    if (!out)
        return R_ERROR_NULL_ARG;
    R_CK_OP op = nullptr;
    if ((st = kind_slot(obj, R_CK_SLOT_KDF_DERIVE, &op)) != 0)
        return st;
    return reinterpret_cast<R_CK_OP_KDF>(op)(r_ck_obj(obj), out);
}

int R_CR_kdf_generate(R_CR *obj, unsigned int len, unsigned char *out)
{
    int st = check(obj, R_CR_CLASS_KDF);
    if (st)
        return st;
    if (!out)
        return R_ERROR_NULL_ARG;
    int n = static_cast<int>(len);
    // The length is stored on the object first because the derive call has no length argument. If
    // it is refused, nothing is derived.
    if ((st = R_CR_set_info(obj, R_CR_INFO_ID_KDF_OUT_LEN, &n)) != 0)
        return st;
    R_CK_OP op = nullptr;
    if ((st = kind_slot(obj, R_CK_SLOT_KDF_DERIVE, &op)) != 0)
        return st;
    return reinterpret_cast<R_CK_OP_KDF>(op)(r_ck_obj(obj), out);
}

/* ---- key wrap ---- */

int R_CR_keywrap_init(R_CR *obj, void *data, int value)
{
    // -1 lies outside the direction words 0 to 3 that the other entries pass.
    return keywrap_init(obj, data, value, -1);
}
/* The direction word: bit 1 searches by the key, bit 0 set wraps (the wrap
 * items carry 0x2a0000), clear unwraps, as the private-key entries below. */
int R_CR_keywrap_init_wrap(R_CR *obj, void *key, int value)
{
    // 3 has both bits set: search by the key, and wrap.
    return keywrap_init(obj, key, value, 3);
}
int R_CR_keywrap_init_unwrap(R_CR *obj, void *key, int value)
{
    // 2 has bit 1 alone: search by the key, and unwrap.
    return keywrap_init(obj, key, value, 2);
}
int r_cr_keywrap_init_mode1(R_CR *obj, void *data, int value)
{
    return keywrap_init(obj, data, value, 1);
}
int r_cr_keywrap_init_plain(R_CR *obj, void *data, int value)
{
    return keywrap_init(obj, data, value, 0);
}
int R_CR_keywrap_wrap_pkey(R_CR *obj, void *data, int value)
{
    // Despite its name this only prepares the object, with word 1 (wrap, no search by key). The
    // wrapping itself is done by R_CR_keywrap_wrap.
    return r_cr_keywrap_init_mode1(obj, data, value);
}
int R_CR_keywrap_unwrap_pkey(R_CR *obj, void *data, int value)
{
    // Also an init only, with word 0: unwrap, no search by key. R_CR_keywrap_unwrap does the work.
    return r_cr_keywrap_init_plain(obj, data, value);
}

int R_CR_keywrap_wrap(R_CR *obj, void *key_obj, unsigned char *out, unsigned int *out_len)
{
    int st = check(obj, R_CR_CLASS_KEY_WRAP);
    if (st)
        return st;
    if (!key_obj || !out_len)
        return R_ERROR_NULL_ARG;
    R_CK_OP op = nullptr;
    // The key object's own type picks the slot, so a kind that fills only one of the two entries
    // answers R_ERROR_NOT_AVAILABLE for the other type of key.
    if ((st = kind_slot(obj, is_secret_key(key_obj) ? R_CK_SLOT_KW_WRAP_SKEY : R_CK_SLOT_KW_WRAP_PKEY, &op)) != 0)
        return st;
    return reinterpret_cast<R_CK_OP_WRAP>(op)(r_ck_obj(obj), key_obj, out, out_len);
}

int R_CR_keywrap_unwrap(R_CR *obj, const unsigned char *in, unsigned int len, void **out_key)
{
    int st = check(obj, R_CR_CLASS_KEY_WRAP);
    if (st)
        return st;
    // out_key is input as well as output: it must already point to a key object, whose type
    // chooses between the secret-key and private-key slots. A null *out_key is refused, since
    // there would be nothing to choose by.
    if (!in || !out_key || !*out_key)
        return R_ERROR_NULL_ARG;
    R_CK_OP op = nullptr;
    if ((st = kind_slot(obj, is_secret_key(*out_key) ? R_CK_SLOT_KW_UNWRAP_SKEY : R_CK_SLOT_KW_UNWRAP_PKEY, &op)) != 0)
        return st;
    return reinterpret_cast<R_CK_OP_UNWRAP>(op)(r_ck_obj(obj), in, len, out_key);
}

}  // extern "C"
