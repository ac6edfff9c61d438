// alloc_counter.cpp: the replaced allocation functions of alloc_counter.h. They forward to glibc's
// own (__libc_*), so the process allocates as before; the count is one relaxed atomic add.
#include "alloc_counter.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>

namespace {
thread_local bool tl_counting = false;
std::atomic<long> g_count{0};

inline void note() {
    if (tl_counting)
        g_count.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

namespace alloc_counter {
void reset() { g_count.store(0, std::memory_order_relaxed); }
long count() { return g_count.load(std::memory_order_relaxed); }
counting::counting() { tl_counting = true; }
counting::~counting() { tl_counting = false; }
} // namespace alloc_counter

#if GH_ALLOC_COUNTER
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);

void *malloc(size_t n) {
    note();
    return __libc_malloc(n);
}
void *calloc(size_t k, size_t n) {
    note();
    return __libc_calloc(k, n);
}
void *realloc(void *p, size_t n) {
    note();
    return __libc_realloc(p, n);
}
void *aligned_alloc(size_t align, size_t n) {
    note();
    return __libc_memalign(align, n);
}
int posix_memalign(void **out, size_t align, size_t n) {
    note();
    *out = __libc_memalign(align, n);
    return *out ? 0 : 12; // ENOMEM
}
}
#endif
