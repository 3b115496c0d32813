"""Type checks of the Python side: mypy --strict on the `vesk` package and the typed example,
then stubtest of `_vesk.pyi` against the importable `_vesk` module.

    python scripts/check_types.py

Every finding fails the check: a stub name the module does not register, or a signature,
default or kind that drifted. Exit status: 0 clean, 1 findings.
"""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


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


def run_stubtest() -> list[str]:
    """The findings, one a line; empty when clean."""
    cmd = [sys.executable, "-m", "mypy.stubtest", "_vesk", "--concise",
           "--mypy-config-file", str(ROOT / "pyproject.toml")]
    p = subprocess.run(cmd, cwd=ROOT, capture_output=True, text=True, env=stubtest_env())
    findings = [line.strip() for line in (p.stdout + p.stderr).splitlines()
                if line.strip() and not line.strip().startswith(("Found ", "Success"))]
    if p.returncode != 0 and not findings:
        findings.append(f"stubtest exited with status {p.returncode}")
    return findings


def main(argv: list[str]) -> int:
    if argv:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    failed = False
    ok, text = run_mypy()
    print(f"mypy --strict (python/vesk, examples/typed_usage.py): {'clean' if ok else 'FINDINGS'}")
    if not ok:
        print(text)
        failed = True
    findings = run_stubtest()
    if findings:
        failed = True
        print("stubtest: the stubs drifted from the module:")
        for line in findings:
            print("  " + line)
    else:
        print("stubtest: clean")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
