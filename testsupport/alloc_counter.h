// alloc_counter.h: counts the allocations a thread makes, for the tests that prove a perform
// routine, a vector or an audio callback allocates nothing. The process's malloc, calloc, realloc,
// aligned_alloc and posix_memalign are replaced (operator new reaches malloc); only a thread inside a
// `counting` scope adds to the count. Under AddressSanitizer or ThreadSanitizer, which own the
// allocator, nothing is replaced and GH_ALLOC_COUNTER is 0: the tests skip there.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define GH_ALLOC_COUNTER 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define GH_ALLOC_COUNTER 0
#endif
#endif
#ifndef GH_ALLOC_COUNTER
#define GH_ALLOC_COUNTER 1
#endif

namespace alloc_counter {

void reset(); // the count back to 0
long count(); // allocations counted since the last reset, by every thread

// While one lives, the allocations of the thread that made it are counted. Not nested.
class counting {
public:
    counting();
    ~counting();
    counting(const counting &) = delete;
    counting &operator=(const counting &) = delete;
};

} // namespace alloc_counter
