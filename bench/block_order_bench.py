"""The block-order optimiser on random layers and on layers of the corpus.

    python bench/block_order_bench.py [--repeat 5] [--sizes 1000,10000,100000,1000000] [--file F ...]

Random layers: n short blocks (70% reversible) over a 200 mm square, one group. Corpus layers:
each layer of a parsed plan cut into blocks (maximal chains of joined extrusions between
travels), grouped by role, perimeters not reversible. Prints per case n, the travel of the
given order, after the nearest-neighbour walk and after the search (mm), and the time of one
call (min/median/max ms over the repeats; nearest neighbour only and with the search, the
calls alternating).
"""
import argparse
import json
import os
import pathlib
import random
import statistics
import struct
import sys
import time

import _vesk
from vesk import _native

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "scripts"))
from corpus import corpus_files  # noqa: E402


def random_layer(n, seed):
    rng = random.Random(seed)
    rows = []
    for _ in range(n):
        sx, sy = rng.randrange(200_000), rng.randrange(200_000)
        ex, ey = sx + rng.randrange(-3000, 3000), sy + rng.randrange(-3000, 3000)
        rows.append(struct.pack("<6q", sx, sy, ex, ey, rng.random() < 0.7, 0))
    return b"".join(rows)


def corpus_layers(path):
    """Per layer: packed blocks, cut at travels and at breaks, grouped by role."""
    plan, _ = _vesk.parse_gcode(path.read_text(errors="replace"))
    roles = {}
    layers = []
    for layer in json.loads(plan)["layers"]:
        blocks = []  # [sx, sy, ex, ey, reversible, group]
        for tp in layer["toolpaths"]:
            kind, pts = tp["kind"], tp["path"]["points"]
            if not isinstance(kind, dict) or "Extrude" not in kind or not pts:
                blocks.append(None)  # a travel ends the block
                continue
            role = kind["Extrude"]
            g = roles.setdefault(role, len(roles))
            a, b = pts[0], pts[-1]
            last = blocks[-1] if blocks else None
            if last is not None and last[5] == g and (last[2], last[3]) == (a["x"], a["y"]):
                last[2], last[3] = b["x"], b["y"]
            else:
                blocks.append([a["x"], a["y"], b["x"], b["y"], "Perimeter" not in role, g])
        rows = [b for b in blocks if b is not None]
        if rows:
            layers.append(b"".join(struct.pack("<6q", *r) for r in rows))
    return layers


def timed(fn):
    t = time.perf_counter()
    r = fn()
    return (time.perf_counter() - t) * 1000.0, r


def stats(xs):
    return f"{min(xs):9.2f} {statistics.median(xs):9.2f} {max(xs):9.2f}"


def run_case(name, layers, repeat):
    nn_ms, ls_ms = [], []
    res = None
    for _ in range(repeat):
        t_nn = t_ls = 0.0
        out = []
        for blob in layers:
            t, _ = timed(lambda: _native.order_blocks(0, 0, blob, local_search=False))
            t_nn += t
            t, r = timed(lambda: _native.order_blocks(0, 0, blob))
            t_ls += t
            out.append(r)
        nn_ms.append(t_nn)
        ls_ms.append(t_ls)
        res = out
    n = sum(len(b) // 48 for b in layers)
    orig = sum(r["travel_original_um"] for r in res) / 1000
    nn = sum(r["travel_nn_um"] for r in res) / 1000
    ls = sum(r["travel_um"] for r in res) / 1000
    print(f"{name:58s} {len(layers):6d} {n:8d} {orig:11.1f} {nn:11.1f} {ls:11.1f} {100 * (1 - ls / nn) if nn else 0:6.1f}"
          f"  {stats(nn_ms)}  {stats(ls_ms)}", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--sizes", default="1000,10000,100000,1000000")
    ap.add_argument("--file", action="append", type=pathlib.Path)
    args = ap.parse_args()
    print(f"{'case':58s} {'layers':>6s} {'blocks':>8s} {'orig mm':>11s} {'NN mm':>11s} {'search mm':>11s} {'vs NN%':>6s}"
          f"  {'NN ms min/med/max':>29s}  {'search ms min/med/max':>29s}")
    for n in (int(s) for s in args.sizes.split(",") if s):
        run_case(f"random n={n}", [random_layer(n, n)], args.repeat if n < 10**6 else max(1, args.repeat // 2))
    files = args.file or corpus_files()
    if not files:
        print("corpus absent: corpus layers skipped")
    for f in files:
        run_case(f.name, corpus_layers(f), args.repeat)


if __name__ == "__main__":
    main()
