"""parse_gcode: slicer G-code to a move plan plus diagnostics, never raising."""

import json
import math
import re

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


# ---- A literal model of the parsing rules, for differential testing ------------------------

WHITE_SPACE = "".join(map(chr, [*range(0x09, 0x0E), 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B),
                               0x2028, 0x2029, 0x202F, 0x205F, 0x3000]))
DECIMAL = re.compile(r"[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?")
TYPE_ROLES = {
    **dict.fromkeys(["Perimeter", "External perimeter", "Overhang perimeter", "Inner wall", "Outer wall",
                     "Overhang wall", "WALL-OUTER", "WALL-INNER", "Floating vertical shell",
                     "Floating interface shell"], "Perimeter"),
    **dict.fromkeys(["Internal infill", "Sparse infill", "FILL", "Gap fill", "GAP-FILL", "Gap infill"], "Infill"),
    **dict.fromkeys(["Solid infill", "Top solid infill", "Internal solid infill", "Bridge infill", "Internal Bridge",
                     "Bridge", "BRIDGE", "SKIN", "SOLID-FILL", "Top surface", "Bottom surface", "Ironing"], "Skin"),
    **dict.fromkeys(["Support material", "Support material interface", "Support", "SUPPORT", "Support interface",
                     "SUPPORT-INTERFACE", "Support transition"], "Support"),
}
PLAIN_ROLES = {
    **dict.fromkeys(["; perimeter", "; external perimeter", "; overhang perimeter", "; outer perimeter",
                     "; inner perimeter"], "Perimeter"),
    **dict.fromkeys(["; infill", "; sparse infill", "; internal infill"], "Infill"),
    **dict.fromkeys(["; solid layer", "; top infill", "; top solid infill", "; solid infill", "; bridge",
                     "; bridge infill"], "Skin"),
    **dict.fromkeys(["; support", "; dense support", "; support material", "; support material interface"], "Support"),
    **dict.fromkeys(["; brim", "; skirt", "; prime pillar"], None),
}
QUOTED_ROLES = {
    **dict.fromkeys(["Perimeter", "Loop", "Crown"], "Perimeter"),
    **dict.fromkeys(["Infill", "Sparse Infill", "Stacked Sparse Infill"], "Infill"),
    "Solid": "Skin", "Support": "Support", "Support Interface": "Support",
}


def model_number(text):
    return float(text) if DECIMAL.fullmatch(text) else None


def model_um(v):
    """Quantization: ×1000, halves away from zero, accepted below 9e18; None otherwise."""
    return model_round(v * 1000.0)


def model_round(r):
    if not abs(r) < 9e18:
        return None
    t = math.trunc(r)
    f = r - t
    return t + 1 if f >= 0.5 else t - 1 if f <= -0.5 else t


