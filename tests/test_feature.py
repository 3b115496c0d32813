"""Feature views: the per-toolpath matrix, the dense layer raster and the travel graph."""
import json
import math
import struct

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _vesk
from conftest import corpus_files, extrude, plan, travel

LO_PREFIX = (
    "expected a LOW-LEVEL program JSON (layers of toolpaths, e.g. from lower_to_json() or "
    "parse_gcode()); "
)
COLUMNS = ["layer_index", "z_um", "is_extrude", "role_tag", "width_um", "length_um", "min_x", "min_y",
           "max_x", "max_y", "start_x", "start_y", "end_x", "end_y", "n_points", "flow_e"]
NAN = math.nan
ROLE_TAG = {"Perimeter": 1.0, "Infill": 2.0, "Skin": 3.0, "Support": 4.0}


def bits(values):
    """Bit patterns, so that -0.0 differs from 0.0 and NaN equals NaN."""
    return [struct.pack("<d", v) for v in values]


def reference_rows(plan_json):
    rows = []
    for k, layer in enumerate(json.loads(plan_json)["layers"]):
        for tp in layer["toolpaths"]:
            pts = [(p["x"], p["y"]) for p in tp["path"]["points"]]
            length = -0.0
            for (ax, ay), (bx, by) in zip(pts, pts[1:]):
                dx, dy = float(bx) - float(ax), float(by) - float(ay)
                length += math.sqrt(dx * dx + dy * dy)
            xs, ys = [x for x, _ in pts] or [0], [y for _, y in pts] or [0]
            first, last = (pts[0], pts[-1]) if pts else ((0, 0), (0, 0))
            kind = tp["kind"]
            role = None if kind == "Travel" else kind["Extrude"]
            flow = tp.get("flow_e")
            rows.append([float(k), float(layer["z_um"]), 0.0 if role is None else 1.0,
                         0.0 if role is None else ROLE_TAG[role], float(tp["width_um"]), length,
                         float(min(xs)), float(min(ys)), float(max(xs)), float(max(ys)),
                         float(first[0]), float(first[1]), float(last[0]), float(last[1]),
                         float(len(pts)), NAN if flow is None else float(flow)])
    return rows


def test_feature_columns():
    assert _vesk.feature_columns() == COLUMNS
    assert _vesk.feature_columns() is not _vesk.feature_columns()  # a fresh list each call


def test_plan_without_layers():
    assert _vesk.feature_matrix(plan()) == (0, 16, [])
    assert _vesk.travel_graph(plan()) == '{\n  "nodes": [],\n  "edges": []\n}'
    with pytest.raises(ValueError, match=r"^layer index out of range$"):
        _vesk.occupancy_grid(plan(), 0)


# (toolpath, z_um, expected row after layer_index)
ROWS = [
    pytest.param(travel([(0, 0), (3000, 4000)]), 200,
                 [200.0, 0.0, 0.0, 0.0, 5000.0, 0.0, 0.0, 3000.0, 4000.0, 0.0, 0.0, 3000.0, 4000.0, 2.0, NAN],
                 id="travel-3-4-5"),
    pytest.param(extrude([(5, 6), (1, 9), (-2, 3)], 450, "Skin", 0.25), -40,
                 [-40.0, 1.0, 3.0, 450.0, 5.0 + math.sqrt(45.0), -2.0, 3.0, 5.0, 9.0, 5.0, 6.0, -2.0, 3.0, 3.0, 0.25],
                 id="skin-with-flow"),
    pytest.param(extrude([(7, -8)], -5, "Support"), 0,
                 [0.0, 1.0, 4.0, -5.0, -0.0, 7.0, -8.0, 7.0, -8.0, 7.0, -8.0, 7.0, -8.0, 1.0, NAN], id="one-point"),
    pytest.param(extrude([], 400, "Infill", 2), 0,
                 [0.0, 1.0, 2.0, 400.0, -0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 2.0], id="no-points"),
    pytest.param(extrude([(2**53 + 1, 0), (-(2**63), 2**63 - 1)], 0, "Perimeter", -0.0), 0,
                 [0.0, 1.0, 1.0, 0.0, math.sqrt((-(2.0**63) - float(2**53 + 1)) ** 2 + (2.0**63) ** 2), -(2.0**63), 0.0,
                  float(2**53), 2.0**63, float(2**53), 0.0, -(2.0**63), 2.0**63, 2.0, -0.0],
                 id="extreme-coordinates-ordinary-conversion"),
]


