"""Writes the fuzzers' seed corpora beside this file, one folder per harness.

Small, hand-picked inputs that reach each reader's branches (both record forms, every
kind spelling, each action, each G-code dialect's markers) plus fixed pseudo-random bytes
for the structure-aware harnesses. Rerun after changing a format; the output is stable.
"""
import json
import pathlib
import random

HERE = pathlib.Path(__file__).resolve().parent


def write(harness, name, text):
    d = HERE / harness
    d.mkdir(exist_ok=True)
    (d / name).write_bytes(text if isinstance(text, bytes) else text.encode())


def pt(x, y):
    return {"x": x, "y": y}


SQUARE = [pt(0, 0), pt(2000, 0), pt(2000, 2000), pt(0, 2000), pt(0, 0)]
PLAN = {"layers": [
    {"z_um": 200, "toolpaths": [
        {"kind": {"Extrude": "Perimeter"}, "path": {"points": SQUARE}, "width_um": 400, "flow_e": 0.25},
        {"kind": "Travel", "path": {"points": [pt(0, 0), pt(5000, 5000)]}, "width_um": 0},
        {"kind": {"Extrude": "Infill"}, "path": {"points": [pt(5000, 5000), pt(7000, 5000), pt(7000, 5000)]},
         "width_um": 450},
    ]},
    {"z_um": -5, "toolpaths": []},
    {"z_um": 400, "toolpaths": [
        {"kind": {"Extrude": {"Skin": None}}, "path": {"points": [pt(1, 1)]}, "width_um": -3, "flow_e": None},
        {"kind": {"Travel": None}, "path": {"points": []}, "width_um": 7, "extra": [1, {"a": 2}]},
        {"kind": {"Extrude": "Support"}, "path": {"points": [pt(-9223372036854775808, 9223372036854775807),
                                                             pt(0, 0)]}, "width_um": 2, "flow_e": 2},
    ]},
]}

write("plan_json_fuzz", "object.json", json.dumps(PLAN, indent=2))
write("plan_json_fuzz", "compact.json", json.dumps(PLAN, separators=(",", ":")))
write("plan_json_fuzz", "positional.json",
      '{"layers": [[200, [[{"Extrude": "Perimeter"}, [[[0, 0], [1000, 0], [1000, 1000]]], 400, 1.5],'
      ' ["Travel", {"points": [[0, 0], {"x": 3, "y": 4}]}, 0]]], [300, []]]}')
write("plan_json_fuzz", "empty.json", '{"layers": []}\n\n')
write("plan_json_fuzz", "errors.json", '{"layers": [{"z_um": 200.0, "toolpaths": [], "z_um": 1e2}]}')
write("plan_json_fuzz", "strings.json",
      '{"layers": [], "note": "\\u00e9\\ud83d\\ude00\\n\\t\\"", "n": [-0, 1e400, -1.5E-7, true, false, null]}')
write("plan_json_fuzz", "deep.json", '{"layers": [], "x": ' + "[" * 127 + "]" * 127 + "}")
write("plan_json_fuzz", "toodeep.json", '{"layers": [], "x": ' + "[" * 130 + "]" * 130 + "}")

HI = {"layers": [
    {"z_um": 200, "regions": [
        {"kind": "Perimeter", "boundary": {"outer": {"points": SQUARE}, "holes": []},
         "fills": [{"path": {"points": SQUARE}, "width_um": 400}]},
        {"kind": "Infill", "boundary": {"outer": {"points": SQUARE[:3]}, "holes": [{"points": [pt(5, 5)]}]},
         "fills": [{"path": {"points": [pt(0, 0), pt(0, 0), pt(100, 0)]}, "width_um": 0},
                   {"path": {"points": [pt(9, 9)]}, "width_um": 300}]},
    ]},
    {"z_um": 200, "regions": []},
    {"z_um": 400, "regions": [
        {"kind": "Support", "boundary": {"outer": {"points": []}, "holes": []},
         "fills": [{"path": {"points": [pt(0, 0), pt(-3000, 1000)]}, "width_um": 500}]},
        {"kind": "Skin", "boundary": {"outer": {"points": []}, "holes": []}, "fills": []},
    ]},
]}
write("hi_json_fuzz", "object.json", json.dumps(HI, indent=2))
write("hi_json_fuzz", "positional.json",
      '{"layers": [[200, [["Skin", [[[[0, 0], [10, 0]]], []], [[[[[0, 0], [1000, 0]]], 400]]]]]]}')
