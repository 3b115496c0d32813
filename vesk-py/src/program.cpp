// The Program handle: one plan in native form with its incremental denotation cache and an
// action index, so that an edit-and-check loop never crosses the boundary as JSON.
#include "program.hpp"

#include <array>
#include <atomic>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/feature.hpp"
#include "api/profile.hpp"
#include "glue/bind.hpp"
#include "glue/module.hpp"
#include "resolution_default.hpp"
#include "vesk/analysis/stats.hpp"
#include "vesk/denote/denote.hpp"
#include "vesk/ir/occupancy_json.hpp"
#include "vesk/analysis/diff.hpp"
#include "vesk/emit/emit.hpp"
#include "vesk/analysis/feature.hpp"
#include "vesk/analysis/flow.hpp"
#include "vesk/frontend/gcode.hpp"
#include "vesk/analysis/graded.hpp"
#include "vesk/ir/artifact.hpp"
#include "vesk/denote/cache.hpp"
#include "vesk/analysis/kinematics.hpp"
#include "vesk/analysis/printability.hpp"
#include "vesk/ir/lo_json.hpp"
#include "vesk/passes/actions.hpp"
#include "vesk/passes/apply_marked.hpp"

namespace vesk::py {

namespace {

// CPython 3.12+ warns (DeprecationWarning) when a type's name carries no module, and under
// `-W error` that warning would make the import fail; the name is unqualified on purpose, so
// the warning is silenced for this one creation.
Ref type_without_module_warning(PyType_Spec& spec) {
    // The catch_warnings object saves the filter list on enter and puts it back on exit, so the
    // ignore rule added below lasts only for the one PyType_FromSpec call.
    Ref warnings = check(PyImport_ImportModule("warnings"));
    Ref guard = check(PyObject_CallMethod(warnings.get(), "catch_warnings", nullptr));
    Ref entered = check(PyObject_CallMethod(guard.get(), "__enter__", nullptr));
    // From here to the exit call nothing may throw: the result is taken with steal rather than
    // check, so that a failure still reaches __exit__ and the filters are restored.
    Ref filtered = Ref::steal(PyObject_CallMethod(warnings.get(), "simplefilter", "sO", "ignore",
                                                  PyExc_DeprecationWarning));
    PyObject* type = filtered ? PyType_FromSpec(&spec) : nullptr;
    // Taking the exception out clears the error indicator, which must be clear while __exit__
    // runs. The reference goes back through PyErr_SetRaisedException, which also replaces any
    // error that __exit__ itself raised.
    PyObject* failure = type ? nullptr : PyErr_GetRaisedException();
    Ref exited = Ref::steal(PyObject_CallMethod(guard.get(), "__exit__", "OOO", Py_None, Py_None, Py_None));
    if (!type) {
        PyErr_SetRaisedException(failure);
        throw PyErrSet{};
    }
    if (!exited) {
        // No Ref owns the new type yet, so this path has to drop it by hand.
        Py_DECREF(type);
        throw PyErrSet{};
    }
    return Ref::steal(type);
}

// An unchecked cast: the object must already be known to be a Program, and it must not be null.
Handle& handle_of(PyObject* o) { return *reinterpret_cast<ProgramObject*>(o)->h; }

// None marks the rows that become static methods. They are called without a handle, so there is
// nothing of their own to borrow.
enum class Borrow : uint8_t { None, Shared, Exclusive };

[[noreturn]] void runtime_error(const char* msg) {
    PyErr_SetString(PyExc_RuntimeError, msg);
    throw PyErrSet{};
}

// Holds one borrow of a handle for its scope; released on every path.
class BorrowGuard {
public:
    BorrowGuard() = default;
    BorrowGuard(Handle& h, Borrow mode) : h_(&h), mode_(mode) {
        if (mode == Borrow::Shared) {
            // Two shared borrows count 0, 1, 2, and an exclusive one stores -1, so one sign test
            // tells them apart. The load and the store are separate steps, which holds only while
            // the interpreter lock is kept between them.
            int cur = h.borrow.load();
            // A throw from the constructor means the destructor does not run, so a refused borrow
            // leaves the counter as it was.
            if (cur < 0) runtime_error("Already mutably borrowed");
            h.borrow.store(cur + 1);
        } else if (mode == Borrow::Exclusive) {
            // Exclusive needs exactly 0. Both a running shared borrow and another exclusive one
            // are refused with the same message.
            if (h.borrow.load() != 0) runtime_error("Already borrowed");
            h.borrow.store(-1);
        }
    }
    // The source gives up its handle pointer, so exactly one guard releases the borrow. Without
    // that, a vector of guards that grows would release its borrows early.
    BorrowGuard(BorrowGuard&& o) noexcept
        : h_(std::exchange(o.h_, nullptr)), mode_(o.mode_) {}
    BorrowGuard& operator=(BorrowGuard&& o) noexcept {
        if (this != &o) {
            this->~BorrowGuard();
            h_ = std::exchange(o.h_, nullptr);
            mode_ = o.mode_;
        }
        return *this;
    }
    ~BorrowGuard() {
        // A default-constructed or moved-from guard holds nothing and must not touch a counter.
        if (!h_) return;
        if (mode_ == Borrow::Shared) h_->borrow.fetch_sub(1);
        else if (mode_ == Borrow::Exclusive) h_->borrow.store(0);
    }

private:
    Handle* h_ = nullptr;
    Borrow mode_ = Borrow::None;
};

PyTypeObject* program_type() { return g_program_type; }

// Python code cannot instantiate the type, so the bodies below make their handles here. Each
// starts with an empty borrow count and its own cache, action index and measurements. The type
// must have been created by create_program_type first.
Ref new_handle(lo::Program plan, int64_t resolution) {
    PyTypeObject* tp = program_type();
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
    // The allocator zero-fills the object, so h is null until the next line sets it. If building
    // the Handle throws, dealloc then deletes a null pointer, which does nothing.
    Ref obj = check(alloc(tp, 0));
    reinterpret_cast<ProgramObject*>(obj.get())->h = new Handle(std::move(plan), resolution);
    return obj;
}

void dealloc(PyObject* self) {
    // The type is read before the memory goes. An instance of a heap type owns a reference to its
    // type, and that reference is dropped last, since the free function is still looked up through
    // the type.
    PyTypeObject* tp = Py_TYPE(self);
    delete reinterpret_cast<ProgramObject*>(self)->h;
    reinterpret_cast<ProgramObject*>(self)->h = nullptr;
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
    free_fn(self);
    Py_DECREF(tp);
}

// ---- method bodies ------------------------------------------------------------------

using Body = Ref (*)(PyObject* self, const Args&);

Ref m_from_json(PyObject*, const Args& a) {
    return new_handle(read_lo(a.str(0), kLoPrefixHandle), a.i64(1));
}

Ref m_from_gcode(PyObject*, const Args& a) {
    return new_handle(std::move(parse_gcode(a.str(0)).program), a.i64(1));
}

Ref m_to_json(PyObject* self, const Args&) {
    const lo::Program& plan = handle_of(self).plan;
    return text_result([&](std::string& out) { out = lo_program_to_json(plan, std::move(out)); });
}

// Only the plan and the resolution carry over. The denotation cache, action index and measurements
// of the copy start afresh, so later edits to either handle leave the other alone.
Ref m_copy(PyObject* self, const Args&) {
    Handle& h = handle_of(self);
    return new_handle(h.plan, h.resolution());
}

// The resolution lives in the cache and nowhere else in the handle, so this one call also changes
// what repr, copy and occupancy_grid use. The plan stays untouched.
Ref m_set_resolution(PyObject* self, const Args& a) {
    handle_of(self).cache.rekey(a.i64(0));
    return none();
}

Ref m_layer_count(PyObject* self, const Args&) {
    return to_py(static_cast<uint64_t>(handle_of(self).plan.layers.size()));
}

Ref m_toolpath_count(PyObject* self, const Args& a) {
    const auto& layers = handle_of(self).plan.layers;
    uint64_t i = a.index(0);
    // The index is unsigned, so the upper bound is the only one to test. With three layers, 2 is
    // the last accepted value and 3 raises.
    if (i >= layers.size()) raise_value("layer index out of range");
    return to_py(static_cast<uint64_t>(layers[i].toolpaths.size()));
}

Ref m_legal_actions(PyObject* self, const Args&) {
    return to_py(legal_actions_json(handle_of(self).plan));
}

// Users of the index come through here, so that ensure has matched it to the current plan before a
// count or an action is read from it.
ActionIndex& actions_of(Handle& h) {
    h.actions.ensure(h.plan);
    return h.actions;
}

Ref m_action_count(PyObject* self, const Args&) {
    return to_py(actions_of(handle_of(self)).count());
}

Ref m_action(PyObject* self, const Args& a) {
    Handle& h = handle_of(self);
    ActionIndex& idx = actions_of(h);
    uint64_t i = a.index(0);
    if (i >= idx.count()) raise_value("action index out of range");
    return to_py(action_to_json(idx.action_at(h.plan, i)));
}

// Applies, marks what the edit may have changed and returns the touched layers.
Ref apply_and_mark(Handle& h, const Action& act) {
    // The qualified name picks the core function; the bare name would find this wrapper. It
    // receives the plan, the index and the denotation cache together, while the measurements are
    // left to the loop below.
    ApplyResult r = vesk::apply_and_mark(h.plan, actions_of(h), h.cache, act);
    // Raising here skips the loop, so a failed action marks no measurement.
    if (!r) raise_value("action failed: " + std::string(action_error_name(r.error())));
    std::vector<uint64_t> touched;
    for (uint64_t layer : r.touched()) {
        // Times and lengths change even where cells do not.
        if (layer == action_layer(act)) h.measures.edited(act);
        else h.measures.mark_stale(layer);
        touched.push_back(layer);
    }
    return list_of_u64(touched);
}

Ref m_apply(PyObject* self, const Args& a) {
    Handle& h = handle_of(self);
    auto act = action_from_json(a.str(0));
    // Text that does not parse as an action raises before the plan is touched.
    if (!act) raise_value("invalid action JSON; " + act.error().message);
    return apply_and_mark(h, *act);
}

// The number means the same as in m_action, counted over the plan as it stands now. An edit can
// shift the numbering, so an index read before an edit may name another action after it.
Ref m_apply_index(PyObject* self, const Args& a) {
    Handle& h = handle_of(self);
    ActionIndex& idx = actions_of(h);
    uint64_t i = a.index(0);
    if (i >= idx.count()) raise_value("action index out of range");
    return apply_and_mark(h, idx.action_at(h.plan, i));
}

// Any unsigned 64-bit number selects an action, so a caller can draw one without asking for the
// count first. With 7 actions, 23 becomes 23 % 7 = 2.
Ref m_apply_sampled(PyObject* self, const Args& a) {
    Handle& h = handle_of(self);
    ActionIndex& idx = actions_of(h);
    uint64_t n = idx.count();
    // No legal action is not an error: the result is an empty list of touched layers. The test
    // also keeps the modulo below from dividing by zero.
    if (n == 0) return list_of_u64({});
    return apply_and_mark(h, idx.action_at(h.plan, a.index(0) % n));
}

Ref m_mark_dirty(PyObject* self, const Args& a) {
    handle_of(self).cache.mark_dirty(a.index(0));
    return none();
}

Ref m_occupancy(PyObject* self, const Args&) {
    Handle& h = handle_of(self);
    const Occupancy& occ = h.cache.refresh(h.plan);
    return text_result([&](std::string& out) { occupancy_to_json(occ, out); });
}

Ref m_fingerprint(PyObject* self, const Args&) {
    Handle& h = handle_of(self);
    return to_py(h.cache.fingerprint_hex(h.plan));
}

Ref m_same_material(PyObject* self, const Args& a) {
    Handle& h = handle_of(self);
    Handle& o = handle_of(a.object(0));
    // The two sides are compared by 128-bit fingerprints and not cell by cell. Each comes from its
    // own handle's cache, and so at that handle's own resolution.
    U128 mine = h.cache.fingerprint(h.plan);
    U128 theirs = o.cache.fingerprint(o.plan);
    return to_py(mine == theirs);
}

Ref m_travel_distance_um(PyObject* self, const Args&) {
    Handle& h = handle_of(self);
    return to_py(h.measures.travel_distance_um(h.plan));
}

Ref m_iou_to(PyObject* self, const Args& a) {
    // The resolution is an argument here, so the two handles' own resolutions play no part. A
    // report without an overlap value gives None.
    DiffReport r = diff(handle_of(self).plan, handle_of(a.object(0)).plan, a.i64(1));
    if (!r.iou) return none();
    return to_py(*r.iou);
}

// ---- measurements: thin layers over the core operations, never the denotation cache;
// the scalar ones over the handle's per-layer partial results ----

Ref m_stats(PyObject* self, const Args&) {
    Handle& h = handle_of(self);
    return to_py(program_stats_to_json(h.measures.program_stats(h.plan)));
}

// Worked out from the plan on each call; unlike stats, it does not go through the handle's
// per-layer results.
Ref m_flow_stats(PyObject* self, const Args&) {
    return to_py(flow_stats_to_json(flow_stats(handle_of(self).plan)));
}

Ref m_print_time_s(PyObject* self, const Args& a) {
    const MachineProfile m = profile_arg(a, 0);
    Handle& h = handle_of(self);
    return to_py(h.measures.print_time_total_s(h.plan, m));
}

Ref m_print_time(PyObject* self, const Args& a) {
    const MachineProfile m = profile_arg(a, 0);
    Handle& h = handle_of(self);
    return to_py(print_time_report_to_json(h.measures.print_time(h.plan, m)));
}

Ref m_printability(PyObject* self, const Args& a) {
    const MachineProfile m = profile_arg(a, 0);
    return to_py(printability_report_to_json(vesk::printability(handle_of(self).plan, m, a.i64(1))));
}

Ref m_canonical_hash(PyObject* self, const Args&) {
    // The digits stay in a named local because the view on the next line points into it. The
    // length is passed along, so no terminator is needed.
    const auto digits = hex_digits(vesk::canonical_hash(handle_of(self).plan));
    return to_py(std::string_view(digits.data(), digits.size()));
}

Ref m_graded_to(PyObject* self, const Args& a) {
    return to_py(graded_report_to_json(graded(handle_of(self).plan, handle_of(a.object(0)).plan, a.i64(1))));
}

Ref m_preserves_within(PyObject* self, const Args& a) {
    return to_py(vesk::preserves_within(handle_of(self).plan, handle_of(a.object(0)).plan, a.f64(1), a.i64(2)));
}

Ref m_e_conserved(PyObject* self, const Args& a) {
    return to_py(vesk::e_conserved(handle_of(self).plan, handle_of(a.object(0)).plan, a.f64(1)).conserved);
}

Ref m_feature_matrix(PyObject* self, const Args&) {
    return feature_matrix_to_py(vesk::feature_matrix(handle_of(self).plan));
}

Ref m_occupancy_grid(PyObject* self, const Args& a) {
    Handle& h = handle_of(self);
    // The cache lends only its resolution here; the grid is made from the plan without a refresh.
    return occupancy_grid_to_py(h.plan, a.index(0), h.resolution());
}

Ref m_travel_graph(PyObject* self, const Args&) {
    return to_py(travel_graph_to_json(vesk::travel_graph(handle_of(self).plan)));
}

Ref m_to_gcode(PyObject* self, const Args&) {
    return to_py(emit_gcode(handle_of(self).plan, EmitSettings{}));
}

// ---- method table -------------------------------------------------------------------

struct MethodRow {
    const char* name;
    // Used twice: bind matches call arguments against it, and it becomes the first line of the
    // docstring.
    const char* signature;
    // One kind per parameter, in signature order and separated by commas.
    const char* kinds;
    // Applies to the handle itself and to each handle passed as an argument. None also makes the
    // method static.
    Borrow borrow;
    Body body;
    const char* description;
};

// A row METHOD(copy, sig, kinds, Shared, desc) would turn into the name "copy", Borrow::Shared and
// the body &m_copy. The comma at the end separates the rows, so the table file needs none of its
// own.
#define METHOD(name, sig, kinds, borrow, desc) MethodRow{#name, sig, kinds, Borrow::borrow, &m_##name, desc},
constexpr MethodRow kMethods[] = {
#include "program_table.inc"
};
#undef METHOD
constexpr std::size_t kMethodCount = sizeof(kMethods) / sizeof(kMethods[0]);
static_assert(resolution_defaults_are_core(kMethods), "a method's resolution_um default differs from vesk::kDefaultResolutionUm");

// Stops the build when a row was copied and its signature still names another method, which would
// otherwise show a wrong text in Python.
static_assert(
    [] {
        for (const MethodRow& row : kMethods) {
            if (!signature_names(row.name, row.signature)) return false;  // the body is &m_<name>
        }
        return true;
    }(),
    "every method row needs a text signature that names it");

// The type's methods keep pointers into these definitions, and each call reads its signature from
// them, so they need static storage.
MethodDefs g_methods;

template <std::size_t I>
PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const MethodRow& row = kMethods[I];
        BorrowGuard mine;
        // A static method gets a null self, so handle_of may be called only for rows that borrow.
        if (row.borrow != Borrow::None) mine = BorrowGuard(handle_of(self), row.borrow);
        // Borrows of handle arguments follow the handle's own, before other conversions.
        std::vector<BorrowGuard> others;
        Bound b = bind(g_methods.signature(I), args, nargs, kwnames, [&](std::size_t, PyObject* o) {
            // The argument is borrowed in the row's own mode. A shared method given its own handle
            // as argument counts 1, then 2, and returns to 0; an exclusive one would be refused at
            // the second borrow.
            others.emplace_back(handle_of(o), row.borrow);
        });
        Args a(std::move(b.values));
        return row.body(self, a);
    });
}

