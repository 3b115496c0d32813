"""Two builds of _vesk timed side by side on the hot paths, in one run.

Each build runs in a worker process of its own interpreter (so both can be loaded at once);
the workers take turns, operation by operation and repeat by repeat, so that load on the
machine falls on both alike. Prints min / median / max seconds per operation and the ratio
of medians (B / A).

    python bench/builds_side_by_side.py A_PYTHON B_PYTHON [--repeats 15] [--gcode FILE]
        [--resolution 100]

A_PYTHON and B_PYTHON are interpreters that import _vesk (for instance two checkouts'
.venv/bin/python). Without --gcode the largest corpus file is used.
"""

from __future__ import annotations

import argparse
import json
import pathlib
import statistics
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "scripts"))
import corpus  # noqa: E402

# Run inside each worker: reads one operation name a line, answers with its seconds.
WORKER = r"""
import json, sys, time
import _vesk
gcode = open(sys.argv[1], encoding="utf-8", errors="replace").read()
plan, _ = _vesk.parse_gcode(gcode)
fine = int(sys.argv[2])
handle = _vesk.Program.from_json(plan, fine)
handle.fingerprint()
middle = len(json.loads(plan)["layers"]) // 2
ops = {
    "parse_gcode": lambda: _vesk.parse_gcode(gcode),
    "occupancy (denote + JSON)": lambda: _vesk.occupancy(plan, fine),
    "material_fingerprint": lambda: _vesk.material_fingerprint(plan, fine),
    "Program.from_json": lambda: _vesk.Program.from_json(plan, fine),
    "Program.to_json": lambda: handle.to_json(),
    "Program.occupancy (cached, JSON)": lambda: handle.occupancy(),
    "Program.fingerprint (one dirty layer)": lambda: (handle.mark_dirty(middle), handle.fingerprint()),
}
print(json.dumps(list(ops)), flush=True)
for line in sys.stdin:
    name = line.strip()
    t0 = time.perf_counter()
    ops[name]()
    print(time.perf_counter() - t0, flush=True)
"""


def start(python: str, gcode: pathlib.Path, resolution: int) -> tuple[subprocess.Popen[str], list[str]]:
    p = subprocess.Popen([python, "-c", WORKER, str(gcode), str(resolution)], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, text=True)
    assert p.stdout is not None
    return p, json.loads(p.stdout.readline())


def ask(p: subprocess.Popen[str], name: str) -> float:
    assert p.stdin is not None and p.stdout is not None
    p.stdin.write(name + "\n")
    p.stdin.flush()
    return float(p.stdout.readline())


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("a_python")
    ap.add_argument("b_python")
    ap.add_argument("--repeats", type=int, default=15)
    ap.add_argument("--gcode", type=pathlib.Path, default=None)
    ap.add_argument("--resolution", type=int, default=100)
    args = ap.parse_args()
    gcode = args.gcode or corpus.largest()
    if gcode is None:
        sys.exit("no G-code: pass --gcode")
    a, ops = start(args.a_python, gcode, args.resolution)
    b, ops_b = start(args.b_python, gcode, args.resolution)
    if ops != ops_b:
        sys.exit("the two workers offer different operations")
    times: dict[str, tuple[list[float], list[float]]] = {op: ([], []) for op in ops}
    for op in ops:  # warm-up
        ask(a, op)
        ask(b, op)
    for k in range(args.repeats):
        for op in ops:
            first, second = (a, b) if k % 2 == 0 else (b, a)
            t1, t2 = ask(first, op), ask(second, op)
            ta, tb = (t1, t2) if k % 2 == 0 else (t2, t1)
            times[op][0].append(ta)
            times[op][1].append(tb)
    for p in (a, b):
        assert p.stdin is not None
        p.stdin.close()
        p.wait()
    print(f"{gcode.name} at {args.resolution} um, {args.repeats} repeats, seconds min / median / max")
    print(f"{'operation':40} {'A':>26} {'B':>26} {'B/A':>6}")
    for op, (ta, tb) in times.items():
        fa = f"{min(ta):.4f} {statistics.median(ta):.4f} {max(ta):.4f}"
        fb = f"{min(tb):.4f} {statistics.median(tb):.4f} {max(tb):.4f}"
        print(f"{op:40} {fa:>26} {fb:>26} {statistics.median(tb) / statistics.median(ta):6.3f}")


if __name__ == "__main__":
    main()
