import json
import math
from collections import Counter, defaultdict

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _vesk
from conftest import corpus_files, extrude, plan, travel

LO_PREFIX = "expected a LOW-LEVEL program JSON (layers of toolpaths, e.g. from lower_to_json() or parse_gcode()); "


def cells(program, r=200):
    """Cells per layer of a plan, through the module's own denotation."""
    return [{tuple(c) for c in layer["cells"]} for layer in json.loads(_vesk.occupancy(program, r))["layers"]]


def lowered_travel_demo():
    fills = [{"path": {"points": [{"x": x, "y": 0}, {"x": x + 100, "y": 0}]}, "width_um": 400}
             for x in (0, 8000, 2000, 6000, 4000)]
    hi = {"layers": [{"z_um": 200, "regions": [
        {"kind": "Infill", "boundary": {"outer": {"points": []}, "holes": []}, "fills": fills}]}]}
    return _vesk.lower_to_json(json.dumps(hi))


# ---- program_stats -------------------------------------------------------------------------

def test_program_stats_values():
    assert _vesk.program_stats(plan()) == (
        '{\n  "layers": 0,\n  "extruding_toolpaths": 0,\n  "travel_toolpaths": 0,\n  "travel_distance_um": -0.0\n}'
    )
    assert json.loads(_vesk.program_stats(lowered_travel_demo())) == {
        "layers": 1, "extruding_toolpaths": 5, "travel_toolpaths": 4, "travel_distance_um": 20000.0}
    p = plan((200, [extrude([(0, 0), (3000, 4000)], role="Support"), travel([(0, 0), (3000, 4000), (3000, 0)])]),
             (200, [travel([(1, 1)]), extrude([], role="Skin")]), (100, []))
    assert json.loads(_vesk.program_stats(p)) == {
        "layers": 3, "extruding_toolpaths": 2, "travel_toolpaths": 2, "travel_distance_um": 9000.0}


# ---- deposit_stats -------------------------------------------------------------------------

BEAD = extrude([(0, 0), (1000, 0)], width=400)


@pytest.mark.parametrize("toolpaths, want", [
    ([], (0, 0, 0, 0)),
    ([BEAD], (32, 0, 0, 1)),
    ([BEAD, BEAD], (32, 32, 32, 2)),
    ([BEAD, BEAD, BEAD], (32, 32, 64, 3)),
    ([BEAD, travel([(0, 0), (1000, 0)])], (32, 0, 0, 1)),
])
def test_deposit_stats_values(toolpaths, want):
    rep = json.loads(_vesk.deposit_stats(plan((200, toolpaths))))
    assert list(rep) == ["resolution_um", "total_cells", "over_deposited_cells", "redeposited_cells", "max_multiplicity"]
    assert rep["resolution_um"] == 200
    assert (rep["total_cells"], rep["over_deposited_cells"], rep["redeposited_cells"], rep["max_multiplicity"]) == want


def test_deposit_stats_counts_layers_separately_and_clamps_resolution():
    rep = json.loads(_vesk.deposit_stats(plan((200, [BEAD]), (200, [BEAD]))))
    assert (rep["total_cells"], rep["over_deposited_cells"], rep["max_multiplicity"]) == (64, 0, 1)
    assert json.loads(_vesk.deposit_stats(plan(), 0))["resolution_um"] == 1
    assert json.loads(_vesk.deposit_stats(plan()))["max_multiplicity"] == 0


small = st.integers(-3000, 3000)
toolpath = st.builds(
    lambda is_travel, pts, w: travel(pts) if is_travel else extrude(pts, width=w),
    st.booleans(), st.lists(st.tuples(small, small), min_size=0, max_size=4), st.integers(-100, 900))
layers = st.lists(st.tuples(st.sampled_from([0, 200, 400]), st.lists(toolpath, max_size=5)), max_size=3)


@settings(max_examples=120, deadline=None)
@given(layers=layers, r=st.sampled_from([50, 100, 200, 333]))
def test_deposit_stats_agree_with_per_toolpath_deposits(layers, r):
    p = plan(*layers)
    total = over = redeposited = top = 0
    for z, tps in layers:
        counts = Counter()
        for tp in tps:
            if tp["kind"] != "Travel":
                counts.update(cells(plan((z, [tp])), r)[0])
        total += len(counts)
        over += sum(1 for e in counts.values() if e > 1)
        redeposited += sum(e - 1 for e in counts.values())
        top = max([top, *counts.values()])
    rep = json.loads(_vesk.deposit_stats(p, r))
    assert (rep["total_cells"], rep["over_deposited_cells"], rep["redeposited_cells"], rep["max_multiplicity"]) == (
        total, over, redeposited, top)
    assert rep["total_cells"] == sum(len(c) for c in cells(p, r))


# ---- travel_collisions ---------------------------------------------------------------------

