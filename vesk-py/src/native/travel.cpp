// vesk._native.TravelMoves: the record of a plan's material-keeping order edits and its idle
// travel (passes/travel_moves.hpp), held beside a _vesk.Program handle whose plan it follows.
// Its methods are the hot loop of the travel environment: they take plain ints and buffers,
// never JSON, and an edit reaches the handle through the same application and marking as
// Program.apply.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "glue/bind.hpp"
#include "native/native.hpp"
#include "program.hpp"
#include "vesk/passes/travel_moves.hpp"

namespace vesk::py::native {

namespace {

// Memory layout of a TravelMoves instance: the Python object header, then a pointer to the C++
// record, which the object owns and moves_dealloc deletes.
struct MovesObject {
    PyObject_HEAD
    TravelMoves* rec;
};

// Null until add_travel_types has created the type. Its address also serves as the type check for
// the record argument of restore.
PyTypeObject* g_moves_type = nullptr;

// Casts without checking. Method calls guarantee the type of `self`; any other object must be
// compared with g_moves_type first, as restore does.
TravelMoves& rec_of(PyObject* self) { return *reinterpret_cast<MovesObject*>(self)->rec; }

// Runs a method body; C++ failures become Python exceptions, nothing escapes.
template <class F>
PyObject* guarded(F&& body) noexcept {
    // The order of the handlers matters: out_of_range, invalid_argument and bad_alloc all derive
    // from std::exception, so the general handler has to come last. PyErrSet returns at once
    // because its Python exception is already set and must not be overwritten.
    try {
        return body();
    } catch (const PyErrSet&) {
        return nullptr;
    } catch (const std::out_of_range& e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

[[noreturn]] void fail(PyObject* type, const char* msg) {
    PyErr_SetString(type, msg);
    throw PyErrSet{};
}

// A METH_FASTCALL method gets a bare pointer and a count, so each body calls this before it reads
// args[].
void want_args(Py_ssize_t n, Py_ssize_t want, const char* name) {
    if (n != want) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zd arguments (%zd given)", name, want, n);
        throw PyErrSet{};
    }
}

// bool is a subclass of int and is refused explicitly. Other objects with __index__ are converted
// to an int first and then go through the same checks in a second call.
uint64_t u64_arg(PyObject* o) {
    if (!PyLong_Check(o) || PyBool_Check(o)) {
        if (PyIndex_Check(o) && !PyBool_Check(o)) {
            Ref i = Ref::steal(PyNumber_Index(o));
            if (!i) throw PyErrSet{};
            return u64_arg(i.get());
        }
        fail(PyExc_TypeError, "expected an int");
    }
    const unsigned long long v = PyLong_AsUnsignedLongLong(o);
    // All bits set is both the error marker and the valid value 2**64 - 1, so the pending
    // exception decides. Negative and too large ints raise OverflowError in the conversion, which
    // is turned into a ValueError here.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        fail(PyExc_ValueError, "index must be a non-negative int below 2**64");
    }
    return v;
}

// Compares for the exact type because the cast relies on the object's memory layout. The reference
// points into the object, so it lasts only as long as the caller's argument does.
Handle& handle_arg(PyObject* o) {
    if (reinterpret_cast<PyObject*>(Py_TYPE(o)) != reinterpret_cast<PyObject*>(g_program_type))
        fail(PyExc_TypeError, "program: expected a Program");
    return *reinterpret_cast<ProgramObject*>(o)->h;
}

// A writable C-contiguous buffer of at least `n` items of `size` bytes.
class WBuffer {
public:
    // If this constructor throws, the destructor does not run. The view therefore has to be
    // released by hand when it is too small, while a failed PyObject_GetBuffer leaves nothing to
    // release.
    WBuffer(PyObject* o, std::size_t n, std::size_t size) {
        if (PyObject_GetBuffer(o, &b_, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) throw PyErrSet{};
        // Only the byte length counts: ten float64 items need 80 bytes, and a longer buffer is
        // accepted with its tail left alone. The item format is not compared.
        if (static_cast<std::size_t>(b_.len) < n * size) {
            PyBuffer_Release(&b_);
            fail(PyExc_ValueError, "buffer too small");
        }
    }
    // A copy would release the same view twice.
    WBuffer(const WBuffer&) = delete;
    WBuffer& operator=(const WBuffer&) = delete;
    ~WBuffer() { PyBuffer_Release(&b_); }
    void* data() const { return b_.buf; }

private:
    Py_buffer b_{};
};

PyObject* f64(double v) { return PyFloat_FromDouble(v); }

// Takes the record by value, so the caller chooses between a copy (m_copy) and a move
// (travel_moves). Returns a new reference or throws.
PyObject* new_moves(TravelMoves rec) {
    allocfunc alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(g_moves_type, Py_tp_alloc));
    PyObject* o = alloc(g_moves_type, 0);
    if (!o) throw PyErrSet{};
    // Set to null first, so that the Py_DECREF in the handler below, which runs moves_dealloc,
    // finds a pointer it can delete if creating the record fails.
    reinterpret_cast<MovesObject*>(o)->rec = nullptr;
    try {
        reinterpret_cast<MovesObject*>(o)->rec = new TravelMoves(std::move(rec));
    } catch (...) {
        Py_DECREF(o);
        throw;
    }
    return o;
}

// The type is fetched first because `self` cannot be read once it is freed. Instances of a heap
// type hold a reference to their type, which is dropped last, after its tp_free slot has been
// used.
void moves_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    delete reinterpret_cast<MovesObject*>(self)->rec;
    freefunc f = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
    f(self);
    Py_DECREF(reinterpret_cast<PyObject*>(tp));
}

// The METH_FASTCALL signature shared by all methods below; their bodies use the names self, args
// and n from here.
#define FAST(name) PyObject* name(PyObject* self, PyObject* const* args, Py_ssize_t n)

FAST(m_count) {
    (void)args;
    return guarded([&] {
        want_args(n, 0, "count");
        return PyLong_FromUnsignedLongLong(rec_of(self).count());
    });
}

FAST(m_layer_count) {
    (void)args;
    return guarded([&] {
        want_args(n, 0, "layer_count");
        return PyLong_FromSize_t(rec_of(self).layer_count());
    });
}

// The index is compared as a 64-bit value before it is narrowed to size_t. Together with
// m_layer_end this gives a half-open range: the layer's edits are those from begin up to, but not
// including, end.
FAST(m_layer_begin) {
    return guarded([&] {
        want_args(n, 1, "layer_begin");
        const uint64_t l = u64_arg(args[0]);
        const TravelMoves& r = rec_of(self);
        if (l >= r.layer_count()) fail(PyExc_IndexError, "layer index out of range");
        return PyLong_FromUnsignedLongLong(r.layer_begin(static_cast<std::size_t>(l)));
    });
}

FAST(m_layer_end) {
    return guarded([&] {
        want_args(n, 1, "layer_end");
        const uint64_t l = u64_arg(args[0]);
        const TravelMoves& r = rec_of(self);
        if (l >= r.layer_count()) fail(PyExc_IndexError, "layer index out of range");
        return PyLong_FromUnsignedLongLong(r.layer_end(static_cast<std::size_t>(l)));
    });
}

FAST(m_move) {
    return guarded([&] {
        want_args(n, 1, "move");
        const uint64_t i = u64_arg(args[0]);
        const TravelMoves& r = rec_of(self);
        if (i >= r.count()) fail(PyExc_IndexError, "edit index out of range");
        // Py_BuildValue reads its arguments as C varargs, so each one is cast to exactly the type
        // its format letter expects: n for Py_ssize_t, K for unsigned long long.
        const TravelMoves::Move m = r.move(i);
        return Py_BuildValue("(nnKK)", static_cast<Py_ssize_t>(m.layer), static_cast<Py_ssize_t>(m.kind),
                             static_cast<unsigned long long>(m.toolpath), static_cast<unsigned long long>(m.vertex));
    });
}

FAST(m_gain_um) {
    return guarded([&] {
        want_args(n, 1, "gain_um");
        const uint64_t i = u64_arg(args[0]);
        const TravelMoves& r = rec_of(self);
        if (i >= r.count()) fail(PyExc_IndexError, "edit index out of range");
        return f64(r.gain_um(i));
    });
}

// Keeps four things in step: the handle's plan, its action index, its measures and this record.
// The plan is edited first because that step can be refused; the others follow only once it has
// succeeded.
FAST(m_apply) {
    return guarded([&]() -> PyObject* {
        want_args(n, 2, "apply");
        Handle& h = handle_arg(args[0]);
        // Converting the index can run Python code through __index__, so it is done before the
        // borrow test. From that test to the end of the edit no Python code runs.
        const uint64_t i = u64_arg(args[1]);
        TravelMoves& r = rec_of(self);
        if (i >= r.count()) fail(PyExc_IndexError, "edit index out of range");
        // An edit needs the plan to itself, so a borrow of either kind, shared or mutable, stops
        // it.
        if (h.borrow.load() != 0) fail(PyExc_RuntimeError, "Already borrowed");
        // Compares only the number of layers. Passing the handle whose plan this record has
        // followed is up to the caller.
        if (h.plan.layers.size() != r.layer_count())
            fail(PyExc_ValueError, "the program is not the plan this record follows");
        const Action act = r.action(i);
        // None of these edits changes a layer's cells, so the denotation stays; reversals and
        // swaps keep every per-layer action count (the segments are the same, a removable
        // point stays removable with its neighbours exchanged), so the index stays valid.
        // A seam move can change which points are interior: that layer is counted again.
        ApplyResult res = vesk::apply_action(h.plan, act);
        // A refused action leaves by this path before the index, the measures or the record have
        // been touched.
        if (!res) {
            PyErr_Format(PyExc_ValueError, "action failed: %s",
                         std::string(action_error_name(res.error())).c_str());
            throw PyErrSet{};
        }
        if (std::holds_alternative<RelocateSeam>(act) && h.actions.valid())
            h.actions.refresh_layer(h.plan, action_layer(act));
        h.measures.edited(act);
        // Read before r.apply(i) updates the record, so the returned tuple describes the edit as
        // it stood when it was applied.
        const TravelMoves::Move m = r.move(i);
        const double delta = r.apply(i);
        return Py_BuildValue("(dnnKK)", delta, static_cast<Py_ssize_t>(m.layer), static_cast<Py_ssize_t>(m.kind),
                             static_cast<unsigned long long>(m.toolpath), static_cast<unsigned long long>(m.vertex));
    });
}

// Resets only the layers the caller lists, so the cost follows the number of layers changed and
// not the size of the plan. Layers that were edited but not listed keep their edits.
FAST(m_restore) {
    // restore(program, pristine_program, pristine_record, layers): puts the listed layers of
    // the pristine plan back into `program` and the pristine record into this one.
    return guarded([&]() -> PyObject* {
        want_args(n, 4, "restore");
        Handle& h = handle_arg(args[0]);
        Handle& src = handle_arg(args[1]);
        // rec_of casts blindly, so the type has to be settled here, before args[2] is used as a
        // record.
        if (Py_TYPE(args[2]) != g_moves_type) fail(PyExc_TypeError, "record: expected a TravelMoves");
        if (h.borrow.load() != 0) fail(PyExc_RuntimeError, "Already borrowed");
        // The pristine handle is only read, so shared borrows of it are fine; only a negative
        // count, a mutable borrow, stops the call.
        if (src.borrow.load() < 0) fail(PyExc_RuntimeError, "Already mutably borrowed");
        if (&h == &src) fail(PyExc_ValueError, "program and pristine program are one handle");
        if (h.plan.layers.size() != src.plan.layers.size())
            fail(PyExc_ValueError, "the programs have different layer counts");
        Ref seq = Ref::steal(PySequence_Fast(args[3], "layers: expected a sequence of ints"));
        if (!seq) throw PyErrSet{};
        const Py_ssize_t m = PySequence_Size(seq.get());
        // All layer numbers are converted and range-checked before anything is changed. For a plan
        // of 3 layers, [0, 1, 99] raises IndexError with layers 0 and 1 still as they were.
        std::vector<std::size_t> layers;
        for (Py_ssize_t k = 0; k < m; ++k) {
            Ref item = Ref::steal(PySequence_GetItem(seq.get(), k));
            if (!item) throw PyErrSet{};
            const uint64_t l = u64_arg(item.get());
            if (l >= h.plan.layers.size()) fail(PyExc_IndexError, "layer index out of range");
            layers.push_back(static_cast<std::size_t>(l));
        }
        const TravelMoves& pristine = rec_of(args[2]);
        rec_of(self).restore_layers(pristine, layers);
        for (std::size_t l : layers) {
            // Same material before and after (every edit of the record keeps it), so the
            // cached cells stay; times and lengths are recomputed.
            h.plan.layers[l] = src.plan.layers[l];
            // Has to follow the assignment above, since it counts the layer's actions from h.plan.
            // An index that is not valid is left as it is.
            if (h.actions.valid()) h.actions.refresh_layer(h.plan, l);
            h.measures.mark_stale(l);
        }
        Py_RETURN_NONE;
    });
}

// rec_of gives a reference and new_moves takes its parameter by value, so the copy is made in the
// call. Such a copy, taken before any edit, can serve as the pristine record for restore.
FAST(m_copy) {
    (void)args;
    return guarded([&] {
        want_args(n, 0, "copy");
        return new_moves(rec_of(self));
    });
}

FAST(m_improving_count) {
    (void)args;
    return guarded([&] {
        want_args(n, 0, "improving_count");
        return PyLong_FromUnsignedLongLong(rec_of(self).improving_count());
    });
}

FAST(m_idle) {
    (void)args;
    return guarded([&] {
        want_args(n, 0, "idle");
        const TravelMoves& r = rec_of(self);
        return Py_BuildValue("(ddd)", r.idle_um(), r.travel_um(), r.gap_um());
    });
}

FAST(m_idle_fresh_um) {
    (void)args;
    return guarded([&] {
        want_args(n, 0, "idle_fresh_um");
        return f64(rec_of(self).idle_um_fresh());
    });
}

FAST(m_layer_info) {
    return guarded([&] {
        want_args(n, 1, "layer_info");
        // The range check comes before all the per-layer getters below, which are then called with
        // an index known to exist.
        const uint64_t l = u64_arg(args[0]);
        const TravelMoves& r = rec_of(self);
        if (l >= r.layer_count()) fail(PyExc_IndexError, "layer index out of range");
        const auto L = static_cast<std::size_t>(l);
        return Py_BuildValue("(LnnnddKK)", static_cast<long long>(r.layer_z_um(L)),
                             static_cast<Py_ssize_t>(r.layer_toolpaths(L)),
                             static_cast<Py_ssize_t>(r.layer_extrusions(L)),
                             static_cast<Py_ssize_t>(r.layer_rings(L)), r.layer_travel_um(L), r.layer_gap_um(L),
                             static_cast<unsigned long long>(r.layer_improving(L)),
                             static_cast<unsigned long long>(r.layer_moves(L)));
    });
}

FAST(m_best) {
    return guarded([&]() -> PyObject* {
        want_args(n, 1, "best");
        const uint64_t k = u64_arg(args[0]);
        std::vector<uint64_t> out;
        // Caps the request at 1048576 edits, however large a k the caller passes.
        rec_of(self).best(static_cast<std::size_t>(std::min<uint64_t>(k, 1u << 20)), out);
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(out.size()));
        if (!list) throw PyErrSet{};
        for (std::size_t j = 0; j < out.size(); ++j) {
            PyObject* v = PyLong_FromUnsignedLongLong(out[j]);
            if (!v) {
                Py_DECREF(list);
                throw PyErrSet{};
            }
            // PyList_SetItem takes over the reference to v, so on a later failure releasing the
            // list is enough to release the items already stored.
            PyList_SetItem(list, static_cast<Py_ssize_t>(j), v);
        }
        return list;
    });
}

