"""`vesk optimize`: the file's own text with a shorter travel and the same material."""

import json
import math
import re

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from typer.testing import CliRunner

import _vesk
from conftest import corpus_files
from vesk_pkg import BUNDLED

from vesk import _native
from vesk import optimize as vopt
from vesk.cli import app

# Squares of side 4 mm at these corners, printed in this (wasteful) order within each layer.
FAR_ORDER = [(0, 0), (60, 60), (10, 0), (70, 60), (20, 0), (80, 60)]


def square(x, y, e, absolute, side=4.0, step=0.2):
    """Extrusion lines of one square from (x, y); returns them and the E position after."""
    out = []
    for nx, ny in ((x + side, y), (x + side, y + side), (x, y + side), (x, y)):
        de = round(side * 0.05, 5)
        e = round(e + de, 5)
        out.append(f"G1 X{nx:g} Y{ny:g} E{e:.5f}" if absolute else f"G1 X{nx:g} Y{ny:g} E{de:.5f}")
    return out, e


def job(*, absolute=True, hop=False, layers=2, order=FAR_ORDER, roles=None, middle=None, retract=0.8, shift=0,
        prime_after_role=False):
    """A small slicer-like file: start code, layers of squares with retraction (and z-hop)
    travels between them, end code. `roles` gives each square's role comment (a change of
    role writes the comment); `middle` is a line written between the third and fourth square.
    `prime_after_role` writes the role comment before the unretract, as some slicers do."""
    lines = ["; generated for a test", "G21", "G90", "M82" if absolute else "M83", "M104 S210", "G28",
             "G92 E0", "M107"]
    e = 0.0
    for layer in range(layers):
        z = round(0.2 * (layer + 1), 3)
        lines += [";LAYER_CHANGE", f";Z:{z:g}", f"G1 Z{z:g} F720"]
        role = None
        for k, (x, y) in enumerate(order):
            x += shift * layer
            if k == 3 and middle:
                lines.append(middle)
            if retract:
                lines.append(f"G1 E{e - retract:.5f} F2100" if absolute else f"G1 E-{retract} F2100")
            if hop:
                lines.append(f"G1 Z{z + 0.4:g} F720")
            lines.append(f"G1 X{x:g} Y{y:g} F9000")
            if hop:
                lines.append(f"G1 Z{z:g} F720")
            want = roles[k] if roles else "Perimeter"
            if want != role and prime_after_role:
                lines.append(f";TYPE:{want}")
                role = want
            if retract:
                lines.append(f"G1 E{e:.5f} F2100" if absolute else f"G1 E{retract} F2100")
            if want != role:
                lines.append(f";TYPE:{want}")
                role = want
            lines.append("G1 F1200")
            sq, e = square(x, y, e, absolute)
            lines += sq
    lines += ["M104 S0", "M107", "G28 X0", "M84", ""]
    return "\n".join(lines)


def run(text, **kw):
    rw = vopt.rewrite(text, **kw)
    checks, a, b = vopt.check(rw.plan_json, rw.text, 200)
    return rw, {c.name: c for c in checks}, a, b


def assert_same_material(text, rw, checks, a, b):
    assert all(c.ok for c in checks.values()), [(c.name, c.detail) for c in checks.values() if not c.ok]
    assert b.travel_distance_um() <= a.travel_distance_um()
    assert vopt.diff_lines(text, rw.text)
    assert a.e_conserved(b)
    # Every E move counted, E-only ones too: no filament pushed or drawn back twice.
    assert vopt.filament(rw.text) == pytest.approx(vopt.filament(text), abs=1e-4)


# --- spans ---------------------------------------------------------------------------------

SPAN_CASES = [
    ("empty", ""),
    ("one move", "G1 X10 E1\n"),
    ("two layers", job(layers=2)),
    ("arcs and a width change", ";TYPE:Perimeter\nG1 X1 Y1\nG2 X11 Y1 I5 J0 E1\n;WIDTH:0.5\nG1 X20 E2\n"
                                "G0 X30\n;TYPE:FILL\nG1 X30 Y10 E3\n"),
]


