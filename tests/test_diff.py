import json

import pytest
from hypothesis import given, settings, strategies as st

import _vesk
from conftest import extrude, plan, travel

KEYS = ["resolution_um", "identical", "both_empty", "iou", "total_only_in_a", "total_only_in_b",
        "total_shared", "layers"]
LAYER_KEYS = ["z_um", "only_in_a", "only_in_b", "shared"]


def diff(a, b, r=200):
    text = _vesk.diff_programs(a, b, r)
    report = json.loads(text)
    assert list(report) == KEYS
    assert all(list(layer) == LAYER_KEYS for layer in report["layers"])
    return text, report


def counts(report):
    return [(d["z_um"], d["only_in_a"], d["only_in_b"], d["shared"]) for d in report["layers"]]


BEAD = extrude([(0, 0), (1000, 0)], 0)          # 14 cells at 200
DOT = extrude([(0, 0)], 0)                      # cells (-1,-1) (-1,0) (0,-1) (0,0)
DOT_RIGHT = extrude([(200, 0)], 0)              # cells (0,-1) (0,0) (1,-1) (1,0)


def test_two_empty_plans_exact_text():
    text, _ = diff(plan(), plan(), 0)
    assert text == ('{\n  "resolution_um": 0,\n  "identical": true,\n  "both_empty": true,\n'
                    '  "iou": null,\n  "total_only_in_a": 0,\n  "total_only_in_b": 0,\n'
                    '  "total_shared": 0,\n  "layers": []\n}')


@pytest.mark.parametrize("a, b, want_layers, identical, both_empty, iou_text", [
    # the same plan
    (plan((200, [BEAD])), plan((200, [BEAD])), [(200, 0, 0, 14)], True, False, "1.0"),
    # same cells at different heights
    (plan((200, [BEAD])), plan((400, [BEAD])), [(200, 14, 0, 0), (400, 0, 14, 0)], False, False, "0.0"),
    # heights match exactly, without tolerance
    (plan((200, [DOT])), plan((201, [DOT])), [(200, 4, 0, 0), (201, 0, 4, 0)], False, False, "0.0"),
    # partial overlap: 2 shared of 6
    (plan((200, [DOT])), plan((200, [DOT_RIGHT])), [(200, 2, 2, 2)], False, False, "0.3333333333333333"),
    # a's two layers at one height united before the comparison
    (plan((200, [DOT]), (200, [DOT_RIGHT])), plan((200, [DOT, DOT_RIGHT])), [(200, 0, 0, 6)], True, False,
     "1.0"),
    # a travel-only layer where the other plan has nothing
    (plan((200, [DOT]), (600, [travel([(0, 0), (9000, 0)])])), plan((200, [DOT])),
     [(200, 0, 0, 4), (600, 0, 0, 0)], True, False, "1.0"),
    # nothing deposited, but heights exist
    (plan((100, [travel([(0, 0), (1, 0)])])), plan((-100, [])), [(-100, 0, 0, 0), (100, 0, 0, 0)], True, True,
     "null"),
    # heights ascend whatever the plan order
    (plan((400, [DOT]), (200, [DOT])), plan((300, [DOT])), [(200, 4, 0, 0), (300, 0, 4, 0), (400, 4, 0, 0)],
     False, False, "0.0"),
])
def test_matching_by_height(a, b, want_layers, identical, both_empty, iou_text):
    text, r = diff(a, b)
    assert counts(r) == want_layers
    assert r["identical"] is identical and r["both_empty"] is both_empty
    assert f'"iou": {iou_text},' in text
    assert r["total_only_in_a"] == sum(x[1] for x in want_layers)
    assert r["total_only_in_b"] == sum(x[2] for x in want_layers)
    assert r["total_shared"] == sum(x[3] for x in want_layers)


def test_swapping_sides_swaps_counts():
    a, b = plan((200, [DOT]), (400, [BEAD])), plan((200, [DOT_RIGHT]))
    _, ab = diff(a, b)
    _, ba = diff(b, a)
    assert [(z, y, x, s) for z, x, y, s in counts(ab)] == counts(ba)
    assert ab["iou"] == ba["iou"] == 2 / 20


def test_resolution_reported_as_given_and_clamped():
    a, b = plan((200, [DOT])), plan((200, [DOT_RIGHT]))
    _, at1 = diff(a, b, 1)
    for r in (0, -5, -(2**63)):
        _, rep = diff(a, b, r)
        assert rep["resolution_um"] == r
        assert counts(rep) == counts(at1)
    assert json.loads(_vesk.diff_programs(a, b))["resolution_um"] == 200
    assert json.loads(_vesk.diff_programs(a_json=a, b_json=b, resolution_um=100))["resolution_um"] == 100


@pytest.mark.parametrize("a, b, prefix", [
    ("{}", "[", "invalid low-level program JSON (a): "),
    ("{}", plan(), "invalid low-level program JSON (a): "),
    (plan(), '{"layers": 3}', "invalid low-level program JSON (b): "),
])
def test_prefixes_name_the_first_bad_plan(a, b, prefix):
    with pytest.raises(ValueError) as e:
        _vesk.diff_programs(a, b)
    assert str(e.value).startswith(prefix)
    assert len(str(e.value)) > len(prefix)


