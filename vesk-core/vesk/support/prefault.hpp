// Fresh memory for large output buffers that are sized once and written once (the JSON
// writer, the plan, voxel and occupancy writers).
#pragma once
#include <cstddef>

namespace vesk::memory {

// Below this, buffers are sized on the calling thread alone.
inline constexpr std::size_t kPrefaultBytes = std::size_t{8} << 20;

// Faults in the pages of [p, p + n) on the worker pool, slice by slice, leaving their
// contents as they are. A buffer that is then sized (zero-filled) and written on one
// thread would otherwise take every page fault there. Purely an optimisation: where the
// kernel lacks the advice, the faults simply happen later.
void prefault(char* p, std::size_t n);

// Asks for huge pages under [p, p + n) before it is first touched: for a text of hundreds
// of megabytes written in parallel, faulting fresh memory page by page costs more than
// writing it. Purely an optimisation, like prefault.
void prefer_huge_pages(char* p, std::size_t n);

// v.resize(n) for a vector of trivially copyable values about to be overwritten: a large
// one has its pages faulted in on the pool first, so that the zero-fill on this thread
// runs over memory that is already there.
template <class Vec>
void resize_prefaulted(Vec& v, std::size_t n) {
    const std::size_t bytes = n * sizeof(typename Vec::value_type);
    if (n > v.capacity() && bytes >= kPrefaultBytes) {
        v.reserve(n);
        prefault(reinterpret_cast<char*>(v.data()), bytes);
    }
    v.resize(n);
}

}  // namespace vesk::memory