@pytest.mark.parametrize("tp, z, want", ROWS)
def test_feature_row(tp, z, want):
    rows, cols, values = _vesk.feature_matrix(plan((z, [tp])))
    assert (rows, cols, len(values)) == (1, 16, 16)
    assert all(type(v) is float for v in values)
    assert bits(values[1:]) == bits(want)


def test_rows_cover_every_toolpath_in_plan_order():
    p = plan((400, [travel([(0, 0)]), extrude([])]), (200, []), (100, [extrude([(1, 1), (2, 2)], flow=1)]))
    rows, cols, values = _vesk.feature_matrix(p)
    m = np.array(values).reshape(rows, cols)
    assert m.shape == (3, 16)
    assert m[:, 0].tolist() == [0.0, 0.0, 2.0] and m[:, 1].tolist() == [400.0, 400.0, 100.0]


toolpath_st = st.builds(
    lambda pts, w, role, f: (travel(pts, w) if role is None else extrude(pts, w, role)) | (
        {} if f is None else {"flow_e": f}),
    st.lists(st.tuples(st.integers(-(2**63), 2**63 - 1) | st.integers(-5000, 5000),
                       st.integers(-(2**63), 2**63 - 1) | st.integers(-5000, 5000)), max_size=5),
    st.integers(-(2**63), 2**63 - 1),
    st.none() | st.sampled_from(list(ROLE_TAG)),
    st.none() | st.floats(allow_nan=False, allow_infinity=False),
)
plan_st = st.lists(st.tuples(st.integers(-(2**63), 2**63 - 1), st.lists(toolpath_st, max_size=6)), max_size=6)


@settings(max_examples=200, deadline=None)
@given(plan_st)
def test_feature_matrix_numpy_round_trip(layers):
    p = plan(*layers)
    rows, cols, values = _vesk.feature_matrix(p)
    want = reference_rows(p)
    assert (rows, cols) == (len(want), 16)
    m = np.array(values, dtype=np.float64).reshape(rows, cols)
    assert m.tobytes() == np.array(want, dtype=np.float64).reshape(rows, 16).tobytes()


@pytest.mark.parametrize("path", corpus_files()[:3], ids=lambda p: p.name)
def test_feature_matrix_of_real_files(path):
    p, _ = _vesk.parse_gcode(path.read_text(encoding="utf-8", errors="surrogateescape"))
    rows, cols, values = _vesk.feature_matrix(p)
    m = np.array(values).reshape(rows, cols)
    assert m.tobytes() == np.array(reference_rows(p)).reshape(rows, 16).tobytes()
    doc = json.loads(p)
    assert rows == sum(len(l["toolpaths"]) for l in doc["layers"])
    assert int(m[:, 14].sum()) == sum(len(t["path"]["points"]) for l in doc["layers"] for t in l["toolpaths"])


# --- occupancy_grid --------------------------------------------------------------


def occupied_from_raster(rows, cols, min_i, min_j, raster):
    grid = np.frombuffer(raster, dtype=np.uint8).reshape(rows, cols)
    js, is_ = np.nonzero(grid)
    return sorted(zip((is_ + min_i).tolist(), (js + min_j).tolist())), grid


# (layer toolpaths, resolution, expected tuple)
GRIDS = [
    pytest.param([extrude([(0, 0)], 0)], 200, (2, 2, -1, -1, b"\x01" * 4), id="dot-four-cells"),
    pytest.param([travel([(0, 0), (5000, 0)])], 200, (0, 0, 0, 0, b""), id="only-travels"),
    pytest.param([], 200, (0, 0, 0, 0, b""), id="no-toolpaths"),
    pytest.param([extrude([(100, 100)], 0), extrude([(500, 300)], 0)], 200,
                 (2, 3, 0, 0, b"\x01\x00\x00\x00\x00\x01"), id="row-per-j-column-per-i"),
    pytest.param([extrude([(-1, -1)], 0)], 0, (1, 1, -1, -1, b"\x01"), id="resolution-clamped"),
]


@pytest.mark.parametrize("tps, r, want", GRIDS)
def test_occupancy_grid_values(tps, r, want):
    got = _vesk.occupancy_grid(plan((0, tps)), 0, r)
    assert got == want and type(got[4]) is bytes