FAST(m_fill_mask) {
    // fill_mask(buffer, improving_only): one byte per edit, 1 where it may be taken.
    return guarded([&]() -> PyObject* {
        want_args(n, 2, "fill_mask");
        const TravelMoves& r = rec_of(self);
        // The truth test returns -1 when the object's own __bool__ raises, so that case is sorted
        // out before the buffer is written.
        const int only = PyObject_IsTrue(args[1]);
        if (only < 0) throw PyErrSet{};
        WBuffer buf(args[0], r.count(), 1);
        auto* out = static_cast<uint8_t*>(buf.data());
        if (only) {
            // The length test skips the copy for a record without edits, whose improving() data
            // pointer may be null.
            if (r.count()) std::memcpy(out, r.improving().data(), r.count());
        } else {
            // Without improving_only each edit is marked, including those that would lengthen the
            // idle travel.
            std::memset(out, 1, r.count());
        }
        Py_RETURN_NONE;
    });
}

FAST(m_fill_gains) {
    // fill_gains(buffer): the gain of every edit in millimetres, as float64.
    return guarded([&]() -> PyObject* {
        want_args(n, 1, "fill_gains");
        const TravelMoves& r = rec_of(self);
        WBuffer buf(args[0], r.count(), sizeof(double));
        auto* out = static_cast<double*>(buf.data());
        const auto& g = r.gains();
        // The record keeps gains in micrometres: 2500 is written as 2.5.
        for (std::size_t i = 0; i < g.size(); ++i) out[i] = g[i] / 1000.0;
        Py_RETURN_NONE;
    });
}

