"""The machine model of print time (vesk._native.machine_time): analytic speed profiles,
the file's settings in stream order, modes, arcs, dwells and retractions, the report's sums,
and agreement with the slicers' own estimates over the corpus."""

from __future__ import annotations

import json
import math
import pathlib
import re
import statistics
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _vesk
from vesk import _native

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "scripts"))
from corpus import corpus_files  # noqa: E402

A, JD = 1000.0, 0.05


def mt(text: str, accel: float = A, jd: float = JD) -> dict:
    return json.loads(_native.machine_time(text, accel, jd))


def total(text: str, accel: float = A, jd: float = JD) -> float:
    return mt(text, accel, jd)["total_s"]


def trapezoid(d: float, v: float, a: float, v0: float = 0.0, v1: float = 0.0) -> float:
    """Time over d from v0 to v1 with top speed v and acceleration a (triangle when short)."""
    peak = math.sqrt((2 * a * d + v0 * v0 + v1 * v1) / 2)
    vc = min(v, peak)
    da, dd = (vc * vc - v0 * v0) / (2 * a), (vc * vc - v1 * v1) / (2 * a)
    return (vc - v0) / a + (vc - v1) / a + (d - da - dd) / vc


def setting(report: dict, name: str) -> dict:
    return next(s for s in report["settings"] if s["name"] == name)


# --- analytic speed profiles ----------------------------------------------------------------

@pytest.mark.parametrize("d_mm", [0.1, 1.0, 4.0])
def test_a_short_move_from_rest_is_a_triangle(d_mm):
    # Never reaching 100 mm/s: t = 2 sqrt(d / a).
    t = total(f"G1 X{d_mm} E0.1 F6000\n")
    assert math.isclose(t, 2 * math.sqrt(d_mm / A), rel_tol=1e-12)


@pytest.mark.parametrize("d_mm,f", [(10, 6000), (50, 3000), (200, 12000)])
def test_a_long_move_from_rest_is_a_trapezoid(d_mm, f):
    v = f / 60
    assert math.isclose(total(f"G1 X{d_mm} E1 F{f}\n"), v / A + d_mm / v, rel_tol=1e-12)


def test_a_right_angle_under_jerk_is_taken_at_the_jerk():
    # Classic per-axis jerk J: the corner, the start and the stop all run at J.
    J, v, L = 8.0, 50.0, 10.0
    t = total(f"M205 X{J} Y{J}\nG1 X{L} E1 F{v * 60}\nG1 Y{L} E2\n")
    assert math.isclose(t, 2 * trapezoid(L, v, A, J, J), rel_tol=1e-12)
    r = mt(f"M205 X{J} Y{J}\nG1 X{L} E1 F{v * 60}\nG1 Y{L} E2\n")
    assert r["corner_rule"] == "jerk" and setting(r, "jerk_mm_s")["source"] == "M205"


def test_a_right_angle_under_square_corner_velocity_is_taken_at_it():
    scv, v, L = 5.0, 50.0, 100.0
    text = f"SET_VELOCITY_LIMIT SQUARE_CORNER_VELOCITY={scv} ACCEL_TO_DECEL={A}\nG1 X{L} E1 F{v * 60}\nG1 Y{L} E2\n"
    t = total(text)
    assert math.isclose(t, trapezoid(L, v, A, 0, scv) + trapezoid(L, v, A, scv, 0), rel_tol=1e-12)
    assert mt(text)["corner_rule"] == "square-corner velocity"


RIGHT_ANGLE = "G1 X100 E1 F3000\nG1 Y100 E2\n"  # 100 mm at 50 mm/s, then a square corner


