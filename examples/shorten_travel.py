"""Shorten a slicer file's idle travel with a greedy agent while keeping its material.

    python examples/shorten_travel.py IN.gcode OUT.gcode [--steps N] [--seed S]

The agent applies, step after step, the edit of `vesk.env.TravelEnv` that shortens the idle
travel most (read off the environment's record: `env.best_edits(1)`, nothing tried), until
none does or the step budget is spent, and writes the best plan reached as G-code. The result
is checked against the original with `_vesk.diff_gcode`, which must report the material
identical.

Every idle travel printed is the one measure of `vesk.env.idle_travel_mm` (Travel toolpaths
plus the gaps the emitter bridges, within each layer), taken of each G-code text parsed
again: the input file, the same plan emitted without edits (the emitter's straight travels
replace the slicer's own) and the output, so that the edits' share is compared like with
like. Parsed again, an emitted file also holds the moves between layers as travels, which
the environment's own figures (the "environment" line) do not count; in a parsed file every
gap is bridged by a travel, so there the measure is the travel distance `vesk stats` reports.
"""

import argparse
import json
import sys
import time

import _vesk
from vesk import DEFAULT_RESOLUTION_UM
from vesk.env import TravelEnv, idle_travel_mm


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("input")
    ap.add_argument("output")
    ap.add_argument("--steps", type=int, default=5000, help="edits to apply at most")
    ap.add_argument("--seed", type=int, default=0)
    args = ap.parse_args(argv)

    with open(args.input, encoding="utf-8", errors="surrogateescape") as f:
        original = f.read()
    env = TravelEnv.from_gcode(original, max_steps=args.steps)
    _, info = env.reset(seed=args.seed)
    unedited_gcode = env.program.to_gcode()
    t0 = time.perf_counter()
    applied = 0
    done = False
    while not done and env.improving_count():
        _, _, terminated, truncated, info = env.step(env.best_edits(1)[0])
        applied += 1
        done = terminated or truncated
    elapsed = time.perf_counter() - t0

    gcode = env.best_program().to_gcode()
    with open(args.output, "w", encoding="utf-8", errors="surrogateescape") as f:
        f.write(gcode)
    report = json.loads(_vesk.diff_gcode(original, gcode))
    before, unedited, after = idle_mm(original), idle_mm(unedited_gcode), idle_mm(gcode)
    print("idle travel (vesk.env.idle_travel_mm of each G-code text parsed again)")
    print(f"  {args.input + ' (input)':<44} {before:12,.1f} mm")
    print(f"  {'the same plan emitted without edits':<44} {unedited:12,.1f} mm")
    print(f"  {args.output + ' (output)':<44} {after:12,.1f} mm")
    print(f"environment  idle travel within layers (mm): input {info['idle_file_mm']:,.1f}, "
          f"start {info['idle_start_mm']:,.1f}, best {info['best_idle_mm']:,.1f}")
    print(f"edits        {applied} in {elapsed:.2f} s: {shorter(unedited, after)} shorter than the plan emitted "
          f"without them ({shorter(before, after)} shorter than the input)")
    print(f"material     {'identical' if report['identical'] else 'CHANGED'} "
          f"(diff_gcode of {args.output} against {args.input})")
    return 0 if report["identical"] else 1


def idle_mm(gcode: str) -> float:
    """The idle travel of the plan parsed from `gcode`, in mm."""
    return idle_travel_mm(_vesk.Program.from_gcode(gcode, DEFAULT_RESOLUTION_UM))


def shorter(before: float, after: float) -> str:
    return f"{100.0 * (before - after) / before:.1f} %" if before > 0 else "n/a"


if __name__ == "__main__":
    sys.exit(main())
