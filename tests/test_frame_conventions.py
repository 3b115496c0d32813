"""Frame and handle details: function identity, defaults under any locale, zero-parameter
methods, re-entrant use through argument conversion, and borrows released on every path."""
import json
import os
import pickle
import shutil
import subprocess
import sys

import pytest

import _vesk
from _vesk import Program

from conftest import extrude, plan, travel

SQUARE = [(0, 0), (2000, 0), (2000, 2000), (0, 2000), (0, 0)]
PLAN = plan((200, [extrude(SQUARE), travel([(0, 0), (10, 10)])]))
PLAN_TEXT = Program.from_json(PLAN).to_json()
FUNCTIONS = [v for k, v in vars(_vesk).items() if callable(v) and not k.startswith("__") and k != "Program"]


@pytest.mark.parametrize("fn", FUNCTIONS, ids=lambda f: f.__name__)
def test_functions_belong_to_the_module(fn):
    # Python finds a built-in function by __module__ + __qualname__: pickling, copy and
    # error messages ("_vesk.version() takes no arguments") depend on it.
    assert fn.__module__ == "_vesk"
    assert pickle.loads(pickle.dumps(fn)) is fn


def test_parameterless_function_message_names_the_module():
    with pytest.raises(TypeError, match=r"^_vesk\.version\(\) takes no arguments \(1 given\)$"):
        _vesk.version(1)


@pytest.mark.parametrize("name", ["to_json", "copy", "layer_count", "fingerprint", "to_gcode"])
def test_zero_parameter_methods_reject_positionals_in_cpython_wording(name):
    h = Program.from_json(PLAN)
    with pytest.raises(TypeError, match=rf"^{name}\(\) takes no positional arguments$"):
        getattr(h, name)(1)
    with pytest.raises(TypeError, match=rf"^{name}\(\) got an unexpected keyword argument 'x'$"):
        getattr(h, name)(x=1)


def _comma_locale(tmp_path):
    localedef = shutil.which("localedef")
    if not localedef:
        pytest.skip("localedef not available")
    out = tmp_path / "loc"
    out.mkdir()
    r = subprocess.run([localedef, "-i", "de_DE", "-f", "UTF-8", str(out / "de_DE.UTF-8")],
                       capture_output=True)
    if not (out / "de_DE.UTF-8").exists():
        pytest.skip(f"cannot build a comma-decimal locale: {r.stderr[-200:]!r}")
    return out


def test_defaults_do_not_depend_on_the_numeric_locale(tmp_path):
    # Defaults are read from the text signatures at import; a caller that switched to a
    # comma-decimal locale first must still get z_mm=0.2, not 0.
    loc = _comma_locale(tmp_path)
    code = r"""
import locale
locale.setlocale(locale.LC_ALL, "de_DE.UTF-8")
assert locale.localeconv()["decimal_point"] == ","
import _vesk
print(_vesk.demo_square_gcode() == _vesk.demo_square_gcode(20.0, 0.2))
"""
    env = dict(os.environ, LOCPATH=str(loc))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "True"


class Calls:
    """An index whose conversion calls back into a handle."""

    def __init__(self, fn, value=0):
        self.fn, self.value, self.error = fn, value, None

    def __index__(self):
        try:
            self.fn()
        except RuntimeError as e:
            self.error = str(e)
        return self.value


@pytest.mark.parametrize(
    "outer,inner,expected,value",
    [
        # An exclusive method borrows before converting: a shared use from inside fails ...
        (lambda h, o, x: h.apply_index(x), lambda h, o: h.to_json(), "Already mutably borrowed", 0),
        (lambda h, o, x: h.mark_dirty(x), lambda h, o: h.layer_count(), "Already mutably borrowed", 100),
        # ... and so does a second exclusive one.
        (lambda h, o, x: h.set_resolution(x), lambda h, o: h.fingerprint(), "Already borrowed", 100),
        # A shared method borrows itself and `other` before converting the rest.
        (lambda h, o, x: h.iou_to(o, x), lambda h, o: o.apply_index(0), "Already borrowed", 100),
        (lambda h, o, x: h.iou_to(o, x), lambda h, o: h.same_material(o), "Already borrowed", 100),
        (lambda h, o, x: h.toolpath_count(x), lambda h, o: h.apply_sampled(0), "Already borrowed", 0),
    ],
)
def test_borrows_precede_conversion(outer, inner, expected, value):
    h, o = Program.from_json(PLAN), Program.from_json(PLAN)
    x = Calls(lambda: inner(h, o), value)
    outer(h, o, x)
    assert x.error == expected
    assert o.to_json() == PLAN_TEXT  # the refused inner edit of `other` changed nothing
    # Shared uses from inside a shared method are fine.
    y = Calls(lambda: (h.to_json(), o.iou_to(h)), 0)
    assert h.toolpath_count(y) == 2 and y.error is None
    # Every borrow was released: exclusive methods work again on both.
    h.same_material(o), o.same_material(h)


