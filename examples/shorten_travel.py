"""Shorten a slicer file's idle travel with a greedy agent while keeping its material.

    python examples/shorten_travel.py IN.gcode OUT.gcode [--steps N] [--seed S]

The agent walks the layers of `vesk.env.TravelEnv`; in each it scores every edit with
`env.gain` (read off the environment's record, nothing applied) and applies the best one
while that shortens the idle distance. The result is emitted as G-code and checked against the
original with `_vesk.diff_gcode`, which must report the material identical.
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
    before_mm = env.initial_idle_mm  # with the file's own travels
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
    after_mm = env.idle_distance_mm()

    gcode = env.program.to_gcode()
    with open(args.output, "w", encoding="utf-8", errors="surrogateescape") as f:
        f.write(gcode)
    report = json.loads(_vesk.diff_gcode(original, gcode))
    print(f"idle travel  {before_mm:12.1f} mm -> {after_mm:12.1f} mm "
          f"({100.0 * (before_mm - after_mm) / before_mm if before_mm else 0.0:.1f}% shorter, "
          f"{applied} edits in {elapsed:.2f} s)")
    print(f"material     {'identical' if report['identical'] else 'CHANGED'} "
          f"(diff_gcode of {args.output} against {args.input})")
    return 0 if report["identical"] else 1


if __name__ == "__main__":
    sys.exit(main())
