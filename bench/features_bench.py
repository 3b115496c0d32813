"""Flow statistics and the feature views through the module, beside pure Python.

    PYTHONPATH=build/python python bench/features_bench.py [--repeat 5] [--copies 10]

- flow_stats on the largest corpus file: the module call per million segments, beside
  json.loads plus the same sums in Python;
- feature_matrix on a many-toolpath part (the corpus boat with its layers repeated
  `--copies` times, each copy lifted above the last): rows per second of the module call,
  and the whole path to a NumPy array (`np.array(values).reshape(rows, cols)`) beside
  building the same matrix in pure Python from parse_gcode's JSON;
- vesk.numpy.feature_matrix, from the plan JSON and from a handle: the float64 view over
  the bytes of vesk._native beside the list-of-floats path it replaced
  (`np.asarray(values).reshape(rows, cols)` on the _vesk call), and both beside pure Python;
- occupancy_grid of a 3000 x 3000-cell layer (a 600 mm square of 400 um zigzag infill at
  200 um): time, and peak memory and page faults of one call in a fresh process, beside
  building the same raster with NumPy from the `occupancy` JSON.

Every figure is min / median / max of `--repeat` runs, measured side by side in one run.
The core-level split (flow_stats alone, feature rows on one thread and on every core, the
raster's denotation and fill) comes from the Google Benchmark binary flow_feature_bench.
"""

import argparse
import json
import math
import os
import pathlib
import resource
import statistics
import subprocess
import sys
import time

# NumPy's BLAS threads spin beside the module's pool otherwise; nothing here uses BLAS.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import _vesk  # noqa: E402

import vesk.numpy as vnp  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "scripts"))
from corpus import CORPUS  # noqa: E402
BOAT = "dialect-a-prusaslicer-2.6-benchy.gcode"
ROLE_TAG = {"Perimeter": 1.0, "Infill": 2.0, "Skin": 3.0, "Support": 4.0}
NAN = math.nan


def timed(fn, repeat):
    times, out = [], None
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return times, out


def mmm(times, scale=1e3, unit="ms"):
    v = sorted(t * scale for t in times)
    return f"{v[0]:.4g} / {statistics.median(v):.4g} / {v[-1]:.4g} {unit}"


def read(path):
    return path.read_text(encoding="utf-8", errors="surrogateescape")


def largest_file():
    files = sorted(CORPUS.glob("*.gcode"), key=lambda p: p.stat().st_size)
    return files[-1] if files else ROOT / "tests" / "data" / "cura-2.3-puzzle.gcode"


def segments(doc):
    return sum(max(len(t["path"]["points"]) - 1, 0) for l in doc["layers"] for t in l["toolpaths"])


def python_flow_stats(plan_json):
    doc = json.loads(plan_json)
    total, by_z, with_flow, without = -0.0, {}, 0, 0
    for layer in doc["layers"]:
        e = -0.0
        for tp in layer["toolpaths"]:
            if tp["kind"] == "Travel":
                continue
            f = tp.get("flow_e")
            if f is None:
                without += 1
            else:
                with_flow += 1
                e += f
                total += f
        by_z[layer["z_um"]] = by_z.get(layer["z_um"], 0.0) + e
    return total, sorted(by_z.items()), with_flow, without


def python_feature_matrix(plan_json):
    """The same 16 columns from the plan JSON, written as a Python user would: one pass."""
    doc = json.loads(plan_json)
    rows = []
    sqrt = math.sqrt
    for k, layer in enumerate(doc["layers"]):
        z = float(layer["z_um"])
        for tp in layer["toolpaths"]:
            pts = tp["path"]["points"]
            kind = tp["kind"]
            extrude = kind != "Travel"
            if pts:
                xs = [p["x"] for p in pts]
                ys = [p["y"] for p in pts]
                length = -0.0
                for a in range(1, len(xs)):
                    dx = float(xs[a]) - float(xs[a - 1])
                    dy = float(ys[a]) - float(ys[a - 1])
                    length += sqrt(dx * dx + dy * dy)
                box = (min(xs), min(ys), max(xs), max(ys), xs[0], ys[0], xs[-1], ys[-1])
            else:
                length, box = -0.0, (0, 0, 0, 0, 0, 0, 0, 0)
            f = tp.get("flow_e")
            rows.append([float(k), z, 1.0 if extrude else 0.0, ROLE_TAG[kind["Extrude"]] if extrude else 0.0,
                         float(tp["width_um"]), length, *map(float, box), float(len(pts)),
                         NAN if f is None else float(f)])
    return np.array(rows, dtype=np.float64).reshape(len(rows), 16)


