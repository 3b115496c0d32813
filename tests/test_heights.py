"""The package's own extension module `vesk._native` and the heights audit over it."""

import ast
import dataclasses
import importlib.util
import inspect
import json
import os
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _vesk
from conftest import corpus_files
from vesk_pkg import BUNDLED, PKG, ROOT

from vesk import _native, heights

# name -> parameters of its text signature
NATIVE = {"version": [], "heights_audit": ["gcode"], "feature_matrix_bytes": ["program_json"],
          "program_feature_matrix_bytes": ["program"], "parse_gcode_spans": ["gcode"],
          "machine_time": ["gcode", "acceleration_mm_s2", "junction_deviation_mm"],
          "order_blocks": ["x0", "y0", "blocks", "*", "seed", "max_evals", "budget_s", "local_search",
                           "step_over_um", "step_um"]}
NATIVE["program_verify_edits"] = ["program", "candidates", "first"]
NATIVE["travel_moves"] = ["program"]
NATIVE_TYPES = ["TravelMoves"]


def signature_names(fn):
    """Parameter names of a callable, with "*" where the keyword-only ones begin."""
    out = []
    for p in inspect.signature(fn).parameters.values():
        if p.kind is inspect.Parameter.KEYWORD_ONLY and "*" not in out:
            out.append("*")
        out.append(p.name)
    return out


def test_native_is_the_packages_module_beside_vesk():
    assert _native.__name__ == "vesk._native"
    assert _native.__file__.endswith(".abi3.so")
    assert _native.version() == _vesk.version()
    assert sorted(n for n in vars(_native) if not n.startswith("__")) == sorted([*NATIVE, *NATIVE_TYPES])
    for name, params in NATIVE.items():
        fn = getattr(_native, name)
        assert fn.__module__ == "vesk._native"
        assert signature_names(fn) == params
        assert fn.__doc__.strip()


def test_native_binds_arguments_as_vesk_does():
    with pytest.raises(TypeError, match=r"^vesk\._native\.version\(\) takes no arguments \(1 given\)$"):
        _native.version(1)
    with pytest.raises(TypeError, match=r"^argument 'gcode': ") as e:
        _native.heights_audit(b"G1 X1 E1")
    assert isinstance(e.value.__cause__, TypeError)
    with pytest.raises(TypeError, match=r"missing required argument 'gcode'"):
        _native.heights_audit()
    assert json.loads(_native.heights_audit(gcode="")) == {"layer_comments": False, "warnings": [], "layers": []}


def test_the_stub_is_the_table():
    rows = re.findall(r'ROW\((\w+), "\w+\(([^)]*)\)"', (ROOT / "vesk-py" / "src" / "native" / "table.inc").read_text())
    tree = ast.parse((PKG / "vesk" / "_native.pyi").read_text())
    stubs = [(f.name, ", ".join([a.arg for a in f.args.args] + ["*"] * bool(f.args.kwonlyargs)
                                + [a.arg for a in f.args.kwonlyargs]))
             for f in tree.body if isinstance(f, ast.FunctionDef)]
    assert stubs == [(name, ", ".join(p.split("=")[0].strip() for p in params.split(","))) for name, params in rows]
    assert {name: [p.split("=")[0].strip() for p in params.split(",") if p.strip()] for name, params in rows} == NATIVE


@pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy not installed")
def test_stubtest_against_the_loaded_native_module():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (str(PKG), os.path.dirname(os.path.dirname(_native.__file__)),
                                                    env.get("PYTHONPATH")) if p)
    env["MYPYPATH"] = str(PKG)
    proc = subprocess.run([sys.executable, "-m", "mypy.stubtest", "vesk._native", "--concise",
                           "--mypy-config-file", str(ROOT / "pyproject.toml")],
                          cwd=ROOT, capture_output=True, text=True, env=env)
    assert proc.returncode == 0, proc.stdout + proc.stderr


# ---- Fixtures ---------------------------------------------------------------------------

def layer(z, body):
    return f";LAYER_CHANGE\n;Z:{z}\n{body}"


TWO_LAYERS = layer("0.2", "G1 Z0.2\nG1 X10 E1\nG1 X10 Y10 E2\n") + layer("0.4", "G1 Z0.4\nG1 X0 E3\n")


def spiral(layers, step=0.2, points=8, comments=True):
    """A vase: every layer climbs from the previous layer's height to its own while extruding.
    Without height comments, each layer marker carries no height (as some slicers write them)."""
    out, e, z = ["G1 Z0.2\n"], 0.0, 0.0
    for k in range(layers):
        top = round(step * (k + 1), 3)
        out.append(f";LAYER_CHANGE\n;Z:{top}\n" if comments else f";LAYER:{k}\n")
        for i in range(1, points + 1):
            z = top if k == 0 else round(top - step + step * i / points, 3)
            e += 1
            x, y = (10, 0) if i % 2 else (0, 10)
            out.append(f"G1 X{x} Y{y} Z{z} E{e}\n")
    return "".join(out)