class Model:
    def __init__(self):
        self.x = self.y = self.z = self.e = 0.0
        self.absolute_e, self.relative, self.volumetric, self.scale = True, False, False, 1.0
        self.area = 2.405281875404685
        self.role = self.label = None
        self.pending, self.z_hint, self.height, self.width, self.epoch = False, None, None, None, 0
        self.layers, self.layer, self.tp = [], None, None
        self.d = dict(lines=0, unknown_roles=set(), fallback_role_moves=0, estimated_width_moves=0,
                      zero_length_extrudes=0, arcs_flattened=0, skipped_g91_moves=0, overflow_skips=0,
                      skipped_codes=set())

    def run(self, text):
        for line in text.split("\n"):
            self.d["lines"] += 1
            line = line.rstrip("\r")
            depth, code, comment = 0, [], None
            for i, c in enumerate(line):
                if c == "(":
                    depth += 1
                elif c == ")":
                    depth = max(0, depth - 1)
                elif depth == 0:
                    if c == ";":
                        comment = line[i:]
                        break
                    code.append(c)
            if comment is not None:
                self.comment(comment)
            self.code("".join(code).strip(WHITE_SPACE).split("*", 1)[0])
        self.close_layer()
        return self.layers, self.d

    def set_z(self, v):
        self.z, self.z_hint = v, model_um(v)

    def comment(self, c):
        for prefix in (";TYPE:", "; FEATURE:"):
            if c.startswith(prefix):
                text = c[len(prefix):].strip(WHITE_SPACE)
                self.label, self.role = text, TYPE_ROLES.get(text)
                return
        if (c in (";LAYER_CHANGE", "; CHANGE_LAYER", ";AFTER_LAYER_CHANGE", ";BEFORE_LAYER_CHANGE")
                or c.startswith((";LAYER:", "; BEGIN_LAYER_OBJECT")) or re.match(r"; layer [0-9]", c)):
            self.role = self.label = None
            self.pending = True
            for i, ch in enumerate(c):
                if ch in "zZ":
                    rest = c[i + 1:].lstrip(WHITE_SPACE)
                    if rest.startswith("="):
                        rest = rest[1:].lstrip(WHITE_SPACE)
                        v = model_number(re.match(r"[0-9+\-.]*", rest).group())
                        if v is not None and math.isfinite(v):
                            self.set_z(v)
                            break
            return
        for prefixes, kind in (((";Z:", "; Z_HEIGHT:"), "z"), ((";HEIGHT:", "; LAYER_HEIGHT:", ";Layer height:"), "h"),
                               ((";WIDTH:", "; LINE_WIDTH:"), "w")):
            for prefix in prefixes:
                if c.startswith(prefix):
                    v = model_number(c[len(prefix):].strip(WHITE_SPACE))
                    if v is None or not math.isfinite(v):
                        return
                    if kind == "z":
                        self.set_z(v)
                    elif kind == "h" and v > 0:
                        self.height = v
                    elif kind == "w":
                        w = model_um(v)
                        if w is not None and w > 0 and w != self.width:
                            self.width, self.epoch = w, self.epoch + 1
                    return
        if c.startswith("; '"):
            name = c[3:].split("'", 1)[0]
            key = name[:-5] if name.endswith(" Path") else name
            self.role, self.label = QUOTED_ROLES.get(key), name
        elif c in PLAIN_ROLES:
            self.role, self.label = PLAIN_ROLES[c], c[2:]

    def code(self, text):
        words, i = [], 0
        while i < len(text):
            c = text[i]
            i += 1
            if not ("A" <= c <= "Z" or "a" <= c <= "z"):
                continue
            j, digit = i, False
            while j < len(text):
                ch = text[j]
                if ch in "0123456789":
                    digit, j = True, j + 1
                elif ch in "+-.":
                    j += 1
                elif ch in "eE" and digit and re.match(r"[eE][+-]?[0-9]", text[j:]):
                    j += len(re.match(r"[eE][+-]?[0-9]+", text[j:]).group())
                    break
                else:
                    break
            v = model_number(text[i:j])
            words.append((c.upper(), math.nan if v is None else v))
            i = j
        cmd = next((w for w in words if w[0] in "GMT"), None)
        if cmd is None or not math.isfinite(cmd[1]):
            return
        n = model_round(cmd[1]) if abs(cmd[1]) < 9e18 else int(round(cmd[1]))
        p = {}
        for letter, v in words:
            if letter in "DEIJRXYZ":
                if letter != "D":
                    v *= self.scale
                if math.isfinite(v):
                    p[letter] = v
        letter = cmd[0]
        if letter == "G" and n in (0, 1):
            self.linear(p)
        elif letter == "G" and n in (2, 3):
            self.arc(p, n == 2)
        elif letter == "G" and n in (10, 11, 17, 18, 19):
            pass
        elif letter == "G" and n in (20, 21):
            self.scale = 25.4 if n == 20 else 1.0
        elif letter == "G" and n in (90, 91):
            self.relative = n == 91
        elif letter == "G" and n == 92:
            self.e, self.x, self.y, self.z = (p.get(k, old) for k, old in zip("EXYZ", (self.e, self.x, self.y, self.z)))
        elif letter == "M" and n in (82, 83):
            self.absolute_e = n == 82
        elif letter == "M" and n == 200:
            if "D" in p:
                self.volumetric = p["D"] > 0
                if self.volumetric:
                    self.area = 3.141592653589793 * ((p["D"] / 2) * (p["D"] / 2))
        else:
            self.d["skipped_codes"].add(f"{letter}{n}")

    def delta_e(self, p):
        if "E" not in p:
            return 0.0
        if self.absolute_e:
            de, self.e = p["E"] - self.e, p["E"]
            return de
        self.e += p["E"]
        return p["E"]

    def target(self, p):
        return p.get("X", self.x), p.get("Y", self.y), p.get("Z", self.z)

    def linear(self, p):
        if self.relative:
            self.d["skipped_g91_moves"] += 1
            return
        tx, ty, tz = self.target(p)
        q = [model_um(v) for v in (self.x, self.y, tx, ty)]
        if None in q:
            self.d["overflow_skips"] += 1
            return
        a, b = (q[0], q[1]), (q[2], q[3])
        de = self.delta_e(p)
        if a == b:
            self.d["zero_length_extrudes"] += de > 1e-6
        elif de > 1e-6:
            self.open_layer(tz)
            dx, dy = tx - self.x, ty - self.y
            w = self.estimate(de, math.sqrt(dx * dx + dy * dy))
            self.append(self.resolve(), w, self.epoch, a, b, de)
        elif self.layer is not None:
            self.append("Travel", 0, 0, a, b, 0.0)
        self.x, self.y, self.z = tx, ty, tz

    def arc(self, p, cw):
        if self.relative:
            self.d["skipped_g91_moves"] += 1
            return
        tx, ty, tz = self.target(p)
        q = [model_um(v) for v in (self.x, self.y, tx, ty)]
        if None in q:
            self.d["overflow_skips"] += 1
            return
        s, t = (q[0], q[1]), (q[2], q[3])
        de = self.delta_e(p)
        centre = None
        if "I" in p or "J" in p:
            centre = (s[0] + p.get("I", 0.0) * 1000.0, s[1] + p.get("J", 0.0) * 1000.0)
        elif "R" in p:
            r = p["R"] * 1000.0
            dx, dy = float(t[0] - s[0]), float(t[1] - s[1])
            c2 = dx * dx + dy * dy
            disc = 4 * r * r - c2
            if c2 >= 1 and disc >= 0:
                h = math.sqrt(disc) / math.sqrt(c2)
                h = -h if not cw else h
                h = -h if p["R"] < 0 else h
                m = -h
                centre = (s[0] + (dx - dy * m) / 2, s[1] + (dy + dx * m) / 2)
        pts = []
        if centre is not None:
            cx, cy = centre
            ex, ey = s[0] - cx, s[1] - cy
            rho = math.sqrt(ex * ex + ey * ey)
            if rho >= 1 and math.isfinite(rho):
                a0 = math.atan2(s[1] - cy, s[0] - cx)
                a1 = math.atan2(t[1] - cy, t[0] - cx)
                k = math.fmod(a0 - a1 if cw else a1 - a0, 6.283185307179586)
                k = k + 6.283185307179586 if k < 0 else k
                k = 6.283185307179586 if k <= 1e-9 else k
                lim = 2 * math.acos(min(1.0, max(-1.0, 1 - 20.0 / rho))) if rho > 20 else k
                nf = k / lim if lim > 0 else math.inf
                n = 4096 if nf >= 4096 else max(1, math.ceil(nf))
                sweep = -k if cw else k
                for i in range(1, n):
                    ang = a0 + i * sweep / n
                    px, py = model_round(cx + rho * math.cos(ang)), model_round(cy + rho * math.sin(ang))
                    if px is not None and py is not None:
                        pts.append((px, py))
        pts.append(t)
        self.d["arcs_flattened"] += 1
        cleaned, prev = [], s
        for pt in pts:
            if pt != prev:
                cleaned.append(pt)
                prev = pt
        if not cleaned:
            self.d["zero_length_extrudes"] += de > 1e-6
        elif de > 1e-6:
            self.open_layer(tz)
            length, prev = -0.0, s
            for pt in cleaned:
                dx, dy = float(pt[0]) - float(prev[0]), float(pt[1]) - float(prev[1])
                length += math.sqrt(dx * dx + dy * dy)
                prev = pt
            w = self.estimate(de, length / 1000.0)
            role, prev, flow = self.resolve(), s, de
            for pt in cleaned:
                self.append(role, w, self.epoch, prev, pt, flow)
                prev, flow = pt, 0.0
        elif self.layer is not None:
            prev = s
            for pt in cleaned:
                self.append("Travel", 0, 0, prev, pt, 0.0)
                prev = pt
        self.x, self.y, self.z = tx, ty, tz

    def estimate(self, de, dist):
        if self.width is not None:
            return self.width
        self.d["estimated_width_moves"] += 1
        h = self.height or 0.0
        area = 1.0 if self.volumetric else self.area
        if de > 0 and dist > 0 and h > 0:
            w = model_um(de * area / (dist * h))
            if w is not None and w > 0:
                return w
        return 400

    def resolve(self):
        if self.role is not None:
            return self.role
        self.d["fallback_role_moves"] += 1
        self.d["unknown_roles"].add("<no ;TYPE:>" if self.label is None else self.label)
        return "Perimeter"

    def open_layer(self, z):
        if self.layer is None or self.pending:
            self.close_layer()
            zu = model_um(z)
            self.layer = {"z_um": self.z_hint if self.z_hint is not None else (zu if zu is not None else 0),
                          "toolpaths": []}
            self.z_hint, self.pending = None, False

    def append(self, kind, w, epoch, a, b, flow):
        tp = self.tp
        if (tp is not None and tp["kind"] == kind and tp["epoch"] == epoch
                and (w == tp["width"] or abs(tp["width"] - w) <= 0.05 * max(tp["width"], w) + 20)):
            tp["points"].append(b)
            tp["flow"] += flow
            return
        self.close_toolpath()
        self.tp = {"kind": kind, "points": [a, b], "width": w, "epoch": epoch, "flow": flow}

    def close_toolpath(self):
        tp, self.tp = self.tp, None
        if tp is None:
            return
        out = {"kind": "Travel" if tp["kind"] == "Travel" else {"Extrude": tp["kind"]},
               "path": {"points": [{"x": x, "y": y} for x, y in tp["points"]]}, "width_um": tp["width"]}
        if tp["kind"] != "Travel":
            out["flow_e"] = tp["flow"]
        self.layer["toolpaths"].append(out)

    def close_layer(self):
        if self.layer is None:
            return
        self.close_toolpath()
        if self.layer["toolpaths"]:
            self.layers.append(self.layer)
        self.layer = None


