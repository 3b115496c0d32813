"""The process-wide memory budget: what cannot fit fails with a MemoryError that says what
needed how much against which limit, work that fits a piece at a time waits for room
instead of failing, and sizes no one could hold are refused before anything is reserved.

Calls that take much memory run in a child interpreter whose address space is limited to
what it holds once the worker pool runs plus a margin (RLIMIT_AS), so that a fault shows
as a failed test, not as memory taken from the machine. Those are skipped under
AddressSanitizer, whose shadow memory cannot live under such a limit.
"""
import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

import _vesk
from conftest import DATA, extrude, plan

SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
limited = pytest.mark.skipif(SANITIZED, reason="an address-space limit cannot hold the sanitizer's shadow memory")
PUZZLE = DATA / "cura-2.3-puzzle.gcode"
SIZE = r"[\d.]+ (?:bytes|[KMGTPE]iB)"
# On a busy machine what the system has available may be the lower bound, and rightly so.
UNDER_RLIMIT_AS = (r"its limit is " + SIZE + r" \((what RLIMIT_AS leaves of the address space"
                   r"|three quarters of the memory the system has available)\)")
# Under an address-space limit the budget leaves a heap's worth (64 MiB) per thread to the
# allocator: what a child needs beyond that.
HEAPS_GIB = ((os.cpu_count() or 1) + 1) * 64 / 1024


def room(budget_gib):
    """The room a child needs for a budget of `budget_gib` (seven eighths of it, less the heaps)."""
    return (budget_gib + HEAPS_GIB) * 8 / 7


WARM = plan(*[(200 * k, [extrude([(0, 0), (3000, 0)])]) for k in range(1, 257)])


