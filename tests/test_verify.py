"""The verification drivers: verify_gcode, verify_roundtrip, the lowering checks and
verify_batch (which runs with the interpreter lock released)."""
import json
import threading

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _vesk
from conftest import DATA, corpus_files, extrude, plan, travel

GCODE_KEYS = ["diagnostics", "resolution_um", "has_geometry", "pass_preserves_denotation",
              "pass_preserves_deposit", "translation_invariant"]
ROUNDTRIP_KEYS = ["resolution_um", "has_geometry", "occupancy_preserved", "deposit_preserved"]
BUNDLED = DATA / "cura-2.3-puzzle.gcode"
ROLES = ["Perimeter", "Infill", "Skin", "Support"]


def read_gcode(path):
    return path.read_text(encoding="utf-8", errors="surrogateescape")


def verify_gcode(text, r=200):
    report = json.loads(_vesk.verify_gcode(text, r))
    assert list(report) == GCODE_KEYS
    return report


def verdicts(report):
    return [report[k] for k in GCODE_KEYS[2:]]


# ---------------------------------------------------------------- verify_gcode

def test_verify_gcode_embeds_the_diagnostics_text_one_level_deeper():
    text = read_gcode(BUNDLED)
    diagnostics = _vesk.parse_gcode(text)[1]
    report = _vesk.verify_gcode(text, 200)
    nested = diagnostics.replace("\n", "\n  ")
    assert report.startswith('{\n  "diagnostics": ' + nested + ',\n  "resolution_um": 200,\n')
    assert report.endswith('"translation_invariant": true\n}')


@pytest.mark.parametrize("text, r, want", [
    # nothing deposited: every verdict holds, the argument is echoed unclamped
    ("", 200, [False, True, True, True]),
    ("", 0, [False, True, True, True]),
    ("", -7, [False, True, True, True]),
    ("G0 X10 Y10\nG0 X20 Y5\n", 200, [False, True, True, True]),
    ("this is not G-code\n\x00\xff;;;\nG1 X\n", 200, [False, True, True, True]),
    # two crossing strokes, visited in the wrong order and one backwards
    ("G21\nG90\nM83\n;LAYER:0\nG0 X5 Y5 Z0.2\nG1 X1 Y1 E1\nG0 X0 Y3\nG1 X4 Y3 E1\nG0 X3 Y0\nG1 X3 Y5 E1\n",
     200, [True, True, True, True]),
    ("G21\nG90\nM83\n;LAYER:0\nG0 X5 Y5 Z0.2\nG1 X1 Y1 E1\nG0 X0 Y3\nG1 X4 Y3 E1\n", 1, [True, True, True, True]),
    ("G21\nG90\nM83\n;LAYER:0\nG0 X5 Y5 Z0.2\nG1 X1 Y1 E1\nG0 X0 Y3\nG1 X4 Y3 E1\n", 0, [True, True, True, True]),
])
def test_verify_gcode_cases(text, r, want):
    report = verify_gcode(text, r)
    assert report["resolution_um"] == r
    assert report["diagnostics"] == json.loads(_vesk.parse_gcode(text)[1])
    assert verdicts(report) == want


def test_verify_gcode_on_lone_surrogates_does_not_raise():
    report = verify_gcode("G1 X1 Y1 E1 ;\udcff\n")
    assert report["pass_preserves_denotation"] and report["pass_preserves_deposit"]


@pytest.mark.parametrize("path", [BUNDLED] + corpus_files(), ids=lambda p: p.name)
def test_verify_gcode_holds_on_real_slicer_files(path):
    report = verify_gcode(read_gcode(path))
    assert report["has_geometry"] == (report["diagnostics"]["extruding_toolpaths"] != 0)
    assert report["pass_preserves_denotation"] and report["pass_preserves_deposit"]
    assert report["translation_invariant"]


