"""The type stubs against the module: the binding's tables (the one description of every
function and method), stubtest against the loaded build, and mypy --strict over the package
and the typed example."""

import ast
import os
import pathlib
import re
import subprocess
import sys

import pytest

import _vesk
from vesk_pkg import PKG, ROOT

STUB = PKG / "_vesk.pyi"
SRC = ROOT / "vesk-py" / "src"
TABLE = SRC / "table.inc"
METHODS = SRC / "program_table.inc"
ANNOTATION = {
    "str": "str",
    "int": "SupportsIndex",
    "index": "SupportsIndex",
    "float": "SupportsFloat",
    "bool": "bool",
    "str?": "str | None",
    "int?": "SupportsIndex | None",
    "list[str]": "Sequence[str]",
    "Program": "Program",
}


def c_strings(text):
    """The value of adjacent C string literals (no escapes occur in the tables)."""
    return "".join(re.findall(r'"([^"\\]*)"', text))


def table_rows(path, macro):
    """(name, text signature, kinds, rest) of each row; rest is what follows the kinds."""
    rows = []
    for m in re.finditer(rf'^{macro}\((\w+),\s*"([^"]*)",\s*"([^"]*)",(.*?)\)$(?=\n(?:{macro}|PROGRAM_TYPE|\Z))',
                         path.read_text(), re.S | re.M):
        rows.append((m.group(1), m.group(2), m.group(3), m.group(4).strip()))
    return rows


def stub_defs():
    tree = ast.parse(STUB.read_text())
    functions = [n for n in tree.body if isinstance(n, ast.FunctionDef)]
    (program,) = [n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "Program"]
    methods = [n for n in program.body if isinstance(n, ast.FunctionDef)]
    return functions, methods


def parse_signature(sig):
    """Parameter (name, default or None) pairs of a text signature, without `$self`."""
    inner = sig[sig.index("(") + 1 : sig.rindex(")")]
    params = []
    for part in filter(None, (p.strip() for p in inner.split(","))):
        if part == "$self":
            continue
        name, _, default = part.partition("=")
        params.append((name, ast.literal_eval(default) if default else None))
    return params


def stub_params(fn):
    args = [a for a in fn.args.args if a.arg != "self"]
    defaults = [None] * (len(args) - len(fn.args.defaults)) + [ast.literal_eval(d) for d in fn.args.defaults]
    return [(a.arg, d, ast.unparse(a.annotation)) for a, d in zip(args, defaults)]


def check(rows, defs):
    by_name = {d.name: d for d in defs}
    for name, sig, kinds in rows:
        assert name in by_name, f"{name} has no stub"
        got = stub_params(by_name[name])
        want = parse_signature(sig)
        assert [(n, d) for n, d, _ in got] == want, name
        kinds = [k.strip() for k in kinds.split(",") if k.strip()]
        assert [a for _, _, a in got] == [ANNOTATION[k] for k in kinds], name


@pytest.mark.skipif(not TABLE.is_file(), reason="binding sources absent")
def test_stub_functions_follow_the_function_table():
    rows = table_rows(TABLE, "ROW")
    functions, _ = stub_defs()
    assert len(rows) == 45
    assert [f.name for f in functions] == [r[0] for r in rows]
    check([r[:3] for r in rows], functions)
    # The class sits where the table places it.
    text = TABLE.read_text()
    marker = re.search(r"^PROGRAM_TYPE\(\)$", text, re.M).start()
    before = len(re.findall(r"^ROW\(", text[:marker], re.M))
    tree = ast.parse(STUB.read_text())
    order = [n.name for n in tree.body if isinstance(n, (ast.FunctionDef, ast.ClassDef))]
    assert order.index("Program") == before


@pytest.mark.skipif(not METHODS.is_file(), reason="binding sources absent")
def test_stub_methods_follow_the_method_table():
    rows = table_rows(METHODS, "METHOD")
    _, methods = stub_defs()
    listed = [m.name for m in methods if not m.name.startswith("__") and m.name != "resolution_um"]
    assert [r[0] for r in rows] == listed, "declaration order"
    assert len(listed) == 32
    check([r[:3] for r in rows], methods)
    by_name = {m.name: m for m in methods}
    for name, _, _, rest in rows:
        borrow = rest.split(",", 1)[0].strip()
        assert borrow in {"None", "Shared", "Exclusive"}, name
        static = any(ast.unparse(d) == "staticmethod" for d in by_name[name].decorator_list)
        assert static == (borrow == "None"), name


@pytest.mark.skipif(not TABLE.is_file(), reason="binding sources absent")
@pytest.mark.parametrize("path,macro,owner", [(TABLE, "ROW", lambda: _vesk), (METHODS, "METHOD", lambda: _vesk.Program)],
                         ids=["functions", "methods"])
def test_the_loaded_module_registers_what_the_table_describes(path, macro, owner):
    rows = table_rows(path, macro)
    target = owner()
    registered = [k for k, v in vars(target).items() if callable(v) and not k.startswith("_") and k != "Program"]
    assert registered == [r[0] for r in rows]
    for name, sig, _, rest in rows:
        description = c_strings(rest)
        fn = getattr(target, name)
        # CPython splits the docstring at its "--" line into these two.
        assert fn.__text_signature__ == sig[len(name):], name
        assert fn.__doc__ == (description or None), name


def test_the_package_uses_only_functions_the_module_registers():
    # Nothing checks at run time that a name exists (the module is a fixed contract), so a
    # misspelt call in a rarely taken path would fail only there.
    used = set()
    for path in (PKG / "vesk").rglob("*.py"):
        for node in ast.walk(ast.parse(path.read_text())):
            if isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name) and node.value.id == "_vesk":
                used.add((node.attr, path.name))
            if isinstance(node, ast.ImportFrom) and node.module == "_vesk":
                used.update((a.name, path.name) for a in node.names)
    assert used
    missing = sorted(f"{path}: _vesk.{name}" for name, path in used if not hasattr(_vesk, name))
    assert not missing, missing


def run(args):
    env = dict(os.environ)
    module_dir = str(pathlib.Path(_vesk.__file__).resolve().parent)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (module_dir, env.get("PYTHONPATH")) if p)
    env["MYPYPATH"] = str(PKG)
    return subprocess.run([sys.executable, "-m", *args], cwd=ROOT, capture_output=True, text=True, env=env)


mypy = pytest.importorskip("mypy", reason="mypy not installed")


def test_stubtest_against_the_loaded_module():
    proc = run(["mypy.stubtest", "_vesk", "--concise", "--mypy-config-file", str(ROOT / "pyproject.toml")])
    findings = [l for l in proc.stdout.splitlines() if l.strip() and not l.startswith(("Found ", "Success"))]
    assert not findings, "\n".join(findings)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_mypy_strict_on_the_package_and_the_typed_example():
    proc = run(["mypy", "--strict", "--cache-dir", str(ROOT / "build" / "mypy-cache"),
                str(PKG / "vesk"), str(ROOT / "examples" / "typed_usage.py")])
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_installed_stubs_sit_beside_the_extension():
    site = pathlib.Path(_vesk.__file__).resolve().parent
    if not (site / "_vesk.pyi").exists():
        pytest.skip("module loaded from a build tree, not an installed wheel")
    # Beside the module (editors) and as the stub-only package mypy looks for.
    for path in (site / "_vesk.pyi", site / "_vesk-stubs" / "__init__.pyi"):
        assert path.read_text() == STUB.read_text(), path
