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

}  // namespace vesk::memory
