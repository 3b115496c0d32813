"""The wheel that travels: built by scripts/wheel.sh, installed into a fresh venv, it runs with
no oneTBB but the one it carries. One test, since building and installing dominate."""

import importlib.util
import json
import os
import pathlib
import shlex
import shutil
import subprocess
import sys
import textwrap
import zipfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
PUZZLE = ROOT / "tests" / "data" / "cura-2.3-puzzle.gcode"

# Imports the installed module, runs the pool (nested: verify_batch denotes layers in
# parallel inside each candidate) and reports every oneTBB file the process mapped.
PROBE = textwrap.dedent("""
    import ctypes, json, sys
    preloaded = sys.argv[1:]
    for path in preloaded:
        ctypes.CDLL(path, mode=ctypes.RTLD_GLOBAL)
    import _vesk
    plan, _ = _vesk.parse_gcode(open(%r).read())
    verdicts = _vesk.verify_batch([plan] * 8, plan)
    maps = sorted({line.split()[-1] for line in open("/proc/self/maps") if "libtbb" in line})
    print(json.dumps({"module": _vesk.__file__, "verdicts": verdicts, "tbb": maps}))
""") % str(PUZZLE)

OFFLINE = ("NewConnectionError", "Temporary failure in name resolution", "Network is unreachable",
           "No matching distribution found", "Could not find a version")


def system_tbb_files():
    """The real files of every libtbb* the dynamic loader's cache knows (the system's)."""
    try:
        out = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return []
    paths = {os.path.realpath(line.rsplit("=>", 1)[1].strip())
             for line in out.splitlines() if "libtbb" in line and "=>" in line}
    return sorted(p for p in paths if os.path.isfile(p))


def can_mask():
    """A private mount namespace (root): system files can be hidden from one process tree."""
    if not shutil.which("unshare") or os.geteuid() != 0:
        return False
    return subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode == 0


def masked(cmd, files):
    """cmd run with each of files replaced by an empty device, for that command alone."""
    script = "".join(f"mount --bind /dev/null {shlex.quote(f)} && " for f in files) + 'exec "$@"'
    return ["unshare", "-m", "--", "sh", "-c", script, "sh", *cmd]


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def clean_env(venv):
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "LD_LIBRARY_PATH", "LD_PRELOAD", "VIRTUAL_ENV", "PYTHONHOME")}
    env["PATH"] = f"{venv / 'bin'}{os.pathsep}{env.get('PATH', '')}"
    return env


