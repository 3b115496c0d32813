import json
import math

import pytest

import _vesk
from conftest import CORPUS, corpus_files, extrude, plan, travel
from vesk_pkg import BUNDLED, assert_clean_error, needs, vesk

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
    p.write_text(text)
    return p


def first_line(proc):
    return proc.stdout.splitlines()[0]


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


@pytest.mark.parametrize(
    "command,function,extra",
    [
        ("verify", "verify_gcode", []),
        ("time", "print_time", []),
        ("printable", "is_printable", []),
        ("stats", "program_stats", []),
        ("profile", "default_machine_profile", []),
    ],
)
def test_a_function_missing_from_the_build_is_reported_not_raised(bundled, command, function, extra):
    args = [] if command == "profile" else [bundled, *extra]
    proc = vesk(command, *args, prelude=f"import _vesk\nif hasattr(_vesk, {function!r}): delattr(_vesk, {function!r})")
    assert_clean_error(proc, f"has no {function}()")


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
    assert json.loads(proc.stdout) == json.loads(_vesk.diff_gcode(body.decode("utf-8", "surrogateescape"),
                                                                  body.decode("utf-8", "surrogateescape")))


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
    assert proc.stdout.rstrip("\n") == _vesk.diff_gcode(files["gcode"].read_text(), files["gcode"].read_text(), 400)


def test_diff_different_exits_1_and_lists_the_heights(files):
    proc = vesk("diff", files["gcode"], files["edited"])
    assert proc.returncode == 1, proc.stderr
    assert first_line(proc).startswith("DIFFERENT")
    report = json.loads(vesk("diff", files["gcode"], files["edited"], "--json").stdout)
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
    out = vesk("verify", files["gcode"], "--json", "-r", "300").stdout.rstrip("\n")
    assert out == _vesk.verify_gcode(files["gcode"].read_text(errors="surrogateescape"), 300)


@needs("verify_gcode", "verify_roundtrip")
def test_verify_roundtrip_option_adds_both_reports(files):
    proc = vesk("verify", files["gcode"], "--roundtrip", "--json")
    assert proc.returncode == 0, proc.stderr
    both = json.loads(proc.stdout)
    assert set(both) == {"verify_gcode", "verify_roundtrip"}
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
def test_time_json_is_the_report(files, bundled_plan):
    proc = vesk("time", files["gcode"], "--json")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.rstrip("\n") == _vesk.print_time(bundled_plan)
    human = vesk("time", files["gcode"], "--layers")
    assert " s " in first_line(human) or first_line(human).split()[1] in ("s", "min", "h")
    assert "Per layer" in human.stdout


@needs("print_time")
def test_time_by_role_sums_to_the_totals(files, bundled_plan):
    proc = vesk("time", files["gcode"], "--by-role", "--json")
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
    out = json.loads(vesk("time", files["gcode"], "--profile", slow, "--json").stdout)
    assert out == json.loads(_vesk.print_time(bundled_plan, slow.read_text()))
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
def test_printable_verdict_and_exit_status(tmp_path, files, bundled_plan):
    proc = vesk("printable", files["gcode"], "--json")
    report = json.loads(proc.stdout)
    assert proc.stdout.rstrip("\n") == _vesk.is_printable(bundled_plan)
    assert proc.returncode == (0 if report["printable"] else 1)
    prof = json.loads(_vesk.default_machine_profile())
    prof["bed_max_um"] = [1000, 1000]
    tiny = write(tmp_path, "tiny.json", json.dumps(prof))
    proc = vesk("printable", files["gcode"], "--profile", tiny)
    assert proc.returncode == 1
    assert first_line(proc).startswith("NOT PRINTABLE") and "outside the printable volume" in first_line(proc)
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
    t = json.loads(_vesk.print_time(bundled_plan))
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