// Turns a row number known only at run time into the matching instantiation: entry 3 of the array
// is &method<3>.
template <std::size_t... I>
constexpr std::array<FastWithKeywords, kMethodCount> method_table(std::index_sequence<I...>) {
    return {&method<I>...};
}

PyObject* repr(PyObject* self) {
    return guarded([&] {
        Handle& h = handle_of(self);
        // Type slots are not called through method(), so they have to respect the borrow
        // themselves.
        BorrowGuard g(h, Borrow::Shared);
        std::string s = "Program(layers=" + std::to_string(h.plan.layers.size()) +
                        ", toolpaths=" + std::to_string(lo::extruding_toolpath_count(h.plan)) +
                        ", resolution_um=" + std::to_string(h.resolution()) + ")";
        return to_py(s);
    });
}

// This slot reports failure as -1 and not as a null pointer, so it sets the error directly instead
// of using guarded. A check is enough without a guard, because nothing else runs between it and
// the read.
Py_ssize_t length(PyObject* self) {
    Handle& h = handle_of(self);
    if (h.borrow.load() < 0) {
        PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
        return -1;
    }
    return static_cast<Py_ssize_t>(h.plan.layers.size());
}

PyObject* get_resolution(PyObject* self, void*) {
    return guarded([&] {
        Handle& h = handle_of(self);
        BorrowGuard g(h, Borrow::Shared);
        return to_py(h.resolution());
    });
}

