#include "vesk/support/budget.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#if defined(__unix__)
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>
#endif

namespace vesk::budget {

namespace {

constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();
// How long a probed limit is trusted before bulk charges probe again, and how long a
// waiter sleeps before looking again when no one wakes it.
constexpr int64_t kProbeEveryNs = 10'000'000;
constexpr auto kWaitSlice = std::chrono::milliseconds(10);

// One per thread that has opened a unit: read by other threads (under Shared::mu) to
// tell whether units run elsewhere and how much they hold.
struct Slot {
    std::atomic<bool> active{false};
    // Net bytes charged by this thread since its outermost unit opened.
    std::atomic<int64_t> tally{0};
    Slot* prev = nullptr;
    Slot* next = nullptr;
};

struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    Slot* head = nullptr;  // every live slot
};

// Replaced in a child after fork(): the mutex may have been held by a thread that does
// not exist there.
Shared* g_shared = new Shared;
std::atomic<uint64_t> g_used{0};
std::atomic<uint64_t> g_limit{0};
std::atomic<const char*> g_source{"not probed"};
std::atomic<int64_t> g_probed_at{std::numeric_limits<int64_t>::min()};
std::atomic<bool> g_probing{false};
// The thread running a unit alone, if any.
std::atomic<Slot*> g_token{nullptr};
std::atomic<int> g_waiters{0};
std::atomic<uint64_t> g_peak{0};
std::atomic<uint64_t> g_fixed_limit{0};
std::atomic<bool (*)()> g_abandoned{nullptr};

bool abandoned() {
    bool (*check)() = g_abandoned.load(std::memory_order_relaxed);
    return check && check();
}

thread_local int t_depth = 0;
thread_local Slot* t_slot = nullptr;
thread_local const Subject* t_subject = nullptr;

struct SlotOwner {
    ~SlotOwner() {
        if (!t_slot) return;
        {
            std::lock_guard<std::mutex> lock(g_shared->mu);
            Slot* s = t_slot;
            if (s->prev) s->prev->next = s->next;
            else g_shared->head = s->next;
            if (s->next) s->next->prev = s->prev;
        }
        delete t_slot;
        t_slot = nullptr;
    }
};
thread_local SlotOwner t_owner;

Slot* my_slot() {
    if (t_slot) return t_slot;
    (void)&t_owner;  // constructed now, so that the slot is unlinked at thread exit
    Slot* s = new Slot;
    std::lock_guard<std::mutex> lock(g_shared->mu);
    s->next = g_shared->head;
    if (s->next) s->next->prev = s;
    g_shared->head = s;
    t_slot = s;
    return s;
}

#if defined(__unix__)
void after_fork_in_child() {
    // Only the forking thread lives on: forget every other thread's slot (their memory
    // stays charged, as it stays allocated) and any unit run alone.
    Shared* fresh = new Shared;
    if (t_slot) {
        t_slot->prev = t_slot->next = nullptr;
        fresh->head = t_slot;
    }
    g_shared = fresh;
    g_token.store(nullptr);
    g_waiters.store(0);
    g_probing.store(false);
    g_probed_at.store(0);  // stale: the child's limits are probed at its next bulk charge
}
const bool g_fork_handler = [] {
    pthread_atfork(nullptr, nullptr, after_fork_in_child);
    return true;
}();
#endif

int64_t now_ns() {
#if defined(__linux__) && defined(CLOCK_MONOTONIC_COARSE)
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
#else
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
#endif
}

uint64_t read_u64_file(const char* path) {
    uint64_t v = kUnlimited;
    if (FILE* f = std::fopen(path, "r")) {
        unsigned long long x;
        if (std::fscanf(f, "%llu", &x) == 1) v = x;  // "max" (no limit) reads nothing
        std::fclose(f);
    }
    return v;
}

// MemAvailable in bytes, or kUnlimited.
uint64_t mem_available() {
    uint64_t v = kUnlimited;
    if (FILE* f = std::fopen("/proc/meminfo", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            unsigned long long kb;
            if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) {
                v = kb * 1024;
                break;
            }
        }
        std::fclose(f);
    }
    return v;
}

struct Machine {
    uint64_t bytes = kUnlimited;
    const char* source = "no known limit";
};

// Physical memory, lowered by the container's limit (cgroup v2 or v1) when there is one.
Machine machine_memory() {
    Machine m;
#if defined(__unix__)
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0) {
        m.bytes = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
        m.source = "half of physical memory";
    }
    for (const char* path : {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"}) {
        const uint64_t cg = read_u64_file(path);
        if (cg < m.bytes) {
            m.bytes = cg;
            m.source = "half of the container's memory limit";
        }
    }
#endif
    return m;
}