@pytest.mark.parametrize("before,after", [
    ("SET_VELOCITY_LIMIT ACCEL=1000\n", ""),
    # The firmware is the file's from the start, wherever its command first appears.
    ("", "SET_VELOCITY_LIMIT VELOCITY=500\n"),
    ("  SET_VELOCITY_LIMIT ACCEL=1000\n", ""),
    # That firmware has no M205: neither jerk nor a junction deviation changes its corners.
    ("SET_VELOCITY_LIMIT ACCEL=1000\nM205 X20 Y20\n", ""),
    ("M205 J0.2\nSET_VELOCITY_LIMIT ACCEL=1000\n", ""),
    ("; machine_max_jerk_x = 20\n; machine_max_jerk_y = 20\nSET_VELOCITY_LIMIT ACCEL=1000\n", ""),
])
def test_the_velocity_limit_firmware_corners_at_its_default_square_corner_velocity(before, after):
    r = mt(before + RIGHT_ANGLE + after)
    expected = trapezoid(100, 50, A, 0, 5) + trapezoid(100, 50, A, 5, 0)
    assert math.isclose(r["total_s"], expected, rel_tol=1e-12), (before, after)
    assert r["corner_rule"] == "square-corner velocity"
    scv = setting(r, "square_corner_velocity_mm_s")
    assert scv["value"] == [5.0] and scv["source"] == "firmware default" and scv["changes"] == 0


@pytest.mark.parametrize("text", [
    "; SET_VELOCITY_LIMIT ACCEL=1000\n",  # a comment
    "G1 X0 ; SET_VELOCITY_LIMIT ACCEL=1000\n",
    "M117 SET_VELOCITY_LIMIT\n",  # not at the start of the line
])
def test_the_velocity_limit_command_only_counts_as_a_command(text):
    r = mt("M205 X8 Y8\n" + text + RIGHT_ANGLE)
    assert r["corner_rule"] == "jerk", text
    assert setting(r, "square_corner_velocity_mm_s")["source"] == "none"


def test_a_stated_square_corner_velocity_replaces_the_default_in_stream_order():
    r = mt("SET_VELOCITY_LIMIT SQUARE_CORNER_VELOCITY=10\n" + RIGHT_ANGLE)
    assert math.isclose(r["total_s"], trapezoid(100, 50, A, 0, 10) + trapezoid(100, 50, A, 10, 0), rel_tol=1e-12)
    # The corner before the statement is taken at the default, the one after it at 10 mm/s.
    r = mt(RIGHT_ANGLE + "SET_VELOCITY_LIMIT SQUARE_CORNER_VELOCITY=10\nG1 X0 E3\n")
    expected = trapezoid(100, 50, A, 0, 5) + trapezoid(100, 50, A, 5, 10) + trapezoid(100, 50, A, 10, 0)
    assert math.isclose(r["total_s"], expected, rel_tol=1e-12)
    scv = setting(r, "square_corner_velocity_mm_s")
    assert scv["value"] == [10.0] and scv["source"] == "SET_VELOCITY_LIMIT" and scv["changes"] == 1


def test_a_zero_cruise_ratio_lifts_the_cap_for_later_accelerations():
    # MINIMUM_CRUISE_RATIO=0 lifts the accel-to-decel cap; setting the acceleration later
    # does not bring back that firmware's default half.
    d = 2.0
    lifted = total(f"SET_VELOCITY_LIMIT MINIMUM_CRUISE_RATIO=0\nSET_VELOCITY_LIMIT ACCEL={A}\nG1 X{d} E0.1 F12000\n")
    assert math.isclose(lifted, 2 * math.sqrt(d / A), rel_tol=1e-12)


def test_a_right_angle_under_junction_deviation():
    jd, v, L = 0.02, 50.0, 100.0
    s = math.sqrt(0.5)
    vj = math.sqrt(jd * A * s / (1 - s))
    t = total(f"M205 J{jd}\nG1 X{L} E1 F{v * 60}\nG1 Y{L} E2\n")
    assert math.isclose(t, trapezoid(L, v, A, 0, vj) + trapezoid(L, v, A, vj, 0), rel_tol=1e-12)
    # Without any corner rule in the file, the caller's deviation stands in.
    assert math.isclose(total(f"G1 X{L} E1 F{v * 60}\nG1 Y{L} E2\n", jd=jd), t, rel_tol=1e-12)


def test_a_reversal_stops_and_a_straight_line_does_not():
    v, L = 50.0, 20.0
    assert math.isclose(total(f"G1 X{L} E1 F{v * 60}\nG1 X0 E2\n"), 2 * trapezoid(L, v, A), rel_tol=1e-12)
    assert math.isclose(total(f"G1 X{L} E1 F{v * 60}\nG1 X{2 * L} E2\n"), trapezoid(2 * L, v, A), rel_tol=1e-12)


