"""Batch verification across processes and machines on Dask.

Two forms, both with verdicts in candidate order:

- `verify_edits` ships edits, not plans: the reference goes to every worker once (as
  compressed bytes) and is kept there as a denoted handle; a candidate is a short list of
  edits applied in order to a copy of it, so the bytes per candidate on the wire do not
  depend on the plan's size. `iter_verify_edits` is its streaming form.
- `verify` ships candidate plans as JSON (compressed, inside their tasks) for candidates
  that were not made by edits of the reference.

Tasks are recomputable: every task carries what it needs (its candidates, the key of the
reference) and is retried, so a worker lost mid-batch costs the work it held, not the
batch. Each worker runs one Dask thread; the module spreads its work over the cores itself.
"""

from __future__ import annotations

import uuid
import zlib
from collections.abc import Iterator, Sequence
from typing import Any

import _vesk

from vesk import DEFAULT_RESOLUTION_UM

Edit = int | str

# Reference handles kept on a worker, by the key its client gave the reference. Small:
# a worker rarely serves more than a reference or two at a time.
_WARM: dict[str, tuple[Any, str]] = {}
_WARM_MAX = 4

_RETRIES = 4


def _pack(text: str) -> bytes:
    return zlib.compress(text.encode("utf-8", "surrogatepass"), 1)


def _unpack(blob: bytes) -> str:
    return zlib.decompress(blob).decode("utf-8", "surrogatepass")


def _warm_reference(key: str, blob: bytes, resolution_um: int) -> tuple[Any, str]:
    """The worker's denoted handle of the reference and its fingerprint (made once)."""
    got = _WARM.get(key)
    if got is None:
        h = _vesk.Program.from_json(_unpack(blob), resolution_um)
        got = (h, h.fingerprint())
        while len(_WARM) >= _WARM_MAX:
            _WARM.pop(next(iter(_WARM)))
        _WARM[key] = got
    return got


def _check_one(ref: Any, ref_print: str, edits: Sequence[Edit]) -> bool:
    c = ref.copy()
    for e in edits:
        if isinstance(e, str):
            c.apply(e)
        else:
            c.apply_sampled(e)
    return bool(c.fingerprint() == ref_print)


def _edits_partition(key: str, blob: bytes, resolution_um: int, first: int,
                     candidates: list[list[Edit]]) -> list[bool]:
    ref, ref_print = _warm_reference(key, blob, resolution_um)
    out = []
    for k, edits in enumerate(candidates):
        try:
            out.append(_check_one(ref, ref_print, edits))
        except Exception as exc:
            raise type(exc)(f"candidate {first + k}: {exc}") from exc
    return out


def _json_partition(blob: bytes, ref_blob: bytes, resolution_um: int, first: int,
                    count: int) -> list[bool]:
    cands = [_unpack(b) for b in _split(blob, count)]
    reference = _unpack(ref_blob)
    try:
        return _vesk.verify_batch(cands, reference, resolution_um)
    except ValueError as exc:
        prefix = "invalid candidate program JSON; "
        if not str(exc).startswith(prefix):
            raise
        # Name the first unreadable candidate by its index in the whole batch.
        for k, c in enumerate(cands):
            try:
                _vesk.verify_batch([c], reference, resolution_um)
            except ValueError as one:
                raise ValueError(f"{one} (candidate {first + k})") from exc
        raise


def _join(parts: list[bytes]) -> bytes:
    # Length-prefixed, so that a partition travels as one compressed payload.
    return b"".join(len(p).to_bytes(8, "little") + p for p in parts)


def _split(blob: bytes, count: int) -> list[bytes]:
    out, pos = [], 0
    for _ in range(count):
        n = int.from_bytes(blob[pos:pos + 8], "little")
        out.append(blob[pos + 8:pos + 8 + n])
        pos += 8 + n
    return out


class _Session:
    """A client to use for one call: the given one, one for an address, or a LocalCluster."""

    def __init__(self, scheduler: Any, workers: int | None) -> None:
        import dask.distributed

        dd: Any = dask.distributed  # untyped; keeps the calls below out of strict checking
        self.cluster = None
        if isinstance(scheduler, dd.Client):
            self.client, self.own = scheduler, False
        elif scheduler is not None:
            self.client, self.own = dd.Client(scheduler), True
        else:
            self.cluster = dd.LocalCluster(n_workers=workers or 2, threads_per_worker=1,
                                           processes=True, dashboard_address=":0")
            self.client, self.own = dd.Client(self.cluster), True

    def workers(self) -> int:
        return max(len(self.client.scheduler_info().get("workers", {})), 1)

    def close(self) -> None:
        if self.own:
            self.client.close()
        if self.cluster is not None:
            self.cluster.close()


