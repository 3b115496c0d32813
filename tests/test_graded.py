import json
import math

import pytest
from hypothesis import given, settings, strategies as st

import _vesk
from conftest import DATA, extrude, plan, travel

KEYS = ["resolution_um", "mean_um", "p95_um", "max_um", "differing_cells", "unmatched_cells", "per_layer"]
LAYER_KEYS = ["z_um", "mean_um", "p95_um", "max_um", "differing_cells", "unmatched_cells"]
R = 200


def graded(a, b, r=R):
    text = _vesk.graded_diff(a, b, r)
    report = json.loads(text)
    assert list(report) == KEYS
    assert all(list(layer) == LAYER_KEYS for layer in report["per_layer"])
    return text, report


def dots(cells, r=R):
    """Toolpaths covering exactly the given cells: a width-0 dot on each cell's centre."""
    h = r // 2
    return [extrude([(i * r + h, j * r + h)], 0) for i, j in cells]


def stats(report):
    return (report["mean_um"], report["p95_um"], report["max_um"], report["differing_cells"],
            report["unmatched_cells"])


BEAD = extrude([(0, 0), (1000, 0)], 0)            # rows -1 and 0, columns -1 to 5
BEAD_SHIFTED = extrude([(200, 0), (1200, 0)], 0)  # the same, one cell to the right
ROOT2 = 282.842712474619
FAR = math.sqrt(2.0 * 2999 * 2999) * 200
LINE20 = dots([(0, 0)] + [(k, 0) for k in range(1, 21)])  # distances 1..20 cells from (0, 0)


@pytest.mark.parametrize("a, b, overall, layers", [
    # identical plans
    (plan((200, [BEAD])), plan((200, [BEAD])), (0.0, 0.0, 0.0, 0, 0), [(200, 0.0, 0.0, 0.0, 0, 0)]),
    # one cell shift in x: the two ends of each of the two runs differ, each by exactly r
    (plan((200, [BEAD])), plan((200, [BEAD_SHIFTED])), (200.0, 200.0, 200.0, 4, 0),
     [(200, 200.0, 200.0, 200.0, 4, 0)]),
    # a cell missing diagonally
    (plan((200, dots([(0, 0), (1, 1)]))), plan((200, dots([(0, 0)]))), (ROOT2, ROOT2, ROOT2, 1, 0),
     [(200, ROOT2, ROOT2, ROOT2, 1, 0)]),
    # no material on the other side at a height: unmatched, not measured
    (plan((200, [BEAD]), (400, dots([(0, 0)]))), plan((400, dots([(0, 0)])), (600, [])),
     (0.0, 0.0, 0.0, 0, 14), [(200, 0.0, 0.0, 0.0, 0, 14), (400, 0.0, 0.0, 0.0, 0, 0), (600, 0.0, 0.0, 0.0, 0, 0)]),
    # a travel-only layer deposits nothing
    (plan((200, [travel([(0, 0), (9000, 0)])])), plan((200, dots([(0, 0), (5, 5)]))), (0.0, 0.0, 0.0, 0, 2),
     [(200, 0.0, 0.0, 0.0, 0, 2)]),
    # small blobs 3,001 cells apart in x and y: the box exceeds 9,000,000 cells
    (plan((200, dots([(0, 0), (0, 1)]))), plan((200, dots([(3001, 3001), (3002, 3001)]))),
     (0.0, 0.0, 0.0, 0, 4), [(200, 0.0, 0.0, 0.0, 0, 4)]),
    # a box of exactly 3,000 x 3,000 cells is measured
    (plan((200, dots([(0, 0)]))), plan((200, dots([(2999, 2999)]))),
     (FAR, FAR, FAR, 2, 0), [(200, FAR, FAR, FAR, 2, 0)]),
    # 20 distances: the 19th smallest is the percentile, not the largest
    (plan((200, LINE20)), plan((200, dots([(0, 0)]))), (2100.0, 3800.0, 4000.0, 20, 0),
     [(200, 2100.0, 3800.0, 4000.0, 20, 0)]),
    # two empty plans
    (plan(), plan(), (0.0, 0.0, 0.0, 0, 0), []),
    # one empty plan
    (plan((200, [BEAD])), plan(), (0.0, 0.0, 0.0, 0, 14), [(200, 0.0, 0.0, 0.0, 0, 14)]),
])
def test_graded_cases(a, b, overall, layers):
    _, rep = graded(a, b)
    assert rep["resolution_um"] == R
    assert stats(rep) == overall
    assert [(d["z_um"], *stats(d)) for d in rep["per_layer"]] == layers