def many_toolpaths(copies):
    path = CORPUS / BOAT
    if not path.exists():
        path = largest_file()
    doc = json.loads(_vesk.parse_gcode(read(path))[0])
    top = max((l["z_um"] for l in doc["layers"]), default=0)
    layers = []
    for k in range(copies):
        for l in doc["layers"]:
            layers.append({"z_um": l["z_um"] + k * top, "toolpaths": l["toolpaths"]})
    return json.dumps({"layers": layers}), path.name


def big_layer_plan():
    pts = []
    for k, y in enumerate(range(0, 600000, 400)):
        a, b = (0, 599600) if k % 2 == 0 else (599600, 0)
        pts += [{"x": a, "y": y}, {"x": b, "y": y}]
    tp = {"kind": {"Extrude": "Infill"}, "path": {"points": pts}, "width_um": 400}
    return json.dumps({"layers": [{"z_um": 200, "toolpaths": [tp]}]})


def numpy_raster_from_occupancy(plan_json):
    cells = np.array(json.loads(_vesk.occupancy(plan_json))["layers"][0]["cells"], dtype=np.int64)
    min_i, min_j = cells.min(axis=0)
    max_i, max_j = cells.max(axis=0)
    grid = np.zeros((max_j - min_j + 1, max_i - min_i + 1), dtype=np.uint8)
    grid[cells[:, 1] - min_j, cells[:, 0] - min_i] = 1
    return grid


# One call in a fresh interpreter: the peak resident size during the call above the size
# before it (the high-water mark is reset first through /proc/self/clear_refs), the page
# faults and the system time.
CHILD = r"""
import json, resource, sys
sys.path[:0] = {path!r}
import _vesk, numpy as np
sys.path.insert(0, {bench!r})
import features_bench as fb

def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1])

plan = fb.big_layer_plan()
_vesk.occupancy(json.dumps({{"layers": []}}))  # the pool and the module are warm
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
rss = status("VmRSS:")
before = resource.getrusage(resource.RUSAGE_SELF)
if {which!r} == "vesk":
    out = _vesk.occupancy_grid(plan, 0)
    size = len(out[4])
else:
    size = fb.numpy_raster_from_occupancy(plan).nbytes
after = resource.getrusage(resource.RUSAGE_SELF)
print(json.dumps({{"grow_kib": status("VmHWM:") - rss, "kept_kib": status("VmRSS:") - rss,
                   "minflt": after.ru_minflt - before.ru_minflt, "sys_s": after.ru_stime - before.ru_stime,
                   "bytes": size}}))
"""


def child_peak(which):
    code = CHILD.format(path=sys.path[:3], bench=str(pathlib.Path(__file__).parent), which=which)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--copies", type=int, default=10)
    ap.add_argument("--features-only", action="store_true", help="only the feature_matrix part")
    args = ap.parse_args()
    rep = args.repeat
    if args.features_only:
        return features(args)
    flows(rep)
    features(args)
    grids(rep)


def flows(rep):
    # flow_stats
    big = largest_file()
    plan, _ = _vesk.parse_gcode(read(big))
    mseg = segments(json.loads(plan)) / 1e6
    t_mod, _ = timed(lambda: _vesk.flow_stats(plan), rep)
    t_py, _ = timed(lambda: python_flow_stats(plan), rep)
    s = json.loads(_vesk.flow_stats(plan))
    assert (s["total_e_mm"], [tuple(x) for x in s["per_layer"]]) == python_flow_stats(plan)[:2]
    print(f"flow_stats on {big.name} ({mseg * 1e6:.0f} segments, {len(plan) / 1e6:.1f} MB of plan JSON)")
    print(f"  module call     {mmm(t_mod)}   = {mmm(t_mod, 1e3 / mseg, 'ms')} per Mseg")
    print(f"  pure Python     {mmm(t_py)}   = {mmm(t_py, 1e3 / mseg, 'ms')} per Mseg")
    print(f"  ratio (median)  {statistics.median(t_py) / statistics.median(t_mod):.1f}x")



