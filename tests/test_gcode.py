"""parse_gcode: slicer G-code to a move plan plus diagnostics, never raising."""

import json
import math

import pytest
from hypothesis import given, settings, strategies as st

import _vesk
from conftest import DATA, corpus_files

COUNTERS = (
    "lines", "layers", "extruding_toolpaths", "travel_toolpaths", "unknown_roles", "fallback_role_moves",
    "estimated_width_moves", "zero_length_extrudes", "arcs_flattened", "skipped_g91_moves", "overflow_skips",
    "skipped_codes",
)
ROLE_LETTER = {"Perimeter": "P", "Infill": "I", "Skin": "K", "Support": "S"}


def parse(text):
    program_json, diagnostics_json = _vesk.parse_gcode(text)
    program, diag = json.loads(program_json), json.loads(diagnostics_json)
    assert list(diag) == list(COUNTERS)
    tps = [tp for layer in program["layers"] for tp in layer["toolpaths"]]
    assert diag["layers"] == len(program["layers"])
    assert diag["extruding_toolpaths"] == sum(tp["kind"] != "Travel" for tp in tps)
    assert diag["travel_toolpaths"] == sum(tp["kind"] == "Travel" for tp in tps)
    assert diag["unknown_roles"] == sorted(set(diag["unknown_roles"]), key=lambda s: s.encode())
    assert diag["skipped_codes"] == sorted(set(diag["skipped_codes"]), key=lambda s: s.encode())
    return program, diag


def summary(program):
    """'z<z> | <kind><width> e<flow>: x,y x,y / ...'; kinds P I K S (roles) and T (travel)."""
    out = []
    for layer in program["layers"]:
        s = f"z{layer['z_um']}"
        for tp in layer["toolpaths"]:
            kind = "T" if tp["kind"] == "Travel" else ROLE_LETTER[tp["kind"]["Extrude"]]
            flow = f" e{tp['flow_e']}" if "flow_e" in tp else ""
            pts = " ".join(f"{p['x']},{p['y']}" for p in tp["path"]["points"])
            s += f" | {kind}{tp['width_um']}{flow}: {pts}"
        out.append(s)
    return " / ".join(out)


NO_TYPE = ["<no ;TYPE:>"]
# One fallback move with an estimated width: what a bare extrusion reports.
BARE = dict(unknown_roles=NO_TYPE, fallback_role_moves=1, estimated_width_moves=1)
BARE2 = dict(unknown_roles=NO_TYPE, fallback_role_moves=2, estimated_width_moves=2)