def test_diagonal_and_whole_numbers_written_exactly():
    text, _ = graded(plan((200, dots([(0, 0), (1, 1)]))), plan((200, dots([(0, 0)]))))
    assert '"max_um": 282.842712474619,' in text
    text, _ = graded(plan(), plan())
    assert text == ('{\n  "resolution_um": 200,\n  "mean_um": 0.0,\n  "p95_um": 0.0,\n  "max_um": 0.0,\n'
                    '  "differing_cells": 0,\n  "unmatched_cells": 0,\n  "per_layer": []\n}')


@pytest.mark.parametrize("n, k", [(1, 0), (10, 9), (20, 18), (21, 19), (100, 94)])
def test_p95_index(n, k):
    # n cells at distances 1..n cells from the single cell of b.
    _, rep = graded(plan((0, dots([(0, 0)] + [(d, 0) for d in range(1, n + 1)]))), plan((0, dots([(0, 0)]))))
    assert rep["p95_um"] == (k + 1) * 200.0
    assert rep["max_um"] == n * 200.0


def test_overall_statistics_span_heights_in_order():
    a = plan((400, dots([(0, 0), (3, 0)])), (200, dots([(0, 0), (1, 0), (2, 0)])))
    b = plan((200, dots([(0, 0)])), (400, dots([(0, 0)])))
    _, rep = graded(a, b)
    distances = [200.0, 400.0, 600.0]  # height 200 first, then 400
    assert [d["differing_cells"] for d in rep["per_layer"]] == [2, 1]
    assert rep["mean_um"] == (-0.0 + 200.0 + 400.0 + 600.0) / 3
    assert rep["p95_um"] == rep["max_um"] == max(distances)


def test_resolution_clamped_and_reported_effective():
    a, b = plan((200, dots([(0, 0), (1, 1)], r=1))), plan((200, dots([(0, 0)], r=1)))
    for r in (0, -7, 1):
        _, rep = graded(a, b, r)
        assert rep["resolution_um"] == 1
        assert rep["max_um"] == math.sqrt(2)
    assert json.loads(_vesk.graded_diff(plan(), plan()))["resolution_um"] == 200


def test_preserves_within_at_below_and_above_the_worst_distance():
    a, b = plan((200, [BEAD])), plan((200, [BEAD_SHIFTED]))
    assert _vesk.preserves_within(a, b, 200.0) is True
    assert _vesk.preserves_within(a, b, math.nextafter(200.0, 0.0)) is False
    assert _vesk.preserves_within(a, b, 200.5) is True
    assert _vesk.preserves_within(a, b, 200) is True  # any number converts
    assert _vesk.preserves_within(a_json=a, b_json=b, epsilon_um=199.0, resolution_um=200) is False
    diag_a, diag_b = plan((200, dots([(0, 0), (1, 1)]))), plan((200, dots([(0, 0)])))
    assert _vesk.preserves_within(diag_a, diag_b, ROOT2) is True
    assert _vesk.preserves_within(diag_a, diag_b, math.nextafter(ROOT2, 0.0)) is False
    assert _vesk.preserves_within(a, a, 0.0) is True
    assert _vesk.preserves_within(a, b, float("nan")) is False


def verdicts(a, b, epsilon, r=R):
    """preserves_within as a module function and as the handle's method."""
    handle = _vesk.Program.from_json(a).preserves_within(_vesk.Program.from_json(b), epsilon, r)
    return _vesk.preserves_within(a, b, epsilon, r), handle


