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
