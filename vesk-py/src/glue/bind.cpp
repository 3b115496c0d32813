/*
 * Turns the arguments of a Python call into typed C++ values, and C++ failures into Python
 * exceptions. parse_signature builds a Signature from a text signature and a list of kinds; for a
 * call, bind_slots places the raw arguments by position or name, and convert then appends one
 * typed value per parameter to a Bound, along with the references that keep string views alive.
 * Conversion failures set a Python error and throw PyErrSet, while the set_*_error functions are
 * noexcept and only leave an error pending. All of it except the signature parsing and make_doc
 * needs the interpreter lock.
 */
#include "glue/bind.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "vesk/support/budget.hpp"

namespace vesk::py {

// While this is null, convert refuses every Program argument.
PyTypeObject* g_program_type = nullptr;

namespace {

// Null until init_internal_error_type succeeds; set_internal_error falls back to SystemError until
// then.
PyObject* g_internal_error = nullptr;

// Strips spaces only; tabs and newlines stay. An all-blank input gives an empty string, since a
// stops at b.
std::string trim(std::string_view s) {
    std::size_t a = 0, b = s.size();
    while (a < b && s[a] == ' ') ++a;
    while (b > a && s[b - 1] == ' ') --b;
    return std::string(s.substr(a, b - a));
}

// Splits at every comma with no regard for quotes or brackets, so a default value cannot contain
// one. A blank input gives no pieces rather than one empty piece, which lets "f()" match an empty
// kinds string; "a, b" gives "a" and "b".
std::vector<std::string> split_commas(std::string_view s) {
    std::vector<std::string> out;
    if (trim(s).empty()) return out;
    std::size_t start = 0;
    for (;;) {
        std::size_t c = s.find(',', start);
        out.push_back(trim(s.substr(start, c == std::string_view::npos ? s.npos : c - start)));
        if (c == std::string_view::npos) break;
        start = c + 1;
    }
    return out;
}

// Spellings must match exactly. An unknown one is a mistake in the function's declaration, not in
// a call, hence std::logic_error instead of a Python error.
Kind parse_kind(const std::string& k) {
    if (k == "str") return Kind::Str;
    if (k == "int") return Kind::Int;
    if (k == "index") return Kind::Index;
    if (k == "float") return Kind::Float;
    if (k == "bool") return Kind::Bool;
    if (k == "str?") return Kind::OptStr;
    if (k == "int?") return Kind::OptInt;
    if (k == "list[str]") return Kind::StrList;
    if (k == "Program") return Kind::Handle;
    if (k == "object") return Kind::Object;
    throw std::logic_error("unknown parameter kind " + k);
}

// The whole text as a number. std::from_chars ignores the C locale: the stoX/strtod family
// would read "0.2" as 0 under a comma-decimal LC_NUMERIC set before the import.
template <class T>
T number_of(const std::string& text) {
    T v{};
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, v);
    // Requiring ptr to reach the end rejects trailing text: "5x" parses as 5 but stops one
    // character early, so it throws.
    if (ec != std::errc{} || ptr != end) throw std::logic_error("bad default " + text);
    return v;
}

// The C++ type returned selects the alternative of Value, and Args later reads it with std::get,
// so each case must yield exactly the type its kind has in convert.
Value parse_default(Kind kind, const std::string& text) {
    switch (kind) {
        case Kind::Int:
            return number_of<int64_t>(text);
        case Kind::Index:
            return number_of<uint64_t>(text);
        case Kind::Float:
            return number_of<double>(text);
        case Kind::Bool:
            if (text == "True") return true;
            if (text == "False") return false;
            break;
        // Both optional kinds accept None as an absent value; OptInt also takes a number, while
        // OptStr has no other default and falls through to the throw.
        case Kind::OptStr:
        case Kind::OptInt:
            if (text == "None") return std::monostate{};
            if (kind == Kind::OptInt) return number_of<int64_t>(text);
            break;
        default:
            break;
    }
    throw std::logic_error("unsupported default " + text);
}

// Used while building an error message, so its own failures are cleared and replaced by "object";
// a leftover error would otherwise mix with the one about to be set.
std::string type_name(PyObject* o) {
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(o)));
    if (!name) {
        PyErr_Clear();
        return "object";
    }
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(name.get(), &n);
    if (!s) {
        PyErr_Clear();
        return "object";
    }
    return std::string(s, static_cast<std::size_t>(n));
}

