import importlib.util
import json
import math
import random
import re

import pytest
from typer.testing import CliRunner

import _vesk
from conftest import CORPUS, ROOT, corpus_files, extrude, plan, travel
from vesk_pkg import BUNDLED, assert_clean_error, needs, vesk

from vesk import _machine, heights
from vesk.cli import MAX_RESOLUTION_UM, app

ROLES = ["Perimeter", "Infill", "Skin", "Support", "Travel"]


@pytest.fixture(scope="module")
def bundled():
    if not BUNDLED.is_file():
        pytest.skip("bundled G-code absent")
    return BUNDLED


@pytest.fixture(scope="module")
def bundled_plan(bundled):
    return _vesk.parse_gcode(bundled.read_text(encoding="utf-8", errors="surrogateescape"))[0]


@pytest.fixture(scope="module")
def files(tmp_path_factory, bundled, bundled_plan):
    """The bundled file, a copy with the extrusions of half of one layer dropped, its plan JSON."""
    d = tmp_path_factory.mktemp("cli")
    lines = bundled.read_text(encoding="utf-8", errors="surrogateescape").split("\n")
    marks = [i for i, l in enumerate(lines) if l.startswith(";LAYER:")]
    start, end = marks[len(marks) // 2], marks[len(marks) // 2 + 1]
    cut = start + (end - start) // 2
    kept = [l for i, l in enumerate(lines) if not (start < i < cut and l.startswith("G1") and " E" in l)]
    edited = d / "edited.gcode"
    edited.write_text("\n".join(kept), encoding="utf-8", errors="surrogateescape")
    as_json = d / "bundled.json"
    as_json.write_text(bundled_plan)
    return {"gcode": bundled, "edited": edited, "json": as_json, "dir": d}


def write(tmp_path, name, text):
    p = tmp_path / name
    if isinstance(text, bytes):
        p.write_bytes(text)
    else:
        p.write_text(text)
    return p


def first_line(proc):
    return proc.stdout.splitlines()[0]


def cli(*args):
    """Runs `vesk ARGS...` in this process (fast; monkeypatching applies); returns the result
    with `returncode`, `stdout` and `stderr` like a finished subprocess."""
    result = CliRunner().invoke(app, [str(a) for a in args], env={"COLUMNS": "120"})
    if result.exception is not None and not isinstance(result.exception, SystemExit):
        raise result.exception
    result.returncode = result.exit_code
    return result


def without(report, *keys):
    """The tool's JSON report without the keys it adds to the module's report."""
    return {k: v for k, v in report.items() if k not in keys}


TOOL_KEYS = ("heights", "verdict", "machine", "model")


# --- inputs and errors ---------------------------------------------------------------------

COMMANDS = [
    (["verify"], ("verify_gcode",)),
    (["time"], ("print_time",)),
    (["printable"], ("is_printable",)),
    (["stats"], ("program_stats", "deposit_stats", "travel_collisions", "volume_stats")),
    (["plot", "--layer", "0"], ()),
]


@pytest.mark.parametrize("args,functions", COMMANDS, ids=[c[0][0] for c in COMMANDS])
def test_missing_file_is_a_one_line_error(tmp_path, args, functions):
    if any(not hasattr(_vesk, f) for f in functions):
        pytest.skip(", ".join(f"needs _vesk.{f}" for f in functions if not hasattr(_vesk, f)))
    proc = vesk(args[0], tmp_path / "absent.gcode", *args[1:])
    assert_clean_error(proc, "no such file", "absent.gcode")


@pytest.mark.parametrize("command", ["diff", "plot-diff"])
def test_missing_second_file_and_directories(tmp_path, bundled, command):
    extra = ["--layer", "0", "-o", tmp_path / "x.png"] if command == "plot-diff" else []
    assert_clean_error(vesk(command, bundled, tmp_path / "nope.gcode", *extra), "no such file", "nope.gcode")
    assert_clean_error(vesk(command, tmp_path, bundled, *extra), "is a directory")


def test_unreadable_plan_json_names_the_file_and_the_place(tmp_path, bundled):
    bad = write(tmp_path, "bad.json", '{"layers": [{"z_um": 200.0, "toolpaths": []}]}')
    proc = vesk("diff", bad, bundled)
    assert_clean_error(proc, "bad.json", "LOW-LEVEL program JSON", "line 1", "layers[0].z_um")


def test_not_utf8_json_and_undecodable_gcode(tmp_path):
    bad_json = tmp_path / "latin.json"
    bad_json.write_bytes(b'{"layers": [], "note": "\xe9"}')
    assert_clean_error(vesk("diff", bad_json, bad_json), "not UTF-8")
    # G-code bytes that are not UTF-8 (a comment) reach the parser unchanged.
    g = tmp_path / "latin.gcode"
    body = b";LAYER:0\n;TYPE:WALL-OUTER\nG1 X0 Y0 F1800\nG1 X10 Y0 E1 ; caf\xe9\n"
    g.write_bytes(body)
    proc = vesk("diff", g, g, "--json")
    assert proc.returncode == 0, proc.stderr
    assert without(json.loads(proc.stdout), *TOOL_KEYS) == json.loads(_vesk.diff_gcode(
        body.decode("utf-8", "surrogateescape"), body.decode("utf-8", "surrogateescape")))


def test_version_and_help():
    assert vesk("--version").stdout.strip() == f"vesk {_vesk.version()}"
    proc = vesk("--help")
    assert proc.returncode == 0
    for command in ("verify", "diff", "time", "printable", "stats", "plot", "plot-diff"):
        assert command in proc.stdout


def test_standard_input_and_json_or_gcode_sniffing(tmp_path, bundled):
    text = bundled.read_text(encoding="utf-8", errors="surrogateescape")
    plan_json = _vesk.parse_gcode(text)[0]
    # A plan without a .json suffix is recognised by its first character.
    nosuffix = write(tmp_path, "plan.txt", plan_json)
    proc = vesk("diff", nosuffix, "-", "--json", stdin=text)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout)["identical"] is True


# --- diff ----------------------------------------------------------------------------------

def test_diff_identical_and_json(files):
    proc = vesk("diff", files["gcode"], files["gcode"])
    assert proc.returncode == 0, proc.stderr
    assert first_line(proc).startswith("IDENTICAL")
    assert "µm" in proc.stdout and "mm²" in proc.stdout
    proc = vesk("diff", files["gcode"], files["gcode"], "--json", "-r", "400")
    report = json.loads(proc.stdout)
    assert without(report, *TOOL_KEYS) == json.loads(
        _vesk.diff_gcode(files["gcode"].read_text(), files["gcode"].read_text(), 400))
    assert report["verdict"] == "IDENTICAL" and report["heights"]["identical"] is True


