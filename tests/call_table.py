"""Good and bad calls of every module function and Program method.

Shared by the process tests (fork, spawn, threads) and by scripts/leakcheck.py, which
repeats each call many times. Each entry names a function and gives argument builders:
a builder is called with the module and returns the positional arguments, so inputs that
come from other functions (a machine profile, a voxel set, an artifact) are built only when
those functions exist. A function the module registers but this table lacks is reported as
not covered by `plan_calls`, never silently skipped.

A bad call lists the exception it must raise; good calls must return without raising.
"""
import json

RES = 200


def _pt(x, y):
    return {"x": x, "y": y}


_SQ = [_pt(0, 0), _pt(2000, 0), _pt(2000, 2000), _pt(0, 2000), _pt(0, 0)]
PLAN = json.dumps({"layers": [
    {"z_um": 200, "toolpaths": [
        {"kind": {"Extrude": "Perimeter"}, "path": {"points": _SQ}, "width_um": 400, "flow_e": 0.4},
        {"kind": "Travel", "path": {"points": [_pt(0, 0), _pt(5000, 5000)]}, "width_um": 0},
        {"kind": {"Extrude": "Infill"}, "path": {"points": [_pt(5000, 5000), _pt(6000, 5000), _pt(7000, 5000)]},
         "width_um": 400},
    ]},
    {"z_um": 400, "toolpaths": [
        {"kind": {"Extrude": "Perimeter"}, "path": {"points": _SQ}, "width_um": 400},
    ]},
]})
# The same material with the second layer's square started elsewhere and reversed.
PLAN_B = json.dumps({"layers": [
    json.loads(PLAN)["layers"][0],
    {"z_um": 400, "toolpaths": [
        {"kind": {"Extrude": "Perimeter"}, "path": {"points": list(reversed(_SQ))}, "width_um": 400},
    ]},
]})
GCODE = (";LAYER_CHANGE\n;Z:0.2\nG1 Z0.2 F600\n;TYPE:External perimeter\n;WIDTH:0.45\nM83\n"
         "G1 X0 Y0 F1800\nG1 X10 Y0 E0.5\nG1 X10 Y10 E0.5\nG0 X20 Y20\nG2 X30 Y20 I5 J0 E0.4\n"
         ";LAYER_CHANGE\n;Z:0.4\nG1 Z0.4\nG1 X0 Y0 E0.5\n")
ACTION = json.dumps({"ReversePath": {"layer": 0, "toolpath": 0}})

BAD_JSON = '{"layers": [{"z_um": 200.0, "toolpaths": []}]}'
NOT_JSON = "{"
# Valid JSON of the wrong shape: a high-level reader given a low-level plan and back.
WRONG_SHAPE = '{"layers": [{"z_um": 1, "regions": []}]}'


def _hi(m):
    return m.demo_square_json()


def _voxels(m):
    return m.voxelize(PLAN, RES)


def _profile(m):
    return m.default_machine_profile()


def _artifact(m):
    return m.export_versioned(PLAN)


# name -> list of builders of good positional arguments
GOOD = {
    "program_to_gcode": [lambda m: (_hi(m),)],
    "lower_to_json": [lambda m: (_hi(m),)],
    "check_self_lowering_sound": [lambda m: (_hi(m), RES)],
    "demo_square_json": [lambda m: ()],
    "parse_gcode": [lambda m: (GCODE,), lambda m: ("garbage \x00 G1 X\n",)],
    "verify_gcode": [lambda m: (GCODE, RES)],
    "verify_roundtrip": [lambda m: (PLAN, RES)],
    "diff_gcode": [lambda m: (GCODE, GCODE, RES)],
    "diff_programs": [lambda m: (PLAN, PLAN_B, RES)],
    "graded_diff": [lambda m: (PLAN, PLAN_B, RES)],
    "graded_diff_gcode": [lambda m: (GCODE, GCODE, RES)],
    "rotate_z": [lambda m: (PLAN, 0.5)],
    "voxelize": [lambda m: (PLAN, RES, None), lambda m: (PLAN, RES, 200)],
    "rot_x90": [lambda m: (_voxels(m),)],
    "rot_y90": [lambda m: (_voxels(m),)],
    "rot_z90": [lambda m: (_voxels(m),)],
    "rotate_bounds": [lambda m: (_voxels(m), 0.3, True)],
    "compare_rotated": [lambda m: (_voxels(m), _voxels(m), 0.3, False)],
    "occupancy": [lambda m: (PLAN, RES)],
    "program_stats": [lambda m: (PLAN,)],
    "deposit_stats": [lambda m: (PLAN, RES)],
    "travel_collisions": [lambda m: (PLAN, RES)],
    "volume_stats": [lambda m: (PLAN, RES, None)],
    "denote_flow": [lambda m: (PLAN, RES)],
    "flow_stats": [lambda m: (PLAN,)],
    "e_conserved": [lambda m: (PLAN, PLAN_B, 1e-6)],
    "legal_actions": [lambda m: (PLAN,)],
    "apply_action": [lambda m: (PLAN, ACTION)],
    "print_time": [lambda m: (PLAN, None), lambda m: (PLAN, _profile(m))],
    "is_printable": [lambda m: (PLAN, None, RES)],
    "default_machine_profile": [lambda m: ()],
    "preserves_within": [lambda m: (PLAN, PLAN_B, 100.0, RES)],
    "verify_batch": [lambda m: ([PLAN, PLAN_B], PLAN, RES)],
    "canonical_hash": [lambda m: (PLAN,)],
    "material_fingerprint": [lambda m: (PLAN, RES)],
    "feature_matrix": [lambda m: (PLAN,)],
    "occupancy_grid": [lambda m: (PLAN, 0, RES)],
    "travel_graph": [lambda m: (PLAN,)],
    "feature_columns": [lambda m: ()],
    "export_versioned": [lambda m: (PLAN,)],
    "import_versioned": [lambda m: (_artifact(m),)],
    "demo_square_gcode": [lambda m: (), lambda m: (5.0, 0.3)],
    "demo_self_lowering_sound": [lambda m: ()],
    "demo_travel_order": [lambda m: (RES,)],
    "version": [lambda m: ()],
}

