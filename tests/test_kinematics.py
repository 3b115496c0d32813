import json
import math

import pytest
from hypothesis import assume, given, settings
from hypothesis import strategies as st

import _vesk
from conftest import extrude, plan, travel

PROFILE_PREFIX = "invalid MachineProfile JSON; "
LO_PREFIX = "expected a LOW-LEVEL program JSON (layers of toolpaths, e.g. from lower_to_json() or parse_gcode()); "

DEFAULT = {
    "max_print_speed_mm_s": 60.0,
    "max_travel_speed_mm_s": 150.0,
    "acceleration_mm_s2": 1500.0,
    "junction_deviation_mm": 0.05,
    "min_layer_time_s": 0.0,
    "bed_min_um": [0, 0],
    "bed_max_um": [200000, 200000],
    "max_z_um": 200000,
}


def profile(**changes):
    p = dict(DEFAULT)
    p.update(changes)
    return json.dumps(p)


def report(program, prof=None):
    return json.loads(_vesk.print_time(program, prof))


def one_toolpath_time(tp, prof=None):
    return report(plan((200, [tp])), prof)["total_s"]


# (toolpath, profile changes, seconds): compared bit for bit.
TIMES = [
    ("trapezoid", extrude([(0, 0), (10000, 0)]), {}, 0.2066666666666667),
    ("triangle", extrude([(0, 0), (1000, 0)]), {}, 0.051639777949432225),
    ("straight vertex", extrude([(0, 0), (10000, 0), (20000, 0)]), {}, 0.37333333333333335),
    ("right angle", extrude([(0, 0), (10000, 0), (10000, 10000)]), {}, 0.39740374152532276),
    ("full reversal", extrude([(0, 0), (10000, 0), (0, 0)]), {}, 0.4133333333333334),
    ("no acceleration model", extrude([(0, 0), (10000, 0)]), {"acceleration_mm_s2": 0}, 0.16666666666666666),
    ("negative acceleration", extrude([(0, 0), (10000, 0)]), {"acceleration_mm_s2": -5.0}, 0.16666666666666666),
    ("one point", extrude([(5, 5)]), {}, 0.0),
    ("no points", extrude([]), {}, 0.0),
    ("travel with zero top speed", travel([(0, 0), (10000, 0)]), {"max_travel_speed_mm_s": 0}, 0.0),
    ("extrusion with negative top speed", extrude([(0, 0), (10000, 0)]), {"max_print_speed_mm_s": -1.0}, 0.0),
    ("zero deviation stops at a corner", extrude([(0, 0), (10000, 0), (10000, 10000)]),
     {"junction_deviation_mm": 0}, 0.4133333333333334),
    ("negative deviation counts as zero", extrude([(0, 0), (10000, 0), (10000, 10000)]),
     {"junction_deviation_mm": -1.0}, 0.4133333333333334),
    ("zero-length segments add nothing but stop the head", extrude([(0, 0), (10000, 0), (10000, 0), (20000, 0)]),
     {}, 0.4133333333333334),
]


@pytest.mark.parametrize("tp, changes, want", [t[1:] for t in TIMES], ids=[t[0] for t in TIMES])
def test_toolpath_times_bit_for_bit(tp, changes, want):
    got = one_toolpath_time(tp, profile(**changes) if changes else None)
    assert got.hex() == want.hex()


def test_straight_vertex_matches_one_segment_up_to_rounding():
    # Same speeds; the sum over two segments rounds differently from one segment.
    two = one_toolpath_time(extrude([(0, 0), (10000, 0), (20000, 0)]))
    one = one_toolpath_time(extrude([(0, 0), (20000, 0)]))
    assert two == pytest.approx(one, rel=1e-15)


def test_travel_uses_the_travel_top_speed():
    # 10 mm at 150 mm/s under 1500 mm/s^2: a triangle peaking at sqrt(15000) mm/s.
    got = one_toolpath_time(travel([(0, 0), (10000, 0)]))
    assert got == 2 * math.sqrt(15000) / 1500


