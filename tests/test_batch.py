import json

import pytest

import _vesk

pytest.importorskip("dask.distributed")
pytestmark = pytest.mark.skipif(not hasattr(_vesk, "verify_batch"), reason="needs _vesk.verify_batch")

from conftest import DATA
from vesk import batch


@pytest.fixture(scope="module")
def client():
    from dask.distributed import Client, LocalCluster
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=":0") as cluster, Client(cluster) as c:
        yield c


@pytest.fixture(scope="module")
def candidates():
    ref = _vesk.parse_gcode((DATA / "cura-2.3-puzzle.gcode").read_text())[0]
    h = _vesk.Program.from_json(ref)
    out = []
    for seed in range(12):
        c = h.copy()
        c.apply_sampled(seed * 7919)
        out.append(c.to_json())
    # One that drops a layer's material, one that moves a bead.
    plan = json.loads(ref)
    plan["layers"][3]["toolpaths"] = []
    out.append(json.dumps(plan))
    plan = json.loads(ref)
    for tp in plan["layers"][5]["toolpaths"]:
        for p in tp["path"]["points"]:
            p["x"] += 1000
    out.append(json.dumps(plan))
    return ref, out


@pytest.mark.parametrize("partitions", [None, 1, 5, 100])
def test_verdicts_equal_verify_batch_in_order(client, candidates, partitions):
    ref, cands = candidates
    want = _vesk.verify_batch(cands, ref)
    assert batch.verify(cands, ref, scheduler=client, partitions=partitions) == want
    assert want[-2:] == [False, False]


def test_bad_input(client, candidates):
    ref, cands = candidates
    with pytest.raises(TypeError):
        batch.verify(ref, ref, scheduler=client)
    with pytest.raises(ValueError, match="invalid candidate program JSON; "):
        batch.verify(cands[:2] + ["{}"], ref, scheduler=client)
    with pytest.raises(ValueError, match="expected a LOW-LEVEL program JSON"):
        batch.verify([], "{}", scheduler=client)
    assert batch.verify([], ref, scheduler=client) == []


def test_own_local_cluster(candidates):
    ref, cands = candidates
    assert batch.verify(cands[:3], ref, workers=2) == _vesk.verify_batch(cands[:3], ref)


# ---- edits, not plans ----

