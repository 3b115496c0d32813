"""Batch verification across processes and machines on Dask.

Two forms, both with verdicts in candidate order:

- `verify_edits` ships edits, not plans: the reference goes to every worker once (as
  compressed bytes) and is kept there as a denoted handle; a candidate is a short list of
  edits applied in order to it, so the bytes per candidate on the wire do not depend on
  the plan's size. The worker checks a partition in one native call: each candidate's
  edits go to private copies of the layers they touch, and only those layers are
  rasterised and compared with the reference's cells. `iter_verify_edits` is its
  streaming form.
- `verify` ships candidate plans as JSON (compressed, inside their tasks) for candidates
  that were not made by edits of the reference.

Tasks are recomputable: every task carries what it needs (its candidates, the key of the
reference) and is retried, so a worker lost mid-batch costs the work it held, not the
batch. Each worker runs one Dask thread; the module spreads its work over the cores itself.
"""

from __future__ import annotations

import hashlib
import os
import zlib
from collections.abc import Iterator, Sequence
from typing import Any

import _vesk

from vesk import DEFAULT_RESOLUTION_UM, _native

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
    got = _WARM.pop(key, None)  # put back last: the least recently used goes first
    if got is None:
        h = _vesk.Program.from_json(_unpack(blob), resolution_um)
        got = (h, h.fingerprint())
        while len(_WARM) >= _WARM_MAX:
            _WARM.pop(next(iter(_WARM)))
    _WARM[key] = got
    return got


def _edits_partition(key: str, blob: bytes, resolution_um: int, first: int, count: int,
                     candidates: bytes) -> bytes:
    # The edits are applied and checked natively, against the warm handle's own denotation:
    # only the layers a candidate touches are copied and rasterised. Candidates and verdicts
    # travel as one buffer each: the scheduler's cost then does not grow with their number.
    ref, _ = _warm_reference(key, blob, resolution_um)
    packed = [b.decode("utf-8") for b in _split(candidates, count)]
    return bytes(_native.program_verify_edits(ref, packed, first))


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
            # The nannies write their workers' settings (MALLOC_TRIM_THRESHOLD_, thread caps)
            # into this process's environment before each spawn; the caller's is put back.
            self.environ = dict(os.environ)
            self.cluster = dd.LocalCluster(n_workers=workers or 2, threads_per_worker=1,
                                           processes=True, dashboard_address=":0")
            self.client, self.own = dd.Client(self.cluster), True
            self._restore_environ()

    def workers(self) -> int:
        return max(len(self.client.scheduler_info().get("workers", {})), 1)

    def _restore_environ(self) -> None:
        for k in set(os.environ) - set(self.environ):
            del os.environ[k]
        for k, v in self.environ.items():
            if os.environ.get(k) != v:
                os.environ[k] = v

    def close(self) -> None:
        if self.own:
            self.client.close()
        if self.cluster is not None:
            self.cluster.close()
            self._restore_environ()


