"""Edit actions: enumeration order, application, failures and the action JSON."""

import json

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _vesk

LO_PREFIX = (
    "expected a LOW-LEVEL program JSON (layers of toolpaths, e.g. from lower_to_json() or "
    "parse_gcode()); "
)
SIX = "`ReversePath`, `SwapToolpaths`, `PermuteToolpaths`, `SplitSegment`, `MergeCollinear`, `RelocateSeam`"


def plan(*layers):
    """Plan JSON from layers given as lists of toolpaths, each a list of (x, y)."""
    return json.dumps(
        {
            "layers": [
                {
                    "z_um": 200 * (k + 1),
                    "toolpaths": [
                        {"kind": {"Extrude": "Perimeter"}, "path": {"points": [list(p) for p in tp]}, "width_um": 400}
                        for tp in layer
                    ],
                }
                for k, layer in enumerate(layers)
            ]
        }
    )


def points(plan_json, layer=0):
    return [[(p["x"], p["y"]) for p in tp["path"]["points"]] for tp in json.loads(plan_json)["layers"][layer]["toolpaths"]]


def rev(l, t):
    return {"ReversePath": {"layer": l, "toolpath": t}}


def swap(l, a, b):
    return {"SwapToolpaths": {"layer": l, "a": a, "b": b}}


def perm(l, p):
    return {"PermuteToolpaths": {"layer": l, "perm": p}}


def split(l, t, s, permille=500):
    return {"SplitSegment": {"layer": l, "toolpath": t, "segment": s, "t_permille": permille}}


def merge(l, t):
    return {"MergeCollinear": {"layer": l, "toolpath": t}}


def seam(l, t, v):
    return {"RelocateSeam": {"layer": l, "toolpath": t, "vertex": v}}


SQUARE = [(0, 0), (1000, 0), (1000, 1000), (0, 1000), (0, 0)]
MERGE_RUN = [(0, 0), (0, 0), (10, 0), (20, 0), (20, 10)]


# --- enumeration ------------------------------------------------------------------------

ENUMERATION = [
    ("no layers", plan(), []),
    ("only empty layers", plan([], []), []),
    ("one point", plan([[(7, 7)]]), [rev(0, 0)]),
    (
        "closed square",
        plan([SQUARE]),
        [rev(0, 0), split(0, 0, 0), split(0, 0, 1), split(0, 0, 2), split(0, 0, 3), seam(0, 0, 1), seam(0, 0, 2), seam(0, 0, 3)],
    ),
    (
        "order phase before shape phase",
        plan([[(0, 0), (2, 0)], [(0, 0), (0, 2)]]),
        [rev(0, 0), swap(0, 0, 1), rev(0, 1), split(0, 0, 0), split(0, 1, 0)],
    ),
    ("odd difference not offered", plan([[(0, 0), (3, 0), (3, 4)]]), [rev(0, 0), split(0, 0, 1)]),
    ("one merge for several removable points", plan([[(0, 0), (1, 0), (2, 0), (3, 0)]]), [rev(0, 0), merge(0, 0)]),
    ("layers in order", plan([[(1, 1)]], [], [[(0, 0), (2, 2)]]), [rev(0, 0), rev(2, 0), split(2, 0, 0)]),
]


@pytest.mark.parametrize("name,program,expected", ENUMERATION, ids=[c[0] for c in ENUMERATION])
def test_enumeration_order(name, program, expected):
    assert json.loads(_vesk.legal_actions(program)) == expected
    h = _vesk.Program.from_json(program)
    assert h.action_count() == len(expected)
    assert h.legal_actions() == _vesk.legal_actions(program)
    assert [json.loads(h.action(i)) for i in range(len(expected))] == expected


def test_travel_toolpaths_get_the_same_actions():
    p = json.loads(plan([[(0, 0), (2, 0), (4, 0)]]))
    t = json.loads(json.dumps(p))
    t["layers"][0]["toolpaths"][0]["kind"] = "Travel"
    t["layers"][0]["toolpaths"][0]["flow_e"] = 3.5
    assert _vesk.legal_actions(json.dumps(t)) == _vesk.legal_actions(json.dumps(p))


