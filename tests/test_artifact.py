import json
import math
import re

import pytest
from hypothesis import given, settings, strategies as st

import _vesk
from conftest import DATA, extrude, plan, travel

LO_PREFIX = "expected a LOW-LEVEL program JSON (layers of toolpaths, e.g. from lower_to_json() or parse_gcode()); "
KIND = "vesk.lo.program"
BEAD = extrude([(0, 0), (1000, 0)], 400)
ONE_BEAD = plan((200, [BEAD]))


def envelope(version=1, kind=KIND, program=None, extra=None):
    e = {"schema_version": version, "kind": kind, "program": json.loads(ONE_BEAD) if program is None else program}
    e.update(extra or {})
    return json.dumps(e)


# Reference: FNV-1a 128 over the canonical bytes, written out in full.
def fnv1a128(data):
    h = 0x6c62272e07bb014262b821756295c58d
    for byte in data:
        h = ((h ^ byte) * 0x0000000001000000000000000000013b) % (1 << 128)
    return f"{h:032x}"


def be(v):
    return (v % (1 << 64)).to_bytes(8, "big")


def quantised(flow):
    q = flow * 100000.0
    r = math.floor(abs(q) + 0.5) if math.isfinite(q) else q
    r = math.copysign(r, q)
    if r >= 2.0 ** 63:
        return 2 ** 63 - 1
    if r < -(2.0 ** 63):
        return -(2 ** 63)
    return int(r)


ROLE = {"Perimeter": 1, "Infill": 2, "Skin": 3, "Support": 4}


def canonical(program):
    out = bytearray(be(len(program["layers"])))
    for layer in program["layers"]:
        out += b"\x01" + be(layer["z_um"]) + be(len(layer["toolpaths"]))
        for tp in layer["toolpaths"]:
            out += b"\x02"
            if tp["kind"] == "Travel":
                out += b"\x11"
            else:
                out += b"\x10" + bytes([ROLE[tp["kind"]["Extrude"]]]) + be(tp["width_um"])
                flow = tp.get("flow_e")
                if flow is None:
                    out += b"\xf0"
                elif not math.isfinite(flow):
                    out += b"\xf2"
                else:
                    out += b"\xf1" + be(quantised(flow))
            pts = tp["path"]["points"]
            out += be(len(pts))
            for p in pts:
                out += be(p["x"]) + be(p["y"])
    return bytes(out)


@pytest.mark.parametrize("program, digest", [
    (plan(), "9d30c1f78465995be47dda5e4e4e77ed"),
    (ONE_BEAD, "ef9ebf3a9324b3c85dde5680264d18af"),
])
def test_published_hash_values(program, digest):
    assert _vesk.canonical_hash(program) == digest
    assert fnv1a128(canonical(json.loads(program))) == digest


def variants():
    sq = [(0, 0), (2000, 0), (2000, 2000)]
    base = plan((200, [extrude(sq, 400, flow=1.5), travel([(0, 0), (9, 9)], 7)]), (400, [extrude(sq, 300, "Skin")]))
    p = json.loads(base)
    same = {
        "reordered members and whitespace": json.dumps(
            {"layers": [{"toolpaths": l["toolpaths"], "z_um": l["z_um"], "note": 1} for l in p["layers"]]}, indent=7),
        "positional arrays": json.dumps([[[l["z_um"], [[t["kind"], [[[q["x"], q["y"]] for q in t["path"]["points"]]],
                                                        t["width_um"]] + ([t["flow_e"]] if "flow_e" in t else [])
                                                       for t in l["toolpaths"]]] for l in p["layers"]]]),
        "travel width and flow": base.replace('"width_um": 7', '"width_um": 99, "flow_e": 3.0'),
        "flow within the quantum": base.replace('"flow_e": 1.5', '"flow_e": 1.500001'),
    }
    differ = {
        "toolpaths swapped": json.dumps({"layers": [dict(p["layers"][0], toolpaths=p["layers"][0]["toolpaths"][::-1]),
                                                    p["layers"][1]]}),
        "layers swapped": json.dumps({"layers": p["layers"][::-1]}),
        "extrusion width": base.replace('"width_um": 300', '"width_um": 301'),
        "role": base.replace('"Skin"', '"Infill"'),
        "flow absent": base.replace(', "flow_e": 1.5', ""),
        "flow beyond the quantum": base.replace('"flow_e": 1.5', '"flow_e": 1.50001'),
        "point order": base.replace('[{"x": 0, "y": 0}, {"x": 2000, "y": 0}', '[{"x": 2000, "y": 0}, {"x": 0, "y": 0}', 1),
    }
    return base, same, differ