_LO = [lambda m: (BAD_JSON,), lambda m: (NOT_JSON,), lambda m: (123,)]
_LO_R = [lambda m: (BAD_JSON, RES), lambda m: (NOT_JSON, RES), lambda m: (PLAN, "200")]
_HI = [lambda m: (PLAN,), lambda m: (NOT_JSON,)]
_VOX = [lambda m: ("[[1, 2]]",), lambda m: (NOT_JSON,)]

# name -> list of (builder, exception type or tuple of them)
BAD = {
    "program_to_gcode": [(b, ValueError) for b in _HI],
    "lower_to_json": [(b, ValueError) for b in _HI],
    "check_self_lowering_sound": [(lambda m: (PLAN, RES), ValueError)],
    "demo_square_json": [(lambda m: (1,), TypeError)],
    "parse_gcode": [(lambda m: (b"G1",), TypeError)],
    "verify_gcode": [(lambda m: (GCODE, 2**64), OverflowError)],
    "verify_roundtrip": [(b, (ValueError, TypeError)) for b in _LO_R],
    "diff_gcode": [(lambda m: (GCODE, None, RES), TypeError)],
    "diff_programs": [(lambda m: (PLAN, BAD_JSON, RES), ValueError), (lambda m: (NOT_JSON, PLAN), ValueError)],
    "graded_diff": [(lambda m: (PLAN, BAD_JSON, RES), ValueError)],
    "graded_diff_gcode": [(lambda m: (GCODE, GCODE, -(2**63) - 1), OverflowError)],
    "rotate_z": [(lambda m: (BAD_JSON, 0.5), ValueError), (lambda m: (PLAN, "x"), TypeError)],
    "voxelize": [(lambda m: (BAD_JSON, RES, None), ValueError), (lambda m: (PLAN, RES, "1"), TypeError)],
    "rot_x90": [(b, ValueError) for b in _VOX],
    "rot_y90": [(b, ValueError) for b in _VOX],
    "rot_z90": [(b, ValueError) for b in _VOX],
    "rotate_bounds": [(lambda m: ("[[1, 2]]", 0.3, True), ValueError)],
    "compare_rotated": [(lambda m: (_voxels(m), NOT_JSON, 0.3, True), ValueError)],
    "occupancy": [(b, (ValueError, TypeError)) for b in _LO_R],
    "program_stats": [(b, (ValueError, TypeError)) for b in _LO],
    "deposit_stats": [(b, (ValueError, TypeError)) for b in _LO_R],
    "travel_collisions": [(b, (ValueError, TypeError)) for b in _LO_R],
    "volume_stats": [(lambda m: (BAD_JSON, RES, None), ValueError)],
    "denote_flow": [(b, (ValueError, TypeError)) for b in _LO_R],
    "flow_stats": [(b, (ValueError, TypeError)) for b in _LO],
    "e_conserved": [(lambda m: (PLAN, NOT_JSON, 1e-6), ValueError)],
    "legal_actions": [(b, (ValueError, TypeError)) for b in _LO],
    "apply_action": [
        (lambda m: (PLAN, NOT_JSON), ValueError),
        (lambda m: (PLAN, json.dumps({"ReversePath": {"layer": 9, "toolpath": 0}})), ValueError),
        (lambda m: (BAD_JSON, ACTION), ValueError),
    ],
    "print_time": [(lambda m: (PLAN, NOT_JSON), ValueError), (lambda m: (BAD_JSON, None), ValueError)],
    "is_printable": [(lambda m: (PLAN, "{}", RES), ValueError)],
    "default_machine_profile": [(lambda m: (None,), TypeError)],
    "preserves_within": [(lambda m: (PLAN, NOT_JSON, 1.0, RES), ValueError)],
    "verify_batch": [
        (lambda m: ([PLAN, NOT_JSON], PLAN, RES), ValueError),
        (lambda m: ([PLAN], NOT_JSON, RES), ValueError),
        (lambda m: (PLAN, PLAN, RES), TypeError),
    ],
    "canonical_hash": [(b, (ValueError, TypeError)) for b in _LO],
    "material_fingerprint": [(b, (ValueError, TypeError)) for b in _LO_R],
    "feature_matrix": [(b, (ValueError, TypeError)) for b in _LO],
    "occupancy_grid": [(lambda m: (PLAN, 7, RES), ValueError), (lambda m: (PLAN, -1, RES), OverflowError)],
    "travel_graph": [(b, (ValueError, TypeError)) for b in _LO],
    "feature_columns": [(lambda m: (1,), TypeError)],
    "export_versioned": [(b, (ValueError, TypeError)) for b in _LO],
    "import_versioned": [(lambda m: (PLAN,), ValueError), (lambda m: (NOT_JSON,), ValueError)],
    "demo_square_gcode": [(lambda m: ("1",), TypeError)],
    "demo_self_lowering_sound": [(lambda m: (1.0, 1.0, "r"), TypeError)],
    "demo_travel_order": [(lambda m: (2**63,), OverflowError)],
    "version": [(lambda m: (1,), TypeError)],
}