# Within a few centimetres (also in inches): fine resolutions stay cheap to rasterise.
numbers = st.decimals(-20, 20, places=3, allow_nan=False, allow_infinity=False).map(str)
gcode_lines = st.one_of(
    st.builds(lambda x, y: f"G0 X{x} Y{y}", numbers, numbers),
    st.builds(lambda x, y, e: f"G1 X{x} Y{y} E{e}", numbers, numbers, st.sampled_from(["0.5", "1", "0", "-1"])),
    st.builds(lambda x, y, i, j: f"G2 X{x} Y{y} I{i} J{j} E0.3", numbers, numbers, numbers, numbers),
    st.builds(lambda z: f"G1 Z{z}", st.sampled_from(["0.2", "0.4", "0.6"])),
    st.builds(lambda w: f";WIDTH:{w}", st.sampled_from(["0.4", "0.8", "0"])),
    st.sampled_from([";LAYER:1", ";LAYER_CHANGE", ";TYPE:WALL-OUTER", ";TYPE:FILL", "G91", "G90", "M82", "M83",
                     "G92 E0", "G20", "G21", "M200 D1.75"]),
    st.text(max_size=12),
)


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.lists(gcode_lines, max_size=40), st.sampled_from([50, 200, 1000]))
def test_pass_keeps_material_of_any_gcode(lines, r):
    report = verify_gcode("\n".join(lines), r)
    assert report["pass_preserves_denotation"]
    assert report["pass_preserves_deposit"]
    assert report["translation_invariant"]


coord = st.integers(-3, 3).map(lambda v: v * 700)


@st.composite
def lo_plans(draw, widths=(0, 1, 400, 400, 900)):
    """Arbitrary small plans: overlapping beads, dots, empty extrusions, travels anywhere."""
    layers = []
    for _ in range(draw(st.integers(0, 3))):
        tps = []
        for _ in range(draw(st.integers(0, 7))):
            pts = draw(st.lists(st.tuples(coord, coord), max_size=4))
            if draw(st.booleans()) and draw(st.booleans()):
                tps.append(travel(pts, draw(st.integers(0, 500))))
            else:
                tps.append(extrude(pts, draw(st.sampled_from(widths)), draw(st.sampled_from(ROLES)),
                                   draw(st.one_of(st.none(), st.floats(0, 5)))))
        layers.append((draw(st.sampled_from([0, 200, 200, 400])), tps))
    return plan(*layers)


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])
# Positive widths: the reader estimates a missing width from E and the layer height, which on
# a layer at z 0 gives beads metres wide.
@given(lo_plans(widths=(1, 400, 400, 900)), st.sampled_from([50, 100, 200, 333]))
def test_pass_keeps_material_of_any_plan(lo_json, r):
    # The plan reaches the pass through its emitted G-code, the only way in from Python.
    report = verify_gcode(_vesk.Program.from_json(lo_json).to_gcode(), r)
    assert report["pass_preserves_denotation"] and report["pass_preserves_deposit"]
    assert report["translation_invariant"]


# ------------------------------------------------------------ verify_roundtrip

SEG = [(0, 0), (1000, 0)]


@pytest.mark.parametrize("name, lo_json, r, want", [
    ("no layers", plan(), 200, [False, True, True]),
    ("travels only", plan((200, [travel([(0, 0), (5000, 0)])])), 200, [False, False, False]),
    ("an extrusion without points counts as geometry", plan((200, [extrude([]), extrude(SEG)])), 200,
     [True, True, True]),
    ("a plain bead", plan((200, [extrude(SEG)])), 200, [True, True, True]),
    ("a plain bead at resolution 0", plan((200, [extrude(SEG)])), 0, [True, True, True]),
    # the re-read plan loses its travel-only layer: the positional comparison fails
    ("travel-only layer lost", plan((200, [extrude(SEG)]), (400, [travel([(0, 0), (5000, 0)])])), 200,
     [True, False, False]),
    # the reader joins the corner into one toolpath: same cells, fewer counts at the joint
    ("joined toolpaths", plan((200, [extrude(SEG), extrude([(1000, 0), (1000, 1000)])])), 200,
     [True, True, False]),
])
def test_verify_roundtrip_cases(name, lo_json, r, want):
    text = _vesk.verify_roundtrip(lo_json, r)
    report = json.loads(text)
    assert list(report) == ROUNDTRIP_KEYS
    assert report["resolution_um"] == r
    assert [report[k] for k in ROUNDTRIP_KEYS[1:]] == want