def test_written_form_is_exact():
    assert _vesk.legal_actions(plan()) == "[]"
    assert _vesk.legal_actions(plan([[(0, 0)]])) == "\n".join(
        [
            "[",
            "  {",
            '    "ReversePath": {',
            '      "layer": 0,',
            '      "toolpath": 0',
            "    }",
            "  }",
            "]",
        ]
    )
    h = _vesk.Program.from_json(plan([[(1, 1), (1, 1)], [(1, 1)]]))
    assert h.action(1) == '{\n  "SwapToolpaths": {\n    "layer": 0,\n    "a": 0,\n    "b": 1\n  }\n}'


# --- application ------------------------------------------------------------------------

TWO = plan([[(0, 0), (4, 0)], [(9, 9)]])

# (name, plan, action, points of layer 0 afterwards or the failure kind)
APPLY = [
    ("reverse", TWO, rev(0, 0), [[(4, 0), (0, 0)], [(9, 9)]]),
    ("reverse one point", TWO, rev(0, 1), [[(0, 0), (4, 0)], [(9, 9)]]),
    ("swap", TWO, swap(0, 0, 1), [[(9, 9)], [(0, 0), (4, 0)]]),
    ("swap a == b", TWO, swap(0, 1, 1), [[(0, 0), (4, 0)], [(9, 9)]]),
    ("permute [1, 0]", TWO, perm(0, [1, 0]), [[(9, 9)], [(0, 0), (4, 0)]]),
    ("split 250 of 4000", plan([[(0, 0), (4000, 0)]]), split(0, 0, 0, 250), [[(0, 0), (1000, 0), (4000, 0)]]),
    ("merge greedy", plan([MERGE_RUN]), merge(0, 0), [[(0, 0), (20, 0), (20, 10)]]),
    ("seam", plan([SQUARE]), seam(0, 0, 3), [[(0, 1000), (0, 0), (1000, 0), (1000, 1000), (0, 1000)]]),
    ("seam vertex 0", plan([SQUARE]), seam(0, 0, 0), [SQUARE]),
    ("layer first", TWO, split(1, 5, 5, 0), "InvalidLayer"),
    ("bad toolpath", TWO, rev(0, 2), "InvalidToolpath"),
    ("bad swap b", TWO, swap(0, 0, 2), "InvalidToolpath"),
    ("split the last point", TWO, split(0, 0, 1), "InvalidSegment"),
    ("split odd", plan([[(0, 0), (3, 0)]]), split(0, 0, 0), "NotApplicable"),
    ("split at 0", TWO, split(0, 0, 0, 0), "NotApplicable"),
    ("split at 1000", TWO, split(0, 0, 0, 1000), "NotApplicable"),
    ("split at 65535", TWO, split(0, 0, 0, 65535), "NotApplicable"),
    ("seam on open path", plan([[(0, 0), (2, 0), (2, 2)]]), seam(0, 0, 1), "NotApplicable"),
    ("seam open whatever the vertex", plan([[(0, 0), (2, 0), (2, 2)]]), seam(0, 0, 99), "NotApplicable"),
    ("seam vertex m-1", plan([SQUARE]), seam(0, 0, 4), "InvalidVertex"),
    ("merge two points", TWO, merge(0, 0), "NotApplicable"),
    ("merge square", plan([SQUARE]), merge(0, 0), "NotApplicable"),
    ("permute repeated", TWO, perm(0, [1, 1]), "NotApplicable"),
    ("permute wrong length", TWO, perm(0, [0]), "NotApplicable"),
]


@pytest.mark.parametrize("name,program,action,outcome", APPLY, ids=[c[0] for c in APPLY])
def test_apply(name, program, action, outcome):
    text = json.dumps(action)
    h = _vesk.Program.from_json(program)
    before = h.to_json()
    if isinstance(outcome, str):
        with pytest.raises(ValueError) as e:
            _vesk.apply_action(program, text)
        assert str(e.value) == "action failed: " + outcome
        with pytest.raises(ValueError, match="^action failed: " + outcome + "$"):
            h.apply(text)
        assert h.to_json() == before
    else:
        edited, touched = _vesk.apply_action(program, text)
        assert touched == [0]
        assert points(edited) == outcome
        assert h.apply(text) == [0]
        assert h.to_json() == edited


def test_merge_then_again_not_applicable():
    edited, _ = _vesk.apply_action(plan([MERGE_RUN]), json.dumps(merge(0, 0)))
    with pytest.raises(ValueError, match="^action failed: NotApplicable$"):
        _vesk.apply_action(edited, json.dumps(merge(0, 0)))


