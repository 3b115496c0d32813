"""Shorten a slicer file's idle travel with a greedy agent while keeping its material.

    python examples/shorten_travel.py IN.gcode OUT.gcode [--steps N] [--seed S]

The agent walks the layers of `vesk.env.TravelEnv`; in each it scores every edit with
`env.gain` (read off the environment's record, nothing applied) and applies the best one
while that shortens the idle distance. The result is emitted as G-code and checked against the
original with `_vesk.diff_gcode`, which must report the material identical.

Every travel distance printed is measured the same way: the G-code text parsed again and its
travel toolpaths summed, which is what `vesk stats` reports as "travel distance". The
environment drops the file's own travels (the emitter bridges each gap with a straight
travel), so emitting the plan already changes the travel before any edit: the report gives
the input file, the same plan emitted without edits, and the output, so that the edits'
share is compared like with like.
"""

import argparse
import json
import sys
import time

import numpy as np

import _vesk
from vesk.env import TravelEnv


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("input")
    ap.add_argument("output")
    ap.add_argument("--steps", type=int, default=5000, help="edits to apply at most")
    ap.add_argument("--per-layer", type=int, default=200, help="edits per layer at most")
    ap.add_argument("--seed", type=int, default=0)
    args = ap.parse_args(argv)

    with open(args.input, encoding="utf-8", errors="surrogateescape") as f:
        original = f.read()
    env = TravelEnv.from_gcode(original, max_steps=args.steps)
    env.reset(seed=args.seed)
    unedited_gcode = env.program.to_gcode()
    t0 = time.perf_counter()
    applied = 0
    done = False
    for layer in range(env.layer_count):
        actions = np.array(env.layer_actions(layer))
        for _ in range(args.per_layer):
            if done or actions.size == 0:
                break
            gains = np.array([env.gain(int(a)) for a in actions])
            best = int(np.argmax(gains))
            if gains[best] <= 1e-9:
                break
            _, _, terminated, truncated, _ = env.step(int(actions[best]))
            applied += 1
            done = truncated or applied >= args.steps
    elapsed = time.perf_counter() - t0

    gcode = env.program.to_gcode()
    with open(args.output, "w", encoding="utf-8", errors="surrogateescape") as f:
        f.write(gcode)
    report = json.loads(_vesk.diff_gcode(original, gcode))
    before, unedited, after = travel_mm(original), travel_mm(unedited_gcode), travel_mm(gcode)
    print("travel distance (as `vesk stats` reports it for each G-code text)")
    print(f"  {args.input + ' (input)':<44} {before:12,.1f} mm")
    print(f"  {'the same plan emitted without edits':<44} {unedited:12,.1f} mm")
    print(f"  {args.output + ' (output)':<44} {after:12,.1f} mm")
    print(f"edits        {applied} in {elapsed:.2f} s: {shorter(unedited, after)} shorter than the plan emitted "
          f"without them ({shorter(before, after)} shorter than the input)")
    print(f"material     {'identical' if report['identical'] else 'CHANGED'} "
          f"(diff_gcode of {args.output} against {args.input})")
    return 0 if report["identical"] else 1


def travel_mm(gcode: str) -> float:
    """The travel distance of the plan parsed from `gcode`, in mm."""
    stats = json.loads(_vesk.program_stats(_vesk.parse_gcode(gcode)[0]))
    return float(stats["travel_distance_um"]) / 1000.0 + 0.0


def shorter(before: float, after: float) -> str:
    return f"{100.0 * (before - after) / before:.1f} %" if before > 0 else "n/a"


if __name__ == "__main__":
    sys.exit(main())