@pytest.mark.parametrize("fn", [_vesk.diff_programs, _vesk.diff_gcode])
def test_argument_errors(fn):
    with pytest.raises(TypeError):
        fn(plan(), None)
    with pytest.raises(TypeError, match="resolution_um"):
        fn(plan(), plan(), "200")


coord = st.integers(-2000, 2000)
points = st.lists(st.tuples(coord, coord), min_size=0, max_size=4)
toolpath = st.one_of(st.builds(extrude, points, st.integers(-50, 700)), st.builds(travel, points))
heights = st.sampled_from([0, 200, 400])
layers = st.lists(st.tuples(heights, st.lists(toolpath, max_size=3)), max_size=4)
# Coarse enough that the Python set arithmetic stays quick; the clamp has its own test.
resolutions = st.sampled_from([50, 200, 301])


def cells_by_height(program, r):
    out = {}
    for layer in json.loads(_vesk.occupancy(program, r))["layers"]:
        out.setdefault(layer["z_um"], set()).update(map(tuple, layer["cells"]))
    return out


@settings(max_examples=60, deadline=None)
@given(layers, layers, resolutions)
def test_counts_match_set_arithmetic_over_occupancy(la, lb, r):
    a, b = plan(*la), plan(*lb)
    _, rep = diff(a, b, r)
    ca, cb = cells_by_height(a, r), cells_by_height(b, r)
    want = [(z, len(ca.get(z, set()) - cb.get(z, set())), len(cb.get(z, set()) - ca.get(z, set())),
             len(ca.get(z, set()) & cb.get(z, set()))) for z in sorted(set(ca) | set(cb))]
    assert counts(rep) == want
    sa, sb, sh = (sum(x[k] for x in want) for k in (1, 2, 3))
    assert rep["identical"] == (sa == 0 and sb == 0)
    assert rep["both_empty"] == (sa == sb == sh == 0)
    assert rep["iou"] == (None if sa + sb + sh == 0 else float(sh) / (float(sh) + float(sa) + float(sb)))


@settings(max_examples=60, deadline=None)
@given(layers, resolutions, st.randoms(use_true_random=False))
def test_reordering_reversing_and_travels_keep_identical(ls, r, rnd):
    edited = []
    for z, tps in ls:
        tps = [dict(t, path={"points": t["path"]["points"][::-1]}) if rnd.random() < 0.5 else t
               for t in tps if t["kind"] != "Travel"]
        tps += [travel([(rnd.randint(-9000, 9000), rnd.randint(-9000, 9000)) for _ in range(2)])]
        rnd.shuffle(tps)
        edited.append((z, tps))
    # Splitting a layer in two at the same height does not matter either.
    if edited:
        z, tps = edited.pop()
        edited += [(z, tps[: len(tps) // 2]), (z, tps[len(tps) // 2:])]
    rnd.shuffle(edited)
    _, rep = diff(plan(*ls), plan(*edited), r)
    assert rep["identical"]
    assert rep["total_only_in_a"] == rep["total_only_in_b"] == 0


GCODE_SQUARE = """;LAYER_CHANGE
;Z:0.2
;TYPE:External perimeter
;WIDTH:0.45
G1 X0 Y0 F3000
G1 X10 Y0 E1
G1 X10 Y10 E2
G1 X0 Y10 E3
G1 X0 Y0 E4
;LAYER_CHANGE
;Z:0.4
G1 X0 Y0 Z0.4
G1 X10 Y0 E5
"""


def test_diff_gcode_matches_diff_programs_of_parsed_texts():
    shifted = GCODE_SQUARE.replace("G1 X10 Y0 E5", "G1 X12 Y0 E5")
    for a, b in [(GCODE_SQUARE, GCODE_SQUARE), (GCODE_SQUARE, shifted), ("", GCODE_SQUARE)]:
        pa, pb = _vesk.parse_gcode(a)[0], _vesk.parse_gcode(b)[0]
        for r in (50, 200):
            assert _vesk.diff_gcode(a, b, r) == _vesk.diff_programs(pa, pb, r)
    rep = json.loads(_vesk.diff_gcode(GCODE_SQUARE, shifted))
    assert [d["z_um"] for d in rep["layers"]] == [200, 400]
    assert rep["layers"][0]["only_in_a"] == rep["layers"][0]["only_in_b"] == 0
    assert rep["layers"][1]["only_in_b"] > 0 and not rep["identical"]


def test_diff_gcode_ignores_travel_changes_and_survives_garbage():
    moved_travel = GCODE_SQUARE.replace("G1 X0 Y0 Z0.4", "G0 X50 Y-20 Z0.4\nG0 X0 Y0")
    assert json.loads(_vesk.diff_gcode(GCODE_SQUARE, moved_travel))["identical"] is True
    rep = json.loads(_vesk.diff_gcode("G1 X(\x00 E;;\n\n*** Q", "\u00e9\u00e9 G1 Xnan E1e999", 0))
    assert rep["both_empty"] is True and rep["resolution_um"] == 0