def test_verify_roundtrip_exact_text():
    assert _vesk.verify_roundtrip(plan(), -3) == ('{\n  "resolution_um": -3,\n  "has_geometry": false,\n'
                                                  '  "occupancy_preserved": true,\n  "deposit_preserved": true\n}')


def test_verify_roundtrip_of_a_parsed_real_plan():
    lo_json = _vesk.parse_gcode(read_gcode(BUNDLED))[0]
    report = json.loads(_vesk.verify_roundtrip(lo_json))
    assert report["has_geometry"] and report["occupancy_preserved"]


@pytest.mark.parametrize("fn, text, prefix", [
    (_vesk.verify_roundtrip, "{}", "expected a LOW-LEVEL program JSON"),
    (_vesk.check_self_lowering_sound, "{}", "expected a HIGH-LEVEL program JSON"),
    (_vesk.check_self_lowering_sound, plan((200, [extrude(SEG)])), "expected a HIGH-LEVEL program JSON"),
])
def test_unreadable_json(fn, text, prefix):
    with pytest.raises(ValueError) as e:
        fn(text)
    assert str(e.value).startswith(prefix)


# ------------------------------------------------------------- lowering checks

def hi(*layers):
    return json.dumps({"layers": [{"z_um": z, "regions": list(rs)} for z, rs in layers]})


def region(kind, fills, outer=(), holes=()):
    pts = lambda ps: {"points": [{"x": x, "y": y} for x, y in ps]}
    return {"kind": kind, "boundary": {"outer": pts(outer), "holes": [pts(h) for h in holes]},
            "fills": [{"path": pts(f), "width_um": w} for f, w in fills]}


@pytest.mark.parametrize("name, program", [
    ("no layers", hi()),
    ("a layer without regions", hi((200, []))),
    ("a region without fills", hi((200, [region("Skin", [], outer=[(0, 0), (5, 5)])]))),
    ("empty fills and dots", hi((200, [region("Infill", [([], 400), ([(7, 7)], 400), ([(0, 0), (900, 0)], 0)])]))),
    ("regions of every kind, holes ignored", hi(
        (200, [region(k, [([(0, i * 900), (3000, i * 900)], 400)], holes=[[(1, 1), (2, 2)]])
               for i, k in enumerate(ROLES)]),
        (200, [region("Support", [([(0, 0), (0, 2000), (2000, 2000)], 600)])]),
        (-400, [region("Perimeter", [([(9, 9), (500, 9)], 100), ([(500, 9), (9, 9)], 800)])]))),
])
@pytest.mark.parametrize("r", [0, 50, 200])
def test_check_self_lowering_sound(name, program, r):
    assert _vesk.check_self_lowering_sound(program, r) is True


def test_demo_square_is_sound():
    assert _vesk.check_self_lowering_sound(_vesk.demo_square_json()) is True


@pytest.mark.parametrize("args", [(), (20.0, 0.2, 200), (5.0, 0.4, 50), (1.005, 0.2, 0), (0.0, 0.0, 200),
                                  (-3.0, 0.2, 100), (float("nan"), float("inf"), 200)])
def test_demo_self_lowering_sound(args):
    assert _vesk.demo_self_lowering_sound(*args) is True


# ------------------------------------------------------------------ verify_batch

