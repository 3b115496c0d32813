"""Low-level plan JSON: the accepted and rejected reading forms, the pretty writer form and
round trips. Reading goes through `occupancy`, which reads its plan with the low-level prefix."""

import json
import math
from decimal import Decimal

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _vesk

PREFIX = (
    "expected a LOW-LEVEL program JSON (layers of toolpaths, e.g. from lower_to_json() or "
    "parse_gcode()); "
)

needs_program = pytest.mark.skipif(not hasattr(_vesk, "Program"), reason="_vesk.Program not built")


def with_toolpath(tp):
    return '{"layers": [{"z_um": 0, "toolpaths": [' + tp + "]}]}"


EMPTY_TP = '"kind": "Travel", "path": {"points": []}, "width_um": 0'

ACCEPTED = [
    '{"layers": []}',
    '{"layers": []}\n\n  \t\r\n',
    ' \t\r\n{"layers": []}',
    '[[]]',
    '{"layers": [[-5, []], {"toolpaths": [], "z_um": 200}]}',
    '{"layers": [], "x": ' + "[" * 127 + "]" * 127 + "}",
    with_toolpath("{" + EMPTY_TP + "}"),
    with_toolpath('{"kind": {"Travel": null}, "path": {"points": [[1, 2]]}, "width_um": -3}'),
    with_toolpath('{"kind": {"Extrude": "Skin"}, "path": {"points": [{"x": 0, "y": 0}]}, "width_um": 400}'),
    with_toolpath('{"kind": {"Extrude": {"Infill": null}}, "path": [[]], "width_um": 1, "flow_e": 2}'),
    with_toolpath('{"kind": "Travel", "path": {"points": []}, "width_um": 0, "flow_e": null}'),
    with_toolpath('["Travel", {"points": []}, 0]'),
    with_toolpath('[{"Extrude": "Support"}, [[[1, 2], {"y": 4, "x": 3}]], 5, -1.5e-300]'),
    with_toolpath('["Travel", [[]], 0, null]'),
    # Unknown members are ignored at every level, whatever they hold.
    '{"layers": [{"z_um": 0, "toolpaths": [{' + EMPTY_TP + ', "note": {"a": [1, "x", null, true]}}],'
    ' "extra": []}], "meta": {"layers": "no"}}',
    with_toolpath('{"kind": "Travel", "path": {"points": [{"x": 1, "y": 2, "z": 3.5}], "q": 0}, "width_um": 0}'),
    with_toolpath('{"kind": "Travel", "path": {"points": [[-9223372036854775808, 9223372036854775807]]}, "width_um": 0}'),
    # Escaped keys and variant names are the same names.
    '{"l\\u0061yers": [{"z_um": 0, "toolpaths": [{"kind": "\\u0054ravel", "path": {"points": []}, "width_um": 0}]}]}',
]


@pytest.mark.parametrize("text", ACCEPTED)
def test_accepted_forms(text):
    json.loads(_vesk.occupancy(text))