@pytest.mark.parametrize("toolpaths, want", [
    ([extrude([(0, 0), (2000, 0)]), travel([(1000, -2000), (1000, 2000)])], 8),
    ([extrude([(0, 0), (2000, 0)]), travel([(0, 0), (2000, 0)])], 22),
    ([extrude([(0, 0), (2000, 0)]), travel([(0, 0), (2000, 0)]), travel([(0, 0), (2000, 0)])], 44),
    ([extrude([(0, 0), (2000, 0)]), travel([(0, 0), (1000, 0), (2000, 0), (1000, 0), (0, 0)])], 23),
    ([extrude([(100, 100)], width=0), extrude([(4100, 100)], width=0), travel([(100, 100), (4100, 100)])], 0),
    ([extrude([(0, 0), (2000, 0)]), travel([(1000, 0)])], 0),
    ([travel([(0, 0), (2000, 0)])], 0),
    ([travel([(0, 0), (2000, 0)]), extrude([(0, 0), (2000, 0)])], 22),
])
def test_travel_collision_values(toolpaths, want):
    rep = json.loads(_vesk.travel_collisions(plan((200, toolpaths))))
    assert rep["total"] == want
    assert rep["per_layer"] == [{"z_um": 200, "crossed_cells": want}]


def test_travel_collisions_report_shape():
    p = plan((400, [extrude([(0, 0), (2000, 0)]), travel([(1000, -2000), (1000, 2000)])]),
             (200, [travel([(1000, -2000), (1000, 2000)])]), (400, []))
    text = _vesk.travel_collisions(p, 0)
    rep = json.loads(text)
    assert list(rep) == ["resolution_um", "total", "per_layer"]
    assert rep["resolution_um"] == 1
    assert [list(e) for e in rep["per_layer"]] == [["z_um", "crossed_cells"]] * 3
    assert [e["z_um"] for e in rep["per_layer"]] == [400, 200, 400]
    assert rep["per_layer"][1]["crossed_cells"] == rep["per_layer"][2]["crossed_cells"] == 0
    assert rep["total"] == rep["per_layer"][0]["crossed_cells"] > 0
    assert _vesk.travel_collisions(plan()) == '{\n  "resolution_um": 200,\n  "total": 0,\n  "per_layer": []\n}'


