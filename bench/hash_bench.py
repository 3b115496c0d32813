"""canonical_hash on a ~50 MB plan: rate against reading the plan's JSON, and peak memory.

    PYTHONPATH=build/python python bench/hash_bench.py --build build [--mb 50]

The plan is made from a real slicer file: its parsed layers are repeated, each copy
lifted above the previous one, until the plan JSON reaches the requested size. Through
the module, canonical_hash(text) is timed beside Program.from_json(text) (reading the
same text into records, nothing else) and export_versioned(text); each figure is
min / median / max over the repetitions, in MB of plan JSON per second. Peak memory
(VmHWM above the text, reset after reading the file, in a fresh interpreter) shows that hashing holds the records and
no copy of the canonical bytes. The split inside the call (read, hash alone, and the
full byte string for comparison) comes from the Google Benchmark binary hash_bench.
"""

import argparse
import json
import os
import pathlib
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

PEAK_SNIPPET = """
import sys, _vesk
def hwm_mb():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
text = open(sys.argv[1], encoding="utf-8").read()
# Reset the high-water mark to the current size, so that reading the file does not count.
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = hwm_mb()
if sys.argv[2] == "read":
    _vesk.Program.from_json(text)
else:
    _vesk.canonical_hash(text)
print(hwm_mb() - before)
"""


def make_plan(source, target_bytes):
    program = json.loads(_vesk.parse_gcode(source.read_text(encoding="utf-8", errors="replace"))[0])
    layers = program["layers"]
    top = max(l["z_um"] for l in layers) if layers else 0
    one = len(_vesk.import_versioned(_vesk.export_versioned(json.dumps(program))))
    copies = max(1, round(target_bytes / one))
    out = []
    for k in range(copies):
        for l in layers:
            out.append(dict(l, z_um=l["z_um"] + k * top))
    # The plan writer's own pretty text.
    return _vesk.Program.from_json(json.dumps({"layers": out})).to_json(), copies


def mmm(fn, repeat, size):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    rates = sorted(size / t / 1e6 for t in times)
    return rates[0], statistics.median(rates), rates[-1]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", type=pathlib.Path)
    ap.add_argument("--source", type=pathlib.Path, default=DEFAULT_SOURCE)
    ap.add_argument("--mb", type=float, default=50.0)
    ap.add_argument("--repeat", type=int, default=7)
    args = ap.parse_args()
    if not args.source.is_file():
        raise SystemExit(f"source G-code not found: {args.source}")
    text, copies = make_plan(args.source, int(args.mb * 1e6))
    size = len(text)
    print(f"plan: {args.source.name} layers x {copies}, {size / 1e6:.1f} MB of JSON; "
          f"MB/s of plan JSON, min / median / max of {args.repeat}")
    for label, fn in (("canonical_hash(text)", lambda: _vesk.canonical_hash(text)),
                      ("Program.from_json(text) (read only)", lambda: _vesk.Program.from_json(text)),
                      ("export_versioned(text)", lambda: _vesk.export_versioned(text))):
        lo, med, hi = mmm(fn, args.repeat, size)
        print(f"  {label:38s} {lo:7.0f} {med:7.0f} {hi:7.0f}")
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "plan.json"
        path.write_text(text, encoding="utf-8")
        peaks = {}
        for mode in ("read", "hash"):
            run = subprocess.run([sys.executable, "-c", PEAK_SNIPPET, str(path), mode],
                                 capture_output=True, text=True, check=True)
            peaks[mode] = float(run.stdout)
        print(f"  peak memory above the text: read {peaks['read']:.0f} MB, canonical_hash {peaks['hash']:.0f} MB")

        binary = args.build / "hash_bench" if args.build else None
        if not binary or not binary.is_file():
            print("no hash_bench binary (pass --build with a -DVESK_BENCH=ON build): no split")
            return 0
        run = subprocess.run([str(binary), "--benchmark_format=json", f"--benchmark_repetitions={args.repeat}"],
                             env=dict(os.environ, VESK_HASH_PLAN=str(path)), capture_output=True, text=True, check=True)
        runs = {}
        for r in json.loads(run.stdout)["benchmarks"]:
            if r.get("run_type") == "iteration":
                runs.setdefault(r["run_name"].removesuffix("/real_time"), []).append(r)
        canonical_mb = runs["BM_CanonicalHash"][0]["canonical_MB"]
        print(f"split (C++; MB/s of plan JSON, min / median / max; canonical bytes {canonical_mb:.1f} MB):")
        for label, name in (("read the plan", "BM_ReadPlan"), ("hash the records (one pass)", "BM_CanonicalHash"),
                            ("read + hash", "BM_ReadAndHash"),
                            ("build the byte string, then hash it", "BM_CanonicalBytesString")):
            rates = sorted(r["bytes_per_second"] / 1e6 for r in runs[name])
            print(f"  {label:38s} {rates[0]:7.0f} {statistics.median(rates):7.0f} {rates[-1]:7.0f}")
        med = statistics.median(r["bytes_per_second"] for r in runs["BM_CanonicalHash"]) / 1e6
        print(f"  hash alone: {med * canonical_mb / (size / 1e6):.0f} MB/s of canonical bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
