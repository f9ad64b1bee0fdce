// Status records and the status lists that objects keep; a traced list also
// puts every record on the calling thread's error queue. The finding lists of
// certificates and CRLs are at the end.
#include <cstring>
#include <new>

#include "crypto_kernel/core/r_err_state.h"
#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_findings.h"
#include "crypto_kernel/core/r_item_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_state_int.h"

extern "C" {

// Errors are kept as records that remember the memory object they came from, so a record can be
// released without its list. A list owns a record once it has been pushed, and clearing or freeing
// the list frees its records. Reading goes through a position stored in the list, which adding
// does not move and clearing sets back to the start. The C++ finding list at the end stores values
// instead, drops repeats and holds a lock in add, next and clear; the C list functions take no
// lock themselves.
R_STATUS *r_status_new(R_MEM *mem, int lib, int func, int reason, const char *file, int line)
{
    if (mem == nullptr && r_mem_get_default(&mem) != R_ERROR_NONE)
        return nullptr;
    void *block = nullptr;
    if (R_MEM_zalloc(mem, sizeof(R_STATUS), &block) != R_ERROR_NONE)
        return nullptr;
    R_STATUS *status = static_cast<R_STATUS *>(block);
    status->mem = mem;
    status->code = R_ERR_PACK(lib, func, reason);
    // Just the pointer is stored, so the string must outlive the record; r_status_free does not
    // release it.
    status->file = file;
    status->line = line;
    return status;
}

void r_status_free(R_STATUS *status)
{
    if (status != nullptr)
        R_MEM_free(status->mem, status);
}

int r_status_get_code(const R_STATUS *status, uint32_t *code)
{
    if (status == nullptr || code == nullptr)
        return R_ERROR_NULL_ARG;
    *code = status->code;
    return R_ERROR_NONE;
}

int r_status_get_data(const R_STATUS *status, const char **file, int *line)
{
    if (status == nullptr)
        return R_ERROR_NULL_ARG;
    if (file != nullptr)
        *file = status->file;
    if (line != nullptr)
        *line = status->line;
    return R_ERROR_NONE;
}

int r_status_list_new(R_MEM *mem, R_STATUS_LIST **out)
{
    if (out == nullptr)
        return R_ERROR_NULL_ARG;
    if (mem == nullptr) {
        int ret = r_mem_get_default(&mem);
        if (ret != R_ERROR_NONE)
            return ret;
    }
    void *block = nullptr;
    if (R_MEM_zalloc(mem, sizeof(R_STATUS_LIST), &block) != R_ERROR_NONE)
        return R_ERROR_ALLOC_FAILURE;
    R_STATUS_LIST *list = static_cast<R_STATUS_LIST *>(block);
    list->mem = mem;
    list->stack = r_ptr_stack_new(mem, nullptr);
    if (list->stack == nullptr) {
        // The list block goes back before the error return: *out has not been set, so the caller
        // has nothing to free.
        R_MEM_free(mem, list);
        return R_ERROR_ALLOC_FAILURE;
    }
    *out = list;
    return R_ERROR_NONE;
}

// Success hands the record to the list; after an error the caller still owns it.
int r_status_list_add(R_STATUS_LIST *list, R_STATUS *status)
{
    if (list == nullptr || status == nullptr)
        return R_ERROR_NULL_ARG;
    return r_ptr_stack_push(list->stack, status) != 0 ? R_ERROR_NONE : R_ERROR_ALLOC_FAILURE;
}

int r_status_list_add_traced(R_STATUS_LIST *list, R_STATUS *status)
{
    if (status == nullptr)
        return R_ERROR_NULL_ARG;
    // A null list counts as traced: the error still reaches the thread's queue before the call
    // fails with R_ERROR_NULL_ARG.
    if (list == nullptr || (list->flags & R_STATUS_LIST_FLAG_TRACED)) {
        r_err_put(static_cast<int>(R_ERR_GET_LIB(status->code)), static_cast<int>(R_ERR_GET_FUNC(status->code)),
                  static_cast<int>(R_ERR_GET_REASON(status->code)), status->file, status->line);
    }
    if (list == nullptr)
        return R_ERROR_NULL_ARG;
    return r_status_list_add(list, status);
}

R_STATUS *r_status_list_next(R_STATUS_LIST *list, int flags)
{
    if (list == nullptr || list->stack == nullptr)
        return nullptr;
    R_PTR_STACK *stack = list->stack;
    // The newest record is returned without reading or moving pos, so a walk in progress is not
    // disturbed.
    if (flags & R_STATUS_LIST_NEXT_LAST)
        return stack->count > 0 ? static_cast<R_STATUS *>(stack->data[stack->count - 1]) : nullptr;
    if (list->pos < 0 || list->pos >= stack->count)
        return nullptr;
    R_STATUS *status = static_cast<R_STATUS *>(stack->data[list->pos]);
    // Without this flag the call is a peek, and the next call returns the same record. Once three
    // records have been read, pos is 3 and the result is null until a fourth is added.
    if (flags & R_STATUS_LIST_NEXT_ADVANCE)
        list->pos++;
    return status;
}

int r_status_list_set_flag(R_STATUS_LIST *list, int value)
{
    if (list == nullptr)
        return R_ERROR_NULL_ARG;
    // Only the value 1 turns tracing on; 0, 2 or -1 turns it off.
    if (value == 1)
        list->flags |= R_STATUS_LIST_FLAG_TRACED;
    else
        list->flags &= ~R_STATUS_LIST_FLAG_TRACED;
    return R_ERROR_NONE;
}

int r_status_list_clear(R_STATUS_LIST *list)
{
    if (list == nullptr)
        return R_ERROR_NULL_ARG;
    r_ptr_stack_clear(list->stack, [](void *p) { r_status_free(static_cast<R_STATUS *>(p)); });
    // A position left at 3 would hide the first three records added after the clear. The traced
    // flag is kept.
    list->pos = 0;
    return R_ERROR_NONE;
}

int r_status_list_free(R_STATUS_LIST *list)
{
    if (list == nullptr)
        return R_ERROR_NONE;
    // Records go first, while the stack still holds their pointers; the list block goes last
    // because its stack and mem fields are read until then.
    r_status_list_clear(list);
    r_ptr_stack_free(list->stack);
    R_MEM_free(list->mem, list);
    return R_ERROR_NONE;
}

}  // extern "C"

