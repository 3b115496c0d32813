import json
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
DATA = ROOT / "tests" / "data"
# Real slicer files beside the project (absent in a user's clone: tests skip cleanly).
sys.path.insert(0, str(ROOT / "scripts"))
from corpus import CORPUS, corpus_files  # noqa: E402,F401


def plan(*layers):
    """A low-level plan from (z_um, [toolpath, ...]) pairs; toolpaths as dicts."""
    return json.dumps({"layers": [{"z_um": z, "toolpaths": list(tps)} for z, tps in layers]})


def extrude(points, width=400, role="Perimeter", flow=None):
    tp = {
        "kind": {"Extrude": role},
        "path": {"points": [{"x": x, "y": y} for x, y in points]},
        "width_um": width,
    }
    if flow is not None:
        tp["flow_e"] = flow
    return tp


def travel(points, width=0):
    return {"kind": "Travel", "path": {"points": [{"x": x, "y": y} for x, y in points]}, "width_um": width}


@pytest.fixture
def square_plan():
    sq = [(0, 0), (2000, 0), (2000, 2000), (0, 2000), (0, 0)]
    return plan((200, [extrude(sq)]), (400, [extrude(sq), travel([(0, 0), (5000, 5000)]), extrude([(5000, 5000), (7000, 5000)])]))