FAST(m_observe) {
    // observe(buffer, layer, window, slot_offset): writes the record's part of an observation
    // as float32, every value in [0, 1] (see vesk.env for the fields): six fields at 0 and
    // `window` slots from `slot_offset`; returns the window's edits.
    return guarded([&]() -> PyObject* {
        want_args(n, 4, "observe");
        TravelMoves& r = rec_of(self);
        const uint64_t layer = u64_arg(args[1]);
        const uint64_t k = u64_arg(args[2]);
        const uint64_t off = u64_arg(args[3]);
        constexpr std::size_t kLayerFields = 6, kSlotFields = 7;
        // These limits bound the size computed next to 4096 + 4096 * 7 = 32768 floats, so it
        // cannot overflow. An offset of at least 6 keeps the slots clear of the six leading
        // fields.
        if (k > 4096 || off > 4096 || off < kLayerFields) fail(PyExc_ValueError, "bad window or slot offset");
        // A window of 8 slots at offset 6 needs 6 + 8 * 7 = 62 floats, or 248 bytes.
        const std::size_t nf = static_cast<std::size_t>(off + k * kSlotFields);
        WBuffer buf(args[0], nf, sizeof(float));
        auto* o = static_cast<float*>(buf.data());
        // Clearing first means the code below writes only what applies: slots without an edit and
        // the flags of other kinds stay 0. Floats between field 6 and slot_offset are not touched
        // and remain the caller's.
        std::fill(o, o + kLayerFields, 0.0f);
        std::fill(o + off, o + nf, 0.0f);
        const std::size_t layers = r.layer_count();
        auto clip01 = [](double v) { return static_cast<float>(std::clamp(v, 0.0, 1.0)); };
        // A length in mm mapped to [0, 1): half at 10 mm.
        auto squash = [](double um) { return um <= 0 ? 0.0f : static_cast<float>(um / (um + 10000.0)); };
        // For a plan without layers the layer argument is not checked, and fields 0 to 4 stay 0.
        if (layers) {
            if (layer >= layers) fail(PyExc_IndexError, "layer index out of range");
            const auto L = static_cast<std::size_t>(layer);
            const std::size_t tps = r.layer_toolpaths(L);
            const uint64_t moves = r.layer_moves(L);
            // Position in the plan from 0 for the first layer to 1 for the last: layer 5 of 11
            // gives 5 / 10 = 0.5. The lower bound of 1 avoids dividing by zero when there is a
            // single layer.
            o[0] = clip01(static_cast<double>(L) / static_cast<double>(std::max<std::size_t>(layers - 1, 1)));
            // Grows with the number of toolpaths but stays below 1 without a fixed maximum: 16
            // toolpaths give 0.5 and 48 give 0.75.
            o[1] = clip01(static_cast<double>(tps) / (static_cast<double>(tps) + 16.0));
            o[2] = tps ? clip01(static_cast<double>(r.layer_rings(L)) / static_cast<double>(tps)) : 0.0f;
            o[3] = squash(r.layer_travel_um(L) + r.layer_gap_um(L));
            o[4] = moves ? clip01(static_cast<double>(r.layer_improving(L)) / static_cast<double>(moves)) : 0.0f;
        }
        // A ratio of logarithms, so that small numbers of improving edits still show: 9 out of 99
        // gives log(10) / log(100) = 0.5, where the plain ratio would be about 0.09.
        o[5] = r.count() ? clip01(std::log1p(static_cast<double>(r.improving_count())) /
                                  std::log1p(static_cast<double>(r.count())))
                         : 0.0f;
        // Kept per thread so that repeated calls reuse its storage. It still holds the previous
        // call's edits here, so the code relies on best() replacing the contents and not appending
        // to them.
        thread_local std::vector<uint64_t> best;
        r.best(static_cast<std::size_t>(k), best);
        // The list is ordered by falling gain, so its first entry is the scale for the relative
        // gains in the slots.
        const double top = best.empty() ? 0.0 : r.gain_um(best.front());
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(best.size()));
        if (!list) throw PyErrSet{};
        for (std::size_t j = 0; j < best.size(); ++j) {
            const TravelMoves::Move m = r.move(best[j]);
            // Slot j starts 7 floats after the one before: with offset 6, slot 2 starts at index
            // 20.
            float* s = o + off + j * kSlotFields;
            const double g = r.gain_um(best[j]);
            s[0] = 1.0f;  // slot holds an edit
            s[1] = squash(g);
            // Gain relative to the best edit in the window: the first slot gets 1, and an edit
            // with half the top gain gets 0.5.
            s[2] = top > 0 ? clip01(g / top) : 0.0f;
            s[3] = clip01(static_cast<double>(m.layer) / static_cast<double>(std::max<std::size_t>(layers - 1, 1)));
            // One flag per kind: 0, 1 and 2 set s[4], s[5] and s[6], the last three floats of the
            // slot. A fourth kind would write into the next slot unless kSlotFields grows with it.
            s[4 + static_cast<int>(m.kind)] = 1.0f;
            PyObject* v = PyLong_FromUnsignedLongLong(best[j]);
            if (!v) {
                Py_DECREF(list);
                throw PyErrSet{};
            }
            PyList_SetItem(list, static_cast<Py_ssize_t>(j), v);
        }
        return list;
    });
}

