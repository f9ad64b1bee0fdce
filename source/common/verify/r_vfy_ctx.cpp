/*
 * The verification context, state and chain entries, and the resource items
 * (2200, x) through which they, the path builder, the check runner and the
 * built-in check modules are found.
 */
#include "crypto_kernel/r_ck_seam.h"
#include "r_lib_ctx.h"
#include "source/common/verify/r_vfy_int.h"
#include "source/common/verify/r_vfy_res.h"

#include <new>

namespace {

/* Resource ids of the check modules in the order the runner uses them. */
constexpr unsigned int kModuleOrder[] = {0x80, 0x4, 0x1, 0x200, 0x2, 0x20, 0x40, 0x8, 0x100, 0x10};
// ORed into the supported word only when it is read, so 0x100, 0x40 and 0x1 are reported whichever
// modules the context holds. The stored word keeps nothing but the masks of added modules.
constexpr uint32_t kSupportedExtra = 0x141;
// Setting this bit, through the whole flag word or through group 3, also zeroes the relax word of
// the context.
constexpr uint32_t kStructFields = R_VERIFY_FLAG_STRUCT_FIELDS;

// Takes an R_ITEM and copies its bytes, so the caller's item may go away afterwards. A null item,
// or a length without data, is refused before out is touched; an item of length 0 is accepted and
// gives an empty OID.
bool copy_oid(const void *value, VfyOid *out)
{
    const R_ITEM *item = static_cast<const R_ITEM *>(value);
    if (item == nullptr || (item->len > 0 && item->data == nullptr))
        return false;
    out->der.assign(item->data, item->data + item->len);
    return true;
}

// Replaces the list by a null-terminated array of R_ITEM pointers. The new list is built aside and
// swapped in only when every item has been copied, so a bad item in the middle leaves the old list
// as it was. An array that starts with the terminator empties the list.
int set_oid_list(std::vector<VfyOid> *list, const void *value)
{
    if (value == nullptr)
        return R_ERROR_NULL_ARG;
    std::vector<VfyOid> fresh;
    for (R_ITEM *const *p = static_cast<R_ITEM *const *>(value); *p; ++p) {
        VfyOid o;
        if (!copy_oid(*p, &o))
            return R_ERROR_BAD_DATA;
        fresh.push_back(std::move(o));
    }
    list->swap(fresh);
    return R_ERROR_NONE;
}

// Appends one OID without looking for duplicates. An item that copy_oid refuses is reported as a
// null argument here, whereas set_oid_list reports bad data for the same item.
int add_oid(std::vector<VfyOid> *list, const void *value)
{
    VfyOid o;
    if (!copy_oid(value, &o))
        return R_ERROR_NULL_ARG;
    list->push_back(std::move(o));
    return R_ERROR_NONE;
}

// Presents the list as an R_PTR_STACK without copying the OID bytes: the stack points at the
// slots, the slots at the items, and the items at the bytes inside the list. The view must be
// rebuilt after a change to the list, since growing or swapping it can move or free those bytes.
int view_oid_list(std::vector<VfyOid> &list, VfyOidView *view, void *out)
{
    try {
        // Both arrays get their final size before any address is taken, because a later resize
        // could move the items that the slots point to.
        view->items.resize(list.size());
        view->slots.resize(list.size());
    } catch (const std::bad_alloc &) {
        view->stack = {}; /* never left pointing into a list that has changed */
        return R_ERROR_ALLOC_FAILURE;
    }
    for (size_t i = 0; i < list.size(); ++i) {
        view->items[i] = {static_cast<unsigned int>(list[i].der.size()), list[i].der.data()};
        view->slots[i] = &view->items[i];
    }
    view->stack = {};
    // Capacity equals count, as the slots have no spare room: a list of two policies gives count 2
    // and capacity 2.
    view->stack.count = static_cast<int32_t>(list.size());
    view->stack.capacity = view->stack.count;
    view->stack.data = view->slots.data();
    *static_cast<const R_PTR_STACK **>(out) = &view->stack;
    return R_ERROR_NONE;
}

// Splits one flag word over the five groups by their masks; a bit that lies in no mask is dropped.
// Since this may clear the relax word, a caller that wants both values must set the relax word
// afterwards.
void set_flags(R_VERIFY_CTX *ctx, uint32_t value)
{
    for (int g = 0; g < 5; ++g)
        ctx->groups[g] = value & kVfyGroupMasks[g];
    if (value & kStructFields)
        ctx->relax = 0;
}

}  // namespace

// Joins the five groups back into one word. The masks are applied again because a group set
// through R_VERIFY_CTX_INFO_GROUP is stored as given, and bits outside its own mask must not show
// up as flags of another group.
uint32_t r_vfy_ctx_flags(const R_VERIFY_CTX *ctx)
{
    uint32_t f = 0;
    for (int g = 0; g < 5; ++g)
        f |= ctx->groups[g] & kVfyGroupMasks[g];
    return f;
}

// Overwrites both fields whatever they held, so the last call wins. A caller that wants to keep
// the first failure has to stop or test the status itself.
void r_vfy_state_set_status(R_VERIFY_STATE *state, int32_t status, int32_t index)
{
    state->index = index;
    state->status = status;
}

