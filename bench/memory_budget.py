"""Peak memory, time and outcome of calls that denote at fine resolutions, each in a fresh
child process (so that one peak does not hide another), all cores.

    python bench/memory_budget.py [--as-gib 14] [--timeout 600] [--corpus] [--cases]
                                  [--calls fingerprint,verify] [--only NAME]

--corpus: every corpus file at 1 and 2 um with material_fingerprint (cells hashed as they
come out, no cell set kept) and verify_gcode (whole occupancies and deposits held).
--cases: the hostile cases: the puzzle at 1 and 2 um, a plan of many short segments at
1 um, two dots 15 and 150 m apart as a dense raster, a sequence claiming 2^62 items for
verify_batch, a rotation bound near 2^62, voxels at 20 um.
Each child runs under an address-space limit (--as-gib, a safety net for a shared
machine; 0 for none). Prints one row per call: outcome (result, or the exception's type
and message), peak resident set (the child's maximum) and wall time. Run it with
PYTHONPATH set to the build to measure (the module found first is the one measured).
"""
import argparse
import os
import pathlib
import subprocess
import sys
import textwrap
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
CORPUS = pathlib.Path(os.environ.get("VESK_CORPUS") or next(
    (p for p in (ROOT.parent / "shared" / "corpus" / "gcode", ROOT.parent.parent / "shared" / "corpus" / "gcode")
     if p.is_dir()), ROOT.parent / "shared" / "corpus" / "gcode"))

PRELUDE = """
import resource, sys, json
lim = {as_bytes}
if lim:
    resource.setrlimit(resource.RLIMIT_AS, (lim, lim))
import _vesk
def run():
{body}
try:
    out = repr(run())
    if len(out) > 80:
        out = out[:77] + "..."
except BaseException as e:
    out = f"{{type(e).__name__}}: {{e}}"
print(out)
"""


def peak_of(body, as_gib, timeout):
    # A separate runner per case, so that RUSAGE_CHILDREN's maximum is this child's.
    code = textwrap.dedent(f"""
        import resource, subprocess, sys, time, json
        start = time.perf_counter()
        p = subprocess.run([sys.executable, "-c", {PRELUDE.format(as_bytes=int(as_gib * 2**30), body=textwrap.indent(textwrap.dedent(body).strip(), "    "))!r}],
                           capture_output=True, text=True, timeout={timeout})
        wall = time.perf_counter() - start
        peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 2**20
        lines = (p.stdout.strip().splitlines() or [p.stderr.strip()[-300:]])
        print(json.dumps([p.returncode, lines[-1], peak, wall]))
    """)
    try:
        r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout + 30)
        import json
        return json.loads(r.stdout.strip().splitlines()[-1])
    except Exception as e:  # the runner itself timed out
        return [None, f"timeout ({e.__class__.__name__})", float("nan"), float("nan")]


def row(name, res):
    status, line, peak, wall = res
    print(f"{name:58s} exit {status!s:>4}  peak {peak:6.2f} GiB  {wall:7.1f} s  {line[:160]}", flush=True)


CASES = {
    "verify_gcode(cura-2.3-puzzle, 1)":
        "return json.loads(_vesk.verify_gcode(open({puzzle!r}).read(), 1))['translation_invariant']",
    "material_fingerprint(puzzle plan, 1)":
        "p, _ = _vesk.parse_gcode(open({puzzle!r}).read()); return _vesk.material_fingerprint(p, 1)",
    "occupancy(puzzle plan, 2)":
        "p, _ = _vesk.parse_gcode(open({puzzle!r}).read()); return len(_vesk.occupancy(p, 2))",
    "many short segments, one layer, occupancy at 1 um":
        "pts = ','.join(f'[{{x}},{{(x * 7919) % 30000}}]' for x in range(0, 30000, 3));"
        " p = '{{\"layers\": [[200, [[{{\"Extrude\": \"Infill\"}}, [[' + pts + ']], 400]]]]}}';"
        " return len(_vesk.occupancy(p, 1))",
    "occupancy_grid, two dots 15 m apart, 200 um":
        "p = json.dumps({{'layers': [[0, [[{{'Extrude': 'Infill'}}, [[[0, 0]]], 0], [{{'Extrude': 'Infill'}}, [[[15_000_000, 15_000_000]]], 0]]]]}});"
        " return len(_vesk.occupancy_grid(p, 0, 200)[4])",
    "occupancy_grid, two dots 150 m apart, 200 um":
        "p = json.dumps({{'layers': [[0, [[{{'Extrude': 'Infill'}}, [[[0, 0]]], 0], [{{'Extrude': 'Infill'}}, [[[150_000_000, 150_000_000]]], 0]]]]}});"
        " return len(_vesk.occupancy_grid(p, 0, 200)[4])",
    "verify_batch, __len__ 2^62":
        "S = type('S', (), {{'__len__': lambda self: 2**62, '__getitem__': lambda self, k: '{{\"layers\": []}}'}});"
        " return _vesk.verify_batch(S(), '{{\"layers\": []}}')",
    "compare_rotated(A, A, 0) at 2^62":
        "a = json.dumps([[2**62, 2**62, 2**62], [2**62 + 1, 2**62, 2**62]]); return _vesk.compare_rotated(a, a, 0.0)",
    "voxelize(puzzle plan, 20)":
        "p, _ = _vesk.parse_gcode(open({puzzle!r}).read()); return len(_vesk.voxelize(p, 20))",
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--as-gib", type=float, default=14.0)
    ap.add_argument("--timeout", type=int, default=600)
    ap.add_argument("--corpus", action="store_true")
    ap.add_argument("--cases", action="store_true")
    ap.add_argument("--only", default="", help="only cases or files whose name holds this")
    ap.add_argument("--calls", default="fingerprint,verify", help="corpus calls to run (fingerprint, verify)")
    args = ap.parse_args()
    puzzle = str(ROOT / "tests" / "data" / "cura-2.3-puzzle.gcode")
    if args.cases or not args.corpus:
        for name, body in CASES.items():
            if args.only and args.only not in name:
                continue
            row(name, peak_of(body.format(puzzle=puzzle), args.as_gib, args.timeout))
    if args.corpus:
        for f in sorted(CORPUS.glob("*.gcode")):
            if args.only and args.only not in f.name:
                continue
            for r in (1, 2):
                if "fingerprint" in args.calls:
                    row(f"{f.name[:40]} fingerprint {r} um",
                        peak_of(f"p, _ = _vesk.parse_gcode(open({str(f)!r}, errors='replace').read()); "
                                f"return _vesk.material_fingerprint(p, {r})", args.as_gib, args.timeout))
                if "verify" not in args.calls:
                    continue
                row(f"{f.name[:40]} verify_gcode {r} um",
                    peak_of(f"return json.loads(_vesk.verify_gcode(open({str(f)!r}, errors='replace').read(), {r}))"
                            "['translation_invariant']", args.as_gib, args.timeout))


if __name__ == "__main__":
    main()
