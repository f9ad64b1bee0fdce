// Replaces the plain forms of operator new and delete of this test program
// with ones that keep each block's size in front of it and count the bytes
// held (the aligned forms keep the library's).
#include "toolkit/verify_checks/alloc_meter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

constexpr size_t kSizeHeader = alignof(std::max_align_t);
std::atomic<size_t> g_held{0};
std::atomic<size_t> g_peak{0};
std::atomic<size_t> g_base{0};

void* metered_alloc(size_t n) {
    auto* p = static_cast<unsigned char*>(std::malloc(n + kSizeHeader));
    if (p == nullptr) return nullptr;
    *reinterpret_cast<size_t*>(p) = n;
    const size_t now = g_held.fetch_add(n) + n;
    size_t peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {}
    return p + kSizeHeader;
}

void metered_free(void* q) {
    if (q == nullptr) return;
    auto* p = static_cast<unsigned char*>(q) - kSizeHeader;
    g_held.fetch_sub(*reinterpret_cast<size_t*>(p));
    std::free(p);
}

}  // namespace

namespace allocmeter {

void reset_peak() {
    g_base = g_held.load();
    g_peak = g_base.load();
}

size_t peak_above_reset() { return g_peak.load() - g_base.load(); }

}  // namespace allocmeter

void* operator new(size_t n) {
    if (void* p = metered_alloc(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) {
    if (void* p = metered_alloc(n)) return p;
    throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return metered_alloc(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return metered_alloc(n); }
void operator delete(void* p) noexcept { metered_free(p); }
void operator delete[](void* p) noexcept { metered_free(p); }
void operator delete(void* p, size_t) noexcept { metered_free(p); }
void operator delete[](void* p, size_t) noexcept { metered_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { metered_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { metered_free(p); }
