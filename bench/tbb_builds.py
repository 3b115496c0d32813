"""The hot paths through the module for several builds of `_vesk`, side by side in one run:
parse_gcode, occupancy (denote), material_fingerprint and verify_batch on a real slicer file.

Each build is a directory that holds an importable `_vesk` (a build tree's python/, an
unpacked wheel, a site-packages). Every round starts one fresh process per build, in an
order that rotates from round to round; a process warms up once, then times each operation
`--calls` times. Per build it prints the oneTBB library the process mapped and whether its
scalable allocator came along, then per operation min/median/max over all calls of all
rounds and the ratio of medians to the first build.

Run:  python bench/tbb_builds.py system=DIR pypi=DIR [--rounds 7] [--calls 5] [file.gcode]
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
CORPUS = pathlib.Path(os.environ.get("VESK_CORPUS", HERE.parent.parent / "shared" / "corpus" / "gcode"))
SAMPLE = HERE.parent / "tests" / "data" / "cura-2.3-puzzle.gcode"
OPS = ["parse", "denote", "fingerprint", "verify_batch"]

WORKER = r"""
import json, sys, time
import _vesk

path, calls, n_candidates = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
text = open(path, encoding="utf-8", errors="surrogateescape").read()
plan, _ = _vesk.parse_gcode(text)
candidates = []
for k in range(n_candidates):
    h = _vesk.Program.from_json(plan)
    for step in range(k % 4):
        h.apply_sampled(k * 7919 + step)
    candidates.append(h.to_json())
ops = {
    "parse": lambda: _vesk.parse_gcode(text),
    "denote": lambda: _vesk.occupancy(plan, 200),
    "fingerprint": lambda: _vesk.material_fingerprint(plan, 200),
    "verify_batch": lambda: _vesk.verify_batch(candidates, plan),
}
times = {}
for name, op in ops.items():
    op()
    samples = []
    for _ in range(calls):
        t = time.perf_counter()
        op()
        samples.append(time.perf_counter() - t)
    times[name] = samples
maps = sorted({line.split()[-1] for line in open("/proc/self/maps") if "libtbb" in line})
print(json.dumps({"module": _vesk.__file__, "tbb": maps, "times": times}))
"""


def source(arg):
    if arg:
        return pathlib.Path(arg)
    f = CORPUS / "dialect-a-prusaslicer-2.6-benchy.gcode"
    return f if f.is_file() else SAMPLE


def run_one(directory, path, calls, n_candidates):
    env = dict(os.environ, PYTHONPATH=str(directory))
    p = subprocess.run([sys.executable, "-c", WORKER, str(path), str(calls), str(n_candidates)],
                       env=env, capture_output=True, text=True, check=False)
    if p.returncode != 0:
        raise SystemExit(f"{directory}: worker failed:\n{p.stderr.strip()}")
    return json.loads(p.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("builds", nargs="+", help="NAME=DIR, the first is the baseline")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--calls", type=int, default=5)
    ap.add_argument("--candidates", type=int, default=16)
    ap.add_argument("--file", default=None)
    args = ap.parse_args()
    builds = []
    for spec in args.builds:
        name, sep, directory = spec.partition("=")
        if not sep or not pathlib.Path(directory).is_dir():
            raise SystemExit(f"expected NAME=DIR with an existing directory, got {spec!r}")
        builds.append((name, pathlib.Path(directory).resolve()))
    path = source(args.file)

    samples = {name: {op: [] for op in OPS} for name, _ in builds}
    info = {}
    for r in range(args.rounds):
        k = r % len(builds)
        for name, directory in builds[k:] + builds[:k]:
            out = run_one(directory, path, args.calls, args.candidates)
            info[name] = out
            for op in OPS:
                samples[name][op] += out["times"][op]

    print(f"{path.name}: {args.rounds} rounds x {args.calls} calls per operation and build, "
          f"verify_batch over {args.candidates} candidates; {os.cpu_count()} CPUs")
    for name, _ in builds:
        tbb = info[name]["tbb"]
        malloc = any("tbbmalloc" in m for m in tbb)
        lib = next((m for m in tbb if "tbbmalloc" not in m), "none")
        print(f"  {name:<10} {info[name]['module']}\n  {'':<10} oneTBB {lib}; scalable allocator "
              f"{'loaded' if malloc else 'not loaded'}")
    base = builds[0][0]
    print(f"\n{'operation':<14}{'build':<10}{'min ms':>10}{'median ms':>11}{'max ms':>10}  vs {base}")
    for op in OPS:
        ref = statistics.median(samples[base][op])
        for name, _ in builds:
            s = sorted(samples[name][op])
            med = statistics.median(s)
            print(f"{op:<14}{name:<10}{s[0] * 1e3:>10.2f}{med * 1e3:>11.2f}{s[-1] * 1e3:>10.2f}"
                  f"  {med / ref:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
