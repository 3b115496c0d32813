// Tables of built-ins and module initialisation, shared by the extension modules built from
// this glue: each module lists its functions (and the Program class its methods) in a table
// file and gets text signatures, docstrings, method definitions, argument binding and
// exception mapping from here.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "glue/bind.hpp"

namespace vesk::py {

using Body = Ref (*)(const Args&);

// A built-in's text signature must name it: "name(...)".
constexpr bool signature_names(const char* name, const char* signature) {
    if (!name || !signature) return false;
    std::size_t i = 0;
    for (; name[i] != '\0'; ++i) {
        if (signature[i] != name[i]) return false;
    }
    return i > 0 && signature[i] == '(';
}

// The part of a table row the interpreter needs for one built-in.
struct DefRow {
    const char* name;
    const char* signature;
    const char* kinds;
    const char* description;
};

// What calls a row's built-in: the C function and its calling-convention flags.
struct DefEntry {
    PyCFunction meth;
    int flags;
};

// Signatures, docstrings and method definitions of one table, in row order, built once at
// import and kept for the life of the process (the interpreter keeps pointers into them).
// Rows without a signature (markers) get an empty definition in their place; the definitions
// end with the null sentinel a type's method list needs.
class MethodDefs {
public:
    // `row(i)` gives row i as a DefRow, or nullopt for a marker; `entry(i, sig)` its DefEntry.
    // Throws std::logic_error on a malformed row; then nothing is published.
    template <class RowOf, class EntryOf>
    void build(std::size_t count, RowOf&& row, EntryOf&& entry) {
        std::vector<Signature> sigs(count);
        std::deque<std::string> docs;
        std::vector<PyMethodDef> defs(count + 1, PyMethodDef{nullptr, nullptr, 0, nullptr});
        for (std::size_t i = 0; i < count; ++i) {
            const std::optional<DefRow> r = row(i);
            if (!r) continue;
            sigs[i] = parse_signature(r->signature, r->kinds);
            docs.push_back(make_doc(r->signature, r->description));
            const DefEntry e = entry(i, sigs[i]);
            defs[i] = PyMethodDef{r->name, e.meth, e.flags, docs.back().c_str()};
        }
        // A moved deque keeps its elements in place, so the docstring pointers stay valid.
        sigs_ = std::move(sigs);
        docs_ = std::move(docs);
        defs_ = std::move(defs);
    }

    bool built() const { return !defs_.empty(); }
    const Signature& signature(std::size_t i) const { return sigs_[i]; }
    PyMethodDef* def(std::size_t i) { return &defs_[i]; }
    PyMethodDef* data() { return defs_.data(); }

private:
    std::vector<Signature> sigs_;
    std::deque<std::string> docs_;
    std::vector<PyMethodDef> defs_;
};

// Casts a fast-with-keywords function to the type PyMethodDef stores.
inline PyCFunction as_method(FastWithKeywords f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

struct Row {
    const char* name;
    const char* signature;
    const char* kinds;
    Body body;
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
        static_assert(well_formed(), "every function row needs a text signature that names it");
        static constexpr auto fast = fast_table(std::make_index_sequence<kCount>{});
        static constexpr auto plain = noargs_table(std::make_index_sequence<kCount>{});
        if (!defs_.built()) {
            defs_.build(
                kCount,
                [](std::size_t i) -> std::optional<DefRow> {
                    const Row& row = Rows[i];
                    if (row.marker) return std::nullopt;
                    return DefRow{row.name, row.signature, row.kinds, row.description};
                },
                [](std::size_t i, const Signature& sig) {
                    if (sig.params.empty()) return DefEntry{plain[i], METH_NOARGS};
                    return DefEntry{as_method(fast[i]), METH_FASTCALL | METH_KEYWORDS};
                });
        }
        // A function's __module__ is the name of its module (pickling, introspection and the
        // "_vesk.version() takes no arguments" wording look it up), not the function's name.
        Ref module_name = check(PyModule_GetNameObject(m));
        for (std::size_t i = 0; i < kCount; ++i) {
            const Row& row = Rows[i];
            if (row.marker) {
                on_marker(m, row);
                continue;
            }
            Ref fn = check(PyCFunction_NewEx(defs_.def(i), m, module_name.get()));
            if (PyModule_AddObjectRef(m, row.name, fn.get()) < 0) throw PyErrSet{};
        }
    }

private:
    static constexpr bool well_formed() {
        for (const Row& row : Rows) {
            // A body is &name of the row itself, never null; comparing a function's address in
            // a constant expression is not portable (sanitizer builds refuse it).
            if (!row.marker && !signature_names(row.name, row.signature)) return false;
        }
        return true;
    }

    template <std::size_t I>
    static PyObject* fastcall(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return guarded([&] {
            Bound b = bind(defs_.signature(I), args, nargs, kwnames, [](std::size_t, PyObject*) {});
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

    static inline MethodDefs defs_;
};

// The definition of a module built from a table: no per-module state, and a size >= 0 so
// that a new interpreter calls PyInit again (and is refused there, see init_process_module).
inline PyModuleDef table_module_def(const char* name, const char* doc) {
    return PyModuleDef{PyModuleDef_HEAD_INIT, name, doc, 0, nullptr, nullptr, nullptr, nullptr, nullptr};
}

// Creates the module of `def` (which must outlive it) with its internal-error type named
// `internal_error_name`, runs `prepare()`, then adds the functions of table Rows in row
// order, `on_marker(m, row)` adding what a marker row stands for. Returns a new reference;
// throws PyErrSet.
template <const auto& Rows, class Prepare, class OnMarker>
PyObject* create_table_module(PyModuleDef& def, const char* internal_error_name, Prepare&& prepare,
                              OnMarker&& on_marker) {
    Ref m = check(PyModule_Create(&def));
    if (!init_internal_error_type(internal_error_name)) throw PyErrSet{};
    prepare();
    FunctionTable<Rows>::add_to(m.get(), on_marker);
    return m.release();
}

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
