"""diff_gcode on two large G-code files, end to end and split into its phases.

The inputs are made from a real slicer file: its layers are repeated, each copy lifted
above the previous one, until the text reaches the requested size. The second file shifts
every 50th layer sideways by 0.25 mm, so most heights match exactly and a few differ.

    PYTHONPATH=build/python python bench/diff_bench.py --build build [--mb 50]

The end-to-end time is measured through the module. Python cannot separate the phases of
one call, so the split (parse, denote, count) comes from the Google Benchmark binary
diff_bench in the build directory, run on the same files.
"""

import argparse
import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import time

import _vesk

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "scripts"))
from corpus import CORPUS  # noqa: E402
DEFAULT_SOURCE = "dialect-a-prusaslicer-2.6-benchy.gcode"

Z_WORD = re.compile(r"(?<=\s)Z(-?[0-9.]+)")
X_WORD = re.compile(r"(?<=\s)X(-?[0-9.]+)")
EXTRUDING_MOVE = re.compile(r"^G1 .*[XY].* E[0-9.]")


def make_inputs(source: pathlib.Path, target_bytes: int, out_dir: pathlib.Path):
    lines = source.read_text(encoding="utf-8", errors="replace").split("\n")
    first = next(i for i, l in enumerate(lines) if l.startswith(";LAYER_CHANGE"))
    last = max(i for i, l in enumerate(lines) if EXTRUDING_MOVE.match(l))
    header, body = lines[:first], lines[first:last + 1]
    if any(l.startswith("M82") for l in lines[:last]):
        raise SystemExit("the source must use relative extrusion (M83) so that copies can be repeated")
    top = max(float(l[3:]) for l in body if l.startswith(";Z:"))
    body_bytes = sum(len(l) + 1 for l in body)
    copies = max(1, round(target_bytes / body_bytes))

    def render(modified: bool) -> str:
        out = list(header)
        layer = 0
        for k in range(copies):
            lift = k * top
            for l in body:
                if l.startswith(";LAYER_CHANGE"):
                    layer += 1
                elif l.startswith(";Z:"):
                    l = f";Z:{float(l[3:]) + lift:.3f}"
                elif l.startswith(("G1 ", "G0 ")):
                    if k and "Z" in l:
                        l = Z_WORD.sub(lambda m: f"Z{float(m.group(1)) + lift:.3f}", l)
                    if modified and layer % 50 == 7 and "X" in l:
                        l = X_WORD.sub(lambda m: f"X{float(m.group(1)) + 0.25:.3f}", l)
                out.append(l)
        return "\n".join(out) + "\n"

    a, b = render(False), render(True)
    pa, pb = out_dir / "diff_a.gcode", out_dir / "diff_b.gcode"
    pa.write_text(a, encoding="utf-8")
    pb.write_text(b, encoding="utf-8")
    return a, b, pa, pb, copies


# Measured in a fresh interpreter, whose high-water mark (VmHWM, which unlike ru_maxrss
# does not carry over from the forking parent) does not include making the inputs.
PEAK_SNIPPET = """
import sys, _vesk
def hwm_mb():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
a = open(sys.argv[1], encoding="utf-8").read()
b = open(sys.argv[2], encoding="utf-8").read()
before = hwm_mb()
_vesk.diff_gcode(a, b, int(sys.argv[3]))
print(hwm_mb() - before)
"""


def peak_memory_mb(pa, pb, resolution):
    run = subprocess.run([sys.executable, "-c", PEAK_SNIPPET, str(pa), str(pb), str(resolution)],
                         capture_output=True, text=True, check=True)
    return float(run.stdout)


