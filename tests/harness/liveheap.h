// The bytes the process holds allocated right now (live heap, not resident memory): the
// sanitizer allocator's count in a sanitizer build, the C library's otherwise.
#pragma once

#include <stddef.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HARNESS_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HARNESS_SANITIZER_HEAP 1
#endif
#endif

#ifdef HARNESS_SANITIZER_HEAP
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#else
#include <malloc.h>
#endif

namespace harness {

inline size_t live_heap()
{
#ifdef HARNESS_SANITIZER_HEAP
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

// How far the live heap grows over `cycles` runs of `cycle`, after `warm` runs that fill what
// stays for good (caches, first-use tables).
template <class Cycle>
long heap_growth(Cycle &&cycle, int warm = 3, int cycles = 20)
{
    for (int i = 0; i < warm; i++)
        cycle();
    size_t before = live_heap();
    for (int i = 0; i < cycles; i++)
        cycle();
    return (long)live_heap() - (long)before;
}

}  // namespace harness
