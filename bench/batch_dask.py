"""vesk.batch.verify_edits and verify on 1, 2 and 4 Dask workers against one process calling
verify_batch on the same candidates, and the allocator's trimming setting against none.

    python bench/batch_dask.py [--candidates 512] [--edits 1] [--repeats 5] [--json-repeats 3]
                               [--layers 30] [--workers 1,2,4] [--trim-only] [FILE]

Candidates are edited copies of a corpus plan (one seeded edit each, or --edits per
candidate). Each worker is a process with one Dask thread, and the module spreads its
partition over all of the worker's cores; on one machine the workers therefore share the
same cores, so the figure shows what partitioning and shipping costs against one process
doing it all (on several machines each worker brings its own cores). Prints wall time
min/median/max and the speed-up over one process calling verify_batch, and the bytes per
candidate on the wire: the pickled task arguments per candidate (compressed JSON for
`verify`, packed edits for `verify_edits`; the reference goes to each worker once and is
not counted).

The trimming section runs verify_batch and the native edit check in child processes with
no allocator setting, with MALLOC_TRIM_THRESHOLD_=65536 (what Dask's nanny gives its
workers) and with MALLOC_MMAP_THRESHOLD_=131072 (the same fixed mapping threshold without
the trimming), side by side; each child also reports the minor page faults and the user and
system time of its timed loops (getrusage). --trim-only runs only that section.
"""

import argparse
import json
import os
import pathlib
import pickle
import resource
import statistics
import subprocess
import sys
import time
import zlib

import _vesk
from vesk import _native, batch

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "scripts"))
from corpus import CORPUS  # noqa: E402


def timed(fn, repeats):
    ts = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        ts.append(time.perf_counter() - t0)
    return ts


def timed_usage(fn, repeats):
    # Wall times, and the loop's minor faults and user / system seconds (the whole process).
    r0 = resource.getrusage(resource.RUSAGE_SELF)
    ts = timed(fn, repeats)
    r1 = resource.getrusage(resource.RUSAGE_SELF)
    return {"t": ts, "minflt": r1.ru_minflt - r0.ru_minflt,
            "utime": r1.ru_utime - r0.ru_utime, "stime": r1.ru_stime - r0.ru_stime}


def row(label, ts, base=None):
    sp = f"   {statistics.median(base) / statistics.median(ts):6.2f}x" if base else ""
    return f"{label:46} {min(ts):8.3f} {statistics.median(ts):8.3f} {max(ts):8.3f} s{sp}"


def build(args):
    ref = _vesk.parse_gcode(pathlib.Path(args.file).read_text(errors="surrogateescape"))[0]
    doc = json.loads(ref)
    doc["layers"] = doc["layers"][: args.layers]
    ref = json.dumps(doc)
    h = _vesk.Program.from_json(ref)
    edits = [[(k * args.edits + e) * 2654435761 for e in range(args.edits)] for k in range(args.candidates)]
    return ref, h, edits


def as_json(h, edits):
    out = []
    for cand in edits:
        c = h.copy()
        for e in cand:
            c.apply_sampled(e)
        out.append(c.to_json())
    return out


