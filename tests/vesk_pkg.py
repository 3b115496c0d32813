"""Helpers for the tests of the `vesk` package: the package from this tree, the CLI as a
subprocess against the same `_vesk` the tests import, skips for functions not built yet."""

import os
import pathlib
import subprocess
import sys

import pytest

import _vesk

ROOT = pathlib.Path(__file__).resolve().parent.parent
PKG = ROOT / "python"
BUNDLED = ROOT / "tests" / "data" / "cura-2.3-puzzle.gcode"

# The package under test is the one in this tree, whether or not a copy is installed.
if str(PKG) not in sys.path:
    sys.path.insert(0, str(PKG))


def needs(*names):
    """Skips a test while the loaded `_vesk` lacks one of the module functions it uses."""
    missing = [n for n in names if not hasattr(_vesk, n)]
    return pytest.mark.skipif(bool(missing), reason=", ".join(f"needs _vesk.{n}" for n in missing))


def needs_method(*names):
    missing = [n for n in names if not hasattr(_vesk.Program, n)]
    return pytest.mark.skipif(bool(missing), reason=", ".join(f"needs _vesk.Program.{n}" for n in missing))


def cli_env(**extra):
    env = dict(os.environ)
    module_dir = str(pathlib.Path(_vesk.__file__).resolve().parent)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (str(PKG), module_dir, env.get("PYTHONPATH")) if p)
    env["PYTHONIOENCODING"] = "utf-8"
    env["COLUMNS"] = "120"
    for key in ("FORCE_COLOR", "TTY_COMPATIBLE", "TTY_INTERACTIVE"):
        env.pop(key, None)
    env.update(extra)
    return env


def vesk(*args, prelude=None, stdin=None, cwd=None, **env):
    """Runs `vesk ARGS...`; `prelude` is Python run first in the child (to alter `_vesk`)."""
    if prelude is None:
        cmd = [sys.executable, "-m", "vesk", *map(str, args)]
    else:
        code = f"import sys; {prelude}\nfrom vesk.cli import main\nsys.argv = ['vesk', *sys.argv[1:]]\nmain()"
        cmd = [sys.executable, "-c", code, *map(str, args)]
    return subprocess.run(cmd, capture_output=True, text=True, env=cli_env(**env), input=stdin, cwd=cwd)


def assert_clean_error(proc, *fragments):
    assert proc.returncode == 2, (proc.returncode, proc.stdout, proc.stderr)
    assert "Traceback" not in proc.stderr and "Traceback" not in proc.stdout
    assert proc.stderr.startswith("error: "), proc.stderr
    for f in fragments:
        assert f in proc.stderr, (f, proc.stderr)
