// The binder's conversions for the parameter kinds no registered function uses yet, checked
// against an embedded interpreter: bool (with NumPy's scalar), optional kinds, list of str;
// and the method definitions every table of built-ins is turned into.
#include <gtest/gtest.h>

#include <optional>

#include "glue/bind.hpp"
#include "glue/module.hpp"

namespace vesk::py {
namespace {

// One interpreter serves all tests: googletest sets an environment up before the first test and
// tears it down after the last, so Python objects must not outlive the tests.
class Interpreter : public ::testing::Environment {
public:
    // The 0 leaves the process's signal handlers alone.
    void SetUp() override { Py_InitializeEx(0); }
    void TearDown() override { Py_FinalizeEx(); }
};
// Registration happens during static initialization, before the tests start. Googletest takes
// ownership of the object, so it is not deleted here.
const auto* env = ::testing::AddGlobalTestEnvironment(new Interpreter);

// Each expression gets a fresh namespace, so tests cannot affect each other through names. The
// builtins are put in by hand because expressions use __import__. A failing expression gives an
// empty Ref with the Python error set.
Ref eval(const char* expr) {
    Ref globals = Ref::steal(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    return Ref::steal(PyRun_String(expr, Py_eval_input, globals.get(), globals.get()));
}

// Converts `expr` as parameter `name` of `kind`; on failure returns the exception.
struct Outcome {
    bool ok = false;
    Value value;
    // These stay empty on success, and cause_type also when the exception has no cause.
    std::string type, message, cause_type;
};

Outcome run(const char* kinds, const char* expr) {
    // The single parameter is called x, which is why the tests look for "argument 'x': " in
    // messages.
    Signature sig = parse_signature("f(x)", kinds);
    Ref obj = eval(expr);
    EXPECT_TRUE(obj) << expr;
    Outcome o;
    Bound b;
    try {
        convert(sig.params[0], obj.get(), b);
        o.ok = true;
        o.value = b.values.at(0);
    } catch (const PyErrSet&) {
        // This takes ownership of the exception and clears the error indicator, so the next run
        // starts without a pending error.
        PyObject* exc = PyErr_GetRaisedException();
        Ref e = Ref::steal(exc);
        Ref tn = Ref::steal(PyType_GetName(Py_TYPE(exc)));
        o.type = PyUnicode_AsUTF8(tn.get());
        Ref msg = Ref::steal(PyObject_Str(exc));
        o.message = PyUnicode_AsUTF8(msg.get());
        // The cause is what "raise ... from" sets, and is null when there is none.
        Ref cause = Ref::steal(PyException_GetCause(exc));
        if (cause) {
            Ref cn = Ref::steal(PyType_GetName(Py_TYPE(cause.get())));
            o.cause_type = PyUnicode_AsUTF8(cn.get());
        }
    }
    return o;
}

TEST(Bind, BoolAcceptsOnlyBools) {
    EXPECT_EQ(std::get<bool>(run("bool", "True").value), true);
    EXPECT_EQ(std::get<bool>(run("bool", "False").value), false);
    // Truthiness does not count: 1, 0 and 1.0 are refused just like None and text.
    for (const char* bad : {"1", "0", "None", "'True'", "1.0"}) {
        Outcome o = run("bool", bad);
        EXPECT_FALSE(o.ok) << bad;
        EXPECT_EQ(o.type, "TypeError") << bad;
        // With a start position of 0, rfind can match only at the beginning, so this tests for a
        // prefix.
        EXPECT_EQ(o.message.rfind("argument 'x': ", 0), 0u) << o.message;
        EXPECT_EQ(o.cause_type, "TypeError");
    }
}

TEST(Bind, BoolAcceptsNumpyScalar) {
    Ref np = Ref::steal(PyImport_ImportModule("numpy"));
    if (!np) {
        // The failed import leaves an error set, which has to be cleared before later tests use
        // the interpreter.
        PyErr_Clear();
        GTEST_SKIP() << "numpy not importable in the embedded interpreter";
    }
    EXPECT_EQ(std::get<bool>(run("bool", "__import__('numpy').bool_(True)").value), true);
    EXPECT_EQ(std::get<bool>(run("bool", "__import__('numpy').bool_(False)").value), false);
    // NumPy's bool is the exception, not its scalars in general: an int64 of 1 is refused.
    EXPECT_FALSE(run("bool", "__import__('numpy').int64(1)").ok);
}

TEST(Bind, OptionalKinds) {
    EXPECT_TRUE(std::holds_alternative<std::monostate>(run("str?", "None").value));
    EXPECT_EQ(std::get<std::string_view>(run("str?", "'abc'").value), "abc");
    EXPECT_TRUE(std::holds_alternative<std::monostate>(run("int?", "None").value));
    EXPECT_EQ(std::get<int64_t>(run("int?", "-3").value), -3);
    // The question mark admits None and nothing more. Text is still a TypeError, and 2**64, too
    // large for int64_t, is an OverflowError.
    Outcome o = run("int?", "'3'");
    EXPECT_EQ(o.type, "TypeError");
    EXPECT_EQ(run("int?", "2**64").type, "OverflowError");
}

TEST(Bind, ListOfStr) {
    auto v = std::get<std::vector<std::string_view>>(run("list[str]", "['a', 'bc']").value);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[1], "bc");
    // A tuple passes as a list, but 'abc' below does not, although it is also a sequence of
    // strings. One wrong element, as in ['a', 1], fails the whole argument.
    EXPECT_EQ(std::get<std::vector<std::string_view>>(run("list[str]", "('x',)").value).size(), 1u);
    EXPECT_TRUE(std::get<std::vector<std::string_view>>(run("list[str]", "[]").value).empty());
    for (const char* bad : {"'abc'", "['a', 1]", "5", "None"}) {
        Outcome o = run("list[str]", bad);
        EXPECT_EQ(o.type, "TypeError") << bad;
        EXPECT_EQ(o.message.rfind("argument 'x': ", 0), 0u) << o.message;
    }
}

TEST(Bind, FloatAndIndex) {
    EXPECT_EQ(std::get<double>(run("float", "3").value), 3.0);
    EXPECT_EQ(run("float", "'3'").type, "TypeError");
    // An int is widened to double, but 10**400 lies beyond the largest double, near 1.8e308.
    EXPECT_EQ(run("float", "10**400").type, "OverflowError");
    // The index kind covers the full unsigned range, so 2**64-1 is the last value accepted. Both
    // -1 and 2**64 are range errors and not type errors.
    EXPECT_EQ(std::get<uint64_t>(run("index", "2**64-1").value), UINT64_MAX);
    EXPECT_EQ(run("index", "-1").type, "OverflowError");
    EXPECT_EQ(run("index", "2**64").type, "OverflowError");
}

TEST(Bind, SignatureDefaults) {
    Signature s = parse_signature("g(a, b=200, c=None, d=True, e=1e-6, f=20.0)",
                                  "str, int, str?, bool, float, float");
    // Only a has no default, so one argument is required.
    EXPECT_EQ(s.required, 1u);
    EXPECT_EQ(std::get<int64_t>(s.params[1].default_value), 200);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(s.params[2].default_value));
    EXPECT_EQ(std::get<bool>(s.params[3].default_value), true);
    EXPECT_EQ(std::get<double>(s.params[4].default_value), 1e-6);
    // A required parameter may not follow one with a default, and the number of kinds must equal
    // the number of parameters. Both mistakes throw std::logic_error.
    EXPECT_THROW(parse_signature("h(a=1, b)", "int, int"), std::logic_error);
    EXPECT_THROW(parse_signature("h(a)", "int, int"), std::logic_error);
}

static_assert(signature_names("occupancy", "occupancy(program_json, resolution_um=200)"));
static_assert(signature_names("to_json", "to_json($self)"));
// The name must match up to the parenthesis, so a shared prefix is not enough in either direction.
static_assert(!signature_names("occupancy", "occupancy_grid(program_json, layer)"));
static_assert(!signature_names("occupancy_grid", "occupancy(program_json)"));
static_assert(!signature_names("", "(x)"));
static_assert(!signature_names("f", nullptr));

// Fills the function pointer of a definition; the tests inspect the definitions and never call it.
PyObject* no_call(PyObject*, PyObject*) { return nullptr; }

struct TestRow {
    const char* name;
    const char* signature;
    const char* kinds;
};

std::optional<DefRow> def_row(const TestRow& r) {
    // A row without a signature is a marker: it yields no definition but keeps its place.
    if (!r.signature) return std::nullopt;
    return DefRow{r.name, r.signature, r.kinds, "what it does"};
}

TEST(MethodDefs, RowOrderMarkersAndSentinel) {
    const TestRow rows[] = {{"f", "f(a, b=2)", "str, int"}, {"Marker", nullptr, nullptr}, {"g", "g()", ""}};
    MethodDefs defs;
    std::size_t asked = 0;
    defs.build(
        3, [&](std::size_t i) { return def_row(rows[i]); },
        [&](std::size_t, const Signature& sig) {
            ++asked;
            return DefEntry{no_call, sig.params.empty() ? METH_NOARGS : METH_FASTCALL | METH_KEYWORDS};
        });
    ASSERT_TRUE(defs.built());
    // The entry callback runs for f and g but not for the marker, hence 2 calls for 3 rows.
    EXPECT_EQ(asked, 2u);
    EXPECT_STREQ(defs.def(0)->ml_name, "f");
    // CPython splits a docstring at the "--" line: the part before it becomes __text_signature__,
    // the rest __doc__.
    EXPECT_STREQ(defs.def(0)->ml_doc, "f(a, b=2)\n--\n\nwhat it does");
    EXPECT_EQ(defs.def(0)->ml_flags, METH_FASTCALL | METH_KEYWORDS);
    EXPECT_EQ(defs.signature(0).params.size(), 2u);
    // The empty slot keeps definition numbers equal to row numbers, so g is still found at 2.
    EXPECT_EQ(defs.def(1)->ml_name, nullptr);  // the marker's place
    EXPECT_STREQ(defs.def(2)->ml_name, "g");
    EXPECT_EQ(defs.def(2)->ml_flags, METH_NOARGS);
    EXPECT_EQ(defs.data()[3].ml_name, nullptr);  // the sentinel a type's method list ends with
}

TEST(MethodDefs, MalformedRowPublishesNothing) {
    // The first row is valid and the second is not, since b has no default after a=1. The build
    // must be all or nothing, so f is not published either.
    const TestRow rows[] = {{"f", "f(a)", "str"}, {"g", "g(a=1, b)", "int, int"}};
    MethodDefs defs;
    EXPECT_THROW(defs.build(
                     2, [&](std::size_t i) { return def_row(rows[i]); },
                     [](std::size_t, const Signature&) { return DefEntry{no_call, METH_NOARGS}; }),
                 std::logic_error);
    EXPECT_FALSE(defs.built());
}

}  // namespace
}  // namespace vesk::py