def z_hops(hop):
    """Two layers whose travels lift by `hop` mm between extrusions."""
    def body(z, e0):
        return (f"G1 Z{z}\nG1 X10 E{e0 + 1}\nG1 E{e0 + 0.2}\nG1 Z{z + hop}\nG1 X20 Y20\nG1 Z{z}\n"
                f"G1 E{e0 + 1}\nG1 X30 Y20 E{e0 + 2}\n")
    return layer("0.2", body(0.2, 0)) + layer("0.4", body(0.4, 2))


# ---- The audit --------------------------------------------------------------------------

def test_agreeing_heights_give_layers_and_no_warning():
    a = heights.audit(TWO_LAYERS)
    assert a.layer_comments and a.warnings == []
    assert [(x.index, x.z_um, x.extrude_z_min_um, x.extrude_z_max_um, x.extrusions) for x in a.layers] == [
        (0, 200, 200, 200, 2), (1, 400, 400, 400, 1)]
    assert all(re.fullmatch(r"[0-9a-f]{16}", x.digest) for x in a.layers)
    assert a.layers[0].digest != a.layers[1].digest


@pytest.mark.parametrize("gcode", [spiral(12), spiral(12, comments=False), spiral(5, step=0.05, points=40)],
                         ids=["height comments", "markers only", "fine steps"])
def test_a_spiral_climbing_through_its_band_is_no_warning(gcode):
    a = heights.audit(gcode)
    assert a.warnings == []
    assert a.layers[3].extrude_z_min_um < a.layers[3].extrude_z_max_um


def test_a_spiral_that_climbs_past_its_layer_is_warned():
    bad = spiral(6).replace("Z0.8 E", "Z1.3 E")  # one layer's top raised by half a millimetre
    [w] = heights.audit(bad).warnings
    assert "in 1 of 6 layers: layer 3 (z 0.800 mm) extrudes from 0.625 to 1.300 mm, outside 0.600 to 0.800 mm" in w


def test_z_hops_are_travels():
    low, high = heights.audit(z_hops(0.4)), heights.audit(z_hops(5.0))
    assert low.warnings == [] and high.warnings == []
    assert [x.extrude_z_max_um for x in high.layers] == [200, 400]
    assert heights.compare(low, high) == []


def test_without_layer_comments_one_layer_must_be_one_height():
    flat = "G1 Z0.3\nG1 X10 E1\nG1 Z2\nG1 X0\nG1 Z0.3\nG1 X0 Y10 E2\n"
    assert heights.audit(flat).warnings == []
    a = heights.audit(flat.replace("G1 Z0.3\nG1 X0 Y10", "G1 Z0.6\nG1 X0 Y10"))
    assert not a.layer_comments and len(a.layers) == 1
    assert a.warnings == ["no layer comments: the plan is one layer at z 0.300 mm, but the file extrudes "
                          "from 0.300 to 0.600 mm"]


def test_text_that_is_not_gcode_audits_empty():
    for text in ["", "\x00\x01\x02" * 100, "random words; (nothing) here\n" * 20, "\udcff\udcfe G1 X1 E1"]:
        a = heights.audit(text)
        assert a.warnings == []
        assert len(a.layers) == len(json.loads(_vesk.parse_gcode(text)[0])["layers"])


def test_threads_share_nothing():
    text = BUNDLED.read_text()
    want = _native.heights_audit(text)
    with ThreadPoolExecutor(8) as pool:
        assert set(pool.map(_native.heights_audit, [text] * 16)) == {want}


# ---- compare and the records ------------------------------------------------------------

def test_compare_names_the_layers_and_counts_extra_ones():
    a = heights.audit(TWO_LAYERS)
    assert heights.compare(a, a) == []
    edited = heights.audit(TWO_LAYERS.replace("G1 Z0.4\n", "G1 Z0.35\n"))
    assert heights.compare(a, edited) == [1] == heights.compare(edited, a)
    longer = heights.audit(TWO_LAYERS + layer("0.6", "G1 Z0.6\nG1 X5 E4\n") + layer("0.8", "G1 Z0.8\nG1 X0 E5\n"))
    assert heights.compare(a, longer) == [2, 3] == heights.compare(longer, a)
    assert heights.compare(a, heights.audit("")) == [0, 1]
    # The same heights cut into other moves are the same heights.
    split = heights.audit(TWO_LAYERS.replace("G1 X10 E1\n", "G1 X5 E0.5\nG1 X10 E1\n"))
    assert split.layers[0].extrusions == 3 and heights.compare(a, split) == []


def test_records_are_frozen_and_as_json_is_the_native_document():
    a = heights.audit(TWO_LAYERS)
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.layers[0].z_um = 5  # type: ignore[misc]
    assert a.as_json() == json.loads(_native.heights_audit(TWO_LAYERS))
    assert json.loads(json.dumps(a.as_json())) == a.as_json()


# ---- The bundled file, edited -----------------------------------------------------------

def bundled():
    return BUNDLED.read_text()


def with_height_comments(text):
    """The file with a ";Z:" comment under each layer marker, at the height its layer prints."""
    zs = iter(x.z_um for x in heights.audit(text).layers)
    return re.sub(r"(?m)^(;LAYER:\d+)$", lambda m: f"{m.group(1)}\n;Z:{next(zs) / 1000:g}", text)