def test_accel_to_decel_caps_the_peak_of_a_short_move():
    # The peak is the one a triangle at the accel-to-decel rate would reach.
    a2d, d = 250.0, 2.0
    t = total(f"SET_VELOCITY_LIMIT ACCEL={A} ACCEL_TO_DECEL={a2d}\nG1 X{d} E0.1 F12000\n")
    vc = math.sqrt(a2d * d)
    assert math.isclose(t, 2 * vc / A + (d - vc * vc / A) / vc, rel_tol=1e-12)
    # That firmware's default is half the acceleration.
    half = total(f"SET_VELOCITY_LIMIT ACCEL={A}\nG1 X{d} E0.1 F12000\n")
    vc = math.sqrt(A / 2 * d)
    assert math.isclose(half, 2 * vc / A + (d - vc * vc / A) / vc, rel_tol=1e-12)


@settings(max_examples=60, deadline=None)
@given(st.lists(st.floats(0.001, 5.0), min_size=1, max_size=400), st.sampled_from([1200, 6000, 18000]))
def test_a_straight_line_cut_into_pieces_takes_the_time_of_one_move(pieces, f):
    # Look-ahead across any number of blocks (beyond the bounded queue) keeps full speed.
    x, lines = 0.0, []
    for p in pieces:
        x += p
        lines.append(f"G1 X{x!r} E{x!r}")
    t = total(f"G1 F{f}\n" + "\n".join(lines) + "\n")
    assert math.isclose(t, trapezoid(x, f / 60, A), rel_tol=1e-9)


# --- the file's machine ---------------------------------------------------------------------

@pytest.mark.parametrize("prefix,expected", [
    ("M203 X100 Y100", 10 / 100),                      # feed capped by the machine's maximum
    ("SET_VELOCITY_LIMIT VELOCITY=100", 10 / 100),
    ("M203 X100 Y1000", 10 / 100),
    ("M203 X1000 Y100", 10 / 200),                     # along X the Y limit does not bind
])
def test_feed_limits(prefix, expected):
    # 10 mm along X at 200 mm/s without acceleration.
    assert math.isclose(total(f"{prefix}\nG1 X10 E1 F12000\n", accel=0.0), expected, rel_tol=1e-12)


def test_a_diagonal_is_limited_per_axis():
    # At 45 degrees each axis sees v / sqrt 2: a 100 mm/s axis limit allows 141 mm/s.
    t = total("M203 X100 Y100\nG1 X10 Y10 E1 F60000\n", accel=0.0)
    assert math.isclose(t, math.hypot(10, 10) / (100 * math.sqrt(2)), rel_tol=1e-12)


@pytest.mark.parametrize("prefix,move,a", [
    ("M204 P500 T3000", "G1 X100 E1 F6000", 500),        # printing
    ("M204 P500 T3000", "G1 X100 F6000", 3000),          # travel
    ("M204 S700", "G1 X100 F6000", 700),                 # S sets both
    ("M204 P2000\nM201 X400 Y400", "G1 X100 E1 F6000", 400),  # capped by the axis
    ("SET_VELOCITY_LIMIT ACCEL=800 ACCEL_TO_DECEL=800", "G1 X100 F6000", 800),
])
def test_acceleration_by_move_kind_and_axis(prefix, move, a):
    assert math.isclose(total(f"{prefix}\n{move}\n"), trapezoid(100, 100, a), rel_tol=1e-12)


def test_settings_apply_in_stream_order():
    text = "M204 P500\nG1 X100 E1 F6000\nM204 P2000\nG4\nG1 X0 E2\n"
    assert math.isclose(total(text), trapezoid(100, 100, 500) + trapezoid(100, 100, 2000), rel_tol=1e-12)
    s = setting(mt(text), "print_acceleration_mm_s2")
    assert s["value"] == [2000.0] and s["source"] == "M204" and s["changes"] == 2


def test_limits_stated_only_in_comments_apply_wherever_they_are():
    # A settings block at the end of the file (the normal-mode value first, then the silent one).
    tail = "; machine_max_acceleration_x = 400,200\n; machine_max_acceleration_y = 400,200\n"
    text = "M204 P2000\nG1 X100 E1 F6000\n" + tail
    assert math.isclose(total(text), trapezoid(100, 100, 400), rel_tol=1e-12)
    s = setting(mt(text), "max_acceleration_mm_s2")
    assert s["value"][:2] == [400.0, 400.0] and s["source"] == "; machine_max_acceleration_y" and s["changes"] == 0
    # The command stream overrides the comments.
    assert math.isclose(total("M201 X2000 Y2000\n" + text), trapezoid(100, 100, 2000), rel_tol=1e-12)