@pytest.fixture(scope="module")
def edited(candidates):
    ref, _ = candidates
    h = _vesk.Program.from_json(ref)
    actions = json.loads(h.legal_actions())
    # Seeds, action JSON, several edits in a row, no edit; all of them keep the material
    # or not as the core decides, and verify_batch is the judge.
    picks = [json.dumps(a) for a in actions[:: max(1, len(actions) // 7)]]
    edits = [[s * 7919] for s in range(6)] + [[p] for p in picks] + [
        [1, 2, 3], [picks[0], 5], [],
    ]
    as_json = []
    for cand in edits:
        c = h.copy()
        for e in cand:
            c.apply(e) if isinstance(e, str) else c.apply_sampled(e)
        as_json.append(c.to_json())
    return ref, edits, as_json


@pytest.mark.parametrize("partitions", [None, 1, 4, 100])
def test_verify_edits_equals_verify_batch(client, edited, partitions):
    ref, edits, as_json = edited
    want = _vesk.verify_batch(as_json, ref)
    assert batch.verify_edits(ref, edits, scheduler=client, partitions=partitions) == want


def test_iter_verify_edits_yields_every_candidate_once(client, edited):
    ref, edits, as_json = edited
    got = dict(batch.iter_verify_edits(ref, edits, scheduler=client, partitions=3))
    assert sorted(got) == list(range(len(edits)))
    assert [got[k] for k in range(len(edits))] == _vesk.verify_batch(as_json, ref)


@pytest.mark.parametrize("bad, err, pattern", [
    ("x", TypeError, "not a str"),
    ([[1], 2], TypeError, "candidate 1"),
    ([[1], [2.5]], TypeError, "candidate 1: an edit must be"),
    ([[1], [-1]], ValueError, "candidate 1"),
    ([[1], [2], ["{not json"]], ValueError, "candidate 2"),
])
def test_verify_edits_errors_name_their_candidate(client, candidates, bad, err, pattern):
    ref, _ = candidates
    with pytest.raises(err, match=pattern):
        batch.verify_edits(ref, bad, scheduler=client, partitions=2)


def test_verify_edits_bad_reference_and_empty(client, candidates):
    ref, _ = candidates
    with pytest.raises(ValueError, match="expected a LOW-LEVEL program JSON"):
        batch.verify_edits("{}", [[1]], scheduler=client)
    assert batch.verify_edits(ref, [], scheduler=client) == []


def test_verify_names_the_unreadable_candidate(client, candidates):
    ref, cands = candidates
    with pytest.raises(ValueError, match=r"^invalid candidate program JSON; .* \(candidate 3\)$"):
        batch.verify(cands[:3] + ["{}"] + cands[3:5], ref, scheduler=client, partitions=2)


def test_a_worker_killed_mid_batch_loses_no_verdict(edited):
    import os
    import signal
    import threading
    import time
    from dask.distributed import Client, LocalCluster

    ref, edits, as_json = edited
    want = _vesk.verify_batch(as_json, ref)
    many = edits * 8
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=":0") as cluster, Client(cluster) as c:
        pids = list(c.run(os.getpid).values())

        def kill_one() -> None:
            # Once the batch is under way, take a worker down without warning.
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                if any(ts for ts in c.processing().values()):
                    break
                time.sleep(0.01)
            os.kill(pids[0], signal.SIGKILL)

        killer = threading.Thread(target=kill_one)
        killer.start()
        got = batch.verify_edits(ref, many, scheduler=c, partitions=len(many))
        killer.join()
        assert got == want * 8
        assert pids[0] not in c.run(os.getpid).values()
        json_got = batch.verify(as_json, ref, scheduler=c, partitions=len(as_json))
        assert json_got == want


# ---- the native check a worker runs ----

from hypothesis import HealthCheck, given, settings, strategies as st

from conftest import extrude, plan, travel
from vesk import _native

# Segments whose split moves a boundary cell at resolution 1 (the third one also at 7), so
# that some edits do change the material; beside them, apart, a ring with even sides, a
# collinear run with a repeated point, a travel, an empty layer and a single point.
EDGY = plan(
    (200, [extrude([(-433, 1900), (1267, -1200)], width=0),
           extrude([(9000, 9000), (9020, 9000), (9020, 9020), (9000, 9020), (9000, 9000)], width=4),
           travel([(0, 0), (5000, 5000)])]),
    (400, []),
    (600, [extrude([(8000, 0), (8000, 0), (8010, 0), (8020, 0), (8020, 10)], width=2),
           extrude([(-1682, 846), (10, -846)], width=0)]),
    (800, [extrude([(300, 300)], width=0), extrude([(54, -900), (-96, 150)], width=0)]),
)
RESOLUTIONS = [1, 7, 200]


def action(name, **fields):
    return json.dumps({name: fields})


def oracle(ref, cands, resolution_um=200):
    """Each candidate's edits applied one by one to a copy of a handle, then verify_batch: the
    verdicts, or the message of the first candidate whose edit fails."""
    h = _vesk.Program.from_json(ref, resolution_um)
    plans = []
    for k, cand in enumerate(cands):
        c = h.copy()
        try:
            for e in cand:
                c.apply(e) if isinstance(e, str) else c.apply_sampled(e)
        except ValueError as exc:
            return f"candidate {k}: {exc}"
        plans.append(c.to_json())
    return _vesk.verify_batch(plans, ref, resolution_um)


def native(ref, cands, resolution_um=200, first=0):
    h = _vesk.Program.from_json(ref, resolution_um)
    before = h.to_json(), h.fingerprint()
    try:
        return _native.program_verify_edits(h, batch._pack_edits(cands), first)
    except ValueError as exc:
        return str(exc)
    finally:
        assert (h.to_json(), h.fingerprint()) == before  # the reference is never edited


def test_some_edits_change_the_material():
    split = action("SplitSegment", layer=0, toolpath=0, segment=0, t_permille=500)
    fifth = action("SplitSegment", layer=3, toolpath=1, segment=0, t_permille=200)
    cands = [[split], [fifth], [action("ReversePath", layer=0, toolpath=0), split], [], [0]]
    for r, changed in ((1, [False] * 3), (7, [True, False, True]), (200, [True] * 3)):
        want = oracle(EDGY, cands, r)
        assert want == changed + [True, True]
        assert native(EDGY, cands, r) == want


edit_fields = st.integers(0, 5)
arbitrary_action = st.one_of(
    st.builds(lambda l, t: action("ReversePath", layer=l, toolpath=t), edit_fields, edit_fields),
    st.builds(lambda l, a, b: action("SwapToolpaths", layer=l, a=a, b=b), edit_fields, edit_fields, edit_fields),
    st.builds(lambda l, p: action("PermuteToolpaths", layer=l, perm=p), edit_fields, st.lists(edit_fields, max_size=5)),
    st.builds(lambda l, t, s, p: action("SplitSegment", layer=l, toolpath=t, segment=s, t_permille=p),
              edit_fields, edit_fields, edit_fields, st.sampled_from([0, 1, 200, 250, 333, 500, 750, 1000, 65535])),
    st.builds(lambda l, t: action("MergeCollinear", layer=l, toolpath=t), edit_fields, edit_fields),
    st.builds(lambda l, t, v: action("RelocateSeam", layer=l, toolpath=t, vertex=v), edit_fields, edit_fields, edit_fields),
)
legal = st.sampled_from([json.dumps(a) for a in json.loads(_vesk.legal_actions(EDGY))])
# The splits that change cells at resolution 1 or 7, as actions and as seeds.
edgy = st.sampled_from([action("SplitSegment", layer=0, toolpath=0, segment=0, t_permille=500),
                        action("SplitSegment", layer=2, toolpath=1, segment=0, t_permille=500),
                        action("SplitSegment", layer=3, toolpath=1, segment=0, t_permille=200)])
seed = st.one_of(st.integers(0, 2**64 - 1), st.integers(0, 40))
edit = st.one_of(seed, legal, edgy)
any_edit = st.one_of(seed, legal, edgy, arbitrary_action)


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.lists(st.lists(edit, max_size=5), max_size=8), st.sampled_from(RESOLUTIONS))
def test_native_check_equals_verify_batch(cands, resolution_um):
    # Verdicts in order, or the same message for the first candidate whose edit fails.
    assert native(EDGY, cands, resolution_um) == oracle(EDGY, cands, resolution_um)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.lists(any_edit, max_size=6), st.sampled_from(RESOLUTIONS), st.integers(0, 2**40))
