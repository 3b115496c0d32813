"""`vesk optimize` over every slicer file of the corpus: the module's travel distance of the
file, of the rewrite after the nearest-neighbour order alone and after the local search, the
share saved, the print time before and after under the file's own machine (the machine model of
`vesk time`), and the time of the rewrite and of its checks (min / median / max of repeats).

    .venv/bin/python bench/optimize_corpus.py [--repeats N] [--reorder-roles] [corpus_dir]

Every row's material checks are run; a row whose checks fail says so.
"""
import argparse
import pathlib
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "scripts"))
from corpus import CORPUS  # noqa: E402

from vesk import _machine  # noqa: E402
from vesk import optimize as vopt  # noqa: E402
from vesk.cli import _machine_time_s  # noqa: E402


def timed(fn, repeats):
    out, times = None, []
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return out, times


def mmm(times):
    return f"{min(times):.2f}/{statistics.median(times):.2f}/{max(times):.2f}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("corpus", nargs="?", default=str(CORPUS))
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--reorder-roles", action="store_true")
    args = ap.parse_args()
    files = sorted(pathlib.Path(args.corpus).glob("*.gcode"))
    if not files:
        sys.exit(f"no G-code under {args.corpus}")
    print(f"{'file':48} {'travel m':>9} {'NN m':>9} {'search m':>9} {'saved':>6} {'layers':>9} "
          f"{'machine min':>17} {'rewrite s (min/med/max)':>24} {'checks s':>16}  material")
    for f in files:
        text = f.read_text(encoding="utf-8", errors="surrogateescape")
        try:
            nn = vopt.rewrite(text, reorder_roles=args.reorder_roles, search=False)
            rw, t_rw = timed(lambda: vopt.rewrite(text, reorder_roles=args.reorder_roles), args.repeats)
        except vopt.OptimizeError as e:
            print(f"{f.name[:48]:48} skipped: {e}")
            continue
        if not rw.plan_json or '"toolpaths"' not in rw.plan_json:
            print(f"{f.name[:48]:48} skipped: deposits nothing")
            continue
        (checks, a, b), t_ck = timed(lambda: vopt.check(rw.plan_json, rw.text, 200), args.repeats)
        _, _, nb = vopt.check(nn.plan_json, nn.text, 200)
        before, after_nn, after = a.travel_distance_um() / 1e6, nb.travel_distance_um() / 1e6, \
            b.travel_distance_um() / 1e6
        same_lines = vopt.diff_lines(text, rw.text)
        same_filament = abs(vopt.filament(text) - vopt.filament(rw.text)) <= 1e-3
        failed = [c.name for c in checks if not c.ok] + ([] if same_lines else ["other lines"]) + \
            ([] if same_filament else ["filament"])
        saved = 100 * (before - after) / before if before > 0 else 0.0
        machine = _machine.from_gcode(text)
        t0, t1 = _machine_time_s(text, machine) / 60, _machine_time_s(rw.text, machine) / 60
        print(f"{f.name[:48]:48} {before:9.2f} {after_nn:9.2f} {after:9.2f} {saved:5.1f}% "
              f"{rw.layers_changed:4}/{rw.layers_total:<4} {t0:8.2f}>{t1:8.2f} {mmm(t_rw):>24} {mmm(t_ck):>16}  "
              f"{'identical' if not failed else 'DIFFERS: ' + ', '.join(failed)}")


if __name__ == "__main__":
    main()
