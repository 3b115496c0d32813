"""The block-order optimiser of vesk._native: reordering blocks of extruding moves within runs
of equal group to shorten the travel between them."""

import itertools
import json
import math
import random
import struct

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _vesk
from vesk_pkg import BUNDLED

from vesk import _native

# ---- Helpers ----------------------------------------------------------------------------

def travel(x0, y0, blocks, order, reversed_, over=math.inf, step=0.0):
    """Travel of a visiting order, added in visiting order; a link longer than `over` costs
    `step` more."""
    at, total = (x0, y0), 0.0
    for b, rev in zip(order, reversed_):
        sx, sy, ex, ey = blocks[b][:4]
        entry, leave = ((ex, ey), (sx, sy)) if rev else ((sx, sy), (ex, ey))
        d = math.hypot(entry[0] - at[0], entry[1] - at[1])
        total += d + step if d > over else d
        at = leave
    return total


def runs(blocks):
    """[first, last) index ranges of maximal runs of equal group."""
    out, first = [], 0
    for i in range(1, len(blocks) + 1):
        if i == len(blocks) or blocks[i][5] != blocks[first][5]:
            out.append(range(first, i))
            first = i
    return out


def check_result(x0, y0, blocks, r, over=math.inf, step=0.0):
    n = len(blocks)
    assert sorted(r["order"]) == list(range(n))
    assert len(r["reversed"]) == n
    assert all(type(v) is bool for v in r["reversed"])
    # Positions keep each run's range: runs keep their order and nothing crosses them.
    for run in runs(blocks):
        assert sorted(r["order"][run.start:run.stop]) == list(run)
    for b, rev in zip(r["order"], r["reversed"]):
        assert blocks[b][4] or not rev, "a block that is not reversible was reversed"
    recomputed = travel(x0, y0, blocks, r["order"], r["reversed"], over, step)
    assert r["travel_um"] == pytest.approx(recomputed, rel=1e-9, abs=1e-6)
    assert r["travel_original_um"] == pytest.approx(travel(x0, y0, blocks, range(n), [False] * n, over, step),
                                                    rel=1e-9, abs=1e-6)
    assert r["travel_um"] <= r["travel_original_um"]
    assert r["travel_um"] <= r["travel_nn_um"]


def packed(blocks):
    return b"".join(struct.pack("<6q", sx, sy, ex, ey, int(rev), g) for sx, sy, ex, ey, rev, g in blocks)


