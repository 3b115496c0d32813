"""Commanded flow: statistics, flow per cell and E conservation between plans."""
import json
import math

import pytest
from hypothesis import assume, given, settings
from hypothesis import strategies as st

import _vesk
from conftest import extrude, plan, travel

LO_PREFIX = (
    "expected a LOW-LEVEL program JSON (layers of toolpaths, e.g. from lower_to_json() or "
    "parse_gcode()); "
)


def is_neg_zero(x):
    return x == 0.0 and math.copysign(1.0, x) < 0


def flow_stats(p):
    return json.loads(_vesk.flow_stats(p))


def flow_cells(p, r=200):
    return [(z, res, [(i, j, e) for i, j, e in cells]) for z, res, cells in json.loads(_vesk.denote_flow(p, r))]


LINE = [(0, 0), (1000, 0)]

# (plan, total_e_mm, per_layer, with, without)
STATS = [
    pytest.param(plan(), -0.0, [], 0, 0, id="no-layers"),
    pytest.param(
        plan((400, [extrude(LINE), travel([(0, 0), (9, 9)])]), (200, [extrude(LINE), extrude(LINE)]), (400, [])),
        -0.0, [[200, 0.0], [400, 0.0]], 0, 3, id="no-flow-one-entry-per-height",
    ),
    pytest.param(
        plan((200, [travel(LINE) | {"flow_e": 5.0}, extrude(LINE, flow=1.5)])),
        1.5, [[200, 1.5]], 1, 0, id="travel-flow-ignored",
    ),
    pytest.param(
        plan((200, [extrude(LINE, flow=1.0)]), (200, [extrude(LINE, flow=2.0)])),
        3.0, [[200, 3.0]], 2, 0, id="same-height-merges",
    ),
    pytest.param(
        plan((600, [extrude(LINE, flow=0.5)]), (200, [extrude(LINE, flow=0.25), extrude(LINE)])),
        0.75, [[200, 0.25], [600, 0.5]], 2, 1, id="heights-ascend",
    ),
    pytest.param(
        plan((200, [extrude(LINE, flow=0.0), extrude(LINE, flow=-0.5), extrude([], flow=0.125)])),
        -0.375, [[200, -0.375]], 3, 0, id="zero-negative-and-empty-path-count",
    ),
]


@pytest.mark.parametrize("p, total, per_layer, with_flow, without_flow", STATS)
def test_flow_stats_values(p, total, per_layer, with_flow, without_flow):
    s = flow_stats(p)
    assert list(s) == ["total_e_mm", "per_layer", "toolpaths_with_flow", "toolpaths_without_flow"]
    assert s["total_e_mm"] == total and math.copysign(1, s["total_e_mm"]) == math.copysign(1, total)
    assert s["per_layer"] == per_layer
    for _, e in s["per_layer"]:
        assert not is_neg_zero(e)  # every height entry starts at +0.0
    assert (s["toolpaths_with_flow"], s["toolpaths_without_flow"]) == (with_flow, without_flow)


def test_flow_stats_text():
    p = plan((200, [extrude(LINE, flow=2)]))
    assert _vesk.flow_stats(p) == (
        '{\n  "total_e_mm": 2.0,\n  "per_layer": [\n    [\n      200,\n      2.0\n    ]\n  ],\n'
        '  "toolpaths_with_flow": 1,\n  "toolpaths_without_flow": 0\n}'
    )
    assert _vesk.flow_stats(plan()).startswith('{\n  "total_e_mm": -0.0,\n  "per_layer": [],')


def test_negative_zero_flow_keeps_total_sign_but_not_height_entry():
    s = flow_stats(plan((200, [extrude(LINE, flow=-0.0)])))
    assert is_neg_zero(s["total_e_mm"])
    assert s["per_layer"] == [[200, 0.0]] and not is_neg_zero(s["per_layer"][0][1])
    assert s["toolpaths_with_flow"] == 1


def reference_stats(layers):
    """The literal order of operations: one plan-wide running sum, per-layer sums united by height."""
    total, by_z, with_flow, without = -0.0, {}, 0, 0
    for z, tps in layers:
        layer = -0.0
        for tp in tps:
            if tp["kind"] == "Travel":
                continue
            if "flow_e" in tp:
                with_flow += 1
                layer += tp["flow_e"]
                total += tp["flow_e"]
            else:
                without += 1
        by_z[z] = by_z.get(z, 0.0) + layer
    return total, sorted(by_z.items()), with_flow, without


