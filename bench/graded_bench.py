"""graded_diff_gcode on a real slicer file against a copy with one layer edited.

    PYTHONPATH=build/python python bench/graded_bench.py --build build [--source FILE]

The copy shifts every extruding move of one layer (the one in the middle of the file)
by 0.3 mm in x, so one height differs and every other height is measured and found
equal; with --every-layer it shifts every layer, so that every height computes both
distance fields. The end-to-end time comes from the module (min / median / max), the peak memory
from a fresh interpreter, and the split into parsing, denotation and distance fields
from the Google Benchmark binary graded_bench in the build directory, on the same files.
"""

import argparse
import json
import os
import pathlib
import re
import statistics
import subprocess
import sys
import tempfile
import time

import _vesk

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "scripts"))
from corpus import CORPUS  # noqa: E402
DEFAULT_SOURCE = CORPUS / "dialect-a-prusaslicer-2.6-benchy.gcode"
X_WORD = re.compile(r"(?<=\s)X(-?[0-9.]+)")

PEAK_SNIPPET = """
import sys, _vesk
def hwm_mb():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
def reset():
    # The high-water mark restarts from the current size (Linux clear_refs).
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    return hwm_mb()
a = open(sys.argv[1], encoding="utf-8").read()
b = open(sys.argv[2], encoding="utf-8").read()
before = reset()
pa, pb = _vesk.parse_gcode(a), _vesk.parse_gcode(b)
parsed = hwm_mb() - before
del pa, pb
before = reset()
_vesk.graded_diff_gcode(a, b, int(sys.argv[3]))
print(parsed, hwm_mb() - before)
"""


def edited_copy(text, every_layer):
    lines = text.split("\n")
    changes = [i for i, l in enumerate(lines) if l.startswith(";LAYER_CHANGE")]
    if every_layer:
        start, stop = changes[0], len(lines)
    else:
        start, stop = changes[len(changes) // 2], changes[len(changes) // 2 + 1]
    for i in range(start, stop):
        if lines[i].startswith("G1 ") and " E" in lines[i] and "X" in lines[i]:
            lines[i] = X_WORD.sub(lambda m: f"X{float(m.group(1)) + 0.3:.3f}", lines[i])
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", type=pathlib.Path)
    ap.add_argument("--source", type=pathlib.Path, default=DEFAULT_SOURCE)
    ap.add_argument("--resolution", type=int, default=200)
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--every-layer", action="store_true",
                    help="shift every layer instead of one, so that every height computes its fields")
    args = ap.parse_args()
    if not args.source.is_file():
        raise SystemExit(f"source G-code not found: {args.source}")
    a = args.source.read_text(encoding="utf-8", errors="replace")
    b = edited_copy(a, args.every_layer)
    with tempfile.TemporaryDirectory() as tmp:
        pa, pb = pathlib.Path(tmp) / "a.gcode", pathlib.Path(tmp) / "b.gcode"
        pa.write_text(a, encoding="utf-8")
        pb.write_text(b, encoding="utf-8")
        times = []
        for _ in range(args.repeat):
            t = time.perf_counter()
            text = _vesk.graded_diff_gcode(a, b, args.resolution)
            times.append(time.perf_counter() - t)
        rep = json.loads(text)
        times.sort()
        print(f"{args.source.name}: {len(a) / 1e6:.1f} MB, {len(rep['per_layer'])} heights, r = {args.resolution}")
        print(f"graded_diff_gcode end to end: {times[0] * 1e3:.0f} / {statistics.median(times) * 1e3:.0f} / "
              f"{times[-1] * 1e3:.0f} ms (min / median / max of {args.repeat})")
        moved = [d for d in rep["per_layer"] if d["differing_cells"]]
        print(f"  differing heights {[d['z_um'] for d in moved]}, differing cells {rep['differing_cells']}, "
              f"mean {rep['mean_um']:.1f} um, p95 {rep['p95_um']:.1f} um, max {rep['max_um']:.1f} um, "
              f"unmatched {rep['unmatched_cells']}")
        run = subprocess.run([sys.executable, "-c", PEAK_SNIPPET, str(pa), str(pb), str(args.resolution)],
                             capture_output=True, text=True, check=True)
        parse_mb, total_mb = map(float, run.stdout.split())
        print(f"  peak memory above the two texts: parse_gcode of both (plans and their JSON) {parse_mb:.0f} MB, "
              f"graded_diff_gcode {total_mb:.0f} MB")

        binary = args.build / "graded_bench" if args.build else None
        if not binary or not binary.is_file():
            print("no graded_bench binary (pass --build with a -DVESK_BENCH=ON build): no phase split")
            return 0
        env = dict(os.environ, VESK_GRADED_A=str(pa), VESK_GRADED_B=str(pb), VESK_GRADED_RES=str(args.resolution))
        run = subprocess.run([str(binary), "--benchmark_format=json", f"--benchmark_repetitions={args.repeat}"],
                             env=env, capture_output=True, text=True, check=True)
        runs = {}
        for r in json.loads(run.stdout)["benchmarks"]:
            if r.get("run_type") == "iteration":
                runs.setdefault(r["run_name"].removesuffix("/real_time"), []).append(r)

        def mmm(name):
            v = sorted(r["real_time"] for r in runs[name])
            return v[0], statistics.median(v), v[-1]

        print("phase split (C++, both files, each phase alone; min / median / max ms):")
        for label, name in (("parse", "BM_Parse"), ("denote", "BM_Denote"), ("distance fields", "BM_Fields"),
                            ("fields, one thread", "BM_FieldsOneThread"),
                            ("graded (denote + fields fused)", "BM_GradedPlans"),
                            ("whole pipeline", "BM_GradedGcodeTotal")):
            lo, med, hi = mmm(name)
            print(f"  {label:32s} {lo:8.1f} {med:8.1f} {hi:8.1f}")
        f = runs["BM_Fields"][0]
        one = runs["BM_FieldsOneThread"]
        rate = statistics.median(r["box_cells/s"] for r in one)
        print(f"  measured heights {f['heights_measured']:.0f}, box cells {f['box_Mcells']:.1f} M, "
              f"largest box {f['largest_box']:.0f} cells; fields on one thread {rate / 1e6:.0f} M box cells/s; "
              f"pool threads {runs['BM_Denote'][0]['threads']:.0f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