def _bounds(n: int, parts: int) -> list[tuple[int, int]]:
    parts = max(1, min(parts, n))
    step = -(-n // parts)
    return [(k, min(k + step, n)) for k in range(0, n, step)]


def _pack_edits(edits: Sequence[Sequence[Edit]]) -> list[str]:
    """Each candidate's edits as `vesk._native.program_verify_edits` reads them: ``s<seed>:``
    for a seed, ``a<n>:<action JSON>`` for an action (n UTF-8 bytes). Also the wire form."""
    if isinstance(edits, (str, bytes)):
        raise TypeError("edits must be a sequence of candidates, not a str")
    out = []
    for k, cand in enumerate(edits):
        if isinstance(cand, (str, bytes, int)):
            raise TypeError(f"candidate {k}: must be a list of edits (int seeds or action JSON str)")
        parts = []
        for e in cand:
            if isinstance(e, bool) or not isinstance(e, (int, str)):
                raise TypeError(f"candidate {k}: an edit must be an int seed or an action JSON str, "
                                f"not {type(e).__name__}")
            if isinstance(e, int):
                if e < 0:
                    raise ValueError(f"candidate {k}: a seed must be non-negative")
                if e >= 1 << 64:
                    raise OverflowError(f"candidate {k}: int too big to convert")
                parts.append(f"s{e}:")
            else:
                try:
                    n = len(e.encode("utf-8"))
                except UnicodeEncodeError as exc:
                    raise ValueError(f"candidate {k}: an action JSON str must be valid UTF-8 text ({exc})") from None
                parts.append(f"a{n}:{e}")
        out.append("".join(parts))
    return out


def _submit_edits(session: _Session, reference: str, cands: list[str], resolution_um: int,
                  partitions: int | None) -> dict[Any, int]:
    """One task per partition of packed candidates, keyed by its first index."""
    client = session.client
    # By content, so that a worker keeps one warm handle across calls on the same reference.
    key = f"{hashlib.sha256(reference.encode('utf-8', 'surrogatepass')).hexdigest()}:{resolution_um}"
    ref_f = client.scatter(_pack(reference), broadcast=True, hash=False)
    futures = {}
    for lo, hi in _bounds(len(cands), partitions or 4 * session.workers()):
        part = _join([c.encode("utf-8") for c in cands[lo:hi]])
        f = client.submit(_edits_partition, key, ref_f, resolution_um, lo, hi - lo, part,
                          pure=False, retries=_RETRIES)
        futures[f] = lo
    return futures


def _edits_args(reference: str, edits: Sequence[Sequence[Edit]], resolution_um: int) -> list[str]:
    if not isinstance(reference, str):
        raise TypeError("reference must be a str")
    cands = _pack_edits(edits)
    # An unreadable reference fails here, before any cluster is asked.
    _vesk.verify_batch([], reference, resolution_um)
    return cands


def iter_verify_edits(reference: str, edits: Sequence[Sequence[Edit]], resolution_um: int = DEFAULT_RESOLUTION_UM,
                      workers: int | None = None, scheduler: Any = None,
                      partitions: int | None = None) -> Iterator[tuple[int, bool]]:
    """Yields ``(candidate index, verdict)`` as partitions finish (not in order).

    Arguments as `verify_edits`. Progress is the count yielded so far against ``len(edits)``.
    An error names its candidate; the first error raised ends the iteration.
    """
    cands = _edits_args(reference, edits, resolution_um)
    if not cands:
        return
    session = _Session(scheduler, workers)
    try:
        import dask.distributed

        as_completed: Any = dask.distributed.as_completed  # untyped
        futures = _submit_edits(session, reference, cands, resolution_um, partitions)
        for f in as_completed(futures):
            lo = futures[f]
            for k, v in enumerate(f.result()):  # a byte per verdict
                yield lo + k, bool(v)
    finally:
        session.close()


def verify_edits(reference: str, edits: Sequence[Sequence[Edit]], resolution_um: int = DEFAULT_RESOLUTION_UM,
                 workers: int | None = None, scheduler: Any = None,
                 partitions: int | None = None) -> list[bool]:
    """Which edited copies of `reference` deposit exactly its material (one bool each, in order).

    Each candidate is a list of edits applied in order to a copy of the reference: an int is
    a seed for `Program.apply_sampled`, a str an action's JSON for `Program.apply`. The
    verdicts equal `_vesk.verify_batch` on the same candidates written as JSON.

    A worker compares the cells of every layer a candidate's edits touched with the
    reference's (the other layers are the reference's own), so a verdict never rests on a
    fingerprint. An edit that fails raises the error `Program.apply` gives, prefixed with
    ``candidate <index>: ``; of several failing candidates the first in order is named.

    `scheduler` is a `dask.distributed.Client`, a scheduler address, or None for a
    `LocalCluster` of `workers` processes made for this call. `partitions` defaults to four
    per worker. A lost worker's tasks are run again elsewhere.
    """
    cands = _edits_args(reference, edits, resolution_um)
    if not cands:
        return []
    session = _Session(scheduler, workers)
    try:
        futures = _submit_edits(session, reference, cands, resolution_um, partitions)
        out: list[bool] = []
        # In candidate order, so that the first failing partition is the one that raises.
        for f, _ in sorted(futures.items(), key=lambda kv: kv[1]):
            out.extend(map(bool, f.result()))
        return out
    finally:
        session.close()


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
