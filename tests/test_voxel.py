"""Voxel geometry: voxelize, rotate_z, exact quarter turns, rotation bounds, voxel-set JSON."""
import json
import math
import random
import subprocess
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _vesk
from conftest import corpus_files, extrude, plan, travel

VOXEL_PREFIX = "expected a voxel-set JSON (array of [i, j, k], e.g. from voxelize()); "
LO_PREFIX = (
    "expected a LOW-LEVEL program JSON (layers of toolpaths, e.g. from lower_to_json() or "
    "parse_gcode()); "
)
I64_MIN, I64_MAX = -(2**63), 2**63 - 1


def vox(text):
    return [tuple(v) for v in json.loads(text)]


def dump(voxels):
    return json.dumps([list(v) for v in voxels])


def cells(program_json, r):
    return [[tuple(c) for c in layer["cells"]] for layer in json.loads(_vesk.occupancy(program_json, r))["layers"]]


# A dot of width 0 at a cell centre covers exactly that cell at r = 200.
DOT = [extrude([(100, 100)], 0)]


# --- voxelize ------------------------------------------------------------------------------

# (layer heights, layer_height_um, resolution_um, k values per layer)
VOXELIZE = [
    pytest.param([200], None, 200, [[0]], id="one-layer-k0"),
    pytest.param([200], None, 100, [[0, 1]], id="finer-grid-two-k"),
    pytest.param([200, 400], None, 200, [[0], [1]], id="second-layer-rises-from-first"),
    pytest.param([300], 200, 200, [[0]], id="bottom-inside-a-voxel"),
    pytest.param([250], 50, 200, [[1]], id="thin-layer-k-of-bottom"),
    pytest.param([250], 0, 200, [[1]], id="zero-height-acts-as-1"),
    pytest.param([250], -7, 200, [[1]], id="negative-height-acts-as-1"),
    pytest.param([400, 400], None, 200, [[0, 1], [1]], id="equal-heights-second-t-1"),
    pytest.param([600, 200], None, 200, [[0, 1, 2], [0]], id="layer-below-previous-t-1"),
    pytest.param([200, 600], None, 200, [[0], [1, 2]], id="unsorted-difference-in-plan-order"),
    pytest.param([-200], None, 200, [[-2]], id="negative-first-z-t-raised-to-1"),
    pytest.param([-100], 200, 200, [[-2]], id="negative-bottom-floor-division"),
    pytest.param([1000], 400, 200, [[3, 4]], id="given-height-every-layer"),
    pytest.param([1000], 450, 200, [[2, 3, 4]], id="bottom-rounds-down"),
]


@pytest.mark.parametrize("heights, lh, r, ks", VOXELIZE)
def test_voxelize_k_ranges(heights, lh, r, ks):
    p = plan(*[(z, DOT) for z in heights])
    per_layer = cells(p, r)
    want = sorted({(i, j, k) for layer_cells, layer_ks in zip(per_layer, ks) for (i, j) in layer_cells for k in layer_ks})
    assert vox(_vesk.voxelize(p, r, lh)) == want
    if lh is None:
        assert _vesk.voxelize(p, resolution_um=r) == _vesk.voxelize(p, r, None)


def test_voxelize_empty_and_travel_only():
    assert _vesk.voxelize(plan()) == "[]"
    assert _vesk.voxelize(plan((200, [travel([(0, 0), (5000, 0)])]), (0, []))) == "[]"


def test_voxelize_resolution_clamp_and_default():
    p = plan((3, [extrude([(0, 0), (4, 0)], 0)]))
    assert _vesk.voxelize(p, 0) == _vesk.voxelize(p, -9) == _vesk.voxelize(p, 1)
    p2 = plan((200, DOT))
    assert _vesk.voxelize(p2) == _vesk.voxelize(p2, 200) == "[\n  [\n    0,\n    0,\n    0\n  ]\n]"


def test_voxelize_extreme_heights_do_not_overflow():
    # The bottom of the first layer lies below the 64-bit range: its voxel is not representable.
    p = plan((I64_MIN, DOT), (I64_MAX, DOT))
    (c0, c1) = cells(p, 1)
    assert c0 == c1 and c0
    assert vox(_vesk.voxelize(p, 1, 1)) == [(i, j, I64_MAX - 1) for i, j in c0]
    p = plan((I64_MAX, DOT))
    assert vox(_vesk.voxelize(p, 2**62, 1)) == [(i, j, 1) for i, j in cells(p, 2**62)[0]]