// The null setter makes the attribute read-only; set_resolution is the way to change it. The type
// keeps pointers to these rows, and the all-null row ends the list.
PyGetSetDef g_getset[] = {
    {"resolution_um", get_resolution, nullptr, "The grid resolution that keys the cache (int).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyObject* create_program_type() {
    return guarded([] {
        // Static storage lets the captureless lambda below index the table.
        static constexpr auto table = method_table(std::make_index_sequence<kMethodCount>{});
        // A second call builds a new type over the same definitions. Rebuilding them would pull
        // the rows from under the methods of the type made before.
        if (!g_methods.built()) {
            g_methods.build(
                kMethodCount,
                [](std::size_t i) -> std::optional<DefRow> {
                    const MethodRow& row = kMethods[i];
                    return DefRow{row.name, row.signature, row.kinds, row.description};
                },
                [](std::size_t i, const Signature&) {
                    // This is where Borrow::None becomes METH_STATIC, matching the null self that
                    // method() expects for such rows.
                    const int statics = kMethods[i].borrow == Borrow::None ? METH_STATIC : 0;
                    return DefEntry{as_method(table[i]), METH_FASTCALL | METH_KEYWORDS | statics};
                });
        }
        PyType_Slot slots[] = {
            {Py_tp_doc, const_cast<char*>(
                            "A native handle over a low-level move plan with an incremental denote cache.")},
            {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
            {Py_tp_repr, reinterpret_cast<void*>(repr)},
            {Py_sq_length, reinterpret_cast<void*>(length)},
            {Py_tp_methods, g_methods.data()},
            {Py_tp_getset, g_getset},
            {0, nullptr},
        };
        // The type name is Program, without a module qualification.
        PyType_Spec spec{
            "Program",
            static_cast<int>(sizeof(ProgramObject)),
            0,
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
            slots,
        };
        Ref type = type_without_module_warning(spec);
        // The old type is released only after the new one exists, so a failed creation leaves the
        // global as it was. The global then holds a reference of its own beside the one returned.
        Py_XDECREF(reinterpret_cast<PyObject*>(g_program_type));
        g_program_type = reinterpret_cast<PyTypeObject*>(Py_NewRef(type.get()));
        return type;
    });
}

}  // namespace vesk::py
