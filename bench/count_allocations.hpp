// Counts heap allocations in the one benchmark binary that includes this header (once): it
// replaces the global operator new and delete, malloc-backed on both sides.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace vesk::bench {
inline std::atomic<uint64_t> g_allocations{0};
}  // namespace vesk::bench

// The replaced pair is malloc/free underneath; GCC cannot see that they match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    vesk::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
