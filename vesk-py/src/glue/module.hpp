// A module's function table and initialisation, shared by the extension modules built from
// this glue: each module lists its rows in a table file and gets built-in functions with text
// signatures, argument binding and exception mapping from here.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <string>
#include <utility>

#include "glue/bind.hpp"

namespace vesk::py {

using Body = Ref (*)(const Args&);

struct Row {
    const char* name;
    const char* signature;
    const char* kinds;
    Body body;  // null: not built yet, not registered
    const char* description;
    bool marker;  // no function: the place where the module adds something else (a class)
};

// The built-in functions of one table. `Rows` is a constant array of Row with static storage;
// each instantiation keeps its own signatures and method definitions.
template <const auto& Rows>
class FunctionTable {
public:
    static constexpr std::size_t kCount = std::size(Rows);

    // Adds the functions to `m` in row order; `on_marker(m, row)` adds what a marker row
    // stands for. Throws PyErrSet, or std::logic_error on a malformed row.
    template <class OnMarker>
    static void add_to(PyObject* m, OnMarker&& on_marker) {
        static constexpr auto fast = fast_table(std::make_index_sequence<kCount>{});
        static constexpr auto plain = noargs_table(std::make_index_sequence<kCount>{});
        // A function's __module__ is the name of its module (pickling, introspection and the
        // "_vesk.version() takes no arguments" wording look it up), not the function's name.
        Ref module_name = check(PyModule_GetNameObject(m));
        for (std::size_t i = 0; i < kCount; ++i) {
            const Row& row = Rows[i];
            if (row.marker) {
                on_marker(m, row);
                continue;
            }
            if (!row.body) continue;
            sigs_[i] = parse_signature(row.signature, row.kinds);
            docs_.push_back(make_doc(row.signature, row.description));
            PyMethodDef def{};
            def.ml_name = row.name;
            if (sigs_[i].params.empty()) {
                def.ml_meth = plain[i];
                def.ml_flags = METH_NOARGS;
            } else {
                def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast[i]));
                def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
            }
            def.ml_doc = docs_.back().c_str();
            defs_.push_back(def);
            Ref fn = check(PyCFunction_NewEx(&defs_.back(), m, module_name.get()));
            if (PyModule_AddObjectRef(m, row.name, fn.get()) < 0) throw PyErrSet{};
        }
    }

private:
    template <std::size_t I>
    static PyObject* fastcall(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return guarded([&] {
            Bound b = bind(sigs_[I], args, nargs, kwnames, [](std::size_t, PyObject*) {});
            Args a(std::move(b.values));
            return Rows[I].body(a);
        });
    }

    template <std::size_t I>
    static PyObject* noargs(PyObject*, PyObject*) {
        return guarded([] {
            Args a({});
            return Rows[I].body(a);
        });
    }

    template <std::size_t... I>
    static constexpr std::array<FastWithKeywords, kCount> fast_table(std::index_sequence<I...>) {
        return {&fastcall<I>...};
    }
    template <std::size_t... I>
    static constexpr std::array<PyCFunction, kCount> noargs_table(std::index_sequence<I...>) {
        return {&noargs<I>...};
    }

    // Parsed once at import; index-aligned with Rows.
    static inline std::array<Signature, kCount> sigs_;
    // Method definitions must outlive the module; deque keeps addresses stable.
    static inline std::deque<PyMethodDef> defs_;
    static inline std::deque<std::string> docs_;
};

// One module object per process: initialising again in the same interpreter returns it, and
// a second interpreter is refused with ImportError.
struct ProcessModule {
    PyObject* module = nullptr;
    int64_t interpreter = -1;
};

// The body of a PyInit function: `create` makes the module (a new reference; it throws on
// failure) the first time; `refusal` is the ImportError message for another interpreter.
template <class Create>
PyObject* init_process_module(ProcessModule& state, const char* refusal, Create&& create) {
    int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id < 0) return nullptr;
    if (state.module) {
        if (id != state.interpreter) {
            PyErr_SetString(PyExc_ImportError, refusal);
            return nullptr;
        }
        return Py_NewRef(state.module);
    }
    PyObject* m = guarded([&] { return Ref::steal(create()); });
    if (!m) return nullptr;
    state.interpreter = id;
    state.module = Py_NewRef(m);
    return m;
}

}  // namespace vesk::py