// Replaces the pending TypeError with "argument 'name': <its message>", chaining the cause.
[[noreturn]] void prefix_type_error(const Param& p) {
    // Takes ownership of the pending exception and clears it, so an exception must be pending on
    // entry. From here each exit has to release cause or hand it on.
    PyObject* cause = PyErr_GetRaisedException();
    Ref msg = Ref::steal(PyObject_Str(cause));
    Ref text;
    if (msg) text = Ref::steal(PyUnicode_FromFormat("argument '%s': %U", p.name.c_str(), msg.get()));
    // Formatting failed and has set its own error, which is the one that propagates; the original
    // is dropped.
    if (!text) {
        Py_XDECREF(cause);
        throw PyErrSet{};
    }
    Ref exc = Ref::steal(PyObject_CallFunctionObjArgs(PyExc_TypeError, text.get(), nullptr));
    if (!exc) {
        Py_XDECREF(cause);
        throw PyErrSet{};
    }
    PyException_SetCause(exc.get(), cause);  // steals cause
    PyErr_SetRaisedException(exc.release());
    throw PyErrSet{};
}

// For a parameter "text" given an int, the final message reads: argument 'text': 'int' object
// cannot be converted to 'str'.
[[noreturn]] void wrong_type(const Param& p, PyObject* o, const char* wanted) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", type_name(o).c_str(),
                 wanted);
    prefix_type_error(p);
}

bool pending_is(PyObject* type) { return PyErr_ExceptionMatches(type) != 0; }

// The returned view owns nothing. Normally it points into the UTF-8 form cached inside the str, so
// it lives as long as the str does; in the surrogate case it points into a bytes object held by
// out.keep.
std::string_view utf8_of(const Param& p, PyObject* o, Bound& out) {
    if (!PyUnicode_Check(o)) wrong_type(p, o, "str");
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (s) return std::string_view(s, static_cast<std::size_t>(n));
    // A str with lone surrogates (text read with errors="surrogateescape") has no UTF-8
    // form. Its bytes go through as they are rather than failing the call: the G-code
    // parser must not fail on any text, and the JSON reader treats them as string bytes.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw PyErrSet{};
    PyErr_Clear();
    Ref bytes = check(PyUnicode_AsEncodedString(o, "utf-8", "surrogatepass"));
    char* data = nullptr;
    if (PyBytes_AsStringAndSize(bytes.get(), &data, &n) < 0) throw PyErrSet{};
    // Moving the Ref, or growing keep later, does not move the bytes object, so data stays valid.
    out.keep.push_back(std::move(bytes));
    return std::string_view(data, static_cast<std::size_t>(n));
}

// PyNumber_Index takes ints and objects with __index__ but refuses floats, so 2.0 is a TypeError
// rather than a silent truncation.
int64_t int_of(const Param& p, PyObject* o) {
    Ref idx = Ref::steal(PyNumber_Index(o));
    if (!idx) {
        if (pending_is(PyExc_TypeError)) prefix_type_error(p);
        throw PyErrSet{};
    }
    long long v = PyLong_AsLongLong(idx.get());
    // -1 is both a legal value and the error mark, so the pending error decides.
    if (v == -1 && PyErr_Occurred()) throw PyErrSet{};  // OverflowError, unprefixed
    return static_cast<int64_t>(v);
}

// Same path as int_of, but unsigned: a negative int or one above 64 bits raises OverflowError,
// without the argument prefix.
uint64_t index_of(const Param& p, PyObject* o) {
    Ref idx = Ref::steal(PyNumber_Index(o));
    if (!idx) {
        if (pending_is(PyExc_TypeError)) prefix_type_error(p);
        throw PyErrSet{};
    }
    unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyErrSet{};
    return static_cast<uint64_t>(v);
}

// Accepts ints and objects with __float__ as well as floats. As with int_of, the -1.0 mark needs
// the PyErr_Occurred check, and only a TypeError gets the argument prefix.
double float_of(const Param& p, PyObject* o) {
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) {
        if (pending_is(PyExc_TypeError)) prefix_type_error(p);
        throw PyErrSet{};
    }
    return v;
}

// Recognises the type by module and name, so numpy need not be imported or linked. A failed lookup
// of __module__ counts as "no" and its error is cleared, leaving bool_of to report the wrong type.
bool is_numpy_bool(PyObject* o) {
    PyTypeObject* t = Py_TYPE(o);
    Ref mod = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__module__"));
    if (!mod) {
        PyErr_Clear();
        return false;
    }
    if (!PyUnicode_Check(mod.get()) || PyUnicode_CompareWithASCIIString(mod.get(), "numpy") != 0)
        return false;
    std::string n = type_name(o);
    return n == "bool" || n == "bool_";
}

