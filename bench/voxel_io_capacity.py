"""Voxel calls through the Python API: all cores in one call against the machine's capacity.

The calls read and write voxel-set JSON (~35 bytes a voxel), which is most of their time:
rotate_bounds about X at 0.3 rad, rot_x90, and voxelize of the plan the set comes from.
The set is a slab of the vase at 200 um: the plan's first layers, as many as give about
--voxels voxels (default 1,000,000), so that one copy per core fits in memory beside
other work; --voxels 0 takes the whole plan (one call then, no capacity: about 30 million
voxels and 1 GB of JSON).

Capacity is N independent one-thread copies of the same call: N processes, each pinned to
its own core (the pool then has one thread), running at once; their calls per second add
up. Beside it, in the same run, one process with every core makes the same call; the
share is the all-cores rate over the capacity. A pure-Python counter thread beside the
all-cores call gives the pace another thread keeps (the calls hold the interpreter lock, so
it stays near zero: the figure shows that, not a goal).

Run:  PYTHONPATH=<dir holding _vesk> python bench/voxel_io_capacity.py [file.gcode] [--voxels N] [--repeats R]
"""
import json
import os
import pathlib
import statistics
import sys
import tempfile
import time

import _vesk

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "scripts"))
from corpus import CORPUS  # noqa: E402
sys.path.insert(0, str(HERE))
from capacity import capacity, mmm, pace, serve  # noqa: E402

VASE = "dialect-d-simplify3d-4.1-flowerpot-vase.gcode"
SAMPLE = HERE.parent / "tests" / "data" / "cura-2.3-puzzle.gcode"

CALLS = {
    "rotate_bounds about X": lambda d: _vesk.rotate_bounds(d["voxels"], 0.3, True),
    "rot_x90": lambda d: _vesk.rot_x90(d["voxels"]),
    "voxelize": lambda d: _vesk.voxelize(d["plan"], 200),
}


def source(args):
    if args:
        return pathlib.Path(args[0])
    f = CORPUS / VASE
    return f if f.is_file() else SAMPLE


def slab(path, target):
    plan = json.loads(_vesk.parse_gcode(path.read_text(errors="surrogateescape"))[0])
    layers = plan["layers"]
    if target:
        # Voxels grow about linearly with the layers: size the slab from a probe of 10.
        probe = dict(plan, layers=layers[:10])
        per = max(1, _vesk.voxelize(json.dumps(probe), 200).count("\n  [") / min(10, len(layers)))
        plan["layers"] = layers[:max(1, min(len(layers), int(target / per)))]
    text = json.dumps(plan)
    return {"plan": text, "voxels": _vesk.voxelize(text, 200)}


def worker(path, name, cpu, repeats):
    doc = json.loads(pathlib.Path(path).read_text())
    fn = CALLS[name]
    serve(cpu, lambda: fn(doc), repeats)


def main():
    args = sys.argv[1:]
    if args and args[0] == "--worker":
        worker(args[1], args[2], int(args[3]), int(args[4]))
        return
    opts = {"--voxels": 1_000_000, "--repeats": 5}
    for k in list(opts):
        if k in args:
            i = args.index(k)
            opts[k] = int(args[i + 1])
            del args[i:i + 2]
    repeats, target = opts["--repeats"], opts["--voxels"]
    src = source(args)
    doc = slab(src, target)
    n = doc["voxels"].count("\n  [")
    cpus = sorted(os.sched_getaffinity(0))
    print(f"{src.name}: {n} voxels, {len(doc['voxels']) / 1e6:.1f} MB of voxel JSON, "
          f"{len(doc['plan']) / 1e6:.1f} MB of plan JSON; {len(cpus)} cores, "
          f"{repeats} repeats (min/median/max)")
    path = None
    if target:
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
            json.dump(doc, f)
            path = f.name
    try:
        print(f"{'call':24} {'all cores s':>21} {'one-thread copy s':>21} {'share of capacity':>21}"
              f" {'Python thread pace':>21}")
        for name, fn in CALLS.items():
            want = fn(doc)
            all_t = []
            for _ in range(repeats):
                t = time.perf_counter()
                got = fn(doc)
                all_t.append(time.perf_counter() - t)
                assert got == want
            del got, want
            if not path:
                print(f"{name:24} {mmm(all_t):>21}")
                continue
            cap_rates, one_t = capacity(
                lambda c: [sys.executable, __file__, "--worker", path, name, str(c), str(repeats)], cpus, repeats)
            cap_med = statistics.median(cap_rates)
            alone = [pace(None, 0.3) for _ in range(repeats)]
            beside = [pace(lambda: fn(doc)) for _ in range(repeats)]
            a = statistics.median(alone)
            print(f"{name:24} {mmm(all_t):>21} {mmm(one_t):>21} {mmm([1.0 / t / cap_med for t in all_t]):>21}"
                  f" {mmm([b / a for b in beside]):>21}")
    finally:
        if path:
            os.unlink(path)


if __name__ == "__main__":
    main()
