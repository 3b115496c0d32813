/*
 * Both functions shrink a byte range to whole pages and advise the kernel about it; the result of
 * madvise is ignored, since a refusal only loses speed.
 */
#include "vesk/support/prefault.hpp"

#include <cstdint>

#include "vesk/support/pool.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
#endif

namespace vesk::memory {

void prefault(char* p, std::size_t n) {
#if defined(__linux__)
    constexpr std::uintptr_t kPage = 4096, kSlice = std::uintptr_t{1} << 22;
    // The start rounds up and the end down, leaving partial edge pages out: p = 0x1001, n = 0x2000
    // gives 0x2000 to 0x3000.
    const std::uintptr_t a = (reinterpret_cast<std::uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
    const std::uintptr_t b = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(kPage - 1);
    if (b <= a) return;
    const std::size_t slices = static_cast<std::size_t>((b - a + kSlice - 1) / kSlice);
    pool::for_each_index(slices, [&](std::size_t i) {
        // The last slice stops at b: 9 MiB splits into 4, 4 and 1.
        const std::uintptr_t lo = a + i * kSlice, hi = lo + kSlice < b ? lo + kSlice : b;
        madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_POPULATE_WRITE);
    });
#else
    (void)p;
    (void)n;
#endif
}

void prefer_huge_pages(char* p, std::size_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
    // From 4 MiB up, a whole aligned 2 MiB block fits wherever p starts.
    if (n < 2 * kHuge) return;
    const auto begin = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(kHuge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)p;
    (void)n;
#endif
}

}  // namespace vesk::memory
