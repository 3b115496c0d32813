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
