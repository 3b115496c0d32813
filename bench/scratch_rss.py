"""The denotation's per-thread scratch is capped: after one huge call, small calls leave the
process's resident memory back near where it was.

    PYTHONPATH=build/dev/python python bench/scratch_rss.py

Prints the resident set (from /proc/self/statm) before, right after each huge call and
after a run of small calls, on one thread and on all threads, and exits with status 1 when
the memory is not returned (more than 64 MiB per thread above the baseline, the cap).
"""
import json
import os
import resource
import sys

PAGE = os.sysconf("SC_PAGE_SIZE")


def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE / 2**20


def plan(layers):
    return json.dumps({"layers": [
        {"z_um": z, "toolpaths": [{"kind": {"Extrude": "Perimeter"}, "path": {"points": [{"x": x, "y": y} for x, y in pts]},
                                   "width_um": w} for pts, w in tps]} for z, tps in layers]})


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "one":
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    import _vesk
    threads = len(os.sched_getaffinity(0))
    small = plan([(200 * k, [([(0, 0), (20_000, 3_000), (5_000, 9_000)], 450)]) for k in range(1, 60)])
    huge = {
        # Two far-apart beads on a 1 um grid: the box is far too sparse for tiles, so every
        # covered cell (duplicates too) goes through the list: some 300 MB.
        "list": plan([(200 * k, [([(0, 0), (50_000, 0)], 400), ([(10**10, 10**10)], 0)]) for k in range(1, threads + 1)]),
        # A dense 40 x 40 mm square of beads on a 1 um grid: tiles over 1.6e9 cells, 200 MB.
        "tiles": plan([(200 * k, [([(0, y), (40_000, y)], 450) for y in range(0, 40_000, 400)]) for k in range(1, threads + 1)]),
    }
    for _ in range(3):
        _vesk.material_fingerprint(small, 20)
        _vesk.occupancy(small, 50)
    base = rss_mib()
    print(f"{threads} thread(s); baseline after small calls {base:.0f} MiB")
    worst = 0.0
    for name, p in huge.items():
        _vesk.material_fingerprint(p, 1)
        after_huge = rss_mib()
        for _ in range(20):
            _vesk.material_fingerprint(small, 20)
            _vesk.occupancy(small, 50)
        settled = rss_mib()
        worst = max(worst, settled - base)
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        print(f"  huge call ({name}): peak so far {peak:.0f} MiB, {after_huge:.0f} MiB right after, "
              f"{settled:.0f} MiB after 20 small calls")
    limit = 64 * threads + 32
    print(f"  worst rise over the baseline: {worst:.0f} MiB (limit {limit} MiB)")
    sys.exit(0 if worst <= limit else 1)


if __name__ == "__main__":
    main()
