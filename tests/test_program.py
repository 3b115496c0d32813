"""The Program handle: type rules, borrow rules, the cache kept honest by every edit."""
import json
import weakref

import pytest
from hypothesis import given, settings, strategies as st

import _vesk
from _vesk import Program

from conftest import extrude, plan, travel

SQUARE = [(0, 0), (2000, 0), (2000, 2000), (0, 2000), (0, 0)]


def two_layer_plan():
    # 2 layers, 3 extruding and 4 travel toolpaths.
    return plan(
        (200, [extrude(SQUARE), travel([(0, 0), (100, 100)]), travel([(100, 100), (4000, 0)])]),
        (400, [extrude(SQUARE), travel([(0, 0), (10, 0)]), extrude([(0, 0), (4000, 0)], role="Infill"),
               travel([(4000, 0), (0, 0)])]),
    )


def test_type_rules():
    with pytest.raises(TypeError):
        Program()
    with pytest.raises(TypeError):
        type("Sub", (Program,), {})
    h = Program.from_json(two_layer_plan())
    assert type(h).__name__ == "Program" and Program.__qualname__ == "Program"
    assert Program.__doc__ == "A native handle over a low-level move plan with an incremental denote cache."
    assert not hasattr(h, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(h)
    with pytest.raises(AttributeError):
        h.resolution_um = 5


def test_repr_len_and_counts():
    h = Program.from_json(two_layer_plan())
    assert repr(h) == "Program(layers=2, toolpaths=3, resolution_um=200)"
    assert len(h) == h.layer_count() == 2
    assert h.toolpath_count(1) == 4
    with pytest.raises(ValueError, match="^layer index out of range$"):
        h.toolpath_count(h.layer_count())


@pytest.mark.parametrize("given_r,expected", [(0, 1), (-7, 1), (1, 1), (150, 150)])
def test_resolution_is_clamped(given_r, expected):
    h = Program.from_json('{"layers": []}', resolution_um=given_r)
    assert h.resolution_um == expected
    h.set_resolution(given_r)
    assert h.resolution_um == expected


def test_from_json_prefix():
    with pytest.raises(ValueError) as info:
        Program.from_json("{}")
    assert str(info.value).startswith("expected a LOW-LEVEL program JSON; missing field `layers`")


def test_method_signatures_and_order():
    import inspect

    names = [n for n in vars(Program) if not n.startswith("__")]
    core = ["from_json", "from_gcode", "to_json", "copy", "set_resolution", "layer_count",
            "toolpath_count", "legal_actions", "action_count", "action", "apply", "apply_index",
            "apply_sampled", "mark_dirty", "occupancy", "fingerprint", "same_material",
            "travel_distance_um", "iou_to", "to_gcode"]
    assert [n for n in names if n in core] == core
    assert "resolution_um" in names
    assert str(inspect.signature(Program.from_json)) == "(lo_program_json, resolution_um=200)"
    assert str(inspect.signature(Program.iou_to)) == "(self, /, other, resolution_um=200)"
    assert Program.layer_count.__text_signature__ == "($self)"
    assert not Program.layer_count.__doc__  # empty description


def test_mark_dirty_out_of_range_is_ignored():
    h = Program.from_json(two_layer_plan())
    assert h.mark_dirty(5) is None  # empty cache
    fp = h.fingerprint()
    assert h.mark_dirty(5) is None
    assert h.fingerprint() == fp


def test_no_actions_means_empty_list_and_no_change():
    for text in ('{"layers": []}', plan((0, []), (200, []))):
        h = Program.from_json(text)
        fp = h.fingerprint()
        assert h.action_count() == 0
        assert h.apply_sampled(12345) == []
        assert json.loads(h.to_json()) == json.loads(text)
        assert h.fingerprint() == fp
        with pytest.raises(ValueError, match="^action index out of range$"):
            h.action(0)
        with pytest.raises(ValueError, match="^action index out of range$"):
            h.apply_index(0)


def test_reverse_twice_restores_fingerprint_and_text():
    h = Program.from_json(two_layer_plan())
    fp, text = h.fingerprint(), h.to_json()
    act = '{"ReversePath": {"layer": 1, "toolpath": 2}}'
    assert h.apply(act) == [1]
    assert h.fingerprint() == fp  # reversal keeps the material
    assert h.apply(act) == [1]
    assert h.to_json() == text and h.fingerprint() == fp


def test_copy_is_independent():
    h = Program.from_json(two_layer_plan(), 150)
    c = h.copy()
    text, fp = h.to_json(), h.fingerprint()
    assert c.resolution_um == 150
    c.apply('{"SplitSegment": {"layer": 0, "toolpath": 0, "segment": 0, "t_permille": 500}}')
    c.apply('{"SwapToolpaths": {"layer": 1, "a": 0, "b": 3}}')
    assert h.to_json() == text and h.fingerprint() == fp
    assert c.to_json() != text


def test_same_material_and_iou_with_itself():
    h = Program.from_json(two_layer_plan())
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        h.same_material(h)
    assert h.iou_to(h) == 1.0
    empty = Program.from_json('{"layers": []}')
    assert empty.iou_to(empty) is None
    with pytest.raises(TypeError, match=r"^argument 'other': "):
        h.same_material("not a handle")
    with pytest.raises(TypeError, match=r"^argument 'other': "):
        h.iou_to(None)


def test_same_material_ignores_order_but_not_resolution():
    a = Program.from_json(two_layer_plan())
    b = Program.from_json(two_layer_plan())
    b.apply('{"PermuteToolpaths": {"layer": 1, "perm": [3, 2, 1, 0]}}')
    assert a.same_material(b)
    b.set_resolution(100)
    assert not a.same_material(b)


def test_set_resolution_matches_module_fingerprint():
    h = Program.from_json(two_layer_plan())
    h.fingerprint()
    h.set_resolution(100)
    assert h.fingerprint() == _vesk.material_fingerprint(h.to_json(), 100)


def test_failures_leave_the_handle_unchanged():
    h = Program.from_json(two_layer_plan())
    text, fp = h.to_json(), h.fingerprint()
    with pytest.raises(ValueError, match="^invalid action JSON; "):
        h.apply('"ReversePath"')
    with pytest.raises(ValueError, match="^action failed: InvalidLayer$"):
        h.apply('{"ReversePath": {"layer": 9, "toolpath": 0}}')
    with pytest.raises(ValueError, match="^action failed: NotApplicable$"):
        h.apply('{"RelocateSeam": {"layer": 1, "toolpath": 2, "vertex": 1}}')
    assert h.to_json() == text and h.fingerprint() == fp and h.resolution_um == 200


def test_occupancy_matches_module_function():
    h = Program.from_json(two_layer_plan(), 120)
    assert h.occupancy() == _vesk.occupancy(h.to_json(), 120)
    h.apply_sampled(3)
    assert h.occupancy() == _vesk.occupancy(h.to_json(), 120)


def test_travel_distance_and_gcode():
    h = Program.from_json(two_layer_plan())
    assert h.travel_distance_um() == pytest.approx(2**0.5 * 100 + (3900**2 + 100**2) ** 0.5 + 10 + 4000, rel=1e-12)
    empty = Program.from_json('{"layers": []}')
    d = empty.travel_distance_um()
    assert d == 0.0 and str(d) == "-0.0"
    assert h.to_gcode().startswith("; generated by vesk\n")


def test_from_gcode_keeps_plan_of_parser():
    text = "G1 X10 E1\n"
    h = Program.from_gcode(text, 0)
    assert h.resolution_um == 1
    assert h.to_json() == _vesk.parse_gcode(text)[0]


# ---- property: the cache is kept honest by every edit ------------------------------------

coord = st.one_of(st.integers(-3000, 3000).map(lambda v: v * 2), st.sampled_from([-1, 0, 1, 99, 100, 101]))
points = st.lists(st.tuples(coord, coord), min_size=0, max_size=6)


@st.composite
def plans(draw):
    layers = []
    for k in range(draw(st.integers(1, 3))):
        tps = []
        for _ in range(draw(st.integers(0, 3))):
            pts = draw(points)
            if draw(st.booleans()) and len(pts) >= 2:
                pts = pts + [pts[0]]  # closed, so seams can move
            if draw(st.integers(0, 4)) == 0:
                tps.append(travel(pts))
            else:
                tps.append(extrude(pts, width=draw(st.sampled_from([-5, 0, 1, 200, 333, 400]))))
        layers.append((200 * (k + 1), tps))
    return plan(*layers)


@settings(max_examples=150, deadline=None)
@given(text=plans(), seeds=st.lists(st.integers(0, 2**64 - 1), max_size=16),
       res=st.sampled_from([7, 37, 150, 200]))
def test_sampled_edits_keep_fingerprint_honest(text, seeds, res):
    h = Program.from_json(text, res)
    ref = h.copy()
    h.fingerprint()
    for s in seeds:
        touched = h.apply_sampled(s)
        assert len(touched) <= 1
        fresh = _vesk.material_fingerprint(h.to_json(), res)
        assert h.fingerprint() == fresh
        assert h.same_material(ref) == (fresh == ref.fingerprint())
        assert h.action_count() == len(json.loads(_vesk.legal_actions(h.to_json())))