write("hi_json_fuzz", "lowlevel.json", json.dumps(PLAN))

ACTIONS = [
    {"ReversePath": {"layer": 0, "toolpath": 0}},
    {"SwapToolpaths": {"layer": 0, "a": 0, "b": 1}},
    {"PermuteToolpaths": {"layer": 0, "perm": [2, 0, 1]}},
    {"SplitSegment": {"layer": 0, "toolpath": 1, "segment": 3, "t_permille": 500}},
    {"MergeCollinear": {"layer": 0, "toolpath": 1}},
    {"RelocateSeam": {"layer": 0, "toolpath": 0, "vertex": 2}},
]
for a in ACTIONS:
    write("action_json_fuzz", next(iter(a)) + ".json", json.dumps(a, indent=2))
write("action_json_fuzz", "positional.json", '{"SplitSegment": [0, 1, 1, 999]}')
write("action_json_fuzz", "bad.json", '{"SplitSegment": {"layer": 0, "toolpath": 0, "segment": 0, "t_permille": 1001}}')

GCODE = {
    "dialect_a.gcode": ";LAYER_CHANGE\n;Z:0.2\n;HEIGHT:0.2\n;TYPE:External perimeter\n;WIDTH:0.45\n"
                       "G1 X10 Y10 E0.5 F1800\nG1 X20 Y10 E1.0\n;TYPE:Solid infill\nG1 X20 Y20 E1.5\n"
                       "G0 X0 Y0\n;LAYER_CHANGE\n;Z:0.4\nG1 Z0.4\nG1 X5 Y5 E2\n",
    "dialect_b.gcode": ";LAYER:0\nM82\nG92 E0\n;TYPE:WALL-OUTER\nG0 F3000 X10 Y10 Z0.3\n"
                       "G1 F1200 X30 Y10 E1.2\nG1 X30 Y30 E2.4\n;TYPE:FILL\nG1 X10 Y30 E3.6\n;LAYER:1\n"
                       "G0 Z0.6\nG1 X20 Y20 E4\n",
    "dialect_c.gcode": "; CHANGE_LAYER\n; Z_HEIGHT: 0.2\n; LAYER_HEIGHT: 0.2\n; FEATURE: Outer wall\n"
                       "; LINE_WIDTH: 0.42\nM83\nG1 X1 Y1 E.1\nG1 X2 Y1 E.1\n; FEATURE: Internal infill\n"
                       "G1 X2 Y2 E.1\n",
    "arcs.gcode": "G21\nG90\nM83\n;LAYER_CHANGE\n;Z:0.2\nG1 Z0.2\nG1 X0 Y0\n"
                  "G2 X10 Y0 I5 J0 E1\nG3 X0 Y0 R5 E1\nG2 X0 Y0 I5 J5 E2\nG3 X1 Y1 R-0.5 E.3\n",
    "modes.gcode": "N10 G20*52\nG91\nG1 X1 Y1 E0.1 (inch, relative)\nG90\nG21\nM200 D1.75\n"
                   "G92 X0 Y0 E0\nG1 X1e3 Y-2 E+0.5\nG1 X.5 Y-.5 E-1\n\xa0G1 X3 Y3 E1\nG4 P100\nM104 S200\n",
    "simplify.gcode": "; layer 1, Z = 0.3\n; feature outer perimeter\n; tool H0.3 W0.5\nG1 X1 Y1 E1\n"
                      "; layer 2, Z = 0.6\n; feature solid layer\nG1 X2 Y2 E2\n; BEGIN_LAYER_OBJECT z=0.9\n"
                      "; 'Outer Perimeter Path'\nG1 X3 Y3 E3\n",
    "crlf.gcode": ";LAYER:0\r\n;TYPE:SKIN\r\nG1 X1 Y1 E1\r\nG1 X2 Y2 E2 ; comment\r\n",
}
for name, text in GCODE.items():
    write("gcode_fuzz", name, text.encode("utf-8", "surrogateescape"))