def test_reverse_twice_restores_and_touches_the_layer():
    p = plan([], [[(0, 0), (3, 1), (5, 5)]])
    once, touched = _vesk.apply_action(p, json.dumps(rev(1, 0)))
    twice, touched2 = _vesk.apply_action(once, json.dumps(rev(1, 0)))
    assert touched == touched2 == [1]
    assert once != twice == _vesk.Program.from_json(p).to_json()


def test_no_actions_sampling_changes_nothing():
    h = _vesk.Program.from_json(plan([], []))
    fp = h.fingerprint()
    before = h.to_json()
    assert h.action_count() == 0
    assert h.apply_sampled(12345) == []
    assert h.to_json() == before and h.fingerprint() == fp
    with pytest.raises(ValueError, match="^action index out of range$"):
        h.apply_index(0)


def test_sampling_is_index_modulo_count():
    a = _vesk.Program.from_json(plan([SQUARE, [(0, 0), (2, 0)]]))
    n = a.action_count()
    b, c = a.copy(), a.copy()
    assert a.apply_sampled(n) == b.apply_sampled(0) == c.apply_index(0)
    assert a.to_json() == b.to_json() == c.to_json()
    d = _vesk.Program.from_json(plan([SQUARE]))
    with pytest.raises(ValueError, match="^action index out of range$"):
        d.action(d.action_count())
    with pytest.raises(ValueError, match="^action index out of range$"):
        d.apply_index(d.action_count())


# --- action JSON ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "text",
    [
        '{"SplitSegment": {"layer": 0, "toolpath": 0, "segment": 0, "t_permille": 250}}',
        '{"SplitSegment": [0, 0, 0, 250]}',
        '{"SplitSegment": {"t_permille": 250, "segment": 0, "extra": [1, {"x": null}], "toolpath": 0, "layer": 0}}',
        ' \n{"SplitSegment":[0,0,0,250]}\n\n',
    ],
)
def test_action_forms_read_alike(text):
    edited, touched = _vesk.apply_action(plan([[(0, 0), (4000, 0)]]), text)
    assert touched == [0] and points(edited) == [[(0, 0), (1000, 0), (4000, 0)]]


def test_permute_in_array_form_and_largest_indices():
    edited, _ = _vesk.apply_action(TWO, '{"PermuteToolpaths": [0, [1, 0]]}')
    assert points(edited) == [[(9, 9)], [(0, 0), (4, 0)]]
    with pytest.raises(ValueError, match="^action failed: InvalidLayer$"):
        _vesk.apply_action(TWO, '{"ReversePath": [18446744073709551615, 0]}')


# (action text, fragments the message must contain)
REJECTED = [
    ('"ReversePath"', ["invalid type"]),
    ('{"Reverse": {"layer": 0, "toolpath": 0}}', ["unknown variant `Reverse`", SIX]),
    ('{"reversepath": [0, 0]}', ["unknown variant", SIX]),
    ('{"ReversePath": {"layer": 0}}', ["missing field `toolpath`"]),
    ('{"SplitSegment": {"layer": 0, "toolpath": 0, "segment": 0}}', ["missing field `t_permille`"]),
    ('{"ReversePath": {"layer": 0, "toolpath": 0, "layer": 1}}', ["duplicate field `layer`"]),
    ('{"ReversePath": {"layer": -1, "toolpath": 0}}', ["invalid value", "-1"]),
    ('{"ReversePath": {"layer": 18446744073709551616, "toolpath": 0}}', ["invalid value"]),
    ('{"SplitSegment": [0, 0, 0, 65536]}', ["invalid value", "65536", "u16"]),
    ('{"SplitSegment": [0, 0, 0, -1]}', ["invalid value"]),
    ('{"ReversePath": {"layer": 0.0, "toolpath": 0}}', ["invalid type"]),
    ('{"PermuteToolpaths": {"layer": 0, "perm": [0, -1]}}', ["invalid value"]),
    ('{"PermuteToolpaths": {"layer": 0, "perm": 1}}', ["invalid type"]),
    ('{"ReversePath": [0]}', ["invalid length 1"]),
    ('{"ReversePath": [0, 0, 0]}', ["invalid length 3"]),
    ('{"ReversePath": null}', ["invalid type"]),
    ("{}", ["invalid length 0"]),
    ('{"ReversePath": [0, 0], "SwapToolpaths": [0, 0, 0]}', ["exactly one key"]),
    ('{"ReversePath": [0, 0]} {}', ["trailing characters"]),
    ("", []),
    ("[0, 0]", ["invalid type"]),
]


