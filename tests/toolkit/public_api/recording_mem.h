// A memory object for tests of the public headers: it keeps a copy of every
// block given back to it, so that a test can look for secrets in what an
// object let go, counts the blocks still out, and can be told to refuse the
// n-th allocation from now on.
#ifndef TESTS_TOOLKIT_PUBLIC_API_RECORDING_MEM_H
#define TESTS_TOOLKIT_PUBLIC_API_RECORDING_MEM_H

#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "r_mem.h"

class Recorder {
public:
    using Bytes = std::vector<unsigned char>;
    Recorder() {
        mem_.parent = nullptr;
        mem_.method = &kMethod;
        mem_.user = this;
        mem_.flags = 0;
    }
    R_MEM* mem() { return &mem_; }
    // Blocks given out and not yet given back.
    size_t live() const { return sizes_.size(); }
    // Allocations asked for so far (refused ones included).
    size_t asked() const { return asked_; }
    // The n-th allocation from now (1: the next) fails, and it alone.
    void fail_at(size_t n) { fail_at_ = asked_ + n; }
    bool refused() const { return refused_; }
    // Whether a block given back held the pattern.
    bool released(const Bytes& pattern) const {
        for (const Bytes& b : freed_)
            for (size_t i = 0; b.size() >= pattern.size() && i + pattern.size() <= b.size(); ++i)
                if (std::memcmp(b.data() + i, pattern.data(), pattern.size()) == 0) return true;
        return false;
    }

private:
    static Recorder* of(R_MEM* m) { return static_cast<Recorder*>(m->user); }
    static int take(void** out, unsigned int len, R_MEM* m, int flags) {
        Recorder* r = of(m);
        if (++r->asked_ == r->fail_at_) {
            r->refused_ = true;
            return R_MEM_KERR_NO_MEMORY;
        }
        void* p = (flags & R_MEM_FLAG_ZERO) ? std::calloc(1, len ? len : 1) : std::malloc(len ? len : 1);
        if (!p) return R_MEM_KERR_NO_MEMORY;
        // The heap hands out what its last user left, the test's own buffers included: a block not asked for
        // zeroed starts filled, so that whatever a released block holds was put there while it was given out.
        if (!(flags & R_MEM_FLAG_ZERO)) std::memset(p, kFiller, len ? len : 1);
        r->sizes_[p] = len;
        *out = p;
        return 0;
    }
    static void give(void* block, R_MEM* m) {
        if (!block) return;
        Recorder* r = of(m);
        const auto it = r->sizes_.find(block);
        if (it != r->sizes_.end()) {
            const auto* b = static_cast<const unsigned char*>(block);
            r->freed_.emplace_back(b, b + it->second);
            r->sizes_.erase(it);
        }
        std::free(block);
    }
    static int resize(void** block, unsigned int len, R_MEM* m, unsigned int old, int flags) {
        void* n = nullptr;
        const int st = take(&n, len, m, flags);
        if (st) return st;
        if (*block) std::memcpy(n, *block, old < len ? old : len);
        give(*block, m);
        *block = n;
        return 0;
    }
    static constexpr unsigned char kFiller = 0xA5;
    static inline const R_MEM_METHOD kMethod = {"recorder", nullptr, nullptr, take, resize, give};
    R_MEM mem_;
    std::map<void*, unsigned int> sizes_;
    std::vector<Bytes> freed_;
    size_t asked_ = 0;
    size_t fail_at_ = 0;
    bool refused_ = false;
};

#endif