def test_where_the_file_says_nothing_the_callers_values_are_used_and_named():
    r = mt("G1 X100 E1 F6000\n", accel=250.0)
    assert math.isclose(r["total_s"], trapezoid(100, 100, 250), rel_tol=1e-12)
    assert setting(r, "print_acceleration_mm_s2") == {"name": "print_acceleration_mm_s2", "value": [250.0],
                                                       "source": "profile", "changes": 0}
    assert setting(r, "max_feedrate_mm_s")["value"] == [None] * 4  # no limit


@pytest.mark.parametrize("accel,jd", [(0.0, JD), (-5.0, JD), (math.nan, JD), (A, 0.0), (A, -1.0), (A, math.nan)])
def test_degenerate_fallbacks_give_finite_times(accel, jd):
    t = total("G1 X10 E1 F6000\nG1 Y10 E2\n", accel, jd)
    assert math.isfinite(t) and t >= 0.2 - 1e-12  # at most 100 mm/s over 20 mm


# --- modes, arcs, dwells, retractions --------------------------------------------------------

@pytest.mark.parametrize("text,expected", [
    ("G1 X10 E1 F6000\n", "G1 X10 E1 F6000\n"),
    ("G91\nG1 X5 E1 F6000\nG1 X5 E1\n", "G1 X10 E2 F6000\n"),           # G91 also makes E relative
    ("M83\nG1 X5 E1 F6000\nG1 X10 E1\n", "G1 X10 E2 F6000\n"),
    ("G20\nG1 X1 E0.1 F236.2204724409449\n", "G1 X25.4 E2.54 F6000\n"),  # inches, feed in inches/min
    ("G1 X10 E1 F6000\nG92 X0\nG1 X10 E2\n", "G1 X10 E1 F6000\nG1 X20 E2\n"),
    ("N1 G1 X10 E1 F6000*33 ; note\n", "G1 X10 E1 F6000\n"),
    ("G1 (a comment; still) X10 E1 F6000\n", "G1 X10 E1 F6000\n"),
])
def test_modes_the_parser_knows(text, expected):
    assert math.isclose(total(text), total(expected), rel_tol=1e-12)


def test_an_arc_is_planned_as_chords():
    # A half circle of radius 20 mm at 20 mm/s with a high acceleration: nearly pi r / v.
    r = mt("G1 X0 Y0 F1200\nG2 X40 Y0 I20 J0 E5\n", accel=1e6)
    assert r["arcs"] == 1 and r["blocks"] > 20
    assert math.isclose(r["total_s"], math.pi * 20 / 20, rel_tol=2e-3)
    # The R form gives the same arc.
    assert math.isclose(total("G1 X0 Y0 F1200\nG2 X40 Y0 R20 E5\n", accel=1e6), r["total_s"], rel_tol=1e-9)


@pytest.mark.parametrize("arc", ["G2 X10 Y0 I1e70 J0 E1", "G3 X10 Y0 R1e70 E1", "G2 X10 Y0 I1e300 J1e300 E1"])
def test_an_arc_of_astronomical_radius_gives_a_finite_time(arc):
    # Its chords are capped (a full circle of radius 1e70 mm is a count no integer holds).
    r = mt(f"G1 X0 Y0 F1200\n{arc}\n")
    assert r["arcs"] == 1 and math.isfinite(r["total_s"]) and r["total_s"] >= 0


def test_dwells_retractions_and_firmware_retraction():
    r = mt("G1 X10 E1 F6000\nG4 P500\nG4 S2\nG1 E0 F2400\nG1 E1\n")
    assert r["dwells"] == 2 and math.isclose(r["dwell_s"], 2.5)
    retract = 2 * trapezoid(1, 40, A)
    assert math.isclose(r["retract_s"], retract, rel_tol=1e-12)
    fw = mt("M207 S2 F1800\nM208 S2 F1200\nG1 X10 E1 F6000\nG10\nG1 X20 F6000\nG11\n")
    assert fw["firmware_retracts"] == 2
    assert math.isclose(fw["retract_s"], trapezoid(2, 30, A) + trapezoid(2, 20, A), rel_tol=1e-12)