void probe_now() {
    if (const uint64_t fixed = g_fixed_limit.load(std::memory_order_relaxed)) {
        g_limit.store(fixed, std::memory_order_relaxed);
        g_source.store("fixed for testing", std::memory_order_relaxed);
        g_probed_at.store(now_ns(), std::memory_order_relaxed);
        return;
    }
    static const Machine machine = machine_memory();
    const uint64_t used_now = g_used.load(std::memory_order_relaxed);
    uint64_t best = machine.bytes == kUnlimited ? kUnlimited : machine.bytes / 2;
    const char* source = machine.source;
    auto lower = [&](uint64_t cap, const char* why) {
        if (cap < best) {
            best = cap;
            source = why;
        }
    };
    const uint64_t avail = mem_available();
    // What the system has available is partly the budget's own: what it holds plus what
    // is still free, of which three quarters.
    if (avail != kUnlimited) lower((avail + used_now) / 4 * 3, "three quarters of the memory the system has available");
#if defined(__unix__)
    struct rlimit as, data;
    const bool as_set = getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY;
    const bool data_set = getrlimit(RLIMIT_DATA, &data) == 0 && data.rlim_cur != RLIM_INFINITY;
    if (as_set || data_set) {
        // statm: total program size and data (+ stack), in pages.
        unsigned long long size = 0, resident, shared, text, lib, dat = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%llu %llu %llu %llu %llu %llu", &size, &resident, &shared, &text, &lib, &dat) != 6)
                size = dat = 0;
            std::fclose(f);
        }
        const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
        // Seven eighths of what the limit leaves beside the memory that is not the
        // budget's (the rest of the process), less a heap's worth of address space per
        // thread: the allocator serves blocks below its mapping threshold from per-thread
        // heaps that it maps 64 MiB at a time.
        const uint64_t threads = std::max<uint64_t>(std::thread::hardware_concurrency(), 1) + 1;
        const uint64_t heaps = threads * (uint64_t{64} << 20);
        auto room = [&](uint64_t limit, uint64_t in_use) {
            const uint64_t other = in_use > used_now ? in_use - used_now : 0;
            const uint64_t left = limit > other ? (limit - other) / 8 * 7 : 0;
            return left > heaps ? left - heaps : 0;
        };
        if (as_set) lower(room(static_cast<uint64_t>(as.rlim_cur), size * page), "what RLIMIT_AS leaves of the address space");
        if (data_set) lower(room(static_cast<uint64_t>(data.rlim_cur), dat * page), "what RLIMIT_DATA leaves of the data segment");
    }
#endif
    if (best == kUnlimited) best = uint64_t{1} << 40;
    g_limit.store(best, std::memory_order_relaxed);
    g_source.store(source, std::memory_order_relaxed);
    g_probed_at.store(now_ns(), std::memory_order_relaxed);
}

std::once_flag g_first_probe;

// Probes again unless another thread is at it (its result will do).
void probe() {
    std::call_once(g_first_probe, probe_now);
    if (g_probing.exchange(true, std::memory_order_acquire)) return;
    probe_now();
    g_probing.store(false, std::memory_order_release);
}

inline void probe_if_stale() {
    const int64_t at = g_probed_at.load(std::memory_order_relaxed);
    if (at == std::numeric_limits<int64_t>::min()) std::call_once(g_first_probe, probe_now);
    else if (now_ns() - at >= kProbeEveryNs) probe();
}

