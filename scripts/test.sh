#!/usr/bin/env bash
# Builds everything and runs all tests: the C++ tests (GoogleTest) and the Python suite.
source "$(dirname "$0")/env.sh"
ensure_debian_packages g++ libgtest-dev
ensure_venv pytest hypothesis numpy typer rich matplotlib mypy gymnasium distributed
build_module
say "building the C++ tests"
"$CMAKE" -S "$ROOT" -B "$ROOT/build/cpp" -DVESK_PYTHON=OFF -DVESK_TESTS=ON -DPython_EXECUTABLE="$PY" >/dev/null || die "cmake configure failed"
"$CMAKE" --build "$ROOT/build/cpp" -j"$JOBS" >/dev/null || die "C++ build failed"
say "running the C++ tests"
(cd "$ROOT/build/cpp" && "$CTEST" --output-on-failure)
say "running the Python tests"
cd "$ROOT"
"$PY" -m pytest -q -p no:cacheprovider tests "$@"