flows = st.one_of(st.none(), st.floats(-1e3, 1e3, allow_nan=False), st.sampled_from([0.1, 0.2, 0.3, 1e16, -0.0]))
toolpaths = st.builds(
    lambda travel_kind, f: (travel(LINE) if travel_kind else extrude(LINE)) | ({} if f is None else {"flow_e": f}),
    st.booleans(), flows,
)
plans = st.lists(st.tuples(st.sampled_from([200, 400, 600]), st.lists(toolpaths, max_size=5)), max_size=6)


@settings(max_examples=200, deadline=None)
@given(plans)
def test_flow_stats_follows_the_stated_order_of_sums(layers):
    total, per_layer, with_flow, without = reference_stats(layers)
    s = flow_stats(plan(*layers))
    assert math.copysign(1, s["total_e_mm"]) == math.copysign(1, total) and s["total_e_mm"] == total
    assert [tuple(x) for x in s["per_layer"]] == per_layer
    assert (s["toolpaths_with_flow"], s["toolpaths_without_flow"]) == (with_flow, without)


# --- denote_flow ---------------------------------------------------------------


def test_line_flow_spread_over_its_32_cells():
    ((z, r, cells),) = flow_cells(plan((200, [extrude(LINE, 400, flow=3.2)])))
    assert (z, r) == (200, 200)
    assert len(cells) == 32 and {e for _, _, e in cells} == {3.2 / 32} == {0.1}
    occ = json.loads(_vesk.occupancy(plan((200, [extrude(LINE, 400)]))))["layers"][0]["cells"]
    assert [[i, j] for i, j, _ in cells] == occ


def test_plan_without_flow_keeps_every_layer_empty():
    p = plan((400, [extrude(LINE)]), (200, [travel(LINE) | {"flow_e": 1.0}]), (400, []))
    assert flow_cells(p) == [(400, 200, []), (200, 200, []), (400, 200, [])]
    assert _vesk.denote_flow(p) == (
        "[\n  [\n    400,\n    200,\n    []\n  ],\n  [\n    200,\n    200,\n    []\n  ],\n"
        "  [\n    400,\n    200,\n    []\n  ]\n]"
    )
    assert _vesk.denote_flow(plan()) == "[]"


def test_overlapping_toolpaths_add_in_shared_cells():
    dot = [(0, 0)]  # four cells at r = 200
    p = plan((0, [extrude(dot, 0, flow=1.0), extrude([(0, 0), (400, 0)], 0, flow=0.5), extrude([], flow=9.0)]))
    ((_, _, cells),) = flow_cells(p)
    got = {(i, j): e for i, j, e in cells}
    line = json.loads(_vesk.occupancy(plan((0, [extrude([(0, 0), (400, 0)], 0)]))))["layers"][0]["cells"]
    want = {(i, j): 0.0 + 0.5 / len(line) for i, j in line}
    for c in [(-1, -1), (-1, 0), (0, -1), (0, 0)]:
        want[c] = 0.0 + 0.25 + (0.5 / len(line) if c in want else 0.0)
    assert got == want


def test_far_apart_beads_in_one_layer():
    # A box far larger than the covered cells: the shares are summed per cell after sorting.
    far = 10**9
    p = plan((0, [extrude([(0, 0)], 0, flow=1.0), extrude([(far, far)], 0, flow=2.0),
                  extrude([(0, 0)], 0, flow=0.5)]))
    ((_, _, cells),) = flow_cells(p)
    near = [(i, j, 0.25 + 0.125) for i in (-1, 0) for j in (-1, 0)]
    k = far // 200
    assert cells == near + [(i, j, 0.5) for i in (k - 1, k) for j in (k - 1, k)]


def test_zero_flow_still_marks_its_cells_and_resolution_is_clamped():
    ((z, r, cells),) = flow_cells(plan((7, [extrude([(0, 0)], 0, flow=0.0)])), r=-3)
    assert (z, r) == (7, 1)
    assert cells and all(e == 0.0 and not is_neg_zero(e) for _, _, e in cells)


