"""Threads and processes: a handle shared across threads refuses overlapping use with the
borrow errors and keeps its cache honest; every function works in a forked child after the
parent used the worker pool, and under multiprocessing with the fork and spawn methods;
verify_batch from several threads agrees with its sequential results."""
import json
import multiprocessing
import os
import select
import sys
import threading
import time

import pytest

import _vesk
import call_table
from conftest import extrude, plan, travel

# The pool's worker threads make CPython warn on fork; surviving fork is what is tested here.
pytestmark = pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
BORROW_MESSAGES = {"Already borrowed", "Already mutably borrowed"}


def layered_plan(n_layers=12):
    sq = [(0, 0), (4000, 0), (4000, 4000), (0, 4000), (0, 0)]
    return plan(*[(200 * (k + 1), [extrude(sq), travel([(0, 0), (6000, 6000)]),
                                   extrude([(6000, 6000), (9000, 6000), (9000, 9000)], width=450)])
                  for k in range(n_layers)])


class SlowIndex:
    """An index whose conversion lets other threads run while a method holds its borrow."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        time.sleep(0.0005)
        return self.value


@pytest.fixture
def fast_switching():
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(old)


def test_shared_handle_refuses_overlap_and_stays_consistent(fast_switching):
    text = layered_plan()
    h = _vesk.Program.from_json(text, 100)
    other = _vesk.Program.from_json(text, 100)
    n_actions = h.action_count()
    refused, unexpected, done = [], [], [0]
    lock = threading.Lock()

    def worker(seed):
        ops = [
            lambda k: h.apply_index(SlowIndex(k % n_actions)),
            lambda k: h.apply_sampled(SlowIndex(seed * 1000 + k)),
            lambda k: h.mark_dirty(SlowIndex(k % 12)),
            lambda k: h.toolpath_count(SlowIndex(k % 12)),
            lambda k: h.action(SlowIndex(k % n_actions)),
            lambda k: h.iou_to(other, SlowIndex(100)),
            lambda k: other.iou_to(h, SlowIndex(100)),
            lambda k: h.fingerprint(),
            lambda k: h.same_material(other),
            lambda k: other.same_material(h),
            lambda k: h.to_json(),
            lambda k: h.occupancy(),
            lambda k: len(h),
        ]
        for k in range(150):
            try:
                ops[(seed + k) % len(ops)](k)
                with lock:
                    done[0] += 1
            except RuntimeError as e:
                with lock:
                    (refused if str(e) in BORROW_MESSAGES else unexpected).append(repr(e))
            except Exception as e:  # noqa: BLE001 - any other failure is the finding
                with lock:
                    unexpected.append(repr(e))

    threads = [threading.Thread(target=worker, args=(s,)) for s in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    assert unexpected == []
    assert refused, "no overlap happened: the stress did not stress"
    assert done[0] > 0
    # Whatever interleaving happened, the handle agrees with a fresh reading of its plan.
    now = h.to_json()
    assert h.fingerprint() == _vesk.material_fingerprint(now, 100)
    assert h.occupancy() == _vesk.occupancy(now, 100)
    assert h.action_count() == json.loads(_vesk.legal_actions(now)).__len__()
    assert h.resolution_um == 100


class Boom(Exception):
    pass


def test_borrow_is_released_after_a_refused_or_failed_call():
    h = _vesk.Program.from_json(layered_plan(2))

    class Reenter:
        def __index__(self):
            # Inside an exclusive borrow: every other use of the handle is refused.
            for call in (h.layer_count, h.fingerprint, lambda: h.apply_index(0)):
                with pytest.raises(RuntimeError, match="^Already (mutably )?borrowed$"):
                    call()
            raise Boom

    with pytest.raises(Exception) as e:
        h.apply_index(Reenter())
    assert isinstance(e.value, Boom) or isinstance(e.value.__cause__, Boom)
    assert h.layer_count() == 2 and h.apply_index(0) == [0]


def verify_batch_inputs():
    ref = layered_plan(6)
    h = _vesk.Program.from_json(ref)
    cands = [ref]
    for seed in range(15):
        h.apply_sampled(seed)
        cands.append(h.to_json())
    cands.append(layered_plan(5))
    cands.append(plan((200, [extrude([(0, 0), (100, 0)])])))
    return cands, ref


@pytest.mark.skipif(not hasattr(_vesk, "verify_batch"), reason="verify_batch is not registered yet")
def test_verify_batch_from_eight_threads_agrees_with_sequential():
    cands, ref = verify_batch_inputs()
    expected = {r: _vesk.verify_batch(cands, ref, r) for r in (50, 200)}
    assert expected[200][0] is True and False in expected[200]
    errors, results = [], []

    def worker(k):
        try:
            for i in range(10):
                r = (50, 200)[(k + i) % 2]
                results.append((r, _vesk.verify_batch(cands, ref, r)))
        except BaseException as e:  # noqa: BLE001
            errors.append(repr(e))

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert len(results) == 80
    assert all(got == expected[r] for r, got in results)


# ---- processes -------------------------------------------------------------------------

def use_the_pool():
    """Denotes a many-layer plan so that the worker pool has threads running."""
    text = layered_plan(64)
    _vesk.occupancy(text, 50)
    _vesk.Program.from_json(text, 50).fingerprint()


def test_every_function_works_in_a_forked_child_after_the_pool_ran():
    use_the_pool()
    expected = call_table.all_results()
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:  # child: no pytest machinery, report through the pipe and leave at once
        code = 1
        try:
            os.close(r)
            use_the_pool()
            got = call_table.all_results()
            os.write(w, json.dumps(got).encode())
            code = 0
        finally:
            os._exit(code)
    os.close(w)
    data, deadline = b"", time.monotonic() + 300
    while True:
        ready, _, _ = select.select([r], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            pytest.fail("the forked child hung (the pool did not survive fork)")
        chunk = os.read(r, 1 << 20)
        if not chunk:
            break
        data += chunk
    os.close(r)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert [tuple(x) for x in json.loads(data)] == expected


def child_results(_):
    use_the_pool()
    return call_table.all_results()


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_every_function_works_under_multiprocessing(method):
    use_the_pool()
    expected = call_table.all_results()
    ctx = multiprocessing.get_context(method)
    with ctx.Pool(2) as pool:
        got = pool.map_async(child_results, range(3)).get(timeout=300)
    assert all(g == expected for g in got)


def test_the_call_table_covers_every_function_and_method():
    # The process tests and scripts/leakcheck.py run what tests/call_table.py lists: a new
    # function needs its good and bad calls there (one line each).
    calls, uncovered = call_table.plan_calls(_vesk)
    assert uncovered == []
    for call in calls:
        call_table.run(call)