def _bounds(n: int, parts: int) -> list[tuple[int, int]]:
    parts = max(1, min(parts, n))
    step = -(-n // parts)
    return [(k, min(k + step, n)) for k in range(0, n, step)]


def _check_edits(edits: Sequence[Sequence[Edit]]) -> list[list[Edit]]:
    if isinstance(edits, (str, bytes)):
        raise TypeError("edits must be a sequence of candidates, not a str")
    out = []
    for k, cand in enumerate(edits):
        if isinstance(cand, (str, bytes, int)):
            raise TypeError(f"candidate {k}: must be a list of edits (int seeds or action JSON str)")
        items = list(cand)
        for e in items:
            if isinstance(e, bool) or not isinstance(e, (int, str)):
                raise TypeError(f"candidate {k}: an edit must be an int seed or an action JSON str, "
                                f"not {type(e).__name__}")
            if isinstance(e, int) and e < 0:
                raise ValueError(f"candidate {k}: a seed must be non-negative")
        out.append(items)
    return out


def iter_verify_edits(reference: str, edits: Sequence[Sequence[Edit]], resolution_um: int = DEFAULT_RESOLUTION_UM,
                      workers: int | None = None, scheduler: Any = None,
                      partitions: int | None = None) -> Iterator[tuple[int, bool]]:
    """Yields ``(candidate index, verdict)`` as partitions finish (not in order).

    Arguments as `verify_edits`. Progress is the count yielded so far against ``len(edits)``.
    An error names its candidate; the first error raised ends the iteration.
    """
    if not isinstance(reference, str):
        raise TypeError("reference must be a str")
    cands = _check_edits(edits)
    # An unreadable reference fails here, before any cluster is asked.
    _vesk.verify_batch([], reference, resolution_um)
    if not cands:
        return
    session = _Session(scheduler, workers)
    try:
        client = session.client
        import dask.distributed

        as_completed: Any = dask.distributed.as_completed  # untyped
        key = uuid.uuid4().hex
        ref_f = client.scatter(_pack(reference), broadcast=True, hash=False)
        futures = {}
        for lo, hi in _bounds(len(cands), partitions or 4 * session.workers()):
            f = client.submit(_edits_partition, key, ref_f, resolution_um, lo, cands[lo:hi],
                              pure=False, retries=_RETRIES)
            futures[f] = lo
        for f in as_completed(futures):
            lo = futures[f]
            for k, v in enumerate(f.result()):
                yield lo + k, v
    finally:
        session.close()


def verify_edits(reference: str, edits: Sequence[Sequence[Edit]], resolution_um: int = DEFAULT_RESOLUTION_UM,
                 workers: int | None = None, scheduler: Any = None,
                 partitions: int | None = None) -> list[bool]:
    """Which edited copies of `reference` deposit exactly its material (one bool each, in order).

    Each candidate is a list of edits applied in order to a copy of the reference: an int is
    a seed for `Program.apply_sampled`, a str an action's JSON for `Program.apply`. The
    verdicts equal `_vesk.verify_batch` on the same candidates written as JSON.

    A worker compares material fingerprints of the edited copy and of the reference. A
    fingerprint is a content identity, not a security measure: equal fingerprints can be
    forged. It serves here because the candidates are plans this call builds from the
    reference with the core's own edits; plans from elsewhere must go through `verify`
    (that is, `_vesk.verify_batch`) or `_vesk.diff_programs`, which compare cells.

    `scheduler` is a `dask.distributed.Client`, a scheduler address, or None for a
    `LocalCluster` of `workers` processes made for this call. `partitions` defaults to four
    per worker. A lost worker's tasks are run again elsewhere.
    """
    out: list[bool | None] = [None] * len(edits) if not isinstance(edits, (str, bytes)) else []
    for k, v in iter_verify_edits(reference, edits, resolution_um, workers, scheduler, partitions):
        out[k] = v
    return [bool(v) for v in out]


def verify(candidates: Sequence[str], reference: str, resolution_um: int = DEFAULT_RESOLUTION_UM,
           workers: int | None = None, scheduler: Any = None,
           partitions: int | None = None) -> list[bool]:
    """Which candidates deposit exactly the reference's material (one bool each, in order).

    `scheduler` is a `dask.distributed.Client`, a scheduler address such as
    ``"tcp://host:8786"``, or None for a `LocalCluster` of `workers` processes (one
    thread each: `verify_batch` uses the worker's cores itself) made for this call.
    `partitions` defaults to twice the number of workers, so that a slow worker does not
    hold up the end. Candidates travel compressed inside their tasks, so a task lost with
    its worker is run again elsewhere. Bad input raises what `_vesk.verify_batch` raises;
    an unreadable candidate is named by its index in `candidates`.
    """
    if isinstance(candidates, str):
        raise TypeError("candidates must be a sequence of str, not a str")
    cands = list(candidates)
    if not all(isinstance(c, str) for c in cands):
        raise TypeError("candidates must be a sequence of str")
    if not isinstance(reference, str):
        raise TypeError("reference must be a str")
    # Still reports an unreadable reference, as verify_batch does, before any cluster.
    empty = _vesk.verify_batch([], reference, resolution_um)
    if not cands:
        return empty

    session = _Session(scheduler, workers)
    try:
        client = session.client
        ref_f = client.scatter(_pack(reference), broadcast=True, hash=False)
        futures = []
        for lo, hi in _bounds(len(cands), partitions or 2 * session.workers()):
            blob = _join([_pack(c) for c in cands[lo:hi]])
            futures.append(client.submit(_json_partition, blob, ref_f, resolution_um, lo, hi - lo,
                                         pure=False, retries=_RETRIES))
        out: list[bool] = []
        for part in client.gather(futures):
            out.extend(part)
        return out
    finally:
        session.close()
