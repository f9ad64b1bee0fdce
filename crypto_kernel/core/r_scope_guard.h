/*
 * A scope guard for the C-style kernel code: the clean-up written once runs on
 * every way out of the scope unless the success path dismisses it, so a
 * function with several failure exits releases what it made in one place.
 */
#ifndef HALV_CK_R_SCOPE_GUARD_H
#define HALV_CK_R_SCOPE_GUARD_H

#include <utility>

template <class F>
class RScopeGuard {
public:
    explicit RScopeGuard(F fn) : fn_(std::move(fn)) {}
    RScopeGuard(const RScopeGuard &) = delete;
    RScopeGuard &operator=(const RScopeGuard &) = delete;
    ~RScopeGuard()
    {
        if (armed_)
            fn_();
    }
    /* The work succeeded: keep what was made. */
    void dismiss()
    {
        armed_ = false;
    }

private:
    F fn_;
    bool armed_ = true;
};

template <class F>
RScopeGuard<F> r_scope_guard(F fn)
{
    return RScopeGuard<F>(std::move(fn));
}

#endif