class Boom:
    def __index__(self):
        raise KeyError("boom")


@pytest.mark.parametrize(
    "call",
    [
        lambda h, o: h.same_material(h),
        lambda h, o: h.same_material(3),
        lambda h, o: h.iou_to(o, 1.5),
        lambda h, o: h.iou_to(o, "x"),
        lambda h, o: h.iou_to(o, 1, 2),
        lambda h, o: h.iou_to(other=o, bogus=1),
        lambda h, o: h.apply("{"),
        lambda h, o: h.apply('{"ReversePath": {"layer": 7, "toolpath": 0}}'),
        lambda h, o: h.apply_index(10**6),
        lambda h, o: h.action(-1),
        lambda h, o: h.toolpath_count(5),
        lambda h, o: h.mark_dirty(None),
        lambda h, o: h.iou_to(o, Boom()),
    ],
)
def test_failures_release_every_borrow(call):
    h, o = Program.from_json(PLAN), Program.from_json(PLAN)
    with pytest.raises((TypeError, ValueError, OverflowError, RuntimeError, KeyError)):
        call(h, o)
    # Both handles accept exclusive use afterwards.
    assert h.same_material(o) and o.same_material(h)
    assert h.apply_sampled(1) == [0] and o.apply_sampled(1) == [0]


def test_handles_hold_and_release_their_type():
    before = sys.getrefcount(Program)
    hs = [Program.from_json(PLAN) for _ in range(50)] + [Program.from_gcode("G1 X1 E1\n")]
    hs += [h.copy() for h in hs]
    assert sys.getrefcount(Program) == before + len(hs)
    del hs
    for _ in range(50):
        with pytest.raises(ValueError):
            Program.from_json("{}")
    assert sys.getrefcount(Program) == before


def test_repeated_calls_leak_no_references():
    h, o = Program.from_json(PLAN), Program.from_json(PLAN)
    idx = Calls(lambda: None, 100)
    watched = [PLAN, h, o, idx, None, True, False]
    calls = [
        lambda: _vesk.occupancy(PLAN, idx),
        lambda: _vesk.occupancy(PLAN, 1.5),
        lambda: _vesk.occupancy("{}"),
        lambda: _vesk.apply_action(PLAN, '{"ReversePath": {"layer": 0, "toolpath": 0}}'),
        lambda: _vesk.parse_gcode("G1 X1 E1\n"),
        lambda: h.iou_to(o, idx),
        lambda: h.same_material(o),
        lambda: h.same_material(h),
        lambda: h.apply_sampled(idx),
        lambda: h.copy(),
        lambda: repr(h),
    ]

    def run(n):
        for _ in range(n):
            for c in calls:
                try:
                    c()
                except (TypeError, ValueError, RuntimeError):
                    pass

    run(50)
    counts = [sys.getrefcount(x) for x in watched]
    blocks = sys.getallocatedblocks()
    run(500)
    assert [sys.getrefcount(x) for x in watched] == counts
    assert sys.getallocatedblocks() - blocks < 100


@pytest.mark.parametrize("label", ["\udcff", "\udcff\udc80abc", "\ud800", "x\udce9y"])
def test_text_with_lone_surrogates_comes_back_as_it_went_in(label):
    # G-code read with errors="surrogateescape" reaches the parser as its bytes; text the
    # result echoes (a role label) must turn back into the same str, not fail the call.
    gcode = f";TYPE:{label}\nG1 X1 E1\n"
    program, diagnostics = _vesk.parse_gcode(gcode)
    assert json.loads(diagnostics)["unknown_roles"] == [label]
    assert program == _vesk.parse_gcode(";TYPE:other\nG1 X1 E1\n")[0]
