"""The module frame: registration, signatures, argument binding and conversion, prefixes."""
import inspect
import pickle
import subprocess
import sys

import pytest

import _vesk

# Every function of the module in registration order, with its text signature.
TABLE = [
    ("program_to_gcode", "(hi_program_json)"),
    ("lower_to_json", "(hi_program_json)"),
    ("check_self_lowering_sound", "(hi_program_json, resolution_um=200)"),
    ("demo_square_json", "()"),
    ("parse_gcode", "(gcode)"),
    ("verify_gcode", "(gcode, resolution_um=200)"),
    ("verify_roundtrip", "(lo_program_json, resolution_um=200)"),
    ("diff_gcode", "(a, b, resolution_um=200)"),
    ("diff_programs", "(a_json, b_json, resolution_um=200)"),
    ("graded_diff", "(a_json, b_json, resolution_um=200)"),
    ("graded_diff_gcode", "(a, b, resolution_um=200)"),
    ("rotate_z", "(lo_program_json, radians)"),
    ("voxelize", "(lo_program_json, resolution_um=200, layer_height_um=None)"),
    ("rot_x90", "(voxels_json)"),
    ("rot_y90", "(voxels_json)"),
    ("rot_z90", "(voxels_json)"),
    ("rotate_bounds", "(voxels_json, radians, axis_x=True)"),
    ("compare_rotated", "(a_voxels_json, b_voxels_json, radians, axis_x=True)"),
    ("occupancy", "(program_json, resolution_um=200)"),
    ("program_stats", "(program_json)"),
    ("deposit_stats", "(program_json, resolution_um=200)"),
    ("travel_collisions", "(program_json, resolution_um=200)"),
    ("volume_stats", "(program_json, resolution_um=200, layer_height_um=None)"),
    ("denote_flow", "(program_json, resolution_um=200)"),
    ("flow_stats", "(program_json)"),
    ("e_conserved", "(a_json, b_json, tolerance_mm=1e-06)"),
    ("legal_actions", "(program_json)"),
    ("apply_action", "(program_json, action_json)"),
    ("print_time", "(program_json, profile_json=None)"),
    ("is_printable", "(program_json, profile_json=None, resolution_um=200)"),
    ("default_machine_profile", "()"),
    ("preserves_within", "(a_json, b_json, epsilon_um, resolution_um=200)"),
    ("verify_batch", "(candidates_json, reference_json, resolution_um=200)"),
    ("canonical_hash", "(program_json)"),
    ("material_fingerprint", "(program_json, resolution_um=200)"),
    ("feature_matrix", "(program_json)"),
    ("occupancy_grid", "(program_json, layer, resolution_um=200)"),
    ("travel_graph", "(program_json)"),
    ("feature_columns", "()"),
    ("export_versioned", "(lo_program_json)"),
    ("import_versioned", "(versioned_json)"),
    ("Program", None),
    ("demo_square_gcode", "(side_mm=20.0, z_mm=0.2)"),
    ("demo_self_lowering_sound", "(side_mm=20.0, z_mm=0.2, resolution_um=200)"),
    ("demo_travel_order", "(resolution_um=200)"),
    ("version", "()"),
]
NAMES = [n for n, _ in TABLE]
REGISTERED = [n for n in NAMES if hasattr(_vesk, n)]
LO_PREFIX = ("expected a LOW-LEVEL program JSON (layers of toolpaths, e.g. from lower_to_json() "
             "or parse_gcode()); ")
EMPTY = '{"layers": []}'


def test_version():
    assert _vesk.version() == "0.10.0"


def test_module_attributes_are_the_table_in_order():
    public = [k for k in vars(_vesk) if not k.startswith("__")]
    assert public == NAMES  # all of them, nothing else, in registration order
    assert len([n for n in NAMES if n != "Program"]) == 45
    assert _vesk.__doc__ == ""
    assert {"version", "occupancy", "Program"} <= set(public)


def test_program_type_name_is_unqualified():
    P = _vesk.Program
    assert (P.__qualname__, P.__name__) == ("Program", "Program")
    assert P.from_json.__qualname__ == "Program.from_json"
    with pytest.raises(TypeError, match=r"^cannot create 'Program' instances$"):
        P()
    # A handle owns native state: it refuses pickling instead of losing its plan.
    with pytest.raises(TypeError, match=r"^cannot pickle 'Program' object$"):
        pickle.dumps(P.from_json(EMPTY))


def test_import_raises_no_warning_even_when_warnings_are_errors():
    # The unqualified type name draws a DeprecationWarning from CPython; a suite run with
    # -W error must still import the module, and the caller's filters must come back intact.
    code = ("import warnings; before = list(warnings.filters); import _vesk, vesk; "
            "assert warnings.filters == before; print(repr(_vesk.Program))")
    out = subprocess.run([sys.executable, "-W", "error", "-c", code], capture_output=True, text=True)
    assert (out.returncode, out.stderr, out.stdout) == (0, "", "<class 'Program'>\n")


@pytest.mark.parametrize("name,sig", [r for r in TABLE if r[1] and hasattr(_vesk, r[0])])
def test_signatures(name, sig):
    fn = getattr(_vesk, name)
    assert str(inspect.signature(fn)) == sig
    assert type(fn).__name__ == "builtin_function_or_method"
    # The docstring carries a description after the signature block.
    assert fn.__doc__ and fn.__doc__.strip()