# --- the report --------------------------------------------------------------------------

TWO_LAYERS = (
    "G1 X5 F6000\n"  # start code
    ";LAYER:0\n;TYPE:WALL-OUTER\nG1 Z0.2\nG1 X10 E1\nG1 X10 Y10 E2\n;TYPE:FILL\nG1 X0 Y0 E3\n"
    ";TIME_ELAPSED:1.5\n"
    ";LAYER:1\n;TYPE:WALL-OUTER\nG1 Z0.4\nG1 X10 E4\nG4 P100\n;TIME_ELAPSED:3.0\n"
)


def test_totals_layers_roles_and_elapsed_marks_add_up():
    r = mt(TWO_LAYERS)
    parts = r["print_s"] + r["travel_s"] + r["retract_s"] + r["dwell_s"]
    assert math.isclose(parts, r["total_s"], rel_tol=1e-12)
    assert math.isclose(sum(s for _, s in r["per_layer"]) + r["before_first_layer_s"], r["total_s"], rel_tol=1e-12)
    assert math.isclose(sum(x["s"] for x in r["by_role"]), r["print_s"], rel_tol=1e-12)
    assert [z for z, _ in r["per_layer"]] == [0.2, 0.4]
    assert {x["role"] for x in r["by_role"]} >= {"WALL-OUTER", "FILL"}
    (s0, m0), (s1, m1) = r["elapsed_marks"]
    assert (s0, s1) == (1.5, 3.0)
    assert math.isclose(m0, r["before_first_layer_s"] + r["per_layer"][0][1], rel_tol=1e-12)
    assert math.isclose(m1, r["total_s"], rel_tol=1e-12)


@pytest.mark.parametrize("comment,label", [
    (";TYPE:WALL-OUTER", "WALL-OUTER"),
    ("; FEATURE: Outer wall", "Outer wall"),
    ("; 'Stacked Sparse Infill', 1.1 [feed mm/s], 44.4 [head mm/s]", "Stacked Sparse Infill"),
    # A quoted name without the path's figures after it (a header's file name) is no role.
    ("; 'part.gcode'", ""),
    ("; 'Loop", ""),
])
def test_each_role_comment_form_labels_the_extruding_time(comment, label):
    r = mt(f"G1 X5 F6000\n{comment}\nG1 X10 E1\nG1 X20\n")
    roles = {x["role"]: x["s"] for x in r["by_role"]}
    assert r["print_s"] > 0 and roles[label] == r["print_s"], roles
    assert set(roles) == {"", label}


def test_markers_of_one_layer_change_open_one_layer():
    text = ";LAYER_CHANGE\n;Z:0.2\n;BEFORE_LAYER_CHANGE\nG1 E-1 F2400\nG1 Z0.2\n;AFTER_LAYER_CHANGE\nG1 E0\nG1 X10 E1 F6000\n"
    assert len(mt(text)["per_layer"]) == 1


@settings(max_examples=200, deadline=None)
@given(st.text(alphabet=st.sampled_from(list("GMXYZEFIJRPST0123456789.-+ ;()*\n=_:\r\t") + ["\u00e9"]), max_size=300))
def test_any_text_gives_a_report(text):
    r = mt(text)
    assert r["model"] == "machine" and r["total_s"] >= 0 and not math.isnan(r["total_s"])


def test_arguments_are_bound_as_the_module_binds_them():
    with pytest.raises(TypeError, match=r"^argument 'gcode': "):
        _native.machine_time(b"G1", 1.0, 1.0)
    with pytest.raises(TypeError, match=r"missing required argument 'junction_deviation_mm'"):
        _native.machine_time("G1", 1.0)
    assert json.loads(_native.machine_time(gcode="", acceleration_mm_s2=1, junction_deviation_mm=0))["total_s"] == 0


# --- the corpus: the slicers' own estimates --------------------------------------------------

def _hms(text: str) -> float:
    units = {"d": 86400, "h": 3600, "m": 60, "s": 1}
    return sum(float(n) * units[u] for n, u in re.findall(r"(\d+(?:\.\d+)?)\s*([dhms])", text))