def test_hash_ignores_form_and_travel_details_but_not_content():
    base, same, differ = variants()
    h = _vesk.canonical_hash(base)
    for name, text in same.items():
        assert _vesk.canonical_hash(text) == h, name
    for name, text in differ.items():
        assert _vesk.canonical_hash(text) != h, name
        assert _vesk.canonical_hash(text) == fnv1a128(canonical(json.loads(text))), name


@pytest.mark.parametrize("flow, tail", [
    (None, b"\xf0"), (0.0, b"\xf1" + bytes(8)), (0.000005, b"\xf1" + be(1)), (-0.000005, b"\xf1" + be(-1)),
    (0.0000049, b"\xf1" + be(0)), (2.5, b"\xf1" + be(250000)), (1e300, b"\xf1" + be(2 ** 63 - 1)),
    (-1e300, b"\xf1" + be(-(2 ** 63))),
])
def test_flow_bytes(flow, tail):
    # (A non-finite flow, 0xf2, cannot be written in JSON text; the core tests cover it.)
    tp = extrude([(0, 0)], 5, flow=flow)
    want = be(1) + b"\x01" + be(0) + be(1) + b"\x02\x10\x01" + be(5) + tail + be(1) + be(0) + be(0)
    assert _vesk.canonical_hash(plan((0, [tp]))) == fnv1a128(want)


coord = st.integers(-(2 ** 63), 2 ** 63 - 1)
pts = st.lists(st.tuples(coord, coord), max_size=3)
flows = st.one_of(st.none(), st.floats(allow_nan=False, allow_infinity=False))
toolpath = st.one_of(
    st.builds(extrude, pts, coord, st.sampled_from(list(ROLE)), flows),
    st.builds(travel, pts, coord))
plans = st.lists(st.tuples(coord, st.lists(toolpath, max_size=3)), max_size=3).map(lambda ls: plan(*ls))


@settings(max_examples=80, deadline=None)
@given(plans)
def test_hash_and_round_trip_properties(p):
    assert _vesk.canonical_hash(p) == fnv1a128(canonical(json.loads(p)))
    art = _vesk.export_versioned(p)
    back = _vesk.import_versioned(art)
    # The plan writer's own text, members in declaration order again.
    assert back == _vesk.Program.from_json(p).to_json()
    assert _vesk.canonical_hash(back) == _vesk.canonical_hash(p)
    assert _vesk.export_versioned(back) == art


def test_export_text_has_sorted_members():
    p = plan((200, [extrude([(1, 2)], 400, flow=1.5), travel([], 0)]))
    art = _vesk.export_versioned(p)
    lines = art.split("\n")
    assert lines[:4] == ["{", '  "schema_version": 1,', '  "kind": "vesk.lo.program",', '  "program": {']
    assert lines[-1] == "}" and not art.endswith("\n")
    doc = json.loads(art)
    assert list(doc) == ["schema_version", "kind", "program"]
    layer = doc["program"]["layers"][0]
    assert list(layer) == ["toolpaths", "z_um"]
    assert list(layer["toolpaths"][0]) == ["flow_e", "kind", "path", "width_um"]
    assert list(layer["toolpaths"][1]) == ["kind", "path", "width_um"]
    assert layer["toolpaths"][1]["kind"] == "Travel"
    assert '"points": []' in art
    assert list(layer["toolpaths"][0]["path"]["points"][0]) == ["x", "y"]


def test_round_trip_of_a_real_file():
    program, _ = _vesk.parse_gcode((DATA / "cura-2.3-puzzle.gcode").read_text())
    art = _vesk.export_versioned(program)
    assert _vesk.import_versioned(art) == program
    assert _vesk.canonical_hash(program) == fnv1a128(canonical(json.loads(program)))


UNSUPPORTED = "schema version {} is not supported (this build reads version 1); migrate the artifact rather than loading it blindly"


@pytest.mark.parametrize("text, message", [
    (envelope(version=2), UNSUPPORTED.format(2)),
    (envelope(version=0), UNSUPPORTED.format(0)),
    (envelope(version=4294967295), UNSUPPORTED.format(4294967295)),
    # the version is checked before the kind and the plan
    (envelope(version=7, kind="x", program={"nope": 1}), UNSUPPORTED.format(7)),
    (envelope(kind="x"), "expected a vesk.lo.program artifact, found x"),
    (envelope(kind="VESK.LO.PROGRAM", program=[]), "expected a vesk.lo.program artifact, found VESK.LO.PROGRAM"),
    (envelope(kind=""), "expected a vesk.lo.program artifact, found "),
])
def test_version_and_kind_rejections(text, message):
    with pytest.raises(ValueError) as e:
        _vesk.import_versioned(text)
    assert str(e.value) == message


