// Module initialisation and the function table.
#include <array>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "api/api.hpp"
#include "glue/bind.hpp"
#include "program.hpp"

namespace vesk::py {

namespace {

using Body = Ref (*)(const Args&);

struct Row {
    const char* name;
    const char* signature;
    const char* kinds;
    Body body;  // null: not built yet, not registered
    const char* description;
    bool program_type;  // the marker where the Program class is added
};

#define ROW(name, sig, kinds, body, desc) Row{name, sig, kinds, body, desc, false},
#define PROGRAM_TYPE() Row{"Program", nullptr, nullptr, nullptr, nullptr, true},
constexpr Row kRows[] = {
#include "table.inc"
};
#undef ROW
#undef PROGRAM_TYPE
constexpr std::size_t kRowCount = sizeof(kRows) / sizeof(kRows[0]);

// Parsed once at import; index-aligned with kRows.
std::array<Signature, kRowCount> g_sigs;

template <std::size_t I>
PyObject* fastcall(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        Bound b = bind(g_sigs[I], args, nargs, kwnames, [](std::size_t, PyObject*) {});
        Args a(std::move(b.values));
        return kRows[I].body(a);
    });
}

template <std::size_t I>
PyObject* noargs(PyObject*, PyObject*) {
    return guarded([] {
        Args a({});
        return kRows[I].body(a);
    });
}

template <std::size_t... I>
constexpr std::array<FastWithKeywords, kRowCount> fast_table(std::index_sequence<I...>) {
    return {&fastcall<I>...};
}
template <std::size_t... I>
constexpr std::array<PyCFunction, kRowCount> noargs_table(std::index_sequence<I...>) {
    return {&noargs<I>...};
}

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_vesk",
    "",
    0,  // >= 0 so that a new interpreter calls PyInit again (and is refused there)
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject* g_module = nullptr;
int64_t g_interpreter = -1;

// Method definitions must outlive the module; deque keeps addresses stable.
std::deque<PyMethodDef> g_defs;
std::deque<std::string> g_docs;

PyObject* create_module() {
    Ref m = check(PyModule_Create(&g_module_def));
    if (!init_internal_error_type()) throw PyErrSet{};
    static constexpr auto fast = fast_table(std::make_index_sequence<kRowCount>{});
    static constexpr auto plain = noargs_table(std::make_index_sequence<kRowCount>{});
    // A function's __module__ is the name of its module (pickling, introspection and the
    // "_vesk.version() takes no arguments" wording look it up), not the function's name.
    Ref module_name = check(PyModule_GetNameObject(m.get()));
    for (std::size_t i = 0; i < kRowCount; ++i) {
        const Row& row = kRows[i];
        if (row.program_type) {
            Ref type = check(create_program_type());
            if (PyModule_AddObjectRef(m.get(), "Program", type.get()) < 0) throw PyErrSet{};
            continue;
        }
        if (!row.body) continue;
        g_sigs[i] = parse_signature(row.signature, row.kinds);
        g_docs.push_back(make_doc(row.signature, row.description));
        PyMethodDef def{};
        def.ml_name = row.name;
        if (g_sigs[i].params.empty()) {
            def.ml_meth = plain[i];
            def.ml_flags = METH_NOARGS;
        } else {
            def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast[i]));
            def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
        }
        def.ml_doc = g_docs.back().c_str();
        g_defs.push_back(def);
        Ref fn = check(PyCFunction_NewEx(&g_defs.back(), m.get(), module_name.get()));
        if (PyModule_AddObjectRef(m.get(), row.name, fn.get()) < 0) throw PyErrSet{};
    }
    return m.release();
}

}  // namespace

namespace api {
Ref version(const Args&) { return to_py(std::string_view(VESK_VERSION)); }
}  // namespace api

}  // namespace vesk::py

PyMODINIT_FUNC PyInit__vesk(void) {
    using namespace vesk::py;
    int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id < 0) return nullptr;
    if (g_module) {
        if (id != g_interpreter) {
            PyErr_SetString(PyExc_ImportError,
                            "_vesk can be initialised only once per process, in one interpreter");
            return nullptr;
        }
        return Py_NewRef(g_module);
    }
    PyObject* m = guarded([] { return Ref::steal(create_module()); });
    if (!m) return nullptr;
    g_interpreter = id;
    g_module = Py_NewRef(m);  // one module object per process
    return m;
}