# The estimate comments slicers write, and their seconds (the first that matches is used).
ESTIMATES = [
    (r"total estimated time: (.+)$", lambda m: _hms(m.group(1))),
    (r"^; estimated printing time \(normal mode\) = (.+)$", lambda m: _hms(m.group(1))),
    (r"^;TIME:(\d+(?:\.\d+)?)\s*$", lambda m: float(m.group(1))),
    (r"^;Print time:\s+(\d+):(\d+)\s*$", lambda m: int(m.group(1)) * 3600 + int(m.group(2)) * 60),
    (r"^;\s+Build time: (\d+) hours? (\d+) minutes?", lambda m: int(m.group(1)) * 3600 + int(m.group(2)) * 60),
    (r"^; Estimated Build Time:\s+(\d+(?:\.\d+)?) minutes", lambda m: float(m.group(1)) * 60),
]
# A file "states its limits" when it gives the machine's maximum accelerations or feed rates.
STATES_LIMITS = re.compile(r"^(M201 |M203 |; machine_max_acceleration_x = )", re.M)


def estimate(text: str) -> float | None:
    for pat, secs in ESTIMATES:
        if (m := re.search(pat, text, re.M)) is not None:
            return secs(m)
    return None


def _cases():
    out = []
    for path in corpus_files():
        text = path.read_text(encoding="utf-8", errors="surrogateescape").replace("\r\n", "\n")
        if (est := estimate(text)) is not None:
            out.append((path, text, est))
    return out


CASES = _cases()


@pytest.mark.skipif(not CASES, reason="the slicer corpus is absent")
def test_corpus_totals_agree_with_the_slicers_estimates():
    """Within 10 % where the file states its limits, within 25 % elsewhere. Where the file
    states no machine the slicer's own planner is unknown: a file outside 25 % passes only
    when a planner that takes every corner from rest (junction deviation 0) lands within
    5 % of the estimate, which says the difference is that slicer's cornering."""
    from vesk import _machine

    rows = []
    for path, text, est in CASES:
        p = _machine.from_gcode(text).profile
        t = total(text, p["acceleration_mm_s2"], p["junction_deviation_mm"])
        limits = STATES_LIMITS.search(text) is not None
        err = t / est - 1
        rows.append((path.name, est, t, err, limits))
        if limits:
            assert abs(err) < 0.10, (path.name, est, t)
        elif abs(err) >= 0.25:
            stopped = total(text, p["acceleration_mm_s2"], 0.0)
            assert abs(stopped / est - 1) < 0.05, (path.name, est, t, stopped)
    assert statistics.median(abs(r[3]) for r in rows) < 0.08, rows


def _layer_ratios(marks):
    prev, out = (0.0, 0.0), []
    for slicer, model in marks:
        if slicer - prev[0] > 0:
            out.append((model - prev[1]) / (slicer - prev[0]))
        prev = (slicer, model)
    return out


MARKED = [(p, t, e) for p, t, e in CASES if ";TIME_ELAPSED:" in t]


@pytest.mark.skipif(not MARKED, reason="no corpus file with elapsed-time marks")
def test_corpus_elapsed_marks_follow_the_total():
    """Per layer, the model's share of time follows the slicer's: the per-layer ratio's
    spread about its median is small even where the totals differ (a uniform factor, such
    as a different cornering rule, not a few layers gone wrong)."""
    from vesk import _machine

    for path, text, est in MARKED:
        p = _machine.from_gcode(text).profile
        r = mt(text, p["acceleration_mm_s2"], p["junction_deviation_mm"])
        ratios = _layer_ratios(r["elapsed_marks"])
        assert len(ratios) >= 10, path.name
        med = statistics.median(ratios)
        # The marks' last value is the slicer's total; the total's ratio is near the median.
        assert math.isclose(r["elapsed_marks"][-1][0], est, rel_tol=0.02), path.name
        assert abs(r["total_s"] / est - med) < 0.05, (path.name, med, r["total_s"] / est)
        q1, _, q3 = statistics.quantiles(ratios, n=4)
        assert q3 - q1 < 0.15, (path.name, q1, q3)
        # Where the file drives the machine's acceleration itself, the model's layer takes
        # the slicer's time; elsewhere the profile stands in for a machine the file never names.
        if setting(r, "print_acceleration_mm_s2")["source"] != "profile":
            assert abs(med - 1) < 0.05, (path.name, med)


# --- `vesk time` ---------------------------------------------------------------------------

