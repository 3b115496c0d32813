// One memory budget for the process: the working memory and the results of denotation,
// rasters, voxels and distance fields are charged to it, so that work running at once on
// the pool cannot together hold more than the process may.
//
// The limit is probed from the system (see limit()): half of physical memory (of the
// container's limit when lower), and no more than three quarters of what the budget holds
// plus what the system still has available; under RLIMIT_AS / RLIMIT_DATA no more than
// seven eighths of what the limit leaves beside the rest of the process, less 64 MiB per
// thread for the allocator's heaps.
//
// Memory is charged by containers that use Allocator, and explicitly by Reservation.
// A charge past the limit is decided by where it happens:
//   - inside a unit (run_unit: a layer being rasterised, a voxel build, ...), while other
//     threads run units whose memory, once released, would make room: the unit is
//     abandoned (its memory released by unwinding) and run again alone, after every other
//     running unit has finished and while new ones wait;
//   - inside a unit that could not fit even then: Exhausted, naming the unit, what it
//     needed and the limit;
//   - outside any unit: the charge waits while units run elsewhere, then fails with
//     Exhausted if it still does not fit.
// Units never wait while they hold memory, so no wait can close a cycle; a unit must not
// run a parallel loop (one called from inside a unit runs on the calling thread).
//
// Self-contained: includes nothing of the project.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vesk::budget {

// What a charge is for, in messages: "layer 12 (z_um 3000) at resolution 1 um".
struct Subject {
    const char* what = nullptr;  // "layer", "raster of layer", ...; null: unnamed
    int64_t index = -1;          // position named after `what`; -1: none
    bool has_z = false;
    int64_t z_um = 0;
    int64_t resolution_um = 0;  // 0: none
};
std::string describe(const Subject& s);

// Memory that cannot be had. A std::bad_alloc, so that every handler of allocation
// failure sees it; what() says what needed how much against which limit.
class Exhausted : public std::bad_alloc {
public:
    explicit Exhausted(std::string message);
    const char* what() const noexcept override;

private:
    std::shared_ptr<const std::string> message_;  // copying an exception must not throw
};

// Thrown inside a unit that would fit once the other running units are done; the unit
// runner catches it and runs the unit again alone. Never escapes an outermost unit.
class Deferred : public Exhausted {
public:
    Deferred(std::string message, uint64_t need) : Exhausted(std::move(message)), need_(need) {}
    // What the unit had charged when it stopped, plus what it asked for then.
    uint64_t need() const noexcept { return need_; }

private:
    uint64_t need_;
};

// Tells whether the work the calling thread belongs to is being abandoned (a parallel
// loop whose other body failed): a unit then stops instead of running again. Installed
// by the worker pool; none by default.
void set_abandoned_check(bool (*check)()) noexcept;
// Long work inside a unit calls this now and then: throws Exhausted when the work is
// abandoned (the loop already carries another failure; this one is discarded).
void stop_if_abandoned();

// The limit in bytes (probed at first use and again at most every few milliseconds when
// memory is charged in bulk), and where it comes from ("half of physical memory",
// "RLIMIT_AS", ...).
uint64_t limit();
const char* limit_source();
// Bytes charged now.
uint64_t used();
// Bytes that could be charged now without passing the limit.
uint64_t available();
// The most used() has been since the last reset_peak() (for benchmarks and tests).
uint64_t peak_used();
void reset_peak();

namespace testing {
// Fixes the limit at `bytes` instead of probing the system; 0 probes again. Tests only.
void fix_limit(uint64_t bytes);
}  // namespace testing

// Charges `bytes`, or throws as described above. `s` names the charge outside units.
void charge(std::size_t bytes, const Subject* s = nullptr);
void release(std::size_t bytes) noexcept;

// Refuses at once, before any work, a need that alone exceeds the limit.
void admit(const Subject& s, uint64_t need_bytes);
// Exhausted for `s` needing `need_bytes`; `detail` follows the size ("(12 cells)").
[[noreturn]] void refuse(const Subject& s, uint64_t need_bytes, const std::string& detail = {});

// The message of a std::bad_alloc that did not come from the budget: an allocation the
// system refused, with the budget's state for context.
std::string out_of_memory_message(const char* what);

// A fixed charge held for the object's lifetime (resized explicitly).
class Reservation {
public:
    Reservation() = default;
    explicit Reservation(std::size_t bytes, const Subject* s = nullptr) { resize(bytes, s); }
    Reservation(Reservation&& o) noexcept : bytes_(std::exchange(o.bytes_, 0)) {}
    Reservation& operator=(Reservation&& o) noexcept {
        if (this != &o) {
            reset();
            bytes_ = std::exchange(o.bytes_, 0);
        }
        return *this;
    }
    ~Reservation() { reset(); }
    void resize(std::size_t bytes, const Subject* s = nullptr) {
        if (bytes > bytes_) {
            charge(bytes - bytes_, s);
        } else if (bytes < bytes_) {
            release(bytes_ - bytes);
        }
        bytes_ = bytes;
    }
    void reset() noexcept {
        if (bytes_) release(bytes_);
        bytes_ = 0;
    }
    std::size_t bytes() const noexcept { return bytes_; }

private:
    std::size_t bytes_ = 0;
};

// A standard allocator that charges what it allocates.
template <class T>
struct Allocator {
    using value_type = T;
    Allocator() noexcept = default;
    template <class U>
    Allocator(const Allocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
        charge(n * sizeof(T));
        try {
            return std::allocator<T>().allocate(n);
        } catch (...) {
            release(n * sizeof(T));
            throw;
        }
    }
    void deallocate(T* p, std::size_t n) noexcept {
        std::allocator<T>().deallocate(p, n);
        release(n * sizeof(T));
    }
    template <class U>
    friend bool operator==(const Allocator&, const Allocator<U>&) noexcept {
        return true;
    }
};

// A vector whose storage is charged.
template <class T>
using Vector = std::vector<T, Allocator<T>>;

namespace detail {

// Opens a unit on this thread for its lifetime (an outermost unit first waits while
// another thread runs a unit alone).
class UnitScope {
public:
    explicit UnitScope(const Subject& s);
    ~UnitScope();
    UnitScope(const UnitScope&) = delete;
    UnitScope& operator=(const UnitScope&) = delete;
    bool outermost() const noexcept { return outermost_; }
    // After a Deferred for `need` bytes: closes the unit, waits until this thread may run
    // it alone and reopens it. Throws Exhausted instead once the memory held by others
    // (what running units keep aside) leaves no room for `need` even alone, and rethrows
    // `d` when the work is abandoned.
    void retry_alone(const Deferred& d);

private:
    const Subject* subject_;
    const Subject* outer_subject_;
    bool outermost_;
    bool alone_ = false;
};

}  // namespace detail

// Whether this thread is inside a unit.
bool in_unit() noexcept;

// Runs body() as a unit of working memory named by `s`; returns what it returns. The body
// may run more than once (see above): it must leave nothing behind when it throws.
template <class F>
decltype(auto) run_unit(const Subject& s, F&& body) {
    detail::UnitScope scope(s);
    for (;;) {
        try {
            return body();
        } catch (const Deferred& d) {
            if (!scope.outermost()) throw;
            scope.retry_alone(d);
        }
    }
}

}  // namespace vesk::budget