// PyMethodDef stores a PyCFunction, whose signature differs from that of a fast call. The cast
// goes through void (*)() to avoid a warning about mismatched function types, and METH_FASTCALL
// tells the interpreter how to call it.
#define M(name, doc) {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_##name)), METH_FASTCALL, doc}
// The type keeps pointing at this table, so it has to live as long as the type does. The row of
// nulls marks its end.
PyMethodDef g_methods[] = {
    M(count, "count() -> int: the number of edits in the list (fixed for the plan)."),
    M(layer_count, "layer_count() -> int"),
    M(layer_begin, "layer_begin(layer) -> int: index of the layer's first edit."),
    M(layer_end, "layer_end(layer) -> int: index past the layer's last edit."),
    M(move, "move(i) -> (layer, kind, toolpath, vertex): kind 0 reverse, 1 swap with toolpath + 1, 2 seam."),
    M(gain_um, "gain_um(i) -> float: what edit i would shorten the idle travel by now (um)."),
    M(apply, "apply(program, i) -> (decrease_um, layer, kind, toolpath, vertex): applies edit i to the handle and the record."),
    M(restore, "restore(program, pristine_program, pristine_record, layers): back to the pristine state."),
    M(copy, "copy() -> TravelMoves"),
    M(improving_count, "improving_count() -> int: edits that would shorten the idle travel now."),
    M(idle, "idle() -> (idle_um, travel_um, gap_um), kept incrementally."),
    M(idle_fresh_um, "idle_fresh_um() -> float: the idle travel summed afresh."),
    M(layer_info, "layer_info(layer) -> (z_um, toolpaths, extrusions, rings, travel_um, gap_um, improving, edits)."),
    M(best, "best(k) -> list[int]: up to k improving edits, largest gain first (one seam edit per ring)."),
    M(fill_mask, "fill_mask(buffer, improving_only): one byte per edit."),
    M(fill_gains, "fill_gains(buffer): every edit's gain in mm as float64."),
    M(observe, "observe(buffer, layer, window, slot_offset) -> list[int]: writes the record's observation fields."),
    {nullptr, nullptr, 0, nullptr},
};
#undef M