def test_occupancy_grid_picks_its_layer():
    p = plan((200, [extrude([(0, 0)], 0)]), (400, [extrude([(100, 100)], 0)]), (600, []))
    assert _vesk.occupancy_grid(p, 1) == (1, 1, 0, 0, b"\x01")
    assert _vesk.occupancy_grid(p, 2) == (0, 0, 0, 0, b"")
    for bad in (3, 2**64 - 1):
        with pytest.raises(ValueError, match=r"^layer index out of range$"):
            _vesk.occupancy_grid(p, bad)
    with pytest.raises(OverflowError):
        _vesk.occupancy_grid(p, -1)
    with pytest.raises(TypeError, match=r"^argument 'layer': "):
        _vesk.occupancy_grid(p, 0.0)
    with pytest.raises(ValueError) as e:
        _vesk.occupancy_grid("{}", 0)
    assert str(e.value).startswith(LO_PREFIX)


def test_box_too_large_for_memory():
    far = plan((0, [extrude([(-(2**62), 0)], 0), extrude([(2**62, 2**62)], 0)]))
    with pytest.raises(MemoryError):
        _vesk.occupancy_grid(far, 0, 1)


grid_toolpaths = st.builds(
    lambda pts, w, trav: travel(pts, w) if trav else extrude(pts, w),
    st.lists(st.tuples(st.integers(-4000, 4000), st.integers(-4000, 4000)), max_size=4),
    st.integers(-50, 900), st.booleans(),
)


@settings(max_examples=150, deadline=None)
@given(st.lists(grid_toolpaths, max_size=6), st.sampled_from([50, 200, 333]))
def test_occupancy_grid_numpy_round_trip(tps, r):
    p = plan((0, tps))
    rows, cols, min_i, min_j, raster = _vesk.occupancy_grid(p, 0, r)
    cells = [tuple(c) for c in json.loads(_vesk.occupancy(p, r))["layers"][0]["cells"]]
    assert len(raster) == rows * cols
    if not cells:
        assert (rows, cols, min_i, min_j, raster) == (0, 0, 0, 0, b"")
        return
    got, grid = occupied_from_raster(rows, cols, min_i, min_j, raster)
    assert got == cells and set(raster) <= {0, 1}
    # The box is tight: every edge row and column holds an occupied cell.
    assert grid[0].any() and grid[-1].any() and grid[:, 0].any() and grid[:, -1].any()


def test_occupancy_grid_of_a_large_layer():
    # Large enough (1700 x 1300 cells) to be filled in column bands on the pool.
    lines = [extrude([(0, y), (16990, y + (y % 7) * 40)], 0) for y in range(0, 13000, 37)]
    lines += [extrude([(x, 0), (x, 12990)], 20) for x in range(5, 17000, 257)]
    p = plan((0, lines))
    got, grid = occupied_from_raster(*_vesk.occupancy_grid(p, 0, 10))
    assert grid.shape[0] > 1024 and grid.shape[1] > 1024
    assert got == [tuple(c) for c in json.loads(_vesk.occupancy(p, 10))["layers"][0]["cells"]]


@pytest.mark.parametrize("path", corpus_files()[:2], ids=lambda p: p.name)
def test_occupancy_grid_of_a_real_layer(path):
    p, _ = _vesk.parse_gcode(path.read_text(encoding="utf-8", errors="surrogateescape"))
    layers = json.loads(_vesk.occupancy(p))["layers"]
    k = max(range(len(layers)), key=lambda k: len(layers[k]["cells"]))
    got, _ = occupied_from_raster(*_vesk.occupancy_grid(p, k))
    assert got == [tuple(c) for c in layers[k]["cells"]]


# --- travel_graph ------------------------------------------------------------------


def graph(p):
    doc = json.loads(_vesk.travel_graph(p))
    assert list(doc) == ["nodes", "edges"]
    return doc["nodes"], doc["edges"]


def reference_graph(plan_json):
    nodes, edges = [], []
    for layer in json.loads(plan_json)["layers"]:
        prev = None
        for tp in layer["toolpaths"]:
            pts = [(p["x"], p["y"]) for p in tp["path"]["points"]]
            if not pts:
                continue
            n = len(pts)
            nodes.append([float(sum(x for x, _ in pts)) / n, float(sum(y for _, y in pts)) / n, float(layer["z_um"])])
            if prev is not None:
                dx, dy = float(pts[0][0] - prev[0]), float(pts[0][1] - prev[1])
                edges.append([len(nodes) - 2, len(nodes) - 1, math.sqrt(dx * dx + dy * dy)])
            prev = pts[-1]
    return nodes, edges