def test_report_splits_layers_print_and_travel_in_plan_order():
    e1 = extrude([(0, 0), (10000, 0)])
    t1 = travel([(10000, 0), (0, 0)])
    e2 = extrude([(0, 0), (1000, 0)])
    rep = report(plan((400, [e1, t1]), (200, [e2]), (400, []), (400, [e2])))
    te1, tt1, te2 = 0.2066666666666667, one_toolpath_time(t1), 0.051639777949432225
    assert list(rep) == ["total_s", "per_layer_s", "min_layer_s", "print_move_s", "travel_move_s"]
    assert rep["per_layer_s"] == [[400, 0.0 + te1 + tt1], [200, te2], [400, 0.0], [400, te2]]
    assert rep["min_layer_s"] == 0.0
    assert rep["print_move_s"] == 0.0 + te1 + te2 + te2
    assert rep["travel_move_s"] == tt1
    assert rep["total_s"] == rep["travel_move_s"] + rep["print_move_s"]


def test_empty_plan_and_report_text():
    assert _vesk.print_time(plan()) == (
        '{\n  "total_s": 0.0,\n  "per_layer_s": [],\n  "min_layer_s": 0.0,\n'
        '  "print_move_s": 0.0,\n  "travel_move_s": 0.0\n}'
    )
    assert _vesk.print_time(plan((7, []))) == (
        '{\n  "total_s": 0.0,\n  "per_layer_s": [\n    [\n      7,\n      0.0\n    ]\n  ],\n'
        '  "min_layer_s": 0.0,\n  "print_move_s": 0.0,\n  "travel_move_s": 0.0\n}'
    )


def test_min_layer_is_the_fastest_layer():
    slow = extrude([(0, 0), (10000, 0)])
    fast = extrude([(0, 0), (1000, 0)])
    rep = report(plan((200, [slow]), (400, [fast]), (600, [slow, slow])))
    assert rep["min_layer_s"] == 0.051639777949432225


def test_default_profile_text_and_round_trip(square_plan):
    text = _vesk.default_machine_profile()
    assert json.loads(text) == DEFAULT
    assert list(json.loads(text)) == list(DEFAULT)
    assert '"max_print_speed_mm_s": 60.0,' in text and '"junction_deviation_mm": 0.05,' in text
    assert '  "bed_min_um": [\n    0,\n    0\n  ],' in text
    assert not text.endswith("\n")
    assert _vesk.print_time(square_plan, text) == _vesk.print_time(square_plan, None) == _vesk.print_time(square_plan)


@pytest.mark.parametrize("text", [
    # integers read as floats
    json.dumps({**DEFAULT, "max_print_speed_mm_s": 60, "acceleration_mm_s2": 1500, "junction_deviation_mm": 0}),
    # unknown keys ignored, any key order, surrounding whitespace
    "  " + json.dumps({"note": {"deep": [1, 2]}, **dict(reversed(list(DEFAULT.items())))}) + "\n\n",
    # exponents and fractions for the floats
    json.dumps(DEFAULT).replace("1500.0", "1.5e3"),
], ids=["integers", "unknown keys and order", "exponent"])
def test_profile_reader_accepts(text, square_plan):
    given = json.loads(text)
    as_floats = {k: float(given[k]) if isinstance(v, float) else given[k] for k, v in DEFAULT.items()}
    assert _vesk.print_time(square_plan, text) == _vesk.print_time(square_plan, json.dumps(as_floats))


def without(key):
    p = dict(DEFAULT)
    del p[key]
    return json.dumps(p)