def test_native_check_equals_apply_on_any_edits(cand, resolution_um, first):
    # One candidate of edits that may be invalid: its verdict, or apply's message naming it.
    want = oracle(EDGY, [cand], resolution_um)
    if isinstance(want, str):
        want = want.replace("candidate 0:", f"candidate {first}:", 1)
    assert native(EDGY, [cand], resolution_um, first) == want


@settings(max_examples=40, deadline=None)
@given(st.lists(st.lists(st.integers(0, 2**64 - 1), min_size=1, max_size=4), min_size=1, max_size=12))
def test_native_check_equals_verify_batch_on_a_real_plan(candidates, seeds):
    ref, _ = candidates
    assert native(ref, seeds) == oracle(ref, seeds)


@pytest.mark.parametrize("cand, message", [
    ([action("ReversePath", layer=9, toolpath=0)], "action failed: InvalidLayer"),
    ([action("ReversePath", layer=0, toolpath=2), action("RelocateSeam", layer=0, toolpath=0, vertex=1)],
     "action failed: NotApplicable"),
    ([action("RelocateSeam", layer=0, toolpath=1, vertex=4)], "action failed: InvalidVertex"),
    ([action("PermuteToolpaths", layer=0, perm=[0, 0, 1])], "action failed: NotApplicable"),
    ([action("SplitSegment", layer=0, toolpath=0, segment=1, t_permille=500)], "action failed: InvalidSegment"),
    ([action("SwapToolpaths", layer=0, a=0, b=4)], "action failed: InvalidToolpath"),
    (["{not json"], "invalid action JSON; "),
    (['"ReversePath"'], "invalid action JSON; "),
    # The edit that fails first decides, even when a later one cannot be read.
    ([action("MergeCollinear", layer=3, toolpath=0), "{"], "action failed: NotApplicable"),
])
def test_a_failing_edit_in_the_middle_names_its_candidate(cand, message):
    cands = [[1], [action("ReversePath", layer=0, toolpath=1)], cand, [2], ["{"]]
    got = native(EDGY, cands, first=40)
    assert got == oracle(EDGY, cands).replace("candidate 2", "candidate 42")
    assert got.startswith(f"candidate 42: {message}")


