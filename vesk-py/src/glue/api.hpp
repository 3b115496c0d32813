// What a module function (or method) body sees: converted arguments in, a Python value out.
//
// The binder converts every argument by its declared kind, in parameter order, before the
// body runs; bodies only read the converted values. Failures inside a body are raised by
// throwing: ValueFailure becomes ValueError, PyErrSet means a Python error is already set,
// std::bad_alloc becomes MemoryError, anything else the internal-error type.
#pragma once
#include "glue/ref.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vesk/ir/lo.hpp"

namespace vesk::py {

// A Python error is set; unwind to the entry point.
struct PyErrSet {};
// Raised as ValueError with exactly this message.
struct ValueFailure {
    std::string message;
};
[[noreturn]] void raise_value(std::string message);
// Throws PyErrSet when `o` is null (a failed CPython call), else returns it owned.
Ref check(PyObject* o);

// Converted value of one parameter.
using Value = std::variant<std::monostate,               // absent optional
                           std::string_view,             // str (UTF-8 of the caller's str)
                           int64_t,                      // int
                           uint64_t,                     // index
                           double,                       // float
                           bool,                         // bool
                           std::vector<std::string_view>,  // list of str
                           PyObject*>;                   // object (borrowed, e.g. a handle)

class Args {
public:
    explicit Args(std::vector<Value> v) : v_(std::move(v)) {}
    std::string_view str(std::size_t i) const { return std::get<std::string_view>(v_.at(i)); }
    int64_t i64(std::size_t i) const { return std::get<int64_t>(v_.at(i)); }
    uint64_t index(std::size_t i) const { return std::get<uint64_t>(v_.at(i)); }
    double f64(std::size_t i) const { return std::get<double>(v_.at(i)); }
    bool boolean(std::size_t i) const { return std::get<bool>(v_.at(i)); }
    std::optional<std::string_view> opt_str(std::size_t i) const;
    std::optional<int64_t> opt_i64(std::size_t i) const;
    const std::vector<std::string_view>& str_list(std::size_t i) const {
        return std::get<std::vector<std::string_view>>(v_.at(i));
    }
    PyObject* object(std::size_t i) const { return std::get<PyObject*>(v_.at(i)); }
    std::size_t size() const { return v_.size(); }

private:
    std::vector<Value> v_;
};

// Result builders (new references; throw PyErrSet on failure).
Ref to_py(std::string_view s);  // str from UTF-8
Ref to_py(const std::string& s);
Ref to_py(bool b);
Ref to_py(int64_t v);
Ref to_py(uint64_t v);
Ref to_py(double v);
Ref to_py_bytes(std::string_view s);
// A large text result: `write` replaces the contents of a per-thread buffer that keeps its
// memory between calls (up to a cap), and the str is made from it, so a steady-state call
// faults in only the str it returns.
Ref text_result(const std::function<void(std::string&)>& write);
Ref none();
Ref tuple(std::initializer_list<Ref> items);
Ref list_of_u64(const std::vector<uint64_t>& v);
Ref list_of_f64(const std::vector<double>& v);
Ref list_of_bool(const std::vector<bool>& v);
Ref list_of_str(const std::vector<std::string>& v);

// Prefixes of the module-level plan readers.
inline constexpr std::string_view kLoPrefix =
    "expected a LOW-LEVEL program JSON (layers of toolpaths, e.g. from lower_to_json() or "
    "parse_gcode()); ";
inline constexpr std::string_view kLoPrefixA = "invalid low-level program JSON (a): ";
inline constexpr std::string_view kLoPrefixB = "invalid low-level program JSON (b): ";
inline constexpr std::string_view kLoPrefixCandidate = "invalid candidate program JSON; ";
inline constexpr std::string_view kLoPrefixHandle = "expected a LOW-LEVEL program JSON; ";
inline constexpr std::string_view kHiPrefix =
    "expected a HIGH-LEVEL program JSON (layers of regions with fills, e.g. from "
    "demo_square_json()); ";

// Reads a low-level plan or raises ValueError(prefix + reader message).
lo::Program read_lo(std::string_view text, std::string_view prefix = kLoPrefix);

}  // namespace vesk::py