PyType_Slot g_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(moves_dealloc)},
    {Py_tp_methods, g_methods},
    {Py_tp_doc, const_cast<char*>("The idle-travel record of a plan's material-keeping order edits.")},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the type cannot be subclassed, so comparing with g_moves_type for
// exact equality, as restore does, turns away no derived record.
PyType_Spec g_spec = {"vesk._native.TravelMoves", sizeof(MovesObject), 0, Py_TPFLAGS_DEFAULT, g_slots};

}  // namespace

// The type is created once and kept in g_moves_type; a repeated call adds the same type object
// again. PyModule_AddObjectRef takes its own reference, so the one held by the global stays.
bool add_travel_types(PyObject* module) {
    if (!g_moves_type) {
        PyObject* tp = PyType_FromSpec(&g_spec);
        if (!tp) return false;
        g_moves_type = reinterpret_cast<PyTypeObject*>(tp);  // kept for the process
    }
    return PyModule_AddObjectRef(module, "TravelMoves", reinterpret_cast<PyObject*>(g_moves_type)) == 0;
}

Ref travel_moves(const Args& a) {
    PyObject* o = a.object(0);
    if (reinterpret_cast<PyObject*>(Py_TYPE(o)) != reinterpret_cast<PyObject*>(g_program_type)) {
        PyErr_SetString(PyExc_TypeError, "program: expected a Program");
        throw PyErrSet{};
    }
    if (!g_moves_type) fail(PyExc_RuntimeError, "vesk._native was not initialised");
    TravelMoves rec;
    {
        // The shared borrow covers only the reading of the plan and ends before the Python object
        // is allocated.
        const SharedPlan borrowed(o);
        rec = TravelMoves(borrowed.plan());
    }
    return Ref::steal(new_moves(std::move(rec)));
}

}  // namespace vesk::py::native
