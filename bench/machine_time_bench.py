"""The machine model of print time beside the parser, and beside the slicers' own estimates.

    .venv/bin/python bench/machine_time_bench.py [--repeat 15] [--file F ...] [--no-table]

Cost: on the same text in one process, `_vesk.parse_gcode` and `vesk._native.machine_time`
alternate `--repeat` times; min/median/max in milliseconds per file and the model's median
as a share of the parser's.

Agreement: per file, the slicer's estimate (the comment it writes), the machine model (and,
where the file carries elapsed-time marks, the median over layers of the model's time over the
slicer's between consecutive marks) and the nominal model on the file's machine as `vesk time` takes it, and which of the model's
settings the file stated (command or comment) rather than the profile.
"""
import argparse
import json
import pathlib
import re
import statistics
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "scripts"))
from corpus import BUNDLED, corpus_files  # noqa: E402

import _vesk  # noqa: E402
from vesk import _machine, _native  # noqa: E402

sys.path.insert(0, str(ROOT / "tests"))
from test_machine_time import _layer_ratios, estimate  # noqa: E402


def ms(fn, *args):
    t = time.perf_counter()
    fn(*args)
    return (time.perf_counter() - t) * 1000.0


def fmt(s):
    s = int(round(s))
    return f"{s // 3600}:{s % 3600 // 60:02d}:{s % 60:02d}"


def cost(files, repeat):
    print("| file | MB | parse_gcode ms (min / median / max) | machine_time ms (min / median / max) | share |")
    print("|---|---|---|---|---|")
    shares = []
    for path in files:
        text = path.read_text(encoding="utf-8", errors="surrogateescape")
        parse, model = [], []
        for _ in range(repeat):
            parse.append(ms(_vesk.parse_gcode, text))
            model.append(ms(_native.machine_time, text, 1500.0, 0.05))
        share = statistics.median(model) / statistics.median(parse)
        shares.append(share)
        cells = [f"{min(x):.1f} / {statistics.median(x):.1f} / {max(x):.1f}" for x in (parse, model)]
        print(f"| {path.name} | {len(text) / 1e6:.1f} | {cells[0]} | {cells[1]} | {share:.2f} |")
    print(f"\nmachine_time / parse_gcode, median over files: {statistics.median(shares):.2f} "
          f"(min {min(shares):.2f}, max {max(shares):.2f})\n")


def table(files):
    print("| file | slicer estimate | machine model | error | per layer | nominal model | error | corners | from the file |")
    print("|---|---|---|---|---|---|---|---|---|")
    errors = []
    for path in files:
        text = path.read_text(encoding="utf-8", errors="surrogateescape").replace("\r\n", "\n")
        est = estimate(text)
        machine = _machine.from_gcode(text)
        p = machine.profile
        r = json.loads(_native.machine_time(text, float(p["acceleration_mm_s2"]), float(p["junction_deviation_mm"])))
        nominal = json.loads(_vesk.print_time(_vesk.parse_gcode(text)[0], machine.json_text()))["total_s"]
        stated = sorted({re.sub(r" \(.*", "", s["source"]) for s in r["settings"]
                         if s["source"] not in ("none", "profile", "assumed", "firmware default")})
        t = r["total_s"]
        if est:
            errors.append(abs(t / est - 1))
        e1 = f"{100 * (t / est - 1):+.1f} %" if est else "-"
        e2 = f"{100 * (nominal / est - 1):+.1f} %" if est else "-"
        # The model's time over the slicer's between consecutive elapsed-time marks, median.
        ratios = _layer_ratios(r["elapsed_marks"])
        layer = f"{statistics.median(ratios):.3f}" if ratios else "-"
        print(f"| {path.name} | {fmt(est) if est else '-'} | {fmt(t)} | {e1} | {layer} | {fmt(nominal)} | {e2} | "
              f"{r['corner_rule']} | {', '.join(stated) or 'nothing'} |")
    if errors:
        print(f"\nmedian |error| of the machine model: {100 * statistics.median(errors):.1f} % over "
              f"{len(errors)} files with an estimate; worst {100 * max(errors):.1f} %")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=15)
    ap.add_argument("--file", action="append", type=pathlib.Path)
    ap.add_argument("--no-table", action="store_true")
    args = ap.parse_args()
    files = args.file or corpus_files() or [BUNDLED]
    cost(files, args.repeat)
    if not args.no_table:
        table(files)


if __name__ == "__main__":
    main()
