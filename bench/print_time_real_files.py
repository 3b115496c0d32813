"""The slicer's own time estimate beside print_time, for every corpus file that has one.

Two model columns: the default machine profile, and a profile whose print speed, travel speed
and acceleration are the ones the file's header states (the infill speed stands for the print
speed, as it covers most of the extruded length; a header without a value keeps the default).
The model plans every toolpath from rest at one top speed per kind, so it is not expected to
agree with a slicer's estimate; the table shows by how much it differs.

    PYTHONPATH=build/dev/python python bench/print_time_real_files.py [corpus_dir]
"""
import json
import os
import pathlib
import re
import sys

import _vesk

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "scripts"))
from corpus import CORPUS  # noqa: E402
if len(sys.argv) > 1:
    CORPUS = pathlib.Path(sys.argv[1])


def hms(text):
    """'1h 2m 3s', '14m 50s', '52s' or '1d 2h' as seconds."""
    units = {"d": 86400, "h": 3600, "m": 60, "s": 1}
    return sum(float(n) * units[u] for n, u in re.findall(r"(\d+(?:\.\d+)?)\s*([dhms])", text))


# (pattern, label, seconds from the match); every estimate a file carries is listed.
ESTIMATES = [
    (r"total estimated time: (.+)$", "total estimated", lambda m: hms(m.group(1))),
    (r"^; estimated printing time \(normal mode\) = (.+)$", "normal mode", lambda m: hms(m.group(1))),
    (r"^;TIME:(\d+(?:\.\d+)?)\s*$", "TIME", lambda m: float(m.group(1))),
    (r"^;Print time:\s+(\d+):(\d+)\s*$", "Print time", lambda m: int(m.group(1)) * 3600 + int(m.group(2)) * 60),
    (r"^;\s+Build time: (\d+) hours? (\d+) minutes?", "Build time", lambda m: int(m.group(1)) * 3600 + int(m.group(2)) * 60),
    (r"^; Estimated Build Time:\s+(\d+(?:\.\d+)?) minutes", "Estimated Build Time", lambda m: float(m.group(1)) * 60),
]

# Header settings: (profile key, [(pattern, scale), ...]); the first that matches wins.
SETTINGS = [
    ("max_print_speed_mm_s", [
        (r"^; infill_speed = (\d+(?:\.\d+)?)\s*$", 1.0),
        (r"^; sparse_infill_speed = (\d+(?:\.\d+)?)\s*$", 1.0),
        (r"^;Infill Speed:(\d+(?:\.\d+)?)\s*$", 1.0),
        (r"speed_print = (\d+(?:\.\d+)?)", 1.0),
        (r"^;\s+defaultSpeed,(\d+(?:\.\d+)?)\s*$", 1 / 60),
        (r"^; hi_speed_sparse_mm_per_s = (\d+(?:\.\d+)?)\s*$", 1.0),
    ]),
    ("max_travel_speed_mm_s", [
        (r"^; travel_speed = (\d+(?:\.\d+)?)\s*$", 1.0),
        (r"^;Travel Speed:(\d+(?:\.\d+)?)\s*$", 1.0),
        (r"speed_travel = (\d+(?:\.\d+)?)", 1.0),
        (r"^;\s+rapidXYspeed,(\d+(?:\.\d+)?)\s*$", 1 / 60),
        (r"^; travel_speed_mm_per_s = (\d+(?:\.\d+)?)\s*$", 1.0),
    ]),
    ("acceleration_mm_s2", [
        (r"^; default_acceleration = ([1-9]\d*(?:\.\d+)?)\s*$", 1.0),
        (r"^M204 P(\d+)", 1.0),
        (r"^;Infill Acceleration:(\d+(?:\.\d+)?)\s*$", 1.0),
        (r"acceleration_print = (\d+(?:\.\d+)?)", 1.0),
        (r"^; xy_accel_mm_per_s_per_s = (\d+(?:\.\d+)?)\s*$", 1.0),
    ]),
]


def fmt(s):
    return f"{int(s) // 3600}:{int(s) % 3600 // 60:02d}:{int(s) % 60:02d}"


def main():
    default = json.loads(_vesk.default_machine_profile())
    rows = []
    for path in sorted(CORPUS.glob("*.gcode")):
        text = path.read_text(errors="surrogateescape")
        found = []
        for pat, label, secs in ESTIMATES:
            m = re.search(pat, text, re.M)
            if m:
                found.append((label, secs(m)))
        if not found:
            continue
        header = dict(default)
        used = []
        for key, pats in SETTINGS:
            for pat, scale in pats:
                m = re.search(pat, text, re.M)
                if m:
                    header[key] = float(m.group(1)) * scale
                    used.append(f"{header[key]:g}")
                    break
            else:
                used.append("(default)")
        plan, _ = _vesk.parse_gcode(text)
        t_default = json.loads(_vesk.print_time(plan))["total_s"]
        t_header = json.loads(_vesk.print_time(plan, json.dumps(header)))["total_s"]
        rows.append((path.name, found, t_default, t_header, used))

    print("| file | slicer estimate | print_time, default profile | print_time, header profile "
          "| header print / travel mm/s, accel mm/s^2 | header / slicer |")
    print("|---|---|---|---|---|---|")
    for name, found, td, th, used in rows:
        est = "; ".join(f"{fmt(s)} ({label})" for label, s in found)
        ratio = th / found[0][1]
        print(f"| {name} | {est} | {fmt(td)} ({td:.0f} s) | {fmt(th)} ({th:.0f} s) | {' / '.join(used)} | {ratio:.2f} |")


if __name__ == "__main__":
    main()