inline void add_tally(int64_t delta) {
    if (t_depth > 0 && t_slot) t_slot->tally.store(t_slot->tally.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}

bool try_take(std::size_t bytes) {
    const uint64_t after = g_used.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    if (after <= g_limit.load(std::memory_order_relaxed)) {
        uint64_t peak = g_peak.load(std::memory_order_relaxed);
        while (after > peak && !g_peak.compare_exchange_weak(peak, after, std::memory_order_relaxed)) {
        }
        return true;
    }
    g_used.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
}

void wake_waiters() {
    if (g_waiters.load(std::memory_order_seq_cst) == 0) return;
    std::lock_guard<std::mutex> lock(g_shared->mu);
    g_shared->cv.notify_all();
}

// Units running on other threads, and the bytes they hold beyond what they started with.
struct Others {
    bool any = false;
    uint64_t transient = 0;
};
Others others_locked(const Slot* me) {
    Others o;
    for (const Slot* s = g_shared->head; s; s = s->next) {
        if (s == me || !s->active.load(std::memory_order_seq_cst)) continue;
        o.any = true;
        o.transient += static_cast<uint64_t>(std::max<int64_t>(0, s->tally.load(std::memory_order_relaxed)));
    }
    return o;
}

std::string human(uint64_t bytes) {
    char buf[64];
    if (bytes < 1024) {
        std::snprintf(buf, sizeof buf, "%llu bytes", static_cast<unsigned long long>(bytes));
        return buf;
    }
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double v = static_cast<double>(bytes);
    int u = -1;
    do {
        v /= 1024.0;
        ++u;
    } while (v >= 1024.0 && u < 5);
    std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
    return buf;
}

std::string message(const Subject* s, uint64_t need, const std::string& detail, uint64_t held) {
    std::string m = s ? describe(*s) : std::string("this call");
    m += " needs at least ";
    m += human(need);
    m += " of memory";
    m += detail;
    m += ", more than the memory budget allows: its limit is ";
    m += human(limit());
    m += " (";
    m += limit_source();
    m += ")";
    if (held >= (uint64_t{1} << 20)) {
        m += ", of which ";
        m += human(held);
        m += " is held by other work";
    }
    return m;
}

[[noreturn]] void fail_in_unit(std::size_t bytes, const Others& o) {
    const int64_t tally = t_slot ? std::max<int64_t>(0, t_slot->tally.load(std::memory_order_relaxed)) : 0;
    const uint64_t need = static_cast<uint64_t>(tally) + bytes;
    const uint64_t u = used();
    const uint64_t held = u > static_cast<uint64_t>(tally) ? u - static_cast<uint64_t>(tally) : 0;
    std::string m = message(t_subject, need, "", held);
    // Room would be made once the other units are done: run again alone.
    const uint64_t after_others = u - std::min(u, o.transient);
    if (o.any && after_others + bytes <= limit()) throw Deferred(std::move(m), need);
    throw Exhausted(std::move(m));
}

void charge_slow(std::size_t bytes, const Subject* s) {
    Slot* me = t_depth > 0 ? t_slot : nullptr;
    for (;;) {
        probe();
        if (try_take(bytes)) {
            add_tally(static_cast<int64_t>(bytes));
            return;
        }
        Others o;
        {
            std::lock_guard<std::mutex> lock(g_shared->mu);
            o = others_locked(me);
        }
        if (t_depth > 0) fail_in_unit(bytes, o);
        // Outside units: wait while units run elsewhere, as long as their memory would
        // make room.
        const uint64_t u = used();
        if (!o.any || u - std::min(u, o.transient) + bytes > limit()) throw Exhausted(message(s, bytes, "", u));
        std::unique_lock<std::mutex> lock(g_shared->mu);
        g_waiters.fetch_add(1, std::memory_order_seq_cst);
        g_shared->cv.wait_for(lock, kWaitSlice);
        g_waiters.fetch_sub(1, std::memory_order_seq_cst);
    }
}

}  // namespace

std::string describe(const Subject& s) {
    if (!s.what) return "this call";
    std::string d = s.what;
    char buf[96];
    if (s.index >= 0) {
        std::snprintf(buf, sizeof buf, " %lld", static_cast<long long>(s.index));
        d += buf;
    }
    if (s.has_z) {
        std::snprintf(buf, sizeof buf, " (z_um %lld)", static_cast<long long>(s.z_um));
        d += buf;
    }
    if (s.resolution_um > 0) {
        std::snprintf(buf, sizeof buf, " at resolution %lld um", static_cast<long long>(s.resolution_um));
        d += buf;
    }
    return d;
}

Exhausted::Exhausted(std::string message) : message_(std::make_shared<const std::string>(std::move(message))) {}

const char* Exhausted::what() const noexcept { return message_->c_str(); }

uint64_t limit() {
    std::call_once(g_first_probe, probe_now);
    return g_limit.load(std::memory_order_relaxed);
}

const char* limit_source() {
    limit();
    return g_source.load(std::memory_order_relaxed);
}

uint64_t used() { return g_used.load(std::memory_order_relaxed); }

uint64_t peak_used() { return g_peak.load(std::memory_order_relaxed); }

void reset_peak() { g_peak.store(used(), std::memory_order_relaxed); }

namespace testing {

void fix_limit(uint64_t bytes) {
    g_fixed_limit.store(bytes, std::memory_order_relaxed);
    std::call_once(g_first_probe, probe_now);
    probe_now();
}

}  // namespace testing

uint64_t available() {
    probe_if_stale();
    const uint64_t l = limit(), u = used();
    return l > u ? l - u : 0;
}