// Keeps at most one module per mask value. With replace set, the new module takes the old one's
// place in the list, so the running order stays; without it the old module stays and the call
// still succeeds. Only the pointer is stored, so the module must outlive the context and its
// duplicates.
int r_vfy_ctx_add_module(R_VERIFY_CTX *ctx, const R_VERIFY_MODULE *module, int replace)
{
    if (ctx == nullptr || module == nullptr)
        return R_ERROR_NULL_ARG;
    for (const R_VERIFY_MODULE *&m : ctx->modules) {
        // Masks are compared for equality, not overlap: modules with masks 0x1 and 0x3 would both
        // be kept.
        if (m->mask == module->mask) {
            if (replace)
                m = module;
            return R_ERROR_NONE;
        }
    }
    try {
        ctx->modules.push_back(module);
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
    // Reached only for a new mask. A replacement has the same mask as the module it displaces, so
    // the supported word needs no change in that case.
    ctx->supported |= module->mask;
    return R_ERROR_NONE;
}

// The entry starts with the given flags, and R_VERIFY_ENTRY_OWNS among them decides whether
// freeing it deletes its certificate. The context is read only to supply a default when mem is
// null.
int r_vfy_entry_new(R_VERIFY_CTX *ctx, R_MEM *mem, uint32_t flags, R_VERIFY_ENTRY **out)
{
    R_VERIFY_ENTRY *e = new (std::nothrow) R_VERIFY_ENTRY;
    if (e == nullptr)
        return R_ERROR_ALLOC_FAILURE;
    e->flags = flags;
    e->mem = mem != nullptr ? mem : ctx->mem;
    *out = e;
    return R_ERROR_NONE;
}

void r_vfy_entry_free(R_VERIFY_ENTRY *entry)
{
    if (entry == nullptr)
        return;
    // The flag is read at this moment, so changing the entry's flags after the certificate was set
    // also changes who must delete it. The CRL below is released whatever the flags say.
    if (entry->flags & R_VERIFY_ENTRY_OWNS) {
        if (entry->cert != nullptr)
            R_CERT_delete(entry->cert);
    }
    if (entry->crl != nullptr)
        R_CRL_free(entry->crl);
    delete entry;
}

/* ---- implementation records ------------------------------------------------------ */

static int vfy_ctx_new(R_LIB_CTX *lib, const R_RES_ITEM *, R_MEM *mem, R_VERIFY_CTX **out)
{
    if (lib == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    R_VERIFY_CTX *ctx = new (std::nothrow) R_VERIFY_CTX;
    if (ctx == nullptr)
        return R_ERROR_ALLOC_FAILURE;
    // The context holds its own snapshot of the library context and looks up everything later
    // through it. Each exit after this point that does not hand out the context must give the
    // snapshot back.
    int st = R_LIB_CTX_get_snapshot(lib, &ctx->lib);
    if (st != R_ERROR_NONE) {
        delete ctx;
        return st;
    }
    ctx->mem = mem;
    set_flags(ctx, R_VERIFY_FLAGS_DEFAULT);
    // Must come after set_flags, which zeroes the relax word when the struct fields bit is among
    // the flags; the other order could lose this default.
    ctx->relax = R_VERIFY_RELAX_DEFAULT;
    // The lookup order becomes the order of the module list, so a change in kModuleOrder changes
    // the order in which modules are stored. A resource item whose id is not in that array is not
    // picked up here.
    for (unsigned int id : kModuleOrder) {
        const void *impl = nullptr;
        if (R_LIB_CTX_get_resource_impl(ctx->lib, R_VERIFY_RES_TYPE, R_VERIFY_RES_MODULE, id, nullptr, &impl) !=
                R_ERROR_NONE ||
            impl == nullptr)
            continue; /* a module the library context does not hold */
        // Replace is 0, so if two resources carried the same mask, the one that comes first in
        // kModuleOrder would be kept.
        st = r_vfy_ctx_add_module(ctx, static_cast<const R_VERIFY_MODULE *>(impl), 0);
        if (st != R_ERROR_NONE) {
            R_LIB_CTX_delete(ctx->lib);
            delete ctx;
            return st;
        }
    }
    *out = ctx;
    return R_ERROR_NONE;
}

// Drops one reference and destroys the context only with the last one. fetch_sub returns the value
// before the subtraction: 1 means this was the last holder, while 2 leaves one holder and the
// context stays alive.
static int vfy_ctx_free(R_VERIFY_CTX *ctx)
{
    if (ctx == nullptr)
        return R_ERROR_NONE;
    if (ctx->refs.fetch_sub(1) != 1)
        return R_ERROR_NONE;
    R_LIB_CTX_delete(ctx->lib);
    delete ctx;
    return R_ERROR_NONE;
}

// The id fixes the type that out must point to; nothing checks it. Pointers handed out belong to
// the context and carry no reference, so they must not be freed and do not outlast it.
static int vfy_ctx_get_info(R_VERIFY_CTX *ctx, int id, void *out)
{
    if (ctx == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case R_VERIFY_CTX_INFO_LIB_CTX: *static_cast<R_LIB_CTX **>(out) = ctx->lib; return R_ERROR_NONE;
    case R_VERIFY_CTX_INFO_DEPTH: *static_cast<int32_t *>(out) = ctx->depth; return R_ERROR_NONE;
    case R_VERIFY_CTX_INFO_FLAGS: *static_cast<uint32_t *>(out) = r_vfy_ctx_flags(ctx); return R_ERROR_NONE;
    // Hands out the address of the stored pair rather than a copy, so the caller sees later
    // changes to it. The OVERRIDE_FN and OVERRIDE_ARG ids return the two values themselves.
    case R_VERIFY_CTX_INFO_OVERRIDE: *static_cast<R_VERIFY_FN_PAIR **>(out) = &ctx->override_pair; return 0;
    case R_VERIFY_CTX_INFO_OVERRIDE_FN:
        *reinterpret_cast<void (**)(void)>(out) = ctx->override_pair.fn;
        return R_ERROR_NONE;
    case R_VERIFY_CTX_INFO_OVERRIDE_ARG: *static_cast<void **>(out) = ctx->override_pair.arg; return 0;
    // The text is the context's own string and stays valid until the time is set again or the
    // context is destroyed. Null means that no time was set, which differs from an empty text.
    case R_VERIFY_CTX_INFO_TIME:
        *static_cast<const char **>(out) = ctx->has_time ? ctx->time_text.c_str() : nullptr;
        return R_ERROR_NONE;
    case R_VERIFY_CTX_INFO_CALLBACK: *static_cast<R_VERIFY_FN_PAIR **>(out) = &ctx->callback_pair; return 0;
    case R_VERIFY_CTX_INFO_RELAX: *static_cast<uint32_t *>(out) = ctx->relax; return R_ERROR_NONE;
    case R_VERIFY_CTX_INFO_SUPPORTED:
        *static_cast<uint32_t *>(out) = ctx->supported | kSupportedExtra;
        return R_ERROR_NONE;
    case R_VERIFY_CTX_INFO_MAPPING_INHIBIT: *static_cast<int32_t *>(out) = ctx->mapping_inhibit; return 0;
    case R_VERIFY_CTX_INFO_EXPLICIT_POLICY: *static_cast<int32_t *>(out) = ctx->explicit_policy; return 0;
    case R_VERIFY_CTX_INFO_ANY_INHIBIT: *static_cast<int32_t *>(out) = ctx->any_inhibit; return 0;
    case R_VERIFY_CTX_INFO_MEM: *static_cast<R_MEM **>(out) = ctx->mem; return R_ERROR_NONE;
    case R_VERIFY_CTX_INFO_POLICIES:
        /* the view changes with the list only: threads sharing the context read it at once */
        *static_cast<const R_PTR_STACK **>(out) = &ctx->policy_view.stack;
        return R_ERROR_NONE;
    // The caller fills in the index, 0 to 4, before the call. The word comes back as stored,
    // without the masking that the FLAGS id applies.
    case R_VERIFY_CTX_INFO_GROUP: {
        R_VERIFY_GROUP_WORD *g = static_cast<R_VERIFY_GROUP_WORD *>(out);
        if (g->index < 0 || g->index > 4)
            return R_ERROR_BAD_DATA;
        g->word = ctx->groups[g->index];
        return R_ERROR_NONE;
    }
    default: return r_vfy_ocsp_ctx_get(ctx->ocsp, id, out);
    }
}

static int vfy_ctx_set_info(R_VERIFY_CTX *ctx, int id, const void *value)
{
    if (ctx == nullptr)
        return R_ERROR_NULL_ARG;
    // A shared context is frozen. Each state holds a reference, so settings can change only while
    // no state exists and there is a single holder; this is what lets threads read the context and
    // its policy view without a lock.
    if (ctx->refs.load() > 1)
        return R_ERROR_DENIED;
    /* ids whose value may be null */
    switch (id) {
    case R_VERIFY_CTX_INFO_TIME:
        /* the caller's text is copied: a pointer kept beyond the call would dangle */
        if (value == nullptr) {
            ctx->has_time = false;
            ctx->time_text.clear();
        } else {
            ctx->time_text = static_cast<const char *>(value);
            ctx->has_time = true;
        }
        return R_ERROR_NONE;
    case R_VERIFY_CTX_INFO_OVERRIDE_ARG: ctx->override_pair.arg = const_cast<void *>(value); return 0;
    // The function pointer itself is passed as the value, not the address of one. The OVERRIDE id
    // below differs: it takes the address of a whole pair and copies it.
    case R_VERIFY_CTX_INFO_OVERRIDE_FN:
        ctx->override_pair.fn = reinterpret_cast<void (*)(void)>(const_cast<void *>(value));
        return R_ERROR_NONE;
    // The OCSP ids are passed on before the null test, so r_vfy_ocsp_ctx_set decides for itself
    // what a null value means.
    case R_VERIFY_CTX_INFO_OCSP_TRANSPORT:
    case R_VERIFY_CTX_INFO_OCSP_REQUESTOR:
    case R_VERIFY_CTX_INFO_OCSP_SIGN_KEY:
    case R_VERIFY_CTX_INFO_OCSP_REQ_CERTS:
    case R_VERIFY_CTX_INFO_OCSP_LOCATION:
    case R_VERIFY_CTX_INFO_CRYPTO:
    case R_VERIFY_CTX_INFO_OCSP_SIG_ALGS:
    case R_VERIFY_CTX_INFO_OCSP_CHECK_MODE:
    case R_VERIFY_CTX_INFO_OCSP_MAX_AGE:
    case R_VERIFY_CTX_INFO_OCSP_CHECK: return r_vfy_ocsp_ctx_set(ctx->ocsp, id, value);
    default: break;
    }
    // From here on the value is dereferenced for each known id, so null is refused once for all of
    // them.
    if (value == nullptr)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case R_VERIFY_CTX_INFO_DEPTH: ctx->depth = *static_cast<const int32_t *>(value); return R_ERROR_NONE;
    case R_VERIFY_CTX_INFO_FLAGS: set_flags(ctx, *static_cast<const uint32_t *>(value)); return R_ERROR_NONE;
    case R_VERIFY_CTX_INFO_OVERRIDE: ctx->override_pair = *static_cast<const R_VERIFY_FN_PAIR *>(value); return 0;
    case R_VERIFY_CTX_INFO_CALLBACK: ctx->callback_pair = *static_cast<const R_VERIFY_FN_PAIR *>(value); return 0;
    // EV policies can only be appended; no id of this function replaces or empties that list.
    case R_VERIFY_CTX_INFO_EV_POLICY: return add_oid(&ctx->ev_policies, value);
    // Replace is 1, so a caller's module displaces a built-in one with the same mask and keeps its
    // position. A module with a new mask goes to the end of the list.
    case R_VERIFY_CTX_INFO_MODULE: return r_vfy_ctx_add_module(ctx, static_cast<const R_VERIFY_MODULE *>(value), 1);
    case R_VERIFY_CTX_INFO_RELAX: ctx->relax = *static_cast<const uint32_t *>(value); return R_ERROR_NONE;
    case R_VERIFY_CTX_INFO_POLICIES:
    case R_VERIFY_CTX_INFO_ADD_POLICY: {
        int st =
            id == R_VERIFY_CTX_INFO_POLICIES ? set_oid_list(&ctx->policies, value) : add_oid(&ctx->policies, value);
        const R_PTR_STACK *view = nullptr;
        // The view is rebuilt in the same call as the list, so readers never have to write to it.
        // When the list call fails the list is unchanged and the old view still fits; when the
        // rebuild fails the list has changed but the view is left empty.
        if (st == R_ERROR_NONE)
            st = view_oid_list(ctx->policies, &ctx->policy_view, &view);
        return st;
    }
    case R_VERIFY_CTX_INFO_MAPPING_INHIBIT: ctx->mapping_inhibit = *static_cast<const int32_t *>(value); return 0;
    case R_VERIFY_CTX_INFO_EXPLICIT_POLICY: ctx->explicit_policy = *static_cast<const int32_t *>(value); return 0;
    case R_VERIFY_CTX_INFO_ANY_INHIBIT: ctx->any_inhibit = *static_cast<const int32_t *>(value); return 0;
    // The word is stored unmasked, and r_vfy_ctx_flags filters it on reading.
    case R_VERIFY_CTX_INFO_GROUP: {
        const R_VERIFY_GROUP_WORD *g = static_cast<const R_VERIFY_GROUP_WORD *>(value);
        if (g->index < 0 || g->index > 4)
            return R_ERROR_BAD_DATA;
        ctx->groups[g->index] = g->word;
        // The struct fields bit counts only in group 3. The same bit written to group 0, say,
        // leaves the relax word alone.
        if (g->index == 3 && (g->word & kStructFields))
            ctx->relax = 0;
        return R_ERROR_NONE;
    }
    default: return R_ERROR_BAD_VALUE;
    }
}

static int vfy_ctx_up_ref(R_VERIFY_CTX *ctx, int cmd)
{
    if (ctx == nullptr)
        return R_ERROR_NULL_ARG;
    // The command 1, add a reference, is the only one supported.
    if (cmd != 1)
        return R_ERROR_NOT_SUPPORTED;
    ctx->refs.fetch_add(1);
    return R_ERROR_NONE;
}

// Makes an independent context with the same settings. As it has its own reference count, it can
// be changed even while the source is frozen by its states; the module pointers are shared, the
// lists and texts are copied.
static int vfy_ctx_dup(R_VERIFY_CTX *src, R_MEM *mem, R_VERIFY_CTX **out)
{
    if (src == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    R_VERIFY_CTX *c = new (std::nothrow) R_VERIFY_CTX;
    if (c == nullptr)
        return R_ERROR_ALLOC_FAILURE;
    // Taken before the copying starts, so the handler below can rely on the snapshot being there
    // to give back.
    const int st = R_LIB_CTX_get_snapshot(src->lib, &c->lib);
    if (st != R_ERROR_NONE) {
        delete c;
        return st;
    }
    try {
        c->mem = mem != nullptr ? mem : src->mem;
        for (int g = 0; g < 5; ++g)
            c->groups[g] = src->groups[g];
        c->depth = src->depth;
        c->override_pair = src->override_pair;
        c->callback_pair = src->callback_pair;
        c->has_time = src->has_time;
        c->time_text = src->time_text;
        c->modules = src->modules;
        c->supported = src->supported;
        c->ev_policies = src->ev_policies;
        c->relax = src->relax;
        c->policies = src->policies;
        const R_PTR_STACK *view = nullptr;
        // The source's view cannot be copied, as its pointers lead into the source's list; a new
        // one is built over the copied list. Its failure is thrown to share the cleanup with the
        // copies above.
        if (view_oid_list(c->policies, &c->policy_view, &view) != R_ERROR_NONE)
            throw std::bad_alloc();
        c->mapping_inhibit = src->mapping_inhibit;
        c->explicit_policy = src->explicit_policy;
        c->any_inhibit = src->any_inhibit;
        c->ocsp = src->ocsp;
    } catch (const std::bad_alloc &) {
        R_LIB_CTX_delete(c->lib);
        delete c;
        return R_ERROR_ALLOC_FAILURE;
    }
    *out = c;
    return R_ERROR_NONE;
}

static int vfy_state_new(R_VERIFY_CTX *ctx, const R_RES_ITEM *, R_MEM *mem, R_VERIFY_STATE **out)
{
    if (ctx == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    R_VERIFY_STATE *s = new (std::nothrow) R_VERIFY_STATE;
    if (s == nullptr)
        return R_ERROR_ALLOC_FAILURE;
    // The state gets its own copy of the policies, and of the three policy counters below, so its
    // setters affect this one verification and not the context.
    try {
        s->policies = ctx->policies;
    } catch (const std::bad_alloc &) {
        delete s;
        return R_ERROR_ALLOC_FAILURE;
    }
    s->ctx = ctx;
    s->mem = mem != nullptr ? mem : ctx->mem;
    s->mapping_inhibit = ctx->mapping_inhibit;
    s->explicit_policy = ctx->explicit_policy;
    s->any_inhibit = ctx->any_inhibit;
    // The reference is taken only after the last step that can fail, so the error exits above need
    // not release it. From now on the context cannot be changed until the state is freed.
    vfy_ctx_up_ref(ctx, 1);
    *out = s;
    return R_ERROR_NONE;
}

// Releases all that the state holds. Entries delete their own certificates when flagged to, and
// the taken and presented lists are deleted in full, so one certificate handle must not be owned
// in two of these places.
static int vfy_state_free(R_VERIFY_STATE *s)
{
    if (s == nullptr)
        return R_ERROR_NONE;
    for (R_VERIFY_ENTRY *e : s->entries)
        r_vfy_entry_free(e);
    for (R_CERT *c : s->taken)
        R_CERT_delete(c);
    for (R_CERT *c : s->presented)
        R_CERT_delete(c);
    if (s->store != nullptr)
        R_CERT_STORE_CTX_free(s->store);
    // The tree is freed by the function stored along with it; a tree without such a function is
    // left alone.
    if (s->policy_tree != nullptr && s->policy_tree_free != nullptr)
        s->policy_tree_free(s->policy_tree);
    // The context pointer is saved before the state is deleted, and its reference is dropped last.
    // This may destroy the context if the caller has already released its own reference.
    R_VERIFY_CTX *ctx = s->ctx;
    delete s;
    return vfy_ctx_free(ctx);
}

static int vfy_state_get_info(R_VERIFY_STATE *s, int id, void *out)
{
    if (s == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case R_VERIFY_STATE_INFO_CTX: *static_cast<R_VERIFY_CTX **>(out) = s->ctx; return 0;
    case R_VERIFY_STATE_INFO_APP: *static_cast<R_VERIFY_APP *>(out) = s->app; return 0;
    case R_VERIFY_STATE_INFO_KIND: *static_cast<int32_t *>(out) = s->app.kind; return 0;
    case R_VERIFY_STATE_INFO_DATA: *static_cast<void **>(out) = s->app.data; return 0;
    case R_VERIFY_STATE_INFO_OWNER: *static_cast<void **>(out) = s->app.owner; return 0;
    case R_VERIFY_STATE_INFO_INDEX: *static_cast<int32_t *>(out) = s->index; return 0;
    case R_VERIFY_STATE_INFO_STATUS: *static_cast<int32_t *>(out) = s->status; return 0;
    case R_VERIFY_STATE_INFO_ENTRY_COUNT:
        *static_cast<int32_t *>(out) = static_cast<int32_t>(s->entries.size());
        return 0;
    case R_VERIFY_STATE_INFO_ENTRY: {
        R_VERIFY_ENTRY_AT *at = static_cast<R_VERIFY_ENTRY_AT *>(out);
        const int32_t n = static_cast<int32_t>(s->entries.size());
        // An index equal to the count is accepted and gives a null entry. With three entries, 0 to
        // 2 return entries, 3 returns null with success, and -1 or 4 is an error, so a loop may
        // run until it meets null.
        if (at->index < 0 || at->index > n)
            return R_ERROR_BAD_VALUE;
        at->entry = at->index == n ? nullptr : s->entries[static_cast<size_t>(at->index)];
        return 0;
    }
    case R_VERIFY_STATE_INFO_EV: *static_cast<int32_t *>(out) = (s->outcome & R_VERIFY_OUTCOME_EV) ? 1 : 0; return 0;
    case R_VERIFY_STATE_INFO_MAPPING_INHIBIT: *static_cast<int32_t *>(out) = s->mapping_inhibit; return 0;
    case R_VERIFY_STATE_INFO_EXPLICIT_POLICY: *static_cast<int32_t *>(out) = s->explicit_policy; return 0;
    case R_VERIFY_STATE_INFO_ANY_INHIBIT: *static_cast<int32_t *>(out) = s->any_inhibit; return 0;
    // Unlike the context, the state rebuilds its view on every read, because its setters do not
    // touch it. A stack fetched earlier must be fetched again after the policies change, and a
    // read counts as a write when threads are involved.
    case R_VERIFY_STATE_INFO_POLICIES: return view_oid_list(s->policies, &s->policy_view, out);
    case R_VERIFY_STATE_INFO_POLICY_TREE: *static_cast<void **>(out) = s->policy_tree; return 0;
    case R_VERIFY_STATE_INFO_PAIRED:
        *static_cast<int32_t *>(out) = (s->outcome & R_VERIFY_OUTCOME_PAIRED) ? 1 : 0;
        return 0;
    case R_VERIFY_STATE_INFO_PROFILE:
        *static_cast<int32_t *>(out) = (s->outcome & R_VERIFY_OUTCOME_PROFILE) ? 1 : 0;
        return 0;
    case R_VERIFY_STATE_INFO_MEM: *static_cast<R_MEM **>(out) = s->mem; return 0;
    case R_VERIFY_STATE_INFO_OUTCOME: *static_cast<uint32_t *>(out) = s->outcome; return 0;
    case R_VERIFY_STATE_INFO_OCSP_PROVIDER: *static_cast<R_VERIFY_OCSP_PROVIDER_FN *>(out) = s->ocsp_provider; return 0;
    // A location set on the context wins over the one kept in the state; null means that neither
    // has one.
    case R_VERIFY_STATE_INFO_OCSP_LOCATION:
        *static_cast<const char **>(out) = s->ctx->ocsp.has_location ? s->ctx->ocsp.location.c_str()
                                           : s->has_ocsp_location    ? s->ocsp_location.c_str()
                                                                     : nullptr;
        return 0;
    default: return R_ERROR_BAD_VALUE;
    }
}

static int vfy_state_set_info(R_VERIFY_STATE *s, int id, const void *value)
{
    if (s == nullptr)
        return R_ERROR_NULL_ARG;
    // These three ids store the value itself, so null is valid and clears the field. The ids of
    // the second switch read through the pointer instead.
    switch (id) {
    case R_VERIFY_STATE_INFO_DATA: s->app.data = const_cast<void *>(value); return 0;
    case R_VERIFY_STATE_INFO_OCSP_PROVIDER:
        s->ocsp_provider = reinterpret_cast<R_VERIFY_OCSP_PROVIDER_FN>(const_cast<void *>(value));
        return 0;
    case R_VERIFY_STATE_INFO_OWNER: s->app.owner = const_cast<void *>(value); return 0;
    default: break;
    }
    if (value == nullptr)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case R_VERIFY_STATE_INFO_APP: s->app = *static_cast<const R_VERIFY_APP *>(value); return 0;
    case R_VERIFY_STATE_INFO_KIND: s->app.kind = *static_cast<const int32_t *>(value); return 0;
    case R_VERIFY_STATE_INFO_INDEX: s->index = *static_cast<const int32_t *>(value); return 0;
    case R_VERIFY_STATE_INFO_STATUS: s->status = *static_cast<const int32_t *>(value); return 0;
    case R_VERIFY_STATE_INFO_POLICIES: return set_oid_list(&s->policies, value);
    case R_VERIFY_STATE_INFO_ADD_POLICY: return add_oid(&s->policies, value);
    case R_VERIFY_STATE_INFO_MAPPING_INHIBIT: s->mapping_inhibit = *static_cast<const int32_t *>(value); return 0;
    case R_VERIFY_STATE_INFO_EXPLICIT_POLICY: s->explicit_policy = *static_cast<const int32_t *>(value); return 0;
    case R_VERIFY_STATE_INFO_ANY_INHIBIT: s->any_inhibit = *static_cast<const int32_t *>(value); return 0;
    default: return R_ERROR_BAD_VALUE;
    }
}

static int vfy_entry_get_info(R_VERIFY_ENTRY *e, int id, void *out)
{
    if (e == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case R_VERIFY_ENTRY_INFO_CERT: *static_cast<R_CERT **>(out) = e->cert; return 0;
    case R_VERIFY_ENTRY_INFO_SLOT2: *static_cast<void **>(out) = e->slot2; return 0;
    case R_VERIFY_ENTRY_INFO_SLOT3: *static_cast<void **>(out) = e->slot3; return 0;
    case R_VERIFY_ENTRY_INFO_FLAGS: *static_cast<uint32_t *>(out) = e->flags; return 0;
    case R_VERIFY_ENTRY_INFO_STATUS: *static_cast<int32_t *>(out) = e->status; return 0;
    case R_VERIFY_ENTRY_INFO_CRL: *static_cast<R_CRL **>(out) = e->crl; return 0;
    case R_VERIFY_ENTRY_INFO_MEM: *static_cast<R_MEM **>(out) = e->mem; return 0;
    case R_VERIFY_ENTRY_INFO_COUNTER: *static_cast<int32_t *>(out) = e->counter; return 0;
    default: return R_ERROR_BAD_VALUE;
    }
}

static int vfy_entry_set_info(R_VERIFY_ENTRY *e, int id, const void *value)
{
    if (e == nullptr)
        return R_ERROR_NULL_ARG;
    const bool owns = (e->flags & R_VERIFY_ENTRY_OWNS) != 0;
    switch (id) {
    case R_VERIFY_ENTRY_INFO_CERT:
        // The old certificate is deleted only if the entry owns it, and not when the same pointer
        // is set again, which would leave the entry with a deleted certificate. No reference is
        // taken on the new one: an owning entry takes it over.
        if (owns && e->cert != nullptr && e->cert != value)
            R_CERT_delete(e->cert);
        e->cert = static_cast<R_CERT *>(const_cast<void *>(value));
        return 0;
    case R_VERIFY_ENTRY_INFO_SLOT2: e->slot2 = const_cast<void *>(value); return 0;
    case R_VERIFY_ENTRY_INFO_SLOT3: e->slot3 = const_cast<void *>(value); return 0;
    case R_VERIFY_ENTRY_INFO_CRL:
        /* the entry always holds one reference of its companion */
        if (e->crl != nullptr && e->crl != value)
            R_CRL_free(e->crl);
        // The pointer is stored without taking a reference, so the caller's reference passes to
        // the entry, which releases it when replaced or freed. Setting null just drops the old
        // CRL.
        e->crl = static_cast<R_CRL *>(const_cast<void *>(value));
        return 0;
    default: break;
    }
    if (value == nullptr)
        return R_ERROR_NULL_ARG;
    switch (id) {
    // Replaces the whole word, including R_VERIFY_ENTRY_OWNS. To change another bit, read the
    // flags first and write them back, or the ownership of the certificate changes too.
    case R_VERIFY_ENTRY_INFO_FLAGS: e->flags = *static_cast<const uint32_t *>(value); return 0;
    case R_VERIFY_ENTRY_INFO_STATUS: e->status = *static_cast<const int32_t *>(value); return 0;
    case R_VERIFY_ENTRY_INFO_COUNTER: e->counter = *static_cast<const int32_t *>(value); return 0;
    default: return R_ERROR_BAD_VALUE;
    }
}

extern "C" {

// R_VERIFY_CTX_new reaches the context code through this table, while the other public context
// calls below use the static functions directly. A different implementation in the resource list
// therefore changes only creation for those callers, and its contexts must have the same layout.
const R_VERIFY_CTX_IMPL r_vfy_ctx_impl = {
    2, vfy_ctx_new, vfy_ctx_free, vfy_ctx_get_info, vfy_ctx_set_info, vfy_ctx_up_ref, vfy_ctx_dup};
const R_VERIFY_STATE_IMPL r_vfy_state_impl = {1, vfy_state_new, vfy_state_free, vfy_state_get_info, vfy_state_set_info};
const R_VERIFY_ENTRY_IMPL r_vfy_entry_impl = {1, vfy_entry_get_info, vfy_entry_set_info};
const R_VERIFY_BUILDER_IMPL r_vfy_builder_impl = {1, r_vfy_build_path};
const R_VERIFY_RUNNER_IMPL r_vfy_runner_impl = {1, r_vfy_run_checks};

// In C++ a const object at namespace scope is local to its source file unless declared extern
// before, so a new item also needs an extern declaration in a header to be usable in a resource
// list.
#define VFY_ITEM(name, sub, id, impl)                                                         \
    const R_RES_ITEM name = {R_VERIFY_RES_TYPE,         sub,     id,  0, &r_res_provider_vks, \
                             r_res_item_method_default, nullptr, impl}

VFY_ITEM(r_vfy_ctx_item, R_VERIFY_RES_CTX, 0, &r_vfy_ctx_impl);
VFY_ITEM(r_vfy_state_item, R_VERIFY_RES_STATE, 0, &r_vfy_state_impl);
VFY_ITEM(r_vfy_entry_item, R_VERIFY_RES_ENTRY, 0, &r_vfy_entry_impl);
VFY_ITEM(r_vfy_builder_item, R_VERIFY_RES_BUILDER, 0, &r_vfy_builder_impl);
VFY_ITEM(r_vfy_runner_item, R_VERIFY_RES_RUNNER, 0, &r_vfy_runner_impl);
// The ids of module items must match entries of kModuleOrder, which is how vfy_ctx_new finds them.
VFY_ITEM(r_vfy_signature_item, R_VERIFY_RES_MODULE, 0x80, &r_vfy_module_signature);
VFY_ITEM(r_vfy_ext_item, R_VERIFY_RES_MODULE, 0x4, &r_vfy_module_ext);
VFY_ITEM(r_vfy_crl_item, R_VERIFY_RES_MODULE, 0x1, &r_vfy_module_crl);
VFY_ITEM(r_vfy_validity_item, R_VERIFY_RES_MODULE, 0x200, &r_vfy_module_validity);

/* ---- public calls ------------------------------------------------------------------ */

int R_VERIFY_CTX_new(R_LIB_CTX *lib_ctx, R_MEM *mem, R_VERIFY_CTX **out)
{
    if (lib_ctx == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    const R_RES_ITEM *item = nullptr;
    int st = R_LIB_CTX_get_resource(lib_ctx, R_VERIFY_RES_TYPE, R_VERIFY_RES_CTX, 0, nullptr, &item);
    if (st != R_ERROR_NONE)
        return st;
    const R_VERIFY_CTX_IMPL *impl = static_cast<const R_VERIFY_CTX_IMPL *>(item->impl);
    if (impl == nullptr || impl->ctx_new == nullptr)
        return R_ERROR_NOT_SUPPORTED;
    return impl->ctx_new(lib_ctx, item, mem, out);
}

int R_VERIFY_CTX_free(R_VERIFY_CTX *ctx)
{
    return vfy_ctx_free(ctx);
}
int R_VERIFY_CTX_up_ref(R_VERIFY_CTX *ctx)
{
    return vfy_ctx_up_ref(ctx, 1);
}
int R_VERIFY_CTX_dup(R_VERIFY_CTX *ctx, R_MEM *mem, R_VERIFY_CTX **out)
{
    return vfy_ctx_dup(ctx, mem, out);
}
int R_VERIFY_CTX_get_info(R_VERIFY_CTX *ctx, int id, void *out)
{
    return vfy_ctx_get_info(ctx, id, out);
}
int R_VERIFY_CTX_set_info(R_VERIFY_CTX *ctx, int id, const void *value)
{
    return vfy_ctx_set_info(ctx, id, value);
}
// Goes through the general setter, so it is refused with R_ERROR_DENIED while the context is
// shared.
int R_VERIFY_CTX_set_flags(R_VERIFY_CTX *ctx, uint32_t flags)
{
    return vfy_ctx_set_info(ctx, R_VERIFY_CTX_INFO_FLAGS, &flags);
}
int R_VERIFY_CTX_get_flags(R_VERIFY_CTX *ctx, uint32_t *out)
{
    return vfy_ctx_get_info(ctx, R_VERIFY_CTX_INFO_FLAGS, out);
}
int R_VERIFY_CTX_get_override(R_VERIFY_CTX *ctx, R_VERIFY_FN_PAIR **out)
{
    return vfy_ctx_get_info(ctx, R_VERIFY_CTX_INFO_OVERRIDE, out);
}

int R_VERIFY_STATE_new(R_VERIFY_CTX *ctx, R_MEM *mem, R_VERIFY_STATE **out)
{
    if (ctx == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    const R_RES_ITEM *item = nullptr;
    // Looks in the snapshot held by the context, not in the library context the caller first
    // passed in.
    int st = R_LIB_CTX_get_resource(ctx->lib, R_VERIFY_RES_TYPE, R_VERIFY_RES_STATE, 0, nullptr, &item);
    if (st != R_ERROR_NONE)
        return st;
    const R_VERIFY_STATE_IMPL *impl = static_cast<const R_VERIFY_STATE_IMPL *>(item->impl);
    if (impl == nullptr || impl->state_new == nullptr)
        return R_ERROR_NOT_SUPPORTED;
    return impl->state_new(ctx, item, mem, out);
}

int R_VERIFY_STATE_free(R_VERIFY_STATE *state)
{
    return vfy_state_free(state);
}

int R_VERIFY_STATE_set_app(R_VERIFY_STATE *state, int kind, void *data, void *owner)
{
    if (state == nullptr)
        return R_ERROR_NULL_ARG;
    // Replaces kind, data and owner together. The two pointers are stored as they are, so what
    // they point to must stay valid as long as it is used through the state.
    state->app = {kind, data, owner};
    return R_ERROR_NONE;
}

// Finds the path builder and lets it work on the state. An empty set of certificates may be given
// as a null array with count 0; a null array with a positive count, or a negative count, is
// refused.
int R_VERIFY_STATE_run(R_VERIFY_STATE *state, R_CERT_STORE_CTX *store, R_CERT *const *certs, int count, int mode)
{
    if (state == nullptr || (certs == nullptr && count > 0) || count < 0)
        return R_ERROR_NULL_ARG;
    const void *impl = nullptr;
    int st = R_LIB_CTX_get_resource_impl(state->ctx->lib, R_VERIFY_RES_TYPE, R_VERIFY_RES_BUILDER, 0, nullptr, &impl);
    if (st != R_ERROR_NONE)
        return st;
    const R_VERIFY_BUILDER_IMPL *b = static_cast<const R_VERIFY_BUILDER_IMPL *>(impl);
    if (b == nullptr || b->build == nullptr)
        return R_ERROR_NOT_SUPPORTED;
    st = b->build(state, store, certs, count, mode);
    // Remembers a failure of the builder itself in the state. The lookup errors above return
    // earlier and do not set the mark, and a later successful build does not clear it here.
    if (st != R_ERROR_NONE)
        state->build_failed = true;
    return st;
}

int R_VERIFY_STATE_get_result(R_VERIFY_STATE *state, int *ok)
{
    if (state == nullptr || ok == nullptr)
        return R_ERROR_NULL_ARG;
    const void *impl = nullptr;
    int st = R_LIB_CTX_get_resource_impl(state->ctx->lib, R_VERIFY_RES_TYPE, R_VERIFY_RES_RUNNER, 0, nullptr, &impl);
    if (st != R_ERROR_NONE)
        return st;
    const R_VERIFY_RUNNER_IMPL *r = static_cast<const R_VERIFY_RUNNER_IMPL *>(impl);
    if (r == nullptr || r->run == nullptr)
        return R_ERROR_NOT_SUPPORTED;
    // Only the runner writes ok; when the lookup fails or there is no run function, the caller's
    // variable keeps its old value, so the return code must be tested first.
    return r->run(state, ok, nullptr, nullptr);
}

int R_VERIFY_STATE_get_info(R_VERIFY_STATE *state, int id, void *out)
{
    return vfy_state_get_info(state, id, out);
}
int R_VERIFY_STATE_set_info(R_VERIFY_STATE *state, int id, const void *value)
{
    return vfy_state_set_info(state, id, value);
}
int R_VERIFY_STATE_get_status(R_VERIFY_STATE *state, int32_t *out)
{
    return vfy_state_get_info(state, R_VERIFY_STATE_INFO_STATUS, out);
}
int R_VERIFY_STATE_get_ctx(R_VERIFY_STATE *state, R_VERIFY_CTX **out)
{
    return vfy_state_get_info(state, R_VERIFY_STATE_INFO_CTX, out);
}
int R_VERIFY_STATE_get_entry_count(R_VERIFY_STATE *state, int32_t *out)
{
    return vfy_state_get_info(state, R_VERIFY_STATE_INFO_ENTRY_COUNT, out);
}
int R_VERIFY_STATE_get_entry(R_VERIFY_STATE *state, int index, R_VERIFY_ENTRY **out)
{
    if (out == nullptr)
        return R_ERROR_NULL_ARG;
    R_VERIFY_ENTRY_AT at = {index, nullptr};
    const int st = vfy_state_get_info(state, R_VERIFY_STATE_INFO_ENTRY, &at);
    // The caller's pointer is written only on success. Success may still mean a null entry, when
    // the index equals the entry count.
    if (st == R_ERROR_NONE)
        *out = at.entry;
    return st;
}

int R_VERIFY_ENTRY_get_info(R_VERIFY_ENTRY *entry, int id, void *out)
{
    return vfy_entry_get_info(entry, id, out);
}
int R_VERIFY_ENTRY_set_info(R_VERIFY_ENTRY *entry, int id, const void *value)
{
    return vfy_entry_set_info(entry, id, value);
}
int R_VERIFY_ENTRY_get_flags(R_VERIFY_ENTRY *entry, uint32_t *out)
{
    return vfy_entry_get_info(entry, R_VERIFY_ENTRY_INFO_FLAGS, out);
}
int R_VERIFY_ENTRY_get_status(R_VERIFY_ENTRY *entry, int32_t *out)
{
    return vfy_entry_get_info(entry, R_VERIFY_ENTRY_INFO_STATUS, out);
}
int R_VERIFY_ENTRY_get_cert(R_VERIFY_ENTRY *entry, R_MEM *mem, int flags, R_CERT **out)
{
    if (entry == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    // Exactly one of the two bits must be set; both or neither ends in R_ERROR_BAD_VALUE. Other
    // bits are ignored.
    const int sel = flags & (R_VERIFY_CERT_COPY | R_VERIFY_CERT_REF);
    // Lends the entry's own pointer without a reference, so the caller must not delete it. An
    // entry without a certificate gives null with success, while the copy below reports
    // R_ERROR_NOT_FOUND.
    if (sel == R_VERIFY_CERT_REF) {
        *out = entry->cert;
        return R_ERROR_NONE;
    }
    if (sel == R_VERIFY_CERT_COPY) {
        if (entry->cert == nullptr)
            return R_ERROR_NOT_FOUND;
        return R_CERT_dup_ef(entry->cert, mem != nullptr ? mem : entry->mem, 0, out);
    }
    return R_ERROR_BAD_VALUE;
}

}  // extern "C"