@pytest.mark.parametrize("text, detail", [
    (ONE_BEAD, "missing field `schema_version`"),
    ('{"kind": "x", "program": 1}', "missing field `schema_version`"),
    ('{"schema_version": 1, "program": 1}', "missing field `kind`"),
    ('{"schema_version": 1, "kind": "vesk.lo.program"}', "missing field `program`"),
    ('{"schema_version": 1, "schema_version": 1, "kind": "k", "program": 1}', "duplicate field `schema_version`"),
    ('{"schema_version": -1, "kind": "k", "program": 1}', "invalid value"),
    ('{"schema_version": 4294967296, "kind": "k", "program": 1}', "invalid value"),
    ('{"schema_version": 1.0, "kind": "k", "program": 1}', "invalid type"),
    ('{"schema_version": 1, "kind": 3, "program": 1}', "invalid type"),
    (envelope() + " {}", "trailing characters"),
    ('{"schema_version": 1, "kind": "vesk.lo.program", "program": {"layers": [}', ""),
    ("[1, \"vesk.lo.program\"]", "invalid length 2"),
    ("[1, \"vesk.lo.program\", {\"layers\": []}, 4]", "invalid length 4"),
    ('"text"', "invalid type"),
    # the plan itself, read once version and kind are right
    (envelope(program={"layers": [{"z_um": 200.0, "toolpaths": []}]}), "invalid type"),
    (envelope(program={}), "missing field `layers`"),
    (envelope(program=[]), "invalid length 0"),
])
def test_malformed_artifacts(text, detail):
    with pytest.raises(ValueError) as e:
        _vesk.import_versioned(text)
    assert str(e.value).startswith("malformed versioned artifact: " + detail)


def test_envelope_forms_accepted():
    want = _vesk.import_versioned(envelope())
    assert want == json.dumps(json.loads(ONE_BEAD), indent=2)
    assert _vesk.import_versioned(json.dumps([1, KIND, json.loads(ONE_BEAD)])) == want
    assert _vesk.import_versioned(envelope(extra={"comment": {"a": [1, 2]}})) == want
    reordered = json.dumps({"program": json.loads(ONE_BEAD), "kind": KIND, "schema_version": 1})
    assert _vesk.import_versioned(reordered + "\n\n") == want


def test_repeated_key_inside_the_program_keeps_the_last_value():
    text = envelope().replace('"width_um": 400', '"width_um": "wrong", "width_um": 300')
    assert '"width_um": "wrong", "width_um": 300' in text
    got = json.loads(_vesk.import_versioned(text))
    assert got["layers"][0]["toolpaths"][0]["width_um"] == 300
    # A repeat deep in an ignored member, and a repeat that leaves a bad value, too.
    deep = envelope(extra={}).replace('"z_um": 200', '"z_um": 200, "x": {"a": 1, "a": 2}')
    assert json.loads(_vesk.import_versioned(deep))["layers"][0]["z_um"] == 200
    bad = envelope().replace('"width_um": 400', '"width_um": 300, "width_um": 1.5')
    with pytest.raises(ValueError, match="^malformed versioned artifact: invalid type"):
        _vesk.import_versioned(bad)


@pytest.mark.parametrize("first, second", [(0, 1), (0, 2999), (1500, 1501), (2998, 2999), (3000, 3000)])
def test_repeats_among_many_members_are_found_wherever_they_stand(first, second):
    # A toolpath among 3000 unknown members holds width_um twice, at the given places
    # (equal places: once); the last value wins and the unknown members change nothing.
    members = [f'"k{k:04d}": [{k}]' for k in range(3000)]
    members.insert(second, '"width_um": 300')
    if first != second:
        members.insert(first, '"width_um": "wrong"')
    text = envelope().replace('"width_um": 400', ", ".join(members))
    got = json.loads(_vesk.import_versioned(text))
    assert got["layers"][0]["toolpaths"][0]["width_um"] == 300
    assert got == json.loads(_vesk.import_versioned(envelope().replace('"width_um": 400', '"width_um": 300')))


def error_at(text, literal):
    """The "line L column C" the reader reports just past `literal`'s first occurrence."""
    end = text.index(literal) + len(literal)
    line = text.count("\n", 0, end) + 1
    column = end - (text.rfind("\n", 0, end) + 1)
    return f"at line {line} column {column}"


# Repeated keys keep their last value at every level of the plan; the earlier values are
# passed over unread, so they may be anything JSON can hold.
@pytest.mark.parametrize("old, new", [
    ('"layers": [', '"layers": "junk", "layers": ['),
    ('"z_um": 200', '"z_um": 1.5, "z_um": [], "z_um": 200'),
    ('"toolpaths": [', '"toolpaths": {"toolpaths": 1, "toolpaths": 2}, "toolpaths": ['),
    ('"kind": {', '"kind": "Extrude", "kind": {'),
    ('"Extrude": "Perimeter"', '"Extrude": "Skin", "Extrude": "Perimeter"'),
    ('"points": [', '"points": null, "points": ['),
    ('"x": 1000', '"x": -1, "x": 1000'),
    ('"width_um": 400', '"width_um": 99999999999999999999, "width_um": 400'),
])
def test_repeated_keys_at_every_level(old, new):
    text = envelope()
    assert old in text
    want = _vesk.import_versioned(text)
    assert _vesk.import_versioned(text.replace(old, new, 1)) == want
    # The same after the value that counts: the plan then holds the other value.
    repeated = text.replace(old, new.replace(old, "") + old, 1) if new.endswith(old) else None
    assert repeated is None or _vesk.import_versioned(repeated) == want


