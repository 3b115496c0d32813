"""Occupancy: the coverage rule's known cells, per-layer entries, resolution clamp, order, JSON form."""
import json
import os
import signal
import time

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _vesk
from conftest import extrude, plan, travel

LO_PREFIX = (
    "expected a LOW-LEVEL program JSON (layers of toolpaths, e.g. from lower_to_json() or "
    "parse_gcode()); "
)


def cells_of(text):
    return [[tuple(c) for c in layer["cells"]] for layer in json.loads(text)["layers"]]


def rect(i0, i1, j0, j1):
    return {(i, j) for i in range(i0, i1 + 1) for j in range(j0, j1 + 1)}


LINE_400 = rect(-1, 5, -2, -2) | rect(-1, 5, 1, 1) | rect(-2, 6, -1, 0)

# (points, width_um, resolution_um, expected cells)
EXACT = [
    pytest.param([(0, 0)], 0, 200, rect(-1, 0, -1, 0), id="dot-at-origin-four-cells-at-equality"),
    pytest.param([(-1, -1)], 0, 200, {(-1, -1)}, id="dot-just-below-origin"),
    pytest.param([(100, 100)], 0, 200, {(0, 0)}, id="dot-at-cell-centre"),
    pytest.param([(0, 0), (1000, 0)], 0, 200, rect(-1, 5, -1, 0), id="line-width-0-14-cells"),
    pytest.param([(0, 0), (1000, 0)], 400, 200, LINE_400, id="line-width-400-32-cells"),
    pytest.param([(0, 0), (0, 0)], 0, 200, rect(-1, 0, -1, 0), id="equal-points-are-a-dot"),
    pytest.param([(0, 0)], -300, 200, rect(-1, 0, -1, 0), id="negative-width-is-zero"),
    pytest.param([(1000, 0), (0, 0)], 400, 200, LINE_400, id="reversed-line"),
    pytest.param([], 400, 200, set(), id="no-points"),
    pytest.param([(2, 2)], 0, 5, {(0, 0)}, id="odd-resolution-centre-offset"),
]


@pytest.mark.parametrize("points, width, r, want", EXACT)
def test_exact_cells(points, width, r, want):
    text = _vesk.occupancy(plan((0, [extrude(points, width)])), r)
    (got,) = cells_of(text)
    assert got == sorted(want)


def test_documented_counts():
    assert len(rect(-1, 5, -1, 0)) == 14 and len(LINE_400) == 32


def test_empty_plan():
    assert _vesk.occupancy(plan()) == '{\n  "layers": []\n}'


def test_every_layer_keeps_its_entry_in_plan_order():
    p = plan(
        (400, [travel([(0, 0), (9000, 9000)])]),
        (200, []),
        (400, [extrude([(0, 0)], 0)]),
        (400, [extrude([(0, 0)], 0), travel([(0, 0), (5000, 0)])]),
    )
    doc = json.loads(_vesk.occupancy(p))
    assert [(l["z_um"], l["resolution_um"]) for l in doc["layers"]] == [(400, 200), (200, 200), (400, 200), (400, 200)]
    assert [len(l["cells"]) for l in doc["layers"]] == [0, 0, 4, 4]


@pytest.mark.parametrize("r", [0, -5, -(2**63)])
def test_resolution_below_one_is_one(r):
    small = plan((0, [extrude([(0, 0), (7, 3)], 2)]), (5, [extrude([(-4, 9)], 0)]))
    text = _vesk.occupancy(small, r)
    assert text == _vesk.occupancy(small, 1)
    assert {l["resolution_um"] for l in json.loads(text)["layers"]} == {1}


def test_default_resolution_is_200(square_plan):
    assert _vesk.occupancy(square_plan) == _vesk.occupancy(square_plan, resolution_um=200)


def test_cells_ordered_by_i_then_j_with_negative_indices():
    # Dots at cell centres: (-2, 5), (-1, -3), (0, 0), (-2, -7), given out of order.
    dots = [(-1, -3), (0, 0), (-2, 5), (-2, -7)]
    p = plan((0, [extrude([(i * 200 + 100, j * 200 + 100)], 0) for i, j in dots]))
    (got,) = cells_of(_vesk.occupancy(p))
    assert got == [(-2, -7), (-2, 5), (-1, -3), (0, 0)]


