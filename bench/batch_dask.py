"""vesk.batch.verify and verify_edits on 1, 2 and 4 Dask workers against one process calling
verify_batch.

    python bench/batch_dask.py [--candidates 512] [--repeats 3] [--layers 30] [FILE]

Candidates are edited copies of a corpus plan (one seeded edit each). Each worker is a
process with one Dask thread, and verify_batch spreads its partition over all of the
worker's cores; on one machine the workers therefore share the same cores, and the figure
shows what partitioning and shipping JSON costs against one process doing it all (on
several machines each worker brings its own cores). Prints wall time min/median/max and
the speed-up over one process, and the bytes per candidate that the client sends to the
scheduler for each form (the pickled task arguments: compressed JSON for `verify`, the
edits for `verify_edits`; the reference goes to each worker once and is not counted).
"""

import argparse
import json
import os
import pathlib
import sys
import statistics
import time

import _vesk
from vesk import batch

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "scripts"))
from corpus import CORPUS  # noqa: E402


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("file", nargs="?", default=str(CORPUS / "dialect-b-cura-2.3-puzzle.gcode"))
    ap.add_argument("--candidates", type=int, default=512)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--layers", type=int, default=30, help="keep the plan's first N layers")
    args = ap.parse_args()
    from dask.distributed import Client, LocalCluster

    ref = _vesk.parse_gcode(pathlib.Path(args.file).read_text(errors="surrogateescape"))[0]
    doc = json.loads(ref)
    doc["layers"] = doc["layers"][: args.layers]
    ref = json.dumps(doc)
    h = _vesk.Program.from_json(ref)
    cands, edits = [], []
    for k in range(args.candidates):
        edits.append([k * 2654435761])
        c = h.copy()
        c.apply_sampled(k * 2654435761)
        cands.append(c.to_json())
    mb = sum(map(len, cands)) / 1e6
    print(f"{args.candidates} candidates of {len(h)} layers ({mb:.0f} MB of JSON), {os.cpu_count()} cores")

    def timed(fn):
        ts = []
        for _ in range(args.repeats):
            t0 = time.perf_counter()
            fn()
            ts.append(time.perf_counter() - t0)
        return ts

    base = timed(lambda: _vesk.verify_batch(cands, ref))
    want = _vesk.verify_batch(cands, ref)
    print(f"{'one process':16} {min(base):7.2f} {statistics.median(base):7.2f} {max(base):7.2f} s   1.00x")
    import pickle
    import zlib
    json_wire = sum(len(zlib.compress(c.encode(), 1)) for c in cands) / len(cands)
    edit_wire = len(pickle.dumps(edits)) / len(edits)
    print(f"bytes per candidate on the wire: verify {json_wire:.0f}, verify_edits {edit_wire:.0f} "
          f"(plan JSON {1e6 * mb / len(cands):.0f})")
    for n in (1, 2, 4):
        with LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                          dashboard_address=":0") as cl, Client(cl) as client:
            client.run(lambda: None)
            got = batch.verify(cands, ref, scheduler=client)
            assert got == want
            ts = timed(lambda: batch.verify(cands, ref, scheduler=client))
            assert batch.verify_edits(ref, edits, scheduler=client) == want
            te = timed(lambda: batch.verify_edits(ref, edits, scheduler=client))
        for label, t in ((f"{n} workers JSON", ts), (f"{n} workers edits", te)):
            sp = statistics.median(base) / statistics.median(t)
            print(f"{label:16} {min(t):7.2f} {statistics.median(t):7.2f} {max(t):7.2f} s   {sp:.2f}x")


if __name__ == "__main__":
    main()