# Program methods: name -> builders taking (module, handle) and returning the arguments.
# Methods that edit the plan run on a copy, so that repeated calls stay on a fixed plan.
METHOD_GOOD = {
    "from_json": [lambda m, h: (PLAN, RES)],
    "from_gcode": [lambda m, h: (GCODE, RES)],
    "to_json": [lambda m, h: ()],
    "copy": [lambda m, h: ()],
    "set_resolution": [lambda m, h: (100,)],
    "layer_count": [lambda m, h: ()],
    "toolpath_count": [lambda m, h: (0,)],
    "legal_actions": [lambda m, h: ()],
    "action_count": [lambda m, h: ()],
    "action": [lambda m, h: (0,)],
    "apply": [lambda m, h: (ACTION,)],
    "apply_index": [lambda m, h: (0,)],
    "apply_sampled": [lambda m, h: (12345,)],
    "mark_dirty": [lambda m, h: (0,)],
    "occupancy": [lambda m, h: ()],
    "stats": [lambda m, h: ()],
    "flow_stats": [lambda m, h: ()],
    "canonical_hash": [lambda m, h: ()],
    "fingerprint": [lambda m, h: ()],
    "same_material": [lambda m, h: (m.Program.from_json(PLAN_B),)],
    "travel_distance_um": [lambda m, h: ()],
    "print_time_s": [lambda m, h: (), lambda m, h: (_profile(m),)],
    "print_time": [lambda m, h: (None,)],
    "printability": [lambda m, h: (None, RES)],
    "iou_to": [lambda m, h: (m.Program.from_json(PLAN_B), RES)],
    "graded_to": [lambda m, h: (m.Program.from_json(PLAN_B), RES)],
    "preserves_within": [lambda m, h: (h, 0.0), lambda m, h: (m.Program.from_json(PLAN_B), 500.0, RES)],
    "e_conserved": [lambda m, h: (m.Program.from_json(PLAN_B), 1e-6)],
    "feature_matrix": [lambda m, h: ()],
    "occupancy_grid": [lambda m, h: (0,)],
    "travel_graph": [lambda m, h: ()],
    "to_gcode": [lambda m, h: ()],
}
METHOD_BAD = {
    "from_json": [(lambda m, h: (BAD_JSON, RES), ValueError), (lambda m, h: (PLAN, 2**63), OverflowError)],
    "from_gcode": [(lambda m, h: (None,), TypeError)],
    "to_json": [(lambda m, h: (1,), TypeError)],
    "copy": [(lambda m, h: (1,), TypeError)],
    "set_resolution": [(lambda m, h: ("1",), TypeError)],
    "layer_count": [(lambda m, h: (1,), TypeError)],
    "toolpath_count": [(lambda m, h: (99,), ValueError), (lambda m, h: (-1,), OverflowError)],
    "legal_actions": [(lambda m, h: (1,), TypeError)],
    "action_count": [(lambda m, h: (1,), TypeError)],
    "action": [(lambda m, h: (10**9,), ValueError)],
    "apply": [(lambda m, h: (NOT_JSON,), ValueError),
              (lambda m, h: (json.dumps({"SwapToolpaths": {"layer": 0, "a": 0, "b": 9}}),), ValueError)],
    "apply_index": [(lambda m, h: (10**9,), ValueError)],
    "apply_sampled": [(lambda m, h: (-1,), OverflowError)],
    "mark_dirty": [(lambda m, h: ("0",), TypeError)],
    "occupancy": [(lambda m, h: (1,), TypeError)],
    "stats": [(lambda m, h: (1,), TypeError)],
    "flow_stats": [(lambda m, h: (1,), TypeError)],
    "canonical_hash": [(lambda m, h: (1,), TypeError)],
    "print_time_s": [(lambda m, h: (NOT_JSON,), ValueError), (lambda m, h: (1,), TypeError)],
    "print_time": [(lambda m, h: ("{}",), ValueError)],
    "printability": [(lambda m, h: (None, 2**63), OverflowError), (lambda m, h: (NOT_JSON,), ValueError)],
    "graded_to": [(lambda m, h: (PLAN,), TypeError)],
    "preserves_within": [(lambda m, h: (h, "x"), TypeError)],
    "e_conserved": [(lambda m, h: (None,), TypeError)],
    "feature_matrix": [(lambda m, h: (1,), TypeError)],
    "occupancy_grid": [(lambda m, h: (10**6,), ValueError), (lambda m, h: (-1,), OverflowError)],
    "travel_graph": [(lambda m, h: (1,), TypeError)],
    "fingerprint": [(lambda m, h: (1,), TypeError)],
    "same_material": [(lambda m, h: (h,), RuntimeError), (lambda m, h: (PLAN,), TypeError)],
    "travel_distance_um": [(lambda m, h: (1,), TypeError)],
    "iou_to": [(lambda m, h: (None,), TypeError)],
    "to_gcode": [(lambda m, h: (1,), TypeError)],
}
EDITING_METHODS = {"apply", "apply_index", "apply_sampled", "mark_dirty", "set_resolution"}


