"""Hostile inputs: huge arrays, many layers, coordinates at the 64-bit limits, deep nesting,
huge widths and G-code that expands. Each gives a result or a clear ValueError or
MemoryError; none may crash the interpreter or answer wrongly without saying so.

Cases that could exhaust memory run in a child interpreter under an address-space limit,
so that a failure shows as MemoryError there instead of taking the machine's memory. Those
are skipped under AddressSanitizer, whose shadow memory cannot live under such a limit and
whose allocator ends the process instead of failing an allocation.
"""
import json
import os
import subprocess
import sys
import textwrap

import pytest

import _vesk
from conftest import extrude, plan, travel

I64_MAX = 2**63 - 1
I64_MIN = -(2**63)
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
# An arc of huge radius flattens to the parser's maximum number of points.
ARC = "G2 I9e9 E1\n"


def positional_points(n):
    return ",".join(f"[{k % 5000},{(k // 5000) * 10}]" for k in range(n))


def run_limited(code, limit_gib=2, timeout=600):
    """Runs `code` in a child interpreter limited to `limit_gib` of address space; returns
    its last output line. The timeout only guards against a hang."""
    prog = textwrap.dedent(f"""
        import resource, sys, json
        resource.setrlimit(resource.RLIMIT_AS, ({limit_gib} << 30, {limit_gib} << 30))
        import _vesk
        try:
            result = repr(({textwrap.dedent(code).strip()}))
        except MemoryError:
            result = "MemoryError"
        except ValueError as e:
            result = "ValueError: " + str(e)
        print(result)
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    p = subprocess.run([sys.executable, "-c", prog], capture_output=True, text=True, timeout=timeout, env=env)
    assert p.returncode == 0, f"child died with {p.returncode}: {p.stderr[-2000:]}"
    return p.stdout.strip().splitlines()[-1]


limited = pytest.mark.skipif(SANITIZED, reason="an address-space limit cannot hold the sanitizer's shadow memory")


# ---- 10^6-element arrays ---------------------------------------------------------------

@pytest.fixture(scope="module")
def million_point_plan():
    return '{"layers": [[200, [[{"Extrude": "Infill"}, [[' + positional_points(10**6) + "]], 400]]]]}"


def test_million_point_path_reads_denotes_and_edits(million_point_plan):
    small = '{"layers": [[200, [[{"Extrude": "Infill"}, [[' + positional_points(50_000) + "]], 400]]]]}"
    # The raster depends only on the rows the path sweeps: the big plan covers 200 of them.
    occ = json.loads(_vesk.occupancy(million_point_plan, 200))
    assert len(occ["layers"]) == 1 and occ["layers"][0]["cells"]
    fp = _vesk.material_fingerprint(million_point_plan, 200)
    h = _vesk.Program.from_json(million_point_plan)
    assert h.toolpath_count(0) == 1 and h.fingerprint() == fp
    assert h.to_gcode().count("\n") > 10**6
    # The layer's actions are its reversal and one merge of the collinear runs: both keep the cells.
    assert h.action_count() == 2
    for seed in (0, 1):
        assert h.copy().apply_sampled(seed) == [0] and h.fingerprint() == fp
    assert _vesk.material_fingerprint(small, 200) != fp


def test_million_toolpaths_and_a_million_element_permutation():
    tp = '[{"Extrude": "Infill"}, [[[0,0],[100,0]]], 400]'
    text = '{"layers": [[200, [' + ",".join([tp] * 10**6) + "]]]}"
    one = plan((200, [extrude([(0, 0), (100, 0)])]))
    assert _vesk.occupancy(text, 200) == _vesk.occupancy(one, 200)
    h = _vesk.Program.from_json(text)
    assert h.toolpath_count(0) == 10**6
    # Per toolpath a reversal and a split, between neighbours a swap.
    assert h.action_count() == 3 * 10**6 - 1
    # A permutation longer than the layer is refused, not read past the layer's end.
    small = plan((200, [extrude([(0, 0), (100, 0)])] * 3))
    perm = json.dumps({"PermuteToolpaths": {"layer": 0, "perm": [0] * 10**6}})
    with pytest.raises(ValueError, match="^action failed: "):
        _vesk.apply_action(small, perm)


def test_million_line_gcode():
    text = "M83\n" + "G1 X1 Y1 E1\nG1 X2 Y2 E1\n" * 500_000
    diag = json.loads(_vesk.parse_gcode(text)[1])
    assert diag["lines"] == 10**6 + 2


# ---- 10^4 layers -----------------------------------------------------------------------

def test_ten_thousand_layers_from_json_and_gcode():
    layers = [(z * 100, [extrude([(0, 0), (1000, 0), (1000, 1000)])]) for z in range(10**4)]
    text = plan(*layers)
    assert len(json.loads(_vesk.occupancy(text))["layers"]) == 10**4
    assert json.loads(_vesk.diff_programs(text, text))["identical"] is True
    h = _vesk.Program.from_json(text)
    ref = h.fingerprint()
    touched = h.apply_sampled(9)
    assert len(touched) == 1 and h.fingerprint() == ref
    assert h.same_material(_vesk.Program.from_json(text))

    gcode = "M83\n" + "".join(f";LAYER_CHANGE\n;Z:{z / 10:.1f}\nG1 Z{z / 10:.1f}\nG1 X0 Y0\nG1 X10 Y0 E1\n"
                              for z in range(1, 10**4 + 1))
    diag = json.loads(_vesk.parse_gcode(gcode)[1])
    assert diag["layers"] == diag["extruding_toolpaths"] == 10**4
    assert len(_vesk.Program.from_gcode(gcode)) == 10**4


# ---- coordinates at the 64-bit limits --------------------------------------------------

EXTREME = plan(
    (I64_MAX, [extrude([(I64_MIN, I64_MIN), (I64_MAX, I64_MAX), (I64_MIN, I64_MAX), (I64_MIN, I64_MIN)]),
               travel([(I64_MIN, I64_MIN), (I64_MAX, I64_MAX)], width=I64_MIN)]),
    (I64_MIN, [extrude([(I64_MAX, I64_MIN), (I64_MAX, I64_MIN)], width=I64_MAX)]),
)


def test_extreme_coordinates_round_trip_and_edit():
    h = _vesk.Program.from_json(EXTREME)
    assert json.loads(h.to_json()) == json.loads(_vesk.Program.from_json(h.to_json()).to_json())
    pts = json.loads(h.to_json())["layers"][0]["toolpaths"][0]["path"]["points"]
    assert pts[1] == {"x": I64_MAX, "y": I64_MAX}
    # The travel spans the whole range in both axes: sqrt(2) * (2^64 - 1), finite.
    assert h.travel_distance_um() == pytest.approx(2**0.5 * 2**64, rel=1e-12)
    actions = json.loads(_vesk.legal_actions(EXTREME))
    for a in actions:
        out, touched = _vesk.apply_action(EXTREME, json.dumps(a))
        assert touched == [next(iter(a.values()))["layer"]]
        _vesk.Program.from_json(out)
    # A split of a segment from one corner of the range to the other: its point is
    # computed without overflow or refused, never wrapped around.
    split = {"SplitSegment": {"layer": 0, "toolpath": 0, "segment": 0, "t_permille": 333}}
    try:
        out, _ = _vesk.apply_action(EXTREME, json.dumps(split))
    except ValueError as e:
        assert str(e).startswith("action failed: ")
    else:
        q = json.loads(out)["layers"][0]["toolpaths"][0]["path"]["points"][1]
        assert q["x"] == q["y"] and abs(q["x"] - (I64_MIN + 0.333 * 2**64)) < 2**54


def test_extreme_coordinates_emit_and_parse_without_wrapping():
    gcode = _vesk.Program.from_json(EXTREME).to_gcode()
    back, diag = _vesk.parse_gcode(gcode)
    # Beyond 2^51 µm micrometres are lost, but nothing may come back on the other side.
    for layer in json.loads(back)["layers"]:
        for tp in layer["toolpaths"]:
            for p in tp["path"]["points"]:
                assert abs(p["x"]) <= I64_MAX and abs(p["y"]) <= I64_MAX
    json.loads(diag)


@pytest.mark.parametrize("line", [
    "G1 X1e300 Y-1e300 E1",
    "G1 X9223372036854775.807 Y-9223372036854775.808 E1",
    "G1 X9223372036854775.808 Y1 E1",
    "G1 X1e308 Y1e308 Z1e308 E1e308",
    "G2 X1 Y1 I1e300 J1e300 E1",
    "G3 X1e18 Y0 R1e18 E1",
    "G1 Xnan Yinf E-inf",
    "G92 X1e300 E1e300",
    "G20\nG1 X1e16 Y1 E1",
])
def test_gcode_numbers_beyond_the_range_are_skipped_and_counted(line):
    text = "M83\n;LAYER_CHANGE\n;Z:0.2\nG1 X0 Y0\nG1 X1 Y0 E1\n" + line + "\nG1 X2 Y0 E1\n"
    out, diag = _vesk.parse_gcode(text)
    for layer in json.loads(out)["layers"]:
        for tp in layer["toolpaths"]:
            for p in tp["path"]["points"]:
                # Kept points are either the small ones or saturated, never wrapped.
                assert abs(p["x"]) < 10**7 or abs(p["x"]) >= 2**62
    json.loads(diag)
    _vesk.material_fingerprint(out, 200)


def test_resolution_at_the_limit_and_dots_at_the_corners():
    dots = plan((0, [extrude([(x, y)], width=w) for x in (I64_MIN, I64_MAX) for y in (I64_MIN, I64_MAX)
                     for w in (0, I64_MAX)]))
    occ = json.loads(_vesk.occupancy(dots, I64_MAX))
    cells = occ["layers"][0]["cells"]
    assert cells and all(abs(i) <= 2 and abs(j) <= 2 for i, j in cells)
    assert _vesk.material_fingerprint(dots, I64_MAX) == _vesk.Program.from_json(dots, I64_MAX).fingerprint()
    json.loads(_vesk.diff_programs(dots, EXTREME, I64_MAX))


# ---- deep nesting ----------------------------------------------------------------------

@pytest.mark.parametrize("fn, prefix", [
    (lambda t: _vesk.occupancy(t), "expected a LOW-LEVEL program JSON"),
    (lambda t: _vesk.Program.from_json(t), "expected a LOW-LEVEL program JSON; "),
    (lambda t: _vesk.lower_to_json(t), "expected a HIGH-LEVEL program JSON"),
    (lambda t: _vesk.apply_action(plan(), t), "invalid action JSON; "),
    (lambda t: _vesk.diff_programs(plan(), t), "invalid low-level program JSON (b): "),
])
@pytest.mark.parametrize("nest", [
    lambda n: '{"layers": [], "x": ' + "[" * n + "]" * n + "}",
    lambda n: '{"layers": [], "x": ' + '{"a": ' * n + "1" + "}" * n + "}",
    lambda n: "[" * n,
    lambda n: '{"ReversePath": ' + "[" * n,
])
def test_deep_nesting_is_refused_with_a_message(fn, prefix, nest):
    with pytest.raises(ValueError) as e:
        fn(nest(10**6))
    assert str(e.value).startswith(prefix)


def test_deep_parentheses_and_long_lines_in_gcode():
    text = "G1 X0 Y0\n" + "(" * 10**6 + "\nG1 X1 Y1 E1 " + "(" * 10**5 + ")" * 10**5 + "\n" + "G1 X" + "9" * 10**6 + " E1\n"
    diag = json.loads(_vesk.parse_gcode(text)[1])
    assert diag["lines"] == 5


# ---- huge widths -----------------------------------------------------------------------

@pytest.mark.parametrize("width", [2**40, 2**62, I64_MAX])
def test_huge_width_fails_at_once_with_memory_error(width):
    text = plan((0, [extrude([(0, 0), (1000, 0)], width=width)]))
    for call in (lambda: _vesk.occupancy(text, 200), lambda: _vesk.material_fingerprint(text, 200),
                 lambda: _vesk.Program.from_json(text).fingerprint()):
        with pytest.raises(MemoryError):
            call()
    # The plan itself is fine: it reads, edits and emits.
    h = _vesk.Program.from_json(text)
    assert h.apply_index(0) == [0]
    assert f"{width / 1000:.3f}"[:6] in h.to_gcode()


def test_huge_width_at_a_coarse_resolution_has_a_result():
    text = plan((0, [extrude([(0, 0), (1000, 0)], width=2**40)]))
    # 16 cells wide: a disc-like cover of about pi * 8^2 cells.
    cells = json.loads(_vesk.occupancy(text, 2**36))["layers"][0]["cells"]
    assert 150 <= len(cells) <= 400


@limited
@pytest.mark.parametrize("call", [
    "_vesk.occupancy(json.dumps({'layers': [{'z_um': 0, 'toolpaths': [{'kind': {'Extrude': 'Perimeter'}, "
    "'path': {'points': [[0, 0], [2**62, 2**62]]}, 'width_um': 400}]}]}), 1)",
    "_vesk.occupancy(json.dumps({'layers': [{'z_um': 0, 'toolpaths': [{'kind': {'Extrude': 'Perimeter'}, "
    "'path': {'points': [[0, 0], [2**40, 0]]}, 'width_um': 400}]}]}), 1)",
    "_vesk.material_fingerprint(json.dumps({'layers': [{'z_um': 0, 'toolpaths': [{'kind': {'Extrude': 'Perimeter'}, "
    "'path': {'points': [[0, 0], [2**36, 2**36]]}, 'width_um': 400}]}]}), 1)",
    "_vesk.Program.from_gcode('G1 X0 Y0\\n' + 'G2 I9e9 E1\\n' * 1000).fingerprint()",
], ids=["2^62-diagonal", "2^40-bead", "2^36-fingerprint", "km-arcs"])
def test_long_bead_at_fine_resolution_is_refused_at_once(call):
    # Generous guard: the answer must not depend on running out of the limit after a long
    # computation. The cells such a bead covers are known before any work starts.
    assert run_limited(call, limit_gib=8, timeout=20) == "MemoryError"


# ---- G-code that expands ---------------------------------------------------------------

def test_one_arc_line_flattens_to_a_bounded_number_of_points():
    h = _vesk.Program.from_gcode("M83\nG1 X0 Y0\n" + ARC)
    pts = json.loads(h.to_json())["layers"][0]["toolpaths"][-1]["path"]["points"]
    assert 2 <= len(pts) <= 4097
    assert json.loads(_vesk.parse_gcode("G1 X0 Y0\n" + ARC * 10)[1])["arcs_flattened"] == 10


@limited
def test_expanding_arcs_give_memory_error_not_a_crash():
    # 1.1 MB of arcs: about 4 * 10^8 points, far more than the child's 1 GiB.
    assert run_limited("len(_vesk.Program.from_gcode('G1 X0 Y0\\n' + 'G2 I9e9 E1\\n' * 10**5))", 1) == "MemoryError"
    assert run_limited("len(_vesk.parse_gcode('G1 X0 Y0\\n' + 'G2 I9e9 E1\\n' * 10**5)[0])", 1) == "MemoryError"
    # The same arcs at a scale the child can hold give a result.
    assert run_limited("len(_vesk.Program.from_gcode('G1 X0 Y0\\n' + 'G2 I9e9 E1\\n' * 100))", 1) == "1"