// Strict on purpose of type: 0, 1 and other truthy objects raise TypeError; only True, False and
// numpy's bool pass.
bool bool_of(const Param& p, PyObject* o) {
    if (o == Py_True) return true;
    if (o == Py_False) return false;
    if (is_numpy_bool(o)) {
        int t = PyObject_IsTrue(o);
        if (t < 0) throw PyErrSet{};
        return t != 0;
    }
    wrong_type(p, o, "bool");
}

}  // namespace

// Example: "f($self, a, *, b=1)" with kinds "str, int" gives name f, has_self, params a and b,
// required 1 and positional 1. Any mismatch throws std::logic_error.
Signature parse_signature(const char* text_signature, const char* kinds) {
    std::string_view s(text_signature);
    // The last closing parenthesis is taken, so the parameter list is everything between the
    // outermost pair.
    auto open = s.find('('), close = s.rfind(')');
    if (open == s.npos || close == s.npos || close < open)
        throw std::logic_error("bad text signature");
    Signature sig;
    sig.name = std::string(s.substr(0, open));
    auto names = split_commas(s.substr(open + 1, close - open - 1));
    auto kind_list = split_commas(kinds);
    // The receiver has no entry in kinds and no slot, so it goes before the two lists are
    // compared.
    if (!names.empty() && names.front() == "$self") {
        sig.has_self = true;
        names.erase(names.begin());
    }
    std::size_t keyword_only_from = std::string::npos;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == "*") {
            // A star in last place would introduce no keyword-only parameter, so it is refused.
            if (keyword_only_from != std::string::npos || i + 1 == names.size())
                throw std::logic_error("misplaced * in " + sig.name);
            // The star's index equals the number of parameters before it, which later becomes the
            // positional count. Erasing shifts the following names down, which is harmless because
            // the loop ends here.
            keyword_only_from = i;
            names.erase(names.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    if (names.size() != kind_list.size()) throw std::logic_error("kinds do not match " + sig.name);
    bool seen_default = false;
    for (std::size_t i = 0; i < names.size(); ++i) {
        Param p;
        p.kind = parse_kind(kind_list[i]);
        auto eq = names[i].find('=');
        if (eq == std::string::npos) {
            // Applies across the star too: a keyword-only parameter without a default cannot
            // follow one that has a default.
            if (seen_default) throw std::logic_error("required after default in " + sig.name);
            p.name = names[i];
            ++sig.required;
        } else {
            seen_default = true;
            p.name = names[i].substr(0, eq);
            p.has_default = true;
            p.default_value = parse_default(p.kind, names[i].substr(eq + 1));
        }
        sig.params.push_back(std::move(p));
    }
    // Without a star keyword_only_from is npos, so min yields the full count and every parameter
    // may be positional.
    sig.positional = std::min(keyword_only_from, sig.params.size());
    return sig;
}

// The "--" line is CPython's separator: it shows the part before it as __text_signature__ and the
// rest as __doc__.
std::string make_doc(const char* text_signature, const char* description) {
    std::string d(text_signature);
    d += "\n--\n\n";
    d += description;
    return d;
}

// Follows the vectorcall layout: args holds nargs positional values, then one value per name in
// kwnames. For "f(a, *, b=1)" called as f(5, b=2), nargs is 1, slot 0 gets args[0] and slot 1 gets
// args[1]. Slots are borrowed pointers, valid only while the caller's arguments are.
void bind_slots(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                std::vector<PyObject*>& slots) {
    const std::size_t n = sig.params.size();
    const char* fname = sig.name.c_str();
    slots.assign(n, nullptr);
    const std::size_t np = sig.positional;
    if (nargs < 0) nargs = 0;
    // Must precede the copy below, since it is what keeps i inside slots. With required 1 and np
    // 2, three values give "takes at most 2 positional arguments (3 given)"; with no optional ones
    // the wording is "exactly".
    if (static_cast<std::size_t>(nargs) > np) {
        if (np == 0)
            PyErr_Format(PyExc_TypeError, "%.200s() takes no positional arguments", fname);
        else
            PyErr_Format(PyExc_TypeError, "%.200s() takes %s %zu positional argument%s (%zd given)",
                         fname, sig.required < np ? "at most" : "exactly", np, np == 1 ? "" : "s",
                         nargs);
        throw PyErrSet{};
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[static_cast<std::size_t>(i)] = args[i];
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_Size(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GetItem(kwnames, k);  // borrowed
            PyObject* value = args[nargs + k];
            if (!key || !PyUnicode_Check(key)) {
                PyErr_SetString(PyExc_TypeError, "keywords must be strings");
                throw PyErrSet{};
            }
            // n serves as "not found", being one past the last valid slot.
            std::size_t found = n;
            for (std::size_t i = 0; i < n; ++i)
                if (PyUnicode_CompareWithASCIIString(key, sig.params[i].name.c_str()) == 0) {
                    found = i;
                    break;
                }
            if (found == n) {
                PyErr_Format(PyExc_TypeError, "%.200s() got an unexpected keyword argument '%U'",
                             fname, key);
                throw PyErrSet{};
            }
            if (slots[found]) {
                // Slots below nargs were filled by position, so this is a clash of position and
                // name; a higher filled slot can only come from an earlier keyword.
                if (found < static_cast<std::size_t>(nargs))
                    PyErr_Format(PyExc_TypeError,
                                 "argument for %.200s() given by name ('%U') and position (%zu)",
                                 fname, key, found + 1);
                else
                    PyErr_Format(PyExc_TypeError, "%.200s() got multiple values for argument '%U'",
                                 fname, key);
                throw PyErrSet{};
            }
            slots[found] = value;
        }
    }
    // After this loop a null slot means just one thing: the parameter was omitted and has a
    // default.
    for (std::size_t i = 0; i < n; ++i)
        if (!slots[i] && !sig.params[i].has_default) {
            PyErr_Format(PyExc_TypeError, "%.200s() missing required argument '%s' (pos %zu)", fname,
                         sig.params[i].name.c_str(), i + 1);
            throw PyErrSet{};
        }
}

// Appends exactly one value on success, so calls must run in parameter order for Args indices to
// match. Errors leave as PyErrSet with a Python error pending. The string views and object
// pointers stored here are borrowed from o or from out.keep.
void convert(const Param& p, PyObject* o, Bound& out) {
    switch (p.kind) {
        case Kind::Str:
            out.values.emplace_back(utf8_of(p, o, out));
            return;
        case Kind::Int:
            out.values.emplace_back(int_of(p, o));
            return;
        case Kind::Index:
            out.values.emplace_back(index_of(p, o));
            return;
        case Kind::Float:
            out.values.emplace_back(float_of(p, o));
            return;
        case Kind::Bool:
            out.values.emplace_back(bool_of(p, o));
            return;
        case Kind::OptStr:
            // None becomes monostate, which Args::opt_str and opt_i64 turn into nullopt; an empty
            // str stays a present value.
            if (o == Py_None) out.values.emplace_back(std::monostate{});
            else out.values.emplace_back(utf8_of(p, o, out));
            return;
        case Kind::OptInt:
            if (o == Py_None) out.values.emplace_back(std::monostate{});
            else out.values.emplace_back(int_of(p, o));
            return;
        case Kind::StrList: {
            // A str is itself a sequence of one-character strs and would pass the check below, so
            // "abc" would silently become three items.
            if (PyUnicode_Check(o)) {
                PyErr_SetString(PyExc_TypeError, "a str is not accepted as a list of str");
                prefix_type_error(p);
            }
            if (!PySequence_Check(o)) wrong_type(p, o, "list of str");
            Py_ssize_t len = PySequence_Size(o);
            if (len < 0) {
                if (pending_is(PyExc_TypeError)) prefix_type_error(p);
                throw PyErrSet{};
            }
            // The length is the caller's claim: a sequence may report any size. What it
            // costs to hold (a view and a reference per item) must fit the memory budget
            // before anything is reserved, and the reservation grows with the items read.
            constexpr uint64_t kPerItem = sizeof(std::string_view) + sizeof(Ref);
            // Dividing the limit instead of multiplying len keeps the comparison free of overflow.
            if (static_cast<uint64_t>(len) > budget::limit() / kPerItem) {
                budget::Subject arg;
                const std::string what = "argument '" + p.name + "'";
                arg.what = what.c_str();
                // The product is only for the message and saturates at UINT64_MAX instead of
                // wrapping to a small number.
                const uint64_t need = static_cast<uint64_t>(len) > UINT64_MAX / kPerItem
                                          ? UINT64_MAX
                                          : static_cast<uint64_t>(len) * kPerItem;
                budget::refuse(arg, need,
                               " (a sequence of " + std::to_string(len) + " items)");
            }
            std::vector<std::string_view> items;
            // Reserves at most 65536 views up front; a longer list grows as its items really
            // arrive.
            items.reserve(static_cast<std::size_t>(std::min<Py_ssize_t>(len, Py_ssize_t{1} << 16)));
            // Runs to the length read at the start. If the sequence turns out shorter, the failed
            // item access raises through check.
            for (Py_ssize_t k = 0; k < len; ++k) {
                Ref item = check(PySequence_GetItem(o, k));
                items.push_back(utf8_of(p, item.get(), out));
                out.keep.push_back(std::move(item));  // keeps the UTF-8 buffer alive
            }
            out.values.emplace_back(std::move(items));
            return;
        }
        case Kind::Handle:
            // Subclasses pass PyObject_TypeCheck as well.
            if (!g_program_type || !PyObject_TypeCheck(o, g_program_type)) wrong_type(p, o, "Program");
            out.values.emplace_back(o);
            return;
        case Kind::Object:  // the body converts it; the caller's reference keeps it alive
            out.values.emplace_back(o);
            return;
    }
}

// "replace" keeps malformed bytes in a message from turning the ValueError into a decoding error.
// If the str cannot be made, the error set by that failure stays pending.
void set_value_error(const std::string& message) noexcept {
    PyObject* s = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                       "replace");
    if (!s) return;
    PyErr_SetObject(PyExc_ValueError, s);
    Py_DECREF(s);
}

