// Argument binding against a text signature, conversion by parameter kind, and the entry
// wrapper that maps C++ failures to Python exceptions.
#pragma once
#include "glue/api.hpp"

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk::py {

enum class Kind : uint8_t { Str, Int, Index, Float, Bool, OptStr, OptInt, StrList, Handle, Object };

struct Param {
    std::string name;
    Kind kind = Kind::Str;
    bool has_default = false;
    Value default_value;  // converted once at import
};

// Parsed from "name($self, a, b=200)" and a kinds list "str, int". A bare "*" (which has no
// kind) makes the parameters after it keyword-only.
struct Signature {
    std::string name;
    bool has_self = false;
    std::vector<Param> params;
    std::size_t required = 0;  // leading parameters without default
    std::size_t positional = 0;  // leading parameters that may be given by position
};

// Throws std::logic_error on a malformed table row (caught by module init).
Signature parse_signature(const char* text_signature, const char* kinds);

// Docstring in the form CPython's introspection reads: "sig\n--\n\ndescription".
std::string make_doc(const char* text_signature, const char* description);

// The FASTCALL-with-keywords entry signature (not named by the limited API of 3.12).
using FastWithKeywords = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// The Program type, for Handle-kind parameters (set when the type is created).
extern PyTypeObject* g_program_type;

// Storage of one call's converted arguments and the references that keep them alive.
struct Bound {
    std::vector<Value> values;
    std::vector<Ref> keep;
};

// Binds FASTCALL arguments by Python's rules and converts them in parameter order.
// `on_handle(i, obj)` is called for Handle-kind parameters after the type check.
// Throws PyErrSet with the TypeError/OverflowError set.
template <class OnHandle>
Bound bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
           OnHandle&& on_handle);

// Non-template core of bind: fills `slots` (borrowed; null = use default) from the call.
void bind_slots(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                std::vector<PyObject*>& slots);
// Converts one slot by kind into `out`; throws PyErrSet.
void convert(const Param& p, PyObject* obj, Bound& out);

template <class OnHandle>
Bound bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
           OnHandle&& on_handle) {
    std::vector<PyObject*> slots;
    bind_slots(sig, args, nargs, kwnames, slots);
    Bound b;
    b.values.reserve(sig.params.size());
    for (std::size_t i = 0; i < sig.params.size(); ++i) {
        const Param& p = sig.params[i];
        if (!slots[i]) {
            b.values.push_back(p.default_value);
            continue;
        }
        convert(p, slots[i], b);
        if (p.kind == Kind::Handle) on_handle(i, slots[i]);
    }
    return b;
}

// Runs `f` and maps every C++ failure to a Python exception; returns a new reference or
// null with an exception set. Nothing thrown ever reaches CPython.
template <class F>
PyObject* guarded(F&& f) noexcept;

void set_internal_error(const char* message) noexcept;
void set_value_error(const std::string& message) noexcept;
// MemoryError for a failed allocation: the budget's own message, or one that says what
// failed and the budget's state. Also for a size no container can hold.
void set_memory_error(const std::bad_alloc& e) noexcept;
void set_length_error(const std::length_error& e) noexcept;
// A MemoryError that CPython raised without a message (a result object it could not
// allocate) gets one.
void describe_pending_memory_error() noexcept;
// Creates the internal-error type once, under `qualified_name` ("module.Name").
bool init_internal_error_type(const char* qualified_name);

template <class F>
PyObject* guarded(F&& f) noexcept {
    try {
        Ref r = f();
        return r.release();
    } catch (const PyErrSet&) {
        describe_pending_memory_error();
        return nullptr;
    } catch (const ValueFailure& v) {
        set_value_error(v.message);
        return nullptr;
    } catch (const std::bad_alloc& e) {
        set_memory_error(e);
        return nullptr;
    } catch (const std::length_error& e) {
        set_length_error(e);
        return nullptr;
    } catch (const std::exception& e) {
        set_internal_error(e.what());
        return nullptr;
    } catch (...) {
        set_internal_error("unknown internal failure");
        return nullptr;
    }
}

// Releases the interpreter lock for its scope; the scope must touch no Python object.
class AllowThreads {
public:
    AllowThreads() : state_(PyEval_SaveThread()) {}
    ~AllowThreads() { PyEval_RestoreThread(state_); }
    AllowThreads(const AllowThreads&) = delete;
    AllowThreads& operator=(const AllowThreads&) = delete;

private:
    PyThreadState* state_;
};

}  // namespace vesk::py