def model_parse(text):
    layers, d = Model().run(text)
    d["unknown_roles"] = sorted(d["unknown_roles"], key=lambda s: s.encode())
    d["skipped_codes"] = sorted(d["skipped_codes"], key=lambda s: s.encode())
    return {"layers": layers}, d


MODEL_NUMBER = st.one_of(
    st.integers(-40, 40).map(str), st.sampled_from(["0.5", "-.25", "5.", "1e1", "2E-1", "+3", "1-2", "", ".", "1e400",
                                                    "0.0625", "12.3456", "7.5e-4", "1e16"]),
    st.floats(-100, 100, allow_nan=False).map(lambda v: f"{v:.4f}"),
)
MODEL_WORD = st.one_of(
    st.sampled_from(["G0", "G1", "G1", "G1", "G2", "G3", "G20", "G21", "G90", "G91", "G92", "M82", "M83",
                     "M200", "T1", "M104", "G1.5", "g1", "N7"]),
    st.builds(lambda l, v: l + v, st.sampled_from("XXYYEEZIJRDF"), MODEL_NUMBER),
)
MODEL_COMMENT = st.sampled_from([
    "", "", "", ";LAYER_CHANGE", ";Z:0.4", "; Z_HEIGHT: 1.2", ";TYPE:Internal infill", ";TYPE:Custom", ";TYPE:",
    "; FEATURE:\u00a0Outer wall", ";WIDTH:0.45", ";WIDTH:0.5", "; LINE_WIDTH: 0.42", ";HEIGHT:0.2",
    ";Layer height: 0.3", "; 'Loop Path'", "; 'Raft'", "; skirt", "; support", ";LAYER:3", "; layer 5, Z = 1.0",
    "; BEGIN_LAYER_OBJECT z=2", " (x;y)", " (open", " ) X3", "*12", " ; '", ";LAYER_CHANGE ",
])
MODEL_LINE = st.builds(lambda ws, c, cr: " ".join(ws) + c + cr, st.lists(MODEL_WORD, max_size=5), MODEL_COMMENT,
                       st.sampled_from(["", "", "\r"]))


@settings(max_examples=400, deadline=None)
@given(st.lists(MODEL_LINE, max_size=30))
def test_matches_a_literal_model_of_the_rules(lines):
    text = "\n".join(lines)
    program, diag = parse(text)
    want_program, want_diag = model_parse(text)
    assert program == want_program
    assert {k: diag[k] for k in want_diag} == want_diag


@pytest.mark.parametrize("path", [DATA / "cura-2.3-puzzle.gcode", *corpus_files()], ids=lambda p: p.name)
def test_real_file_matches_the_model(path):
    text = path.read_bytes().decode("utf-8")
    program, diag = parse(text)
    want_program, want_diag = model_parse(text)
    assert program == want_program
    assert {k: diag[k] for k in want_diag} == want_diag