# A cell nobody measured is no cell within epsilon: material missing at a height, a plan
# that deposits nothing, a height too large to measure. The report itself stays as it is.
@pytest.mark.parametrize("a, b, unmatched", [
    (plan((200, [BEAD]), (400, [BEAD])), plan((200, [BEAD])), 14),
    (plan((200, [BEAD])), plan(), 14),
    (plan(), plan((200, [BEAD]), (400, [])), 14),
    (plan((200, [BEAD])), plan((200, [travel([(0, 0), (5000, 0)], 400)])), 14),
    (plan((200, dots([(0, 0)]))), plan((200, dots([(3001, 3001)]))), 2),
    (plan((200, [BEAD]), (400, dots([(0, 0)]))), plan((200, [BEAD]), (400, dots([(0, 9_000_000)]))), 2),
])
def test_unmatched_cells_fail_preserves_within(a, b, unmatched):
    _, rep = graded(a, b)
    assert rep["unmatched_cells"] == unmatched and rep["max_um"] == 0.0
    for eps in (0.0, 1e9, math.inf):
        assert verdicts(a, b, eps) == (False, False)
        assert verdicts(b, a, eps) == (False, False)


def test_preserves_within_holds_where_every_cell_is_measured():
    # Heights without material on either side unmatch nothing.
    empty_layers = plan((200, []), (400, [travel([(0, 0), (9, 9)], 400)]))
    for a, b in [(plan(), plan()), (empty_layers, plan()), (plan((200, [BEAD])), plan((200, [BEAD]), (400, [])))]:
        assert verdicts(a, b, 0.0) == (True, True)
        assert verdicts(a, b, -1.0) == (False, False)
        assert verdicts(a, b, math.nan) == (False, False)
    # Measured everywhere, one height beyond epsilon decides it.
    a = plan((200, [BEAD]), (400, [BEAD]))
    b = plan((200, [BEAD_SHIFTED]), (400, [BEAD]))
    assert verdicts(a, b, 200.0) == (True, True)
    assert verdicts(a, b, 199.0) == (False, False)
    # At the largest measured box, far corners: measured, so the verdict follows epsilon.
    near_a, near_b = plan((200, dots([(0, 0)]))), plan((200, dots([(2999, 2999)])))
    assert verdicts(near_a, near_b, FAR) == (True, True)
    assert verdicts(near_a, near_b, math.nextafter(FAR, 0.0)) == (False, False)


@pytest.mark.parametrize("fn, extra", [(_vesk.graded_diff, ()), (_vesk.preserves_within, (1.0,))])
@pytest.mark.parametrize("a, b, detail", [
    ("{}", "[", "missing field `layers`"),
    ("{}", plan(), "missing field `layers`"),
    (plan(), '{"layers": 3}', "invalid type"),
])
def test_bad_plans_use_the_plain_prefix_a_first(fn, extra, a, b, detail):
    prefix = "expected a LOW-LEVEL program JSON (layers of toolpaths, e.g. from lower_to_json() or parse_gcode()); "
    with pytest.raises(ValueError) as e:
        fn(a, b, *extra)
    assert str(e.value).startswith(prefix + detail)


def test_argument_errors():
    with pytest.raises(TypeError, match="argument 'epsilon_um'"):
        _vesk.preserves_within(plan(), plan(), "1.0")
    for fn in (_vesk.graded_diff, _vesk.graded_diff_gcode):
        with pytest.raises(TypeError, match="resolution_um"):
            fn(plan(), plan(), 2.0)
        with pytest.raises(TypeError):
            fn(plan(), None)


GCODE = """;LAYER_CHANGE
;Z:0.2
;TYPE:External perimeter
;WIDTH:0.45
G1 X0 Y0 F3000
G1 X10 Y0 E1
G1 X10 Y10 E2
"""


def test_graded_diff_gcode_matches_graded_diff_of_parsed_texts_and_never_raises():
    moved = GCODE.replace("G1 X10 Y10 E2", "G1 X10.4 Y10 E2")
    for a, b in [(GCODE, GCODE), (GCODE, moved), ("", GCODE)]:
        pa, pb = _vesk.parse_gcode(a)[0], _vesk.parse_gcode(b)[0]
        assert _vesk.graded_diff_gcode(a, b, 100) == _vesk.graded_diff(pa, pb, 100)
    rep = json.loads(_vesk.graded_diff_gcode("G1 X(\x00 E;;\n*** Q", "\u00e9 G1 Xnan E1e999", 0))
    assert rep["per_layer"] == [] and rep["resolution_um"] == 1