@pytest.mark.parametrize("name, text", SPAN_CASES, ids=[c[0] for c in SPAN_CASES])
def test_spans_come_with_the_same_plan_and_point_at_its_lines(name, text):
    plan_json, spans = _native.parse_gcode_spans(text)
    assert plan_json == _vesk.parse_gcode(text)[0]
    rows = np.frombuffer(spans, dtype=np.int64).reshape(-1, 11)
    plan = json.loads(plan_json)
    tps = [(li, t) for li, layer in enumerate(plan["layers"]) for t in layer["toolpaths"]]
    assert len(rows) == len(tps)
    lines = text.split("\n")
    for row, (li, t) in zip(rows, tps):
        layer, kind, first, last, sx, sy, ex, ey, width, z, bits = (int(v) for v in row)
        assert layer == li and z == plan["layers"][li]["z_um"] and width == t["width_um"]
        pts = t["path"]["points"]
        assert (sx, sy, ex, ey) == (pts[0]["x"], pts[0]["y"], pts[-1]["x"], pts[-1]["y"])
        length = np.array([bits], dtype=np.int64).view(np.float64)[0]
        assert length == pytest.approx(sum(math.dist((p["x"], p["y"]), (q["x"], q["y"]))
                                           for p, q in zip(pts, pts[1:])))
        assert 0 <= first <= last < len(lines)
        # A toolpath's lines are moves; an extruding one starts and ends on lines with E.
        assert lines[first].lstrip().startswith("G") and lines[last].lstrip().startswith("G")
        if t["kind"] != "Travel":
            assert kind == ["Perimeter", "Infill", "Skin", "Support"].index(t["kind"]["Extrude"])
            assert "E" in lines[first] and "E" in lines[last]
        else:
            assert kind == -1


def test_spans_follow_the_lines_of_crlf_text():
    text = job(layers=1).replace("\n", "\r\n")
    _, spans = _native.parse_gcode_spans(text)
    rows = np.frombuffer(spans, dtype=np.int64).reshape(-1, 11)
    lines = text.split("\n")
    assert all(lines[int(r[2])].startswith("G1 X") for r in rows if r[1] != -1)


# --- rewriting -----------------------------------------------------------------------------

@pytest.mark.parametrize("absolute", [True, False], ids=["absolute E", "relative E"])
@pytest.mark.parametrize("hop", [False, True], ids=["no hop", "z-hop"])
def test_reordered_squares_keep_material_and_shorten_travel(absolute, hop):
    text = job(absolute=absolute, hop=hop)
    rw, checks, a, b = run(text)
    assert_same_material(text, rw, checks, a, b)
    assert rw.layers_changed == 2
    assert b.travel_distance_um() < 0.8 * a.travel_distance_um()
    h = rw.habits
    assert h.retract_mm == pytest.approx(0.8) and h.retract_f == 2100 and h.travel_f == 9000
    assert h.hop_mm == (pytest.approx(0.4) if hop else 0.0)
    out = rw.text.split("\n")
    g92 = [line for line in out if line.startswith("G92 E")]
    assert len(g92) > 1 if absolute else g92 == ["G92 E0"]
    # Every new travel is retracted and, with hops, lifted, in the file's own numbers.
    for k, line in enumerate(out):
        if re.fullmatch(r"G1 X[\d.]+ Y[\d.]+ F9000", line) and k > 12:
            assert out[k - 1 - hop].startswith("G1 E")
            if hop:
                assert re.fullmatch(r"G1 Z0\.[68] F720", out[k - 1]) and out[k + 1].startswith("G1 Z0.")


@settings(max_examples=30, deadline=None)
@given(corners=st.lists(st.tuples(st.integers(0, 12), st.integers(0, 12)), min_size=3, max_size=9, unique=True),
       absolute=st.booleans(), hop=st.booleans(), roles=st.booleans(),
       retract=st.sampled_from([0.0, 0.8]), prime_after_role=st.booleans())
def test_any_layout_keeps_material_lines_and_never_travels_more(corners, absolute, hop, roles, retract,
                                                                 prime_after_role):
    order = [(5 * x, 5 * y) for x, y in corners]
    role_of = ["Perimeter" if (x + y) % 2 else "Infill" for x, y in corners] if roles else None
    text = job(absolute=absolute, hop=hop, order=order, roles=role_of, retract=retract,
               prime_after_role=prime_after_role)
    for reorder_roles in (False, True):
        rw, checks, a, b = run(text, reorder_roles=reorder_roles)
        assert_same_material(text, rw, checks, a, b)


def test_start_and_end_code_and_layer_lines_stay_in_place():
    text = job()
    rw = vopt.rewrite(text)
    before, after = text.split("\n"), rw.text.split("\n")
    assert after[:20] == before[:20]
    assert after[-6:] == before[-6:]
    idx = [k for k, line in enumerate(before) if line == ";LAYER_CHANGE"]
    assert [k for k, line in enumerate(after) if line == ";LAYER_CHANGE"] != [] and len(idx) == 2


def test_a_temperature_change_in_a_layer_is_not_crossed():
    text = job(middle="M104 S230", layers=1)
    rw, checks, a, b = run(text)
    assert_same_material(text, rw, checks, a, b)

    def squares_before_m104(t):
        lines = t.split("\n")
        cut = lines.index("M104 S230")
        starts = {f"{x:g} {y:g}" for x, y in FAR_ORDER}
        return {f"{m[1]} {m[2]}" for line in lines[:cut] if (m := re.fullmatch(r"G1 X(\S+) Y(\S+) F9000", line))
                and f"{m[1]} {m[2]}" in starts}

    assert squares_before_m104(rw.text) == squares_before_m104(text)
    assert rw.text.split("\n").count("M104 S230") == 1