# (text, start of the reader's message, path or None)
REJECTED = [
    ("{}", "missing field `layers` at line 1 column 2", None),
    ("", "EOF while parsing a value at line 1 column 0", None),
    ('{"layers": []} {"layers": []}', "trailing characters at line 1 column 16", None),
    ('{"layers": []}\nx', "trailing characters at line 2 column 1", None),
    ('{"layers": [],}', "trailing comma", "layers"),
    ('{"layers": [], "layers": []}', "duplicate field `layers`", "layers"),
    ("[]", "invalid length 0, expected struct Program with 1 element", None),
    ("null", "invalid type: null, expected struct Program", None),
    ('{"layers": [{"z_um": 200.0, "toolpaths": []}]}',
     "invalid type: floating point `200.0`, expected i64 at line 1 column 26", "layers[0].z_um"),
    ('{"layers": [{"z_um": 2e2, "toolpaths": []}]}', "invalid type: floating point `200.0`, expected i64",
     "layers[0].z_um"),
    ('{"layers": [{"z_um": 9223372036854775808, "toolpaths": []}]}',
     "invalid value: integer `9223372036854775808`, expected i64", "layers[0].z_um"),
    ('{"layers": [{"z_um": "0", "toolpaths": []}]}', 'invalid type: string "0", expected i64', "layers[0].z_um"),
    ('{"layers": [{"z_um": 0}]}', "missing field `toolpaths`", "layers[0]"),
    ('{"layers": [[0, [], 1]]}', "invalid length 3, expected struct Layer with 2 elements", "layers[0]"),
    (with_toolpath('{"kind": "Extrude", "path": {"points": []}, "width_um": 0}'),
     "invalid type: unit variant, expected newtype variant", "layers[0].toolpaths[0].kind"),
    (with_toolpath('{"kind": "travel", "path": {"points": []}, "width_um": 0}'),
     "unknown variant `travel`, expected one of `Travel`, `Extrude`", "layers[0].toolpaths[0].kind"),
    (with_toolpath('{"kind": {"Extrude": "skin"}, "path": {"points": []}, "width_um": 0}'),
     "unknown variant `skin`, expected one of `Perimeter`, `Infill`, `Skin`, `Support`",
     "layers[0].toolpaths[0].kind.Extrude"),
    (with_toolpath('{"kind": {"Extrude": "Skin", "Travel": null}, "path": {"points": []}, "width_um": 0}'),
     "invalid value: map with more than one key, expected enum SegmentKind", "layers[0].toolpaths[0].kind"),
    (with_toolpath('{"kind": 4, "path": {"points": []}, "width_um": 0}'),
     "invalid type: integer `4`, expected enum SegmentKind", "layers[0].toolpaths[0].kind"),
    (with_toolpath('{"path": {"points": []}, "width_um": 0}'), "missing field `kind`", "layers[0].toolpaths[0]"),
    (with_toolpath('{"kind": "Travel", "path": {"points": []}}'), "missing field `width_um`",
     "layers[0].toolpaths[0]"),
    (with_toolpath('{"kind": "Travel", "path": {}, "width_um": 0}'), "missing field `points`",
     "layers[0].toolpaths[0].path"),
    (with_toolpath('{"kind": "Travel", "width_um": 0, "path": {"points": [[1, 2], {"x": 1}]}}'),
     "missing field `y`", "layers[0].toolpaths[0].path.points[1]"),
    (with_toolpath('{"kind": "Travel", "width_um": 0, "path": {"points": [{"x": 1, "x": 1, "y": 2}]}}'),
     "duplicate field `x`", "layers[0].toolpaths[0].path.points[0].x"),
    (with_toolpath('{"kind": "Travel", "width_um": 0, "path": {"points": [[1, 2, 3]]}}'),
     "invalid length 3, expected struct Point with 2 elements", "layers[0].toolpaths[0].path.points[0]"),
    (with_toolpath('{"kind": "Travel", "width_um": 0, "path": {"points": [{"x": 1.5, "y": 2}]}}'),
     "invalid type: floating point `1.5`, expected i64", "layers[0].toolpaths[0].path.points[0].x"),
    (with_toolpath('["Travel", [[]]]'), "invalid length 2, expected struct Toolpath with 3 or 4 elements",
     "layers[0].toolpaths[0]"),
    (with_toolpath('["Travel", [[]], 0, null, 1]'),
     "invalid length 5, expected struct Toolpath with 3 or 4 elements", "layers[0].toolpaths[0]"),
    (with_toolpath("{" + EMPTY_TP + ', "flow_e": "1"}'), 'invalid type: string "1", expected f64',
     "layers[0].toolpaths[0].flow_e"),
    (with_toolpath("{" + EMPTY_TP + ', "flow_e": 1e999}'), "number out of range", "layers[0].toolpaths[0].flow_e"),
    (with_toolpath("{" + EMPTY_TP + ', "flow_e": NaN}'), "expected value", "layers[0].toolpaths[0].flow_e"),
    (with_toolpath("{" + EMPTY_TP + ', "flow_e": 01}'), "invalid number", "layers[0].toolpaths[0].flow_e"),
    ('{"layers": [] // comment\n}', "expected `,` or `}`", "layers"),
    ('{"a": "tab\there", "layers": []}', "control character", "a"),
    ('{"a": "\\ud800", "layers": []}', "unexpected end of hex escape", "a"),
    # The limit counts every level, skipped members included: 1 + 127 levels fit, 1 + 128 do not.
    ('{"layers": [], "x": ' + "[" * 128 + "]" * 128 + "}", "recursion limit exceeded at line 1 column 148",
     "x" + "[0]" * 127),
    ('{"layers": [], "x": ' + "[" * 10**6, "recursion limit exceeded", "x[0]"),
]


