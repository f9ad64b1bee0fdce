// Error texts of the TLS library, its extensions and its socket layer: the
// process-wide registry the error printer reads, the registration done by
// R_SSL_library_init, and the small error-queue services of the library.

#include <atomic>
#include <new>
#include <unordered_map>

#include "crypto_kernel/r_ck_seam.h"
#include "r_ssl_err.h"
#include "source/tlsk/ssl/ssl_int.h"

namespace {

#include "source/tlsk/ssl/ssl_err_tables.inc"

constexpr int kRegistrySlot = 6;
constexpr int kLockRegistry = 11;
constexpr int kLockCommonTables = 12;

// Spreads the library, function and reason fields over the buckets.
struct CodeHash {
    size_t operator()(uint32_t c) const
    {
        uint32_t h = c ^ ((c >> 12) & 0xfffu) ^ (c >> 24);
        return h + 257u * (h % 19u);
    }
};

using Registry = std::unordered_map<uint32_t, const char *, CodeHash>;

void registry_free(void *p)
{
    delete static_cast<Registry *>(p);
}

void *registry_make()
{
    return new (std::nothrow) Registry();
}

Registry *registry_get(bool create)
{
    if (!create)
        return static_cast<Registry *>(r_state_get_slot(kRegistrySlot));
    return static_cast<Registry *>(ssl_state_slot(kRegistrySlot, registry_make, registry_free));
}

// The registry and the contexts' queues are shared by every thread: each
// changes under its lock of the process lock set.
std::atomic<bool> g_common_done{false};
std::atomic<bool> g_sio_done{false};
std::atomic<bool> g_exdata_done{false};

int register_common_once()
{
    int st = R_ERROR_NONE;
    {
        const RLockHold hold(r_global_lock_get(), kLockCommonTables);
        st = hold.status();
        if (st == R_ERROR_NONE && !g_common_done.load()) {
            st = ssl_err_register_table(R_ERR_LIB_COMMON, k_lib_names);
            if (st == R_ERROR_NONE)
                st = ssl_err_register_table(R_ERR_LIB_COMMON, k_common_reasons);
            if (st == R_ERROR_NONE)
                st = ssl_err_register_table(R_ERR_LIB_SYS, k_sys_funcs);
            if (st == R_ERROR_NONE)
                g_common_done.store(true);
        }
    }
    if (st != R_ERROR_NONE)
        return st;
    if (!g_sio_done.load()) {
        st = ssl_err_register_table(R_ERR_LIB_SIO, k_sio_funcs);
        if (st == R_ERROR_NONE)
            st = ssl_err_register_table(R_ERR_LIB_SIO, k_sio_reasons);
        if (st == R_ERROR_NONE)
            g_sio_done.store(true);
    }
    if (st == R_ERROR_NONE && !g_exdata_done.load()) {
        st = ssl_err_register_table(R_ERR_LIB_EX_DATA, k_exdata_funcs);
        if (st == R_ERROR_NONE)
            g_exdata_done.store(true);
    }
    return st;
}

R_ERR_STATE *queue()
{
    return r_err_get_state(1);
}

// An object's own queue keeps as many entries as the thread's ring does: a
// peer that provokes failure after failure on a long-lived connection cannot
// make it grow.
constexpr int kObjectQueueMax = R_ERR_NUM_ENTRIES - 1;

// The object the calling thread works on, whose queue receives the failures of
// helpers that are not handed one.
thread_local SslErrScope::Target t_target{nullptr, nullptr};

// Records one failure on list (traced, so the thread's queue has it as well);
// without a list, or when no record can be made, on the thread's queue only.
int queue_put(R_STATUS_LIST *list, R_MEM *mem, int lib, int func, int reason, const char *file, int line)
{
    if (list == nullptr) {
        r_err_put(lib, func, reason, file, line);
        return R_ERROR_NULL_ARG;
    }
    R_STATUS *rec = r_status_new(mem, lib, func, reason, file, line);
    if (rec == nullptr) {
        r_err_put(lib, func, reason, file, line);
        return R_ERROR_ALLOC_FAILURE;
    }
    R_PTR_STACK *stack = list->stack;
    if (stack->count >= kObjectQueueMax) {
        r_status_free(static_cast<R_STATUS *>(r_ptr_stack_remove_at(stack, 0)));
        if (list->pos > 0)
            --list->pos;
    }
    if (r_status_list_add_traced(list, rec) != R_ERROR_NONE) {
        r_status_free(rec);
        return R_ERROR_ALLOC_FAILURE;
    }
    return R_ERROR_NONE;
}

uint32_t queue_peek(R_STATUS_LIST *list, int pop, const char **file, int *line)
{
    R_STATUS *rec = r_status_list_next(list, pop ? R_STATUS_LIST_NEXT_ADVANCE : 0);
    uint32_t code = 0;
    const char *where = nullptr;
    int at = 0;
    if (rec != nullptr) {
        r_status_get_code(rec, &code);
        r_status_get_data(rec, &where, &at);
    }
    if (file != nullptr)
        *file = where != nullptr ? where : "NA";
    if (line != nullptr)
        *line = where != nullptr ? at : 0;
    return code;
}

}  // namespace

