"""Denotation beside OpenCV's thick polylines, on the same centrelines and the same grid.

    PYTHONPATH=build/python python bench/denote_vs_opencv.py --build build [--gcode FILE] [--res 200]

The plan is a real slicer file read through `_vesk.parse_gcode`. Each side turns the
extruding toolpaths of every layer into covered cells:

- `_vesk.occupancy`: the whole module call (read the plan JSON, denote on all cores,
  write the occupancy JSON);
- OpenCV: per layer a zeroed grid over the layer's cell box, `cv2.polylines` with the
  bead's cover diameter as thickness (pixel centres are cell centres), then
  `cv2.findNonZero` to list the covered cells; once on one thread and once with the
  layers spread over a thread pool (OpenCV releases the GIL while drawing).

Cells per second count each side's own covered cells; the two rules differ at the edge
of a bead (OpenCV's thick line is not the cover-radius rule), so the agreement (IoU) is
printed too. The split of `occupancy` into reading, denotation and writing, and the
denotation rate on one thread and on all cores, come from the Google Benchmark binary
denote_bench in the build directory, run on the same file.
"""

import argparse
import concurrent.futures
import json
import math
import os
import pathlib
import subprocess
import sys
import time

import cv2
import numpy as np

import _vesk

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "scripts"))
from corpus import CORPUS  # noqa: E402
DEFAULT_SOURCE = CORPUS / "dialect-a-prusaslicer-2.6-benchy.gcode"
HALF_DIAGONAL = 0.7071067811865476


def best_of(fn, repeat):
    best = math.inf
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def floor_div(a, r):
    return a // r  # Python's // already floors


def prepare_layers(plan_json, r):
    """Per layer: the cell box and the centrelines in fixed-point pixel units, by thickness."""
    h = r // 2
    shift = 4
    layers = []
    for layer in json.loads(plan_json)["layers"]:
        paths = []
        box = None
        for tp in layer["toolpaths"]:
            if tp["kind"] == "Travel" or not tp["path"]["points"]:
                continue
            pts = np.array([[p["x"], p["y"]] if isinstance(p, dict) else p for p in tp["path"]["points"]], dtype=np.int64)
            g = max(tp["width_um"], 0) * 0.5 + HALF_DIAGONAL * r
            L = math.ceil(g)
            lo = pts.min(axis=0) - L
            hi = pts.max(axis=0) + L
            b = (floor_div(int(lo[0]), r), floor_div(int(hi[0]), r), floor_div(int(lo[1]), r), floor_div(int(hi[1]), r))
            box = b if box is None else (min(box[0], b[0]), max(box[1], b[1]), min(box[2], b[2]), max(box[3], b[3]))
            paths.append((pts, max(1, round(2 * g / r))))
        if box is None:
            layers.append(None)
            continue
        i0, i1, j0, j1 = box
        by_thickness = {}
        for pts, thickness in paths:
            if len(pts) == 1:
                pts = np.vstack([pts, pts])
            u = np.rint(((pts - h) / r - (i0, j0)) * (1 << shift)).astype(np.int32).reshape(-1, 1, 2)
            by_thickness.setdefault(thickness, []).append(u)
        layers.append(((j1 - j0 + 1, i1 - i0 + 1), (i0, j0), list(by_thickness.items()), shift))
    return layers


def opencv_layer(prepared):
    if prepared is None:
        return None
    shape, _, groups, shift = prepared
    grid = np.zeros(shape, np.uint8)
    for thickness, lines in groups:
        cv2.polylines(grid, lines, False, 1, thickness, cv2.LINE_8, shift)
    return cv2.findNonZero(grid)


def opencv_all(layers, pool=None):
    if pool is None:
        return [opencv_layer(l) for l in layers]
    return list(pool.map(opencv_layer, layers))


def agreement(layers, cv_cells, occupancy_json):
    inter = union = 0
    for prepared, found, layer in zip(layers, cv_cells, json.loads(occupancy_json)["layers"]):
        ours = {tuple(c) for c in layer["cells"]}
        theirs = set()
        if prepared is not None and found is not None:
            i0, j0 = prepared[1]
            theirs = {(int(x) + i0, int(y) + j0) for x, y in found.reshape(-1, 2)}
        inter += len(ours & theirs)
        union += len(ours | theirs)
    return inter / union if union else 1.0


