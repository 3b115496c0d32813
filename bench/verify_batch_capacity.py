"""verify_batch through the Python API: all cores in one call against the machine's capacity.

Capacity is N independent one-thread copies of the same call: N processes, each pinned to
its own core (the pool then has one thread), running at once; their calls per second add
up. Beside it, in the same run, one process with every core makes the same call. The share
is the all-cores rate divided by the capacity. Then a pure-Python counter thread runs
beside the all-cores call: its pace there over its pace alone is the figure for "another
thread keeps its pace", and beside as many threads of work that holds no lock at all (the
most any all-cores call can leave it). getrusage gives the sys time and page faults of the all-cores call.

Run:  PYTHONPATH=<dir holding _vesk> python bench/verify_batch_capacity.py [file.gcode] [--repeats R]
"""
import hashlib
import json
import os
import pathlib
import resource
import statistics
import sys
import tempfile
import threading
import time

import _vesk

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import verify_threads  # noqa: E402
from capacity import capacity, mmm, pace, serve  # noqa: E402


def call(doc):
    return _vesk.verify_batch(doc["candidates"], doc["reference"])


def worker(path, cpu, repeats):
    doc = json.loads(pathlib.Path(path).read_text())
    serve(cpu, lambda: call(doc), repeats)


def busy(seconds, n):
    """n threads of work that holds no lock (hashing a large buffer) for about `seconds`: what
    any all-cores call leaves a Python thread, whatever it does with the interpreter lock."""
    data = os.urandom(1 << 22)
    stop = time.perf_counter() + seconds

    def work():
        while time.perf_counter() < stop:
            hashlib.sha256(data).digest()

    threads = [threading.Thread(target=work) for _ in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def main():
    args = sys.argv[1:]
    if args and args[0] == "--worker":
        worker(args[1], int(args[2]), int(args[3]))
        return
    repeats = 5
    if "--repeats" in args:
        i = args.index("--repeats")
        repeats = int(args[i + 1])
        del args[i:i + 2]
    sys.argv = [sys.argv[0]] + args
    src = verify_threads.source()
    reference, candidates = verify_threads.batch(src)
    doc = {"reference": reference, "candidates": candidates}
    mb = (len(reference) + sum(map(len, candidates))) / 1e6
    cpus = sorted(os.sched_getaffinity(0))
    print(f"{src.name}: {len(candidates)} candidates, {mb:.0f} MB of JSON, {len(cpus)} cores, "
          f"{repeats} repeats (min/median/max)")
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(doc, f)
        path = f.name
    try:
        want = call(doc)
        all_t, ru_sys, ru_flt, cap_rates = [], [], [], []
        for _ in range(repeats):
            r0 = resource.getrusage(resource.RUSAGE_SELF)
            t = time.perf_counter()
            assert call(doc) == want
            all_t.append(time.perf_counter() - t)
            r1 = resource.getrusage(resource.RUSAGE_SELF)
            ru_sys.append(r1.ru_stime - r0.ru_stime)
            ru_flt.append(r1.ru_minflt - r0.ru_minflt)
        cap_rates, one_t = capacity(lambda c: [sys.executable, __file__, "--worker", path, str(c), str(repeats)],
                                     cpus, repeats)
        alone = [pace(None, 0.5) for _ in range(repeats)]
        beside = [pace(lambda: call(doc)) for _ in range(repeats)]
        t_med = statistics.median(all_t)
        beside_busy = [pace(lambda: busy(t_med, len(cpus))) for _ in range(repeats)]
    finally:
        os.unlink(path)
    all_rate = [1.0 / t for t in all_t]
    cap_med = statistics.median(cap_rates)
    print(f"all cores, one call           s      {mmm(all_t)}   sys s {mmm(ru_sys)}   minor faults {mmm(ru_flt, '{:.0f}')}")
    print(f"one-thread copy, one call     s      {mmm(one_t)}")
    print(f"capacity ({len(cpus)} copies)        calls/s {mmm(cap_rates)}")
    print(f"all cores                     calls/s {mmm(all_rate)}")
    print(f"share of capacity                    {mmm([r / cap_med for r in all_rate])}")
    a = statistics.median(alone)
    print(f"Python thread beside the call, pace  {mmm([b / a for b in beside])} of its pace alone")
    print(f"  beside {len(cpus)} threads of lock-free work   {mmm([b / a for b in beside_busy])} (what any all-cores work leaves it)")


if __name__ == "__main__":
    main()
