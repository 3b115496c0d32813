"""Steps per second of vesk.env.TravelEnv on corpus plans (random edits, seeded), beside the
earlier all-Python environment (bench/travel_env_python.py) in the same run.

    python bench/env_steps.py [--steps N] [--repeats R] [--no-python] [FILE ...]

Per file and environment: steps/s of one episode of N random edits (reset before each
repeat), min/median/max over the repeats, and the time of `reset()` after such an episode in
milliseconds min/median/max; for the native environment also the "window" mode's steps/s
with its mask read every step (what a maskable agent costs).
"""

import argparse
import importlib.util
import pathlib
import statistics
import sys
import time

import numpy as np

from vesk.env import TravelEnv

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "scripts"))
from corpus import CORPUS  # noqa: E402

DEFAULT = ["dialect-b-cura-2.3-puzzle.gcode", "dialect-a-prusaslicer-2.6-benchy.gcode",
           "dialect-e-kisslicer-1.1-motor-mount.gcode"]


def python_env():
    spec = importlib.util.spec_from_file_location("travel_env_python", HERE / "travel_env_python.py")
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod.TravelEnv


def run(env, steps, repeats, masks=False):
    rates, resets = [], []
    n = env.action_count
    for r in range(repeats):
        env.reset(seed=r)
        acts = np.random.default_rng(r).integers(n, size=steps).tolist()
        t0 = time.perf_counter()
        if masks:
            for a in acts:
                env.action_masks()
                env.step(a % (env.window + 1))
        else:
            for a in acts:
                env.step(a)
        rates.append(steps / (time.perf_counter() - t0))
        t0 = time.perf_counter()
        env.reset(seed=r)
        resets.append(1e3 * (time.perf_counter() - t0))
    return rates, resets


def row(name, env_name, layers, edits, rates, resets):
    print(f"{name[:44]:44} {env_name:14} {layers:6d} {edits:7d} {min(rates):10.0f} "
          f"{statistics.median(rates):9.0f} {max(rates):9.0f} {min(resets):10.2f} "
          f"{statistics.median(resets):7.2f} {max(resets):7.2f}", flush=True)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("files", nargs="*")
    ap.add_argument("--steps", type=int, default=20000)
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--no-python", action="store_true", help="skip the all-Python environment")
    args = ap.parse_args()
    files = [pathlib.Path(f) for f in args.files] or [CORPUS / f for f in DEFAULT]
    print(f"{'file':44} {'env':14} {'layers':>6} {'edits':>7} {'steps/s min':>10} {'median':>9} "
          f"{'max':>9} {'reset ms min':>10} {'median':>7} {'max':>7}")
    for f in files:
        if not f.exists():
            print(f"{f.name:44} missing", file=sys.stderr)
            continue
        text = f.read_text(errors="surrogateescape")
        env = TravelEnv.from_gcode(text, max_steps=args.steps + 1)
        rates, resets = run(env, args.steps, args.repeats)
        row(f.name, "native index", env.layer_count, env.action_count, rates, resets)
        win = TravelEnv.from_gcode(text, max_steps=args.steps + 1, action_mode="window", mask="improving")
        rates, resets = run(win, args.steps, args.repeats, masks=True)
        row(f.name, "native window", win.layer_count, win.action_count, rates, resets)
        if not args.no_python:
            old = python_env().from_gcode(text, max_steps=args.steps + 1)
            rates, resets = run(old, args.steps, args.repeats)
            row(f.name, "python (old)", old.layer_count, old.action_count, rates, resets)


if __name__ == "__main__":
    main()