REF = plan((200, [extrude(SEG), extrude([(0, 2000), (1000, 2000)])]), (400, [extrude(SEG)]))
CASES = [
    ("the reference itself", REF, True),
    ("one toolpath reversed", plan((200, [extrude(SEG[::-1]), extrude([(0, 2000), (1000, 2000)])]),
                                   (400, [extrude(SEG)])), True),
    ("toolpaths swapped, travels added", plan((200, [extrude([(0, 2000), (1000, 2000)]), travel([(9, 9), (0, 0)]),
                                                     extrude(SEG)]), (400, [extrude(SEG)])), True),
    ("other roles and flows", plan((200, [extrude(SEG, role="Skin", flow=3.0), extrude([(0, 2000), (1000, 2000)])]),
                                   (400, [extrude(SEG, role="Support")])), True),
    ("one extrusion moved by a cell", plan((200, [extrude([(200, 0), (1200, 0)]), extrude([(0, 2000), (1000, 2000)])]),
                                           (400, [extrude(SEG)])), False),
    ("layers in the other order", plan((400, [extrude(SEG)]), (200, [extrude(SEG),
                                                                     extrude([(0, 2000), (1000, 2000)])])), False),
    ("a layer more", plan((200, [extrude(SEG), extrude([(0, 2000), (1000, 2000)])]), (400, [extrude(SEG)]),
                          (600, [])), False),
    ("a layer at another height", plan((200, [extrude(SEG), extrude([(0, 2000), (1000, 2000)])]),
                                       (401, [extrude(SEG)])), False),
    ("no layers", plan(), False),
]


def test_verify_batch_table():
    candidates = [c[1] for c in CASES]
    assert _vesk.verify_batch(candidates, REF) == [c[2] for c in CASES]
    assert _vesk.verify_batch(candidates, REF, 200) == [c[2] for c in CASES]


@pytest.mark.parametrize("candidates, reference, want", [
    ([], REF, []),
    ((REF, REF), REF, [True, True]),
    ([plan()], plan(), [True]),
    ([CASES[4][1]], REF, [False]),
])
def test_verify_batch_small(candidates, reference, want):
    assert _vesk.verify_batch(candidates, reference) == want


@pytest.mark.parametrize("r, want", [(10000, True), (1, False), (0, False), (-5, False)])
def test_verify_batch_resolution(r, want):
    # a bead in the middle of a 10 mm cell moved by 200 µm: hidden by the coarse cell,
    # visible at resolution 1 (0 and below clamp to 1)
    a = plan((200, [extrude([(4800, 5000), (5300, 5000)], 200)]))
    b = plan((200, [extrude([(5000, 5000), (5500, 5000)], 200)]))
    assert _vesk.verify_batch([a, b], a, r) == [True, want]


@pytest.mark.parametrize("candidates, reference, exc, fragment", [
    (["{", REF], REF, ValueError, "invalid candidate program JSON; "),
    ([REF, REF, '{"layers": 5}'], REF, ValueError, "invalid candidate program JSON; "),
    ([REF, "{"], "{}", ValueError, "expected a LOW-LEVEL program JSON"),
    (REF, REF, TypeError, "argument 'candidates_json'"),
    ([REF, 5], REF, TypeError, "argument 'candidates_json'"),
    ([REF, b"{}"], REF, TypeError, "argument 'candidates_json'"),
    (5, REF, TypeError, "argument 'candidates_json'"),
    ([REF], 5, TypeError, "argument 'reference_json'"),
])
def test_verify_batch_bad_input(candidates, reference, exc, fragment):
    with pytest.raises(exc) as e:
        _vesk.verify_batch(candidates, reference)
    assert str(e.value).startswith(fragment)


def test_verify_batch_candidate_message_is_the_readers():
    with pytest.raises(ValueError) as e:
        _vesk.verify_batch([REF, "{"], REF)
    assert str(e.value) == ("invalid candidate program JSON; "
                            "EOF while parsing an object at line 1 column 1")