def test_diff_different_exits_1_and_lists_the_heights(files):
    proc = vesk("diff", files["gcode"], files["edited"])
    assert proc.returncode == 1, proc.stderr
    assert first_line(proc).startswith("DIFFERENT")
    report = json.loads(vesk("diff", files["gcode"], files["edited"], "--json").stdout)
    assert report["verdict"] == "DIFFERENT"
    report = without(report, *TOOL_KEYS)
    assert report == json.loads(_vesk.diff_gcode(files["gcode"].read_text(), files["edited"].read_text()))
    differing = [(k, d) for k, d in enumerate(report["layers"]) if d["only_in_a"] or d["only_in_b"]]
    assert differing
    for k, d in differing:
        row = next(l for l in proc.stdout.splitlines() if l.split("│")[0].strip() == str(k))
        assert f"{d['only_in_a']:,}" in row
    assert f"{report['total_only_in_a']:,}" in proc.stdout


def test_diff_mixed_gcode_and_plan_json(files):
    proc = vesk("diff", files["json"], files["gcode"], "--json")
    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout)
    assert report["identical"] and report["total_shared"] > 0


def test_diff_of_plans_in_positional_form(tmp_path):
    a = write(tmp_path, "a.json", plan((200, [extrude([(0, 0), (1000, 0)])])))
    b = write(tmp_path, "b.json", json.dumps({"layers": [[200, [[{"Extrude": "Infill"}, [[[1000, 0], [0, 0]]], 400]]]]}))
    proc = vesk("diff", a, b)
    assert proc.returncode == 0, proc.stdout + proc.stderr


# --- verify --------------------------------------------------------------------------------

@needs("verify_gcode")
def test_verify_gcode_passes_and_json_is_the_report(files):
    proc = vesk("verify", files["gcode"])
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert first_line(proc).startswith("PASS")
    assert "Parse diagnostics" in proc.stdout
    out = json.loads(vesk("verify", files["gcode"], "--json", "-r", "300").stdout)
    assert without(out, *TOOL_KEYS) == json.loads(
        _vesk.verify_gcode(files["gcode"].read_text(errors="surrogateescape"), 300))
    assert out["heights"] == heights.audit(files["gcode"].read_text(errors="surrogateescape")).as_json()


@needs("verify_gcode", "verify_roundtrip")
def test_verify_roundtrip_option_adds_both_reports(files):
    proc = vesk("verify", files["gcode"], "--roundtrip", "--json")
    assert proc.returncode == 0, proc.stderr
    both = json.loads(proc.stdout)
    assert set(both) == {"verify_gcode", "verify_roundtrip", "heights"}
    assert both["verify_roundtrip"]["occupancy_preserved"] is True


@needs("verify_roundtrip")
def test_verify_plan_json_fails_with_exit_1(tmp_path):
    ok = write(tmp_path, "ok.json", plan((200, [extrude([(0, 0), (5000, 0)])])))
    proc = vesk("verify", ok)
    assert proc.returncode == 0 and first_line(proc).startswith("PASS"), proc.stdout + proc.stderr
    # A layer holding only travels disappears after emit and re-parse: positional equality fails.
    lost = write(tmp_path, "lost.json", plan((200, [extrude([(0, 0), (5000, 0)])]), (400, [travel([(0, 0), (10, 10)])])))
    proc = vesk("verify", lost)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    assert first_line(proc).startswith("FAIL")
    assert json.loads(vesk("verify", lost, "--json").stdout)["occupancy_preserved"] is False


# --- time ----------------------------------------------------------------------------------

def role_sums(plan_json):
    """Toolpath count and summed flow_e per kind, straight from the plan."""
    sums = {}
    for layer in json.loads(plan_json)["layers"]:
        for tp in layer["toolpaths"]:
            kind = "Travel" if tp["kind"] == "Travel" else tp["kind"]["Extrude"]
            n, e = sums.get(kind, (0, 0.0))
            sums[kind] = (n + 1, e + tp.get("flow_e", 0.0))
    return sums


@needs("print_time")
def test_time_json_is_the_report_on_the_files_machine(files, bundled_plan):
    proc = vesk("time", files["gcode"], "--model", "nominal", "--json")
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout)
    assert out["model"] == "nominal"
    # The bundled file states its print speed (Cura's speed_print) and nothing else.
    assert out["machine"]["from_file"] == {"max_print_speed_mm_s": "the file's speed_print setting"}
    assert out["machine"]["profile"]["max_print_speed_mm_s"] == 50.0
    assert without(out, *TOOL_KEYS) == json.loads(_vesk.print_time(bundled_plan, json.dumps(out["machine"]["profile"])))
    human = vesk("time", files["gcode"], "--layers")
    assert " s " in first_line(human) or first_line(human).split()[1] in ("s", "min", "h")
    assert "Per layer" in human.stdout


@needs("print_time")
def test_time_by_role_sums_to_the_totals(files, bundled_plan):
    proc = vesk("time", files["gcode"], "--model", "nominal", "--by-role", "--json")
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout)
    total = out["print_time"]
    rows = {r["kind"]: r for r in out["by_role"]}
    assert list(rows) == [k for k in ROLES if k in rows]
    extruding = sum(r["time_s"] for k, r in rows.items() if k != "Travel")
    assert math.isclose(extruding, total["print_move_s"], rel_tol=1e-12, abs_tol=1e-9)
    assert math.isclose(rows.get("Travel", {"time_s": 0.0})["time_s"], total["travel_move_s"], rel_tol=1e-12)
    assert math.isclose(sum(r["time_s"] for r in rows.values()), total["total_s"], rel_tol=1e-12)
    expected = role_sums(bundled_plan)
    assert {k: r["toolpaths"] for k, r in rows.items()} == {k: n for k, (n, _) in expected.items()}
    for k, (_, e) in expected.items():
        assert math.isclose(rows[k]["flow_e_mm"], e, rel_tol=1e-12, abs_tol=1e-12)
    human = vesk("time", files["gcode"], "--by-role")
    assert "By role" in human.stdout and "commanded E (mm)" in human.stdout


@needs("print_time", "default_machine_profile")
def test_time_profiles(tmp_path, files, bundled_plan):
    prof = json.loads(_vesk.default_machine_profile())
    prof["max_print_speed_mm_s"] = 30.0
    slow = write(tmp_path, "slow.json", json.dumps(prof))
    out = json.loads(vesk("time", files["gcode"], "--model", "nominal", "--profile", slow, "--json").stdout)
    assert without(out, *TOOL_KEYS) == json.loads(_vesk.print_time(bundled_plan, slow.read_text()))
    assert out["machine"]["given"] == str(slow) and out["machine"]["from_file"] == {}
    assert out["print_move_s"] > json.loads(_vesk.print_time(bundled_plan))["print_move_s"]
    del prof["max_z_um"]
    broken = write(tmp_path, "broken.json", json.dumps(prof))
    assert_clean_error(vesk("time", files["gcode"], "--profile", broken), "broken.json", "invalid MachineProfile JSON; ")
    assert_clean_error(vesk("time", files["gcode"], "--profile", tmp_path / "none.json"), "no such profile file")
    assert_clean_error(vesk("time", files["gcode"], "--profile", tmp_path), "is a directory")
    # `vesk profile` prints the template the option reads.
    assert vesk("profile").stdout.rstrip("\n") == _vesk.default_machine_profile()


