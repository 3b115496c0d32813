// Numeric views of a plan for learning code: the feature matrix, the dense layer raster, the
// travel graph.
#include "api/feature.hpp"

#include <bit>
#include <string>

#include "api/api.hpp"

namespace vesk::py {

Ref feature_matrix_to_py(const FeatureMatrix& m) {
    const std::size_t n = m.values.size();
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(n)));
    // Many columns repeat from row to row (layer, height, kind, width, absent flow): a
    // value equal bit for bit to the one above shares its float object, which saves most
    // of the allocations. Floats are immutable, so sharing is invisible to the caller.
    PyObject* above[kFeatureCols] = {};
    uint64_t above_bits[kFeatureCols] = {};
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t c = k % kFeatureCols;
        const uint64_t bits = std::bit_cast<uint64_t>(m.values[k]);
        PyObject* item;
        if (above[c] && above_bits[c] == bits) {
            item = above[c];
            Py_INCREF(item);
        } else {
            item = PyFloat_FromDouble(m.values[k]);
            if (!item) throw PyErrSet{};
            above[c] = item;  // borrowed: the list keeps it alive
            above_bits[c] = bits;
        }
        if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(k), item) < 0) throw PyErrSet{};
    }
    return tuple({to_py(static_cast<uint64_t>(m.rows)), to_py(static_cast<uint64_t>(m.cols)), list});
}

namespace {

Ref raster_tuple(const LayerRaster& r, Ref bytes) {
    if (!bytes) bytes = to_py_bytes("");
    return tuple({to_py(r.rows), to_py(r.cols), to_py(r.min_i), to_py(r.min_j), bytes});
}

// The raster's buffer is the bytes object's own storage: created uninitialised at its
// final size and filled once by the core.
struct BytesBuffer {
    Ref* bytes;
    uint8_t* operator()(std::size_t n) const {
        *bytes = check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n)));
        char* data = PyBytes_AsString(bytes->get());
        if (!data) throw PyErrSet{};
        return reinterpret_cast<uint8_t*>(data);
    }
};

}  // namespace

Ref layer_raster_to_py(const CellSet& cells) {
    Ref bytes;
    const LayerRaster r = layer_raster(cells, BytesBuffer{&bytes});
    return raster_tuple(r, bytes);
}

Ref occupancy_grid_to_py(const lo::Program& p, uint64_t layer, int64_t resolution_um) {
    Ref bytes;
    auto r = vesk::occupancy_grid(p, layer, resolution_um, BytesBuffer{&bytes});
    if (!r) raise_value(std::move(r).error().message);
    return raster_tuple(*r, bytes);
}

namespace api {

Ref feature_matrix(const Args& a) {
    const lo::Program plan = read_lo(a.str(0));
    return feature_matrix_to_py(vesk::feature_matrix(plan));
}

Ref occupancy_grid(const Args& a) {
    const lo::Program plan = read_lo(a.str(0));
    return occupancy_grid_to_py(plan, a.index(1), a.i64(2));
}

Ref travel_graph(const Args& a) {
    const lo::Program plan = read_lo(a.str(0));
    return to_py(travel_graph_to_json(vesk::travel_graph(plan)));
}

Ref feature_columns(const Args&) {
    std::vector<std::string> names(kFeatureColumns.begin(), kFeatureColumns.end());
    return list_of_str(names);
}

}  // namespace api
}  // namespace vesk::py
