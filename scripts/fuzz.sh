#!/usr/bin/env bash
# Fuzzes every libFuzzer harness in vesk-core/fuzz/ under AddressSanitizer and
# UndefinedBehaviorSanitizer, all at once, each for the given time, then prints per harness
# the executions, the coverage reached and the findings.
#   scripts/fuzz.sh [seconds=60] [harness ...]     (harness: e.g. gcode_fuzz; default all)
# Builds into build/fuzz with clang (installed from Debian when missing), against the
# venv's oneTBB. Seeds come from vesk-core/fuzz/seeds/<harness>/ (and, for the harnesses
# that read G-code, pieces of tests/data and of the shared slicer corpus when present); a
# <name>.dict beside <name>_fuzz.cpp guides the mutator. The growing corpus lives in
# build/fuzz/run/<harness>/corpus and survives runs; findings land in
# build/fuzz/run/<harness>/artifacts and make the script exit 1.
source "$(dirname "$0")/env.sh"
SECONDS_TO_RUN="${1:-60}"
shift || true
ensure_debian_packages clang libclang-rt-14-dev
command -v clang++ >/dev/null 2>&1 || die "clang++ not found after installing clang"
ensure_venv   # oneTBB (tbb-devel) and, when needed, CMake

B="${VESK_FUZZ_BUILD:-$ROOT/build/fuzz}"
FUZZ="$ROOT/vesk-core/fuzz"
CORPUS_SRC="${VESK_CORPUS:-$ROOT/../shared/corpus/gcode}"

harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
    for f in "$FUZZ"/*_fuzz.cpp; do harnesses+=("$(basename "$f" .cpp)"); done
fi

say "building ${harnesses[*]} (clang, ASan+UBSan, libFuzzer) in $B"
CXX=clang++ "$CMAKE" -S "$ROOT" -B "$B" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_FUZZ=ON \
    -DVESK_SANITIZE=address,undefined -DVESK_PYTHON=OFF -DVESK_TESTS=OFF -DVESK_BENCH=OFF \
    -DPython_EXECUTABLE="$PY" >/dev/null || die "configure failed"
"$CMAKE" --build "$B" -j"$JOBS" --target "${harnesses[@]}" >/dev/null || die "fuzz build failed"

# Pieces of 40 lines, every 25th piece of every file: all dialects, a few thousand seeds.
gcode_pieces() {
    local dir="$1" f name
    for f in "$ROOT"/tests/data/*.gcode "$CORPUS_SRC"/*.gcode; do
        [ -f "$f" ] || continue
        name="$(basename "$f" .gcode)"
        awk -v dir="$dir" -v name="$name" '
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
}

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
say "fuzzing ${#harnesses[@]} harness(es) for ${SECONDS_TO_RUN}s each, side by side"
pids=()
for h in "${harnesses[@]}"; do
    W="$B/run/$h"
    mkdir -p "$W/corpus" "$W/artifacts" "$W/extra"
    touch "$W/started"
    dirs=("$W/corpus")
    [ -d "$FUZZ/seeds/$h" ] && dirs+=("$FUZZ/seeds/$h")
    case "$h" in
        gcode_fuzz | gcode_views_fuzz | machine_time_fuzz)  # harnesses that read G-code text
            [ -n "$(ls -A "$W/extra")" ] || gcode_pieces "$W/extra"
            dirs+=("$W/extra")
            ;;
    esac
    opts=(-max_total_time="$SECONDS_TO_RUN" -max_len=8192 -timeout=10 -rss_limit_mb=4096
          -artifact_prefix="$W/artifacts/" -print_final_stats=1)
    dict="$FUZZ/${h%_fuzz}.dict"
    [ -f "$dict" ] && opts+=(-dict="$dict")
    (cd "$W" && "$B/$h" "${opts[@]}" "${dirs[@]}" >"$W/log" 2>&1) &
    pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || true; done

status=0
printf '\n%-24s %14s %8s %8s %8s %9s  %s\n' harness executions exec/s cov features findings "corpus"
for h in "${harnesses[@]}"; do
    W="$B/run/$h"
    [ -f "$W/log" ] || : >"$W/log"
    execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$W/log" | tail -1)"
    rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$W/log" | tail -1)"
    last="$(grep -E '^#[0-9]+.* cov: ' "$W/log" | tail -1 || true)"
    cov="$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")"
    ft="$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")"
    corp="$(sed -n 's/.* corp: \([0-9]*\/[0-9A-Za-z]*\).*/\1/p' <<<"$last")"
    found="$(find "$W/artifacts" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) -newer "$W/started" | wc -l)"
    if grep -qE '^==[0-9]+==ERROR|runtime error:|deadly signal|Test unit written' "$W/log"; then
        [ "$found" -eq 0 ] && found=1
    fi
    printf '%-24s %14s %8s %8s %8s %9s  %s\n' "$h" "${execs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "$found" "${corp:-?}"
    if [ "$found" -ne 0 ]; then
        status=1
        { grep -E 'SUMMARY|ERROR|runtime error|Test unit written' "$W/log" || true; } | head -5 | sed 's/^/    /'
    fi
done
[ "$status" -eq 0 ] && say "no findings" || say "findings above; inputs in $B/run/<harness>/artifacts"
exit "$status"
