"""Type checks of the Python side: mypy --strict on the `vesk` package and the typed example,
then stubtest of `_vesk.pyi` against the importable `_vesk` module.

    python scripts/check_types.py [--allow-missing]

Names in the stubs that the loaded build does not register are listed on their own; they
fail the check unless --allow-missing is given (a build that is still growing). Every other
stubtest finding (a signature, default or kind that drifted) always fails.
Exit status: 0 clean, 1 findings.
"""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
MISSING = re.compile(r"^error: (\S+) is not present at runtime")


def stubtest_env() -> dict[str, str]:
    import _vesk

    env = dict(os.environ)
    module_dir = str(Path(_vesk.__file__).resolve().parent)
    env["PYTHONPATH"] = os.pathsep.join([module_dir, env.get("PYTHONPATH", "")]).rstrip(os.pathsep)
    env["MYPYPATH"] = str(ROOT / "python")
    return env


def run_mypy() -> tuple[bool, str]:
    cmd = [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(ROOT / "build" / "mypy-cache"),
           str(ROOT / "python" / "vesk"), str(ROOT / "examples" / "typed_usage.py")]
    p = subprocess.run(cmd, cwd=ROOT, capture_output=True, text=True, env=stubtest_env())
    return p.returncode == 0, (p.stdout + p.stderr).strip()


def run_stubtest() -> tuple[list[str], list[str]]:
    """(names missing at run time, other findings)."""
    cmd = [sys.executable, "-m", "mypy.stubtest", "_vesk", "--concise",
           "--mypy-config-file", str(ROOT / "pyproject.toml")]
    p = subprocess.run(cmd, cwd=ROOT, capture_output=True, text=True, env=stubtest_env())
    missing, other = [], []
    for line in (p.stdout + p.stderr).splitlines():
        line = line.strip()
        if not line or line.startswith("Found ") or line.startswith("Success"):
            continue
        m = MISSING.match(line) or re.match(r"^(_vesk\.\S+) is not present at runtime", line)
        if m:
            missing.append(m.group(1))
        else:
            other.append(line)
    if p.returncode != 0 and not missing and not other:
        other.append(f"stubtest exited with status {p.returncode}")
    return missing, other


def main(argv: list[str]) -> int:
    allow_missing = "--allow-missing" in argv
    failed = False
    ok, text = run_mypy()
    print(f"mypy --strict (python/vesk, examples/typed_usage.py): {'clean' if ok else 'FINDINGS'}")
    if not ok:
        print(text)
        failed = True
    missing, other = run_stubtest()
    if other:
        failed = True
        print("stubtest: the stubs drifted from the module:")
        for line in other:
            print("  " + line)
    if missing:
        failed = failed or not allow_missing
        functions = [m for m in missing if not m.startswith("_vesk.Program.")]
        methods = [m for m in missing if m.startswith("_vesk.Program.")]
        print(f"stubtest: {len(missing)} stubbed names are not registered in this build"
              f" ({'allowed' if allow_missing else 'fails; --allow-missing to accept'}):")
        if functions:
            print(f"  functions ({len(functions)}): " + ", ".join(m.removeprefix("_vesk.") for m in functions))
        if methods:
            print(f"  Program methods ({len(methods)}): " + ", ".join(m.removeprefix("_vesk.Program.") for m in methods))
    if not other and not missing:
        print("stubtest: clean")
    elif not other:
        print("stubtest: every registered name matches its stub")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
