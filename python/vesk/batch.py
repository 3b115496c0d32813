"""Batch verification across processes and machines on Dask.

`verify` splits the candidates into partitions, sends the reference to every worker once,
and has each worker call `_vesk.verify_batch` on its partition (which parses the reference
once per call and denotes the candidates in parallel on that worker's cores). Verdicts come
back in candidate order.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import _vesk

from vesk import DEFAULT_RESOLUTION_UM


def _verify_partition(candidates: list[str], reference: str, resolution_um: int) -> list[bool]:
    return _vesk.verify_batch(candidates, reference, resolution_um)


def verify(candidates: Sequence[str], reference: str, resolution_um: int = DEFAULT_RESOLUTION_UM,
           workers: int | None = None, scheduler: Any = None,
           partitions: int | None = None) -> list[bool]:
    """Which candidates deposit exactly the reference's material (one bool each, in order).

    `scheduler` is a `dask.distributed.Client`, a scheduler address such as
    ``"tcp://host:8786"``, or None for a `LocalCluster` of `workers` processes (one
    thread each: `verify_batch` uses the worker's cores itself) made for this call.
    `partitions` defaults to twice the number of workers, so that a slow worker does not
    hold up the end. Bad input raises what `_vesk.verify_batch` raises.
    """
    if isinstance(candidates, str):
        raise TypeError("candidates must be a sequence of str, not a str")
    cands = list(candidates)
    if not all(isinstance(c, str) for c in cands):
        raise TypeError("candidates must be a sequence of str")
    if not isinstance(reference, str):
        raise TypeError("reference must be a str")
    if not cands:
        # Still reports an unreadable reference, as verify_batch does.
        return _vesk.verify_batch([], reference, resolution_um)

    import dask.distributed

    dd: Any = dask.distributed  # untyped; keeps the calls below out of strict checking
    Client, LocalCluster = dd.Client, dd.LocalCluster
    own_cluster = None
    if isinstance(scheduler, Client):
        client, own_client = scheduler, False
    elif scheduler is not None:
        client, own_client = Client(scheduler), True
    else:
        own_cluster = LocalCluster(n_workers=workers or 2, threads_per_worker=1,
                                   processes=True, dashboard_address=":0")
        client, own_client = Client(own_cluster), True
    try:
        n_workers = max(len(client.scheduler_info().get("workers", {})), 1)
        parts = partitions or 2 * n_workers
        parts = max(1, min(parts, len(cands)))
        step = -(-len(cands) // parts)
        chunks = [cands[k:k + step] for k in range(0, len(cands), step)]
        ref = client.scatter(reference, broadcast=True)
        # Partitions travel as data, not inside the task graph.
        parts_f = client.scatter(chunks)
        futures = [client.submit(_verify_partition, chunk, ref, resolution_um, pure=False)
                   for chunk in parts_f]
        out: list[bool] = []
        for part in client.gather(futures):
            out.extend(part)
        return out
    finally:
        if own_client:
            client.close()
        if own_cluster is not None:
            own_cluster.close()
