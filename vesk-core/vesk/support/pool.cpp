// The pool is oneTBB's work-stealing scheduler: a thread that waits for a nested
// parallel_for executes queued tasks meanwhile, so nesting cannot deadlock, and TBB
// carries an exception thrown by a body back to the thread that started the loop.
#include "vesk/support/pool.hpp"

#include "vesk/support/budget.hpp"

#include <memory>
#include <mutex>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

namespace vesk::pool {

namespace {

std::mutex g_limit_mutex;
std::unique_ptr<tbb::global_control> g_limit;

// A unit of the memory budget waiting to run alone gives up when its loop is cancelled
// (another body failed): its result would be thrown away.
const bool g_abandoned_check = [] {
    budget::set_abandoned_check([] { return tbb::is_current_task_group_canceling(); });
    return true;
}();

// Bodies of a parallel loop running on this thread, nested ones included.
thread_local int t_in_tasks = 0;

struct InTask {
    InTask() noexcept { ++t_in_tasks; }
    ~InTask() { --t_in_tasks; }
    InTask(const InTask&) = delete;
    InTask& operator=(const InTask&) = delete;
};

}  // namespace

bool in_task() noexcept { return t_in_tasks > 0; }

void for_each_index(std::size_t n, const std::function<void(std::size_t)>& body) {
    if (n == 0) return;
    if (n == 1 || budget::in_unit()) {
        // Inside a unit of the memory budget the loop stays on this thread: a unit must
        // not wait for work that may itself wait for the unit to end.
        for (std::size_t i = 0; i < n; ++i) body(i);
        return;
    }
    // Grain 1 with the simple partitioner: one task per index. Items are coarse (a layer,
    // a candidate plan) and of very uneven cost, so fine splitting balances best.
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, n, 1),
        [&](const tbb::blocked_range<std::size_t>& range) {
            const InTask here;
            for (std::size_t i = range.begin(); i != range.end(); ++i) body(i);
        },
        tbb::simple_partitioner());
}

std::size_t concurrency() {
    std::size_t arena = static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
    std::size_t limit =
        tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
    return arena < limit ? arena : limit;
}

void set_max_threads(std::size_t n) {
    std::lock_guard<std::mutex> lock(g_limit_mutex);
    g_limit.reset();
    if (n > 0)
        g_limit = std::make_unique<tbb::global_control>(
            tbb::global_control::max_allowed_parallelism, n);
}

}  // namespace vesk::pool
