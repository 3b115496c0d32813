// The block-order optimiser over blocks given as tuples or as packed little-endian rows.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "glue/bind.hpp"
#include "native/native.hpp"
#include "vesk/passes/block_order.hpp"

namespace vesk::py::native {

namespace {

// Both readers put this text into their error messages. It lists the fields in the order in which
// they are read, index 0 to 5, so a change to the row layout has to change it too.
constexpr const char* kRowShape = "(sx, sy, ex, ey, reversible, group)";

// PyErrSet carries no message of its own: it says that a Python exception is already pending, so
// the exception has to be set before the throw.
[[noreturn]] void blocks_type_error(const std::string& message) {
    PyErr_SetString(PyExc_TypeError, ("argument 'blocks': " + message).c_str());
    throw PyErrSet{};
}

[[noreturn]] void blocks_value_error(const std::string& message) { raise_value("argument 'blocks': " + message); }

// The test is made on the signed 64-bit value, before the cast could wrap it: -1 would otherwise
// become group 4294967295.
uint32_t group_of(int64_t g, std::size_t item) {
    if (g < 0 || g > int64_t{UINT32_MAX})
        blocks_value_error("block " + std::to_string(item) + ": group " + std::to_string(g) +
                           " is outside 0..4294967295");
    return static_cast<uint32_t>(g);
}

// Rows of 6 little-endian int64 values; the view is released on every path.
bool read_packed(PyObject* o, std::vector<OrderBlock>& out) {
    // False, with `out` untouched and no exception set, sends order_blocks on to read_tuples. An
    // object that does offer a buffer never falls back: bad contents raise.
    if (!PyObject_CheckBuffer(o)) return false;
    Py_buffer view;
    // PyBUF_SIMPLE asks for plain contiguous bytes without format or shape, so the item type of
    // the source is not looked at, only its byte length.
    if (PyObject_GetBuffer(o, &view, PyBUF_SIMPLE) != 0) throw PyErrSet{};
    struct Release {
        Py_buffer* v;
        ~Release() { PyBuffer_Release(v); }
    } release{&view};
    constexpr std::size_t kRow = 6 * sizeof(int64_t);
    const std::size_t len = static_cast<std::size_t>(view.len);
    // 96 bytes make two rows, while 100 bytes leave 4 over and raise. An empty buffer passes and
    // gives zero blocks.
    if (len % kRow != 0)
        blocks_value_error("a packed buffer holds rows of 6 int64 " + std::string(kRowShape) + ", 48 bytes each; got " +
                           std::to_string(len) + " bytes");
    const unsigned char* p = static_cast<const unsigned char*>(view.buf);
    // Builds the k-th value from its highest byte down, so neither the host's byte order nor the
    // buffer's alignment matters. Bytes 2c 01 followed by six zeros give u = 1, then (1 << 8) |
    // 0x2c = 300.
    auto at = [&](std::size_t k) {
        uint64_t u = 0;
        for (int b = 7; b >= 0; --b) u = (u << 8) | p[k * 8 + static_cast<std::size_t>(b)];
        return static_cast<int64_t>(u);
    };
    const std::size_t n = len / kRow;
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const int64_t rev = at(6 * i + 4);
        if (rev != 0 && rev != 1)
            blocks_value_error("block " + std::to_string(i) + ": reversible must be 0 or 1, got " + std::to_string(rev));
        out[i] = OrderBlock{at(6 * i), at(6 * i + 1), at(6 * i + 2), at(6 * i + 3), rev == 1,
                            group_of(at(6 * i + 5), i)};
    }
    return true;
}

// Converts through __index__, so floats are refused. Only a TypeError is replaced by the message
// naming block and field; other exceptions from the conversion pass through unchanged.
int64_t int_field(PyObject* item, Py_ssize_t k, std::size_t i) {
    Ref v = check(PySequence_GetItem(item, k));
    Ref as_int = Ref::steal(PyNumber_Index(v.get()));
    if (!as_int) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PyErrSet{};
        PyErr_Clear();
        blocks_type_error("block " + std::to_string(i) + ": field " + std::to_string(k) + " must be an int");
    }
    // -1 is a valid coordinate as well as the error marker, hence the second test.
    const long long x = PyLong_AsLongLong(as_int.get());
    if (x == -1 && PyErr_Occurred()) throw PyErrSet{};  // OverflowError, as for every int argument
    return static_cast<int64_t>(x);
}