@pytest.mark.parametrize("edit, literal, detail", [
    # one line, a repeat elsewhere in the plan: the position is the artifact's own
    (lambda t: t.replace('"z_um": 200', '"z_um": 7, "z_um": 2.5'), '"z_um": 2.5', "invalid type: floating point `2.5`"),
    (lambda t: t.replace('"x": 1000, "y": 0', '"x": 1, "x": 1000, "q": 0, "q": 1, "y": 0, "y": "y"'), '"y": "y"',
     "invalid type: string"),
    (lambda t: t.replace('"Perimeter"', '"Skin", "Extrude": "Wall"'), '"Wall"', "unknown variant `Wall`"),
    (lambda t: t.replace('"width_um": 400', '"width_um": 1, "width_um": true'), "true", "invalid type: boolean"),
])
@pytest.mark.parametrize("lines", [False, True])
def test_errors_after_repeated_keys_name_the_place_in_the_artifact(edit, literal, detail, lines):
    text = edit(envelope())
    if lines:
        text = text.replace(", ", ",\n    ")
    with pytest.raises(ValueError) as e:
        _vesk.import_versioned(text)
    message = str(e.value)
    assert message.startswith("malformed versioned artifact: " + detail), message
    assert error_at(text, literal) in message


def test_a_repeated_key_within_the_kind_object_still_counts_as_one_member():
    text = envelope()
    repeated = text.replace('{"Extrude": "Perimeter"}', '{"Extrude": "Skin", "Extrude": "Perimeter"}')
    assert repeated != text and _vesk.import_versioned(repeated) == _vesk.import_versioned(text)
    two = text.replace('{"Extrude": "Perimeter"}', '{"Travel": null, "Extrude": "Perimeter"}')
    with pytest.raises(ValueError, match="map with more than one key"):
        _vesk.import_versioned(two)


json_values = st.recursive(
    st.none() | st.booleans() | st.integers(-(2**70), 2**70) | st.floats(allow_nan=False, allow_infinity=False) | st.text(max_size=4),
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.sampled_from(["x", "z_um", "a"]), inner, max_size=3),
    max_leaves=6)


@settings(max_examples=150, deadline=None)
@given(plans, st.data())
def test_repeated_keys_read_as_a_generic_reader_keeps_them(p, data):
    # Members inserted before a key's own member: the artifact reads what a generic reader
    # that keeps the last value would hand the plan reader (Python's json, re-written).
    art = _vesk.export_versioned(p)
    start = art.index('"program": ')
    keys = [m.start() for m in re.finditer(r'"(?:layers|z_um|toolpaths|kind|path|points|x|y|width_um|flow_e|Extrude)": ',
                                           art) if m.start() > start]
    edited = art
    for at in sorted(data.draw(st.lists(st.sampled_from(keys), max_size=4, unique=True)) if keys else [], reverse=True):
        key = edited[at:edited.index(":", at)]
        edited = edited[:at] + f"{key}: {json.dumps(data.draw(json_values))}, " + edited[at:]
    plain = json.dumps(json.loads(edited))
    try:
        want = _vesk.import_versioned(plain)
    except ValueError as e:
        with pytest.raises(ValueError, match="^malformed versioned artifact: "):
            _vesk.import_versioned(edited)
        assert str(e).startswith("malformed versioned artifact: ")
    else:
        assert _vesk.import_versioned(edited) == want == _vesk.import_versioned(art)


def test_a_long_kind_is_quoted_short():
    for kind, shown in [("k" * 64, "k" * 64), ("k" * 65, "k" * 64 + "..."), ("k" * 10_000_000, "k" * 64 + "..."),
                        ("é" * 40, "é" * 32 + "..."), ("ab" + "é" * 40, "ab" + "é" * 31 + "...")]:
        with pytest.raises(ValueError) as e:
            _vesk.import_versioned(envelope(kind=kind))
        assert str(e.value) == "expected a vesk.lo.program artifact, found " + shown


@pytest.mark.parametrize("fn", [_vesk.export_versioned, _vesk.canonical_hash])
def test_plan_readers_use_the_plain_prefix(fn):
    with pytest.raises(ValueError) as e:
        fn("{}")
    assert str(e.value) == LO_PREFIX + "missing field `layers` at line 1 column 2"
    with pytest.raises(TypeError, match="argument"):
        fn(b"{}")