def test_keyword_binding_any_order():
    by_pos = _vesk.occupancy(EMPTY, 100)
    assert _vesk.occupancy(resolution_um=100, program_json=EMPTY) == by_pos
    assert _vesk.occupancy(EMPTY, resolution_um=100) == by_pos
    assert _vesk.occupancy(program_json=EMPTY) == _vesk.occupancy(EMPTY, 200)


@pytest.mark.parametrize(
    "call,match",
    [
        (lambda: _vesk.occupancy(), r"occupancy\(\) missing required argument 'program_json' \(pos 1\)"),
        (lambda: _vesk.occupancy(EMPTY, 1, 2), r"occupancy\(\) takes at most 2 positional arguments \(3 given\)"),
        (lambda: _vesk.occupancy(EMPTY, program_json=EMPTY), r"given by name \('program_json'\) and position \(1\)"),
        (lambda: _vesk.occupancy(EMPTY, bogus=1), r"unexpected keyword argument 'bogus'"),
        (lambda: _vesk.occupancy(EMPTY, **{"resolution_um": 1, "x": 2}), r"unexpected keyword argument 'x'"),
        (lambda: _vesk.version(1), r"takes no arguments"),
        (lambda: _vesk.version(x=1), r"takes no keyword arguments"),
    ],
)
def test_binding_errors(call, match):
    with pytest.raises(TypeError, match=match):
        call()


@pytest.mark.parametrize(
    "args,param",
    [
        ((EMPTY, 1.5), "resolution_um"),
        ((EMPTY, "200"), "resolution_um"),
        ((EMPTY, None), "resolution_um"),
        ((b"{}", 200), "program_json"),
        ((None,), "program_json"),
    ],
)
def test_wrong_type_is_prefixed_and_chained(args, param):
    with pytest.raises(TypeError) as info:
        _vesk.occupancy(*args)
    msg = str(info.value)
    assert msg.startswith(f"argument '{param}': ")
    assert isinstance(info.value.__cause__, TypeError)
    assert str(info.value.__cause__) == msg[len(f"argument '{param}': "):]


class Idx:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


def test_int_kind_accepts_index_objects_and_bools():
    assert _vesk.occupancy(EMPTY, Idx(7)) == _vesk.occupancy(EMPTY, 7)
    assert _vesk.occupancy(EMPTY, True) == _vesk.occupancy(EMPTY, 1)


@pytest.mark.parametrize("value", [2**63, -(2**63) - 1, 2**70])
def test_int_overflow_is_unprefixed(value):
    with pytest.raises(OverflowError) as info:
        _vesk.occupancy(EMPTY, value)
    assert not str(info.value).startswith("argument")


def test_int_limits_are_accepted():
    for v in (2**63 - 1, -(2**63)):
        assert '"layers": []' in _vesk.occupancy(EMPTY, v)


def test_index_kind_rejects_negative_with_overflow():
    h = _vesk.Program.from_json(EMPTY)
    with pytest.raises(OverflowError):
        h.toolpath_count(-1)
    with pytest.raises(OverflowError):
        h.mark_dirty(2**64)
    with pytest.raises(TypeError, match=r"^argument 'layer': "):
        h.toolpath_count(0.0)
    h.mark_dirty(2**64 - 1)  # the largest index is accepted (and ignored)


@pytest.mark.skipif(not hasattr(_vesk, "demo_square_gcode"), reason="float kind not registered yet")
def test_float_kind():
    assert _vesk.demo_square_gcode(20, 0.2) == _vesk.demo_square_gcode(20.0, 0.2)

    class F:
        def __float__(self):
            return 20.0

    assert _vesk.demo_square_gcode(F()) == _vesk.demo_square_gcode()
    with pytest.raises(TypeError, match=r"^argument 'z_mm': "):
        _vesk.demo_square_gcode(20.0, "0.2")
    with pytest.raises(OverflowError):
        _vesk.demo_square_gcode(10**400)


def test_value_error_prefix_and_reader_message():
    with pytest.raises(ValueError) as info:
        _vesk.occupancy("{}")
    msg = str(info.value)
    assert msg.startswith(LO_PREFIX)
    assert "missing field `layers`" in msg[len(LO_PREFIX):]


def test_lone_surrogates_pass_through_as_bytes():
    # Text read with errors="surrogateescape" has lone surrogates; no call fails on them.
    assert '"layers": []' in _vesk.occupancy('{"layers": [], "\udc80": 1}')
    plan_json, diag = _vesk.parse_gcode("G1 X10 E1 ;\udcff\ud800\n\udc80")
    assert '"lines": 2' in diag and '"x": 10000' in plan_json


def test_reimport_returns_the_same_module_and_subinterpreter_is_refused():
    code = r"""
import sys, importlib
import _vesk
first = _vesk
del sys.modules["_vesk"]
again = importlib.import_module("_vesk")
print("same", again is first)
try:
    import _testcapi
except ImportError:
    print("sub skipped")
else:
    r = _testcapi.run_in_subinterp("import _vesk")
    print("sub", r)
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert "same True" in out.stdout
    if "sub skipped" not in out.stdout:
        assert "sub -1" in out.stdout
        assert "ImportError" in out.stderr


def test_parameterless_functions_reject_arguments():
    for name in ("demo_square_json", "default_machine_profile", "feature_columns", "version"):
        fn = getattr(_vesk, name, None)
        if fn is None:
            continue
        with pytest.raises(TypeError):
            fn(None)
        with pytest.raises(TypeError):
            fn(x=None)
