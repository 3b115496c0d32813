"""Peak memory of the G-code parser against the size of its input.

    PYTHONPATH=build/dev/python python bench/parse_peak_memory.py [--mb 100] [--file F]

Builds a text of about --mb megabytes from a corpus file repeated (each copy raised by
the part's height, so that layers keep coming), then in fresh child processes measures
the rise of the peak resident set (VmHWM, restarted just before) over the resident set
before the call (the input str held by the caller is not counted), for
parse_gcode (the plan JSON and diagnostics JSON it returns included) and for
Program.from_gcode (the native plan), as a multiple of the input size.
"""
import argparse
import os
import pathlib
import re
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "scripts"))
from corpus import CORPUS  # noqa: E402


def build_text(path, mb):
    text = path.read_text(errors="replace")
    out, size, k = [], 0, 0
    while size < mb * 1_000_000:
        # Later copies sit above the earlier ones: shift every Z word.
        shifted = re.sub(r"(?m)(^G[01][^;\n]*?Z)(-?\d+\.?\d*)",
                         lambda m: f"{m.group(1)}{float(m.group(2)) + 100.0 * k:.3f}", text) if k else text
        out.append(shifted)
        size += len(shifted)
        k += 1
    return "".join(out)


def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise SystemExit(f"no {field} in /proc/self/status")


def child(mode, path):
    import _vesk
    text = pathlib.Path(path).read_text()
    # The peak so far includes reading the file; restart it from the current resident set.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status_kb("VmRSS")
    if mode == "parse_gcode":
        result = _vesk.parse_gcode(text)
    else:
        result = _vesk.Program.from_gcode(text)
    peak = status_kb("VmHWM")
    print((peak - before) * 1024, len(text.encode()))
    del result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=float, default=100)
    ap.add_argument("--file", default=str(CORPUS / "dialect-a-prusaslicer-2.6-benchy.gcode"))
    ap.add_argument("--child", nargs=2)
    args = ap.parse_args()
    if args.child:
        return child(*args.child)
    big = pathlib.Path(tempfile.gettempdir()) / f"vesk-parse-peak-{os.getpid()}.gcode"
    big.write_text(build_text(pathlib.Path(args.file), args.mb))
    try:
        for mode in ("parse_gcode", "from_gcode"):
            rises = []
            for _ in range(3):
                out = subprocess.run([sys.executable, __file__, "--child", mode, str(big)], capture_output=True,
                                     text=True, check=True).stdout.split()
                rise, size = int(out[0]), int(out[1])
                rises.append(rise / size)
            rises.sort()
            print(f"{mode}: input {size / 1e6:.1f} MB, peak rise {rises[0]:.2f}x/{rises[1]:.2f}x/{rises[2]:.2f}x "
                  f"of the input (min/median/max of 3)")
    finally:
        big.unlink()


if __name__ == "__main__":
    main()