def child(args):
    # One process, one environment: both checks on the same candidates.
    ref, h, edits = build(args)
    cands = as_json(h, edits)
    packed = batch._pack_edits(edits)
    want = _vesk.verify_batch(cands, ref)
    h.fingerprint()
    assert _native.program_verify_edits(h, packed, 0) == want
    tb = timed_usage(lambda: _vesk.verify_batch(cands, ref), args.repeats)
    tn = timed_usage(lambda: _native.program_verify_edits(h, packed, 0), args.repeats)
    print(json.dumps({"verify_batch": tb, "native_edits": tn}))


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("file", nargs="?", default=str(CORPUS / "dialect-b-cura-2.3-puzzle.gcode"))
    ap.add_argument("--candidates", type=int, default=512)
    ap.add_argument("--edits", type=int, default=1, help="seeded edits per candidate")
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--layers", type=int, default=30, help="keep the plan's first N layers")
    ap.add_argument("--workers", default="1,2,4")
    ap.add_argument("--json-repeats", type=int, default=3,
                    help="repeats of verify (JSON), the slow form; 0 skips it and verify_batch (baseline: native)")
    ap.add_argument("--trim-only", action="store_true", help="only the allocator trimming section")
    ap.add_argument("--rounds", type=int, default=1,
                    help="children per setting, run in turn (their repeats pooled)")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args)
        return
    if args.trim_only:
        trimming(args)
        return
    from dask.distributed import Client, LocalCluster

    ref, h, edits = build(args)
    packed = batch._pack_edits(edits)
    h.fingerprint()  # the handle's denotation is made once, before any timing
    native_t = timed(lambda: _native.program_verify_edits(h, packed, 0), args.repeats)
    if args.json_repeats:
        cands = as_json(h, edits)
        mb = sum(map(len, cands)) / 1e6
        print(f"{args.candidates} candidates of {len(h)} layers ({mb:.0f} MB of JSON), {args.edits} edit(s) each, "
              f"{os.cpu_count()} cores; wall time min / median / max of {args.repeats}")
        want = _vesk.verify_batch(cands, ref)
        base = timed(lambda: _vesk.verify_batch(cands, ref), args.repeats)
        print(row("one process verify_batch", base, base), flush=True)
        assert _native.program_verify_edits(h, packed, 0) == want
        print(row("one process native edits", native_t, base), flush=True)
        json_wire = sum(len(pickle.dumps(zlib.compress(c.encode(), 1))) for c in cands) / len(cands)
        print(f"bytes per candidate on the wire: verify {json_wire:.0f} (plan JSON {1e6 * mb / len(cands):.0f})")
    else:
        # Too many candidates to hold as JSON: the one-process native check is the baseline.
        print(f"{args.candidates} candidates of {len(h)} layers, {args.edits} edit(s) each, {os.cpu_count()} cores; "
              f"wall time min / median / max of {args.repeats}")
        want = _native.program_verify_edits(h, packed, 0)
        base = native_t
        print(row("one process native edits", native_t, base), flush=True)
    edit_wire = len(pickle.dumps(batch._join([c.encode() for c in packed]))) / len(packed)
    print(f"bytes per candidate on the wire: verify_edits {edit_wire:.1f} "
          f"(the reference once per worker: {len(zlib.compress(ref.encode(), 1))})")
    for n in (int(w) for w in args.workers.split(",")):
        with LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                          dashboard_address=":0") as cl, Client(cl) as client:
            client.run(lambda: None)
            assert batch.verify_edits(ref, edits, scheduler=client) == want
            te = timed(lambda: batch.verify_edits(ref, edits, scheduler=client), args.repeats)
            if args.json_repeats:
                assert batch.verify(cands, ref, scheduler=client) == want
                ts = timed(lambda: batch.verify(cands, ref, scheduler=client), args.json_repeats)
        print(row(f"{n} workers verify_edits", te, base), flush=True)
        if args.json_repeats:
            print(row(f"{n} workers verify (JSON)", ts, base), flush=True)

    if args.json_repeats:
        trimming(args)


SETTINGS = (("default", {}), ("MALLOC_TRIM_THRESHOLD_=65536", {"MALLOC_TRIM_THRESHOLD_": "65536"}),
            ("MALLOC_MMAP_THRESHOLD_=131072", {"MALLOC_MMAP_THRESHOLD_": "131072"}))


def trimming(args):
    print(f"allocator settings, in child processes (same {args.candidates} candidates, first {args.layers} layers); "
          f"wall time min / median / max, and minor faults, user and system seconds per timed loop "
          f"of {args.repeats} (median over {args.rounds} round(s)):")
    script = [sys.executable, __file__, args.file, "--child", "--candidates", str(args.candidates),
              "--edits", str(args.edits), "--repeats", str(args.repeats), "--layers", str(args.layers)]
    got = {label: {"verify_batch": [], "native_edits": []} for label, _ in SETTINGS}
    for _ in range(args.rounds):
        for label, extra in SETTINGS:
            env = dict(os.environ)
            for k in ("MALLOC_TRIM_THRESHOLD_", "MALLOC_MMAP_THRESHOLD_", "MALLOC_TOP_PAD_"):
                env.pop(k, None)
            env.update(extra)
            out = json.loads(subprocess.run(script, env=env, check=True, capture_output=True, text=True).stdout)
            for k, v in out.items():
                got[label][k].append(v)
    for what, name in (("verify_batch", "verify_batch"), ("native_edits", "native edits")):
        base = None
        for label, _ in SETTINGS:
            runs = got[label][what]
            ts = [t for r in runs for t in r["t"]]
            base = base or ts
            use = {k: statistics.median(r[k] for r in runs) for k in ("minflt", "utime", "stime")}
            print(row(f"  {name}, {label}", ts) +
                  f"  x{statistics.median(ts) / statistics.median(base):5.2f}"
                  f"  {use['minflt']:9.0f} faults  user {use['utime']:6.2f} s  sys {use['stime']:6.2f} s")

if __name__ == "__main__":
    main()