@pytest.mark.skipif(not sys.platform.startswith("linux") or shutil.which("ldd") is None,
                    reason="manylinux wheels and ldd are Linux matters")
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer run checks the module; the normal run builds the wheel")
def test_wheel_installs_into_a_fresh_venv_and_runs_on_its_own_onetbb(tmp_path):
    # Built by the script, as a user would: it checks the tag and the grafted library itself.
    dist = tmp_path / "dist"
    built = run(["bash", str(ROOT / "scripts" / "wheel.sh"), str(dist)], cwd=ROOT)
    if built.returncode != 0 and any(s in built.stdout + built.stderr for s in OFFLINE):
        pytest.skip("the package index is out of reach: " + built.stderr.strip().splitlines()[-1])
    assert built.returncode == 0, built.stdout + built.stderr
    (wheel,) = dist.glob("vesk-*.whl")
    assert "-manylinux_" in wheel.name
    with zipfile.ZipFile(wheel) as z:
        names = z.namelist()
    # The stubs of _vesk ship once, where mypy looks for those of a top-level module; the
    # package's own extension has its stub beside it.
    assert sorted(n for n in names if n.endswith(".pyi")) == ["_vesk-stubs/__init__.pyi", "vesk/_native.pyi"]
    tbb_files = [n for n in names if "libtbb" in n and not n.endswith("/")]
    assert len(tbb_files) == 1 and tbb_files[0].startswith("vesk.libs/libtbb-"), names

    # A new venv without a pip of its own: this interpreter's pip installs into it (seeding
    # one would take longer than the install).
    venv = tmp_path / "venv"
    base = getattr(sys, "_base_executable", sys.executable)
    made = run([base, "-m", "venv", "--without-pip", str(venv)])
    assert made.returncode == 0, made.stderr
    py = venv / "bin" / "python"
    env = clean_env(venv)
    installed = run([sys.executable, "-m", "pip", "--python", str(py), "install", "-q", "--no-compile",
                     "--disable-pip-version-check", str(wheel)], env=env)
    if installed.returncode != 0 and any(s in installed.stderr for s in OFFLINE):
        pytest.skip("the package index is out of reach for the dependencies")
    assert installed.returncode == 0, installed.stderr
    site = pathlib.Path(run([str(py), "-c", "import sysconfig; print(sysconfig.get_paths()['platlib'])"],
                            env=env).stdout.strip())
    (ext,) = site.glob("_vesk*.so")
    (native,) = (site / "vesk").glob("_native*.so")

    # The loader resolves oneTBB inside the installed wheel, nothing under a system directory.
    for so in (ext, native):
        ldd = run(["ldd", str(so)], env=env)
        assert ldd.returncode == 0, ldd.stderr
        tbb_lines = [line.strip() for line in ldd.stdout.splitlines() if "tbb" in line]
        assert len(tbb_lines) == 1 and "not found" not in tbb_lines[0], ldd.stdout
        resolved = pathlib.Path(tbb_lines[0].split("=>", 1)[1].split("(")[0].strip()).resolve()
        assert resolved.parent == site / "vesk.libs", (so, tbb_lines[0])

    system = system_tbb_files()
    system_tbb = [p for p in system if os.path.basename(p).startswith("libtbb.so.")]
    mask = can_mask()
    wrap = (lambda cmd: masked(cmd, system)) if (system and mask) else (lambda cmd: cmd)
    if system_tbb and mask:
        # The masks hold: the system's library can no longer be loaded in that namespace.
        probe = run(wrap([str(py), "-c", f"import ctypes; ctypes.CDLL({system_tbb[0]!r})"]), env=env)
        assert probe.returncode != 0, "masking the system's oneTBB had no effect"

    probe = run(wrap([str(py), "-c", PROBE]), env=env, cwd=tmp_path)
    assert probe.returncode == 0, probe.stderr
    seen = json.loads(probe.stdout)
    assert pathlib.Path(seen["module"]).parent == site
    assert seen["verdicts"] == [True] * 8
    assert seen["tbb"] and all(pathlib.Path(m).parent == site / "vesk.libs" for m in seen["tbb"]), seen

    verify = run(wrap([str(venv / "bin" / "vesk"), "verify", str(PUZZLE)]), env=env, cwd=tmp_path)
    assert verify.returncode == 0, verify.stdout + verify.stderr
    assert verify.stdout.startswith("PASS"), verify.stdout

    # Where another libtbb.so.12 is loaded first, the module keeps its own (a soname of its own).
    if system_tbb:
        probe = run([str(py), "-c", PROBE, system_tbb[0]], env=env, cwd=tmp_path)
        assert probe.returncode == 0, probe.stderr
        seen = json.loads(probe.stdout)
        assert seen["verdicts"] == [True] * 8
        assert str(resolved) in seen["tbb"] and system_tbb[0] in seen["tbb"], seen

    # mypy finds the stubs in the new environment without being told where they are.
    if importlib.util.find_spec("mypy") is not None:
        snippet = tmp_path / "typed.py"
        snippet.write_text("import _vesk\n\nversion: str = _vesk.version()\n")
        checked = run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                       "--python-executable", str(py), str(snippet)],
                      cwd=tmp_path, env={k: v for k, v in env.items() if k != "MYPYPATH"})
        assert checked.returncode == 0, checked.stdout + checked.stderr