void read_tuples(PyObject* o, std::vector<OrderBlock>& out) {
    // A str is itself a sequence, so it has to be excluded by name, here and for each item below.
    if (PyUnicode_Check(o) || !PySequence_Check(o))
        blocks_type_error("expected a sequence of tuples " + std::string(kRowShape) + " or a bytes-like object");
    const Py_ssize_t len = PySequence_Size(o);
    if (len < 0) throw PyErrSet{};
    // The length is the sequence's claim: memory grows with the items really read.
    out.reserve(static_cast<std::size_t>(std::min<Py_ssize_t>(len, Py_ssize_t{1} << 16)));
    for (Py_ssize_t i = 0; i < len; ++i) {
        const std::size_t at = static_cast<std::size_t>(i);
        Ref item = check(PySequence_GetItem(o, i));
        if (PyUnicode_Check(item.get()) || !PySequence_Check(item.get()) || PySequence_Size(item.get()) != 6) {
            // PySequence_Size may have failed with an exception of its own, which the TypeError
            // below replaces.
            PyErr_Clear();
            blocks_type_error("block " + std::to_string(at) + ": expected a tuple " + kRowShape);
        }
        OrderBlock b{};
        b.sx = int_field(item.get(), 0, at);
        b.sy = int_field(item.get(), 1, at);
        b.ex = int_field(item.get(), 2, at);
        b.ey = int_field(item.get(), 3, at);
        {
            // Any truth value counts here, so 5 means reversible, whereas a packed row accepts
            // only 0 or 1.
            Ref r = check(PySequence_GetItem(item.get(), 4));
            const int t = PyObject_IsTrue(r.get());
            if (t < 0) throw PyErrSet{};
            b.reversible = t != 0;
        }
        b.group = group_of(int_field(item.get(), 5, at), at);
        out.push_back(b);
    }
}

Ref dict_set(Ref d, const char* key, const Ref& value) {
    if (PyDict_SetItemString(d.get(), key, value.get()) != 0) throw PyErrSet{};
    return d;
}

}  // namespace

Ref order_blocks(const Args& a) {
    const int64_t x0 = a.i64(0), y0 = a.i64(1);
    std::vector<OrderBlock> blocks;
    if (!read_packed(a.object(2), blocks)) read_tuples(a.object(2), blocks);
    // The count stays below UINT32_MAX: 4294967294 blocks pass and 4294967295 do not.
    if (blocks.size() >= UINT32_MAX) blocks_value_error("more than 4294967294 blocks");
    BlockOrderOptions opt;
    opt.seed = a.index(3);
    opt.max_evals = a.index(4);
    opt.budget_s = a.f64(5);
    // The negated form also rejects NaN, for which every comparison is false. Infinity passes.
    if (!(opt.budget_s >= 0.0)) raise_value("budget_s must be >= 0 (0: no wall-clock cap)");
    opt.local_search = a.boolean(6);
    opt.step_over_um = a.f64(7);
    opt.step_um = a.f64(8);
    // step_over_um may be negative or infinite, only not NaN; step_um has to be finite as well.
    if (!(opt.step_um >= 0.0) || !std::isfinite(opt.step_um) || std::isnan(opt.step_over_um))
        raise_value("step_um must be a finite number >= 0 and step_over_um a number");
    BlockOrderResult r;
    {
        AllowThreads unlocked;  // the blocks are our own copy
        r = vesk::order_blocks(x0, y0, blocks, opt);
    }
    // The Python objects are built only from here on, after the block above has ended and
    // `unlocked` has given the interpreter lock back.
    std::vector<uint64_t> order(r.order.begin(), r.order.end());
    std::vector<bool> reversed(r.reversed.begin(), r.reversed.end());
    Ref d = check(PyDict_New());
    d = dict_set(std::move(d), "order", list_of_u64(order));
    d = dict_set(std::move(d), "reversed", list_of_bool(reversed));
    d = dict_set(std::move(d), "travel_original_um", to_py(r.travel_original_um));
    d = dict_set(std::move(d), "travel_nn_um", to_py(r.travel_nn_um));
    d = dict_set(std::move(d), "travel_um", to_py(r.travel_um));
    return d;
}

}  // namespace vesk::py::native
