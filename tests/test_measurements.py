"""The handle's measurement methods: each equals its module function on to_json()."""
import inspect
import json
import math

import pytest

import _vesk
from _vesk import Program
from conftest import DATA, extrude, plan, travel

METHODS = ["from_json", "from_gcode", "to_json", "copy", "set_resolution", "layer_count",
           "toolpath_count", "legal_actions", "action_count", "action", "apply", "apply_index",
           "apply_sampled", "mark_dirty", "occupancy", "stats", "flow_stats", "canonical_hash",
           "fingerprint", "same_material", "travel_distance_um", "print_time_s", "print_time",
           "printability", "iou_to", "graded_to", "preserves_within", "e_conserved",
           "feature_matrix", "occupancy_grid", "travel_graph", "to_gcode"]

SIGNATURES = {
    "stats": "($self)", "flow_stats": "($self)", "canonical_hash": "($self)",
    "print_time_s": "($self, profile_json=None)", "print_time": "($self, profile_json=None)",
    "printability": "($self, profile_json=None, resolution_um=200)",
    "graded_to": "($self, other, resolution_um=200)",
    "preserves_within": "($self, reference, epsilon_um, resolution_um=200)",
    "e_conserved": "($self, reference, tolerance_mm=1e-6)",
    "feature_matrix": "($self)", "occupancy_grid": "($self, layer)", "travel_graph": "($self)",
}

PROFILE = json.loads(_vesk.default_machine_profile())
PROFILE["max_print_speed_mm_s"] = 20.0
SLOW = json.dumps(PROFILE)


def test_all_methods_in_declared_order_with_signatures_and_docs():
    names = [n for n in vars(Program) if not n.startswith("__") and n != "resolution_um"]
    assert names == METHODS
    for name, sig in SIGNATURES.items():
        m = getattr(Program, name)
        assert m.__text_signature__ == sig
        assert m.__doc__ and m.__doc__.strip()


def same(a, b):
    """Equality that treats NaN as equal to NaN (the feature matrix's flow column)."""
    if isinstance(a, float) and isinstance(b, float):
        return a == b or (math.isnan(a) and math.isnan(b))
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


@pytest.fixture(scope="module")
def edited():
    h = Program.from_gcode((DATA / "cura-2.3-puzzle.gcode").read_text(), resolution_um=150)
    ref = h.copy()
    for seed in (1, 17, 404, 9999, 123456):
        h.apply_sampled(seed)
    return h, ref


CASES = [
    ("stats", (), lambda j, r: _vesk.program_stats(j)),
    ("flow_stats", (), lambda j, r: _vesk.flow_stats(j)),
    ("canonical_hash", (), lambda j, r: _vesk.canonical_hash(j)),
    ("print_time", (), lambda j, r: _vesk.print_time(j)),
    ("print_time", (SLOW,), lambda j, r: _vesk.print_time(j, SLOW)),
    ("printability", (None, 300), lambda j, r: _vesk.is_printable(j, None, 300)),
    ("feature_matrix", (), lambda j, r: _vesk.feature_matrix(j)),
    ("occupancy_grid", (7,), lambda j, r: _vesk.occupancy_grid(j, 7, 150)),  # handle's resolution
    ("travel_graph", (), lambda j, r: _vesk.travel_graph(j)),
    ("graded_to", ("REF", 250), lambda j, r: _vesk.graded_diff(j, r, 250)),
    ("preserves_within", ("REF", 300.0), lambda j, r: _vesk.preserves_within(j, r, 300.0)),
    ("e_conserved", ("REF", 0.0), lambda j, r: _vesk.e_conserved(j, r, 0.0)),
]


@pytest.mark.parametrize("name,args,module", CASES, ids=[f"{c[0]}{len(c[1])}" for c in CASES])
def test_method_equals_module_function_after_edits(edited, name, args, module):
    h, ref = edited
    args = tuple(ref if a == "REF" else a for a in args)
    fp = h.fingerprint()
    assert same(getattr(h, name)(*args), module(h.to_json(), ref.to_json()))
    assert h.fingerprint() == fp


def test_print_time_s_is_the_reports_total(edited):
    h, _ = edited
    for prof in (None, SLOW):
        assert h.print_time_s(prof) == json.loads(h.print_time(prof))["total_s"]
    assert h.print_time_s(SLOW) > h.print_time_s()


def test_with_itself_and_edge_cases():
    h = Program.from_json(plan((200, [extrude([(0, 0), (1000, 0)]), travel([(1000, 0), (0, 500)])])))
    assert json.loads(h.graded_to(h))  # both borrows are shared
    assert h.preserves_within(h, 0.0) is True
    assert h.e_conserved(h, -1.0) is True
    with pytest.raises(ValueError, match="^layer index out of range$"):
        h.occupancy_grid(h.layer_count())
    with pytest.raises(OverflowError):
        h.occupancy_grid(-1)
    with pytest.raises(ValueError, match="^invalid MachineProfile JSON; "):
        h.print_time_s("{}")
    with pytest.raises(ValueError, match="^invalid MachineProfile JSON; "):
        h.printability('{"x": 1')
    for meth, args in (("graded_to", ("x",)), ("preserves_within", (None, 1.0)), ("e_conserved", (3,))):
        with pytest.raises(TypeError, match=r"^argument '(other|reference)': "):
            getattr(h, meth)(*args)
    with pytest.raises(TypeError, match="^argument 'epsilon_um': "):
        h.preserves_within(h, "a")
    # A handle's own resolution keys only the raster; resolution_um parameters are used as given.
    h.set_resolution(100)
    assert h.occupancy_grid(0) == _vesk.occupancy_grid(h.to_json(), 0, 100)
    assert h.graded_to(h) == _vesk.graded_diff(h.to_json(), h.to_json(), 200)


