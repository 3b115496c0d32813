// The Program handle type, and the layout of its objects: vesk._native, which links its own
// copy of this code, reads handles of _vesk.Program through the same declarations.
#pragma once
#include "glue/api.hpp"
#include "glue/ref.hpp"

#include <atomic>
#include <cstdint>
#include <utility>

#include "vesk/analysis/measure_cache.hpp"
#include "vesk/denote/cache.hpp"
#include "vesk/ir/lo.hpp"
#include "vesk/passes/actions.hpp"

namespace vesk::py {

struct Handle {
    lo::Program plan;
    DenoteCache cache;
    // Per-layer action counts; kept in step by every edit, rebuilt lazily after others.
    ActionIndex actions;
    // Per-layer partial results of the scalar measurements; every edit marks its layers.
    MeasureCache measures;
    // >0: shared borrows in progress; -1: one exclusive borrow. Changed under the
    // interpreter lock only.
    std::atomic<int> borrow{0};

    Handle(lo::Program p, int64_t resolution) : plan(std::move(p)), cache(resolution) {}
    int64_t resolution() const { return cache.resolution_um(); }
};

struct ProgramObject {
    PyObject_HEAD
    Handle* h;
};

// A shared borrow of a handle's plan for the guard's scope, by the handle's own rules: refused
// with RuntimeError "Already mutably borrowed" while an exclusive borrow is held. `o` must be
// a Program object (the caller checks its type). Made and dropped under the interpreter lock;
// the plan may be read without it in between.
class SharedPlan {
public:
    explicit SharedPlan(PyObject* o) : h_(reinterpret_cast<ProgramObject*>(o)->h) {
        const int cur = h_->borrow.load();
        if (cur < 0) {
            PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
            throw PyErrSet{};
        }
        h_->borrow.store(cur + 1);
    }
    SharedPlan(const SharedPlan&) = delete;
    SharedPlan& operator=(const SharedPlan&) = delete;
    ~SharedPlan() { h_->borrow.fetch_sub(1); }
    const lo::Program& plan() const { return h_->plan; }

private:
    Handle* h_;
};

// Creates the Program heap type (new reference), or null with an exception set.
PyObject* create_program_type();

}  // namespace vesk::py