@settings(max_examples=120, deadline=None)
@given(layers=layers, r=st.sampled_from([50, 100, 200, 333]))
def test_travel_collisions_match_a_direct_count(layers, r):
    want = []
    occupied = cells(plan(*layers), r)
    for (z, tps), occ in zip(layers, occupied):
        n = 0
        for tp in tps:
            pts = [(q["x"], q["y"]) for q in tp["path"]["points"]]
            if tp["kind"] != "Travel" or len(pts) < 2:
                continue
            line = cells(plan((z, [extrude(pts, width=0)])), r)[0]
            ends = {(pts[0][0] // r, pts[0][1] // r), (pts[-1][0] // r, pts[-1][1] // r)}
            n += len((line - ends) & occ)
        want.append(n)
    rep = json.loads(_vesk.travel_collisions(plan(*layers), r))
    assert [e["crossed_cells"] for e in rep["per_layer"]] == want
    assert rep["total"] == sum(want)


# ---- volume_stats --------------------------------------------------------------------------

def volumes(program, r=200, h=None):
    return json.loads(_vesk.volume_stats(program, r, h))


def test_volume_stats_values():
    p = plan((200, [extrude([(0, 0), (10000, 0)], width=400)]))
    assert volumes(p)["per_layer"] == [{"z_um": 200, "layer_height_um": 200, "volume_mm3": 0.7999999999999999}]
    assert volumes(p)["total_volume_mm3"] == 0.7999999999999999
    assert volumes(p, 200, 100)["per_layer"][0]["volume_mm3"] == 0.39999999999999997
    assert _vesk.volume_stats(plan()) == '{\n  "resolution_um": 200,\n  "total_volume_mm3": 0.0,\n  "per_layer": []\n}'


@pytest.mark.parametrize("zs, given_height, want", [
    ([200, 400, 400], None, [200, 200, 1]),
    ([400, 200, 600], None, [400, 1, 400]),
    ([-50, 100], None, [1, 150]),
    ([200, 400], 0, [1, 1]),
    ([200, 400], -5, [1, 1]),
    ([200, 400], 120, [120, 120]),
    ([-2**63, 2**63 - 1], None, [1, 2**63 - 1]),
])
def test_layer_heights(zs, given_height, want):
    rep = volumes(plan(*[(z, []) for z in zs]), 200, given_height)
    assert [e["layer_height_um"] for e in rep["per_layer"]] == want
    assert [e["z_um"] for e in rep["per_layer"]] == zs


def test_volume_edge_cases():
    only_travel = volumes(plan((200, [travel([(0, 0), (5000, 0)])])))
    assert math.copysign(1, only_travel["per_layer"][0]["volume_mm3"]) == -1
    assert "\"volume_mm3\": -0.0" in _vesk.volume_stats(plan((200, [travel([(0, 0), (5000, 0)])])))
    zero_width = volumes(plan((200, [extrude([(0, 0), (5000, 0)], width=0)])))["per_layer"][0]["volume_mm3"]
    assert zero_width == 0.0 and math.copysign(1, zero_width) == 1  # entries exist, all 0.0
    negative = volumes(plan((200, [extrude([(0, 0), (5000, 0)], width=-400)])))["per_layer"][0]["volume_mm3"]
    assert negative == 0.0 and math.copysign(1, negative) == 1
    dots = volumes(plan((200, [extrude([(0, 0)]), extrude([])])))["per_layer"][0]["volume_mm3"]
    assert math.copysign(1, dots) == -1  # one point makes no segment
    assert volumes(plan(), 0)["resolution_um"] == 1


def reference_volumes(layers, r, given_height):
    """The cell-split volume, with each segment's cells taken from the module's denotation."""
    r = max(r, 1)
    out, prev = [], None
    for k, (z, tps) in enumerate(layers):
        h = given_height if given_height is not None else (z if k == 0 else z - prev)
        prev = z
        h = max(h, 1)
        per_cell = defaultdict(float)
        for tp in tps:
            if tp["kind"] == "Travel":
                continue
            w = 0.0 if tp["width_um"] < 1 else float(tp["width_um"])
            area = (w / 1000) * (h / 1000.0)
            pts = [(q["x"], q["y"]) for q in tp["path"]["points"]]
            for a, b in zip(pts, pts[1:]):
                seg = cells(plan((z, [extrude([a, b], width=int(w))])), r)[0]
                if not seg:
                    continue
                dx, dy = float(b[0] - a[0]), float(b[1] - a[1])
                share = (math.sqrt(dy * dy + dx * dx) / 1000 * area) / len(seg)
                for c in seg:
                    per_cell[c] += share
        v = -0.0
        for c in sorted(per_cell):
            v += per_cell[c]
        out.append((h, v))
    return out


def test_sparse_layer_volume_matches_the_cell_split():
    # Two short beads at opposite corners of a large, almost empty box.
    layers = [(200, [extrude([(0, 0), (1000, 0)], width=450), extrude([(400000, 400000), (401000, 400300)], width=420),
                     extrude([(0, 0), (1000, 0)], width=450)])]
    got = volumes(plan(*layers))["per_layer"][0]["volume_mm3"]
    assert got.hex() == reference_volumes(layers, 200, None)[0][1].hex()


spread = st.integers(-400000, 400000)  # far-apart beads leave most of a layer's box empty
vol_toolpath = st.builds(
    lambda is_travel, pts, w: travel(pts) if is_travel else extrude(pts, width=w),
    st.booleans(), st.lists(st.tuples(st.one_of(small, spread), small), max_size=4), st.integers(-100, 900))


@settings(max_examples=100, deadline=None)
@given(layers=st.lists(st.tuples(st.integers(-100, 600), st.lists(vol_toolpath, max_size=4)), max_size=3),
       r=st.sampled_from([150, 200, 1000]), h=st.one_of(st.none(), st.integers(-10, 300)))
def test_volume_matches_the_cell_split_bit_for_bit(layers, r, h):
    rep = volumes(plan(*layers), r, h)
    want = reference_volumes(layers, r, h)
    got = [(e["layer_height_um"], e["volume_mm3"]) for e in rep["per_layer"]]
    assert [(g[0], g[1].hex()) for g in got] == [(w[0], w[1].hex()) for w in want]
    total = 0.0
    for _, v in want:
        total += v
    assert rep["total_volume_mm3"].hex() == total.hex()


# ---- errors and real files -----------------------------------------------------------------

@pytest.mark.parametrize("call", [
    lambda t: _vesk.program_stats(t),
    lambda t: _vesk.deposit_stats(t),
    lambda t: _vesk.travel_collisions(t),
    lambda t: _vesk.volume_stats(t, 200, None),
])
def test_bad_plan_is_reported_with_the_plan_prefix(call):
    with pytest.raises(ValueError) as e:
        call("{}")
    assert str(e.value).startswith(LO_PREFIX + "missing field `layers`")


def test_argument_kinds():
    with pytest.raises(TypeError, match="argument 'layer_height_um'"):
        _vesk.volume_stats(plan(), 200, 1.5)
    assert _vesk.volume_stats(layer_height_um=None, program_json=plan()) == _vesk.volume_stats(plan())


@pytest.mark.parametrize("path", corpus_files()[:3], ids=lambda p: p.name)
def test_corpus_reports_are_consistent(path):
    p, _ = _vesk.parse_gcode(path.read_text(errors="surrogateescape"))
    stats = json.loads(_vesk.program_stats(p))
    dep = json.loads(_vesk.deposit_stats(p))
    occ = cells(p)
    assert stats["layers"] == len(occ)
    assert dep["total_cells"] == sum(len(c) for c in occ)
    col = json.loads(_vesk.travel_collisions(p))
    assert col["total"] == sum(e["crossed_cells"] for e in col["per_layer"])
    vol = json.loads(_vesk.volume_stats(p))
    assert vol["total_volume_mm3"] > 0