void charge(std::size_t bytes, const Subject* s) {
    if (bytes == 0) return;
    if (bytes >= (std::size_t{1} << 20) && t_depth > 0) stop_if_abandoned();
    probe_if_stale();
    if (try_take(bytes)) {
        add_tally(static_cast<int64_t>(bytes));
        return;
    }
    charge_slow(bytes, s);
}

void release(std::size_t bytes) noexcept {
    if (bytes == 0) return;
    g_used.fetch_sub(bytes, std::memory_order_relaxed);
    add_tally(-static_cast<int64_t>(bytes));
    if (bytes >= (std::size_t{1} << 20)) wake_waiters();
}

void admit(const Subject& s, uint64_t need_bytes) {
    probe_if_stale();
    if (need_bytes > limit()) refuse(s, need_bytes);
}

void refuse(const Subject& s, uint64_t need_bytes, const std::string& detail) {
    throw Exhausted(message(&s, need_bytes, detail, 0));
}

std::string out_of_memory_message(const char* what) {
    std::string m = "out of memory: an allocation failed (";
    m += what && *what ? what : "std::bad_alloc";
    m += ") with ";
    m += human(used());
    m += " of the memory budget in use; its limit is ";
    m += human(limit());
    m += " (";
    m += limit_source();
    m += ")";
    return m;
}

bool in_unit() noexcept { return t_depth > 0; }

void set_abandoned_check(bool (*check)()) noexcept { g_abandoned.store(check, std::memory_order_relaxed); }

void stop_if_abandoned() {
    if (abandoned()) throw Exhausted("abandoned: another part of the same work failed");
}

namespace detail {

namespace {

// Opens the outermost unit of this thread, after any unit run alone elsewhere.
void open_outermost(Slot* me) {
    for (;;) {
        me->tally.store(0, std::memory_order_relaxed);
        me->active.store(true, std::memory_order_seq_cst);
        Slot* token = g_token.load(std::memory_order_seq_cst);
        if (!token || token == me) return;
        me->active.store(false, std::memory_order_seq_cst);
        wake_waiters();
        std::unique_lock<std::mutex> lock(g_shared->mu);
        g_waiters.fetch_add(1, std::memory_order_seq_cst);
        while (g_token.load(std::memory_order_seq_cst)) g_shared->cv.wait_for(lock, kWaitSlice);
        g_waiters.fetch_sub(1, std::memory_order_seq_cst);
    }
}

}  // namespace

UnitScope::UnitScope(const Subject& s) : subject_(&s), outer_subject_(t_subject), outermost_(t_depth == 0) {
    if (outermost_) open_outermost(my_slot());
    ++t_depth;
    t_subject = subject_;
}

UnitScope::~UnitScope() {
    --t_depth;
    t_subject = outer_subject_;
    if (!outermost_) return;
    Slot* me = t_slot;
    me->active.store(false, std::memory_order_seq_cst);
    me->tally.store(0, std::memory_order_relaxed);
    if (alone_) g_token.store(nullptr, std::memory_order_seq_cst);
    wake_waiters();
}

void UnitScope::retry_alone(const Deferred& d) {
    Slot* me = t_slot;
    me->active.store(false, std::memory_order_seq_cst);
    wake_waiters();
    {
        std::unique_lock<std::mutex> lock(g_shared->mu);
        struct Waiting {
            Waiting() { g_waiters.fetch_add(1, std::memory_order_seq_cst); }
            ~Waiting() { g_waiters.fetch_sub(1, std::memory_order_seq_cst); }
        } waiting;
        // The unit is doomed once no other unit runs and what is held beyond their working
        // memory (results kept, everything else) leaves no room for what it needed when it
        // stopped. While others run it waits: what they keep may yet be let go (a batch
        // drops each candidate's layer once compared), so an early verdict would be a race.
        auto check = [&] {
            const Others o = others_locked(me);
            if (abandoned()) throw d;
            const uint64_t u = used(), kept = u - std::min(u, o.transient);
            if (!o.any && kept + d.need() > limit()) {
                lock.unlock();
                throw Exhausted(message(subject_, d.need(), "", kept));
            }
            return o.any;
        };
        if (!alone_) {
            for (;;) {
                Slot* expected = nullptr;
                if (g_token.compare_exchange_strong(expected, me, std::memory_order_seq_cst)) break;
                check();
                g_shared->cv.wait_for(lock, kWaitSlice);
            }
            alone_ = true;
        }
        // Every unit that was running finishes (none waits while it runs); new ones wait
        // for the token.
        while (check()) g_shared->cv.wait_for(lock, kWaitSlice);
    }
    me->tally.store(0, std::memory_order_relaxed);
    me->active.store(true, std::memory_order_seq_cst);
}

}  // namespace detail

}  // namespace vesk::budget
