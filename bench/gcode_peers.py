"""G-code parsing throughput side by side, in one run: `wc -l`, `_vesk.parse_gcode` and the
PyPI G-code parsers a Python user would pick (pygcode, gcodeparser), on the same text.

    PYTHONPATH=build/python python bench/gcode_peers.py [FILE]

FILE defaults to the largest file of the shared corpus ($VESK_CORPUS or ../shared/corpus/gcode),
else the bundled tests/data file. A synthetic ~100 MB job made by repeating the file's layers is
measured as well, with the peak memory of parse_gcode on it.

What is timed: `wc -l` as a process reading the (cached) file, start-up included; the Python
parsers on the text already in memory. The peers only tokenise lines into words, while
parse_gcode builds the whole plan and writes it (and the diagnostics) as JSON. The slowest peer
is measured on a prefix of lines within a time budget and reported per byte it read.
"""

import os
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "scripts"))
from corpus import CORPUS  # noqa: E402
MARKERS = ("\n;LAYER_CHANGE", "\n;LAYER:", "\n; CHANGE_LAYER", "\n; layer ", "\n; BEGIN_LAYER_OBJECT")
BUDGET_S = 5.0


def default_file():
    files = sorted(CORPUS.glob("*.gcode"), key=lambda p: p.stat().st_size) if CORPUS.is_dir() else []
    return files[-1] if files else ROOT / "tests" / "data" / "cura-2.3-puzzle.gcode"


def repeat_layers(text, target):
    """The header up to the first layer marker, then the layers repeated up to `target` bytes."""
    found = [i for i in (text.find(m) for m in MARKERS) if i >= 0]
    start = min(found) + 1 if found else 0
    head, body = text[:start], text[start:]
    reps = max(1, -(-(target - len(head)) // max(1, len(body))))
    return head + body * reps


def best_of(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def wc_l(path, repeat=15):
    return best_of(lambda: subprocess.run(["wc", "-l", str(path)], check=True, stdout=subprocess.DEVNULL), repeat)


def vesk_parse(text, repeat):
    import _vesk

    return best_of(lambda: _vesk.parse_gcode(text), repeat)


def within_budget(text, parse_lines):
    """Seconds per byte of a peer that parses a list of lines, over as many lines as fit the budget."""
    lines = text.splitlines(keepends=True)
    done_bytes, spent, chunk, i = 0, 0.0, 2000, 0
    while i < len(lines) and spent < BUDGET_S:
        part = lines[i:i + chunk]
        t = time.perf_counter()
        parse_lines(part)
        spent += time.perf_counter() - t
        done_bytes += sum(len(s.encode()) for s in part)
        i += chunk
    return spent / done_bytes, i >= len(lines)


def pygcode_lines(lines):
    from pygcode import Line

    for s in lines:
        try:
            Line(s.rstrip("\r\n"))
        except Exception:  # it rejects some real lines (e.g. "M140 S50 P..."); a caller would skip them
            pass


def gcodeparser_lines(lines):
    from gcodeparser import parse_gcode_lines

    for _ in parse_gcode_lines("".join(lines)):
        pass


# Run in a fresh interpreter. The peak is the new image's VmHWM (ru_maxrss would carry over the
# parent's high-water mark through fork and exec).
MEMORY_PROBE = r"""
import sys
import _vesk

def peak():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmHWM:"))

text = open(sys.argv[1], encoding="utf-8", newline="").read()
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # restart the high-water mark from the current size
before = peak()
program, diagnostics = _vesk.parse_gcode(text)
after = peak()
print(before, after, len(program))
"""


def mb_s(nbytes, seconds):
    return nbytes / seconds / 1e6


def main():
    path = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else default_file()
    text = path.read_bytes().decode("utf-8")
    nbytes = len(text.encode())
    print(f"file: {path.name} ({nbytes / 1e6:.2f} MB, {text.count(chr(10))} lines)")

    rows = [("wc -l", wc_l(path) / nbytes, True), ("_vesk.parse_gcode", vesk_parse(text, 15) / nbytes, True)]
    for name, fn in (("gcodeparser.parse_gcode_lines", gcodeparser_lines), ("pygcode.Line", pygcode_lines)):
        try:
            per_byte, whole = within_budget(text, fn)
        except ImportError:
            print(f"  {name}: not installed, skipped")
            continue
        rows.append((name, per_byte, whole))

    vesk = rows[1][1]
    for name, per_byte, whole in rows:
        note = "" if whole else "  (prefix within the time budget)"
        print(f"  {name:32s} {mb_s(1, per_byte):10.1f} MB/s   vesk is {per_byte / vesk:8.2f}x{note}")
    peers = [r for r in rows[2:]]
    if peers:
        fastest = min(p[1] for p in peers)
        print(f"  ratio to the fastest Python peer: {fastest / vesk:.1f}x (goal >= 50x)")
    print(f"  ratio to wc -l: {rows[0][1] / vesk:.3f} (goal >= 0.1)")

    big = repeat_layers(text, 100 * 2**20)
    with tempfile.TemporaryDirectory() as tmp:
        big_path = pathlib.Path(tmp) / "synthetic.gcode"
        big_path.write_bytes(big.encode())
        big_bytes = big_path.stat().st_size
        print(f"synthetic: {big_bytes / 1e6:.1f} MB, {big.count(chr(10))} lines (layers of {path.name} repeated)")
        t_wc = wc_l(big_path, 5)
        t_vesk = vesk_parse(big, 3)
        print(f"  {'wc -l':32s} {mb_s(big_bytes, t_wc):10.1f} MB/s")
        print(f"  {'_vesk.parse_gcode':32s} {mb_s(big_bytes, t_vesk):10.1f} MB/s   ratio to wc -l: {t_wc / t_vesk:.3f}")
        del big
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        out = subprocess.run([sys.executable, "-c", MEMORY_PROBE, str(big_path)], check=True,
                             capture_output=True, text=True, env=env).stdout.split()
        before, after, out_len = map(int, out)
        print(f"  (probe: max RSS {before / 1e6:.0f} MB with the text loaded, {after / 1e6:.0f} MB after the call)")
        print(f"  peak memory of parse_gcode: +{(after - before) / 1e6:.0f} MB over the loaded text = "
              f"{(after - before) / big_bytes:.2f}x the input (program JSON returned: {out_len / big_bytes:.2f}x)")


if __name__ == "__main__":
    main()
