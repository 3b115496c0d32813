"""Train a maskable PPO agent to shorten a slicer file's idle travel, and compare it with random
play and the greedy choice.

    pip install 'vesk[rl]'        # stable-baselines3 and sb3-contrib (and their torch)
    python examples/train_ppo.py [GCODE] [--timesteps N] [--episode-steps K] [--seed S]

The environment is `vesk/TravelEnv-v0` in its "window" mode: each step chooses one of the
`--window` edits that shorten the idle travel most right now (or stops), and the mask allows
only the slots that hold an edit. All three players get episodes of the same length from the
same start; the table gives the idle travel (`vesk.env.idle_travel_mm`: Travel toolpaths plus
the gaps the emitter bridges, within each layer) at the start and at the end of the episode,
and the share of the greedy player's saving each one reaches. The material is checked after
each: the best plan of the episode must have the reference's fingerprint.
"""

from __future__ import annotations

import argparse
import pathlib
import sys
import time

import gymnasium as gym
import numpy as np

import vesk.env  # noqa: F401  (registers vesk/TravelEnv-v0)

ROOT = pathlib.Path(__file__).resolve().parent.parent
DEFAULT = ROOT / "tests" / "data" / "cura-2.3-puzzle.gcode"


def make(gcode: str, steps: int, window: int) -> gym.Env:
    return gym.make("vesk/TravelEnv-v0", gcode=gcode, max_steps=steps, action_mode="window",
                    mask="improving", window=window).unwrapped


def episode(env, choose, seed: int) -> tuple[float, float]:
    """Plays one episode with `choose(obs, mask)`; returns (idle at start, best idle reached) in mm."""
    obs, info = env.reset(seed=seed)
    start = info["idle_start_mm"]
    done = False
    while not done:
        obs, _, terminated, truncated, info = env.step(choose(obs, env.action_masks()))
        done = terminated or truncated
    assert env.best_program().fingerprint() == env._reference, "material changed"
    return start, info["best_idle_mm"]


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("gcode", nargs="?", default=str(DEFAULT))
    ap.add_argument("--timesteps", type=int, default=20000, help="PPO training budget in steps")
    ap.add_argument("--episode-steps", type=int, default=256)
    ap.add_argument("--window", type=int, default=8)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--threads", type=int, default=1, help="torch threads")
    args = ap.parse_args(argv)
    try:
        from sb3_contrib import MaskablePPO
        from stable_baselines3.common.env_checker import check_env
    except ImportError:
        print("needs stable-baselines3 and sb3-contrib: pip install 'vesk[rl]'", file=sys.stderr)
        return 2

    import torch

    torch.set_num_threads(args.threads)  # a small policy: more threads cost more than they give
    text = pathlib.Path(args.gcode).read_text(encoding="utf-8", errors="surrogateescape")
    env = make(text, args.episode_steps, args.window)
    check_env(env)
    stop = env.stop_action
    rng = np.random.default_rng(args.seed)

    def random_choice(obs, mask):
        allowed = np.flatnonzero(mask[:-1]) if mask[:-1].any() else np.array([stop])
        return int(rng.choice(allowed))

    def greedy_choice(obs, mask):
        return 0 if mask[0] else stop

    t0 = time.perf_counter()
    model = MaskablePPO("MlpPolicy", env, seed=args.seed, verbose=0, n_steps=512, batch_size=128)
    model.learn(total_timesteps=args.timesteps)
    train_s = time.perf_counter() - t0

    def policy_choice(obs, mask):
        action, _ = model.predict(obs, action_masks=mask, deterministic=True)
        return int(action)

    rows = []
    for name, choose in (("random", random_choice), ("ppo", policy_choice), ("greedy", greedy_choice)):
        start, end = episode(env, choose, args.seed)
        rows.append((name, start, end))
    greedy_saving = rows[-1][1] - rows[-1][2]
    print(f"{pathlib.Path(args.gcode).name}: {env.layer_count} layers, {env.action_count} edits; "
          f"episodes of {args.episode_steps} steps; PPO trained {args.timesteps} steps in {train_s:.0f} s")
    print(f"{'player':8} {'idle at start mm':>17} {'idle at end mm':>15} {'saved mm':>9} {'of greedy':>10}")
    for name, start, end in rows:
        share = f"{100 * (start - end) / greedy_saving:9.1f}%" if greedy_saving > 0 else "      n/a"
        print(f"{name:8} {start:17.1f} {end:15.1f} {start - end:9.1f} {share:>10}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