def test_heights_in_one_parsed_layer_are_not_mixed():
    # Without layer comments the parser keeps every height in one layer, so the material check
    # cannot see a feature printed at the wrong height: the rewrite itself must not move one.
    text = "\n".join(line for line in job(layers=3, shift=1).split("\n")
                     if line != ";LAYER_CHANGE" and not line.startswith(";Z:"))
    assert len(json.loads(_vesk.parse_gcode(text)[0])["layers"]) == 1
    rw, checks, a, b = run(text)
    assert_same_material(text, rw, checks, a, b)
    assert rw.layers_changed == 1

    def squares_by_height(t):
        z, out = None, {}
        for line in t.split("\n"):
            if m := re.fullmatch(r"G1 Z([\d.]+)(?: F\d+)?", line):
                z = m[1]
            elif m := re.fullmatch(r"G1 X(\S+) Y(\S+) F9000", line):
                out.setdefault(z, set()).add((m[1], m[2]))
        return out

    assert squares_by_height(rw.text) == squares_by_height(text)


def test_a_fan_change_is_not_crossed_either():
    text = job(middle="M106 S255", layers=1)
    rw = vopt.rewrite(text)
    lines = rw.text.split("\n")
    cut = lines.index("M106 S255")
    assert "G1 X60 Y60 F9000" in lines[:cut] and "G1 X70 Y60 F9000" in lines[cut:]


ROLES = ["Perimeter", "Infill", "Perimeter", "Infill", "Perimeter", "Infill"]
NEAR_FAR = [(0, 0), (80, 80), (10, 0), (70, 80), (20, 0), (60, 80)]


@pytest.mark.parametrize("prime_after_role", [False, True], ids=["primed before the role", "primed after it"])
def test_a_gain_that_needs_a_role_reorder_waits_for_the_option(prime_after_role):
    text = job(order=NEAR_FAR, roles=ROLES, layers=1, prime_after_role=prime_after_role)
    rw, checks, a, b = run(text)
    assert rw.layers_changed == 0 and rw.text == text
    rw, checks, a, b = run(text, reorder_roles=True)
    assert_same_material(text, rw, checks, a, b)
    assert rw.layers_changed == 1 and b.travel_distance_um() < 0.7 * a.travel_distance_um()
    # Each square still carries its own role comment: perimeters at y 0, infill at y 80.
    lines = rw.text.split("\n")
    role = None
    for line in lines:
        if line.startswith(";TYPE:"):
            role = line
        elif m := re.fullmatch(r"G1 X\S+ Y(\S+) E\S+", line):
            assert role == (";TYPE:Perimeter" if float(m[1]) < 40 else ";TYPE:Infill")


def test_nothing_to_gain_gives_the_text_back():
    order = [(0, 0), (10, 0), (20, 0), (30, 0), (40, 0)]
    text = job(order=order)
    rw = vopt.rewrite(text)
    assert rw.text == text and rw.layers_changed == 0


@pytest.mark.parametrize("text, message", [
    ("G20\nG1 X1 E1\nG0 X5\nG1 X6 E2\nG0 X9\nG1 X10 E3\n", "inch"),
    ("M200 D1.75\nG1 X1 E1\nG0 X5\nG1 X6 E2\nG0 X9\nG1 X10 E3\n", "volumetric"),
])
def test_files_it_cannot_rewrite_are_refused(text, message):
    with pytest.raises(vopt.OptimizeError, match=message):
        vopt.rewrite(text)


@pytest.mark.parametrize("value", [0.1, 1e-05, 123.45678, 3e-7, 2.0])
def test_numbers_are_written_to_read_back_exactly(value):
    assert float(vopt._num(value)) == value
    assert "e" not in vopt._num(value).lower()


# --- the command ---------------------------------------------------------------------------

def cli(*args):
    result = CliRunner().invoke(app, [str(a) for a in args], env={"COLUMNS": "120"})
    if result.exception is not None and not isinstance(result.exception, SystemExit):
        raise result.exception
    return result


def test_command_writes_the_file_and_reports_json(tmp_path):
    src = tmp_path / "in.gcode"
    src.write_text(job(), encoding="utf-8")
    out = tmp_path / "out.gcode"
    r = cli("optimize", src, "-o", out, "--json")
    assert r.exit_code == 0, r.output
    report = json.loads(r.stdout)
    assert report["written"] and all(c["holds"] for c in report["checks"])
    assert {c["check"] for c in report["checks"]} >= {"fingerprint", "cells", "deposit", "extrusion", "travel",
                                                      "filament"}
    assert report["travel_after_um"] < report["travel_before_um"]
    assert report["print_time_after_s"] < report["print_time_before_s"]
    # The gain is also timed as the machine runs the files, the figure `vesk time` shows.
    assert 0 < report["machine_time_after_s"] < report["machine_time_before_s"]
    assert out.read_text(encoding="utf-8") == vopt.rewrite(job()).text
    assert not list(tmp_path.glob(".out.gcode.*"))