def _cli(*args):
    from typer.testing import CliRunner

    from vesk.cli import app

    result = CliRunner().invoke(app, [str(a) for a in args], env={"COLUMNS": "120"})
    if result.exception is not None and not isinstance(result.exception, SystemExit):
        raise result.exception
    return result


JOB = (
    "; machine_max_acceleration_x = 800,400\n; machine_max_acceleration_y = 800,400\n"
    "; bed_shape = 0x0,100x0,100x100,0x100\n; travel_speed = 120\n"
    "M204 P600 T900\nM205 X8 Y8\nG1 Z0.2 F600\n"
    ";LAYER:0\n;TYPE:WALL-OUTER\nG1 X10 Y10 F6000\nG1 X40 Y10 E2 F1800\nG1 X40 Y40 E4\nG1 E3 F2400\n"
    ";LAYER:1\n;TYPE:FILL\nG1 Z0.4 F600\nG1 E4 F2400\nG1 X10 Y40 E6 F3000\nG1 X10 Y10 E8\n"
)


@pytest.fixture
def job(tmp_path):
    p = tmp_path / "job.gcode"
    p.write_text(JOB)
    return p


def test_vesk_time_shows_the_machine_model_and_the_nominal_one_below(job):
    from vesk import _machine

    proc = _cli("time", job, "--json")
    assert proc.exit_code == 0, proc.output
    out = json.loads(proc.stdout)
    p = _machine.from_gcode(JOB).profile
    expected = mt(JOB, p["acceleration_mm_s2"], p["junction_deviation_mm"])
    assert out["model"] == "machine" and out["total_s"] == expected["total_s"]
    assert out["machine_time"]["per_layer"] == expected["per_layer"]
    plan = _vesk.parse_gcode(JOB)[0]
    assert out["nominal"] == json.loads(_vesk.print_time(plan, _machine.from_gcode(JOB).json_text()))
    sources = {s["name"]: s["source"] for s in out["machine_time"]["settings"]}
    assert sources["print_acceleration_mm_s2"] == "M204"
    assert sources["max_acceleration_mm_s2"] == "; machine_max_acceleration_y"
    human = _cli("time", job, "--layers")
    lines = human.stdout.splitlines()
    assert "machine model" in lines[0] and "jerk corners" in lines[0]
    assert "nominal model" in lines[1]
    for part in ("Slowest layers", "Extruding time by role", "WALL-OUTER", "FILL", "Machine, as the file sets it",
                 "Per layer"):
        assert part in human.stdout, part
    # `--model nominal` is the nominal report as before, with the model named.
    nominal = json.loads(_cli("time", job, "--model", "nominal", "--json").stdout)
    assert nominal["model"] == "nominal" and nominal["total_s"] == out["nominal"]["total_s"]
    assert {k: nominal[k] for k in out["nominal"]} == out["nominal"]
    assert "machine model" not in _cli("time", job, "--model", "nominal").stdout


def test_vesk_time_model_choice_profile_and_plans(job, tmp_path):
    bad = _cli("time", job, "--model", "fast")
    assert bad.exit_code == 2 and "--model must be machine or nominal" in bad.output
    # A profile stands in for what the file does not state, and is named as the source.
    prof = json.loads(_vesk.default_machine_profile())
    prof["junction_deviation_mm"] = 0.01
    pf = tmp_path / "p.json"
    pf.write_text(json.dumps(prof))
    plain = tmp_path / "plain.gcode"
    plain.write_text("G1 X10 E1 F6000\nG1 Y10 E2\n")
    out = json.loads(_cli("time", plain, "--profile", pf, "--json").stdout)
    dev = next(s for s in out["machine_time"]["settings"] if s["name"] == "junction_deviation_mm")
    assert dev == {"name": "junction_deviation_mm", "value": [0.01], "source": f"--profile {pf}", "changes": 0}
    assert out["total_s"] == total("G1 X10 E1 F6000\nG1 Y10 E2\n", prof["acceleration_mm_s2"], 0.01)
    # A plan in JSON has no feed rates: the nominal model, with a note.
    pj = tmp_path / "plan.json"
    pj.write_text(_vesk.parse_gcode(JOB)[0])
    proc = _cli("time", pj, "--json")
    assert proc.exit_code == 0
    assert json.loads(proc.stdout)["model"] == "nominal" and "showing the nominal model" in proc.stderr