@pytest.mark.parametrize("p, r, lh", [
    pytest.param(plan((0, DOT)), 1, 2**62, id="given-height"),
    pytest.param(plan((I64_MIN, DOT), (I64_MAX, DOT)), 1, None, id="rise-across-the-range"),
])
def test_voxelize_huge_request_is_memory_error(p, r, lh):
    with pytest.raises(MemoryError):
        _vesk.voxelize(p, r, lh)


def reference_voxelize(program_json, r, lh):
    r = max(r, 1)
    layers = json.loads(program_json)["layers"]
    out = set()
    prev = None
    for layer, layer_cells in zip(layers, cells(program_json, r)):
        z = layer["z_um"]
        t = lh if lh is not None else (z if prev is None else z - prev)
        prev = z
        t = max(t, 1)
        b = z - t
        for k in range(b // r, max(z // r, b // r + 1)):
            out.update((i, j, k) for i, j in layer_cells)
    return sorted(out)


point = st.tuples(st.integers(-3000, 3000), st.integers(-3000, 3000))
layer_st = st.tuples(
    st.integers(-1000, 3000),
    st.lists(st.tuples(st.lists(point, min_size=1, max_size=4), st.integers(-100, 900)), max_size=3),
)


@settings(max_examples=120, deadline=None)
@given(
    st.lists(layer_st, max_size=6),
    st.sampled_from([50, 97, 200, 350]),
    st.one_of(st.none(), st.integers(-50, 1200)),
)
def test_voxelize_matches_the_stated_rule(layers, r, lh):
    p = plan(*[(z, [extrude(pts, w) for pts, w in tps]) for z, tps in layers])
    assert vox(_vesk.voxelize(p, r, lh)) == reference_voxelize(p, r, lh)


far = st.tuples(st.integers(-10**9, 10**9), st.integers(-10**9, 10**9))


@settings(max_examples=60, deadline=None)
@given(st.lists(st.tuples(st.integers(0, 1200), st.lists(far, min_size=1, max_size=3)), min_size=1, max_size=6),
       st.one_of(st.none(), st.integers(1, 1000)))
def test_voxelize_sparse_plans_match_the_stated_rule(layers, lh):
    # Dots spread over a box far larger than their cells take the sorting path.
    shared = [extrude([(0, 0)], 0), extrude([(10**9, -(10**9))], 0)]  # columns every layer meets
    p = plan(*[(z, [extrude([pt], 0) for pt in pts] + shared) for z, pts in layers])
    assert vox(_vesk.voxelize(p, 200, lh)) == reference_voxelize(p, 200, lh)


@pytest.mark.parametrize("path", corpus_files()[:2], ids=lambda p: p.name)
def test_voxelize_corpus_matches_the_stated_rule(path):
    program_json, _ = _vesk.parse_gcode(path.read_text(errors="replace"))
    assert vox(_vesk.voxelize(program_json, 400)) == reference_voxelize(program_json, 400, None)


def test_voxelize_errors():
    with pytest.raises(ValueError) as e:
        _vesk.voxelize("{}")
    assert str(e.value).startswith(LO_PREFIX + "missing field `layers`")
    with pytest.raises(TypeError, match="^argument 'layer_height_um': "):
        _vesk.voxelize(plan(), 200, 1.5)


# --- rotate_z ------------------------------------------------------------------------------


def points_of(program_json):
    return [[(p["x"], p["y"]) if isinstance(p, dict) else tuple(p) for p in tp["path"]["points"]]
            for layer in json.loads(program_json)["layers"] for tp in layer["toolpaths"]]


# (angle, point, expected)
ROTATE_Z = [
    pytest.param(math.pi / 2, (1000, 0), (0, 1000), id="quarter-turn-rounding-removes-cos"),
    pytest.param(math.pi, (1000, 0), (-1000, 0), id="half-turn"),
    pytest.param(-math.pi / 2, (1000, 0), (0, -1000), id="clockwise"),
    pytest.param(0.0, (123456789, -987654321), (123456789, -987654321), id="zero-unchanged"),
    pytest.param(math.pi / 4, (1, 0), (1, 1), id="halves-away-from-zero-0.707"),
    pytest.param(math.pi / 3, (1, 0), (1, 1), id="half-exactly-rounds-up"),
    pytest.param(math.pi / 3, (-1, 0), (-1, -1), id="negative-half-rounds-down"),
    pytest.param(math.inf, (1000, 7), (0, 0), id="infinite-angle-nan-gives-0"),
    pytest.param(math.nan, (1000, 7), (0, 0), id="nan-angle"),
    # cos(pi/4) exceeds sin(pi/4) by one unit in the last place: 2^63 times that is 1024.
    pytest.param(math.pi / 4, (I64_MAX, I64_MAX), (1024, I64_MAX), id="saturates-at-max"),
    pytest.param(math.pi / 4, (I64_MIN, I64_MIN), (-1024, I64_MIN), id="saturates-at-min"),
    pytest.param(math.pi / 2, (I64_MIN, 0), (-565, I64_MIN), id="cos-residue-at-the-extreme"),
]


@pytest.mark.parametrize("angle, pt, want", ROTATE_Z)
def test_rotate_z_points(angle, pt, want):
    p = plan((200, [extrude([pt])]))
    assert points_of(_vesk.rotate_z(p, angle)) == [[want]]


def test_rotate_z_keeps_everything_but_points():
    src = json.loads(plan(
        (400, [extrude([(0, 0), (2000, 0)], 450, role="Skin", flow=0.25), travel([(2000, 0), (0, 3000)])]),
        (200, []),
    ))
    out = json.loads(_vesk.rotate_z(json.dumps(src), 0.3))
    for ls, lo in zip(src["layers"], out["layers"]):
        assert ls["z_um"] == lo["z_um"]
        for ts, to in zip(ls["toolpaths"], lo["toolpaths"]):
            assert (ts["kind"], ts["width_um"], ts.get("flow_e")) == (to["kind"], to["width_um"], to.get("flow_e"))
    assert len(out["layers"]) == 2 and out["layers"][1]["toolpaths"] == []
    c, s = math.cos(0.3), math.sin(0.3)
    (x, y) = points_of(json.dumps(out))[1][1]
    assert (x, y) == (round(c * 0 - s * 3000), round(c * 3000 + s * 0))


def test_rotate_z_zero_is_identity_text():
    p = plan((200, [extrude([(0, 0), (1000, -5), (-7, 3)], 400)]), (400, [travel([(1, 2)])]))
    assert json.loads(_vesk.rotate_z(p, 0.0)) == json.loads(_vesk.rotate_z(_vesk.rotate_z(p, 0.0), 0.0))
    assert points_of(_vesk.rotate_z(p, 0.0)) == points_of(p)


def test_rotate_z_errors():
    with pytest.raises(ValueError) as e:
        _vesk.rotate_z("[]", 1.0)
    assert str(e.value).startswith(LO_PREFIX)
    with pytest.raises(TypeError, match="^argument 'radians': "):
        _vesk.rotate_z(plan(), "1")


# --- quarter turns -------------------------------------------------------------------------

QUARTER = [
    pytest.param(_vesk.rot_x90, (0, 0, 0), (0, -1, 0), id="x-origin"),
    pytest.param(_vesk.rot_y90, (0, 0, 0), (0, 0, -1), id="y-origin"),
    pytest.param(_vesk.rot_z90, (0, 0, 0), (-1, 0, 0), id="z-origin"),
    pytest.param(_vesk.rot_x90, (1, 2, 3), (1, -4, 2), id="x-general"),
    pytest.param(_vesk.rot_y90, (1, 2, 3), (3, 2, -2), id="y-general"),
    pytest.param(_vesk.rot_z90, (1, 2, 3), (-3, 1, 3), id="z-general"),
    pytest.param(_vesk.rot_x90, (0, 0, I64_MIN), (0, I64_MAX, 0), id="x-complement-no-overflow"),
    pytest.param(_vesk.rot_z90, (I64_MAX, I64_MIN, 0), (I64_MAX, I64_MAX, 0), id="z-extremes"),
]


@pytest.mark.parametrize("fn, v, want", QUARTER)
def test_quarter_turn_maps(fn, v, want):
    assert vox(fn(dump([v]))) == [want]


def test_quarter_turn_empty():
    for fn in (_vesk.rot_x90, _vesk.rot_y90, _vesk.rot_z90):
        assert fn("[]") == "[]"


voxel_st = st.tuples(*[st.one_of(st.integers(-6, 6), st.sampled_from([I64_MIN, I64_MAX, -(2**40)]))] * 3)


@settings(max_examples=150, deadline=None)
@given(st.lists(voxel_st, max_size=40))
def test_four_quarter_turns_are_the_identity_and_order_is_kept(vs):
    text = dump(vs)
    want = sorted(set(vs))
    for fn, idx in ((_vesk.rot_x90, lambda v: (v[0], ~v[2], v[1])),
                    (_vesk.rot_y90, lambda v: (v[2], v[1], ~v[0])),
                    (_vesk.rot_z90, lambda v: (~v[1], v[0], v[2]))):
        once = fn(text)
        assert vox(once) == sorted(idx(v) for v in want)
        t = once
        for _ in range(3):
            t = fn(t)
        assert vox(t) == want
        assert t == _vesk.rot_x90(_vesk.rot_x90(_vesk.rot_x90(_vesk.rot_x90(text))))


# --- voxel-set JSON ------------------------------------------------------------------------


def test_written_form():
    assert _vesk.rot_z90("[[0, 0, -1], [-1, 0, 0]]") == (
        "[\n  [\n    -1,\n    -1,\n    0\n  ],\n  [\n    -1,\n    0,\n    -1\n  ]\n]"
    )


def test_reader_any_order_duplicates_collapse_and_whitespace():
    text = ' [ [3,0,0] ,[1, 2 ,3],\n[1,2,3],[-5,\t0,0] , [ 1 , -2 , 3 ] ] '
    assert vox(_vesk.rot_z90(_vesk.rot_z90(_vesk.rot_z90(_vesk.rot_z90(text))))) == [
        (-5, 0, 0), (1, -2, 3), (1, 2, 3), (3, 0, 0)]
    big = dump([(I64_MIN, I64_MAX, 0)])
    assert vox(_vesk.rot_x90(_vesk.rot_x90(_vesk.rot_x90(_vesk.rot_x90(big))))) == [(I64_MIN, I64_MAX, 0)]


# (text, expected detail after the prefix)
BAD_VOXELS = [
    pytest.param("[[0, 0]]", "invalid length 2, expected a voxel [i, j, k] with 3 elements", id="two-numbers"),
    pytest.param("[[0, 0, 0, 0]]", "invalid length 4, expected a voxel [i, j, k] with 3 elements", id="four-numbers"),
    pytest.param('[{"i": 0}]', "invalid type: map, expected a voxel [i, j, k]", id="object-form"),
    pytest.param("[[0, 0, 0.5]]", "invalid type: floating point `0.5`", id="fraction"),
    pytest.param("[[0, 0, 1e3]]", "invalid type: floating point", id="exponent"),
    pytest.param("[[0, 0, 9223372036854775808]]", "invalid value: integer `9223372036854775808`", id="beyond-i64"),
    pytest.param('[[0, "1", 2]]', 'invalid type: string "1"', id="string-number"),
    pytest.param("{}", "invalid type: map, expected a sequence of voxels", id="not-an-array"),
    pytest.param("[[0, 0, 0]] x", "trailing characters", id="trailing"),
    pytest.param("[[0, 0, 0]", "EOF", id="truncated"),
    pytest.param("", "EOF", id="empty-text"),
]


@pytest.mark.parametrize("text, detail", BAD_VOXELS)
@pytest.mark.parametrize("call", [
    lambda t: _vesk.rot_x90(t), lambda t: _vesk.rot_y90(t), lambda t: _vesk.rot_z90(t),
    lambda t: _vesk.rotate_bounds(t, 0.5), lambda t: _vesk.compare_rotated(t, "[]", 0.5),
    lambda t: _vesk.compare_rotated("[]", t, 0.5),
], ids=["rot_x90", "rot_y90", "rot_z90", "rotate_bounds", "compare_rotated-a", "compare_rotated-b"])
def test_bad_voxel_sets_raise_with_prefix(call, text, detail):
    with pytest.raises(ValueError) as e:
        call(text)
    msg = str(e.value)
    assert msg.startswith(VOXEL_PREFIX + detail), msg
    assert " at line " in msg


def test_first_bad_set_is_reported():
    with pytest.raises(ValueError, match=r"invalid length 2.*\(\[0\]\)$"):
        _vesk.compare_rotated("[[1, 1]]", "[[1, 1, 1, 1]]", 0.0)


# --- rotation bounds -----------------------------------------------------------------------


def bounds(vs, angle, axis_x=True):
    inner, outer = _vesk.rotate_bounds(dump(vs), angle, axis_x)
    return vox(inner), vox(outer)


BLOCK = [(i, j, k) for i in (0, 1) for j in (0, 1) for k in (0, 1)]

# (set, angle, axis_x, inner, outer); None: only the size is stated
BOUNDS = [
    pytest.param([], 0.7, True, [], [], id="empty"),
    pytest.param([(0, 0, 0)], 0.0, True, [], [(0, 0, 0)], id="single-at-zero"),
    pytest.param([(0, 0, 0)], 0.0, False, [], [(0, 0, 0)], id="single-at-zero-about-y"),
    pytest.param(BLOCK, 0.0, True, [(0, 0, 0)], BLOCK, id="block-at-zero"),
    pytest.param(BLOCK, 0.0, False, [(0, 0, 0)], BLOCK, id="block-at-zero-about-y"),
    pytest.param([(0, 0, 0)], math.pi / 2, True, [], [(0, -1, 0), (0, 0, 0)], id="single-quarter-x"),
    pytest.param([(0, 0, 0)], math.pi / 2, False, [], [(0, 0, -1), (0, 0, 0)], id="single-quarter-y"),
    pytest.param(BLOCK, math.pi / 2, True, [], 12, id="block-quarter-x-12"),
    pytest.param([(0, 0, 0)], math.inf, True, [], [], id="infinite-angle"),
    pytest.param(BLOCK, math.nan, False, [], [], id="nan-angle"),
]


@pytest.mark.parametrize("vs, angle, axis_x, inner, outer", BOUNDS)
def test_bounds_cases(vs, angle, axis_x, inner, outer):
    got_inner, got_outer = bounds(vs, angle, axis_x)
    assert got_inner == inner
    if isinstance(outer, int):
        assert len(got_outer) == outer
    else:
        assert got_outer == outer


def test_bounds_default_axis_is_x():
    assert _vesk.rotate_bounds(dump(BLOCK), 0.4) == _vesk.rotate_bounds(dump(BLOCK), 0.4, True)
    assert _vesk.rotate_bounds(dump(BLOCK), 0.4, axis_x=False) != _vesk.rotate_bounds(dump(BLOCK), 0.4)


def test_angle_zero_inner_needs_seven_upper_neighbours():
    vs = [(i, j, k) for i in range(3) for j in range(3) for k in range(2)] + [(9, 9, 9)]
    inner, outer = bounds(vs, 0.0)
    s = set(vs)
    upper = [(a, b, c) for a in (0, 1) for b in (0, 1) for c in (0, 1)]
    assert outer == sorted(s)
    assert inner == sorted(v for v in s if all((v[0] + a, v[1] + b, v[2] + c) in s for a, b, c in upper))


def test_axis_keeps_its_index():
    vs = [(3, 0, 0), (3, 1, 0), (-2, 5, 5)]
    _, outer = bounds(vs, 0.9, True)
    assert {v[0] for v in outer} == {3, -2}
    _, outer = bounds(vs, 0.9, False)
    assert {v[1] for v in outer} == {0, 1, 5}


def saturate(v):
    if v != v:
        return 0
    if v >= 2.0**63:
        return I64_MAX
    if v < -(2.0**63):
        return I64_MIN
    return int(v)


def ext(vals):
    mn, mx = 1.7976931348623157e308, -1.7976931348623157e308
    for v in vals:
        if v < mn:
            mn = v
        if v > mx:
            mx = v
    return mn, mx


def corners(v, s, c, axis_x, inverse):
    out = []
    for x in (float(v[0]), float(v[0] + 1)):
        for y in (float(v[1]), float(v[1] + 1)):
            for z in (float(v[2]), float(v[2] + 1)):
                if axis_x:
                    out.append((x, c * y + s * z, c * z - s * y) if inverse else (x, c * y - s * z, s * y + c * z))
                else:
                    out.append((c * x - s * z, y, s * x + c * z) if inverse else (c * x + s * z, y, -s * x + c * z))
    return out


def reference_bounds(vs, angle, axis_x):
    """The stated algorithm, literally."""
    s, c = math.sin(angle), math.cos(angle)
    a = set(vs)
    cand = set()
    for v in a:
        rs = corners(v, s, c, axis_x, False)
        ranges = []
        for axis in range(3):
            mn, mx = ext(r[axis] for r in rs)
            lo = saturate(math.floor(mn)) if math.isfinite(mn) else saturate(mn)
            hi = saturate(math.ceil(mx)) if math.isfinite(mx) else saturate(mx)
            ranges.append(range(lo, hi))
        cand.update((x, y, z) for x in ranges[0] for y in ranges[1] for z in ranges[2])
    inner, outer = [], []
    for w in sorted(cand):
        rs = corners(w, s, c, axis_x, True)
        box = []
        for axis in range(3):
            mn, mx = ext(r[axis] for r in rs)
            box.append(range(saturate(math.floor(mn)), saturate(math.floor(mx)) + 1))
        found = [(x, y, z) in a for x in box[0] for y in box[1] for z in box[2]]
        if any(found):
            outer.append(w)
            if all(found):
                inner.append(w)
    return inner, outer


small = st.tuples(st.integers(-4, 4), st.integers(-4, 4), st.integers(-4, 4))
# Far-apart voxels in one slice make the candidate box sparse.
spread = st.tuples(st.integers(-2, 2), st.integers(-10**6, 10**6), st.integers(-10**6, 10**6))
angle_st = st.one_of(st.floats(-7.0, 7.0, allow_nan=False), st.sampled_from([0.0, math.pi / 2, -math.pi, 0.3]))


@settings(max_examples=150, deadline=None)
@given(st.one_of(st.lists(small, max_size=30), st.lists(st.one_of(small, spread), max_size=12)), angle_st, st.booleans())
def test_bounds_match_the_stated_algorithm(vs, angle, axis_x):
    inner, outer = bounds(vs, angle, axis_x)
    assert (inner, outer) == reference_bounds(vs, angle, axis_x)
    assert set(inner) <= set(outer)


def quarter(vs, axis_x):
    return vox((_vesk.rot_x90 if axis_x else _vesk.rot_y90)(dump(vs)))


@settings(max_examples=150, deadline=None)
@given(st.lists(st.tuples(st.integers(-30, 30), st.integers(-30, 30), st.integers(-30, 30)), max_size=60),
       st.booleans())
def test_bounds_bracket_the_exact_quarter_turn(vs, axis_x):
    inner, outer = bounds(vs, math.pi / 2, axis_x)
    exact = set(quarter(vs, axis_x))
    assert set(inner) <= exact <= set(outer)
    assert _vesk.compare_rotated(dump(vs), dump(sorted(exact)), math.pi / 2, axis_x) == "SameWithinGrid"


@settings(max_examples=100, deadline=None)
@given(st.lists(small, max_size=40), st.floats(-10.0, 10.0, allow_nan=False), st.booleans())
def test_inner_is_within_outer(vs, angle, axis_x):
    inner, outer = bounds(vs, angle, axis_x)
    assert set(inner) <= set(outer)


@pytest.mark.parametrize("path", corpus_files()[:1], ids=lambda p: p.name)
@pytest.mark.parametrize("axis_x", [True, False])
def test_corpus_quarter_turn_is_same_within_grid(path, axis_x):
    program_json, _ = _vesk.parse_gcode(path.read_text(errors="replace"))
    vs = _vesk.voxelize(program_json, 800)
    turned = (_vesk.rot_x90 if axis_x else _vesk.rot_y90)(vs)
    assert _vesk.compare_rotated(vs, turned, math.pi / 2, axis_x) == "SameWithinGrid"
    assert _vesk.compare_rotated(vs, vs, math.pi / 2, axis_x) == "DefinitelyDiffer"


# (a, b, angle, verdict)
COMPARE = [
    pytest.param([], [], 0.3, "SameWithinGrid", id="both-empty"),
    pytest.param([], [(0, 0, 0)], 0.3, "DefinitelyDiffer", id="empty-a"),
    pytest.param([(0, 0, 0)], [(0, 0, 0)], 0.0, "SameWithinGrid", id="single-self-at-zero"),
    pytest.param([(0, 0, 0)], [], 0.0, "SameWithinGrid", id="empty-b-inner-empty"),
    pytest.param(BLOCK, [], 0.0, "DefinitelyDiffer", id="empty-b-misses-inner"),
    pytest.param(BLOCK, BLOCK, 0.0, "SameWithinGrid", id="block-self"),
    pytest.param([(0, 0, 0)], [(0, 5, 0)], 0.0, "DefinitelyDiffer", id="outside-outer"),
    pytest.param([(0, 0, 0)], [(0, -1, 0)], math.pi / 2, "SameWithinGrid", id="exact-quarter"),
    pytest.param([(0, 0, 0)], [(0, -1, 0), (0, 0, 0)], math.pi / 2, "SameWithinGrid", id="outer-itself"),
]


@pytest.mark.parametrize("a, b, angle, verdict", COMPARE)
def test_compare_rotated_cases(a, b, angle, verdict):
    assert _vesk.compare_rotated(dump(a), dump(b), angle) == verdict
    assert _vesk.compare_rotated(a_voxels_json=dump(a), b_voxels_json=dump(b), radians=angle, axis_x=True) == verdict


# Rotation bounds rotate cube corners in double precision: within 2^40 of the origin every
# corner is exact and rounding stays far below a voxel, so a shape's verdicts are those it
# has at the origin; farther out corners collapse (past 2^53 a cube has no width at all),
# so such sets are refused rather than judged, unless the angle is not finite.
REACH = 2**40


def shifted(vs, d):
    return [(i + d, j + d, k + d) for i, j, k in vs]


@pytest.mark.parametrize("offset", [0, REACH - 2, -REACH, -(REACH - 7) // 3], ids=["origin", "top-edge", "bottom-edge", "between"])
@pytest.mark.parametrize("axis_x", [True, False])
def test_bounds_hold_across_their_reach(offset, axis_x):
    a = dump(shifted(BLOCK, offset))
    quarter_turn = (_vesk.rot_x90 if axis_x else _vesk.rot_y90)(a)
    assert _vesk.compare_rotated(a, a, 0.0, axis_x) == "SameWithinGrid"
    assert _vesk.compare_rotated(a, quarter_turn, math.pi / 2, axis_x) == "SameWithinGrid"
    assert _vesk.compare_rotated(a, a, math.pi / 2, axis_x) == "DefinitelyDiffer"
    inner, outer = bounds(shifted(BLOCK, offset), 0.0, axis_x)
    assert outer == sorted(shifted(BLOCK, offset)) and inner == [(offset, offset, offset)]


@pytest.mark.parametrize("far", [
    (REACH, 0, 0), (0, -REACH - 1, 0), (0, 0, 2**53 + 1), (2**62, 2**62, 2**62), (I64_MIN, I64_MAX, 0),
])
@pytest.mark.parametrize("call", [
    lambda t: _vesk.rotate_bounds(t, 0.0),
    lambda t: _vesk.rotate_bounds(t, 0.3, False),
    lambda t: _vesk.compare_rotated(t, t, 0.0),
    lambda t: _vesk.compare_rotated(t, "[]", -2.0, False),
], ids=["bounds-x", "bounds-y", "compare-self", "compare-y"])
def test_bounds_refuse_what_they_cannot_reach(far, call):
    text = dump([(0, 0, 0), far])
    with pytest.raises(ValueError) as e:
        call(text)
    msg = str(e.value)
    assert msg.startswith(VOXEL_PREFIX + f"voxel [{far[0]}, {far[1]}, {far[2]}] is too far")
    assert f"from {-REACH} to {REACH - 1}" in msg


def test_bounds_far_b_is_only_looked_up_and_non_finite_angles_stay_empty():
    far = dump([(2**62, 2**62, 2**62)])
    assert _vesk.compare_rotated(dump(BLOCK), far, 0.0) == "DefinitelyDiffer"
    for angle in (math.inf, -math.inf, math.nan):
        assert _vesk.rotate_bounds(far, angle) == ("[]", "[]")
        assert _vesk.compare_rotated(far, "[]", angle) == "SameWithinGrid"
        assert _vesk.compare_rotated(far, far, angle, False) == "DefinitelyDiffer"


def test_bounds_argument_kinds():
    with pytest.raises(TypeError, match="^argument 'axis_x': "):
        _vesk.rotate_bounds("[]", 0.0, 1)
    with pytest.raises(TypeError, match="^argument 'radians': "):
        _vesk.compare_rotated("[]", "[]", None)
    assert _vesk.rotate_bounds("[]", 1) == ("[]", "[]")


# --- large voxel-set texts -----------------------------------------------------------------
# Texts of several megabytes are read and written in chunks on the worker pool. A child
# process pinned to one core (its pool then has a single thread) reads them in one pass:
# both must agree on every text, valid or not, to the byte and to the error message.

ONE_CORE_CHILD = r"""
import json, os, sys
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
import _vesk
out = []
for t in json.load(open(sys.argv[1])):
    try:
        out.append(["ok", _vesk.rot_z90(t), list(_vesk.rotate_bounds(t, 0.3))])
    except ValueError as e:
        out.append(["error", str(e)])
json.dump(out, open(sys.argv[2], "w"))
"""


def one_core_outcomes(texts, tmp_path):
    src, dst = tmp_path / "in.json", tmp_path / "out.json"
    src.write_text(json.dumps(texts))
    subprocess.run([sys.executable, "-c", ONE_CORE_CHILD, str(src), str(dst)], check=True)
    return json.loads(dst.read_text())


def outcome(text):
    try:
        return ["ok", _vesk.rot_z90(text), list(_vesk.rotate_bounds(text, 0.3))]
    except ValueError as e:
        return ["error", str(e)]


def big_set(n, seed=1):
    rng = random.Random(seed)
    return sorted({(rng.randrange(-300, 300), rng.randrange(-300, 300), rng.randrange(-40, 40)) for _ in range(n)})


BIG = big_set(400_000)  # about 13 MB written, 5 MB compact
PRETTY = _vesk.rot_z90(_vesk.rot_z90(_vesk.rot_z90(_vesk.rot_z90(dump(BIG)))))


def at_line(text, fraction, old, new):
    """text with the first `old` after `fraction` of it replaced by `new`."""
    i = text.index(old, int(len(text) * fraction))
    return text[:i] + new + text[i + len(old):]


# (id, text): layouts the reader takes, and faults placed early, at chunk-sized offsets
# and at the very end, where a chunk starts or stops.
LARGE_TEXTS = [
    ("pretty", PRETTY),
    ("compact", dump(BIG).replace(" ", "")),
    ("tabs-crlf", PRETTY.replace("\n", "\r\n").replace("    ", "\t")),
    ("unsorted-duplicates", dump(BIG[::-1] + BIG[:1000])),
    ("leading-trailing-ws", "\n \t" + PRETTY + " \r\n"),
    ("fraction-early", at_line(PRETTY, 0.01, "    0\n", "    0.5\n")),
    ("fraction-mid", at_line(PRETTY, 0.5, "    0\n", "    0.5\n")),
    ("four-numbers", at_line(PRETTY, 0.37, "\n  ]", ",\n    7\n  ]")),
    ("two-numbers", at_line(PRETTY, 0.81, ",\n    ", "\n  ], [\n    ")),
    ("string-element-with-brackets", at_line(PRETTY, 0.6, "  [\n", '  "x, [1, 2, 3], [",\n  [\n')),
    ("string-number", at_line(PRETTY, 0.25, "    1,", '    "1",')),
    ("object-element", at_line(PRETTY, 0.75, "  [\n    ", '  {"i": 0},\n  [\n    ')),
    ("nested-deeper", at_line(PRETTY, 0.4, "  [\n    ", "  [[\n    ")),
    ("beyond-i64", at_line(PRETTY, 0.9, "    1,", "    9223372036854775808,")),
    ("nineteen-digits-fits", at_line(PRETTY, 0.55, "    1,", "    1000000000000000000,")),
    ("exponent", at_line(PRETTY, 0.3, "    1,", "    1e0,")),
    ("minus-zero", at_line(PRETTY, 0.45, "    0\n", "    -0\n")),
    ("leading-zero", at_line(PRETTY, 0.65, "    1,", "    01,")),
    ("trailing-comma", PRETTY[:-2] + ",\n]"),
    ("comma-then-blanks", PRETTY[:-2] + "," + " " * (6 << 20)),
    ("close-then-blanks", PRETTY + " " * (6 << 20)),
    ("missing-close", PRETTY[:-2]),
    ("trailing-characters", PRETTY + " x"),
    ("second-document", PRETTY + "[]"),
    ("missing-comma", at_line(PRETTY, 0.5, "],\n", "]\n")),
    ("empty-element", at_line(PRETTY, 0.2, "],\n", "], [],\n")),
    ("nul-byte", at_line(PRETTY, 0.7, "    ", "  \x00 ")),
]


@pytest.fixture(scope="module")
def large_outcomes(tmp_path_factory):
    texts = [t for _, t in LARGE_TEXTS]
    return one_core_outcomes(texts, tmp_path_factory.mktemp("large"))


@pytest.mark.parametrize("k", range(len(LARGE_TEXTS)), ids=[name for name, _ in LARGE_TEXTS])
def test_large_texts_read_as_in_one_pass(large_outcomes, k):
    want = large_outcomes[k]
    got = outcome(LARGE_TEXTS[k][1])
    assert got[0] == want[0], (got[:1] + [got[1][:200]], want[:1] + [want[1][:200]])
    assert got == want


def test_large_valid_texts_read_to_the_set():
    assert _vesk.rot_z90(_vesk.rot_z90(_vesk.rot_z90(_vesk.rot_z90(dump(BIG[::-1] + BIG))))) == PRETTY
    assert vox(PRETTY) == BIG


def test_large_text_errors_name_their_place():
    i = PRETTY.index("    0\n", len(PRETTY) // 2)
    line = PRETTY.count("\n", 0, i) + 1
    with pytest.raises(ValueError) as e:
        _vesk.rot_x90(PRETTY[:i] + "    0.5\n" + PRETTY[i + 6:])
    assert str(e.value).startswith(VOXEL_PREFIX + "invalid type: floating point `0.5`")
    assert f" at line {line} column " in str(e.value)


def test_large_texts_with_random_faults_read_as_in_one_pass(tmp_path):
    # One byte changed at a random place, from characters that matter to the grammar.
    rng = random.Random(7)
    texts = []
    for _ in range(24):
        i = rng.randrange(len(PRETTY))
        texts.append(PRETTY[:i] + rng.choice("[],- 0\"x.") + PRETTY[i + 1:])
    want = one_core_outcomes(texts, tmp_path)
    for text, w in zip(texts, want):
        assert outcome(text) == w


def test_large_results_are_written_as_in_one_pass(large_outcomes):
    # The chunked writer against Python's writer of the same pretty form, and the one-core child.
    turned = sorted([i, -k - 1, j] for i, j, k in BIG)
    assert _vesk.rot_x90(PRETTY) == json.dumps(turned, indent=2)
    assert large_outcomes[0] == outcome(PRETTY)