# Candidates are read in parallel; the failure reported is still the first in order (told
# apart here by the reader's message, as the position is not named).
EOF_MSG = "invalid candidate program JSON; EOF while parsing an object at line 1 column 1"
@pytest.mark.parametrize("bad, reference, want", [
    ({40: "{"}, REF, EOF_MSG),
    ({0: "{"}, REF, EOF_MSG),
    ({63: "{"}, REF, EOF_MSG),
    ({50: '{"layers": 5}', 7: "{"}, REF, EOF_MSG),
    ({7: '{"layers": 5}', 50: "{"}, REF, "invalid candidate program JSON; invalid type"),
    ({3: "{", 30: "{"}, "{", "expected a LOW-LEVEL program JSON"),
])
def test_verify_batch_bad_candidate_among_many(bad, reference, want):
    candidates = [REF] * 64
    for i, text in bad.items():
        candidates[i] = text
    with pytest.raises(ValueError) as e:
        _vesk.verify_batch(candidates, reference)
    message = str(e.value)
    assert message.startswith(want), message
    if want == EOF_MSG:
        assert message == EOF_MSG
    # the same batch without its bad candidates still verifies
    assert _vesk.verify_batch([c for i, c in enumerate(candidates) if i not in bad], REF) == [True] * (64 - len(bad))


def one_by_one(candidates, reference, r):
    ref = _vesk.occupancy(reference, r)
    return [_vesk.occupancy(c, r) == ref for c in candidates]


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(lo_plans(), st.lists(lo_plans(), max_size=6), st.sampled_from([50, 100, 200, 700]))
def test_verify_batch_agrees_with_one_by_one(reference, others, r):
    candidates = others + [reference]
    assert _vesk.verify_batch(candidates, reference, r) == one_by_one(candidates, reference, r)


def edited_candidates(lo_json, n):
    """Copies of a real plan: most after a few legal edits (which keep the material), every
    third with one extrusion shifted by a cell and every fifth with one dropped."""
    out = []
    for k in range(n):
        h = _vesk.Program.from_json(lo_json)
        for step in range(k % 4):
            h.apply_sampled(k * 7919 + step)
        text = h.to_json()
        if k % 3 == 2 or k % 5 == 4:
            doc = json.loads(text)
            layers = [l for l in doc["layers"] if any(tp["kind"] != "Travel" for tp in l["toolpaths"])]
            layer = layers[(k * 31) % len(layers)]
            index = next(i for i, tp in enumerate(layer["toolpaths"]) if tp["kind"] != "Travel")
            if k % 3 == 2:
                for pt in layer["toolpaths"][index]["path"]["points"]:
                    pt["x"] += 200
            else:
                del layer["toolpaths"][index]
            text = json.dumps(doc)
        out.append(text)
    return out


@pytest.fixture(scope="module")
def real_batch():
    lo_json = _vesk.parse_gcode(read_gcode(BUNDLED))[0]
    return lo_json, edited_candidates(lo_json, 24)


def test_verify_batch_on_edited_real_plans(real_batch):
    reference, candidates = real_batch
    got = _vesk.verify_batch(candidates, reference)
    assert got == one_by_one(candidates, reference, 200)
    assert True in got and False in got


def test_concurrent_calls_give_the_sequential_verdicts(real_batch):
    reference, candidates = real_batch
    sequential = [_vesk.verify_batch(candidates[k:] + candidates[:k], reference) for k in range(4)]
    results = [None] * 4
    errors = []
    start = threading.Barrier(4)

    def worker(k):
        try:
            start.wait()
            for _ in range(3):
                got = _vesk.verify_batch(candidates[k:] + candidates[:k], reference)
                assert got == sequential[k]
            results[k] = got
        except BaseException as e:  # reported on the main thread
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert results == sequential


def test_failing_candidate_in_one_thread_leaves_the_others_alone(real_batch):
    reference, candidates = real_batch
    want = _vesk.verify_batch(candidates, reference)
    outcomes = []

    def good():
        outcomes.append(_vesk.verify_batch(candidates, reference) == want)

    def bad():
        try:
            _vesk.verify_batch(candidates + ["{"], reference)
        except ValueError as e:
            outcomes.append(str(e).startswith("invalid candidate program JSON; "))

    threads = [threading.Thread(target=f) for f in (good, bad, good, bad)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert outcomes == [True] * 4