/* ---- finding lists ------------------------------------------------------ */

namespace {

bool same_finding(const r_finding &a, const r_finding &b)
{
    if (a.code != b.code || a.line != b.line)
        return false;
    // Two null files match, a null and a non-null file do not, and equal text at different
    // addresses does.
    return a.file == b.file || (a.file != nullptr && b.file != nullptr && std::strcmp(a.file, b.file) == 0);
}

}  // namespace

int r_finding_list::add(R_LOCK_SET *locks, const r_finding &finding)
{
    const RLockHold hold(locks, R_LOCK_OBJ_REFS);
    if (!hold.held())
        return hold.status();
    for (size_t i = 0; i < findings_.size(); ++i)
        if (same_finding(findings_[i], finding)) {
            // A repeat is not stored again but becomes the latest: after A, B, A the list holds
            // two findings and last_ is 0.
            last_ = i;
            return R_ERROR_NONE;
        }
    try {
        findings_.push_back(finding);
    } catch (const std::bad_alloc &) {
        // last_ still names the previous finding here, because it is moved only after a successful
        // push_back.
        return R_ERROR_ALLOC_FAILURE;
    }
    last_ = findings_.size() - 1;
    return R_ERROR_NONE;
}

int r_finding_list::next(R_LOCK_SET *locks, bool last, bool advance, r_finding *out)
{
    const RLockHold hold(locks, R_LOCK_OBJ_REFS);
    if (!hold.held())
        return hold.status();
    // This test must come before the read through last_, which is 0 for an empty list as well.
    if (findings_.empty())
        return R_ERROR_NOT_FOUND;
    if (last) {
        *out = findings_[last_];
        return R_ERROR_NONE;
    }
    if (pos_ >= findings_.size())
        return R_ERROR_NOT_FOUND;
    *out = findings_[pos_];
    if (advance)
        ++pos_;
    return R_ERROR_NONE;
}

int r_finding_list::clear(R_LOCK_SET *locks)
{
    const RLockHold hold(locks, R_LOCK_OBJ_REFS);
    if (!hold.held())
        return hold.status();
    findings_.clear();
    pos_ = 0;
    last_ = 0;
    return R_ERROR_NONE;
}
