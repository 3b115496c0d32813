"""The optimisation hot loop on a real sliced part: apply_sampled(seed) then fingerprint(),
against the naive loop that re-derives the fingerprint from JSON after every edit.

Run:  PYTHONPATH=<dir holding _vesk> python bench/handle_loop.py [file.gcode]
Defaults to the corpus file with the most layers (at least 100).
"""
import os
import pathlib
import sys
import time

import _vesk

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "scripts"))
from corpus import CORPUS  # noqa: E402


def pick_files():
    if len(sys.argv) > 1:
        return [pathlib.Path(a) for a in sys.argv[1:]]
    best = None
    for f in sorted(CORPUS.glob("*.gcode")):
        h = _vesk.Program.from_gcode(f.read_text(errors="replace"))
        if best is None or len(h) > best[0]:
            best = (len(h), f)
    # The tallest part, and a part with many toolpaths per layer.
    return [best[1], CORPUS / "dialect-a-prusaslicer-2.6-benchy.gcode"]


def timed(fn, min_seconds=1.0):
    n, start = 0, time.perf_counter()
    while True:
        fn(n)
        n += 1
        el = time.perf_counter() - start
        if el >= min_seconds and n >= 5:
            return n / el


def main():
    for path in pick_files():
        run(path)


def run(path):
    text = path.read_text(errors="replace")
    h = _vesk.Program.from_gcode(text)
    r = h.resolution_um
    print(f"file {path.name}: {len(h)} layers, {h.action_count()} legal actions, repr {h!r}")
    h.fingerprint()

    def fast(i):
        h.apply_sampled(i * 2654435761)
        h.fingerprint()

    def naive(i):
        h.apply_sampled(i * 2654435761)
        _vesk.material_fingerprint(h.to_json(), r)

    def count_only(i):
        h.action_count()

    fast_rate = timed(fast, 2.0)
    naive_rate = timed(naive, 3.0)
    print(f"apply_sampled + fingerprint      : {fast_rate:12.0f} steps/s")
    print(f"apply_sampled + material_fingerprint(to_json()) : {naive_rate:8.2f} steps/s")
    print(f"ratio                             : {fast_rate / naive_rate:12.1f}x (goal >= 100x)")
    cnt = timed(count_only, 1.0)
    print(f"action_count()                    : {1e9 / cnt:12.0f} ns/call")

    def sampled_only(i):
        h.apply_sampled(i * 40503)

    s = timed(sampled_only, 1.0)
    print(f"apply_sampled() alone             : {1e9 / s:12.0f} ns/call")
    # Sanity: the incremental fingerprint is the from-scratch one.
    assert h.fingerprint() == _vesk.material_fingerprint(h.to_json(), r)


if __name__ == "__main__":
    main()
