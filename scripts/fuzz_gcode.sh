#!/usr/bin/env bash
# Fuzzes the G-code parser with libFuzzer under AddressSanitizer and UndefinedBehaviorSanitizer.
#   scripts/fuzz_gcode.sh [seconds=600] [workers=1]
# Builds into build/fuzz (clang), seeds from tests/data and, when present, the shared corpus
# of real slicer files (cut into small pieces so that each run stays fast). Crashes, if any,
# land in build/fuzz/gcode/artifacts.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SECONDS_TO_RUN="${1:-600}"
WORKERS="${2:-1}"
B="${VESK_FUZZ_BUILD:-$ROOT/build/fuzz}"
CORPUS_SRC="${VESK_CORPUS:-$ROOT/../shared/corpus/gcode}"
W="$B/gcode"

# fuzzer-no-link instruments the library too, so coverage guides the search inside the parser.
CXX=clang++ cmake -S "$ROOT" -B "$B" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_FUZZ=ON \
    -DVESK_SANITIZE=address,undefined -DVESK_PYTHON=OFF -DVESK_TESTS=OFF -DVESK_BENCH=OFF \
    -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$B" -j"$(nproc)" --target gcode_fuzz >/dev/null

mkdir -p "$W/seeds" "$W/corpus" "$W/artifacts"
if [ -z "$(ls -A "$W/seeds")" ]; then
    # Pieces of 40 lines, every 25th piece of every file: all dialects, a few thousand seeds.
    for f in "$ROOT"/tests/data/*.gcode "$CORPUS_SRC"/*.gcode; do
        [ -f "$f" ] || continue
        name="$(basename "$f" .gcode)"
        awk -v dir="$W/seeds" -v name="$name" '
            BEGIN { last = -1; out = "" }
            { piece = int((NR - 1) / 40) }
            piece != last {
                if (out != "") close(out)
                out = piece % 25 == 0 ? dir "/" name "-" piece ".gcode" : ""
                last = piece
            }
            out != "" { print > out }
        ' "$f"
    done
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
echo "[vesk] fuzzing the G-code parser for ${SECONDS_TO_RUN}s with ${WORKERS} worker(s)"
cd "$W"
parallel=()
[ "$WORKERS" -gt 1 ] && parallel=(-jobs="$WORKERS" -workers="$WORKERS")
"$B/gcode_fuzz" -max_total_time="$SECONDS_TO_RUN" -max_len=8192 -timeout=10 -rss_limit_mb=4096 \
    -dict="$ROOT/vesk-core/fuzz/gcode.dict" -artifact_prefix="$W/artifacts/" \
    -print_final_stats=1 "${parallel[@]}" "$W/corpus" "$W/seeds"