@pytest.mark.parametrize("text, detail", [
    *[(without(k), f"missing field `{k}`") for k in DEFAULT],
    ('{"max_z_um": 1, ' + json.dumps(DEFAULT)[1:], "duplicate field `max_z_um`"),
    (json.dumps(DEFAULT) + " {}", "trailing characters"),
    ("", "EOF"),
    ("[]", "invalid type"),
    (profile(max_z_um=1.5), "invalid type: floating point `1.5`, expected i64"),
    (json.dumps(DEFAULT).replace("200000}", "2e5}"), "invalid type"),
    (profile(bed_min_um=[0]), "invalid length 1"),
    (profile(bed_max_um=[0, 0, 0]), "invalid length 3"),
    (profile(bed_max_um=[0.5, 0]), "invalid type: floating point `0.5`, expected i64"),
    (profile(bed_min_um={"x": 0, "y": 0}), "invalid type"),
    (profile(max_print_speed_mm_s="60"), "invalid type"),
    (profile(min_layer_time_s=None), "invalid type"),
    (profile(max_z_um=2**63), "invalid value"),
])
def test_profile_reader_rejects(text, detail, square_plan):
    for call in (lambda: _vesk.print_time(square_plan, text), lambda: _vesk.is_printable(square_plan, text)):
        with pytest.raises(ValueError) as e:
            call()
        msg = str(e.value)
        assert msg.startswith(PROFILE_PREFIX)
        assert detail in msg


def test_missing_key_message_names_field_and_position():
    with pytest.raises(ValueError, match=r"^invalid MachineProfile JSON; missing field `max_z_um` at line \d+ column \d+"):
        _vesk.print_time(plan(), without("max_z_um"))


def test_profile_is_read_before_the_plan():
    with pytest.raises(ValueError) as e:
        _vesk.print_time("{}", "{}")
    assert str(e.value).startswith(PROFILE_PREFIX)
    with pytest.raises(ValueError) as e:
        _vesk.is_printable("{}", "{}")
    assert str(e.value).startswith(PROFILE_PREFIX)
    with pytest.raises(ValueError) as e:
        _vesk.print_time("{}", None)
    assert str(e.value).startswith(LO_PREFIX + "missing field `layers`")


def test_keywords_and_types():
    p = plan((200, [extrude([(0, 0), (1000, 0)])]))
    assert _vesk.print_time(profile_json=None, program_json=p) == _vesk.print_time(p)
    with pytest.raises(TypeError, match="argument 'profile_json'"):
        _vesk.print_time(p, 5)
    with pytest.raises(TypeError):
        _vesk.default_machine_profile(None)


coord = st.integers(-50000, 50000)
points = st.lists(st.tuples(coord, coord), min_size=0, max_size=12)
shrink = st.floats(0.05, 0.9)


@settings(max_examples=300, deadline=None)
@given(
    paths=st.lists(st.tuples(st.booleans(), points), min_size=1, max_size=4),
    speed=st.floats(1.0, 500.0), travel_speed=st.floats(1.0, 500.0),
    accel=st.floats(10.0, 20000.0), deviation=st.floats(0.0, 1.0),
    which=st.sampled_from(["max_print_speed_mm_s", "max_travel_speed_mm_s", "acceleration_mm_s2"]),
    factor=shrink,
)
def test_lowering_a_limit_never_makes_the_plan_faster(paths, speed, travel_speed, accel, deviation, which, factor):
    tps = [travel(pts) if is_travel else extrude(pts) for is_travel, pts in paths]
    p = plan((200, tps))
    base = {"max_print_speed_mm_s": speed, "max_travel_speed_mm_s": travel_speed,
            "acceleration_mm_s2": accel, "junction_deviation_mm": deviation}
    lowered = dict(base)
    lowered[which] = base[which] * factor
    assume(lowered[which] < base[which])
    fast = report(p, profile(**base))
    slow = report(p, profile(**lowered))
    assert slow["total_s"] >= fast["total_s"]
    assert slow["print_move_s"] >= fast["print_move_s"]
    assert slow["travel_move_s"] >= fast["travel_move_s"]


@settings(max_examples=100, deadline=None)
@given(pts=st.lists(st.tuples(coord, coord), min_size=2, max_size=10))
def test_reversing_a_toolpath_keeps_its_time(pts):
    # The model is symmetric in time: the backward and forward passes swap roles.
    fwd = one_toolpath_time(extrude(pts))
    back = one_toolpath_time(extrude(pts[::-1]))
    assert back == pytest.approx(fwd, rel=1e-12, abs=1e-15)


def test_extreme_coordinates_give_finite_times():
    big = 2**63 - 1
    t = one_toolpath_time(extrude([(-big - 1, 0), (big, 0), (big, -big - 1)]))
    assert t > 0 and t != float("inf")