CASES = [
    ("", "", dict(lines=1)),
    ("G0 X5\nG1 X10 E1", "z0 | P400 e1.0: 5000,0 10000,0", dict(lines=2, **BARE)),
    ("G1 Z0.2\nG1 X10 E1\nG1 Z5\nG1 X20 E2", "z200 | P400 e2.0: 0,0 10000,0 20000,0", dict(lines=4, **BARE2)),
    (";LAYER_CHANGE\n;Z:0.4\nG1 Z0.6 X10 E1", "z400 | P400 e1.0: 0,0 10000,0", dict(lines=3, **BARE)),
    ("G1 X10 E1\n;LAYER_CHANGE \nG1 X20 E2", "z0 | P400 e2.0: 0,0 10000,0 20000,0", dict(lines=3, **BARE2)),
    ("G1 X10 E1\n;LAYER_CHANGE\nG1 X20 E2", "z0 | P400 e1.0: 0,0 10000,0 / z0 | P400 e1.0: 10000,0 20000,0",
     dict(lines=3, **BARE2)),
    # Travel after a marker still belongs to the previous layer.
    ("G1 X10 E1\n;LAYER:1\nG0 X20\nG1 X30 E2",
     "z0 | P400 e1.0: 0,0 10000,0 | T0: 10000,0 20000,0 / z0 | P400 e1.0: 20000,0 30000,0", dict(lines=4, **BARE2)),
    ("; layer 2, Z = 0.400\nG1 X10 E1", "z400 | P400 e1.0: 0,0 10000,0", dict(lines=2, **BARE)),
    ("; BEGIN_LAYER_OBJECT z=0.35\nG1 X10 E1", "z350 | P400 e1.0: 0,0 10000,0", dict(lines=2, **BARE)),
    ("; CHANGE_LAYER\n; Z_HEIGHT: 0.6\n; FEATURE: Sparse infill\n; LINE_WIDTH: 0.42\nG1 X10 E1",
     "z600 | I420 e1.0: 0,0 10000,0", dict(lines=5)),
    (";TYPE:Custom\nG1 X10 E1\nG1 X20 E2", "z0 | P400 e2.0: 0,0 10000,0 20000,0",
     dict(lines=3, unknown_roles=["Custom"], fallback_role_moves=2, estimated_width_moves=2)),
    ("; skirt\nG1 X10 E1", "z0 | P400 e1.0: 0,0 10000,0", dict(lines=2, **{**BARE, "unknown_roles": ["skirt"]})),
    ("; 'Sparse Infill Path'\nG1 X10 E1", "z0 | I400 e1.0: 0,0 10000,0", dict(lines=2, estimated_width_moves=1)),
    ("; 'Raft Path'\nG1 X10 E1", "z0 | P400 e1.0: 0,0 10000,0",
     dict(lines=2, **{**BARE, "unknown_roles": ["Raft Path"]})),
    ("; 'Solid', 0.7 [feed mm/s]\nG1 X10 E1", "z0 | K400 e1.0: 0,0 10000,0", dict(lines=2, estimated_width_moves=1)),
    (";TYPE:\u2003WALL-INNER\u00a0\r\nG1 X10 E1\r\n", "z0 | P400 e1.0: 0,0 10000,0", dict(lines=3, estimated_width_moves=1)),
    (";WIDTH:0.45\nG1 X10 E1\n;WIDTH:0.45\nG1 X20 E2\n;WIDTH:0.5\nG1 X30 E3",
     "z0 | P450 e2.0: 0,0 10000,0 20000,0 | P500 e1.0: 20000,0 30000,0",
     dict(lines=6, unknown_roles=NO_TYPE, fallback_role_moves=3)),
    # Estimated widths (volumetric E, 0.2 mm layers, 10 mm moves): 400 and 415 join, 400 and 450 split.
    ("M83\nM200 D1.75\n;HEIGHT:0.2\nG1 X10 E0.8\nG1 X20 E0.83", "z0 | P400 e1.63: 0,0 10000,0 20000,0",
     dict(lines=5, **BARE2)),
    ("M83\nM200 D1.75\n;HEIGHT:0.2\nG1 X10 E0.8\nG1 X20 E0.9",
     "z0 | P400 e0.8: 0,0 10000,0 | P450 e0.9: 10000,0 20000,0", dict(lines=5, **BARE2)),
    ("G91\nG1 X10", "", dict(lines=2, skipped_g91_moves=1)),
    ("G91\nG90\nG1 X10 E1", "z0 | P400 e1.0: 0,0 10000,0", dict(lines=3, **BARE)),
    ("G20\nG1 X1 E1", "z0 | P400 e25.4: 0,0 25400,0", dict(lines=2, **BARE)),
    ("N7 G1 X5 E2*91", "z0 | P400 e2.0: 0,0 5000,0", dict(lines=1, **BARE)),
    ("G1 (comment; still comment) X5 E1", "z0 | P400 e1.0: 0,0 5000,0", dict(lines=1, **BARE)),
    ("M104 S200\nG28\nT1\nG10\nG17\nM104 S0", "", dict(lines=6, skipped_codes=["G28", "M104", "T1"])),
    ("G1 X0.0004 E1", "", dict(lines=1, zero_length_extrudes=1)),
    ("G2 X10 E1", "z0 | P400 e1.0: 0,0 10000,0", dict(lines=1, arcs_flattened=1, **BARE)),
    ("G1 X2E5 E1", "z0 | P400 e1.0: 0,0 200000000,0", dict(lines=1, **BARE)),
    ("M83 G1 X5 E1\nG1 X10 E1\nG1 X20 E1", "z0 | P400 e2.0: 0,0 10000,0 20000,0", dict(lines=3, **BARE2)),
    ("G92 E0 G1 X5\nG1 X10 E1", "z0 | P400 e1.0: 5000,0 10000,0", dict(lines=2, **BARE)),
    ("G1 X10 E1\nG92 X0\nG1 X5 E2", "z0 | P400 e2.0: 0,0 10000,0 5000,0", dict(lines=3, **BARE2)),
    ("G1 X1e16 E1\nG1 X1 E2", "z0 | P400 e2.0: 0,0 1000,0", dict(lines=2, overflow_skips=1, **BARE)),
    ("G1 X10 E1\nG1 X20 E0.5", "z0 | P400 e1.0: 0,0 10000,0 | T0: 10000,0 20000,0", dict(lines=2, **BARE)),
]