extern "C" {

int ssl_err_register_table(int lib, const R_SSL_ERR_STRING *table)
{
    if (table == nullptr)
        return R_ERROR_NULL_ARG;
    Registry *reg = registry_get(true);
    if (reg == nullptr)
        return R_ERROR_ALLOC_FAILURE;
    const RLockHold hold(r_global_lock_get(), kLockRegistry);
    if (!hold.held())
        return hold.status();
    int st = R_ERROR_NONE;
    try {
        for (const R_SSL_ERR_STRING *e = table; e->code != 0 || e->text != nullptr; ++e) {
            if (e->text == nullptr)
                continue;
            uint32_t code = (static_cast<uint32_t>(lib) << 24) | e->code;
            (*reg)[code] = e->text;
        }
    } catch (const std::bad_alloc &) {
        st = R_ERROR_ALLOC_FAILURE;
    }
    return st;
}

int ssl_err_load_strings(void)
{
    int st = register_common_once();
    if (st == R_ERROR_NONE)
        st = ssl_err_register_table(R_ERR_LIB_SSL, k_ssl_funcs);
    if (st == R_ERROR_NONE)
        st = ssl_err_register_table(R_ERR_LIB_SSL, k_ssl_reasons);
    if (st == R_ERROR_NONE)
        st = ssl_err_register_table(R_ERR_LIB_TLS_EXT, k_ext_funcs);
    if (st == R_ERROR_NONE)
        st = ssl_err_register_table(R_ERR_LIB_TLS_EXT, k_ext_reasons);
    return st;
}

const char *ssl_err_lookup(uint32_t code)
{
    Registry *reg = registry_get(false);
    if (reg == nullptr)
        return nullptr;
    /* no text when the registry's lock cannot be taken */
    const RLockHold hold(r_global_lock_get(), kLockRegistry);
    if (!hold.held())
        return nullptr;
    auto it = reg->find(code);
    return it == reg->end() ? nullptr : it->second;
}

const char *R_SSL_ERR_lib_text(uint32_t code)
{
    return ssl_err_lookup(R_ERR_PACK(R_ERR_GET_LIB(code), 0, 0));
}

const char *R_SSL_ERR_func_text(uint32_t code)
{
    return ssl_err_lookup(R_ERR_PACK(R_ERR_GET_LIB(code), R_ERR_GET_FUNC(code), 0));
}

const char *R_SSL_ERR_reason_text(uint32_t code)
{
    const char *text = ssl_err_lookup(R_ERR_PACK(R_ERR_GET_LIB(code), 0, R_ERR_GET_REASON(code)));
    if (text == nullptr)
        text = ssl_err_lookup(R_ERR_PACK(R_ERR_LIB_COMMON, 0, R_ERR_GET_REASON(code)));
    return text;
}

int ssl_err_queue_new(R_MEM *mem, R_STATUS_LIST **out)
{
    R_STATUS_LIST *list = nullptr;
    int st = r_status_list_new(mem, &list);
    if (st != R_ERROR_NONE)
        return st;
    // Traced: every entry also reaches the calling thread's queue, which the error classes read.
    r_status_list_set_flag(list, 1);
    *out = list;
    return R_ERROR_NONE;
}

int ssl_put_error(const R_SSL *s, int lib, int func, int reason, const char *file, int line)
{
    if (s == nullptr)
        s = t_target.ssl;
    if (s == nullptr)
        return ssl_ctx_put_error(t_target.ctx, lib, func, reason, file, line);
    int st = queue_put(s->errors, s->mem, lib, func, reason, file, line);
    if (st == R_ERROR_NONE)
        ++const_cast<R_SSL *>(s)->errors_added;  // the queue is the object's record, not its state
    return st;
}

// A context serves connections on many threads at once, so its queue is
// changed and read under the object lock of the process lock set; a
// connection's belongs to the one thread that drives it.
int ssl_ctx_put_error(const R_SSL_CTX *ctx, int lib, int func, int reason, const char *file, int line)
{
    if (ctx == nullptr)
        return queue_put(nullptr, nullptr, lib, func, reason, file, line);
    const RLockHold hold(r_global_lock_get(), R_LOCK_OBJ_REFS);
    if (!hold.held()) {
        /* the failure is not lost: the thread's queue has it */
        queue_put(nullptr, nullptr, lib, func, reason, file, line);
        return hold.status();
    }
    return queue_put(ctx->errors, ctx->mem, lib, func, reason, file, line);
}

uint32_t ssl_err_mark(const R_SSL *s)
{
    return s != nullptr ? s->errors_added : 0;
}

void ssl_err_rewind(R_SSL *s, uint32_t mark)
{
    if (s == nullptr || s->errors == nullptr)
        return;
    R_PTR_STACK *stack = s->errors->stack;
    for (uint32_t n = s->errors_added - mark; n > 0 && stack->count > 0; --n)
        r_status_free(static_cast<R_STATUS *>(r_ptr_stack_pop(stack)));
    if (s->errors->pos > stack->count)
        s->errors->pos = stack->count;
    s->errors_added = mark;
}

uint32_t R_SSL_ERR_peek_ssl(R_SSL *ssl, int pop, const char **file, int *line)
{
    return queue_peek(ssl != nullptr ? ssl->errors : nullptr, pop, file, line);
}

uint32_t R_SSL_ERR_peek_ctx(R_SSL_CTX *ctx, int pop, const char **file, int *line)
{
    /* a queue whose lock cannot be taken is not read: no error to give */
    const RLockHold hold(r_global_lock_get(), R_LOCK_OBJ_REFS);
    return queue_peek(ctx != nullptr && hold.held() ? ctx->errors : nullptr, pop, file, line);
}

void R_SSL_ERR_clear_ssl(R_SSL *ssl)
{
    if (ssl != nullptr && ssl->errors != nullptr)
        r_status_list_clear(ssl->errors);
}

void R_SSL_ERR_clear_ctx(R_SSL_CTX *ctx)
{
    if (ctx == nullptr || ctx->errors == nullptr)
        return;
    /* a queue whose lock cannot be taken is left as it is */
    const RLockHold hold(r_global_lock_get(), R_LOCK_OBJ_REFS);
    if (hold.held())
        r_status_list_clear(ctx->errors);
}

uint32_t R_SSL_ERR_peek(int pop, const char **file, int *line, const char **data, int *data_flags)
{
    R_ERR_STATE *es = queue();
    if (es == nullptr || es->top == es->bottom)
        return 0;
    int i = (es->bottom + 1) % R_ERR_NUM_ENTRIES;
    uint32_t code = es->codes[i];
    if (file != nullptr)
        *file = es->files[i] != nullptr ? es->files[i] : "NA";
    if (line != nullptr)
        *line = es->files[i] != nullptr ? es->lines[i] : 0;
    if (data != nullptr)
        *data = es->data[i] != nullptr ? static_cast<const char *>(es->data[i]) : "";
    if (data_flags != nullptr)
        *data_flags = es->data[i] != nullptr ? es->data_flags[i] : 0;
    if (pop) {
        es->codes[i] = 0;
        es->bottom = i;
    }
    return code;
}

void R_SSL_ERR_clear(void)
{
    R_ERR_STATE *es = r_err_get_state(0);
    if (es != nullptr)
        es->top = es->bottom = 0;
}

void ssl_err_drop_oldest(void)
{
    (void)R_SSL_ERR_peek(1, nullptr, nullptr, nullptr, nullptr);
}

}  // extern "C"

extern "C" void *ssl_state_slot(int slot, void *(*make)(void), void (*destroy)(void *))
{
    void *obj = r_state_get_slot(slot);
    if (obj != nullptr)
        return obj;
    obj = make();
    if (obj == nullptr)
        return nullptr;
    // A slot that is filled already keeps its first value.
    void *stored = r_state_set_slot(slot, obj, destroy);
    if (stored != obj)
        destroy(obj);
    return stored;
}

SslErrScope::SslErrScope(R_SSL *s) : saved_(t_target)
{
    t_target = {s, nullptr};
}

SslErrScope::SslErrScope(R_SSL_CTX *ctx) : saved_(t_target)
{
    t_target = {nullptr, ctx};
}

SslErrScope::~SslErrScope()
{
    t_target = saved_;
}
