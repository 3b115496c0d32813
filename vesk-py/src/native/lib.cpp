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

PyModuleDef g_module_def =
    table_module_def("vesk._native", "Native helpers of the vesk package, beside the _vesk module.");

ProcessModule g_state;

PyObject* create_module() {
    Ref m = Ref::steal(create_table_module<kRows>(
        g_module_def, "vesk._native.InternalError",
        [] {
            if (!native::adopt_program_type()) throw PyErrSet{};
        },
        [](PyObject*, const Row&) {}));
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
