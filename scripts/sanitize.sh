#!/usr/bin/env bash
# Runs the whole suite (GoogleTest and pytest) with AddressSanitizer and
# UndefinedBehaviorSanitizer: a separate build in build/asan, the Python interpreter
# started with the ASan runtime preloaded.
source "$(dirname "$0")/env.sh"
ensure_debian_packages g++ libgtest-dev
ensure_venv pytest hypothesis numpy typer rich matplotlib mypy gymnasium distributed
B="$ROOT/build/asan"
"$CMAKE" -S "$ROOT" -B "$B" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_TESTS=ON \
    -DVESK_SANITIZE=address,undefined -DPython_EXECUTABLE="$PY" >/dev/null || die "configure failed"
"$CMAKE" --build "$B" -j"$JOBS" >/dev/null || die "sanitizer build failed"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
say "C++ tests under ASan+UBSan"
(cd "$B" && "$CTEST" --output-on-failure)
say "Python tests under ASan+UBSan"
cd "$ROOT"
# --capture=sys: a sanitizer writes its report to file descriptor 2 just before it aborts the
# interpreter; with pytest's default capture of the descriptors that report would be lost
# with the capture file.
LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)" \
    PYTHONPATH="$B/python:$ROOT/python" "$PY" -m pytest -q --capture=sys -p no:cacheprovider tests "$@"