@pytest.mark.parametrize("text,plan,counters", CASES)
def test_cases(text, plan, counters):
    program, diag = parse(text)
    assert summary(program) == plan
    expected = {k: ([] if k in ("unknown_roles", "skipped_codes") else 0) for k in COUNTERS[4:]}
    expected.update({k: v for k, v in counters.items() if k != "lines"})
    assert diag["lines"] == counters["lines"]
    assert {k: diag[k] for k in COUNTERS[4:]} == expected


def test_one_move_exact_output():
    program_json, diagnostics_json = _vesk.parse_gcode(gcode="G1 X10 E1\n")
    assert json.loads(program_json) == {"layers": [{"z_um": 0, "toolpaths": [{
        "kind": {"Extrude": "Perimeter"},
        "path": {"points": [{"x": 0, "y": 0}, {"x": 10000, "y": 0}]},
        "width_um": 400,
        "flow_e": 1.0,
    }]}]}
    assert diagnostics_json == "\n".join([
        "{",
        '  "lines": 2,',
        '  "layers": 1,',
        '  "extruding_toolpaths": 1,',
        '  "travel_toolpaths": 0,',
        '  "unknown_roles": [',
        '    "<no ;TYPE:>"',
        "  ],",
        '  "fallback_role_moves": 1,',
        '  "estimated_width_moves": 1,',
        '  "zero_length_extrudes": 0,',
        '  "arcs_flattened": 0,',
        '  "skipped_g91_moves": 0,',
        '  "overflow_skips": 0,',
        '  "skipped_codes": []',
        "}",
    ])


def arc_segments(sweep, rho_um):
    limit = 2 * math.acos(max(-1.0, min(1.0, 1 - 20 / rho_um))) if rho_um > 20 else sweep
    return max(1, min(4096, math.ceil(sweep / limit)))


@pytest.mark.parametrize("text,centre,sweep,above", [
    ("G2 X10 Y0 I5 J0 E1", (5000, 0), math.pi, True),
    ("G3 X10 Y0 I5 J0 E1", (5000, 0), math.pi, False),
    ("G2 X10 Y0 R5 E1", (5000, 0), math.pi, True),
    ("G2 X10 Y0 R10 E1", (5000, -5000 * math.sqrt(3)), math.pi / 3, True),
    ("G2 X10 Y0 R-10 E1", (5000, 5000 * math.sqrt(3)), 5 * math.pi / 3, True),
    ("G2 X0 Y0 I5 E1", (5000, 0), 2 * math.pi, None),
    ("G3 X0 Y0 I1000 E1", (1000000, 0), 2 * math.pi, None),
    ("G2 X0 Y0 I100000 E1", (100000000, 0), 2 * math.pi, None),
])
def test_arc_geometry(text, centre, sweep, above):
    program, diag = parse(text)
    assert diag["arcs_flattened"] == 1 and diag["fallback_role_moves"] == 1
    [[tp]] = [layer["toolpaths"] for layer in program["layers"]]
    pts = [(p["x"], p["y"]) for p in tp["path"]["points"]]
    rho = math.dist((0, 0), centre)
    assert len(pts) == arc_segments(sweep, rho) + 1
    assert pts[0] == (0, 0) and tp["flow_e"] == 1.0
    for p in pts[1:-1]:
        assert abs(math.dist(p, centre) - rho) <= 1.0
        if above is not None:
            assert (p[1] > 0) == above
    for a, b in zip(pts, pts[1:]) if len(pts) <= 4096 else ():  # sagitta ≤ 20 µm unless clamped
        assert rho - math.dist(((a[0] + b[0]) / 2, (a[1] + b[1]) / 2), centre) <= 21.0


def test_half_circle_has_18_segments():
    program, _ = parse("G2 X10 Y0 I5 J0 E1")
    assert len(program["layers"][0]["toolpaths"][0]["path"]["points"]) == 19


@pytest.mark.parametrize("text", [
    "G1 X" + "7" * 1_000_000 + " E1",
    "G1 X0." + "0" * 1_000_000 + "1 E1",
    "G1 X1e-" + "9" * 100_000 + " E1",
    "G1 X1e999999999999999999999 E1\nG1 X-1e308 E2",
    "X" * 2_000_000,
    "(" * 1_000_000 + ")" * 1_000_000 + "G1 X5 E1",
    "\x00" * 1000 + "G1\x00X10\x00E1",
    "G2 X0 Y0 I5e18 E1\nG3 X1 Y0 R1e300 E1\nG2 X1e15 Y0 R-1e15 E1",
    "".join(f"G2 X0 Y0 I1e6 E{i}\n" for i in range(1, 40)),
])
def test_hostile_text_does_not_raise(text):
    program, diag = parse(text)
    assert diag["lines"] == text.count("\n") + 1
    for layer in program["layers"]:
        for tp in layer["toolpaths"]:
            assert len(tp["path"]["points"]) <= 40 * 4096 + 1