@pytest.mark.parametrize("text,fragments", REJECTED, ids=[c[0] or "empty" for c in REJECTED])
def test_action_json_rejected(text, fragments):
    h = _vesk.Program.from_json(TWO)
    for call in (lambda: _vesk.apply_action(TWO, text), lambda: h.apply(text)):
        with pytest.raises(ValueError) as e:
            call()
        msg = str(e.value)
        assert msg.startswith("invalid action JSON; ") and len(msg) > len("invalid action JSON; ")
        for f in fragments:
            assert f in msg
    assert h.to_json() == _vesk.Program.from_json(TWO).to_json()


def test_plan_is_read_before_the_action():
    with pytest.raises(ValueError) as e:
        _vesk.apply_action("{}", "nonsense")
    assert str(e.value).startswith(LO_PREFIX + "missing field `layers`")
    with pytest.raises(ValueError) as e:
        _vesk.legal_actions('{"layers": 1}')
    assert str(e.value).startswith(LO_PREFIX)


# --- invariants over random plans -------------------------------------------------------

coord = st.integers(-3, 3).map(lambda v: 2 * v) | st.integers(-5, 5)
path = st.lists(st.tuples(coord, coord), max_size=6).map(
    lambda pts: pts + pts[:1] if len(pts) >= 2 and pts[0][0] % 3 == 0 else pts
)
plans = st.lists(st.lists(path, max_size=4), max_size=4).map(lambda layers: plan(*layers))


@settings(max_examples=150, deadline=None)
@given(plans)
def test_every_enumerated_action_applies(program):
    actions = json.loads(_vesk.legal_actions(program))
    h = _vesk.Program.from_json(program)
    assert h.action_count() == len(actions)
    for i, action in enumerate(actions):
        layer = next(iter(action.values()))["layer"]
        edited, touched = _vesk.apply_action(program, json.dumps(action))
        assert touched == [layer]
        assert json.loads(h.action(i)) == action
        # The written plan reads back as itself.
        assert _vesk.Program.from_json(edited).to_json() == edited


@settings(max_examples=100, deadline=None)
@given(plans, st.lists(st.integers(0, 2**64 - 1), max_size=12))
def test_handle_sampling_matches_fresh_enumeration(program, seeds):
    h = _vesk.Program.from_json(program)
    current = h.to_json()
    for seed in seeds:
        actions = json.loads(_vesk.legal_actions(current))
        touched = h.apply_sampled(seed)
        if not actions:
            assert touched == []
            continue
        current, expected = _vesk.apply_action(current, json.dumps(actions[seed % len(actions)]))
        assert touched == expected
        assert h.to_json() == current
        assert h.action_count() == len(json.loads(_vesk.legal_actions(current)))


actions_any = st.one_of(
    st.builds(rev, st.integers(0, 4), st.integers(0, 5)),
    st.builds(swap, st.integers(0, 4), st.integers(0, 5), st.integers(0, 5)),
    st.builds(perm, st.integers(0, 4), st.lists(st.integers(0, 4), max_size=5)),
    st.builds(split, st.integers(0, 4), st.integers(0, 5), st.integers(0, 7), st.integers(0, 65535)),
    st.builds(merge, st.integers(0, 4), st.integers(0, 5)),
    st.builds(seam, st.integers(0, 4), st.integers(0, 5), st.integers(0, 7)),
)


@settings(max_examples=300, deadline=None)
@given(plans, actions_any)
def test_failure_leaves_the_plan_byte_for_byte(program, action):
    h = _vesk.Program.from_json(program)
    before = h.to_json()
    try:
        touched = h.apply(json.dumps(action))
    except ValueError as e:
        assert str(e).split(": ")[0] == "action failed"
        assert str(e)[len("action failed: "):] in {
            "InvalidLayer", "InvalidToolpath", "InvalidSegment", "InvalidVertex", "NotApplicable"
        }
        assert h.to_json() == before
    else:
        assert touched == [next(iter(action.values()))["layer"]]