def random_blocks(rng, n, groups=1, span=100_000, reversible=0.7):
    out = []
    for i in range(n):
        sx, sy = rng.randrange(span), rng.randrange(span)
        ex, ey = sx + rng.randrange(-2000, 2000), sy + rng.randrange(-2000, 2000)
        out.append((sx, sy, ex, ey, rng.random() < reversible, i * groups // max(n, 1)))
    return out


def best_by_brute_force(x0, y0, blocks, over=math.inf, step=0.0):
    """Cheapest travel over every order and orientation of one run."""
    n = len(blocks)
    best = math.inf
    for perm in itertools.permutations(range(n)):
        for flips in itertools.product(*[(False, True) if blocks[b][4] else (False,) for b in perm]):
            best = min(best, travel(x0, y0, blocks, perm, flips, over, step))
    return best


# ---- Strategies -------------------------------------------------------------------------

coord = st.integers(-(2**40), 2**40)
small = st.integers(-50, 50)
block = st.tuples(coord, coord, coord, coord, st.booleans(), st.integers(0, 3))
clustered = st.tuples(small, small, small, small, st.booleans(), st.integers(0, 1))


# ---- Invariants -------------------------------------------------------------------------

@settings(max_examples=200, deadline=None)
@given(st.lists(st.one_of(block, clustered), max_size=60), coord, coord, st.integers(0, 2**64 - 1),
       st.booleans())
def test_invariants(blocks, x0, y0, seed, local_search):
    r = _native.order_blocks(x0, y0, blocks, seed=seed, local_search=local_search)
    check_result(x0, y0, blocks, r)


@settings(max_examples=50, deadline=None)
@given(st.lists(st.one_of(block, clustered), max_size=40), st.integers(0, 2**64 - 1),
       st.integers(0, 5000))
def test_deterministic_for_a_seed_and_max_evals(blocks, seed, max_evals):
    a = _native.order_blocks(1, 2, blocks, seed=seed, max_evals=max_evals)
    b = _native.order_blocks(1, 2, blocks, seed=seed, max_evals=max_evals)
    assert a == b


@settings(max_examples=50, deadline=None)
@given(st.lists(block, max_size=30))
def test_packed_rows_are_the_tuples(blocks):
    assert _native.order_blocks(3, 4, packed(blocks)) == _native.order_blocks(3, 4, blocks)
    assert _native.order_blocks(3, 4, bytearray(packed(blocks))) == _native.order_blocks(3, 4, blocks)
    assert _native.order_blocks(3, 4, memoryview(packed(blocks))) == _native.order_blocks(3, 4, blocks)


@settings(max_examples=60, deadline=None)
@given(st.lists(st.tuples(small, small, small, small, st.booleans(), st.just(0)), min_size=1, max_size=5),
       small, small)
def test_small_runs_reach_the_shortest_travel(blocks, x0, y0):
    r = _native.order_blocks(x0, y0, blocks)
    assert r["travel_um"] == pytest.approx(best_by_brute_force(x0, y0, blocks), rel=1e-9, abs=1e-9)


# A link longer than `over` costs `step` more (a travel that must retract): the search weighs
# it, every cost it reports counts it, and small runs still get the cheapest order.
@settings(max_examples=60, deadline=None)
@given(st.lists(st.tuples(small, small, small, small, st.booleans(), st.just(0)), min_size=1, max_size=5),
       small, small, st.integers(0, 60), st.integers(1, 200))
def test_a_step_for_long_links_is_weighed(blocks, x0, y0, over, step):
    r = _native.order_blocks(x0, y0, blocks, step_over_um=over, step_um=step)
    check_result(x0, y0, blocks, r, over, step)
    assert r["travel_um"] == pytest.approx(best_by_brute_force(x0, y0, blocks, over, step), rel=1e-9, abs=1e-9)


@settings(max_examples=100, deadline=None)
@given(st.lists(st.one_of(block, clustered), max_size=60), coord, coord, st.integers(0, 2**64 - 1),
       st.floats(0, 2**41), st.floats(0, 2**41))
def test_invariants_with_a_step(blocks, x0, y0, seed, over, step):
    r = _native.order_blocks(x0, y0, blocks, seed=seed, step_over_um=over, step_um=step)
    check_result(x0, y0, blocks, r, over, step)


@pytest.mark.parametrize("n", [3, 8, 20])
def test_a_step_beyond_any_travel_still_gives_an_order(n):
    # Steps are capped where sums of links would leave the doubles: small runs (searched
    # exactly) and long ones keep a permutation and never cost more than the given order.
    rng = random.Random(n)
    blocks = random_blocks(rng, n, span=2**62)
    r = _native.order_blocks(0, 0, blocks, step_over_um=0.0, step_um=1.7e308)
    check_result(0, 0, blocks, r, 0.0, 1e18)


@pytest.mark.parametrize("kw", [dict(step_um=-1.0), dict(step_um=math.inf), dict(step_um=math.nan),
                                dict(step_um=1.0, step_over_um=math.nan)])
def test_a_bad_step_is_refused(kw):
    with pytest.raises(ValueError, match="step_um"):
        _native.order_blocks(0, 0, [(0, 0, 1, 1, False, 0)] * 3, **kw)


# ---- Cases ------------------------------------------------------------------------------

@pytest.mark.parametrize("name, x0, y0, blocks, order, reversed_, travel_um", [
    ("empty", 0, 0, [], [], [], 0.0),
    ("one block", 0, 0, [(3, 4, 10, 10, False, 0)], [0], [False], 5.0),
    ("one block entered at its nearer end", 0, 0, [(10, 10, 3, 4, True, 0)], [0], [True], 5.0),
    ("not reversible is never entered at its end", 0, 0, [(10, 10, 3, 4, False, 0)], [0], [False],
     math.hypot(10, 10)),
    ("already best is kept", 0, 0, [(0, 0, 10, 0, True, 0), (10, 0, 20, 0, True, 0)], [0, 1],
     [False, False], 0.0),
    ("nearer first", 0, 0, [(100, 0, 110, 0, False, 0), (10, 0, 20, 0, False, 0)], [1, 0],
     [False, False], 10.0 + 80.0),
    ("groups keep their order", 0, 0, [(100, 0, 110, 0, False, 0), (10, 0, 20, 0, False, 1)], [0, 1],
     [False, False], 100.0 + math.hypot(100, 0)),
])
def test_cases(name, x0, y0, blocks, order, reversed_, travel_um):
    r = _native.order_blocks(x0, y0, blocks)
    assert r["order"] == order, name
    assert r["reversed"] == reversed_, name
    assert r["travel_um"] == pytest.approx(travel_um), name
    check_result(x0, y0, blocks, r)


def test_a_group_repeated_later_is_a_run_of_its_own():
    blocks = [(0, 0, 1, 0, True, 7), (50, 0, 51, 0, True, 8), (2, 0, 3, 0, True, 7)]
    r = _native.order_blocks(0, 0, blocks)
    assert r["order"] == [0, 1, 2]
    check_result(0, 0, blocks, r)


@pytest.mark.parametrize("local_search", [False, True])
def test_all_blocks_at_one_point(local_search):
    blocks = [(5, 5, 5, 5, i % 2 == 0, 0) for i in range(20_000)]
    r = _native.order_blocks(5, 5, packed(blocks), local_search=local_search)
    assert r["travel_um"] == 0.0
    assert sorted(r["order"]) == list(range(len(blocks)))


def test_huge_coordinates():
    big = 2**51 - 1
    blocks = [(big, big, -big, -big, True, 0), (-big, -big, big, -big, True, 0), (big, -big, big, big, False, 0),
              (-(2**63), 2**63 - 1, 2**63 - 1, -(2**63), True, 0)]
    r = _native.order_blocks(-big, big, blocks)
    assert sorted(r["order"]) == [0, 1, 2, 3]
    assert all(math.isfinite(r[k]) for k in ("travel_um", "travel_nn_um", "travel_original_um"))
    assert r["travel_um"] <= r["travel_original_um"]


def test_random_layers_get_shorter_and_search_beats_nearest_neighbour():
    rng = random.Random(5)
    blocks = random_blocks(rng, 3000, groups=3)
    nn = _native.order_blocks(0, 0, blocks, local_search=False)
    r = _native.order_blocks(0, 0, blocks)
    check_result(0, 0, blocks, nn)
    check_result(0, 0, blocks, r)
    assert nn["travel_um"] == nn["travel_nn_um"] < 0.2 * nn["travel_original_um"]
    assert r["travel_nn_um"] == nn["travel_nn_um"]
    assert r["travel_um"] < 0.95 * r["travel_nn_um"]


def test_a_good_original_order_is_returned_unchanged():
    # A serpentine the walk from the far corner would break.
    blocks = [(0, y, 1000, y, False, 0) if y % 2000 == 0 else (1000, y, 0, y, False, 0)
              for y in range(0, 40_000, 1000)]
    r = _native.order_blocks(0, 0, blocks)
    check_result(0, 0, blocks, r)
    assert r["travel_um"] == pytest.approx(r["travel_original_um"])


def test_max_evals_bounds_the_search():
    blocks = random_blocks(random.Random(2), 2000)
    none = _native.order_blocks(0, 0, blocks, max_evals=1)
    more = _native.order_blocks(0, 0, blocks, max_evals=10**7)
    check_result(0, 0, blocks, none)
    check_result(0, 0, blocks, more)
    assert more["travel_um"] <= none["travel_um"]


def test_budget_s_still_gives_a_valid_order():
    blocks = random_blocks(random.Random(3), 5000)
    r = _native.order_blocks(0, 0, blocks, budget_s=1e-4)
    check_result(0, 0, blocks, r)


# ---- Arguments --------------------------------------------------------------------------

@pytest.mark.parametrize("call, error, match", [
    (lambda: _native.order_blocks(0, 0, [], 1), TypeError, r"takes exactly 3 positional arguments \(4 given\)"),
    (lambda: _native.order_blocks(0, 0), TypeError, r"missing required argument 'blocks'"),
    (lambda: _native.order_blocks(0, 0, "abc"), TypeError, r"^argument 'blocks': expected a sequence"),
    (lambda: _native.order_blocks(0, 0, [(1, 2, 3)]), TypeError, r"^argument 'blocks': block 0: expected a tuple"),
    (lambda: _native.order_blocks(0, 0, [(1, 2, 3, 4, True, 0), 5]), TypeError, r"^argument 'blocks': block 1: "),
    (lambda: _native.order_blocks(0, 0, [(1.5, 2, 3, 4, True, 0)]), TypeError, r"block 0: field 0 must be an int"),
    (lambda: _native.order_blocks(0, 0, [(2**63, 2, 3, 4, True, 0)]), OverflowError, None),
    (lambda: _native.order_blocks(0, 0, [(1, 2, 3, 4, True, -1)]), ValueError, r"block 0: group -1 is outside"),
    (lambda: _native.order_blocks(0, 0, [(1, 2, 3, 4, True, 2**32)]), ValueError, r"is outside 0\.\.4294967295"),
    (lambda: _native.order_blocks(0, 0, b"\0" * 47), ValueError, r"rows of 6 int64 .*48 bytes each; got 47 bytes"),
    (lambda: _native.order_blocks(0, 0, struct.pack("<6q", 0, 0, 0, 0, 2, 0)), ValueError,
     r"block 0: reversible must be 0 or 1, got 2"),
    (lambda: _native.order_blocks(0, 0, struct.pack("<6q", 0, 0, 0, 0, 1, -5)), ValueError, r"group -5"),
    (lambda: _native.order_blocks(0, 0, [], budget_s=-1.0), ValueError, r"budget_s must be >= 0"),
    (lambda: _native.order_blocks(0, 0, [], budget_s=math.nan), ValueError, r"budget_s must be >= 0"),
    (lambda: _native.order_blocks(0, 0, [], seed=-1), OverflowError, None),
    (lambda: _native.order_blocks(0, 0, [], max_evals="3"), TypeError, r"^argument 'max_evals': "),
    (lambda: _native.order_blocks(2**63, 0, []), OverflowError, None),
])
def test_bad_arguments(call, error, match):
    with pytest.raises(error, match=match):
        call()


def test_tuple_fields_accept_index_types_and_any_truth_value():
    class Idx:
        def __init__(self, v):
            self.v = v

        def __index__(self):
            return self.v

    r = _native.order_blocks(0, 0, [(Idx(10), 0, Idx(1), 0, 1, Idx(0)), [6, 0, 5, 0, "", 0]])
    assert r["order"] == [0, 1] and r["reversed"] == [True, False]
    assert r["travel_um"] == 5.0


def test_a_failing_sequence_propagates_its_error():
    class Bad:
        def __len__(self):
            return 3

        def __getitem__(self, i):
            raise KeyError(i)

    with pytest.raises(KeyError):
        _native.order_blocks(0, 0, Bad())


def test_a_sequence_claiming_a_huge_length_fails_without_reserving_it():
    class Liar:
        def __len__(self):
            return 2**60

        def __getitem__(self, i):
            if i >= 2:
                raise IndexError(i)
            return (0, 0, 1, 1, True, 0)

    with pytest.raises(IndexError):
        _native.order_blocks(0, 0, Liar())


# ---- Real layers ------------------------------------------------------------------------

def layers_of(gcode):
    """Per layer of the parsed plan: blocks (chains of joined extrusions between travels), grouped
    by role, perimeters not reversible."""
    plan, _ = _vesk.parse_gcode(gcode)
    roles, out = {}, []
    for layer in json.loads(plan)["layers"]:
        blocks = []
        for tp in layer["toolpaths"]:
            kind, pts = tp["kind"], tp["path"]["points"]
            if not isinstance(kind, dict) or "Extrude" not in kind or not pts:
                blocks.append(None)
                continue
            g = roles.setdefault(kind["Extrude"], len(roles))
            a, b = pts[0], pts[-1]
            last = blocks[-1] if blocks else None
            if last is not None and last[5] == g and (last[2], last[3]) == (a["x"], a["y"]):
                last[2], last[3] = b["x"], b["y"]
            else:
                blocks.append([a["x"], a["y"], b["x"], b["y"], "Perimeter" not in kind["Extrude"], g])
        rows = [tuple(b) for b in blocks if b is not None]
        if rows:
            out.append(rows)
    return out


def test_layers_of_a_real_file():
    layers = layers_of(BUNDLED.read_text(errors="replace"))
    assert layers
    before = after = 0.0
    for blocks in layers:
        r = _native.order_blocks(0, 0, blocks)
        check_result(0, 0, blocks, r)
        before += r["travel_original_um"]
        after += r["travel_um"]
    assert after < before