def flow_toolpaths(r):
    # Coordinates within a few dozen cells (dense layers) or a few thousand (sparse ones).
    coords = st.integers(-30 * r, 30 * r) | st.integers(-2000 * r, 2000 * r)
    return st.builds(
        lambda pts, w, f, trav: (travel(pts, w) if trav else extrude(pts, w)) | ({} if f is None else {"flow_e": f}),
        st.lists(st.tuples(coords, coords), max_size=4),
        st.integers(-100, 4 * r),
        st.none() | st.floats(-10, 10, allow_nan=False),
        st.booleans(),
    )


@settings(max_examples=150, deadline=None)
@given(st.data(), st.sampled_from([1, 97, 200, 1000]))
def test_denote_flow_agrees_with_per_toolpath_occupancy(data, r):
    """Every flowed bead's cells (the occupancy of that bead alone) share its flow_e evenly."""
    layers = data.draw(st.lists(st.tuples(st.integers(0, 3), st.lists(flow_toolpaths(r), max_size=5)), max_size=4))
    want = []
    for z, tps in layers:
        acc = {}
        for tp in tps:
            if tp["kind"] == "Travel" or "flow_e" not in tp:
                continue
            cells = json.loads(_vesk.occupancy(plan((z, [tp])), r))["layers"][0]["cells"]
            for i, j in cells:
                acc[(i, j)] = acc.get((i, j), 0.0) + tp["flow_e"] / len(cells)
        want.append((z, r, [(i, j, acc[(i, j)]) for i, j in sorted(acc)]))
    assert flow_cells(plan(*layers), r) == want


# --- e_conserved ---------------------------------------------------------------

A200 = (200, [extrude(LINE, flow=0.5), extrude(LINE, flow=1.0)])
A400 = (400, [extrude(LINE, flow=2.0)])
ORDER = [extrude(LINE, flow=f) for f in (0.1, 0.2, 0.3)]

# (a, b, kwargs, conserved)
CONSERVED = [
    pytest.param(plan(A200, A400), plan(A200, A400), {}, True, id="same-plan"),
    pytest.param(plan(A200, A400), plan(A200, A400), {"tolerance_mm": 0}, True, id="same-plan-tol-0"),
    pytest.param(plan(A200, A400), plan(A200, A400), {"tolerance_mm": -1.0}, True, id="same-plan-tol-negative"),
    pytest.param(plan(A200, A400), plan(A200, A400), {"tolerance_mm": math.nan}, True, id="same-plan-tol-nan"),
    pytest.param(plan(), plan(), {"tolerance_mm": 0.0}, True, id="no-layers"),
    pytest.param(
        plan(A200, A400),
        plan((200, [extrude(LINE, flow=1.0)]), (400, [extrude(LINE, flow=2.0), extrude(LINE, flow=0.5)])),
        {}, False, id="moved-to-another-height",
    ),
    pytest.param(
        plan(A200, A400),
        plan((200, [extrude(LINE, flow=1.0)]), (400, [extrude(LINE, flow=2.0), extrude(LINE, flow=0.5)])),
        {"tolerance_mm": 0.5}, True, id="moved-within-a-large-tolerance",
    ),
    pytest.param(
        plan(A200, A400),
        plan((200, [extrude(LINE, flow=1.0)]), (200, [extrude(LINE, flow=0.5)]), A400),
        {"tolerance_mm": 0}, True, id="split-between-layers-of-one-height",
    ),
    pytest.param(plan((200, ORDER)), plan((200, ORDER[::-1])), {}, True, id="reordered-default-tolerance"),
    # (0.1 + 0.2) + 0.3 and (0.3 + 0.2) + 0.1 differ in the last bit.
    pytest.param(plan((200, ORDER)), plan((200, ORDER[::-1])), {"tolerance_mm": 0}, False, id="reordered-tol-0"),
    pytest.param(plan(A200), plan(A200, (800, [extrude(LINE, flow=1e-7)])), {}, True, id="tiny-height-only-in-b"),
    pytest.param(plan(A200), plan(A200, (800, [extrude(LINE, flow=1e-7)])), {"tolerance_mm": 0}, False,
                 id="tiny-height-only-in-b-tol-0"),
    pytest.param(plan(A200), plan(A200, (800, [extrude(LINE, flow=1e-7)])), {"tolerance_mm": -1e-6}, False,
                 id="negative-tolerance-is-0"),
    pytest.param(plan(A200), plan(A200, (800, [extrude(LINE, flow=1e-7)])), {"tolerance_mm": math.nan}, False,
                 id="nan-tolerance-is-0"),
    pytest.param(plan(A200), plan(A200, (800, [extrude(LINE, flow=1e-7)])), {"tolerance_mm": math.inf}, True,
                 id="infinite-tolerance"),
    pytest.param(plan(A200), plan((200, [extrude(LINE, flow=1.5)])), {"tolerance_mm": 0}, True,
                 id="per-height-sum-not-toolpaths"),
    pytest.param(plan(A200), plan((200, [travel(LINE) | {"flow_e": 1.5}])), {}, False, id="travel-flow-ignored"),
    pytest.param(plan(A200), plan(A200, (200, [])), {"tolerance_mm": 0}, True, id="empty-layer-is-no-flow"),
    pytest.param(plan(A200), plan(A200), {"tolerance_mm": 1}, True, id="integer-tolerance"),
]


