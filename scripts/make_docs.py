"""Regenerates the README's command-line example and docs/plot-diff.png from the bundled file.

    PYTHONPATH=<dir of _vesk>:python python scripts/make_docs.py

The second job is the bundled file with one island of the middle layer moved 0.8 mm along x
and the extrusions of part of the next layer dropped: what a slicer regression looks like.
"""

import json
import os
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCE = ROOT / "tests" / "data" / "cura-2.3-puzzle.gcode"
OUT = ROOT / "build" / "docs"
X = re.compile(r"X(-?\d+(?:\.\d*)?)")


def edited(text: str) -> str:
    lines = text.split("\n")
    marks = [i for i, l in enumerate(lines) if l.startswith(";LAYER:")]
    mid = len(marks) // 6
    start, end = marks[mid], marks[mid + 1]
    for i in range(start, start + (end - start) // 3):
        if lines[i].startswith(("G0", "G1")):
            lines[i] = X.sub(lambda m: f"X{float(m.group(1)) + 0.8:.3f}", lines[i])
    nxt = marks[mid + 2] if mid + 2 < len(marks) else len(lines)
    cut = end + (nxt - end) // 2
    return "\n".join(l for i, l in enumerate(lines) if not (end < i < cut and l.startswith("G1") and " E" in l))


def vesk(*args: str, quiet: bool = False) -> str:
    p = subprocess.run([sys.executable, "-m", "vesk", *args], capture_output=True, text=True, cwd=OUT,
                       env={"COLUMNS": "100", "PYTHONIOENCODING": "utf-8", **os.environ})
    if not quiet:
        print(f"$ vesk {' '.join(args)}")
        print(p.stdout + p.stderr)
    return p.stdout


def main() -> int:
    OUT.mkdir(parents=True, exist_ok=True)
    (OUT / "puzzle.gcode").write_text(SOURCE.read_text(encoding="utf-8", errors="surrogateescape"),
                                      encoding="utf-8", errors="surrogateescape")
    (OUT / "puzzle-edited.gcode").write_text(
        edited(SOURCE.read_text(encoding="utf-8", errors="surrogateescape")), encoding="utf-8", errors="surrogateescape")
    vesk("diff", "puzzle.gcode", "puzzle-edited.gcode")
    report = vesk("diff", "puzzle.gcode", "puzzle-edited.gcode", "--json", quiet=True)
    layers = json.loads(report)["layers"]
    first = next(k for k, d in enumerate(layers) if d["only_in_a"] and d["only_in_b"])
    vesk("plot-diff", "puzzle.gcode", "puzzle-edited.gcode", "--layer", str(first), "-o", str(ROOT / "docs" / "plot-diff.png"))
    for cmd in ("verify", "time", "stats", "printable"):
        extra = ["--by-role"] if cmd in ("time", "stats") else []
        vesk(cmd, "puzzle.gcode", *extra)
    return 0


if __name__ == "__main__":
    sys.exit(main())
