// Module initialisation and the function table.
#include "api/api.hpp"
#include "glue/module.hpp"
#include "program.hpp"

namespace vesk::py {

namespace {

#define ROW(name, sig, kinds, desc) Row{#name, sig, kinds, &api::name, desc, false},
#define PROGRAM_TYPE() Row{"Program", nullptr, nullptr, nullptr, nullptr, true},
constexpr Row kRows[] = {
#include "table.inc"
};
#undef ROW
#undef PROGRAM_TYPE

using Functions = FunctionTable<kRows>;

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_vesk",
    "",
    0,  // >= 0 so that a new interpreter calls PyInit again (and is refused there)
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

ProcessModule g_state;

PyObject* create_module() {
    Ref m = check(PyModule_Create(&g_module_def));
    if (!init_internal_error_type("_vesk.InternalError")) throw PyErrSet{};
    Functions::add_to(m.get(), [](PyObject* module, const Row&) {
        Ref type = check(create_program_type());
        if (PyModule_AddObjectRef(module, "Program", type.get()) < 0) throw PyErrSet{};
    });
    return m.release();
}

}  // namespace

namespace api {
Ref version(const Args&) { return to_py(std::string_view(VESK_VERSION)); }
}  // namespace api

}  // namespace vesk::py

PyMODINIT_FUNC PyInit__vesk(void) {
    using namespace vesk::py;
    return init_process_module(g_state, "_vesk can be initialised only once per process, in one interpreter",
                               create_module);
}
