"""The distance field alone, one core, beside OpenCV and scipy on the same box and seeds.

    PYTHONPATH=build/python python bench/distance_vs_peers.py --build build [--rounds 7]

Two masks on a 3000 x 3000 box:

- a real layer: the largest layer of a corpus file, denoted at the resolution that makes
  it span about 3000 cells, placed in the box;
- sparse random: 0.1 % of the box's cells, from a fixed seed.

Each round runs, one after the other: ours (the binary distance_field in the build
directory, timing DistanceField::compute after a warm-up), OpenCV's
distanceTransform(DIST_L2, DIST_MASK_PRECISE) with cv2.setNumThreads(1), and
scipy.ndimage.distance_transform_edt. All three take the same seeds (the cells of the
set are the zeros of OpenCV's and scipy's input). Mpx/s is box cells per second;
min/median/max over the rounds.

Exactness: our squared distances against scipy's nearest-cell indices (exact integers),
against the squares of scipy's float64 distances and of OpenCV's float32 distances
rounded to integers, and our sqrt as float32 against OpenCV's output bit for bit.
"""

import argparse
import json
import math
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import cv2
import numpy as np
from scipy import ndimage

import _vesk

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "scripts"))
from corpus import CORPUS  # noqa: E402
DEFAULT_SOURCE = CORPUS / "dialect-a-prusaslicer-2.6-benchy.gcode"
SIDE = 3000


def real_layer_mask(source):
    if source.is_file():
        program = json.loads(_vesk.parse_gcode(source.read_text(encoding="utf-8", errors="replace"))[0])
    else:
        program = json.loads(_vesk.parse_gcode((ROOT / "tests" / "data" / "cura-2.3-puzzle.gcode").read_text())[0])
    layers = program["layers"]
    best = max(layers, key=lambda l: sum(len(t["path"]["points"]) for t in l["toolpaths"] if t["kind"] != "Travel"))
    one = json.dumps({"layers": [best]})
    cells = np.array(json.loads(_vesk.occupancy(one, 200))["layers"][0]["cells"], dtype=np.int64)
    extent_um = int(max(np.ptp(cells[:, 0]), np.ptp(cells[:, 1])) + 1) * 200
    r = max(1, math.ceil(extent_um / (SIDE - 20)))
    cells = np.array(json.loads(_vesk.occupancy(one, r))["layers"][0]["cells"], dtype=np.int64)
    cells -= cells.min(axis=0)
    cells += 5
    mask = np.zeros((SIDE, SIDE), dtype=np.uint8)
    mask[cells[:, 1], cells[:, 0]] = 1  # row j, column i
    return mask, f"largest layer of {source.name if source.is_file() else 'the bundled sample'} at r = {r} um"


def sparse_mask():
    rng = np.random.default_rng(12345)
    mask = np.zeros(SIDE * SIDE, dtype=np.uint8)
    mask[rng.choice(SIDE * SIDE, SIDE * SIDE // 1000, replace=False)] = 1
    return mask.reshape(SIDE, SIDE), "sparse random, 0.1 % of the cells"


def ours(binary, mask_file, out_file=None):
    args = [str(binary), str(mask_file), str(SIDE), str(SIDE), "1"] + ([str(out_file)] if out_file else [])
    run = subprocess.run(args, capture_output=True, text=True, check=True)
    return float(run.stdout.split()[0]) / 1e3, run.stderr.strip()


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


def mpx(seconds):
    return SIDE * SIDE / seconds / 1e6


def summary(times):
    rates = sorted(mpx(t) for t in times)
    return f"{rates[0]:7.1f} / {statistics.median(rates):7.1f} / {rates[-1]:7.1f}"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", type=pathlib.Path, required=True, help="build directory with distance_field")
    ap.add_argument("--source", type=pathlib.Path, default=DEFAULT_SOURCE)
    ap.add_argument("--rounds", type=int, default=7)
    args = ap.parse_args()
    binary = args.build / "distance_field"
    if not binary.is_file():
        raise SystemExit(f"{binary} not found: configure with -DVESK_BENCH=ON")
    cv2.setNumThreads(1)
    print(f"box {SIDE} x {SIDE}, one core each; Mpx/s min / median / max over {args.rounds} rounds")

    with tempfile.TemporaryDirectory() as tmp:
        for mask, label in (real_layer_mask(args.source), sparse_mask()):
            mask_file = pathlib.Path(tmp) / "mask.bin"
            out_file = pathlib.Path(tmp) / "field.bin"
            mask.tofile(mask_file)
            background = np.where(mask != 0, 0, 255).astype(np.uint8)  # zeros at the seeds
            t_ours, t_cv, t_sp = [], [], []
            for k in range(args.rounds):
                t, info = ours(binary, mask_file, out_file if k == 0 else None)
                t_ours.append(t)
                t, cv = timed(lambda: cv2.distanceTransform(background, cv2.DIST_L2, cv2.DIST_MASK_PRECISE))
                t_cv.append(t)
                t, sp = timed(lambda: ndimage.distance_transform_edt(background))
                t_sp.append(t)
            print(f"\n{label}: {int(mask.sum())} seed cells ({info})")
            print(f"  ours   {summary(t_ours)}")
            print(f"  OpenCV {summary(t_cv)}   (ours / OpenCV median {statistics.median(t_cv) / statistics.median(t_ours):.2f}x)")
            print(f"  scipy  {summary(t_sp)}   (ours / scipy median {statistics.median(t_sp) / statistics.median(t_ours):.2f}x)")

            field = np.fromfile(out_file, dtype=np.int64).reshape(SIDE, SIDE)
            idx = ndimage.distance_transform_edt(background, return_distances=False, return_indices=True)
            jj, ii = np.indices((SIDE, SIDE))
            exact = (idx[0] - jj).astype(np.int64) ** 2 + (idx[1] - ii).astype(np.int64) ** 2
            print(f"  squared distances differing from scipy's nearest cells: {int((field != exact).sum())}")
            print(f"  ... from round(scipy distance^2): {int((field != np.rint(sp.astype(np.float64) ** 2)).sum())}")
            print(f"  ... from round(OpenCV distance^2): {int((field != np.rint(cv.astype(np.float64) ** 2)).sum())}")
            ours_f32 = np.sqrt(field.astype(np.float64)).astype(np.float32)
            gap = np.abs(cv.astype(np.float64) - np.sqrt(field.astype(np.float64)))
            print(f"  OpenCV's distances off the exact ones by up to {gap.max():.3g} cells "
                  f"(mean {gap.mean():.2g}; {int((gap > 1e-3).sum())} cells off by more than 0.001)")
            print(f"  float32 sqrt differing from OpenCV's output: {int((ours_f32 != cv).sum())}; "
                  f"float64 sqrt differing from scipy's: {int((np.sqrt(field.astype(np.float64)) != sp).sum())}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