# --- printable -----------------------------------------------------------------------------

@needs("is_printable", "default_machine_profile")
def test_printable_json_keeps_the_modules_verdict_beside_the_tools(tmp_path, files, bundled_plan):
    proc = vesk("printable", files["gcode"], "--json")
    out = json.loads(proc.stdout)
    profile = json.dumps(out["machine"]["profile"])
    assert out["is_printable"] == json.loads(_vesk.is_printable(bundled_plan, profile))
    # Travel crossings make the module's verdict false; they are a stringing indicator, not a
    # failure of the tool's verdict.
    assert out["is_printable"]["printable"] is False and out["is_printable"]["travel_collisions"] > 0
    assert out["printable"] is True and out["failures"] == [] and proc.returncode == 0
    prof = json.loads(_vesk.default_machine_profile())
    prof["bed_max_um"] = [1000, 1000]
    tiny = write(tmp_path, "tiny.json", json.dumps(prof))
    proc = vesk("printable", files["gcode"], "--profile", tiny)
    assert proc.returncode == 1
    assert first_line(proc).startswith("NOT PRINTABLE") and "extruded points lie outside the bed" in first_line(proc)
    ok = write(tmp_path, "ok.json", plan((200, [extrude([(1000, 1000), (5000, 1000)])])))
    proc = vesk("printable", ok)
    assert proc.returncode == 0 and first_line(proc).startswith("PRINTABLE"), proc.stdout + proc.stderr


# --- stats ---------------------------------------------------------------------------------

@needs("program_stats", "deposit_stats", "travel_collisions", "volume_stats", "print_time")
def test_stats_json_and_by_role_sums(files, bundled_plan):
    proc = vesk("stats", files["gcode"], "--by-role", "--json")
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout)
    assert out["program_stats"] == json.loads(_vesk.program_stats(bundled_plan))
    assert out["deposit_stats"] == json.loads(_vesk.deposit_stats(bundled_plan))
    assert out["volume_stats"] == json.loads(_vesk.volume_stats(bundled_plan))
    rows = {r["kind"]: r for r in out["by_role"]}
    ps = out["program_stats"]
    assert sum(r["toolpaths"] for k, r in rows.items() if k != "Travel") == ps["extruding_toolpaths"]
    assert rows.get("Travel", {"toolpaths": 0})["toolpaths"] == ps["travel_toolpaths"]
    total_volume = out["volume_stats"]["total_volume_mm3"]
    assert math.isclose(sum(r["volume_mm3"] for r in rows.values()), total_volume, rel_tol=1e-9)
    assert rows.get("Travel", {"volume_mm3": 0.0})["volume_mm3"] == 0.0
    extruded_e = sum(r["flow_e_mm"] for k, r in rows.items() if k != "Travel")
    assert math.isclose(extruded_e, out["flow_e_mm"], rel_tol=1e-12)
    t = json.loads(_vesk.print_time(bundled_plan, json.dumps(out["machine"]["profile"])))
    assert math.isclose(sum(r["time_s"] for r in rows.values()), t["total_s"], rel_tol=1e-12)
    human = vesk("stats", files["gcode"])
    assert "layers" in first_line(human) and "mm³" in human.stdout and "Deposit at 200 µm" in human.stdout


# --- pictures ------------------------------------------------------------------------------