def test_command_refuses_and_leaves_the_output_alone(tmp_path, monkeypatch):
    src = tmp_path / "in.gcode"
    src.write_text(job(), encoding="utf-8")
    real = vopt.rewrite

    def broken(text, **kw):
        rw = real(text, **kw)
        rw.text = rw.text.replace("G1 X64 Y60 E", "G1 X64.6 Y60 E", 1)  # one bead moved
        return rw

    monkeypatch.setattr(vopt, "rewrite", broken)
    for existing in (None, "keep me\n"):
        out = tmp_path / "out.gcode"
        if existing is None:
            out.unlink(missing_ok=True)
        else:
            out.write_text(existing)
        r = cli("optimize", src, "-o", out)
        assert r.exit_code == 1
        assert "REFUSED" in r.stdout and "not written" in r.stdout
        assert (out.read_text() == existing) if existing else not out.exists()
        assert not list(tmp_path.glob(".out.gcode.*"))


@pytest.mark.parametrize("args, message", [
    (["-o", "SAME"], "must not be the input"),
    (["-o", "nodir/out.gcode"], "no such directory"),
    (["-o", "out.gcode", "-r", "0"], "--resolution"),
])
def test_command_usage_errors(tmp_path, monkeypatch, args, message):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "in.gcode").write_text(job())
    args = ["in.gcode" if a == "SAME" else a for a in args]
    r = cli("optimize", "in.gcode", *args)
    assert r.exit_code == 2 and message in r.output


def test_command_refuses_plan_json_and_empty_jobs(tmp_path):
    plan = tmp_path / "p.json"
    plan.write_text(_vesk.parse_gcode(job())[0])
    assert cli("optimize", plan, "-o", tmp_path / "o.gcode").exit_code == 2
    empty = tmp_path / "e.gcode"
    empty.write_text("G28\nG1 X10\n")
    r = cli("optimize", empty, "-o", tmp_path / "o.gcode")
    assert r.exit_code == 2 and "deposits nothing" in r.output
    assert not (tmp_path / "o.gcode").exists()


# --- real files ----------------------------------------------------------------------------

def _slicer_files():
    files = corpus_files() or ([BUNDLED] if BUNDLED.is_file() else [])
    return [pytest.param(f, id=f.name) for f in files]


@pytest.mark.parametrize("reorder_roles", [False, True], ids=["roles kept", "roles reordered"])
@pytest.mark.parametrize("path", _slicer_files())
def test_real_files_keep_material_lines_and_never_travel_more(path, reorder_roles):
    if "cnc" in path.name:
        pytest.skip("a CNC snippet in inches, not a slicer's file: nothing is deposited")
    text = path.read_text(encoding="utf-8", errors="surrogateescape")
    rw, checks, a, b = run(text, reorder_roles=reorder_roles)
    assert_same_material(text, rw, checks, a, b)


def test_command_keeps_crlf_and_bytes_that_are_not_utf8(tmp_path):
    text = job().replace("; generated for a test", "; made by \udcff\udcfe").replace("\n", "\r\n")
    src = tmp_path / "in.gcode"
    src.write_bytes(text.encode("utf-8", "surrogateescape"))
    out = tmp_path / "out.gcode"
    assert cli("optimize", src, "-o", out).exit_code == 0
    raw = out.read_bytes()
    assert raw.startswith(b"; made by \xff\xfe\r\n")
    assert raw.count(b"\n") == raw.count(b"\r\n") and raw != src.read_bytes()


@pytest.mark.parametrize("reorder_roles", [False, True], ids=["roles kept", "roles reordered"])
def test_a_shorter_order_that_retracts_more_is_not_taken(reorder_roles):
    # The bundled file retracts 6.5 mm on every travel over 1.1 mm: an order that saves a few
    # millimetres of travel by adding retractions prints slower, by the machine model too.
    text = BUNDLED.read_text()
    rw = vopt.rewrite(text, reorder_roles=reorder_roles)
    assert rw.layers_changed > 0

    def machine_s(t):
        return json.loads(_native.machine_time(t, 1500.0, 0.05))["total_s"]

    def retractions(t):
        return sum(1 for line in t.split("\n") if re.fullmatch(r"G1 F\d+ E-?[\d.]+|G1 E-?[\d.]+ F\d+", line))

    assert machine_s(rw.text) < machine_s(text)
    assert retractions(rw.text) <= retractions(text) * 1.02