namespace {

// If even the message str cannot be built, PyErr_NoMemory raises a MemoryError without needing it.
void raise_memory_error(const std::string& message) noexcept {
    PyObject* s = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (!s) {
        PyErr_NoMemory();
        return;
    }
    PyErr_SetObject(PyExc_MemoryError, s);
    Py_DECREF(s);
}

}  // namespace

// budget::Exhausted already carries a message for the user and is passed on as it is; any other
// bad_alloc has its text wrapped first. The catch matters because building a string can itself run
// out of memory, and an exception leaving a noexcept function ends the process.
void set_memory_error(const std::bad_alloc& e) noexcept {
    try {
        if (dynamic_cast<const budget::Exhausted*>(&e)) {
            raise_memory_error(e.what());
        } else {
            raise_memory_error(budget::out_of_memory_message(e.what()));
        }
    } catch (...) {
        PyErr_NoMemory();
    }
}

// Containers throw std::length_error when asked for more than max_size. To the caller that is a
// memory shortage, so it becomes a MemoryError.
void set_length_error(const std::length_error& e) noexcept {
    try {
        std::string m = "out of memory: a size no container can hold was requested (";
        m += e.what();
        m += ")";
        raise_memory_error(m);
    } catch (...) {
        PyErr_NoMemory();
    }
}