def test_measurements_refuse_an_exclusive_borrow():
    h = Program.from_json(plan((200, [extrude([(0, 0), (1000, 0)])])))

    class Sneaky:
        """Converts to an index while the handle is exclusively borrowed by mark_dirty."""
        def __index__(self):
            for call in (h.stats, h.canonical_hash, h.print_time_s, h.feature_matrix,
                         lambda: h.graded_to(other), lambda: other.preserves_within(h, 1.0),
                         lambda: other.e_conserved(h)):
                with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
                    call()
            return 0

    other = h.copy()
    h.mark_dirty(Sneaky())
    assert h.stats() == _vesk.program_stats(h.to_json())


# ---- measurements kept per layer on the handle, against a recomputation after edits ----

from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

PUZZLE = (DATA / "cura-2.3-puzzle.gcode").read_text()
PUZZLE_JSON = Program.from_gcode(PUZZLE).to_json()


def bits(x):
    """A float's exact identity: -0.0 differs from 0.0, NaN equals NaN."""
    return repr(x) if isinstance(x, float) else x


def from_scratch(j):
    stats = _vesk.program_stats(j)
    return {
        "stats": stats,
        "travel_distance_um": bits(json.loads(stats)["travel_distance_um"]),
        "print_time": _vesk.print_time(j),
        "print_time_slow": _vesk.print_time(j, SLOW),
        "print_time_s": bits(json.loads(_vesk.print_time(j))["total_s"]),
        "print_time_s_slow": bits(json.loads(_vesk.print_time(j, SLOW))["total_s"]),
    }


def on_handle(h):
    return {
        "stats": h.stats(),
        "travel_distance_um": bits(h.travel_distance_um()),
        "print_time": h.print_time(),
        "print_time_slow": h.print_time(SLOW),
        "print_time_s": bits(h.print_time_s()),
        "print_time_s_slow": bits(h.print_time_s(SLOW)),
    }


# An edit is a seed for apply_sampled, or an index into the legal actions applied as JSON.
EDITS = st.lists(st.one_of(st.tuples(st.just("seed"), st.integers(0, 2**64 - 1)),
                           st.tuples(st.just("json"), st.integers(0, 2**32))),
                 min_size=1, max_size=12)


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(edits=EDITS, measure_every=st.integers(1, 4))
def test_kept_measurements_equal_a_recomputation_after_random_edits(edits, measure_every):
    h = Program.from_json(PUZZLE_JSON)
    on_handle(h)  # everything kept before the first edit
    for k, (how, n) in enumerate(edits):
        if how == "seed":
            h.apply_sampled(n)
        else:
            h.apply(h.action(n % h.action_count()))
        if k % measure_every == 0:  # some edits pile up between measurements
            assert on_handle(h) == from_scratch(h.to_json())
    assert on_handle(h) == from_scratch(h.to_json())
    assert on_handle(h.copy()) == on_handle(h)


@pytest.mark.parametrize("action", [
    {"ReversePath": {"layer": 3, "toolpath": 1}},
    {"SwapToolpaths": {"layer": 5, "a": 0, "b": 2}},
])
def test_kept_measurements_follow_cell_keeping_edits(action):
    # These edits leave a layer's cells alone, but not its times.
    h = Program.from_json(PUZZLE_JSON)
    before = on_handle(h)
    try:
        h.apply(json.dumps(action))
    except ValueError:
        pytest.skip("action not legal on this plan")
    assert on_handle(h) == from_scratch(h.to_json())
    assert json.loads(before["stats"])["travel_toolpaths"] == json.loads(h.stats())["travel_toolpaths"]


def test_kept_times_follow_a_changed_profile():
    h = Program.from_json(PUZZLE_JSON)
    for seed in (3, 5, 8):
        a, b = h.print_time_s(), h.print_time_s(SLOW)
        h.apply_sampled(seed)
        assert bits(h.print_time_s(SLOW)) == bits(json.loads(_vesk.print_time(h.to_json(), SLOW))["total_s"])
        assert bits(h.print_time_s()) == bits(json.loads(_vesk.print_time(h.to_json()))["total_s"])
        assert b > a


def test_kept_measurements_of_an_empty_plan():
    h = Program.from_json('{"layers": []}')
    assert on_handle(h) == from_scratch(h.to_json())
    assert bits(h.travel_distance_um()) == "-0.0"