@pytest.mark.parametrize(("text", "start", "path"), REJECTED)
def test_rejected_forms(text, start, path):
    with pytest.raises(ValueError) as info:
        _vesk.occupancy(text)
    msg = str(info.value)
    assert msg.startswith(PREFIX + start), msg
    assert " at line " in msg
    if path is None:
        assert "(" not in msg.split(" at line ")[-1], msg
    else:
        assert f" ({path}" in msg, msg


def test_truncated_text_never_reads():
    text = with_toolpath('{"kind": {"Extrude": "Skin"}, "path": {"points": [{"x": 1, "y": -2}]}, "width_um": 4, "flow_e": 0.5}')
    json.loads(_vesk.occupancy(text))
    for n in range(len(text)):
        with pytest.raises(ValueError, match="^" + "expected a LOW-LEVEL"):
            _vesk.occupancy(text[:n])


def test_line_and_column_count_characters():
    text = '{\n  "layers": [],\n  "\u00e9\u00e9\u00e9": x\n}'
    with pytest.raises(ValueError) as info:
        _vesk.occupancy(text)
    assert str(info.value) == PREFIX + "expected value at line 3 column 10 (\u00e9\u00e9\u00e9)"


# ---- writing and round trips (through the handle) ---------------------------------------


def shortest(v):
    """The writer's float form, from Python's own shortest round-trip digits."""
    if not math.isfinite(v):
        return "null"
    if v == 0.0:
        return "-0.0" if math.copysign(1.0, v) < 0 else "0.0"
    sign, dig, exp = Decimal(repr(v)).as_tuple()
    raw = "".join(map(str, dig))
    digits = raw.rstrip("0")
    exp += len(raw) - len(digits)
    e = len(digits) + exp - 1  # decimal exponent of the first digit
    out = "-" if sign else ""
    if -5 <= e < 16:
        if e >= 0:
            whole = digits[: e + 1].ljust(e + 1, "0")
            frac = digits[e + 1:] or "0"
            return out + whole + "." + frac
        return out + "0." + "0" * (-e - 1) + digits
    return out + digits[0] + ("." + digits[1:] if len(digits) > 1 else "") + "e" + str(e)


@pytest.mark.parametrize(
    ("v", "text"),
    [(1e-5, "0.00001"), (1e16, "1e16"), (1e-6, "1e-6"), (1.5e16, "1.5e16"), (0.0, "0.0"), (-0.0, "-0.0"),
     (5e-324, "5e-324"), (1.7976931348623157e308, "1.7976931348623157e308"), (2.0, "2.0"), (0.1, "0.1"),
     (123456.5, "123456.5"), (9999999999999998.0, "9999999999999998.0")],
)
def test_python_reference_float_form(v, text):
    assert shortest(v) == text


