"""Digests of the module's large outputs, to show that a change keeps them byte for byte.

    PYTHONPATH=build/dev/python python scripts/reference_outputs.py record FILE
    PYTHONPATH=build/dev/python python scripts/reference_outputs.py check FILE

Covers every corpus file (parse_gcode, occupancy at 200 and 50 um, material_fingerprint
at 200 and 20 um, to_json of the handle, diff_gcode against a neighbour) and synthetic
plans: the random-walk plan of the benchmarks, plans with far-apart beads, wide beads,
negative coordinates, single points and resolution 1. `check` exits with status 1 and
names every output that differs.
"""

import hashlib
import json
import os
import pathlib
import random
import sys

import _vesk

ROOT = pathlib.Path(__file__).resolve().parent.parent
# Beside the project, or beside the folder of worktrees the project sits in.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from corpus import CORPUS  # noqa: E402


def digest(value):
    if isinstance(value, tuple):
        return [digest(v) for v in value]
    if isinstance(value, str):
        data = value.encode("utf-8", "surrogatepass")
        return f"{len(data)}:{hashlib.sha256(data).hexdigest()}"
    return repr(value)


def walk_plan(layers, paths, points, width, seed, span=2_000_000):
    rng = random.Random(seed)
    out = []
    for li in range(layers):
        tps = []
        for _ in range(paths):
            x, y = rng.randrange(span), rng.randrange(span)
            pts = []
            for _ in range(points):
                pts.append({"x": x, "y": y})
                x += rng.randrange(-60_000, 60_001)
                y += rng.randrange(-60_000, 60_001)
            tps.append({"kind": {"Extrude": "Infill"}, "path": {"points": pts}, "width_um": width})
        out.append({"z_um": 200 * (li + 1), "toolpaths": tps})
    return json.dumps({"layers": out})


def synthetic_plans():
    def tp(points, width):
        return {"kind": {"Extrude": "Perimeter"}, "path": {"points": [{"x": x, "y": y} for x, y in points]},
                "width_um": width}

    yield "walk", walk_plan(6, 20, 10, 3000, 1), (200, 100)
    yield "walk-thin", walk_plan(4, 30, 12, 400, 2), (200, 50, 25)
    far = {"layers": [{"z_um": 200, "toolpaths": [tp([(-5_000_000, -5_000_000), (-4_990_000, -4_999_000)], 400),
                                                   tp([(9_000_000, 9_000_000), (9_001_000, 9_020_000)], 800)]},
                      {"z_um": 200, "toolpaths": [tp([(0, 0)], 0), tp([(-1, -1)], 0), tp([(100, 100), (100, 100)], 0)]},
                      {"z_um": 400, "toolpaths": []}]}
    yield "far", json.dumps(far), (200, 1, 0, 33)
    wide = {"layers": [{"z_um": 200, "toolpaths": [tp([(0, 0), (30_000, 17_000), (-4000, 25_000)], 20_000),
                                                   tp([(1000, 1000), (1000, 1000)], -5)]}]}
    yield "wide", json.dumps(wide), (200, 37, 1000)
    dense = {"layers": [{"z_um": 200 * (k + 1), "toolpaths": [tp([(x, 0), (x, 40_000)], 450) for x in range(0, 40_000, 400)]}
                        for k in range(3)]}
    yield "dense", json.dumps(dense), (200, 50)


def outputs():
    files = sorted(CORPUS.glob("*.gcode")) if CORPUS.is_dir() else []
    texts = [f.read_text(errors="replace") for f in files]
    for f, text in zip(files, texts):
        plan, diag = _vesk.parse_gcode(text)
        yield f"{f.name}:parse_gcode", (plan, diag)
        for r in (200, 50):
            yield f"{f.name}:occupancy@{r}", _vesk.occupancy(plan, r)
        for r in (200, 20):
            yield f"{f.name}:fingerprint@{r}", _vesk.material_fingerprint(plan, r)
        h = _vesk.Program.from_json(plan)
        yield f"{f.name}:to_json", h.to_json()
        yield f"{f.name}:handle.occupancy", h.occupancy()
    for k in range(len(texts) - 1):
        yield f"{files[k].name}:diff_gcode", _vesk.diff_gcode(texts[k], texts[k + 1], 200)
    for name, plan, resolutions in synthetic_plans():
        for r in resolutions:
            yield f"{name}:occupancy@{r}", _vesk.occupancy(plan, r)
            yield f"{name}:fingerprint@{r}", _vesk.material_fingerprint(plan, r)
        if name == "walk":
            # Millions of cells per layer: the fingerprint only (the text would be gigabytes).
            yield f"{name}:fingerprint@20", _vesk.material_fingerprint(plan, 20)
        h = _vesk.Program.from_json(plan)
        yield f"{name}:to_json", h.to_json()
        yield f"{name}:handle.fingerprint", h.fingerprint()


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("record", "check"):
        sys.exit(__doc__)
    mode, path = sys.argv[1], pathlib.Path(sys.argv[2])
    got = {}
    for name, value in outputs():
        got[name] = digest(value)
        if os.environ.get("VESK_VERBOSE"):
            print(name, flush=True)
    if mode == "record":
        path.write_text(json.dumps(got, indent=1))
        print(f"recorded {len(got)} outputs in {path}")
        return
    want = json.loads(path.read_text())
    bad = [k for k in sorted(set(want) | set(got)) if want.get(k) != got.get(k)]
    for k in bad:
        print(f"differs: {k}")
    print(f"{len(got) - len(bad)} of {len(got)} outputs identical")
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