data = HERE.parents[2] / "tests" / "data"
for f in sorted(data.glob("*.gcode")):
    lines = f.read_text(errors="surrogateescape").splitlines(keepends=True)
    for k in range(0, len(lines), max(40, len(lines) // 8))[:8]:
        write("gcode_fuzz", f"{f.stem}-{k}.gcode", "".join(lines[k:k + 40]).encode("utf-8", "surrogateescape"))

PROFILE = {"max_print_speed_mm_s": 60.0, "max_travel_speed_mm_s": 150.0, "acceleration_mm_s2": 1500.0,
           "junction_deviation_mm": 0.05, "min_layer_time_s": 0.0, "bed_min_um": [0, 0],
           "bed_max_um": [200000, 200000], "max_z_um": 200000}
write("profile_fuzz", "default.json", json.dumps(PROFILE, indent=2))
write("profile_fuzz", "compact.json", json.dumps(PROFILE, separators=(",", ":")))
write("profile_fuzz", "odd.json", json.dumps(
    {"note": [1, {"a": None}], **PROFILE, "max_print_speed_mm_s": -0.0, "acceleration_mm_s2": 5e-324,
     "junction_deviation_mm": 1.7976931348623157e308, "min_layer_time_s": 12, "bed_min_um": [-9223372036854775808, 0],
     "bed_max_um": [9223372036854775807, 1], "max_z_um": -1}))
write("profile_fuzz", "missing.json", json.dumps({k: v for k, v in PROFILE.items() if k != "max_z_um"}))
write("profile_fuzz", "duplicate.json", json.dumps(PROFILE)[:-1] + ', "max_z_um": 3}')
write("profile_fuzz", "badpair.json", json.dumps({**PROFILE, "bed_min_um": [0, 0, 0]}))
write("profile_fuzz", "badnumber.json", json.dumps(PROFILE).replace("1500.0", "1e400"))

ARTIFACT = {"schema_version": 1, "kind": "vesk.lo.program", "program": PLAN}
write("artifact_fuzz", "object.json", json.dumps(ARTIFACT, indent=2))
write("artifact_fuzz", "positional.json", json.dumps([1, "vesk.lo.program", PLAN]))
write("artifact_fuzz", "reordered.json", json.dumps({"program": {"layers": []}, "note": 0, "kind": "vesk.lo.program",
                                                   "schema_version": 1}))
write("artifact_fuzz", "repeated.json", '{"schema_version": 1, "kind": "vesk.lo.program", "program": '
      '{"layers": [[0, []]], "layers": [{"z_um": 200, "toolpaths": [["Travel", [[[0, 0], [1, 1]]], 0]],'
      ' "z_um": 300}]}}')
# Plan text alone (byte 0x01, then the plan): the harness wraps it in an envelope and
# compares the repeated-key path with its generic oracle.
write("artifact_fuzz", "plan-repeats.bin", b"\x01" + json.dumps(PLAN).replace(
    '"z_um": 200,', '"z_um": "x", "toolpaths": 3, "z_um": 200,').replace(
    '"width_um": 450', '"width_um": 450, "extra": {"a": 1, "a": [2]}, "width_um": 451').encode())
write("artifact_fuzz", "plan-repeats-bad.bin", b'\x01{"layers": [], "layers": [[1, []], [2.5, []]], "layers": 7}')
write("artifact_fuzz", "plan-kind-repeats.bin",
      b'\x01[[[0, [[{"Extrude": "Skin", "Extrude": {"Infill": null, "Infill": null}}, [[[1, 2]]], 3],'
      b' [{"Travel": null, "Travel": null}, {"points": [], "points": [{"x": 1, "x": 2, "y": 3}]}, 0]]]]]')
write("artifact_fuzz", "plan-escaped-keys.bin",
      b'\x01{"lay\\u0065rs": [], "layers": [{"z_\\u0075m": 1, "z_um": 2, "toolpaths": []}]}')
write("artifact_fuzz", "version.json", json.dumps({**ARTIFACT, "schema_version": 2}))
write("artifact_fuzz", "wrongkind.json", json.dumps({**ARTIFACT, "kind": "vesk.hi.program"}))
write("artifact_fuzz", "badplan.json", json.dumps({**ARTIFACT, "program": {"layers": [{"z_um": "x"}]}}))

rng = random.Random(20240611)
for harness in ("forms_fuzz", "roundtrip_fuzz"):
    for k in range(12):
        write(harness, f"random-{k}", bytes(rng.randrange(256) for _ in range(rng.choice((16, 64, 256, 1024)))))
rng = random.Random(20240612)
for harness in ("artifact_roundtrip_fuzz", "distance_fuzz"):
    for k in range(8):
        write(harness, f"random-{k}", bytes(rng.randrange(256) for _ in range(rng.choice((16, 64, 256)))))
