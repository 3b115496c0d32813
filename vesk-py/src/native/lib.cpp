// Initialisation of vesk._native, the package's own extension module: the same core and glue
// as _vesk, its own small function table.
#include "glue/module.hpp"
#include "native/native.hpp"

namespace vesk::py {

namespace {

#define ROW(name, sig, kinds, desc) Row{#name, sig, kinds, &native::name, desc, false},
constexpr Row kRows[] = {
#include "native/table.inc"
};
#undef ROW

using Functions = FunctionTable<kRows>;

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "vesk._native",
    "Native helpers of the vesk package, beside the _vesk module.",
    0,  // >= 0 so that a new interpreter calls PyInit again (and is refused there)
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

ProcessModule g_state;

PyObject* create_module() {
    Ref m = check(PyModule_Create(&g_module_def));
    if (!init_internal_error_type("vesk._native.InternalError")) throw PyErrSet{};
    if (!native::adopt_program_type()) throw PyErrSet{};
    Functions::add_to(m.get(), [](PyObject*, const Row&) {});
    if (!native::add_travel_types(m.get())) throw PyErrSet{};
    return m.release();
}

}  // namespace

namespace native {
Ref version(const Args&) { return to_py(std::string_view(VESK_VERSION)); }
}  // namespace native

}  // namespace vesk::py

PyMODINIT_FUNC PyInit__native(void) {
    using namespace vesk::py;
    return init_process_module(
        g_state, "vesk._native can be initialised only once per process, in one interpreter", create_module);
}