def cpp_figures(build, gcode, r):
    """Fastest repetition of each C++ benchmark, by name without the repetition suffix."""
    binary = pathlib.Path(build) / "denote_bench"
    if not binary.exists():
        return None
    env = dict(os.environ, VESK_DENOTE_GCODE=str(gcode), VESK_DENOTE_RES=str(r))
    out = subprocess.run(
        [str(binary), "--benchmark_format=json", "--benchmark_report_aggregates_only=true",
         "--benchmark_filter=Corpus|Scaling|Occupancy"],
        env=env, capture_output=True, text=True, check=True,
    ).stdout
    figures = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "min":
            figures[b["run_name"].replace("/real_time", "").split("/repeats:")[0]] = b
    return figures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--gcode", default=str(DEFAULT_SOURCE))
    ap.add_argument("--res", type=int, default=200)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    r = max(args.res, 1)

    text = pathlib.Path(args.gcode).read_text(encoding="utf-8", errors="replace")
    plan_json, _ = _vesk.parse_gcode(text)
    occupancy_json = _vesk.occupancy(plan_json, r)
    our_cells = sum(len(l["cells"]) for l in json.loads(occupancy_json)["layers"])
    layers = prepare_layers(plan_json, r)

    threads = os.cpu_count() or 1
    t_occ = best_of(lambda: _vesk.occupancy(plan_json, r), args.repeat)
    cv_cells = opencv_all(layers)
    cv_count = sum(0 if c is None else len(c) for c in cv_cells)
    t_cv1 = best_of(lambda: opencv_all(layers), args.repeat)
    with concurrent.futures.ThreadPoolExecutor(threads) as pool:
        t_cvn = best_of(lambda: opencv_all(layers, pool), args.repeat)
    iou = agreement(layers, cv_cells, occupancy_json)

    print(f"plan: {pathlib.Path(args.gcode).name}, {len(layers)} layers, grid {r} um, {threads} cores")
    print(f"{'':40s}{'time ms':>10s}{'cells':>12s}{'Mcells/s':>10s}")

    def row(name, seconds, cells):
        print(f"{name:40s}{seconds * 1e3:10.1f}{cells:12d}{cells / seconds / 1e6:10.1f}")

    row("_vesk.occupancy (JSON in and out)", t_occ, our_cells)
    cpp = cpp_figures(args.build, args.gcode, r)
    one = den = None
    if cpp:
        one = cpp.get("BM_DenoteCorpusOneThread")
        den = cpp.get("BM_OccupancyDenote")
        if one:
            row("vesk denote, 1 thread (C++)", one["real_time"] / 1e3, int(one["cells"]))
        if den:
            row("vesk denote, all cores (C++)", den["real_time"] / 1e3, int(den["cells"]))
    row("cv2.polylines + findNonZero, 1 thread", t_cv1, cv_count)
    row(f"cv2.polylines + findNonZero, {threads} threads", t_cvn, cv_count)
    if one:
        print(f"ratio, 1 thread: vesk {one['cells'] / (one['real_time'] / 1e3) / (cv_count / t_cv1):.2f}x OpenCV's cells/s")
    if den:
        best_cv = min(t_cv1, t_cvn)
        print(f"ratio, all cores: vesk {den['cells'] / (den['real_time'] / 1e3) / (cv_count / best_cv):.2f}x OpenCV's best cells/s")
    print(f"agreement of the two cell sets (IoU): {iou:.3f}")

    if not cpp:
        print(f"(no denote_bench in {args.build}: C++ figures skipped)", file=sys.stderr)
        return
    rd, dn, wr = (cpp.get(f"BM_Occupancy{k}") for k in ("Read", "Denote", "Write"))
    if rd and dn and wr:
        parts = [("read plan JSON", rd["real_time"]), ("denote (all cores)", dn["real_time"]),
                 ("write occupancy JSON", wr["real_time"])]
        total = sum(t for _, t in parts)
        print("occupancy split (C++, fastest of 5, ms):")
        for name, t in parts:
            print(f"  {name:24s}{t:8.1f}  {100 * t / total:5.1f} %")
        print(f"  {'sum of phases':24s}{total:8.1f}; module call {t_occ * 1e3:.1f} (the rest: argument and result str conversion)")
    scaling = sorted((int(name.split("/")[1]), b["real_time"]) for name, b in cpp.items()
                     if name.startswith("BM_DenoteScaling/"))
    if scaling and scaling[0][0] == 1:
        base = scaling[0][1]
        print("denote scaling on the 200-layer synthetic part (C++, fastest of 5):")
        for n, t in scaling:
            print(f"  threads {n:3d}: {t:7.1f} ms  speed-up {base / t:5.2f}  per core {base / t / n:.2f}")


if __name__ == "__main__":
    main()
