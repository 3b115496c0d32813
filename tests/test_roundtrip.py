"""Emit a plan as G-code and parse it again: which plans keep their material.

The preserving class: every layer holds an extruding toolpath with two or more points; every
extruding toolpath is empty or has two or more points, no two consecutive equal, and a
positive width; every coordinate, z_um and width_um has magnitude below 2^51. Such a plan
reads back with the same occupancy, position by position, at every resolution. Its deposit
counts are kept too unless the reader joins two toolpaths (see `predict_reread`).
"""
import json

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _vesk
from conftest import corpus_files, extrude, travel

LIMIT = 2**51
ROLES = ["Perimeter", "Infill", "Skin", "Support"]


def points(tp):
    return [(p["x"], p["y"]) for p in tp["path"]["points"]]


def role(tp):
    return None if tp["kind"] == "Travel" else tp["kind"]["Extrude"]


def in_class(plan):
    for layer in plan["layers"]:
        if abs(layer["z_um"]) >= LIMIT:
            return False
        deposits = False
        for tp in layer["toolpaths"]:
            pts = points(tp)
            if any(abs(c) >= LIMIT for p in pts for c in p) or abs(tp["width_um"]) >= LIMIT:
                return False
            if role(tp) is None or not pts:
                continue
            if len(pts) < 2 or tp["width_um"] <= 0 or any(a == b for a, b in zip(pts, pts[1:])):
                return False
            deposits = True
        if not deposits:
            return False
    return True


def predict_reread(plan):
    """The extruding toolpaths read back, per layer, as (role, points, width), and the number
    of joins. Two consecutive extruding toolpaths of a layer are read back as one when the
    second starts at the last point of the first, no travel in between moves the nozzle, the
    widths are equal and the read-back roles are equal. A toolpath reads back with its own
    role once a role line has been written in its layer (one is written whenever the role
    differs from the last one written, in any layer), and as Perimeter before that."""
    layers, joins = [], 0
    pos = role_written = width_written = None
    for layer in plan["layers"]:
        got, layer_role, open_ = [], None, False
        for tp in layer["toolpaths"]:
            pts = points(tp)
            if not pts:
                continue
            r = role(tp)
            if r is None:
                if pts[-1] != pos:
                    pos, open_ = pts[-1], False
                continue
            if r != role_written:
                role_written = layer_role = r
            if tp["width_um"] != width_written:
                width_written, open_ = tp["width_um"], False
            if pts[0] != pos:
                open_ = False
            read_role = layer_role or "Perimeter"
            if open_ and got[-1][0] == read_role:
                got[-1][1].extend(pts[1:])
                joins += 1
            else:
                got.append((read_role, list(pts), tp["width_um"]))
            open_, pos = True, pts[-1]
        layers.append(got)
    return layers, joins


def reread_layers(plan):
    return [[(role(tp), points(tp), tp["width_um"]) for tp in layer["toolpaths"] if role(tp)]
            for layer in plan["layers"]]


def heights(plan):
    return [layer["z_um"] for layer in plan["layers"]]


def check_round_trip(lo_json, resolutions=(200,)):
    """Asserts what the statement promises for a plan of the class; returns the joins."""
    plan = json.loads(lo_json)
    assert in_class(plan)
    text = _vesk.Program.from_json(lo_json).to_gcode()
    back = json.loads(_vesk.Program.from_gcode(text).to_json())
    expected, joins = predict_reread(plan)
    assert heights(back) == heights(plan)
    assert reread_layers(back) == expected
    for r in resolutions:
        assert _vesk.Program.from_gcode(text, r).occupancy() == _vesk.Program.from_json(lo_json, r).occupancy()
        if hasattr(_vesk, "verify_roundtrip"):
            report = json.loads(_vesk.verify_roundtrip(lo_json, r))
            assert report["occupancy_preserved"]
            # A join always changes a count: the cells around the joint were covered twice.
            assert report["deposit_preserved"] == (joins == 0)
    return joins


