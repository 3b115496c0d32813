"""What the capacity benches share: N independent one-thread copies of a call (the machine's
capacity for it), the pace a pure-Python thread keeps beside a call, min/median/max.

A bench runs itself as the copies: `capacity` starts one process per core with the bench's
own worker arguments, each pins itself to its core (the module's pool then has one thread)
and times the call in `serve`, after a start signal that all of them get at once.
"""
import json
import os
import statistics
import subprocess
import sys
import threading
import time


def serve(cpu, fn, repeats):
    """The worker side: pinned to `cpu`, warm, ready, then `repeats` timed calls as JSON."""
    os.sched_setaffinity(0, {cpu})
    fn()  # warm
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    sys.stdin.readline()
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    print(json.dumps(times))


def capacity(argv_for, cpus, repeats):
    """Calls per second of all copies together, repeat by repeat, and every copy's call times;
    argv_for(cpu) is the command line of the copy on that core."""
    procs = [subprocess.Popen(argv_for(c), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
             for c in cpus]
    for p in procs:
        assert p.stdout.readline().strip() == "ready"
    for p in procs:
        p.stdin.write("go\n")
        p.stdin.flush()
    per = [json.loads(p.communicate()[0]) for p in procs]
    return [sum(1.0 / t[k] for t in per) for k in range(repeats)], [x for t in per for x in t]


class Counter(threading.Thread):
    def __init__(self):
        super().__init__(daemon=True)
        self.n = 0
        self.stop = False

    def run(self):
        while not self.stop:
            self.n += 1


def pace(fn, seconds=None):
    """Counter steps per second while fn runs (or for `seconds` alone)."""
    c = Counter()
    c.start()
    time.sleep(0.05)
    n0, t0 = c.n, time.perf_counter()
    if fn:
        fn()
    else:
        time.sleep(seconds)
    n1, t1 = c.n, time.perf_counter()
    c.stop = True
    c.join()
    return (n1 - n0) / (t1 - t0)


def mmm(xs, fmt="{:.3f}"):
    return "/".join(fmt.format(v) for v in (min(xs), statistics.median(xs), max(xs)))