@pytest.mark.parametrize("a, b, kwargs, want", CONSERVED)
def test_e_conserved(a, b, kwargs, want):
    assert _vesk.e_conserved(a, b, **kwargs) is want
    assert _vesk.e_conserved(b, a, **kwargs) is want  # symmetric


def test_equal_infinite_sums_are_conserved():
    # Two flows of 1e308 sum to infinity; a plan still agrees with itself, not with a finite one.
    huge = plan((200, [extrude(LINE, flow=1e308), extrude(LINE, flow=1e308)]))
    mixed = plan((200, [extrude(LINE, flow=1e308), extrude(LINE, flow=1e308)]),
                 (200, [extrude(LINE, flow=-1e308), extrude(LINE, flow=-1e308)]))  # inf + -inf at one height
    assert _vesk.e_conserved(huge, huge, 0.0)
    assert _vesk.e_conserved(mixed, mixed, 0.0)
    assert not _vesk.e_conserved(huge, plan((200, [extrude(LINE, flow=1e308)])))
    assert not _vesk.e_conserved(mixed, plan((200, [])), math.inf)


@settings(max_examples=100, deadline=None)
@given(plans, st.randoms(use_true_random=False))
def test_shuffling_toolpaths_within_heights_is_conserved(layers, rnd):
    # Reordering changes how a height's sum rounds; next to a flow of 1e16 that exceeds any
    # absolute tolerance, so the claim holds for flows of ordinary size only.
    assume(all(abs(tp.get("flow_e") or 0.0) < 1e6 for _, tps in layers for tp in tps))
    shuffled = [(z, rnd.sample(tps, len(tps))) for z, tps in layers]
    rnd.shuffle(shuffled)
    a, b = plan(*layers), plan(*shuffled)
    assert _vesk.e_conserved(a, a, 0.0) and _vesk.e_conserved(a, b, 1e-6)


# --- failures --------------------------------------------------------------------


@pytest.mark.parametrize("call", [
    lambda bad, good: _vesk.flow_stats(bad),
    lambda bad, good: _vesk.denote_flow(bad),
    lambda bad, good: _vesk.e_conserved(bad, good),
    lambda bad, good: _vesk.e_conserved(good, bad),
    lambda bad, good: _vesk.e_conserved(bad, "[1"),
])
def test_unreadable_plan(call):
    with pytest.raises(ValueError) as e:
        call("{}", plan())
    assert str(e.value).startswith(LO_PREFIX) and "layers" in str(e.value)


@pytest.mark.parametrize("call, name", [
    (lambda: _vesk.denote_flow(plan(), 1.5), "resolution_um"),
    (lambda: _vesk.e_conserved(plan(), plan(), "0"), "tolerance_mm"),
    (lambda: _vesk.e_conserved(plan(), plan(), tolerance_mm=None), "tolerance_mm"),
])
def test_argument_conversion(call, name):
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        call()


def test_keywords():
    p = plan(A200)
    assert _vesk.e_conserved(b_json=p, tolerance_mm=0.0, a_json=p)
    assert _vesk.denote_flow(resolution_um=100, program_json=p) == _vesk.denote_flow(p, 100)
    assert _vesk.flow_stats(program_json=p) == _vesk.flow_stats(p)