def in_child(code, room_gib, timeout=300):
    """Runs `code` (an expression) in a child whose address space may grow by `room_gib`
    beyond what it holds with the pool started; returns (exception type or "ok", text)."""
    prog = textwrap.dedent(f"""
        import json, resource, sys
        import _vesk
        # Start every worker (stacks, allocator arenas) before measuring what is held.
        _vesk.occupancy({WARM!r}, 20)
        with open("/proc/self/status") as f:
            vm = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
        limit = vm + int({room_gib} * 2**30)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            out = ["ok", repr({code})]
        except BaseException as e:
            out = [type(e).__name__, str(e)]
        print(json.dumps(out))
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    p = subprocess.run([sys.executable, "-c", prog], capture_output=True, text=True, timeout=timeout, env=env)
    assert p.returncode == 0, f"child died with {p.returncode}: {p.stderr[-2000:]}"
    return tuple(json.loads(p.stdout.strip().splitlines()[-1]))


def squares(layers, side, step=300, width=400):
    """Layers of parallel beads filling a square of `side` um."""
    return [(200 * (k + 1), [extrude([(0, y), (side, y)], width) for y in range(0, side + 1, step)])
            for k in range(layers)]


# ---- a fine resolution under a lowered limit ------------------------------------------------

LAYER_NAMED = r"^layer \d+ \(z_um \d+\) at resolution {r} um needs at least " + SIZE + " of memory"


@limited
@pytest.mark.parametrize("code, r", [
    (f"_vesk.verify_gcode(open({str(PUZZLE)!r}).read(), 1)", 1),
    (f"_vesk.verify_gcode(open({str(PUZZLE)!r}).read(), -5)", 1),
    (f"_vesk.occupancy(_vesk.parse_gcode(open({str(PUZZLE)!r}).read())[0], 2)", 2),
    (f"_vesk.diff_gcode(open({str(PUZZLE)!r}).read(), open({str(PUZZLE)!r}).read(), 2)", 2),
    (f"_vesk.Program.from_gcode(open({str(PUZZLE)!r}).read(), 1).occupancy()", 1),
], ids=["verify-1um", "verify-negative-r", "occupancy-2um", "diff-2um", "handle-1um"])
def test_fine_resolution_under_a_lowered_limit_names_the_layer(code, r):
    kind, msg = in_child(code, room_gib=room(1))
    assert kind == "MemoryError", msg
    assert re.match(LAYER_NAMED.format(r=r), msg), msg
    assert re.search(UNDER_RLIMIT_AS, msg), msg


@limited
def test_occupancy_text_that_cannot_be_held_is_refused_before_it_is_written():
    # Some 20 million cells (320 MB as a set) fit; their JSON (some 50 bytes a cell, and the
    # str made of it) does not.
    layer = json.dumps({"layers": [[200, [[{"Extrude": "Infill"}, [[[0, y], [4500, y]]], 400] for y in range(0, 4501, 300)]]]})
    kind, msg = in_child(f"len(_vesk.occupancy({layer!r}, 1))", room_gib=room(1))
    assert kind == "MemoryError", msg
    assert re.match(r"^the occupancy JSON needs at least " + SIZE, msg), msg


# ---- layers that fit one at a time ------------------------------------------------------------

@limited
def test_layers_that_fit_a_few_at_a_time_wait_for_room_instead_of_failing():
    # Four layers of some 200 MB of cells each at 1 um; the reference's are held, each
    # candidate's are dropped once compared. With every worker at once (on a machine of
    # more than a few cores) they would need far more than the child's room; a few at a
    # time they fit.
    reference = plan(*squares(4, 3500))
    moved = json.loads(reference)
    moved["layers"][2]["toolpaths"][0]["path"]["points"][0]["x"] += 7
    batch = [reference] * 7 + [json.dumps(moved)]
    kind, out = in_child(f"_vesk.verify_batch({batch!r}, {reference!r}, 1)", room_gib=room(1.3))
    assert kind == "ok", out
    assert out == repr([True] * 7 + [False])


# ---- rasters and voxels -----------------------------------------------------------------------

def two_dots(apart_um):
    return plan((0, [extrude([(0, 0)], 0), extrude([(apart_um, apart_um)], 0)]))


def test_occupancy_grid_refuses_a_box_it_cannot_hold_before_allocating():
    far = two_dots(150_000_000)  # 750,001 cells a side at 200 um: 524 GiB of bytes
    for call in (lambda: _vesk.occupancy_grid(far, 0, 200), lambda: _vesk.Program.from_json(far).occupancy_grid(0)):
        with pytest.raises(MemoryError) as e:
            call()
        assert re.match(r"^the raster of layer 0 \(z_um 0\) at resolution 200 um needs at least 523\.9 GiB of memory "
                        r"\(7\.5e\+05 x 7\.5e\+05 cells at a byte each\)", str(e.value)), str(e.value)


@limited
def test_occupancy_grid_honours_the_address_space_limit():
    # 75,001 cells a side: 5.6 GB of bytes, more than the child may hold.
    kind, msg = in_child(f"len(_vesk.occupancy_grid({two_dots(15_000_000)!r}, 0, 200)[4])", room_gib=room(2))
    assert kind == "MemoryError", msg
    assert msg.startswith("the raster of layer 0 (z_um 0) at resolution 200 um needs at least 5.2 GiB"), msg
    assert re.search(UNDER_RLIMIT_AS, msg), msg


@limited
def test_voxelize_honours_the_address_space_limit():
    # One dot (one cell at 1 um) extruded over 130 mm: 1.3e8 voxels, 2.9 GiB.
    tall = plan((130_000_000, [extrude([(0, 0)], 0)]))
    kind, msg = in_child(f"len(_vesk.voxelize({tall!r}, 1))", room_gib=room(1))
    assert kind == "MemoryError", msg
    assert msg.startswith("voxelizing layer 0 (z_um 130000000) at resolution 1 um needs at least 2.9 GiB"), msg
    assert re.search(UNDER_RLIMIT_AS, msg), msg
    # What fits is unaffected by the limit.
    kind, out = in_child(f"len(_vesk.voxelize({plan((4_200, [extrude([(0, 0)], 0)]))!r}, 1))", room_gib=room(1))
    assert (kind, out) == ("ok", repr(len(_vesk.voxelize(plan((4_200, [extrude([(0, 0)], 0)])), 1))))


# ---- every MemoryError says why ---------------------------------------------------------------

class Claims:
    """A sequence of str that claims `n` items and has as many as asked for."""

    def __init__(self, n, item='{"layers": []}'):
        self.n, self.item = n, item

    def __len__(self):
        return self.n

    def __getitem__(self, k):
        if not 0 <= k < self.n:
            raise IndexError(k)
        return self.item


@pytest.mark.parametrize("call, starts", [
    (lambda: _vesk.occupancy(plan((0, [extrude([(0, 0), (1000, 0)], 2**62)])), 200), "layer 0 (z_um 0)"),
    (lambda: _vesk.material_fingerprint(plan((0, [extrude([(0, 0), (2**40, 0)], 400)])), 1), "layer 0 (z_um 0)"),
    (lambda: _vesk.Program.from_json(plan((5, [extrude([(0, 0), (2**40, 0)], 400)]))).fingerprint(), "layer 0 (z_um 5)"),
    (lambda: _vesk.voxelize(plan((-(2**63), [extrude([(100, 100)], 0)]), (2**63 - 1, [extrude([(100, 100)], 0)])), 1),
     "voxelizing layer 1"),
    (lambda: _vesk.occupancy_grid(two_dots(150_000_000), 0), "the raster of layer 0"),
    (lambda: _vesk.verify_batch(Claims(2**62), '{"layers": []}'), "argument 'candidates_json'"),
], ids=["bead", "fingerprint", "handle", "voxels", "raster", "sequence"])
def test_memory_errors_say_what_needed_how_much(call, starts):
    with pytest.raises(MemoryError) as e:
        call()
    msg = str(e.value)
    assert msg.startswith(starts), msg
    assert "needs at least" in msg or "covers at least" in msg, msg
    assert "memory budget" in msg or "a layer may hold" in msg, msg


# ---- sizes no one could hold ------------------------------------------------------------------

def test_a_sequence_claiming_more_than_memory_holds_is_a_memory_error_not_an_internal_one():
    with pytest.raises(MemoryError) as e:
        _vesk.verify_batch(Claims(2**62), '{"layers": []}')
    assert isinstance(e.value, Exception)
    assert f"a sequence of {2**62} items" in str(e.value)
    with pytest.raises(MemoryError):
        _vesk.verify_batch(Claims(2**45), '{"layers": []}')
    # Beyond the index range the length cannot even be taken.
    with pytest.raises(OverflowError):
        _vesk.verify_batch(Claims(2**63), '{"layers": []}')
    # A length that is the truth, however it is spelled, still gives its verdicts.
    assert _vesk.verify_batch(Claims(3), '{"layers": []}') == [True] * 3
    assert _vesk.verify_batch(Claims(0), '{"layers": []}') == []


def test_a_sequence_that_claims_more_than_it_has_fails_with_its_own_error():
    class Short(Claims):
        def __getitem__(self, k):
            if k >= 2:
                raise IndexError(k)
            return self.item

    with pytest.raises(IndexError):
        _vesk.verify_batch(Short(10**6), '{"layers": []}')
