"""Single-thread denotation beside OpenCV's thick polylines + findNonZero, same centrelines
and grid, in one process pinned to one CPU (so the worker pool has one thread too).

    PYTHONPATH=build/dev/python python bench/denote_one_thread_vs_opencv.py [--gcode F] [--res 200]

Ours: Program.set_resolution then fingerprint(), i.e. the denotation of every layer and its
hash, no JSON. OpenCV: as in denote_vs_opencv.py (zeroed grid per layer, cv2.polylines,
cv2.findNonZero). Prints min/median/max of the ratio OpenCV time / ours over --repeat
alternating runs.
"""
import argparse
import os
import pathlib
import statistics
import sys
import time

os.sched_setaffinity(0, {max(os.sched_getaffinity(0))})
import cv2  # noqa: E402

cv2.setNumThreads(1)
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import denote_vs_opencv as peer  # noqa: E402
import _vesk  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gcode", default=str(peer.DEFAULT_SOURCE))
    ap.add_argument("--res", type=int, default=200)
    ap.add_argument("--repeat", type=int, default=7)
    args = ap.parse_args()
    r = max(args.res, 1)
    plan_json, _ = _vesk.parse_gcode(pathlib.Path(args.gcode).read_text(errors="replace"))
    layers = peer.prepare_layers(plan_json, r)
    h = _vesk.Program.from_json(plan_json, r)

    def ours():
        h.set_resolution(r)
        h.fingerprint()

    ours()
    peer.opencv_all(layers)
    t_ours, t_cv = [], []
    for _ in range(args.repeat):
        t = time.perf_counter()
        ours()
        t_ours.append(time.perf_counter() - t)
        t = time.perf_counter()
        peer.opencv_all(layers)
        t_cv.append(time.perf_counter() - t)
    ratios = sorted(c / o for c, o in zip(t_cv, t_ours))
    print(f"{pathlib.Path(args.gcode).name} at {r} um, one thread: ours {statistics.median(t_ours) * 1e3:.1f} ms, "
          f"OpenCV {statistics.median(t_cv) * 1e3:.1f} ms (medians); OpenCV time / ours "
          f"{ratios[0]:.2f}x/{statistics.median(ratios):.2f}x/{ratios[-1]:.2f}x (min/median/max)")


if __name__ == "__main__":
    main()
