// Module initialisation and the function table.
#include "api/api.hpp"
#include "glue/module.hpp"
#include "program.hpp"

namespace vesk::py {

namespace {

// One token gives both the Python name and the `api::` function, so the two have to match;
// `signature_names` then checks the signature text against it at compile time.
#define ROW(name, sig, kinds, desc) Row{#name, sig, kinds, &api::name, desc, false},
#define PROGRAM_TYPE() Row{"Program", nullptr, nullptr, nullptr, nullptr, true},
constexpr Row kRows[] = {
#include "table.inc"
};
#undef ROW
#undef PROGRAM_TYPE

// Has static storage because the module object keeps pointing to it.
PyModuleDef g_module_def = table_module_def("_vesk", "");

ProcessModule g_state;

PyObject* create_module() {
    // The callback ignores its row, so any marker row adds `Program`.
    return create_table_module<kRows>(g_module_def, "_vesk.InternalError", [] {}, [](PyObject* module, const Row&) {
        Ref type = check(create_program_type());
        if (PyModule_AddObjectRef(module, "Program", type.get()) < 0) throw PyErrSet{};
    });
}

}  // namespace

namespace api {
Ref version(const Args&) { return to_py(std::string_view(VESK_VERSION)); }
}  // namespace api

}  // namespace vesk::py

PyMODINIT_FUNC PyInit__vesk(void) {
    using namespace vesk::py;
    // `g_state` is filled only after `create_module` succeeds, so a failed import runs it again
    // next time.
    return init_process_module(g_state, "_vesk can be initialised only once per process, in one interpreter",
                               create_module);
}