def pretty(plan):
    """The writer's exact form, built independently of the module."""
    def tp_value(tp):
        out = {"kind": tp["kind"], "path": {"points": [{"x": x, "y": y} for x, y in tp["points"]]},
               "width_um": tp["width_um"]}
        if tp.get("flow_e") is not None:
            out["flow_e"] = _Raw(shortest(tp["flow_e"]))
        return out
    value = {"layers": [{"z_um": l["z_um"], "toolpaths": [tp_value(t) for t in l["toolpaths"]]}
                        for l in plan["layers"]]}
    return _dump(value, 0)


class _Raw(str):
    pass


def _dump(v, depth):
    pad = "  " * (depth + 1)
    if isinstance(v, _Raw):
        return str(v)
    if isinstance(v, dict):
        if not v:
            return "{}"
        items = [pad + json.dumps(k) + ": " + _dump(x, depth + 1) for k, x in v.items()]
        return "{\n" + ",\n".join(items) + "\n" + "  " * depth + "}"
    if isinstance(v, list):
        if not v:
            return "[]"
        return "[\n" + ",\n".join(pad + _dump(x, depth + 1) for x in v) + "\n" + "  " * depth + "]"
    return json.dumps(v)


@needs_program
def test_writer_form_of_the_empty_plan_and_edge_members():
    assert _vesk.Program.from_json('{"layers": []}').to_json() == '{\n  "layers": []\n}'
    text = with_toolpath('{"kind": {"Extrude": "Skin"}, "path": {"points": []}, "width_um": 0, "flow_e": 2,'
                         ' "junk": 1}')
    out = _vesk.Program.from_json(text).to_json()
    assert '"points": []' in out
    assert '"flow_e": 2.0' in out
    assert "junk" not in out
    assert '"kind": {\n            "Extrude": "Skin"\n          },' in out
    for absent in ('"flow_e": null', ""):
        t = with_toolpath('{"kind": "Travel", "path": {"points": []}, "width_um": 0'
                          + (", " + absent if absent else "") + "}")
        assert "flow_e" not in _vesk.Program.from_json(t).to_json()


ints = st.one_of(st.integers(-(2**63), 2**63 - 1), st.integers(-1000, 400000))
kinds = st.one_of(st.just("Travel"), st.sampled_from(["Perimeter", "Infill", "Skin", "Support"]).map(
    lambda r: {"Extrude": r}))
toolpaths = st.fixed_dictionaries(
    {"kind": kinds, "points": st.lists(st.tuples(ints, ints), max_size=5), "width_um": ints,
     "flow_e": st.one_of(st.none(), st.floats(allow_nan=False, allow_infinity=False))})
plans = st.fixed_dictionaries(
    {"layers": st.lists(st.fixed_dictionaries({"z_um": ints, "toolpaths": st.lists(toolpaths, max_size=4)}),
                        max_size=4)})


def compact(plan, positional):
    """Any accepted input form of the plan: object records or positional arrays."""
    def tp(t):
        pts = [[x, y] if positional else {"y": y, "x": x} for x, y in t["points"]]
        if positional:
            rec = [t["kind"], [pts], t["width_um"]]
            if t["flow_e"] is not None:
                rec.append(t["flow_e"])
            return rec
        rec = {"width_um": t["width_um"], "path": {"points": pts}, "kind": t["kind"], "flow_e": t["flow_e"]}
        return rec
    layers = [[l["z_um"], [tp(t) for t in l["toolpaths"]]] if positional else
              {"toolpaths": [tp(t) for t in l["toolpaths"]], "z_um": l["z_um"]} for l in plan["layers"]]
    return json.dumps([layers] if positional else {"layers": layers})


@needs_program
@settings(max_examples=200, deadline=None)
@given(plans, st.booleans())
def test_round_trip_gives_the_writer_form(plan, positional):
    out = _vesk.Program.from_json(compact(plan, positional)).to_json()
    assert out == pretty(plan)
    assert _vesk.Program.from_json(out).to_json() == out