def edit_layer_z(text, old, new):
    """Changes the one Z word that moves the nozzle to `old` mm."""
    edited, n = re.subn(rf"(?m)^(G0 [^;\n]*Z){re.escape(old)}$", rf"\g<1>{new}", text)
    assert n == 1
    return edited


def test_a_z_edit_under_unchanged_height_comments_is_warned_and_found():
    original = with_height_comments(bundled())
    edited = edit_layer_z(original, "1.2", "1.9")  # layer 5
    # The plan cannot see it: the layers keep the heights their comments give.
    assert _vesk.parse_gcode(edited) == _vesk.parse_gcode(original)
    assert heights.audit(original).warnings == []
    a = heights.audit(edited)
    assert a.layer_comments
    [w] = a.warnings
    assert "in 1 of 119 layers: layer 5 (z 1.200 mm) extrudes at 1.900 mm, outside 1.000 to 1.200 mm" in w
    assert heights.compare(heights.audit(original), a) == [5]


def test_a_z_edit_within_the_band_is_found_by_compare():
    original = with_height_comments(bundled())
    edited = edit_layer_z(original, "1.2", "1.1")
    assert _vesk.parse_gcode(edited) == _vesk.parse_gcode(original)
    assert heights.audit(edited).warnings == []
    assert heights.compare(heights.audit(original), heights.audit(edited)) == [5]


def test_a_z_edit_in_the_file_as_written_moves_its_layer():
    # Its layer markers carry no height: the layer follows its first extruding move.
    original, edited = bundled(), edit_layer_z(bundled(), "1.2", "1.3")
    a, b = heights.audit(original), heights.audit(edited)
    assert a.warnings == [] == b.warnings
    assert (a.layers[5].z_um, b.layers[5].z_um) == (1200, 1300)
    assert heights.compare(a, b) == [5]


def test_a_z_edit_without_layer_comments_is_found():
    stripped = re.sub(r"(?m)^;LAYER:\d+\n", "", bundled())
    edited = edit_layer_z(stripped, "1.2", "1.3")
    a, b = heights.audit(stripped), heights.audit(edited)
    assert not a.layer_comments and len(a.layers) == 1
    assert a.warnings == ["no layer comments: the plan is one layer at z 0.200 mm, but the file extrudes "
                          "from 0.200 to 23.800 mm"]
    # One layer either way, at the same points: only the commanded heights tell them apart.
    assert _vesk.parse_gcode(edited)[0] == _vesk.parse_gcode(stripped)[0]
    assert heights.compare(a, b) == [0]


# ---- Real files -------------------------------------------------------------------------

CORPUS = corpus_files()


@pytest.mark.skipif(not CORPUS, reason="no corpus beside the checkout")
@pytest.mark.parametrize("path", CORPUS, ids=[p.name for p in CORPUS])
def test_no_real_file_gets_a_false_warning(path):
    text = path.read_text(encoding="utf-8", errors="surrogateescape")
    a = heights.audit(text)
    plan = json.loads(_vesk.parse_gcode(text)[0])
    assert [x.z_um for x in a.layers] == [lay["z_um"] for lay in plan["layers"]]
    if a.layer_comments:
        assert a.warnings == []
    else:
        # The parser makes such a file one layer: the warning says so exactly when its
        # extrusion really is at more than one height.
        spans = bool(a.layers) and a.layers[0].extrude_z_max_um - a.layers[0].extrude_z_min_um > 10
        assert len(a.warnings) == spans
        if spans:
            assert a.warnings[0].startswith("no layer comments: the plan is one layer at z ")


def test_the_bundled_file_gets_no_warning():
    a = heights.audit(bundled())
    assert a.layer_comments and a.warnings == [] and len(a.layers) == 119


# ---- Invariants -------------------------------------------------------------------------

PIECES = ["G1 ", "G0 ", "G2 ", "G3 ", "G92 ", "G91\n", "G90\n", "M83\n", "G20\n", "G21\n", "X", "Y", "Z", "E",
          "I", "J", "R", "-", ".", "1", "3", "0", " ", "\n", "\r\n", ";LAYER_CHANGE\n", ";Z:", ";LAYER:2\n",
          "; layer 4, Z = 2\n", "(", ")", ";", "*"]


@settings(max_examples=300, deadline=None)
@given(st.lists(st.sampled_from(PIECES), max_size=80))
def test_the_audits_layers_are_the_plans(pieces):
    text = "".join(pieces)
    a = heights.audit(text)
    plan = json.loads(_vesk.parse_gcode(text)[0])
    assert [(x.index, x.z_um) for x in a.layers] == [(k, lay["z_um"]) for k, lay in enumerate(plan["layers"])]
    for x in a.layers:
        assert x.extrusions >= 1 and x.extrude_z_min_um <= x.extrude_z_max_um
    assert all("\n" not in w for w in a.warnings)
    assert heights.compare(a, heights.audit(text)) == []
