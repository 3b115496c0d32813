"""The heights audit beside the parser, on every corpus file.

    python bench/heights_vs_parse.py [--repeat 15] [--file F ...]

Times, on the same text in one process, `_vesk.parse_gcode` (plan and diagnostics JSON),
`vesk._native.heights_audit` (the audit's JSON) and `vesk.heights.audit` (the same, read
into records), and prints min/median/max in milliseconds per file and the audit's share of
the parser's median. The calls alternate, so drift of the machine touches both alike.
"""
import argparse
import os
import pathlib
import statistics
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "python"))
CORPUS = pathlib.Path(os.environ.get("VESK_CORPUS") or next(
    (p for p in (ROOT.parent / "shared" / "corpus" / "gcode", ROOT.parent.parent / "shared" / "corpus" / "gcode")
     if p.is_dir()), ROOT.parent / "shared" / "corpus" / "gcode"))

import _vesk  # noqa: E402
from vesk import _native, heights  # noqa: E402


def timed(fn, text):
    t = time.perf_counter()
    fn(text)
    return (time.perf_counter() - t) * 1000.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=15)
    ap.add_argument("--file", action="append", type=pathlib.Path)
    args = ap.parse_args()
    files = args.file or sorted(CORPUS.glob("*.gcode")) or [ROOT / "tests" / "data" / "cura-2.3-puzzle.gcode"]
    calls = [("parse_gcode", _vesk.parse_gcode), ("heights_audit", _native.heights_audit),
             ("heights.audit", heights.audit)]
    print(f"{'file':56} {'MB':>5}  " + "  ".join(f"{n + ' min/med/max ms':>30}" for n, _ in calls) + "  audit/parse")
    shares = []
    for path in files:
        text = path.read_text(encoding="utf-8", errors="surrogateescape")
        times = {n: [] for n, _ in calls}
        for n, fn in calls:  # warm caches and buffers once
            fn(text)
        for _ in range(args.repeat):
            for n, fn in calls:
                times[n].append(timed(fn, text))
        med = {n: statistics.median(v) for n, v in times.items()}
        share = med["heights_audit"] / med["parse_gcode"]
        shares.append(share)
        cells = "  ".join(f"{min(v):9.2f} {med[n]:9.2f} {max(v):9.2f}" + " " * 0 for n, v in times.items())
        print(f"{path.name[:56]:56} {len(text.encode('utf-8', 'surrogatepass')) / 1e6:5.2f}  {cells}  {share:10.2f}")
    print(f"audit/parse median share: min {min(shares):.2f}, median {statistics.median(shares):.2f}, "
          f"max {max(shares):.2f} over {len(shares)} files")


if __name__ == "__main__":
    main()