def test_json_shape_is_the_two_space_pretty_form(square_plan):
    text = _vesk.occupancy(square_plan, 500)
    doc = json.loads(text)
    assert text == json.dumps(doc, indent=2)
    assert list(doc) == ["layers"]
    for layer in doc["layers"]:
        assert list(layer) == ["z_um", "resolution_um", "cells"]
        assert all(len(c) == 2 and all(type(v) is int for v in c) for c in layer["cells"])
    assert "\n          -1,\n" in text  # each number of a cell on its own line


def test_invalid_plan_raises_with_reader_message():
    with pytest.raises(ValueError) as info:
        _vesk.occupancy('{"layers": [{"z_um": 200.0, "toolpaths": []}]}')
    assert str(info.value).startswith(LO_PREFIX + "invalid type: floating point `200.0`, expected i64")


def test_extreme_coordinates_and_width_do_not_fail():
    big, small = 2**63 - 1, -(2**63)
    p = plan((0, [extrude([(big, big)], 0), extrude([(small, small), (small + 10, small)], 0)]))
    (got,) = cells_of(_vesk.occupancy(p, 1))
    assert (big, big) in got and (small, small) in got and got == sorted(set(got))
    # A bead as wide as the coordinate range on an equally coarse grid: a handful of cells.
    (wide,) = cells_of(_vesk.occupancy(plan((0, [extrude([(0, 0)], big)])), big))
    assert wide == sorted(rect(-1, 0, -1, 0))


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_pool_works_in_a_forked_child():
    # The pool's threads are running when the process forks; the child must still denote.
    p = plan(*[(z, [extrude([(0, 0), (20_000, 5_000), (3_000, 9_000)], 400)]) for z in range(0, 20_000, 200)])
    want = _vesk.occupancy(p)
    pid = os.fork()
    if pid == 0:
        os._exit(0 if _vesk.occupancy(p) == want else 3)
    deadline = time.monotonic() + 60
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            pytest.fail("denotation in the forked child did not finish")
        time.sleep(0.01)
    assert os.waitstatus_to_exitcode(status) == 0


def test_cover_too_large_to_hold_is_a_memory_error():
    # A bead 2^62 um wide on a 200 um grid covers more cells than memory can hold.
    with pytest.raises(MemoryError):
        _vesk.occupancy(plan((0, [extrude([(0, 0)], 2**62)])))


# Long thin beads whose cells are known from their length before any work: refused at
# once (rasterising them would take minutes before failing). Each ends in a small layer
# that must still come out right: the failure leaves no state behind.
@pytest.mark.parametrize(
    "fn, end, r",
    [
        (_vesk.occupancy, (2**62, 2**62), 1),
        (_vesk.occupancy, (2**40, 0), 1),
        (_vesk.material_fingerprint, (0, -(2**40)), 1),
        (_vesk.material_fingerprint, (2**45, 2**45), 200),
        (_vesk.diff_programs, (2**41, 3), 1),
    ],
)
def test_bead_that_cannot_fit_is_refused_with_memory_error(fn, end, r):
    huge = plan((200, [extrude([(0, 0), (1000, 0)], 0)]), (400, [extrude([(0, 0), end], 400)]))
    args = (huge, huge, r) if fn is _vesk.diff_programs else (huge, r)
    with pytest.raises(MemoryError):
        fn(*args)
    small = plan((200, [extrude([(0, 0), (1000, 0)], 0)]))
    (cells,) = cells_of(_vesk.occupancy(small, 200))
    assert len(cells) == 14


coords = st.integers(-20_000, 20_000)
paths = st.lists(st.tuples(coords, coords), min_size=1, max_size=6)


@settings(max_examples=150, deadline=None)
@given(path=paths, width=st.integers(-100, 1500), r=st.integers(-3, 500))
def test_reversing_a_path_keeps_its_cells(path, width, r):
    r = max(r, 40)  # keeps the cell count of a case small
    forward = _vesk.occupancy(plan((0, [extrude(path, width)])), r)
    backward = _vesk.occupancy(plan((0, [extrude(path[::-1], width)])), r)
    assert forward == backward


@settings(max_examples=100, deadline=None)
@given(pieces=st.lists(paths, min_size=1, max_size=4), r=st.integers(40, 400))
def test_layer_cells_are_the_union_of_its_toolpaths(pieces, r):
    one_layer = plan((0, [extrude(p, 300) for p in pieces]))
    each = plan(*[(0, [extrude(p, 300)]) for p in pieces])
    union = set().union(*map(set, cells_of(_vesk.occupancy(each, r))))
    (got,) = cells_of(_vesk.occupancy(one_layer, r))
    assert got == sorted(union)