@settings(max_examples=300, deadline=None)
@given(st.text())
def test_any_text_parses(text):
    _, diag = parse(text)
    assert diag["lines"] == text.count("\n") + 1


WORD = st.one_of(
    st.sampled_from(["G0", "G1", "G2", "G3", "G20", "G21", "G90", "G91", "G92", "M82", "M83", "M200", "T1", "M104"]),
    st.builds(lambda l, v: f"{l}{v}", st.sampled_from("XYZEIJRD"),
              st.one_of(st.integers(-300, 300), st.floats(allow_nan=True, allow_infinity=True), st.just(""))),
)
COMMENT = st.sampled_from([
    ";LAYER_CHANGE", ";Z:0.4", ";TYPE:Internal infill", ";TYPE:Custom", ";WIDTH:0.45", ";HEIGHT:0.2",
    "; 'Loop Path'", "; skirt", ";LAYER:3", "; layer 5, Z = 1.0", "(x)", "",
])
LINE = st.builds(lambda ws, c: " ".join(ws) + c, st.lists(WORD, max_size=6), COMMENT)


@settings(max_examples=300, deadline=None)
@given(st.lists(LINE, max_size=40))
def test_gcode_like_text(lines):
    text = "\n".join(lines)
    program, diag = parse(text)
    assert diag["lines"] == max(1, len(lines))
    for layer in program["layers"]:
        assert layer["toolpaths"]
        for tp in layer["toolpaths"]:
            assert len(tp["path"]["points"]) >= 2
            assert ("flow_e" in tp) == (tp["kind"] != "Travel")
            assert tp["width_um"] == 0 if tp["kind"] == "Travel" else tp["width_um"] > 0
    # Line endings do not matter: every trailing carriage return is dropped.
    assert _vesk.parse_gcode(text.replace("\n", "\r\n")) == _vesk.parse_gcode(text)


def test_bundled_file():
    program, diag = parse((DATA / "cura-2.3-puzzle.gcode").read_bytes().decode("utf-8"))
    assert diag["lines"] == 34283 and diag["layers"] == 119
    assert (diag["extruding_toolpaths"], diag["travel_toolpaths"]) == (6364, 6363)
    assert diag["unknown_roles"] == ["SKIRT"] and diag["fallback_role_moves"] == 172
    zs = [layer["z_um"] for layer in program["layers"]]
    assert zs == list(range(200, 23801, 200))


@pytest.mark.parametrize("path", corpus_files(), ids=lambda p: p.name)
def test_corpus_file_parses(path):
    text = path.read_bytes().decode("utf-8")
    _, diag = parse(text)
    assert diag["lines"] == text.count("\n") + 1


# Headline counts: lines, layers, extruding and travel toolpaths, fallback-role moves.
PINNED = {
    "dialect-a-prusaslicer-2.6-benchy.gcode": (89384, 161, 18394, 1397, 633),
    "dialect-b-cura-15.04-ultigcode-ctrlv.gcode": (100665, 138, 16681, 16680, 4),
    "dialect-c-orcaslicer-bambu-a1-gridfinity-bin.gcode": (102762, 225, 15262, 1878, 500),
    "dialect-d-simplify3d-4.1-flowerpot-vase.gcode": (80843, 583, 586, 5, 80026),
    "dialect-e-kisslicer-1.1-motor-mount.gcode": (39515, 122, 1746, 1746, 86),
    "dialect-f-creality-print-4.3-benchy-crlf.gcode": (69725, 192, 6128, 1561, 0),
    "arcs-arcwelder-slic3r-1.33-benchy.gcode": (32842, 1, 3295, 3294, 19518),
}


@pytest.mark.parametrize("name", sorted(PINNED))
def test_corpus_headline_counts(name):
    files = {p.name: p for p in corpus_files()}
    if name not in files:
        pytest.skip("shared corpus not present")
    _, diag = parse(files[name].read_bytes().decode("utf-8"))
    keys = ("lines", "layers", "extruding_toolpaths", "travel_toolpaths", "fallback_role_moves")
    assert tuple(diag[k] for k in keys) == PINNED[name]
