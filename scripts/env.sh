# Sourced by the set-up commands: finds the tools, installs what is missing, builds the
# module into a project-local virtual environment (.venv).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"
JOBS="${JOBS:-$(nproc 2>/dev/null || echo 2)}"

say() { printf '[vesk] %s\n' "$*"; }
die() { printf '[vesk] error: %s\n' "$*" >&2; exit 1; }

# Debian packages: the C++ compiler (GoogleTest for the C++ tests, clang for the fuzzers).
# Everything else comes from the package index into the venv: CMake when the one on PATH is
# too old, oneTBB (tbb-devel) always.
ensure_debian_packages() {
    local want=("$@") missing=()
    for pkg in "${want[@]}"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if ! command -v apt-get >/dev/null 2>&1; then
        die "missing system packages: ${missing[*]} (no apt-get here: install them by hand)"
    fi
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then
        command -v sudo >/dev/null 2>&1 || die "missing system packages: ${missing[*]} (run as root or install them)"
        sudo="sudo"
    fi
    say "installing system packages: ${missing[*]}"
    $sudo apt-get update -qq || die "apt-get update failed; missing: ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null \
        || die "apt-get install failed for: ${missing[*]}"
}

# A CPython >= 3.12 with its headers (the limited-API build needs them).
find_python() {
    local cands=() c
    for c in python3.13 python3.12 python3.14 python3; do
        command -v "$c" >/dev/null 2>&1 && cands+=("$(command -v "$c")")
    done
    for c in /root/.pyenv/versions/3.1[2-9]*/bin/python3 /usr/local/bin/python3.1[2-9] /usr/bin/python3.1[2-9]; do
        [ -x "$c" ] && cands+=("$c")
    done
    for c in "${cands[@]}"; do
        if "$c" - <<'PY' >/dev/null 2>&1
import sys, sysconfig, os, venv
assert sys.version_info >= (3, 12)
assert os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h"))
PY
        then echo "$c"; return 0; fi
    done
    return 1
}

ensure_venv() {
    if [ ! -x "$VENV/bin/python" ] || ! "$VENV/bin/python" -c 'import sys; assert sys.version_info >= (3, 12)' 2>/dev/null; then
        local py
        py="$(find_python)" || die "no Python >= 3.12 with development headers found (install python3.12-dev or newer)"
        say "creating $VENV with $py"
        rm -rf "$VENV"
        "$py" -m venv "$VENV" || die "could not create a virtual environment with $py"
    fi
    PY="$VENV/bin/python"
    local need=() req
    # The build requirements as pyproject.toml names them (scikit-build-core, tbb-devel at
    # its pinned version), so that builds without isolation use the same oneTBB.
    while IFS= read -r req; do
        [ -n "$req" ] && need+=("$req")
    done < <("$PY" - "$ROOT/pyproject.toml" <<'PY'
import sys, tomllib
from importlib.metadata import PackageNotFoundError, version
try:
    from packaging.requirements import Requirement
except ImportError:
    from pip._vendor.packaging.requirements import Requirement
with open(sys.argv[1], "rb") as f:
    for text in tomllib.load(f)["build-system"]["requires"]:
        req = Requirement(text)
        try:
            if req.specifier.contains(version(req.name), prereleases=True):
                continue
        except PackageNotFoundError:
            pass
        print(text)
PY
    )
    cmake_is_recent cmake || [ -x "$VENV/bin/cmake" ] || need+=("cmake>=3.26")
    for m in "$@"; do
        "$PY" -c "import $m" 2>/dev/null || need+=("$m")
    done
    if [ ${#need[@]} -gt 0 ]; then
        say "installing Python packages: ${need[*]}"
        "$PY" -m pip install -q --disable-pip-version-check "${need[@]}" || die "pip install failed: ${need[*]}"
    fi
    if [ -x "$VENV/bin/cmake" ]; then CMAKE="$VENV/bin/cmake"; else CMAKE="$(command -v cmake)"; fi
    CTEST="$(dirname "$CMAKE")/ctest"
}

# True when the given cmake exists and is at least 3.26 (the stable-ABI module needs it;
# Debian 12's is 3.25).
cmake_is_recent() {
    local v
    v="$("$1" --version 2>/dev/null | sed -n '1s/^cmake version \([0-9]*\)\.\([0-9]*\).*/\1 \2/p')"
    [ -n "$v" ] || return 1
    set -- $v
    [ "$1" -gt 3 ] || { [ "$1" -eq 3 ] && [ "$2" -ge 26 ]; }
}

# Builds and installs _vesk (one abi3 extension) into the venv; incremental through build/.
build_module() {
    say "building the _vesk module"
    CMAKE_BUILD_PARALLEL_LEVEL="$JOBS" "$PY" -m pip install -q --disable-pip-version-check \
        --no-build-isolation "$ROOT" || die "building the module failed"
}