def test_native_check_of_an_edited_handle_and_bad_arguments():
    # A handle edited (and not yet denoted again) is checked as it stands now.
    h = _vesk.Program.from_json(EDGY)
    h.apply(action("SplitSegment", layer=0, toolpath=0, segment=0, t_permille=500))
    cands = [[], [3], [action("ReversePath", layer=2, toolpath=1)]]
    assert _native.program_verify_edits(h, batch._pack_edits(cands), 0) == oracle(h.to_json(), cands)
    with pytest.raises(TypeError):
        _native.program_verify_edits(EDGY, [], 0)
    with pytest.raises(TypeError):
        _native.program_verify_edits(h, "s1:", 0)
    with pytest.raises(ValueError, match="^candidate 1: malformed edit list"):
        _native.program_verify_edits(h, ["s1:", "s1"], 0)
    with pytest.raises(ValueError, match="^candidate 0: malformed edit list"):
        _native.program_verify_edits(h, ["a99:{}"], 0)
    assert _native.program_verify_edits(h, [], 0) == []


def test_verify_edits_names_the_first_failing_candidate_across_partitions(client):
    bad = action("RelocateSeam", layer=0, toolpath=0, vertex=1)
    cands = [[k] for k in range(9)]
    cands[3] = [action("ReversePath", layer=0, toolpath=2), bad, 2]
    cands[7] = ["{"]
    for partitions in (1, 3, 9):
        with pytest.raises(ValueError, match=r"^candidate 3: action failed: NotApplicable$"):
            batch.verify_edits(EDGY, cands, scheduler=client, partitions=partitions)
    with pytest.raises(OverflowError, match="^candidate 1: "):
        batch.verify_edits(EDGY, [[1], [2**64]], scheduler=client)


def test_verify_edits_with_material_changes_on_the_cluster(client):
    split = action("SplitSegment", layer=0, toolpath=0, segment=0, t_permille=500)
    cands = [[split], [], [5, split], [action("ReversePath", layer=2, toolpath=0)]] * 3
    want = oracle(EDGY, cands, 1)
    assert False in want and True in want
    assert batch.verify_edits(EDGY, cands, resolution_um=1, scheduler=client, partitions=4) == want
    assert batch.verify_edits(EDGY, cands, scheduler=client) == oracle(EDGY, cands)


def test_own_local_cluster_leaves_the_callers_environment_alone(monkeypatch):
    import os
    monkeypatch.delenv("MALLOC_TRIM_THRESHOLD_", raising=False)
    monkeypatch.setenv("OMP_NUM_THREADS", "3")
    before = dict(os.environ)
    cands = [[action("ReversePath", layer=0, toolpath=0)], [1]]
    assert batch.verify_edits(EDGY, cands, workers=1) == oracle(EDGY, cands)
    assert dict(os.environ) == before
