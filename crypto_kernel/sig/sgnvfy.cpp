// The digest-then-sign object (kind 6): a digest operation object and a raw
// signature operation object, both made through the crypto context; the
// message goes to the first and its digest to the second. The PSS base
// algorithms hand the signer the whole message instead: every update is
// kept, so a streamed message is signed in full.
#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_res_int.h"
#include "crypto_kernel/kind/r_ck_kind.h"
#include "crypto_kernel/provider/r_cr_class.h"

#include <new>
#include <vector>

namespace {

// Record flags: 1 hand the digest to the signer as bytes, 2 the signer
// digests the message itself (PSS base), 4 tell the signer the digest
// algorithm.
constexpr uint32_t kRecDigestObj = 1, kRecBuffer = 2, kRecDigestId = 4;
// Handled by set_info in this object and not passed on; it switches between keeping the message
// and digesting it as it arrives.
constexpr int kInfoBuffer = 50003;
constexpr int kInfoAlgId = R_CR_INFO_ID_ALG_ID;
// Used by init to tell the signer the algorithm id of the digest it will receive.
constexpr int kInfoSigDigest = 50005;
// Size of the digest buffers in sign_final and verify_final, and the capacity finish_digest
// announces to the digest object.
constexpr unsigned int kMaxDigest = 64;

// The constant part of an algorithm: ids of the digest and of the raw signature to create, plus
// the flags above. Records live in kAlgs and are reached through the resource item's impl pointer.
struct SgnRecord {
    int32_t digest;
    int32_t raw;
    uint32_t flags;
};

// Per-object state, held in impl_ctx. It owns both sub-objects. msg fills only while buffer is
// set; otherwise the running digest holds the progress.
struct SgnState {
    R_CR *digest = nullptr;
    R_CR *signer = nullptr;
    bool buffer = false;
    bool prepared = false;
    // Stays at NONE until init has succeeded completely, so get_info reports no direction for a
    // half-initialised object.
    int32_t direction = R_CK_SIG_DIR_NONE;
    std::vector<unsigned char> msg;
};

// Null when obj is null or has no state, for example after free_state.
SgnState *state_of(R_KALG *obj)
{
    return obj ? static_cast<SgnState *>(obj->impl_ctx) : nullptr;
}

// Fn must be the exact function type of the slot, as the cast checks nothing. A null result means
// the operation isn't available, which callers report as R_ERROR_INIT_NOT_CALLED.
template <typename Fn>
Fn slot(R_CR *cr, int op_slot)
{
    return reinterpret_cast<Fn>(r_ck_cr_slot(cr, op_slot));
}

// Also serves as the cleanup of a failed new_state, so either sub-object may still be null here.
void free_state(R_KALG *obj)
{
    SgnState *s = state_of(obj);
    if (!s)
        return;
    if (s->digest)
        r_ck_cr_free(s->digest);
    if (s->signer)
        r_ck_cr_free(s->signer);
    // Message bytes that were never finished are wiped before the vector gives its storage back.
    r_mem_cleanse(s->msg.data(), s->msg.size());
    // The state was built with placement new in memory from r_mem_alloc, so the destructor is
    // called by hand and the memory goes back to the same allocator.
    s->~SgnState();
    r_mem_free(s, obj->mem);
    // A second call then finds no state and returns at once.
    obj->impl_ctx = nullptr;
}

int new_state(R_KALG *obj, const R_RES_ITEM *item)
{
    if (!obj || !item || !item->impl)
        return R_ERROR_NULL_ARG;
    const auto *rec = static_cast<const SgnRecord *>(item->impl);
    void *mem = nullptr;
    int st = r_mem_alloc(&mem, sizeof(SgnState), obj->mem, R_MEM_FLAG_ZERO);
    if (st)
        return st;
    auto *s = new (mem) SgnState();
    // Attached before the sub-objects are created, so that free_state can find the state and
    // release it if either creation fails.
    obj->impl_ctx = s;
    s->buffer = (rec->flags & kRecBuffer) != 0;
    // Records with kRecBuffer request their digest with the by-id capability; the others ask for
    // none.
    st = r_ck_sub_cr_new(obj, R_CR_CLASS_DIGEST, rec->digest, s->buffer ? R_CK_CAP_BY_ID : 0, &s->digest);
    if (!st)
        st = r_ck_sub_cr_new(obj, R_CR_CLASS_SIGNATURE, rec->raw, 0, &s->signer);
    if (st)
        free_state(obj);
    return st;
}

const SgnRecord *record_of(R_KALG *obj)
{
    return static_cast<const SgnRecord *>(obj->impl_item->impl);
}

int init(R_KALG *obj, const void *args)
{
    SgnState *s = state_of(obj);
    if (!s)
        return R_ERROR_INVALID_STATE;
    // Drops message bytes left from an earlier use, which would otherwise be signed in front of
    // the new ones.
    s->msg.clear();
    int st = r_ck_cr_desc_init(s->digest, nullptr);
    if (st)
        return st;
    const auto *a = static_cast<const R_CR_INIT_KEYED *>(args);
    if (!a)
        return R_ERROR_NULL_ARG;
    // The signer is initialised from a local copy, so the caller's record isn't handed over for
    // writing.
    R_CR_INIT_KEYED rec = *a;
    // Reset before the signer is touched: if a later step fails, a direction from an earlier init
    // doesn't linger.
    s->direction = R_CK_SIG_DIR_NONE;
    if ((st = r_ck_cr_desc_init(s->signer, &rec)) != 0)
        return st;
    const uint32_t flags = record_of(obj)->flags;
    R_KALG *signer = r_ck_obj(s->signer);
    if (flags & (kRecDigestId | kRecDigestObj | kRecBuffer)) {
        // the signer learns which digest it signs (or computes itself)
        int32_t id = 0;
        // The id is read from the digest object itself rather than from the record, so the signer
        // hears what the object in use reports.
        if ((st = r_ck_cr_get_info(s->digest, kInfoAlgId, &id)) != 0)
            return st;
        st = signer->method->set_info(signer, kInfoSigDigest, &id);
    }
    // Any nonzero mode means signing. This is reached with st 0 only if the signer also accepted
    // the digest id.
    if (!st)
        s->direction = rec.mode ? R_CK_SIG_DIR_SIGN : R_CK_SIG_DIR_VERIFY;
    return st;
}

// Fills both update slots of the table, as feeding the message is the same for signing and
// verifying.
int update(R_KALG *obj, const unsigned char *data, unsigned int len)
{
    SgnState *s = state_of(obj);
    if (!s)
        return R_ERROR_INVALID_STATE;
    // Nothing is digested yet in this mode. The message grows in memory until finish_digest runs
    // over it in one call.
    if (s->buffer) {
        s->msg.insert(s->msg.end(), data, data + len);
        return 0;
    }
    auto fn = slot<R_CK_OP_UPDATE>(s->digest, R_CK_SLOT_UPDATE);
    return fn ? fn(r_ck_obj(s->digest), data, len) : R_ERROR_INIT_NOT_CALLED;
}

// The bytes the signer receives: the digest of what was fed, or (PSS base)
// the digest computed here over the whole kept message.
int finish_digest(SgnState *s, unsigned char *out, unsigned int *len)
{
    *len = kMaxDigest;
    if (s->buffer) {
        auto fn = slot<R_CK_OP_IO>(s->digest, R_CK_SLOT_ONESHOT);
        const int st = fn ? fn(r_ck_obj(s->digest), s->msg.data(), static_cast<unsigned int>(s->msg.size()), out, len)
                          : R_ERROR_INIT_NOT_CALLED;
        // The kept message is wiped whether or not the digest succeeded, so after a failure it has
        // to be fed again from the start.
        r_mem_cleanse(s->msg.data(), s->msg.size());
        s->msg.clear();
        return st;
    }
    auto fn = slot<R_CK_OP_FINAL>(s->digest, R_CK_SLOT_FINAL);
    return fn ? fn(r_ck_obj(s->digest), out, len) : R_ERROR_INIT_NOT_CALLED;
}

// Ends the message: takes its digest and passes that to the signer's one-shot operation. On entry
// *sig_len is handed through to the signer along with sig.
int sign_final(R_KALG *obj, unsigned char *sig, unsigned int *sig_len)
{
    SgnState *s = state_of(obj);
    if (!s || !sig_len)
        return R_ERROR_NULL_ARG;
    // Looked up before the digest is finished, so a signer without this operation leaves the
    // message fed so far intact.
    auto fn = slot<R_CK_OP_IO>(s->signer, R_CK_SLOT_ONESHOT);
    if (!fn)
        return R_ERROR_INIT_NOT_CALLED;
    // With no output buffer this only asks the signer for the size. The digest isn't finished, so
    // the caller can go on and call again with a buffer.
    if (!sig)
        return fn(r_ck_obj(s->signer), nullptr, 0, nullptr, sig_len);
    unsigned char d[kMaxDigest];
    unsigned int dl = 0;
    int st = finish_digest(s, d, &dl);
    if (!st)
        st = fn(r_ck_obj(s->signer), d, dl, sig, sig_len);
    // Readies the digest for another message, after a failure too. The status returned remains
    // that of the signing.
    r_ck_cr_desc_init(s->digest, nullptr);
    return st;
}

// The unnamed data arguments are part of the slot's signature and are ignored; what gets verified
// is the message fed through update. *result reads as failed until the signer writes its own
// verdict, so an early error can't look like a match.
int verify_final(R_KALG *obj, const unsigned char *, unsigned int, const unsigned char *sig, unsigned int sig_len,
                 int *result)
{
    SgnState *s = state_of(obj);
    if (!s || !result)
        return R_ERROR_NULL_ARG;
    *result = R_ERROR_FAILED;
    auto fn = slot<R_CK_OP_VERIFY>(s->signer, R_CK_SLOT_VERIFY_ONESHOT);
    if (!fn)
        return R_ERROR_INIT_NOT_CALLED;
    unsigned char d[kMaxDigest];
    unsigned int dl = 0;
    int st = finish_digest(s, d, &dl);
    if (!st)
        st = fn(r_ck_obj(s->signer), d, dl, sig, sig_len, result);
    r_ck_cr_desc_init(s->digest, nullptr);
    return st;
}

int sign(R_KALG *obj, const unsigned char *data, unsigned int len, unsigned char *sig, unsigned int *sig_len)
{
    // A size query must not feed the data. Otherwise the usual pair of calls, first for the size
    // and then for the signature, would put the message into the digest twice.
    if (sig) {
        const int st = update(obj, data, len);
        if (st)
            return st;
    }
    return sign_final(obj, sig, sig_len);
}

int verify(R_KALG *obj, const unsigned char *data, unsigned int len, const unsigned char *sig, unsigned int sig_len,
           int *result)
{
    // Set here as well as in verify_final, because a failing update returns before verify_final is
    // reached.
    if (result)
        *result = R_ERROR_FAILED;
    const int st = update(obj, data, len);
    return st ? st : verify_final(obj, nullptr, 0, sig, sig_len, result);
}

int get_info(R_KALG *obj, int id, void *out)
{
    SgnState *s = state_of(obj);
    if (!s)
        return R_ERROR_INVALID_STATE;
    if (id == R_CK_INFO_SIG_DIRECTION) {
        if (!out)
            return R_ERROR_NULL_ARG;
        *static_cast<int32_t *>(out) = s->direction;
        return 0;
    }
    // The signer is asked first. Only when it doesn't know the id does the question go to the
    // digest; any other error is returned as it is.
    const int st = r_ck_cr_get_info(s->signer, id, out);
    return st == R_ERROR_BAD_TYPE || st == R_ERROR_NOT_SUPPORTED ? r_ck_cr_get_info(s->digest, id, out) : st;
}

int set_info(R_KALG *obj, int id, const void *value)
{
    SgnState *s = state_of(obj);
    if (!s || !value)
        return R_ERROR_NULL_ARG;
    if (id == kInfoBuffer) {
        // update and finish_digest both look at this flag, so change it before the first update.
        // Switched in mid-message, the bytes already fed would sit in the place finish_digest no
        // longer reads.
        s->buffer = *static_cast<const int32_t *>(value) != 0;
        return 0;
    }
    R_KALG *signer = r_ck_obj(s->signer);
    // Only R_ERROR_NOT_SUPPORTED passes the setting on to the digest. A value the signer rejects
    // for another reason stops here, unlike in get_info, which also falls back on
    // R_ERROR_BAD_TYPE.
    const int st = signer->method->set_info(signer, id, value);
    if (st != R_ERROR_NOT_SUPPORTED)
        return st;
    R_KALG *digest = r_ck_obj(s->digest);
    return digest->method->set_info(digest, id, value);
}

// Shared by every item of the list; what differs between algorithms is the SgnRecord alone. The
// operations are stored under one generic pointer type, so each function's signature must match
// the type its slot is cast back to, and their order is fixed by the slot numbering.
const R_CK_KIND_TABLE kTable = {
    R_CK_KIND_TABLE_V1,
    R_CK_KIND_SIGNATURE,
    new_state,
    free_state,
    nullptr,
    get_info,
    set_info,
    init,
    {reinterpret_cast<R_CK_OP>(&sign), reinterpret_cast<R_CK_OP>(&update), reinterpret_cast<R_CK_OP>(&sign_final),
     reinterpret_cast<R_CK_OP>(&verify), reinterpret_cast<R_CK_OP>(&update), reinterpret_cast<R_CK_OP>(&verify_final),
     nullptr, nullptr},
};

// Answers the two questions asked of an item: its operation table, the same for all, and its own
// SgnRecord. Both are written to out as a const void pointer.
int item_method(const R_RES_ITEM *item, int cmd, void *out)
{
    if (!item || !out)
        return R_ERROR_NULL_ARG;
    switch (cmd) {
    case R_CK_ITEM_CMD_KIND_TABLE: *static_cast<const void **>(out) = &kTable; return 0;
    case R_CK_ITEM_CMD_IMPL_REC: *static_cast<const void **>(out) = item->impl; return 0;
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

// One entry of the list: the public algorithm id, its capability bits and the record behind it. An
// id may appear twice, once per direction, as 65 does with R_CR_DIR_SIGN and R_CR_DIR_VERIFY.
struct SgnAlg {
    int32_t id;
    uint32_t cap;
    SgnRecord rec;
};
constexpr uint32_t kBoth = R_CR_DIR_SIGN | R_CR_DIR_VERIFY;
// Added to the ECDSA and DSA entries; the RSA and X9.31 ones carry direction bits only.
constexpr uint32_t kById = R_CK_CAP_BY_ID;
constexpr uint32_t kBothById = kById | kBoth;
constexpr int32_t kEcdsa = 10204;
// RSA PKCS #1 v1.5 (raw signature 6), the PSS base algorithms (raw
// signature 242), ECDSA with a digest (raw signature 10204) and DSA (116),
// in the list's order.
constexpr SgnAlg kAlgs[] = {
    {8, kBoth, {4, 6, kRecDigestId}},
    {65, R_CR_DIR_SIGN, {64, 6, kRecDigestId}},
    {65, R_CR_DIR_VERIFY, {64, 6, kRecDigestId}},
    {130, kBoth, {162, 6, kRecDigestId}},
    {131, kBoth, {163, 6, kRecDigestId}},
    {132, kBoth, {164, 6, kRecDigestId}},
    {133, kBoth, {165, 6, kRecDigestId}},
    {134, kBoth, {160, 6, kRecDigestId}},
    {135, kBoth, {161, 6, kRecDigestId}},
    // ANSI X9.31 (raw signature 10003)
    {10102, R_CR_DIR_SIGN, {64, 10003, kRecDigestId}},
    {10102, R_CR_DIR_VERIFY, {64, 10003, kRecDigestId}},
    {10103, kBoth, {162, 10003, kRecDigestId}},
    {10104, kBoth, {163, 10003, kRecDigestId}},
    {10105, kBoth, {164, 10003, kRecDigestId}},
    {10117, kBoth, {165, 10003, kRecDigestId}},
    {10122, kBoth, {160, 10003, kRecDigestId}},
    {10123, kBoth, {161, 10003, kRecDigestId}},
    {10106, kBoth, {162, 242, kRecBuffer}},
    {10108, kBoth, {64, 242, kRecBuffer}},
    {10110, kBoth, {163, 242, kRecBuffer}},
    {10112, kBoth, {164, 242, kRecBuffer}},
    {10114, kBoth, {165, 242, kRecBuffer}},
    {10118, kBoth, {160, 242, kRecBuffer}},
    {10120, kBoth, {161, 242, kRecBuffer}},
    {10124, kBoth, {171, 242, kRecBuffer}},
    {10126, kBoth, {172, 242, kRecBuffer}},
    {10128, kBoth, {173, 242, kRecBuffer}},
    {10130, kBoth, {174, 242, kRecBuffer}},
    // PSS with a fixed digest: the digest goes to the PSS signer (242) as
    // the message representative
    {10107, kBoth, {162, 242, kRecDigestObj}},
    {10109, R_CR_DIR_SIGN, {64, 242, kRecDigestObj}},
    {10109, R_CR_DIR_VERIFY, {64, 242, kRecDigestObj}},
    {10111, kBoth, {163, 242, kRecDigestObj}},
    {10113, kBoth, {164, 242, kRecDigestObj}},
    {10115, kBoth, {165, 242, kRecDigestObj}},
    {10119, kBoth, {160, 242, kRecDigestObj}},
    {10121, kBoth, {161, 242, kRecDigestObj}},
    {10125, kBoth, {171, 242, kRecDigestObj}},
    {10127, kBoth, {172, 242, kRecDigestObj}},
    {10129, kBoth, {173, 242, kRecDigestObj}},
    {10131, kBoth, {174, 242, kRecDigestObj}},
    {179, R_CK_CAP_BY_ID | R_CR_DIR_VERIFY, {64, kEcdsa, kRecDigestObj}},
    {179, R_CK_CAP_BY_ID | R_CR_DIR_SIGN, {64, kEcdsa, kRecDigestObj}},
    {233, kBothById, {165, kEcdsa, kRecDigestObj}},
    {234, kBothById, {162, kEcdsa, kRecDigestObj}},
    {235, kBothById, {163, kEcdsa, kRecDigestObj}},
    {236, kBothById, {164, kEcdsa, kRecDigestObj}},
    {247, kBothById, {171, kEcdsa, kRecDigestObj}},
    {248, kBothById, {172, kEcdsa, kRecDigestObj}},
    {249, kBothById, {173, kEcdsa, kRecDigestObj}},
    {250, kBothById, {174, kEcdsa, kRecDigestObj}},
    {10212, kBothById, {160, kEcdsa, kRecDigestObj}},
    {10213, kBothById, {161, kEcdsa, kRecDigestObj}},
    // DSA (raw signature 116) over SHA-1, SHA-2 and SHA-3; found by id too
    {113, kById | R_CR_DIR_VERIFY, {64, 116, kRecDigestId}},
    {113, kById | R_CR_DIR_SIGN, {64, 116, kRecDigestId}},
    {273, kById | kBoth, {165, 116, kRecDigestId}},
    {274, kById | kBoth, {162, 116, kRecDigestId}},
    {275, kById | kBoth, {163, 116, kRecDigestId}},
    {276, kById | kBoth, {164, 116, kRecDigestId}},
    {277, kById | kBoth, {171, 116, kRecDigestId}},
    {278, kById | kBoth, {172, 116, kRecDigestId}},
    {279, kById | kBoth, {173, 116, kRecDigestId}},
    {280, kById | kBoth, {174, 116, kRecDigestId}},
    {10404, kById | kBoth, {160, 116, kRecDigestId}},
    {10405, kById | kBoth, {161, 116, kRecDigestId}},
};

}  // namespace

// Turns kAlgs into resource items and returns a list of pointers to them. Everything has static
// storage, so the caller frees nothing and the pointers stay valid for the life of the program.
extern "C" const R_RES_ITEM *const *r_ck_sgnvfy_res_items(void)
{
    constexpr size_t n = sizeof kAlgs / sizeof kAlgs[0];
    static R_RES_ITEM items[n];
    // One place more than there are items, for the null that ends the list.
    static const R_RES_ITEM *list[n + 1];
    // The initialiser of a function-local static runs once, even if several threads make the first
    // call together, so the arrays are complete before any caller gets the list.
    static const bool built = [] {
        for (size_t i = 0; i < n; ++i) {
            // impl points into kAlgs and isn't a copy; new_state and record_of later read the
            // SgnRecord through it.
            items[i] = {R_RES_TYPE_ALG_IMPL,      kAlgs[i].id, kAlgs[i].cap, 0,
                        &r_res_provider_software, item_method, nullptr,      &kAlgs[i].rec};
            list[i] = &items[i];
        }
        list[n] = nullptr;
        return true;
    }();
    (void)built;
    return list;
}