def features(args):
    rep = args.repeat
    plan, name = many_toolpaths(args.copies)
    t_call, (rows, cols, _) = timed(lambda: _vesk.feature_matrix(plan), rep)

    def whole():
        r, c, v = _vesk.feature_matrix(plan)
        return np.array(v).reshape(r, c)

    t_whole, ours = timed(whole, rep)
    handle = _vesk.Program.from_json(plan)

    def whole_handle():
        r, c, v = handle.feature_matrix()
        return np.array(v).reshape(r, c)

    t_handle, ours_h = timed(whole_handle, rep)
    assert ours_h.tobytes() == ours.tobytes()
    t_read, _ = timed(lambda: _vesk.flow_stats(plan), rep)  # reading the plan, nearly all of it
    t_loads, _ = timed(lambda: json.loads(plan), max(1, rep // 2 + 1))
    t_pure, theirs = timed(lambda: python_feature_matrix(plan), max(1, rep // 2 + 1))
    assert ours.tobytes() == theirs.tobytes()
    print(f"feature_matrix on {name} x{args.copies} ({rows} rows, {len(plan) / 1e6:.0f} MB of plan JSON)")
    print(f"  module call            {mmm(t_call)}   = {rows / statistics.median(t_call) / 1e6:.2f} M rows/s (median)")
    print(f"  to a NumPy array       {mmm(t_whole)}")
    print(f"  pure Python from JSON  {mmm(t_pure)}")
    print(f"  of which: the module's plan read (flow_stats) {mmm(t_read)}, json.loads {mmm(t_loads)}")
    print(f"  handle (no JSON read)  {mmm(t_handle)}")
    print(f"  ratio (median)         {statistics.median(t_pure) / statistics.median(t_whole):.1f}x from JSON, "
          f"{statistics.median(t_pure) / statistics.median(t_handle):.1f}x from a handle (goal >= 50x)")

    # vesk.numpy.feature_matrix: the view over bytes beside the list path, one run.
    def list_path(program):
        r, c, v = program.feature_matrix() if isinstance(program, _vesk.Program) else _vesk.feature_matrix(program)
        return np.asarray(v, dtype=np.float64).reshape(r, c)

    t_list_json, a = timed(lambda: list_path(plan), rep)
    t_view_json, b = timed(lambda: vnp.feature_matrix(plan), rep)
    t_list_h, c = timed(lambda: list_path(handle), rep)
    t_view_h, d = timed(lambda: vnp.feature_matrix(handle), rep)
    assert a.tobytes() == b.tobytes() == c.tobytes() == d.tobytes() == theirs.tobytes()
    pure = statistics.median(t_pure)
    print("vesk.numpy.feature_matrix, min / median / max, and pure Python over it (median)")
    for label, ts in (("from JSON, list path (before)", t_list_json), ("from JSON, bytes view", t_view_json),
                      ("from a handle, list path (before)", t_list_h), ("from a handle, bytes view", t_view_h)):
        print(f"  {label:34} {mmm(ts)}   {pure / statistics.median(ts):.1f}x")
    print("  goal: >= 20x from JSON, >= 50x from a handle")



def grids(rep):
    grid_plan = big_layer_plan()
    t_grid, (r, c, mi, mj, raster) = timed(lambda: _vesk.occupancy_grid(grid_plan, 0), rep)
    t_np, ref = timed(lambda: numpy_raster_from_occupancy(grid_plan), max(1, rep // 2 + 1))
    assert np.frombuffer(raster, np.uint8).reshape(r, c).tobytes() == ref.tobytes()
    print(f"occupancy_grid of a {r} x {c} layer ({sum(raster)} cells occupied, raster {len(raster) / 2**20:.1f} MiB)")
    print(f"  module call                       {mmm(t_grid)}")
    print(f"  NumPy from the occupancy JSON     {mmm(t_np)}")
    print(f"  ratio (median)                    {statistics.median(t_np) / statistics.median(t_grid):.1f}x")
    for which in ("vesk", "numpy"):
        peaks = [child_peak(which) for _ in range(3)]
        grow = sorted(p["grow_kib"] / 1024 for p in peaks)
        faults = sorted(p["minflt"] for p in peaks)
        sys_s = sorted(p["sys_s"] for p in peaks)
        kept = sorted(p["kept_kib"] / 1024 for p in peaks)
        print(f"  peak RSS above the start of one call ({which:5}): {grow[0]:.0f} / {grow[1]:.0f} / {grow[2]:.0f} MiB "
              f"(still held after it: {kept[1]:.0f} MiB), "
              f"minor faults {faults[0]} / {faults[1]} / {faults[2]}, system {sys_s[1]:.3f} s (median)")
    print(f"  load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")


if __name__ == "__main__":
    main()
