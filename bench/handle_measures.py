"""The handle's scalar measurements as per-step rewards, beside the module functions.

    PYTHONPATH=build/python python bench/handle_measures.py [FILE] [--repeats 7]

For a 100-layer corpus plan: microseconds per call of Program.print_time_s,
Program.preserves_within and Program.e_conserved, beside the same answers through the
module functions on to_json() (the JSON written and read per step), min/median/max.

Then the measurements as rewards beside an edit: per step of `apply_sampled(seed)`, the
edit with its fingerprint (the bound a kept measurement should stay within), and each scalar
measurement right after the edit, kept per layer on the handle, beside print_time_s planned
over the whole plan (five profiles in turn, more than the handle keeps, so every call plans
every layer: the cost of every call before the handle kept its per-layer times).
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
    ap.add_argument("--steps", type=int, default=2000)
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
    rewards(h, args.steps)


def per_step(h, steps, seed0, measure):
    """Microseconds of `measure()` right after each apply_sampled, one figure per step."""
    out = []
    for k in range(steps):
        h.apply_sampled(seed0 + k)
        t0 = time.perf_counter()
        measure()
        out.append((time.perf_counter() - t0) * 1e6)
    return out


def edit_and_fingerprint(h, steps, seed0):
    out = []
    for k in range(steps):
        t0 = time.perf_counter()
        h.apply_sampled(seed0 + k)
        h.fingerprint()
        out.append((time.perf_counter() - t0) * 1e6)
    return out


def rewards(h, steps):
    base = json.loads(_vesk.default_machine_profile())
    profiles = []
    for k in range(5):
        p = dict(base)
        p["max_print_speed_mm_s"] = 40.0 + 5 * k
        profiles.append(json.dumps(p))
    turn = iter(range(10**9))
    h.fingerprint()
    for f in (h.print_time_s, h.travel_distance_um, h.stats):
        f()  # kept before the loop, as in a running optimiser
    rows = [
        ("apply_sampled + fingerprint", edit_and_fingerprint(h, steps, 1000)),
        ("print_time_s, kept per layer", per_step(h, steps, 2000, h.print_time_s)),
        ("print_time_s, whole plan", per_step(h, steps, 3000, lambda: h.print_time_s(profiles[next(turn) % 5]))),
        ("travel_distance_um, kept", per_step(h, steps, 4000, h.travel_distance_um)),
        ("stats, kept", per_step(h, steps, 5000, h.stats)),
        ("print_time (report), kept", per_step(h, steps, 6000, h.print_time)),
    ]
    print(f"per step after one apply_sampled ({steps} steps), us {'min':>10} {'median':>10} {'max':>10}")
    for name, ts in rows:
        print(f"  {name:34} {fmt(ts)}")
    kept, whole = statistics.median(rows[1][1]), statistics.median(rows[2][1])
    print(f"  print_time_s: kept {whole / kept:.0f}x faster than planning the whole plan (median)")


if __name__ == "__main__":
    main()
