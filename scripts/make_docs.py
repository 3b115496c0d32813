"""Regenerates the README's command-line examples and docs/plot-diff.png from the bundled file.

    python scripts/make_docs.py        (with the module built: bash scripts/test.sh, or .venv/bin/python)

Prints each command and its output as the README shows them; the commands run in build/docs
on copies of the bundled file, with this tree's `vesk` package. The second job is the bundled
file with one island of the middle layer moved 0.8 mm along x and the extrusions of part of
the next layer dropped: what a slicer regression looks like.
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
    path = os.pathsep.join(p for p in (str(ROOT / "python"), os.environ.get("PYTHONPATH")) if p)
    env = {**os.environ, "COLUMNS": "100", "PYTHONIOENCODING": "utf-8", "PYTHONPATH": path}
    p = subprocess.run([sys.executable, "-m", "vesk", *args], capture_output=True, text=True, cwd=OUT, env=env)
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
    vesk("plot-diff", "puzzle.gcode", "puzzle-edited.gcode", "--layer", "all", "--max-panels", "16", "-o", "all.png")
    for cmd in ("verify", "printable", "time", "stats"):
        extra = ["--by-role"] if cmd in ("time", "stats") else []
        vesk(cmd, "puzzle.gcode", *extra)
    # Input that is not a job gets a reason, not a verdict.
    (OUT / "photo.gcode").write_bytes(b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR")
    vesk("verify", "photo.gcode")
    (OUT / "travel.gcode").write_text("G28\nG0 X10 Y10 Z0.2\nG1 X50 Y50 F3000\n")
    vesk("time", "travel.gcode")
    vesk("verify", "puzzle.gcode", "-r", "0")
    return 0


if __name__ == "__main__":
    sys.exit(main())
