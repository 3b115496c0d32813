"""`vesk optimize` over every slicer file of the corpus: the module's travel distance of the
file, of the rewrite after the nearest-neighbour order alone and after the local search, the
share saved, and the time of the rewrite and of its checks (min / median / max of repeats).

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

from vesk import optimize as vopt  # noqa: E402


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
          f"{'rewrite s (min/med/max)':>24} {'checks s':>16}  material")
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
        ok = all(c.ok for c in checks) and vopt.diff_lines(text, rw.text)
        saved = 100 * (before - after) / before if before > 0 else 0.0
        print(f"{f.name[:48]:48} {before:9.2f} {after_nn:9.2f} {after:9.2f} {saved:5.1f}% "
              f"{rw.layers_changed:4}/{rw.layers_total:<4} {mmm(t_rw):>24} {mmm(t_ck):>16}  "
              f"{'identical' if ok else 'DIFFERS: ' + ', '.join(c.name for c in checks if not c.ok)}")


if __name__ == "__main__":
    main()
