// Numeric results as bytes that numpy wraps without a copy, from plan JSON or from a
// _vesk.Program handle.
#include <cstring>

#include "glue/bind.hpp"
#include "native/native.hpp"
#include "program.hpp"
#include "vesk/analysis/feature.hpp"

namespace vesk::py::native {

namespace {

// (rows, cols, bytes): the matrix's float64 values row after row, in native byte order.
Ref matrix_bytes(const FeatureMatrix& m) {
    const std::size_t n = m.values.size() * sizeof(double);
    Ref bytes = check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n)));
    char* data = PyBytes_AsString(bytes.get());
    if (!data) throw PyErrSet{};
    if (n) std::memcpy(data, m.values.data(), n);
    return tuple({to_py(static_cast<uint64_t>(m.rows)), to_py(static_cast<uint64_t>(m.cols)), bytes});
}

}  // namespace

bool adopt_program_type() {
    // _native's own copy of the glue never creates a Program type: handle parameters are
    // checked against _vesk's, whose objects share the layout of program.hpp.
    PyObject* mod = PyImport_ImportModule("_vesk");
    if (!mod) return false;
    PyObject* tp = PyObject_GetAttrString(mod, "Program");
    Py_DECREF(mod);
    if (!tp) return false;
    if (!PyType_Check(tp)) {
        Py_DECREF(tp);
        PyErr_SetString(PyExc_ImportError, "_vesk.Program is not a type");
        return false;
    }
    Py_XDECREF(reinterpret_cast<PyObject*>(g_program_type));
    g_program_type = reinterpret_cast<PyTypeObject*>(tp);  // kept for the process
    return true;
}

Ref feature_matrix_bytes(const Args& a) {
    const lo::Program plan = read_lo(a.str(0));
    FeatureMatrix m;
    {
        AllowThreads unlocked;
        m = vesk::feature_matrix(plan);
    }
    return matrix_bytes(m);
}

Ref program_feature_matrix_bytes(const Args& a) {
    PyObject* o = a.object(0);
    // Exactly _vesk's type: only its objects have the layout read here.
    if (reinterpret_cast<PyObject*>(Py_TYPE(o)) != reinterpret_cast<PyObject*>(g_program_type)) {
        PyErr_SetString(PyExc_TypeError, "program: expected a Program");
        throw PyErrSet{};
    }
    FeatureMatrix m;
    {
        const SharedPlan borrowed(o);  // refuses a handle that is being edited
        AllowThreads unlocked;         // the borrow keeps edits out meanwhile
        m = vesk::feature_matrix(borrowed.plan());
    }
    return matrix_bytes(m);
}

}  // namespace vesk::py::native
