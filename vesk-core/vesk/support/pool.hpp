// Process-wide worker pool: map a function over 0..n and collect results in index order.
// Nested use from inside a task is allowed (a waiting task runs queued work).
#pragma once
#include <cstddef>
#include <functional>
#include <vector>

namespace vesk::pool {

// Runs body(i) for every i in [0, n), in parallel, and returns when all are done.
// An exception thrown by a body is rethrown on the calling thread (the first one wins;
// bodies not yet started are skipped). Called inside a unit of the memory budget
// (budget::run_unit), the bodies run one after another on the calling thread.
void for_each_index(std::size_t n, const std::function<void(std::size_t)>& body);

// Whether this thread is running a body of a parallel for_each_index: the pool is then busy
// with the loop's other items, and work inside a body gains little from splitting further.
bool in_task() noexcept;

// Number of threads (the caller included) that work on a for_each_index.
std::size_t concurrency();

// Caps the threads the pool uses, process-wide; 0 restores the default (every core).
// Meant for benchmarks that measure scaling; the system itself never calls it.
void set_max_threads(std::size_t n);

template <class R, class F>
std::vector<R> map(std::size_t n, F&& f) {
    std::vector<R> out(n);
    if (n == 1) {
        out[0] = f(std::size_t{0});
        return out;
    }
    for_each_index(n, [&](std::size_t i) { out[i] = f(i); });
    return out;
}

}  // namespace vesk::pool
