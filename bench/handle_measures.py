"""The handle's scalar measurements as per-step rewards, beside the module functions.

    PYTHONPATH=build/python python bench/handle_measures.py [FILE] [--repeats 7]

For a 100-layer corpus plan: microseconds per call of Program.print_time_s,
Program.preserves_within and Program.e_conserved, beside the same answers through the
module functions on to_json() (the JSON written and read per step), min/median/max.
"""

import argparse
import json
import os
import pathlib
import sys
import statistics
import time

import _vesk

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "scripts"))
from corpus import CORPUS  # noqa: E402


def per_call(fn, repeats, inner):
    out = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        for _ in range(inner):
            fn()
        out.append((time.perf_counter() - t0) / inner * 1e6)
    return out


def fmt(ts):
    return f"{min(ts):10.1f} {statistics.median(ts):10.1f} {max(ts):10.1f}"


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("file", nargs="?", default=str(CORPUS / "dialect-b-cura-2.3-puzzle.gcode"))
    ap.add_argument("--repeats", type=int, default=7)
    args = ap.parse_args()
    full = _vesk.Program.from_gcode(pathlib.Path(args.file).read_text(errors="surrogateescape"))
    plan = json.loads(full.to_json())
    plan["layers"] = plan["layers"][:100]
    h = _vesk.Program.from_json(json.dumps(plan))
    ref = h.copy()
    h.apply_sampled(12345)
    print(f"{pathlib.Path(args.file).name}, first {len(h)} layers, {len(h.to_json()) / 1e6:.1f} MB of plan JSON")
    print(f"{'us per call':34} {'min':>10} {'median':>10} {'max':>10}   ratio (median)")
    rows = [
        ("print_time_s", lambda: h.print_time_s(),
         lambda: json.loads(_vesk.print_time(h.to_json()))["total_s"], 200),
        ("preserves_within", lambda: h.preserves_within(ref, 200.0),
         lambda: _vesk.preserves_within(h.to_json(), ref.to_json(), 200.0), 5),
        ("e_conserved", lambda: h.e_conserved(ref),
         lambda: _vesk.e_conserved(h.to_json(), ref.to_json()), 200),
    ]
    for name, fast, slow, inner in rows:
        assert fast() == slow()
        a = per_call(fast, args.repeats, inner)
        b = per_call(slow, args.repeats, max(1, inner // 20))
        print(f"  Program.{name:24} {fmt(a)}")
        print(f"  module {name} on to_json()".ljust(36) + f"{fmt(b)}   {statistics.median(b) / statistics.median(a):.1f}x")


if __name__ == "__main__":
    main()
