"""Leak check: repeats every good and bad call of every registered function and Program
method, then checks that resident memory, traced Python allocations and live object counts
stay flat. Not a test: run it by hand or from CI's nightly jobs.

    python scripts/leakcheck.py [--calls 100000] [--only NAME ...]

The calls come from tests/call_table.py. A function or method the module registers but the
table does not know is listed as not covered (and fails the run), never skipped silently.
Per call: a warm-up of calls/10, then the measured run; growth is compared between the
first and second half of the measured run, so that one-off caches and allocator warm-up do
not count. With a debug interpreter (sys.gettotalrefcount) reference totals are checked too.
"""
import argparse
import gc
import os
import pathlib
import sys
import time
import tracemalloc

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

import _vesk  # noqa: E402
import call_table  # noqa: E402

PAGE = os.sysconf("SC_PAGE_SIZE")
# Allowed growth over the second half of a run: a leak of one byte per call shows as 50 kB
# per 10^5 calls, well above the noise of the allocator at these sizes.
RSS_SLACK = 4 << 20
TRACED_SLACK = 64 << 10
OBJECT_SLACK = 100


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def snapshot():
    gc.collect()
    refs = sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else 0
    return rss(), tracemalloc.get_traced_memory()[0], len(gc.get_objects()), refs


def repeat(call, n):
    label, fn, exc = call
    if exc is None:
        for _ in range(n):
            fn()
    else:
        for _ in range(n):
            try:
                fn()
            except exc:
                pass
            else:
                raise AssertionError(f"{label}: expected {exc}")


def check(call, n):
    # Heavy calls (whole reports, G-code) are repeated less, scaled by their cost.
    t = time.perf_counter()
    repeat(call, 10)
    per_call = (time.perf_counter() - t) / 10
    n = max(1000, min(n, int(60 / max(per_call, 1e-9))))
    repeat(call, n // 10)
    half = n // 2
    s0 = snapshot()
    repeat(call, half)
    s1 = snapshot()
    repeat(call, n - half)
    s2 = snapshot()
    d_rss, d_traced, d_objs, d_refs = (b - a for a, b in zip(s1, s2))
    ok = d_rss <= RSS_SLACK and d_traced <= TRACED_SLACK and d_objs <= OBJECT_SLACK and (
        not hasattr(sys, "gettotalrefcount") or d_refs <= OBJECT_SLACK)
    return ok, n, d_rss, d_traced, d_objs, d_refs


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--calls", type=int, default=100_000)
    ap.add_argument("--only", nargs="*", default=None, help="labels starting with these names")
    args = ap.parse_args()

    tracemalloc.start()
    calls, uncovered = call_table.plan_calls(_vesk)
    if args.only:
        calls = [c for c in calls if any(c[0].startswith(o) for o in args.only)]
    start_rss = rss()
    failures = 0
    print(f"{'call':34} {'calls':>8} {'rss':>10} {'traced':>9} {'objects':>8}  verdict")
    for call in calls:
        try:
            ok, n, d_rss, d_traced, d_objs, d_refs = check(call, args.calls)
        except Exception as e:  # noqa: BLE001 - a wrong outcome is reported, the run goes on
            failures += 1
            print(f"{call[0]:34} {'':8} {'':10} {'':9} {'':8}  ERROR {type(e).__name__}: {e}")
            continue
        failures += not ok
        refs = f" refs {d_refs:+d}" if hasattr(sys, "gettotalrefcount") else ""
        print(f"{call[0]:34} {n:8d} {d_rss / 1024:+9.0f}k {d_traced:+9d} {d_objs:+8d}  "
              f"{'ok' if ok else 'GROWS'}{refs}", flush=True)
    print(f"\n{len(calls)} calls checked; RSS {start_rss >> 20} MB at start, {rss() >> 20} MB at end")
    if uncovered:
        print("not covered (registered, but not in tests/call_table.py): " + ", ".join(uncovered))
    print("result: " + ("ok" if not failures and not uncovered else f"{failures} growing or failing"))
    return 1 if failures or uncovered else 0


if __name__ == "__main__":
    sys.exit(main())
