"""verify_batch from several Python threads at once, and a pure-Python thread beside them.

Four threads call verify_batch on the same 64 edited copies of a real 100-layer plan (each
thread with its own candidate order); their verdicts must equal sequential calls. A fifth
thread only counts in Python. Because verify_batch releases the interpreter lock while it
denotes, the counter keeps running during the calls; as a contrast the same four threads
then check the candidates one by one with material_fingerprint, which keeps the lock.

Run:  PYTHONPATH=<dir holding _vesk> python bench/verify_threads.py [file.gcode]
"""
import bisect
import json
import os
import pathlib
import statistics
import sys
import threading
import time

import _vesk

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "scripts"))
from corpus import CORPUS  # noqa: E402
SAMPLE = HERE.parent / "tests" / "data" / "cura-2.3-puzzle.gcode"


def source():
    if len(sys.argv) > 1:
        return pathlib.Path(sys.argv[1])
    f = CORPUS / "dialect-a-prusaslicer-2.6-benchy.gcode"
    return f if f.is_file() else SAMPLE


def batch(path, n=64, layers=100):
    plan = json.loads(_vesk.parse_gcode(path.read_text(errors="surrogateescape"))[0])
    plan["layers"] = plan["layers"][:layers]
    reference = json.dumps(plan)
    candidates = []
    for k in range(n):
        h = _vesk.Program.from_json(reference)
        for step in range(k % 4):
            h.apply_sampled(k * 7919 + step)
        text = h.to_json()
        if k % 3 == 2:  # one extrusion shifted by a cell
            doc = json.loads(text)
            layer = doc["layers"][(k * 31) % len(doc["layers"])]
            tp = next((t for t in layer["toolpaths"] if t["kind"] != "Travel"), None)
            if tp:
                for pt in tp["path"]["points"]:
                    pt["x"] += 200
            text = json.dumps(doc)
        candidates.append(text)
    return reference, candidates


class Counter(threading.Thread):
    """Counts in pure Python; samples (time, count) every 2**14 steps."""

    def __init__(self):
        super().__init__(daemon=True)
        self.samples = []
        self.stop = False

    def run(self):
        n = 0
        while not self.stop:
            n += 1
            if n & 0x3FFF == 0:
                self.samples.append((time.perf_counter(), n))

    def progress(self, t0, t1, step=0.05):
        """Steps counted in each interval of `step` seconds between t0 and t1 (by the last
        sample before each boundary), and the longest time without a sample."""
        times = [t for t, _ in self.samples]
        counts = [n for _, n in self.samples]

        def at(t):
            i = bisect.bisect_right(times, t)
            return counts[i - 1] if i else 0

        edges = [t0 + k * step for k in range(int((t1 - t0) / step) + 1)]
        per = [at(b) - at(a) for a, b in zip(edges, edges[1:])] or [0]
        inside = [t0] + [t for t in times if t0 <= t <= t1] + [t1]
        gap = max(b - a for a, b in zip(inside, inside[1:]))
        return per, gap


def run_threads(work, k=4):
    results, errors = [None] * k, []
    start = threading.Barrier(k + 1)

    def body(i):
        try:
            start.wait()
            results[i] = work(i)
        except BaseException as e:
            errors.append(e)

    threads = [threading.Thread(target=body, args=(i,)) for i in range(k)]
    for t in threads:
        t.start()
    start.wait()
    t0 = time.perf_counter()
    for t in threads:
        t.join()
    t1 = time.perf_counter()
    if errors:
        raise errors[0]
    return results, t0, t1


def mmm(values, fmt="{:.3f}"):
    s = sorted(values)
    return "min " + fmt.format(s[0]) + "  median " + fmt.format(statistics.median(s)) + "  max " + fmt.format(s[-1])


def main():
    path = source()
    reference, candidates = batch(path)
    orders = [candidates[i * 16:] + candidates[:i * 16] for i in range(4)]
    reps = int(os.environ.get("VESK_REPS", "5"))
    print(f"{len(candidates)} candidates of {path.name} (100 layers), 4 threads x {reps} calls each")

    t = time.perf_counter()
    sequential = [_vesk.verify_batch(o, reference) for o in orders]
    seq_time = time.perf_counter() - t
    print(f"sequential, the 4 orders one after another: {seq_time:.3f} s; "
          f"{sum(sequential[0])} true, {len(candidates) - sum(sequential[0])} false per call")

    counter = Counter()
    counter.start()
    time.sleep(1.0)
    idle_t1 = time.perf_counter()
    idle, _ = counter.progress(idle_t1 - 0.8, idle_t1)

    walls = []
    agree = True
    for _ in range(reps):
        results, t0, t1 = run_threads(lambda i: _vesk.verify_batch(orders[i], reference))
        agree &= results == sequential
        walls.append(t1 - t0)
    during, gap = counter.progress(t0, t1)

    fp_ref = _vesk.material_fingerprint(reference)
    results, g0, g1 = run_threads(lambda i: [_vesk.material_fingerprint(c) == fp_ref for c in orders[i]])
    held, held_gap = counter.progress(g0, g1)
    agree_fp = results == sequential
    counter.stop = True

    print(f"verdicts of 4 concurrent threads equal the sequential ones: {agree} ({reps} rounds)")
    print(f"one-by-one fingerprints under the lock agree as well: {agree_fp}")
    print(f"wall time of a round of 4 concurrent calls: {mmm(walls)} s "
          f"(sequential 4 calls {seq_time:.3f} s)")
    print("pure-Python counter, steps per 50 ms:")
    print(f"  alone                              {mmm(idle, '{:.0f}')}")
    print(f"  beside 4 x verify_batch (last round) {mmm(during, '{:.0f}')}, longest pause {gap * 1e3:.1f} ms")
    print(f"  beside 4 x material_fingerprint    {mmm(held, '{:.0f}')}, longest pause {held_gap * 1e3:.1f} ms"
          f" ({g1 - g0:.2f} s)")
    ok = agree and agree_fp
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