def registered_functions(m):
    return [k for k, v in vars(m).items() if callable(v) and not k.startswith("_") and k != "Program"]


def program_methods(m):
    return [k for k, v in vars(m.Program).items() if callable(v) and not k.startswith("_")]


def plan_calls(m, bad=True):
    """Every call the table holds for what `m` registers: (label, callable, expected)
    triples, expected None for a good call; plus the names that are not covered."""
    calls, uncovered = [], []
    for name in registered_functions(m):
        fn = getattr(m, name)
        if name not in GOOD:
            uncovered.append(name)
            continue
        try:
            for k, build in enumerate(GOOD[name]):
                calls.append((f"{name}#{k}", _bind(fn, build, m), None))
            for k, (build, exc) in enumerate(BAD.get(name, []) if bad else []):
                calls.append((f"{name}!{k}", _bind(fn, build, m), exc))
        except Exception as e:  # noqa: BLE001 - its inputs need a function not built yet
            uncovered.append(f"{name} (inputs unavailable: {type(e).__name__}: {e})")
    base = m.Program.from_json(PLAN)
    for name in program_methods(m):
        if name not in METHOD_GOOD:
            uncovered.append(f"Program.{name}")
            continue
        for k, build in enumerate(METHOD_GOOD[name]):
            calls.append((f"Program.{name}#{k}", _bind_method(m, base, name, build), None))
        for k, (build, exc) in enumerate(METHOD_BAD.get(name, []) if bad else []):
            calls.append((f"Program.{name}!{k}", _bind_method(m, base, name, build), exc))
    return calls, uncovered


def _bind(fn, build, m):
    args = build(m)
    return lambda: fn(*args)


def _bind_method(m, base, name, build):
    if name in ("from_json", "from_gcode"):
        args = build(m, base)
        return lambda: getattr(m.Program, name)(*args)
    h = base.copy() if name in EDITING_METHODS else base
    args = build(m, h)
    if name in EDITING_METHODS:
        # Edits run on a fresh copy each time, so the plan never drifts.
        return lambda: getattr(h.copy(), name)(*args)
    return lambda: getattr(h, name)(*args)


def run(call):
    """Runs one planned call; returns its result, or raises AssertionError on a mismatch."""
    label, fn, exc = call
    if exc is None:
        return fn()
    try:
        fn()
    except exc:
        return None
    raise AssertionError(f"{label}: expected {exc}")


def all_results(m=None):
    """(label, repr of the result) of every good call, for comparing processes."""
    if m is None:
        import _vesk as m
    calls, _ = plan_calls(m, bad=False)
    return [(label, repr(run((label, fn, exc)))) for label, fn, exc in calls]
