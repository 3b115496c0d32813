"""The travel-order pass as the module shows it: its demonstration, and its output seen
through the verification report of G-code it reorders."""
import json

import pytest

import _vesk


@pytest.mark.parametrize("args", [(), (200,), (1,), (0,), (-40,), (5000,), (2**63 - 1,)])
def test_demo_values(args):
    sound, before, after = result = _vesk.demo_travel_order(*args)
    assert type(result) is tuple and len(result) == 3
    assert sound is True
    # 7900 + 6100 + 3900 + 2100 µm before; four travels of 1900 µm after
    assert (before, after) == (20.0, 7.6)
    assert type(before) is float and type(after) is float


@pytest.mark.parametrize("arg, exc", [(1.5, TypeError), ("200", TypeError), (None, TypeError), (2**63, OverflowError)])
def test_demo_argument_errors(arg, exc):
    with pytest.raises(exc):
        _vesk.demo_travel_order(arg)
    with pytest.raises(exc):
        _vesk.demo_travel_order(resolution_um=arg)


# Zigzag strokes in the worst order, some drawn backwards, plus a stroke that extrudes
# nothing: the pass reorders and reverses them, and the report shows the material kept.
SCRAMBLED = "\n".join([
    "G21", "G90", "M83", ";LAYER:0", "G0 Z0.2",
    "G0 X40 Y0", "G1 X50 Y0 E0.5",
    "G0 X10 Y0", "G1 X0 Y0 E0.5",
    "G0 X30 Y0", "G1 X20 Y0 E0.5",
    "G0 X0 Y5", "G1 X50 Y5 E2",
    ";LAYER:1", "G0 Z0.4",
    "G0 X25 Y25", "G1 X25 Y30 E0.3", "G1 X30 Y30 E0.3", "G0 X0 Y0", "G1 X0 Y1 E0.1",
])


def test_scrambled_layers_keep_their_material():
    report = json.loads(_vesk.verify_gcode(SCRAMBLED))
    assert report["has_geometry"]
    assert report["pass_preserves_denotation"] and report["pass_preserves_deposit"]
    assert report["translation_invariant"]


def test_demo_script_verifies_the_bundled_file(capsys):
    import importlib.util
    import pathlib

    path = pathlib.Path(__file__).resolve().parent.parent / "scripts" / "demo.py"
    found = importlib.util.spec_from_file_location("demo_script", path)
    demo = importlib.util.module_from_spec(found)
    found.loader.exec_module(demo)
    assert demo.replay_matches_the_core()
    assert demo.main([]) == 0
    out = capsys.readouterr().out
    assert "OK: the pass and the round trip keep the material" in out
    assert '"cells"' not in out and "{" not in out