def best_of(n, fn):
    best = float("inf")
    for _ in range(n):
        t = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t)
    return best, result


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", type=pathlib.Path, help="build directory holding the diff_bench binary")
    ap.add_argument("--source", type=pathlib.Path, default=CORPUS / DEFAULT_SOURCE)
    ap.add_argument("--mb", type=float, default=50.0, help="approximate size of each file in MB")
    ap.add_argument("--resolution", type=int, default=200)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--keep", type=pathlib.Path, help="write the inputs here instead of a temporary folder")
    args = ap.parse_args()
    if not args.source.is_file():
        raise SystemExit(f"source G-code not found: {args.source}")

    with tempfile.TemporaryDirectory() as tmp:
        out_dir = args.keep or pathlib.Path(tmp)
        out_dir.mkdir(parents=True, exist_ok=True)
        a, b, pa, pb, copies = make_inputs(args.source, int(args.mb * 1e6), out_dir)
        print(f"inputs: {args.source.name} x {copies} copies; "
              f"a {len(a) / 1e6:.1f} MB, b {len(b) / 1e6:.1f} MB")

        secs, text = best_of(args.repeat, lambda: _vesk.diff_gcode(a, b, args.resolution))
        rep = json.loads(text)
        print(f"diff_gcode end to end: {secs * 1e3:.0f} ms (best of {args.repeat}), "
              f"{(len(a) + len(b)) / secs / 1e6:.0f} MB/s of G-code; "
              f"peak memory above the two texts {peak_memory_mb(pa, pb, args.resolution):.0f} MB")
        print(f"  heights {len(rep['layers'])}, shared {rep['total_shared']}, only a {rep['total_only_in_a']}, "
              f"only b {rep['total_only_in_b']}, iou {rep['iou']}, identical {rep['identical']}")
        same, _ = best_of(args.repeat, lambda: _vesk.diff_gcode(a, a, args.resolution))
        print(f"diff_gcode(a, a): {same * 1e3:.0f} ms")

        binary = args.build / "diff_bench" if args.build else None
        if not binary or not binary.is_file():
            print("no diff_bench binary (pass --build with a -DVESK_BENCH=ON build): no phase split")
            return
        env = dict(os.environ, VESK_DIFF_A=str(pa), VESK_DIFF_B=str(pb), VESK_DIFF_RES=str(args.resolution))
        run = subprocess.run([str(binary), "--benchmark_format=json",
                              f"--benchmark_repetitions={args.repeat}"],
                             env=env, capture_output=True, text=True, check=True)
        # Best repetition of each benchmark: the machine may be shared.
        results = {}
        for r in json.loads(run.stdout)["benchmarks"]:
            if r.get("run_type") != "iteration":
                continue
            name = r["run_name"].removesuffix("/real_time")
            if name not in results or r["real_time"] < results[name]["real_time"]:
                results[name] = r

        def ms(name):
            r = results[name]
            assert r["time_unit"] == "ms", r
            return r["real_time"]

        parse, denote, count, fused, total = (
            ms(n) for n in ("BM_Parse", "BM_Denote", "BM_Count", "BM_DiffPlans", "BM_DiffGcodeTotal"))
        std_count = ms("BM_CountStdSetAlgorithms")
        print("phase split (C++, both files, each phase measured alone):")
        for label, v in (("parse", parse), ("denote", denote), ("count", count)):
            print(f"  {label:7s} {v:9.1f} ms")
        print(f"  denote + count fused, height by height (what diff runs): {fused:.1f} ms")
        print(f"  whole pipeline: {total:.1f} ms = parse {100 * parse / total:.0f} % "
              f"+ diff {100 * (total - parse) / total:.0f} %")
        cells = results["BM_Denote"].get("cells")
        rate = results["BM_Denote"].get("cells/s")
        print(f"  denote: {cells:.0f} cells, {rate / 1e6:.0f} M cells/s on "
              f"{results['BM_Denote'].get('threads'):.0f} threads")
        print(f"  count: single walk {count:.2f} ms vs std::set_difference x2 + set_intersection "
              f"{std_count:.2f} ms ({std_count / count:.1f}x)")


if __name__ == "__main__":
    sys.exit(main())