def test_real_file_against_a_copy_with_one_layer_moved():
    program, _ = _vesk.parse_gcode((DATA / "cura-2.3-puzzle.gcode").read_text())
    p = json.loads(program)
    layer = max(range(len(p["layers"])), key=lambda k: len(p["layers"][k]["toolpaths"]))
    for tp in p["layers"][layer]["toolpaths"]:
        for pt in tp["path"]["points"]:
            pt["x"] += 400
    edited = json.dumps(p)
    _, rep = graded(program, edited)
    z = p["layers"][layer]["z_um"]
    moved = [d for d in rep["per_layer"] if d["differing_cells"]]
    assert [d["z_um"] for d in moved] == [z]
    # A shift by two cells is at most two cells away from the other side.
    assert 200.0 <= moved[0]["max_um"] <= 400.0
    assert rep["unmatched_cells"] == 0 and rep["max_um"] == moved[0]["max_um"]
    assert _vesk.preserves_within(program, edited, 400.0) is True
    assert _vesk.preserves_within(program, program, 0.0) is True


# Brute force: the nearest cell of the other side by exhaustive search, statistics in the
# stated order (a's cells first, then b's, each in cell order; mean from -0.0).
def expected(cells_a, cells_b, r):
    per_layer, everything, unmatched_total = [], [], 0
    for z in sorted(set(cells_a) | set(cells_b)):
        sa, sb = cells_a.get(z, set()), cells_b.get(z, set())
        d, unmatched = [], 0
        if not sa or not sb:
            unmatched = len(sa ^ sb)
        else:
            for src, dst in ((sa, sb), (sb, sa)):
                for i, j in sorted(src - dst):
                    best = min((i - si) ** 2 + (j - sj) ** 2 for si, sj in dst)
                    d.append(math.sqrt(float(best)) * r)
        per_layer.append((z, *summary(d), len(d), unmatched))
        everything += d
        unmatched_total += unmatched
    return (*summary(everything), len(everything), unmatched_total), per_layer


def summary(d):
    if not d:
        return 0.0, 0.0, 0.0
    total = -0.0
    for x in d:
        total += x
    s = sorted(d)
    k = math.ceil(0.95 * len(d))
    k = min(k - 1 if k > 0 else 0, len(d) - 1)
    return total / len(d), s[k], s[-1]


cell = st.tuples(st.integers(-6, 6), st.integers(-6, 6))
masks = st.dictionaries(st.sampled_from([0, 200, 400]), st.sets(cell, max_size=25), max_size=3)


@settings(max_examples=150, deadline=None)
@given(masks, masks, st.sampled_from([1, 7, 200]))
def test_distances_match_brute_force_nearest_cell(ma, mb, r):
    a = plan(*[(z, dots(sorted(c), r)) for z, c in ma.items()])
    b = plan(*[(z, dots(sorted(c), r)) for z, c in mb.items()])
    _, rep = graded(a, b, r)
    overall, layers = expected(ma, mb, r)
    assert stats(rep) == overall
    assert [(d["z_um"], *stats(d)) for d in rep["per_layer"]] == layers
    # Measured plus unmatched cells are the symmetric difference the occupancy diff counts.
    counts = json.loads(_vesk.diff_programs(a, b, r))["layers"]
    assert [d["differing_cells"] + d["unmatched_cells"] for d in rep["per_layer"]] == \
        [c["only_in_a"] + c["only_in_b"] for c in counts]
    # The verdict agrees with the report: no unmatched cell and epsilon at or above its
    # maximum (at and just below it).
    m = rep["max_um"]
    assert _vesk.preserves_within(a, b, m, r) is (rep["unmatched_cells"] == 0)
    if m > 0:
        assert _vesk.preserves_within(a, b, math.nextafter(m, 0.0), r) is False
