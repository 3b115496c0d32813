"""Reading a large plan text through the Python API: all cores in one call against the
machine's capacity.

The plan is json_vs_orjson's (200 layers, 500,000 points, about 51 MB of pretty text). Two
calls that are mostly the read: `Program.from_json(text)` and `program_stats(text)` (JSON in
and out). Capacity is N independent one-thread copies of the same call (N processes, each
pinned to its own core, so the module's pool has one thread and reads in one pass), running
at once; their calls per second add up. Beside it, in the same run, one process with every
core makes the same call; the share is the all-cores rate over the capacity. getrusage gives
the page faults and system time per all-cores call, and `orjson.loads` of the same text is
timed beside it when orjson is installed (the garbage collector off, as there).

Run:  PYTHONPATH=<dir holding _vesk> python bench/plan_read_capacity.py [--repeats R]
"""
import gc
import json
import os
import pathlib
import resource
import sys
import tempfile
import time

import _vesk

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from capacity import capacity, mmm, serve  # noqa: E402
from json_vs_orjson import make_plan  # noqa: E402

CALLS = {
    "Program.from_json": lambda t: _vesk.Program.from_json(t),
    "program_stats": lambda t: _vesk.program_stats(t),
}


def worker(path, name, cpu, repeats):
    text = pathlib.Path(path).read_text()
    serve(cpu, lambda: CALLS[name](text), repeats)


def main():
    args = sys.argv[1:]
    if args and args[0] == "--worker":
        worker(args[1], args[2], int(args[3]), int(args[4]))
        return
    repeats = int(args[args.index("--repeats") + 1]) if "--repeats" in args else 5
    text = json.dumps(make_plan(200, 2500, 20), indent=2)
    cpus = sorted(os.sched_getaffinity(0))
    print(f"plan: {len(text) / 1e6:.1f} MB of pretty text; {len(cpus)} cores, {repeats} repeats (min/median/max)")
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        f.write(text)
        path = f.name
    try:
        try:
            import orjson
            t_or = []
            gc.disable()  # as json_vs_orjson times it: the collector would walk its objects
            for _ in range(repeats):
                t = time.perf_counter()
                orjson.loads(text)
                t_or.append(time.perf_counter() - t)
            gc.enable()
            print(f"orjson.loads (one thread)      s {mmm(t_or)}")
        except ImportError:
            print("orjson.loads                   (orjson not installed)")
        for name, fn in CALLS.items():
            fn(text)
            all_t, flt, sys_t = [], [], []
            for _ in range(repeats):
                r0 = resource.getrusage(resource.RUSAGE_SELF)
                t = time.perf_counter()
                fn(text)
                all_t.append(time.perf_counter() - t)
                r1 = resource.getrusage(resource.RUSAGE_SELF)
                flt.append(r1.ru_minflt - r0.ru_minflt)
                sys_t.append(r1.ru_stime - r0.ru_stime)
            cap, one_t = capacity(
                lambda c: [sys.executable, __file__, "--worker", path, name, str(c), str(repeats)], cpus, repeats)
            cap_med = sorted(cap)[len(cap) // 2]
            print(f"{name}")
            print(f"  all cores, one call          s {mmm(all_t)}   page faults {mmm(flt, '{:.0f}')}   sys s {mmm(sys_t)}")
            print(f"  one-thread copy, one call    s {mmm(one_t)}")
            print(f"  capacity ({len(cpus)} copies)  calls/s {mmm(cap, '{:.1f}')}")
            print(f"  all cores               calls/s {mmm([1 / t for t in all_t], '{:.1f}')}")
            print(f"  share of capacity              {mmm([1 / t / cap_med for t in all_t])}")
    finally:
        os.unlink(path)


if __name__ == "__main__":
    main()