def png_size(path):
    import struct

    head = path.read_bytes()[:24]
    assert head[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", head[16:24])


@pytest.mark.parametrize(
    "extra,size",
    [([], (800, 650)), (["--size", "4x3", "--dpi", "50"], (200, 150)), (["--no-travel", "--dpi", "80"], (640, 520))],
)
def test_plot_layer_picture_size(tmp_path, files, extra, size):
    out = tmp_path / "layer.png"
    proc = vesk("plot", files["gcode"], "--layer", "3", "-o", out, *extra)
    assert proc.returncode == 0, proc.stderr
    assert png_size(out) == size
    assert proc.stdout.startswith(f"wrote {out}")


def test_plot_all_layers_and_bad_choices(tmp_path, files, bundled_plan):
    out = tmp_path / "all.png"
    proc = vesk("plot", files["gcode"], "--layer", "all", "--max-panels", "9", "-o", out, "--json")
    assert proc.returncode == 0, proc.stderr
    info = json.loads(proc.stdout)
    n = len(json.loads(bundled_plan)["layers"])
    assert len(info["layers"]) == 9 and info["layers"][0] == 0 and info["layers"][-1] == n - 1
    assert png_size(out) == (info["width_px"], info["height_px"])
    assert_clean_error(vesk("plot", files["gcode"], "--layer", str(n), "-o", out), "out of range", f"0..{n - 1}")
    assert_clean_error(vesk("plot", files["gcode"], "--layer", "top", "-o", out), "index or 'all'")
    assert_clean_error(vesk("plot", files["gcode"], "--layer", "0", "--size", "big", "-o", out), "WIDTHxHEIGHT")
    assert_clean_error(vesk("plot", files["gcode"], "--layer", "0", "-o", tmp_path / "no" / "dir.png"), "cannot write")


def test_plot_diff_counts_match_the_diff_report(tmp_path, files):
    report = json.loads(_vesk.diff_gcode(files["gcode"].read_text(), files["edited"].read_text()))
    k = next(k for k, d in enumerate(report["layers"]) if d["only_in_a"])
    out = tmp_path / "diff.png"
    proc = vesk("plot-diff", files["gcode"], files["edited"], "--layer", k, "-o", out, "--json")
    assert proc.returncode == 0, proc.stderr
    info = json.loads(proc.stdout)
    assert info["heights"] == [report["layers"][k]]
    assert png_size(out) == (800, 650)
    proc = vesk("plot-diff", files["gcode"], files["edited"], "--layer", "all", "--only-diff", "-o", out, "--json")
    assert json.loads(proc.stdout)["heights"] == [d for d in report["layers"] if d["only_in_a"] or d["only_in_b"]]
    proc = vesk("plot-diff", files["gcode"], files["gcode"], "--layer", "all", "--only-diff", "-o", out)
    assert_clean_error(proc, "do not differ")
    n = len(report["layers"])
    assert_clean_error(vesk("plot-diff", files["gcode"], files["edited"], "--layer", n, "-o", out), "out of range")


# --- progress ------------------------------------------------------------------------------

def test_no_progress_output_when_not_on_a_terminal(files):
    proc = vesk("diff", files["gcode"], files["gcode"])
    assert proc.returncode == 0 and proc.stderr == ""


@pytest.mark.skipif(not any(f.stat().st_size > 2 << 20 for f in corpus_files()), reason=f"no large file in {CORPUS}")
def test_progress_on_a_terminal_for_big_files():
    big = next(f for f in corpus_files() if f.stat().st_size > 2 << 20)
    proc = vesk("diff", big, big, FORCE_COLOR="1", TTY_COMPATIBLE="1", TTY_INTERACTIVE="1")
    assert proc.returncode == 0, proc.stderr
    assert "comparing" in proc.stderr or "reading" in proc.stderr
    assert "IDENTICAL" in proc.stdout


# --- input the tool cannot judge -----------------------------------------------------------

def noise(n, seed, *, nul=True):
    rng = random.Random(seed)
    return bytes(rng.randrange(0 if nul else 1, 256) for _ in range(n))


ELF = b"\x7fELF\x02\x01\x01\x00" + bytes(range(256)) * 16

# (case, file name, content, fragments of the one-line reason)
NOT_JOBS = [
    ("binary renamed .gcode", "part.gcode", ELF, ["binary data", "NUL byte at byte 7"]),
    ("random bytes", "noise.bin", noise(4096, 1), ["binary data"]),
    ("random bytes without NUL", "noise.gcode", noise(4096, 2, nul=False), ["binary data", "not UTF-8"]),
    ("UTF-16 text", "wide.gcode", "G1 X10 E1\n".encode("utf-16"), ["UTF-16 text", "save it as UTF-8"]),
    ("empty file", "empty.gcode", b"", ["the file is empty"]),
    ("white space only", "blank.gcode", b"\n  \r\n\t\n", ["only white space"]),
    ("prose", "notes.gcode", b"hello\nthis is not a print\n", ["not G-code", "G, M or T command"]),
    ("no move command", "setup.gcode", b"M104 S200\nG28\nM84\n",
     ["no move command", "G28, M104, M84", "deposits nothing"]),
    ("travels only", "travel.gcode", b"G28\nG0 X10 Y10 Z0.2\nG1 X50 Y50 F3000\n",
     ["2 move commands", "none of them extrudes", "deposits nothing"]),
    ("relative moves only", "g91.gcode", b"G91\nG1 X10 E1\nG1 Y10 E1\n", ["2 skipped under G91"]),
    ("plan without layers", "empty.json", b'{"layers": []}', ["no layers", "deposits nothing"]),
    ("plan of travels", "travels.json", plan((200, [travel([(0, 0), (5000, 0)])])).encode(),
     ["no layer of the plan (1 layer) holds an extruding toolpath with a point", "deposits nothing"]),
]
ONE_JOB_COMMANDS = [["verify"], ["verify", "--roundtrip"], ["time"], ["printable"], ["stats"],
                    ["plot", "--layer", "0", "-o", "OUT"]]


@pytest.mark.parametrize("command", ONE_JOB_COMMANDS, ids=lambda c: " ".join(c[:2]))
@pytest.mark.parametrize("case,name,content,fragments", NOT_JOBS, ids=[c[0] for c in NOT_JOBS])
def test_what_is_not_a_job_gets_no_verdict(tmp_path, case, name, content, fragments, command):
    f = write(tmp_path, name, content)
    proc = cli(command[0], f, *[tmp_path / "x.png" if a == "OUT" else a for a in command[1:]])
    assert_clean_error(proc, name, *fragments)
    assert len(proc.stderr.strip().splitlines()) == 1 and proc.stdout == ""


@pytest.mark.parametrize("case,name,content,fragments", NOT_JOBS, ids=[c[0] for c in NOT_JOBS])
def test_two_jobs_that_deposit_nothing_are_not_identical(tmp_path, case, name, content, fragments):
    f = write(tmp_path, name, content)
    for command in (["diff"], ["plot-diff", "--layer", "all", "-o", tmp_path / "d.png"]):
        proc = cli(command[0], f, f, *command[1:])
        assert_clean_error(proc, *fragments)
        assert "IDENTICAL" not in proc.stdout


def test_a_job_that_deposits_nothing_differs_from_one_that_does(tmp_path, bundled):
    f = write(tmp_path, "travel.gcode", b"G28\nG0 X10 Y10 Z0.2\nG1 X50 Y50 F3000\n")
    proc = cli("diff", bundled, f)
    assert proc.returncode == 1 and first_line(proc).startswith("DIFFERENT")
    assert "none of them extrudes, so the job deposits nothing" in proc.stdout


def test_a_few_bytes_that_are_not_utf8_stay_readable_gcode(tmp_path):
    # One Latin-1 byte in a comment is far from binary: the job is read and judged.
    body = b";LAYER:0\n;TYPE:WALL-OUTER\nG1 X0 Y0 F1800\nG1 X10 Y0 E1 ; temp\xe9rature\n"
    f = write(tmp_path, "latin.gcode", body)
    assert cli("verify", f).returncode == 0


# --- options and module errors --------------------------------------------------------------

BAD_RESOLUTIONS = [0, -5, 2**62, 10**20]


@pytest.mark.parametrize("r", BAD_RESOLUTIONS)
@pytest.mark.parametrize("command", ["verify", "diff", "printable", "stats", "plot-diff"])
def test_resolutions_without_a_grid_are_refused(tmp_path, command, r):
    f = write(tmp_path, "job.json", plan((200, [extrude([(0, 0), (5000, 0)])])))
    files_ = [f, f] if command in ("diff", "plot-diff") else [f]
    extra = ["--layer", "0", "-o", tmp_path / "d.png"] if command == "plot-diff" else []
    proc = cli(command, *files_, "-r", r, *extra)
    assert_clean_error(proc, f"1 to {MAX_RESOLUTION_UM:,} µm", f"not {r:,}")


def test_the_largest_resolution_still_judges(bundled):
    proc = cli("verify", bundled, "-r", MAX_RESOLUTION_UM)
    assert proc.returncode == 0 and first_line(proc).startswith("PASS"), proc.stdout + proc.stderr


INTERNAL = "class InternalError(BaseException): pass\nInternalError.__module__ = '_vesk'\n"
# (what the module raises, fragments of the message)
MODULE_ERRORS = [
    ("MemoryError()", ["not enough memory", "a coarser grid"]),
    ("MemoryError('layer 3 needs 40 GiB, the limit is 6 GiB')", ["not enough memory (layer 3 needs 40 GiB"]),
    ("OverflowError('int too big to convert')", ["a value is out of range (int too big to convert)"]),
    ("ValueError('invalid low-level program JSON; bad\\nthing')", ["invalid low-level program JSON; bad thing"]),
    ("InternalError('vector::reserve')", ["internal error in _vesk (vector::reserve)"]),
]


@pytest.mark.parametrize("raised,fragments", MODULE_ERRORS, ids=[e[0].split("(")[0] for e in MODULE_ERRORS])
def test_every_module_error_is_one_line_and_exit_2(bundled, raised, fragments):
    prelude = (f"import _vesk\n{INTERNAL}def boom(*a, **k):\n    raise {raised}\n"
               "_vesk.verify_gcode = boom\n_vesk.diff_gcode = boom")
    for command in (["verify", bundled], ["diff", bundled, bundled]):
        proc = vesk(*command, prelude=prelude)
        assert_clean_error(proc, *fragments)
        assert len(proc.stderr.strip().splitlines()) == 1


HUGE_BEAD = plan((200, [extrude([(0, 0), (100_000_000, 0)], width=100_000_000)]))


@pytest.mark.parametrize("command", [["verify"], ["stats"], ["diff", "SELF"]])
def test_a_job_too_large_to_denote_is_a_one_line_error(tmp_path, command):
    f = write(tmp_path, "huge.json", HUGE_BEAD)
    args = [f if a == "SELF" else a for a in command[1:]]
    proc = cli(command[0], f, *args)
    assert_clean_error(proc, "huge.json", "not enough memory", "a larger -r")


# --- line endings ---------------------------------------------------------------------------

def test_cr_only_gcode_is_read_as_lines(tmp_path, bundled):
    text = bundled.read_text(encoding="utf-8", errors="surrogateescape")
    cr = write(tmp_path, "mac.gcode", text.replace("\n", "\r").encode("utf-8", "surrogateescape"))
    proc = cli("verify", cr, "--json")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    report = json.loads(proc.stdout)
    assert report["diagnostics"] == json.loads(_vesk.parse_gcode(text)[1])
    assert "carriage return alone; read as lines" in proc.stderr
    proc = cli("diff", cr, bundled)
    assert proc.returncode == 0 and first_line(proc).startswith("IDENTICAL")
    # CR LF files need nothing: the parser drops the CR, and no note is printed.
    crlf = write(tmp_path, "dos.gcode", text.replace("\n", "\r\n").encode("utf-8", "surrogateescape"))
    proc = cli("diff", crlf, bundled)
    assert proc.returncode == 0 and "carriage return" not in proc.stderr


# --- the machine a file states --------------------------------------------------------------

DEFAULT_PROFILE = json.loads(_vesk.default_machine_profile())
# (case, text, expected profile values; every other value stays the default's)
HEADERS = [
    ("bed_shape", "; bed_shape = 5x0,215x0,215x220,5x220\n; max_print_height = 250\n",
     {"bed_min_um": [5000, 0], "bed_max_um": [215000, 220000], "max_z_um": 250000}),
    ("printable_area", "; printable_area = 0x0,256x0,256x256,0x256\n; printable_height = 256\n",
     {"bed_min_um": [0, 0], "bed_max_um": [256000, 256000], "max_z_um": 256000}),
    ("machine comments", ";Machine Height:250\n;Machine Width:220\n;Machine Depth:230\n;Travel Speed:500\n",
     {"bed_min_um": [0, 0], "bed_max_um": [220000, 230000], "max_z_um": 250000, "max_travel_speed_mm_s": 500.0}),
    ("bed about its centre", "; bed_size_x_mm = 200\n; bed_size_y_mm = 150\n; bed_offset_x_mm = 10\n"
                             "; bed_size_z_mm = 180\n",
     {"bed_min_um": [-90000, -75000], "bed_max_um": [110000, 75000], "max_z_um": 180000}),
    ("machine override", ";   strokeXoverride,750\n;   strokeYoverride,530\n;   strokeZoverride,610\n"
                         ";   defaultSpeed,3000\n;   rapidXYspeed,9000\n",
     {"bed_min_um": [0, 0], "bed_max_um": [750000, 530000], "max_z_um": 610000,
      "max_print_speed_mm_s": 50.0, "max_travel_speed_mm_s": 150.0}),
    ("serialised settings, centred", ';SETTING_3 {"global_quality": "[general]\\\\nmachine_width = 300\\\\nmachine_de\n'
                                     ';SETTING_3 pth = 200\\\\nmachine_center_is_zero = True\\\\nspeed_print = 4\n'
                                     ';SETTING_3 5\\\\nspeed_travel = =speed_print * 2\\\\n"}\n',
     {"bed_min_um": [-150000, -100000], "bed_max_um": [150000, 100000], "max_print_speed_mm_s": 45.0}),
    ("speeds capped by M203", "M203 X100 Y120 Z10\n; infill_speed = 150\n; travel_speed = 200\n",
     {"max_print_speed_mm_s": 100.0, "max_travel_speed_mm_s": 100.0}),
    ("acceleration capped by M201", "M201 X800 Y900\nM204 T2000\nM204 P1000 T2000\n", {"acceleration_mm_s2": 800.0}),
    ("M204 S", "M204 S3000 ; set\n", {"acceleration_mm_s2": 3000.0}),
    ("Klipper acceleration", "SET_VELOCITY_LIMIT ACCEL_TO_DECEL=2500\nSET_VELOCITY_LIMIT ACCEL=5000\n",
     {"acceleration_mm_s2": 5000.0}),
    ("junction deviation", "M205 X8 Y8\nM205 J0.02\n", {"junction_deviation_mm": 0.02}),
    ("zero means not set", "; default_acceleration = 0\n; infill_speed = 0\n; max_print_speed = 80\n",
     {"max_print_speed_mm_s": 80.0}),
    ("percentages are not speeds", "; infill_speed = 50%\n; perimeter_speed = 40\n", {}),
    ("lists take their first value", "; machine_max_feedrate_x = 40,20\n; travel_speed = 150\n",
     {"max_print_speed_mm_s": 40.0, "max_travel_speed_mm_s": 40.0}),
    ("CR LF lines", "; bed_shape = 0x0,180x0,180x180,0x180\r\n; max_print_height = 180\r\n",
     {"bed_min_um": [0, 0], "bed_max_um": [180000, 180000], "max_z_um": 180000}),
    ("nothing stated", "G28\nG1 X10 E1\n", {}),
]


@pytest.mark.parametrize("case,text,want", HEADERS, ids=[h[0] for h in HEADERS])
def test_machine_values_come_from_what_the_file_states(case, text, want):
    machine = _machine.from_gcode(text)
    assert {k: machine.profile[k] for k in want} == want
    assert set(machine.sources) == set(want)
    assert {k: v for k, v in machine.profile.items() if k not in want} == \
        {k: v for k, v in DEFAULT_PROFILE.items() if k not in want}
    json.loads(machine.json_text())  # a profile the module reads
    _vesk.print_time(plan(), machine.json_text())


def test_settings_at_either_end_of_a_large_file_are_found_and_layer_time_is_only_noted():
    body = "G1 X1 Y1 E1\n" * 150_000  # 1.8 MB between the header and the settings block
    text = "M204 P900\n" + body + "; travel_speed = 99\n; slowdown_below_layer_time = 5\n"
    machine = _machine.from_gcode(text)
    assert machine.profile["acceleration_mm_s2"] == 900.0 and machine.profile["max_travel_speed_mm_s"] == 99.0
    assert machine.profile["min_layer_time_s"] == DEFAULT_PROFILE["min_layer_time_s"]
    assert any("minimum layer time of 5 s" in n for n in machine.notes)


# --- printability ---------------------------------------------------------------------------

def gcode_job(header="", square=(10, 20), z=0.2, start="", after=""):
    """A one-layer square of extrusion, optionally after a header, a start code and before an end code."""
    a, b = square
    return (f"{header}G90\nM82\nG92 E0\n{start};LAYER:0\n;TYPE:WALL-OUTER\nG0 Z{z} F1800\nG0 X{a} Y{a}\n"
            f"G1 X{b} Y{a} E1\nG1 X{b} Y{b} E2\nG1 X{a} Y{b} E3\nG1 X{a} Y{a} E4\n{after}")


BED_100 = "; bed_shape = 0x0,100x0,100x100,0x100\n; max_print_height = 50\n"
PURGE = "G1 Z0.2\nG1 X5 Y-2 F3000\nG1 X60 Y-2 E5\nG92 E0\n"
# (case, G-code, profile changes, exit, first word, expected check counts)
PRINTABLE_CASES = [
    ("inside the stated bed", gcode_job(BED_100), None, 0, "PRINTABLE", {"extruded_points_off_bed": 0}),
    ("outside the stated bed", gcode_job(BED_100, square=(150, 160)), None, 1, "NOT PRINTABLE",
     {"extruded_points_off_bed": 5}),
    ("no bed stated, inside the default", gcode_job(square=(150, 160)), None, 0, "PRINTABLE", {}),
    ("no bed stated, outside the default", gcode_job(square=(-20, -10)), None, 2, "NOT JUDGED",
     {"extruded_points_off_bed": 5}),
    ("a bed about its centre", gcode_job("; bed_size_x_mm = 200\n; bed_size_y_mm = 200\n", square=(-20, -10)),
     None, 0, "PRINTABLE", {"extruded_points_off_bed": 0}),
    ("a purge line before the first layer", gcode_job(BED_100, start=PURGE), None, 0, "PRINTABLE",
     {"extruded_points_off_bed": 0, "start_code_points_off_bed": 2}),
    ("parking outside the bed", gcode_job(BED_100, after="G0 X-10 Y120\n"), None, 0, "PRINTABLE",
     {"travel_points_off_bed": 1}),
    ("above the stated height", gcode_job(BED_100, z=60), None, 1, "NOT PRINTABLE", {"above_height_points": 5}),
    ("above the default height, not stated", gcode_job(z=250), None, 2, "NOT JUDGED", {"above_height_points": 5}),
    ("below the bed", gcode_job(BED_100, z=-1), None, 1, "NOT PRINTABLE", {"below_bed_points": 5}),
    ("given a profile, the file's bed is not used", gcode_job(BED_100, square=(150, 160)), {}, 0, "PRINTABLE",
     {"extruded_points_off_bed": 0}),
    ("a layer faster than the profile's minimum", gcode_job(BED_100), {"min_layer_time_s": 100}, 1,
     "NOT PRINTABLE", {}),
]


@needs("is_printable")
@pytest.mark.parametrize("case,text,changes,code,word,counts", PRINTABLE_CASES, ids=[c[0] for c in PRINTABLE_CASES])
def test_printability_tells_failures_from_what_is_only_reported(tmp_path, case, text, changes, code, word, counts):
    f = write(tmp_path, "job.gcode", text)
    extra = []
    if changes is not None:
        extra = ["--profile", write(tmp_path, "p.json", json.dumps({**DEFAULT_PROFILE, **changes}))]
    human = cli("printable", f, *extra)
    assert human.returncode == code, human.stdout + human.stderr
    assert first_line(human).startswith(word + "  "), human.stdout
    if code == 2:
        assert_clean_error(human, "cannot judge printability", "--profile")
        return
    out = json.loads(cli("printable", f, *extra, "--json").stdout)
    assert {k: out["checks"][k] for k in counts} == counts
    assert out["printable"] is (code == 0)
    assert out["is_printable"] == json.loads(_vesk.is_printable(_vesk.parse_gcode(text)[0],
                                                                json.dumps(out["machine"]["profile"])))


@needs("is_printable")
@pytest.mark.skipif(not corpus_files(), reason=f"corpus absent ({CORPUS})")
def test_no_corpus_file_fails_the_bed_check_for_a_bed_that_is_not_its_own():
    for f in corpus_files():
        proc = cli("printable", f, "--json")
        if proc.returncode == 2 and "deposits nothing" in proc.stderr:
            continue  # not a print job (a CNC program)
        if proc.returncode == 2:
            # The file states no bed and its material lies outside the default one.
            assert "does not state its bed" in proc.stderr, (f.name, proc.stderr)
            continue
        out = json.loads(proc.stdout)
        assert out["checks"]["extruded_points_off_bed"] == 0, (f.name, out["checks"])
        assert out["checks"]["above_height_points"] == 0, (f.name, out["checks"])
        assert proc.returncode == 0, (f.name, out["failures"])


@needs("print_time", "default_machine_profile")
def test_a_profile_with_speeds_of_zero_or_less_is_used_with_a_warning(tmp_path, files):
    prof = {**DEFAULT_PROFILE, "max_travel_speed_mm_s": 0.0, "acceleration_mm_s2": -1.0}
    p = write(tmp_path, "zero.json", json.dumps(prof))
    proc = cli("time", files["gcode"], "--model", "nominal", "--profile", p)
    assert proc.returncode == 0
    assert "max_travel_speed_mm_s is 0.0: travels take 0 s" in proc.stderr
    assert "acceleration_mm_s2 is -1.0" in proc.stderr and proc.stderr.count("warning:") == 2
    assert "travel 0.00 s" in first_line(proc)


# --- heights audit --------------------------------------------------------------------------

def test_heights_audit_warnings_reach_every_report(monkeypatch, files):
    warning = "extrusion at 3 heights in a file without layer comments"
    monkeypatch.setattr(heights, "audit",
                        lambda text: heights.HeightsAudit(layer_comments=False, warnings=[warning], layers=[]))
    for command in (["verify"], ["stats"], ["time"]):
        proc = cli(command[0], files["gcode"])
        assert proc.returncode == 0, proc.stdout + proc.stderr
        assert f"warning: {warning}" in proc.stdout
        out = json.loads(cli(command[0], files["gcode"], "--json").stdout)
        assert out["heights"]["warnings"] == [warning] and out["heights"]["layer_comments"] is False
    # A plan in JSON has no commanded heights to audit.
    monkeypatch.setattr(heights, "audit", lambda text: pytest.fail("audited a plan"))
    assert "heights" not in json.loads(cli("verify", files["json"], "--json").stdout)


def test_diff_calls_jobs_with_differing_commanded_heights_different(monkeypatch, files):
    monkeypatch.setattr(heights, "compare", lambda a, b: [3, 5])
    proc = cli("diff", files["gcode"], files["gcode"])
    assert proc.returncode == 1
    assert first_line(proc).startswith("DIFFERENT") and "the same material" in first_line(proc)
    assert "commanded extrusion heights differ: 3, 5" in proc.stdout
    out = json.loads(cli("diff", files["gcode"], files["gcode"], "--json").stdout)
    assert out["identical"] is True and out["verdict"] == "DIFFERENT"
    assert out["heights"]["differing_layers"] == [3, 5] and out["heights"]["identical"] is False
    # Only two G-code files are compared by heights.
    monkeypatch.setattr(heights, "compare", lambda a, b: pytest.fail("compared a plan"))
    proc = cli("diff", files["gcode"], files["json"])
    assert proc.returncode == 0 and first_line(proc).startswith("IDENTICAL")


# --- reports --------------------------------------------------------------------------------

def test_a_plan_without_travel_reports_a_travel_distance_of_0(tmp_path):
    f = write(tmp_path, "bead.json", plan((200, [extrude([(0, 0), (5000, 0)])])))
    assert json.loads(_vesk.program_stats(f.read_text()))["travel_distance_um"] == 0.0  # -0.0 from the module
    proc = cli("stats", f, "--json", "--by-role")
    assert '"travel_distance_um": 0.0' in proc.stdout and "-0.0" not in proc.stdout
    human = cli("stats", f)
    row = next(l for l in human.stdout.splitlines() if l.startswith("travel distance"))
    assert "0.000" in row and "-0" not in row


def test_verify_says_why_a_plan_does_not_survive_the_round_trip(tmp_path):
    dot = write(tmp_path, "dot.json", plan((200, [extrude([(0, 0), (5000, 0)]), extrude([(0, 600)], width=0)])))
    proc = cli("verify", dot)
    assert proc.returncode == 1 and first_line(proc).startswith("FAIL")
    assert "layer 0 (z 200 µm), toolpath 1 extrudes at one point" in proc.stdout
    out = json.loads(cli("verify", dot, "--json").stdout)
    assert out["roundtrip_limits"]["count"] == 1
    proc = cli("verify", ROOT / "examples" / "two_beads.json")
    assert proc.returncode == 0 and first_line(proc).startswith("PASS"), proc.stdout


def make_docs():
    found = importlib.util.spec_from_file_location("make_docs", ROOT / "scripts" / "make_docs.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def edited_puzzle(tmp_path_factory, bundled):
    d = tmp_path_factory.mktemp("docs")
    text = bundled.read_text(encoding="utf-8", errors="surrogateescape")
    a, b = d / "puzzle.gcode", d / "puzzle-edited.gcode"
    a.write_text(text, encoding="utf-8", errors="surrogateescape")
    b.write_text(make_docs().edited(text), encoding="utf-8", errors="surrogateescape")
    return a, b


@pytest.mark.parametrize("panels,only_diff", [(16, False), (1, False), (64, True)])
def test_plot_diff_of_all_heights_draws_those_that_differ_first(tmp_path, edited_puzzle, panels, only_diff):
    a, b = edited_puzzle
    report = json.loads(_vesk.diff_gcode(a.read_text(), b.read_text()))
    differing = [d for d in report["layers"] if d["only_in_a"] or d["only_in_b"]]
    assert len(differing) == 2
    out = tmp_path / "all.png"
    extra = ["--only-diff"] if only_diff else []
    proc = cli("plot-diff", a, b, "--layer", "all", "--max-panels", panels, "-o", out, "--json", *extra)
    assert proc.returncode == 0, proc.stderr
    info = json.loads(proc.stdout)
    drawn = info["heights"]
    assert len(drawn) == min(panels, 2 if only_diff else len(report["layers"]))
    assert [d["z_um"] for d in drawn] == sorted(d["z_um"] for d in drawn)
    assert all(d in report["layers"] for d in drawn)
    shown = [d for d in differing if d in drawn]
    assert len(shown) == min(panels, 2)
    assert info["differing_left_out"] == 2 - len(shown)
    assert info["heights_left_out"] == len(report["layers"]) - len(drawn)
    assert sum(d["only_in_a"] for d in drawn) > 0
    assert png_size(out) == (info["width_px"], info["height_px"])
    human = cli("plot-diff", a, b, "--layer", "all", "--max-panels", panels, "-o", out, *extra)
    assert f"{len(shown)} of the 2 heights that differ" in human.stdout


def test_plot_diff_progress_moves_on_a_terminal(tmp_path, edited_puzzle):
    a, b = edited_puzzle
    proc = vesk("plot-diff", a, b, "--layer", "all", "--max-panels", 4, "-o", tmp_path / "p.png",
                FORCE_COLOR="1", TTY_COMPATIBLE="1", TTY_INTERACTIVE="1")
    assert proc.returncode == 0, proc.stderr
    for step in ("rasterising", "1/4", "4/4", "drawing", "writing p.png"):
        assert step in proc.stderr, step


def test_shorten_travel_example_reports_what_stats_would(tmp_path, bundled):
    import subprocess
    import sys

    from vesk_pkg import cli_env

    out = tmp_path / "short.gcode"
    proc = subprocess.run([sys.executable, ROOT / "examples" / "shorten_travel.py", bundled, out, "--steps", "60"],
                          capture_output=True, text=True, env=cli_env())
    assert proc.returncode == 0, proc.stderr
    mm = [float(v.replace(",", "")) for v in re.findall(r"([\d,]+\.\d) mm", proc.stdout)]
    assert len(mm) == 3

    def stats_travel(path):
        return json.loads(cli("stats", path, "--json").stdout)["program_stats"]["travel_distance_um"] / 1000

    assert mm[0] == round(stats_travel(bundled), 1)
    assert mm[2] == round(stats_travel(out), 1)
    assert mm[2] < mm[1]  # the edits shorten the travel of the plan as emitted
    edits = re.search(r"([\d.]+) % shorter than the plan emitted without them", proc.stdout)
    assert edits and float(edits.group(1)) == round(100 * (mm[1] - mm[2]) / mm[1], 1)
    assert "material     identical" in proc.stdout


@needs("default_machine_profile")
def test_profile_of_a_file_is_the_machine_it_states(tmp_path):
    f = write(tmp_path, "mini.gcode", gcode_job(BED_100 + "; travel_speed = 120\n"))
    proc = cli("profile", f)
    assert proc.returncode == 0, proc.stderr
    prof = json.loads(proc.stdout)
    assert prof == _machine.from_gcode(f.read_text()).profile
    assert prof["bed_max_um"] == [100000, 100000] and prof["max_travel_speed_mm_s"] == 120.0
    assert "the file's bed_shape comment" in proc.stderr
    # It reads back as a profile, and the tool then takes nothing from the file.
    p = write(tmp_path, "p.json", proc.stdout)
    out = json.loads(cli("time", f, "--profile", p, "--json").stdout)
    assert out["machine"]["profile"] == prof and out["machine"]["from_file"] == {}
    assert_clean_error(cli("profile", write(tmp_path, "plan.json", plan((200, [extrude([(0, 0), (1, 0)])])))),
                       "states no machine")

# --- fetching once: per-role views from the handle ---------------------------------------------

from hypothesis import given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

from vesk import _plans  # noqa: E402

_KINDS = ("Perimeter", "Infill", "Skin", "Support", "Travel")


@st.composite
def _mixed_plans(draw):
    """Plans with every kind, empty layers, repeated and falling heights, toolpaths of 0 to 3
    points, with and without flow_e (travels too)."""
    layers = []
    for _ in range(draw(st.integers(0, 4))):
        tps = []
        for _ in range(draw(st.integers(0, 5))):
            kind = draw(st.sampled_from(_KINDS))
            pts = draw(st.lists(st.tuples(st.integers(-3000, 3000), st.integers(-3000, 3000)), max_size=3))
            tp = travel(pts) if kind == "Travel" else extrude(pts, width=draw(st.integers(0, 600)), role=kind)
            if draw(st.booleans()):
                tp["flow_e"] = draw(st.floats(-5, 5, allow_nan=False))
            tps.append(tp)
        layers.append((draw(st.integers(-400, 2000)), tps))
    return plan(*layers)


def _by_kind_the_slow_way(text):
    """The per-kind plans and flows as splitting the plan's Python objects gives them."""
    objects = json.loads(text)
    subs = _plans.split_by_kind(objects)
    return ({k: _vesk.Program.from_json(_plans.dumps(v)).to_json() for k, v in subs.items()},
            {k: _plans.flow_of(v) for k, v in subs.items()})


def _assert_views_agree(handle):
    text, features = handle.to_json(), handle.feature_matrix()[2]
    subs, flows = _by_kind_the_slow_way(text)
    cut = _plans.split_text_by_kind(text, features, handle.layer_count())
    assert list(cut) == list(subs)
    assert {k: _vesk.Program.from_json(v).to_json() for k, v in cut.items()} == subs
    fast = _plans.flow_by_kind(features)
    assert list(fast) == list(flows)
    for kind, flow in flows.items():
        # Bit for bit: the sums run in the same order.
        assert (fast[kind].toolpaths, fast[kind].without_flow_e) == (flow.toolpaths, flow.without_flow_e)
        assert math.copysign(1, fast[kind].flow_e_mm) == math.copysign(1, flow.flow_e_mm)
        assert fast[kind].flow_e_mm == flow.flow_e_mm
    layers = json.loads(text)["layers"]
    deposits = any(tp["kind"] != "Travel" and tp["path"]["points"] for layer in layers for tp in layer["toolpaths"])
    assert _plans.deposits_anything(features) is deposits


@settings(max_examples=150, deadline=None)
@given(_mixed_plans())
def test_per_role_views_of_the_handle_equal_splitting_the_plan(text):
    _assert_views_agree(_vesk.Program.from_json(text))


def test_per_role_views_of_real_jobs_equal_splitting_the_plan():
    files = sorted(corpus_files())[:4]
    if not files:
        pytest.skip("corpus absent")
    for path in files:
        text = path.read_text(encoding="utf-8", errors="surrogateescape")
        _assert_views_agree(_vesk.Program.from_gcode(text))


@pytest.mark.parametrize("layout", ["compact", "indented by 4"])
def test_per_role_plans_of_text_in_another_layout_are_still_right(layout):
    # Text that is not the writer's layout (a hand-written plan) is split by parsing it.
    text = plan((200, [extrude([(0, 0), (1000, 0)]), travel([(1000, 0), (0, 600)])]),
                (400, [extrude([(0, 600), (1000, 600)], role="Infill", flow=0.5)]))
    text = text if layout == "compact" else json.dumps(json.loads(text), indent=4)
    handle = _vesk.Program.from_json(text)
    cut = _plans.split_text_by_kind(text, handle.feature_matrix()[2], handle.layer_count())
    assert {k: _vesk.Program.from_json(v).to_json() for k, v in cut.items()} == \
        _by_kind_the_slow_way(handle.to_json())[0]


class _CountingProgram:
    """Stands in for `_vesk.Program` and counts how handles are made."""

    calls: dict[str, int] = {}

    @classmethod
    def from_gcode(cls, *a, **k):
        cls.calls["from_gcode"] = cls.calls.get("from_gcode", 0) + 1
        return _REAL_PROGRAM.from_gcode(*a, **k)

    @classmethod
    def from_json(cls, *a, **k):
        cls.calls["from_json"] = cls.calls.get("from_json", 0) + 1
        return _REAL_PROGRAM.from_json(*a, **k)


_REAL_PROGRAM = _vesk.Program


@pytest.mark.parametrize(
    "args,handles_of_parts",
    [
        (["stats"], False),
        (["stats", "--json"], False),
        (["stats", "--by-role"], True),
        (["time"], False),
        (["time", "--by-role", "--json"], True),
        (["verify"], False),
    ],
)
def test_a_command_parses_the_gcode_once(monkeypatch, files, args, handles_of_parts):
    """One handle of the job is the fetch; only a per-role figure builds more, one per kind."""
    parses = []
    real_parse = _vesk.parse_gcode
    monkeypatch.setattr(_vesk, "parse_gcode", lambda *a, **k: parses.append(1) or real_parse(*a, **k))
    monkeypatch.setattr(_CountingProgram, "calls", {})
    monkeypatch.setattr(_vesk, "Program", _CountingProgram)
    proc = cli(*args, files["gcode"])
    assert proc.returncode == 0, proc.stdout
    assert parses == [] and _CountingProgram.calls.get("from_gcode") == 1
    kinds = len(_plans.split_by_kind(json.loads(files["json"].read_text())))
    assert _CountingProgram.calls.get("from_json", 0) == (kinds if handles_of_parts else 0)
