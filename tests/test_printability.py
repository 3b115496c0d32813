import json

import pytest

import _vesk
from conftest import extrude, plan, travel
from test_kinematics import DEFAULT, profile


def verdict(program, prof=None, resolution_um=200):
    return json.loads(_vesk.is_printable(program, prof, resolution_um))


def dot_at(x, y=100000):
    return extrude([(x, y)])


# (plan, profile changes, expected members of the report)
CASES = [
    ("no layers", plan(), {},
     dict(printable=True, out_of_bounds_points=0, layers_below_min_time=0, min_layer_time_s=0.0,
          fastest_layer_s=0.0, travel_collisions=0)),
    ("bed edge is inside", plan((200, [dot_at(200000), dot_at(0), dot_at(5, 200000), dot_at(5, 0)])), {},
     dict(printable=True, out_of_bounds_points=0)),
    ("one past the edge", plan((200, [dot_at(200001)])), {}, dict(printable=False, out_of_bounds_points=1)),
    ("below the lower corner", plan((200, [dot_at(-1), dot_at(5, -1)])), {},
     dict(printable=False, out_of_bounds_points=2)),
    ("above the build height", plan((200001, [travel([(0, 0), (10, 0), (20, 0)]), extrude([(0, 0), (1, 0)])])), {},
     dict(printable=False, out_of_bounds_points=5)),
    ("at the build height", plan((200000, [extrude([(0, 0), (1000, 0)])])), {}, dict(out_of_bounds_points=0)),
    ("negative height", plan((-1, [extrude([(10, 10), (20, 20)]), travel([(20, 20)])]), (200, [dot_at(5)])), {},
     dict(printable=False, out_of_bounds_points=3)),
    ("travel points are checked too", plan((200, [travel([(0, 0), (300000, 0)])])), {},
     dict(printable=False, out_of_bounds_points=1)),
    ("custom bed", plan((200, [dot_at(-50, -50), dot_at(51, 0), dot_at(0, -51)])),
     {"bed_min_um": [-50, -50], "bed_max_um": [50, 50]}, dict(out_of_bounds_points=2)),
    ("layer too fast", plan((200, [extrude([(0, 0), (10000, 0)])])), {"min_layer_time_s": 10},
     dict(printable=False, layers_below_min_time=1, min_layer_time_s=10.0, fastest_layer_s=0.2066666666666667)),
    ("negative minimum disables the check", plan((200, [extrude([(0, 0), (10000, 0)])])), {"min_layer_time_s": -3},
     dict(printable=True, layers_below_min_time=0, min_layer_time_s=0.0)),
    ("empty layer under a minimum", plan((200, []), (400, [extrude([(0, 0), (10000, 0)])])), {"min_layer_time_s": 0.1},
     dict(printable=False, layers_below_min_time=1, fastest_layer_s=0.0)),
    ("travel across a bead, all on the bed",
     plan((200, [extrude([(5000, 5000), (7000, 5000)]), travel([(6000, 3000), (6000, 7000)])])), {},
     dict(printable=False, out_of_bounds_points=0, travel_collisions=8)),
]


@pytest.mark.parametrize("program, changes, want", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_printability_cases(program, changes, want):
    rep = verdict(program, profile(**changes) if changes else None)
    assert {k: rep[k] for k in want} == want
    assert rep["printable"] == (rep["out_of_bounds_points"] == 0 and rep["layers_below_min_time"] == 0
                                and rep["travel_collisions"] == 0)


def test_layer_taking_exactly_the_minimum_is_not_counted():
    p = plan((200, [extrude([(0, 0), (10000, 0)])]), (400, [extrude([(0, 0), (1000, 0)])]))
    fastest = json.loads(_vesk.print_time(p))["min_layer_s"]
    rep = verdict(p, profile(min_layer_time_s=fastest))
    assert rep["layers_below_min_time"] == 0 and rep["printable"]
    rep = verdict(p, profile(min_layer_time_s=0.2066666666666667))
    assert rep["layers_below_min_time"] == 1


def test_travel_collisions_follow_the_resolution():
    p = plan((200, [extrude([(0, 0), (2000, 0)]), travel([(0, 0), (2000, 0)])]))
    assert verdict(p)["travel_collisions"] == 22
    for r in (100, 400, 1000):
        want = json.loads(_vesk.travel_collisions(p, r))["total"]
        assert verdict(p, None, r)["travel_collisions"] == want


def test_report_text_and_resolution_clamp():
    text = _vesk.is_printable(plan(), None, 0)
    assert text == (
        '{\n  "printable": true,\n  "out_of_bounds_points": 0,\n  "layers_below_min_time": 0,\n'
        '  "min_layer_time_s": 0.0,\n  "fastest_layer_s": 0.0,\n  "travel_collisions": 0,\n'
        '  "resolution_um": 1\n}'
    )
    assert verdict(plan(), None, -7)["resolution_um"] == 1
    assert verdict(plan())["resolution_um"] == 200


def test_default_profile_text_gives_the_default_verdict(square_plan):
    assert _vesk.is_printable(square_plan, _vesk.default_machine_profile()) == _vesk.is_printable(square_plan)
    assert _vesk.is_printable(resolution_um=100, program_json=square_plan) == _vesk.is_printable(square_plan, None, 100)


def test_many_layers_count_like_one_by_one():
    # Large enough to be counted layer-parallel.
    layers = []
    for k in range(40):
        pts = [(x, (k * 7919 + x) % 230000 - 10000) for x in range(0, 250000, 100)]
        layers.append((200 * (k + 1) if k != 13 else 300000, [travel(pts)]))
    whole = verdict(plan(*layers))["out_of_bounds_points"]
    parts = sum(verdict(plan(layer))["out_of_bounds_points"] for layer in layers)
    assert whole == parts > 0
    assert DEFAULT["max_z_um"] == 200000


I64_MIN, I64_MAX = -(2**63), 2**63 - 1


@pytest.mark.parametrize(
    "changes, want",
    [
        # The command line splits the out-of-bounds total by check with these limits.
        ({"bed_min_um": [I64_MIN, I64_MIN], "bed_max_um": [I64_MAX, I64_MAX]}, 2 + 3),  # below and above
        ({"max_z_um": I64_MAX}, 2 + 2),  # below, and off the bed
        ({"bed_min_um": [I64_MIN, I64_MIN], "bed_max_um": [I64_MAX, I64_MAX], "max_z_um": I64_MAX}, 2),  # below
    ],
)
def test_extreme_limits_leave_only_the_other_checks(changes, want):
    p = plan(
        (-200, [extrude([(10, 10), (20, 20)])]),                                 # below the bed: 2 points
        (200, [dot_at(-1), travel([(300000, 0), (5, 5)])]),                      # off the bed: 2 points
        (300000, [extrude([(5, 5), (6, 6)]), travel([(5, 5)])]),                 # above the height: 3 points
    )
    assert verdict(p)["out_of_bounds_points"] == 2 + 2 + 3
    assert verdict(p, profile(**changes))["out_of_bounds_points"] == want
