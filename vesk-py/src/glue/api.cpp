#include "glue/api.hpp"

#include "vesk/ir/lo_json.hpp"

namespace vesk::py {

void raise_value(std::string message) { throw ValueFailure{std::move(message)}; }

Ref check(PyObject* o) {
    if (!o) throw PyErrSet{};
    return Ref::steal(o);
}

std::optional<std::string_view> Args::opt_str(std::size_t i) const {
    const Value& v = v_.at(i);
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    return std::get<std::string_view>(v);
}

std::optional<int64_t> Args::opt_i64(std::size_t i) const {
    const Value& v = v_.at(i);
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    return std::get<int64_t>(v);
}

Ref to_py(std::string_view s) {
    // "surrogatepass" is the inverse of how the binder passes a str with lone surrogates
    // in: text echoed from such input (a G-code role label) comes back as the same str.
    // Valid UTF-8 decodes exactly as under "strict".
    return check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass"));
}
Ref to_py(const std::string& s) { return to_py(std::string_view(s)); }
Ref to_py(bool b) { return Ref::borrow(b ? Py_True : Py_False); }
Ref to_py(int64_t v) { return check(PyLong_FromLongLong(v)); }
Ref to_py(uint64_t v) { return check(PyLong_FromUnsignedLongLong(v)); }
Ref to_py(double v) { return check(PyFloat_FromDouble(v)); }
Ref to_py_bytes(std::string_view s) {
    return check(PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
Ref none() { return Ref::borrow(Py_None); }

namespace {
// Buffers above this are handed back after the call: a plan of about 100 MB of JSON
// still writes into warm memory; a one-off giant result does not stay pinned.
constexpr std::size_t kTextBufferCap = std::size_t{128} << 20;
}  // namespace

Ref text_result(const std::function<void(std::string&)>& write) {
    thread_local std::string buffer;
    struct Trim {
        ~Trim() {
            if (buffer.capacity() > kTextBufferCap) std::string().swap(buffer);
        }
    } trim;
    write(buffer);
    return to_py(std::string_view(buffer));
}

Ref tuple(std::initializer_list<Ref> items) {
    Ref t = check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t k = 0;
    for (const Ref& item : items) {
        Ref owned = item;
        if (PyTuple_SetItem(t.get(), k++, owned.release()) < 0) throw PyErrSet{};
    }
    return t;
}

template <class T, class F>
static Ref list_of(const std::vector<T>& v, F&& make) {
    Ref l = check(PyList_New(static_cast<Py_ssize_t>(v.size())));
    for (std::size_t k = 0; k < v.size(); ++k) {
        Ref item = make(v[k]);
        if (PyList_SetItem(l.get(), static_cast<Py_ssize_t>(k), item.release()) < 0) throw PyErrSet{};
    }
    return l;
}

Ref list_of_u64(const std::vector<uint64_t>& v) {
    return list_of(v, [](uint64_t x) { return to_py(x); });
}
Ref list_of_f64(const std::vector<double>& v) {
    return list_of(v, [](double x) { return to_py(x); });
}
Ref list_of_bool(const std::vector<bool>& v) {
    Ref l = check(PyList_New(static_cast<Py_ssize_t>(v.size())));
    for (std::size_t k = 0; k < v.size(); ++k) {
        Ref item = to_py(static_cast<bool>(v[k]));
        if (PyList_SetItem(l.get(), static_cast<Py_ssize_t>(k), item.release()) < 0) throw PyErrSet{};
    }
    return l;
}
Ref list_of_str(const std::vector<std::string>& v) {
    return list_of(v, [](const std::string& x) { return to_py(x); });
}

lo::Program read_lo(std::string_view text, std::string_view prefix) {
    auto r = lo_program_from_json(text);
    if (!r) {
        std::string msg(prefix);
        msg += r.error().message;
        raise_value(std::move(msg));
    }
    return std::move(r).value();
}

}  // namespace vesk::py