// Gives text to a MemoryError that CPython raised without arguments. One that already has
// arguments is put back, and any other state is left alone.
void describe_pending_memory_error() noexcept {
    if (!PyErr_Occurred() || !PyErr_ExceptionMatches(PyExc_MemoryError)) return;
    PyObject* exc = PyErr_GetRaisedException();
    PyObject* args = exc ? PyObject_GetAttrString(exc, "args") : nullptr;
    const bool bare = args && PyTuple_Check(args) && PyTuple_Size(args) == 0;
    Py_XDECREF(args);
    if (!bare) {
        // Drops an error the args lookup may have set. PyErr_SetRaisedException then takes over
        // the reference to exc, so this path must not release it; the bare path below does.
        PyErr_Clear();
        PyErr_SetRaisedException(exc);
        return;
    }
    Py_DECREF(exc);
    try {
        raise_memory_error(budget::out_of_memory_message("the interpreter could not allocate an object"));
    } catch (...) {
        PyErr_NoMemory();
    }
}

// message must be a non-null, zero-terminated string, as strlen measures it.
void set_internal_error(const char* message) noexcept {
    PyObject* type = g_internal_error ? g_internal_error : PyExc_SystemError;
    PyObject* s = PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::strlen(message)),
                                       "replace");
    if (!s) return;
    PyErr_SetObject(type, s);
    Py_DECREF(s);
}

// Safe to repeat: a second call keeps the existing type and ignores the new name. On false a
// Python error is pending. The reference is held for the life of the process.
bool init_internal_error_type(const char* qualified_name) {
    if (g_internal_error) return true;
    g_internal_error = PyErr_NewExceptionWithDoc(
        qualified_name,
        "A broken internal invariant of the core. Derived from BaseException so that "
        "handlers for Exception do not swallow it.",
        PyExc_BaseException, nullptr);
    return g_internal_error != nullptr;
}

}  // namespace vesk::py