def test_two_extrusions_one_edge():
    p = plan((200, [extrude([(0, 0), (1000, 0)]), extrude([(1000, 500), (0, 500)])]))
    assert graph(p) == ([[500.0, 0.0, 200.0], [500.0, 500.0, 200.0]], [[0, 1, 500.0]])
    assert _vesk.travel_graph(p).startswith('{\n  "nodes": [\n    [\n      500.0,\n      0.0,\n      200.0\n    ],')


def test_layers_are_never_joined_and_empty_toolpaths_break_no_chain():
    p = plan(
        (200, [extrude([(0, 0)]), extrude([]), travel([(3, 4), (10, 10)]), extrude([])]),
        (100, [extrude([(50, 50), (60, 60)])]),
        (300, []),
        (400, [travel([]), extrude([(7, 7)]), extrude([(7, 7), (0, 0)])]),
    )
    nodes, edges = graph(p)
    assert nodes == [[0.0, 0.0, 200.0], [6.5, 7.0, 200.0], [55.0, 55.0, 100.0], [7.0, 7.0, 400.0],
                     [3.5, 3.5, 400.0]]
    assert edges == [[0, 1, 5.0], [3, 4, 0.0]]


def hi_fill(points, width=400):
    return {"path": {"points": [{"x": x, "y": y} for x, y in points]}, "width_um": width}


def hi_region(kind, fills):
    square = {"points": [{"x": 0, "y": 0}, {"x": 9000, "y": 0}, {"x": 9000, "y": 9000}, {"x": 0, "y": 0}]}
    return {"kind": kind, "boundary": {"outer": square, "holes": []}, "fills": fills}


def test_lowered_plan_chains_every_toolpath_with_zero_hops():
    hi = json.dumps({"layers": [
        {"z_um": 200, "regions": [
            hi_region("Perimeter", [hi_fill([(0, 0), (1000, 0)]), hi_fill([(2000, 0), (2000, 1000)])]),
            hi_region("Infill", [hi_fill([]), hi_fill([(0, 3000), (500, 3000), (500, 3500)])]),
        ]},
        {"z_um": 400, "regions": [hi_region("Skin", [hi_fill([(4000, 4000)]), hi_fill([(0, 0), (10, 0)])])]},
    ]})
    lo = _vesk.lower_to_json(hi)
    doc = json.loads(lo)
    kinds = [["T" if t["kind"] == "Travel" else "E" for t in l["toolpaths"]] for l in doc["layers"]]
    assert kinds == [list("ETETE"), list("ETE")]  # alternating extrusions and travels
    nodes, edges = graph(lo)
    assert len(nodes) == 8
    assert [e[:2] for e in edges] == [[0, 1], [1, 2], [2, 3], [3, 4], [5, 6], [6, 7]]
    assert {e[2] for e in edges} == {0.0}  # each travel joins the extrusions end to start
    assert (nodes, edges) == reference_graph(lo)


def test_centroid_and_hop_use_wide_integers():
    big = 2**62
    p = plan((0, [extrude([(big, -big), (big, -big)]), extrude([(-(2**63), 2**63 - 1)])]))
    nodes, edges = graph(p)
    assert nodes[0] == [float(big), float(-big), 0.0]  # the sums exceed 64 bits
    dx, dy = float(-(2**63) - big), float(2**63 - 1 + big)
    assert edges == [[0, 1, math.sqrt(dx * dx + dy * dy)]]


@settings(max_examples=200, deadline=None)
@given(plan_st)
def test_travel_graph_matches_reference(layers):
    p = plan(*layers)
    assert graph(p) == reference_graph(p)


def test_unreadable_plan():
    for call in (_vesk.feature_matrix, _vesk.travel_graph):
        with pytest.raises(ValueError) as e:
            call("[")
        assert str(e.value).startswith(LO_PREFIX)


def test_keywords_and_parameterless():
    p = plan((0, [extrude([(0, 0)], 0)]))
    assert _vesk.occupancy_grid(resolution_um=200, layer=0, program_json=p) == _vesk.occupancy_grid(p, 0)
    assert bits(_vesk.feature_matrix(program_json=p)[2]) == bits(_vesk.feature_matrix(p)[2])
    with pytest.raises(TypeError):
        _vesk.feature_columns(1)
