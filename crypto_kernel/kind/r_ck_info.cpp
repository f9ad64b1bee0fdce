/*
 * Information providers: the links of the public-key implementation chains,
 * their linking operations and the operation fronts that start a chain
 * operation by operation code. Statuses here are kernel statuses.
 */
#include "crypto_kernel/kind/r_ck_kind.h"

#include "crypto_kernel/core/r_mem_int.h"

#include <cstring>

namespace {

// The operation fronts below call this before operate(), which dereferences the method table
// without a check of its own. A link without a method, or with a method that has no operate entry,
// is answered with R_CK_KERR_NO_ENTRY there.
bool has_operate(const R_CK_PROVIDER *p)
{
    return p->method && p->method->operate;
}

int operate(R_CK_PROVIDER *p, void *req, int code)
{
    return p->method->operate(p, req, code, p->method);
}

}  // namespace

extern "C" {

// The link comes back zeroed, so it has no method and no next yet. It remembers the memory object
// it came from, because r_ck_info_provider_free must return the block to the same one. On failure
// *out is left untouched.
int r_ck_info_provider_new(R_CK_PROVIDER **out, R_MEM *mem)
{
    if (!out)
        return R_CK_KERR_NULL;
    void *p = nullptr;
    const int st = r_mem_alloc(&p, sizeof(R_CK_PROVIDER), mem, R_MEM_FLAG_ZERO);
    if (st)
        return st;
    auto *prov = static_cast<R_CK_PROVIDER *>(p);
    prov->flags = R_CK_PROVIDER_HEAP;
    prov->mem = mem;
    *out = prov;
    return 0;
}

// Releases one link only and does not follow next; r_ck_impl_chain_free does the walking. A link
// without the heap flag is detached, but its storage stays with its owner.
void r_ck_info_provider_free(R_CK_PROVIDER *prov)
{
    if (!prov)
        return;
    if (prov->method && prov->method->lifecycle)
        prov->method->lifecycle(prov, R_CK_LIFECYCLE_DETACH, nullptr, nullptr);
    if (prov->flags & R_CK_PROVIDER_HEAP) {
        // The memory object has to be read out first, since the wipe below clears the field that
        // holds it.
        R_MEM *mem = prov->mem;
        std::memset(prov, 0, sizeof *prov);
        r_mem_free(prov, mem);
    }
}

// Replaces the method, detaching the old one while it is still installed so that it can clean up
// its own state. A method without a lifecycle entry is stored all the same, yet the result is
// R_CK_KERR_NO_ENTRY, so that status does not mean the link is unchanged.
int r_ck_info_provider_set_method(R_CK_PROVIDER *prov, const R_CK_PROVIDER_METHOD *method)
{
    if (!prov)
        return R_CK_KERR_NULL;
    if (prov->method && prov->method->lifecycle)
        prov->method->lifecycle(prov, R_CK_LIFECYCLE_DETACH, nullptr, nullptr);
    prov->method = method;
    if (!method || !method->lifecycle)
        return R_CK_KERR_NO_ENTRY;
    return method->lifecycle(prov, R_CK_LIFECYCLE_ATTACH, nullptr, nullptr);
}

// Takes over next and frees the whole chain that hung there before. Passing the current next again
// would therefore leave the link pointing at freed memory.
int r_ck_info_provider_set_next(R_CK_PROVIDER *prov, R_CK_PROVIDER *next)
{
    if (!prov)
        return R_CK_KERR_NULL;
    r_ck_impl_chain_free(prov->next);
    prov->next = next;
    return 0;
}

// Puts a new link in front of *head, which changes only on success. Unlike its neighbours it
// returns converted statuses, not kernel ones. The method needs a lifecycle entry, because the
// R_CK_KERR_NO_ENTRY from r_ck_info_provider_set_method fails the push.
int r_ck_info_chain_push(R_MEM *mem, R_CK_PROVIDER **head, const R_CK_PROVIDER_METHOD *method)
{
    if (!head)
        return R_ERROR_NULL_ARG;
    R_CK_PROVIDER *p = nullptr;
    int st = r_ck_info_provider_new(&p, mem);
    if (st == 0)
        st = r_ck_info_provider_set_method(p, method);
    if (st) {
        if (p && st == R_CK_KERR_NO_ENTRY)
            p->method = nullptr; /* nothing was attached */
        r_ck_info_provider_free(p);
        return r_mem_error_to_status(st);
    }
    p->next = *head;
    *head = p;
    return 0;
}

// Only the first link that has a get entry is asked, and its answer is final even when it is a
// failure. Links further down are reached only if that entry passes the query on itself.
int r_ck_info_chain_query(R_CK_PROVIDER *prov, int id, int sub_id, void *out)
{
    if (!prov)
        return R_CK_KERR_NULL;
    for (R_CK_PROVIDER *p = prov; p; p = p->next)
        if (p->method && p->method->get)
            return p->method->get(p, id, sub_id, out);
    return R_CK_KERR_NO_ENTRY;
}

// A node is two pointers, the data and then the next node. The block is not zeroed because both
// are written at once. The list stores the data pointer as given.
int ri_list_push(R_MEM *mem, void **head, void *data)
{
    if (!head)
        return R_CK_KERR_NULL;
    void *p = nullptr;
    const int st = r_mem_alloc(&p, 2 * sizeof(void *), mem, 0);
    if (st)
        return st;
    void **node = static_cast<void **>(p);
    node[0] = data;
    node[1] = *head;
    *head = node;
    return 0;
}

int r_ck_info_chain_generate_params(R_CK_PROVIDER *prov, uintptr_t value)
{
    if (!prov)
        return R_CK_KERR_NULL;
    if (!has_operate(prov))
        return R_CK_KERR_NO_ENTRY;
    R_CK_REQ_GEN req;
    std::memset(&req, 0, sizeof req);
    req.words[0] = value;
    return operate(prov, &req, R_CK_OP_GEN_PARAMS);
}

int r_ck_info_chain_check_params(R_CK_PROVIDER *prov, int *result, uintptr_t value)
{
    if (!prov)
        return R_CK_KERR_NULL;
    if (!has_operate(prov))
        return R_CK_KERR_NO_ENTRY;
    R_CK_REQ_CHECK req = {result, value};
    return operate(prov, &req, R_CK_OP_CHECK_PARAMS);
}

// Shared by the agree and sign fronts, which differ only in the operation code. The length goes
// through a local, so *out_len keeps its old value when the operation fails, and out_len may be
// null.
int r_ck_info_chain_run(R_CK_PROVIDER *prov, int code, unsigned char *out, unsigned int *out_len, unsigned int capacity,
                        const unsigned char *in, unsigned int in_len, int flag)
{
    if (!prov)
        return R_CK_KERR_NULL;
    if (!has_operate(prov))
        return R_CK_KERR_NO_ENTRY;
    unsigned int produced = 0;
    R_CK_REQ_OUT req = {out, capacity, &produced, in, in_len, 0, flag};
    const int st = operate(prov, &req, code);
    if (st == 0 && out_len)
        *out_len = produced;
    return st;
}

int r_ck_info_chain_agree(R_CK_PROVIDER *prov, unsigned char *out, unsigned int *out_len, unsigned int capacity,
                          const unsigned char *peer, unsigned int peer_len, int flag)
{
    return r_ck_info_chain_run(prov, R_CK_OP_AGREE, out, out_len, capacity, peer, peer_len, flag);
}

int r_ck_info_chain_sign(R_CK_PROVIDER *prov, unsigned char *out, unsigned int *out_len, unsigned int capacity,
                         const unsigned char *in, unsigned int in_len, int flag)
{
    return r_ck_info_chain_run(prov, R_CK_OP_SIGN, out, out_len, capacity, in, in_len, flag);
}

// A return of 0 does not by itself mean the signature matched; the caller has to read *result. The
// two statuses handled below are turned into success with *result set to 0, while other failures
// pass through.
int r_ck_info_chain_verify(R_CK_PROVIDER *prov, int *result, const unsigned char *sig, unsigned int sig_len,
                           const unsigned char *in, unsigned int in_len, int flag)
{
    if (!prov)
        return R_CK_KERR_NULL;
    if (!has_operate(prov))
        return R_CK_KERR_NO_ENTRY;
    R_CK_REQ_VERIFY req = {sig, sig_len, in, in_len, result, flag};
    const int st = operate(prov, &req, R_CK_OP_VERIFY_SIG);
    /* A signature that cannot be parsed reads as not verified. */
    if (st == 10009 || st == 10013) {
        if (result)
            *result = 0;
        return 0;
    }
    return st;
}

}  // extern "C"