@st.composite
def plans(draw):
    """Plans of the class, biased towards joins: a grid of few coordinates, repeated widths
    and roles, toolpaths that start where the nozzle is, travels that stay put."""
    coord = st.integers(-4, 4).map(lambda v: v * 500)
    widths = st.sampled_from([1, 399, 400, 400, 420, 1000])
    layers, pos = [], (0, 0)
    for _ in range(draw(st.integers(1, 4))):
        tps = []
        for _ in range(draw(st.integers(0, 6))):
            what = draw(st.sampled_from(["travel", "travel-stay", "empty", "extrude", "continue"]))
            if what.startswith("travel"):
                pts = draw(st.lists(st.tuples(coord, coord), max_size=3))
                if what == "travel-stay":
                    pts.append(pos)
                tps.append(travel(pts))
            elif what == "empty":
                tps.append(extrude([], draw(widths), draw(st.sampled_from(ROLES))))
            else:
                pts = [pos if what == "continue" else (draw(coord), draw(coord))]
                for _ in range(draw(st.integers(1, 4))):
                    q = (draw(coord), draw(coord))
                    if q != pts[-1]:
                        pts.append(q)
                if len(pts) < 2:
                    pts.append((pts[-1][0] + 1, pts[-1][1]))
                flow = draw(st.one_of(st.none(), st.floats(-1e6, 1e6, allow_nan=False)))
                tps.append(extrude(pts, draw(widths), draw(st.sampled_from(ROLES)), flow))
            if tps[-1]["path"]["points"]:
                pos = points(tps[-1])[-1]
        tps.append(extrude([pos, (pos[0] + 700, pos[1])], draw(widths), draw(st.sampled_from(ROLES))))
        pos = (pos[0] + 700, pos[1])
        z = draw(st.sampled_from([-200, 0, 200, 200, 400, 123456]))
        layers.append({"z_um": z, "toolpaths": tps})
    return json.dumps({"layers": layers})


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(plans())
def test_class_keeps_occupancy_and_joins_decide_deposit(lo_json):
    check_round_trip(lo_json, resolutions=(50, 200))


large = st.integers(-LIMIT + 1, LIMIT - 1)


@settings(max_examples=100, deadline=None)
@given(st.lists(st.tuples(large, large), min_size=2, max_size=5).filter(
    lambda p: all(a != b for a, b in zip(p, p[1:]))), large, st.integers(1, LIMIT - 1))
def test_magnitudes_below_the_limit_come_back_exactly(pts, z, width):
    # Too large to rasterise: the points themselves must come back.
    lo_json = json.dumps({"layers": [{"z_um": z, "toolpaths": [extrude(pts, width, "Skin")]}]})
    back = json.loads(_vesk.Program.from_gcode(_vesk.Program.from_json(lo_json).to_gcode()).to_json())
    assert heights(back) == [z]
    assert reread_layers(back) == [[("Skin", pts, width)]]


def lo(*layers):
    return json.dumps({"layers": [{"z_um": z, "toolpaths": list(t)} for z, t in layers]})


SEG = [(0, 0), (1000, 0)]
# Outside the class, what the text cannot carry (each reads back differently).
LOSSES = [
    ("travel-only layer disappears", lo((200, [extrude(SEG)]), (400, [travel([(0, 0), (5000, 0)])])), [200]),
    ("empty layer disappears", lo((200, []), (400, [extrude(SEG)])), [400]),
    ("a dot is not extruded", lo((200, [extrude(SEG)]), (400, [extrude([(3000, 3000)])])), [200]),
    ("a path of one repeated point is not extruded", lo((200, [extrude([(5, 5), (5, 5)])])), []),
]


@pytest.mark.parametrize("name,lo_json,back_heights", LOSSES, ids=[c[0] for c in LOSSES])
def test_layers_without_a_depositing_move_vanish(name, lo_json, back_heights):
    back = json.loads(_vesk.Program.from_gcode(_vesk.Program.from_json(lo_json).to_gcode()).to_json())
    assert heights(back) == back_heights


@pytest.mark.parametrize("width", [0, -400])
def test_width_not_positive_takes_the_width_in_effect(width):
    lo_json = lo((200, [extrude(SEG, 800), extrude([(0, 5000), (1000, 5000)], width)]))
    back = json.loads(_vesk.Program.from_gcode(_vesk.Program.from_json(lo_json).to_gcode()).to_json())
    assert [tp["width_um"] for tp in back["layers"][0]["toolpaths"] if role(tp)] == [800, 800]


def test_joins_lose_roles_and_counts():
    # A layer continuing the previous role reads back as Perimeter until its first role line;
    # here the Infill toolpath and the Perimeter one after it become one toolpath.
    lo_json = lo((200, [extrude(SEG, role="Infill")]),
                 (400, [extrude(SEG, role="Infill"), extrude([(1000, 0), (1000, 1000)], role="Perimeter")]))
    assert check_round_trip(lo_json) == 1
    back = json.loads(_vesk.Program.from_gcode(_vesk.Program.from_json(lo_json).to_gcode()).to_json())
    assert reread_layers(back)[1] == [("Perimeter", SEG + [(1000, 1000)], 400)]


@pytest.mark.parametrize("path", corpus_files(), ids=lambda p: p.name)
def test_corpus_plans_round_trip(path):
    program = _vesk.Program.from_gcode(path.read_text(encoding="utf-8", errors="surrogateescape"))
    lo_json = program.to_json()
    # Parsed plans are in the class: the parser drops empty layers, zero-length moves and
    # widths that are not positive.
    check_round_trip(lo_json)
