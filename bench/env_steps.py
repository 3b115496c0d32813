"""Steps per second of vesk.env.TravelEnv on corpus plans (random actions, seeded).

    python bench/env_steps.py [--steps N] [--repeats R] [FILE ...]

Prints, per file: layers, edits, and steps/s min/median/max over the repeats, with the
share of a step spent in the handle (apply + fingerprint) measured the same way, and the
time of `reset()` in milliseconds min/median/max.
"""

import argparse
import json
import pathlib
import statistics
import sys
import time

import numpy as np

import _vesk
from vesk.env import TravelEnv

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "scripts"))
from corpus import CORPUS  # noqa: E402
DEFAULT = ["dialect-b-cura-2.3-puzzle.gcode", "dialect-a-prusaslicer-2.6-benchy.gcode",
           "dialect-e-kisslicer-1.1-motor-mount.gcode"]


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("files", nargs="*")
    ap.add_argument("--steps", type=int, default=20000)
    ap.add_argument("--repeats", type=int, default=5)
    args = ap.parse_args()
    files = [pathlib.Path(f) for f in args.files] or [CORPUS / f for f in DEFAULT]
    print(f"{'file':48} {'layers':>6} {'edits':>7} {'steps/s min':>12} {'median':>9} {'max':>9} {'handle %':>9} {'reset ms min':>13} {'median':>7} {'max':>7}")
    for f in files:
        if not f.exists():
            print(f"{f.name:48} missing", file=sys.stderr)
            continue
        env = TravelEnv.from_gcode(f.read_text(errors="surrogateescape"), max_steps=args.steps)
        rates, handle_share, resets = [], [], []
        for r in range(args.repeats):
            t0 = time.perf_counter()
            env.reset(seed=r)
            resets.append(1e3 * (time.perf_counter() - t0))
            acts = np.random.default_rng(r).integers(env.action_count, size=args.steps).tolist()
            t0 = time.perf_counter()
            for a in acts:
                env.step(a)
            dt = time.perf_counter() - t0
            rates.append(args.steps / dt)
            # The same edits straight on a handle: the floor under the environment's cost.
            env.reset(seed=r)
            texts = []
            for a in acts:
                texts.append(json.dumps(env.decode(a)))
                env.step(a)
            h = env._initial.copy()
            h.fingerprint()
            t0 = time.perf_counter()
            for t in texts:
                h.apply(t)
                h.fingerprint()
            handle_share.append(100 * (time.perf_counter() - t0) / dt)
        print(f"{f.name[:48]:48} {env.layer_count:6d} {env.action_count:7d} {min(rates):12.0f} "
              f"{statistics.median(rates):9.0f} {max(rates):9.0f} {statistics.median(handle_share):8.0f}% "
              f"{min(resets):13.1f} {statistics.median(resets):7.1f} {max(resets):7.1f}")


if __name__ == "__main__":
    main()
