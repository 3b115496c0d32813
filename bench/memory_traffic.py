"""Wall, user and system time and minor page faults per call of the hot module calls, on one
thread and on all threads, beside the machine's capacity measured in the same run.

    PYTHONPATH=build/dev/python python bench/memory_traffic.py [--repeat 5] [--layers 40]
        [--cases fp200,fp20,...] [--copies N] [--no-capacity]

Every case runs in a child process. "1 thread": the child is pinned to one CPU before it
imports the module, so the worker pool sizes itself to one thread. "all": the child may
use every CPU. "capacity": N children (N = CPUs, or --copies) run the one-thread case at
once, each pinned to its own CPU; capacity = N x (one-thread time) / (their wall time),
the speed-up that independent work gets from this machine right now (a shared VM gives
less than its core count). Scaling is (one-thread wall) / (all-threads wall), to be read
against the capacity, not against the core count.

Each child makes one warm-up call, then --repeat measured calls; a call's user and system
time and its minor faults come from getrusage of the whole process (all threads), so they
include the worker pool. Figures are min / median / max over the measured calls.

Peers in the same run: orjson.dumps(OPT_INDENT_2) beside Program.to_json, orjson.loads
beside Program.from_json (same text, same plan). The OpenCV peer of the denotation is
bench/denote_vs_opencv.py.

Cases:
  fp200, fp20   material_fingerprint of the random-walk plan (--layers layers of 20 toolpaths
                of 10 points starting within 200 mm, steps up to 8 mm on each axis, width
                3000 um: a layer's box is about 11,000 x 11,000 cells at 20 um) at 200 and 20 um
  occ200, occ50 occupancy of the benchy plan at 200 and 50 um
  denote200     Program.fingerprint after set_resolution (denotation without JSON) of benchy
  to_json       Program.to_json of a plan of about 50 MB of JSON (corpus layers repeated)
  from_json     Program.from_json of that text
  fresh_str     bytes.decode of that text: the cost of the fresh str alone (the floor)
  orjson_dumps, orjson_loads  the peers on the same plan
  parse         parse_gcode of the largest corpus file
  diff          diff_gcode of two benchy files
"""

import argparse
import json
import os
import pathlib
import random
import resource
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "scripts"))
from corpus import CORPUS  # noqa: E402
BENCHY = "dialect-a-prusaslicer-2.6-benchy.gcode"
BENCHY_B = "dialect-f-creality-print-4.3-benchy-crlf.gcode"
ALL_CASES = ["fp200", "fp20", "denote200", "occ200", "occ50", "to_json", "fresh_str", "orjson_dumps", "from_json",
             "orjson_loads", "parse", "diff"]


def walk_plan(layers, paths=20, points=10, width=3000, seed=1, span=200_000, step=8_000):
    rng = random.Random(seed)
    out = []
    for li in range(layers):
        tps = []
        for _ in range(paths):
            x, y = rng.randrange(span), rng.randrange(span)
            pts = []
            for _ in range(points):
                pts.append({"x": x, "y": y})
                x += rng.randrange(-step, step + 1)
                y += rng.randrange(-step, step + 1)
            tps.append({"kind": {"Extrude": "Infill"}, "path": {"points": pts}, "width_um": width})
        out.append({"z_um": 200 * (li + 1), "toolpaths": tps})
    return json.dumps({"layers": out})


def big_plan_json(vesk, target=50_000_000):
    """Layers of the largest corpus plans repeated (heights shifted) to about `target` bytes."""
    files = sorted(CORPUS.glob("*.gcode"), key=lambda f: f.stat().st_size, reverse=True)[:3]
    layers = []
    for f in files:
        plan, _ = vesk.parse_gcode(f.read_text(errors="replace"))
        layers.extend(json.loads(plan)["layers"])
    one = len(vesk.Program.from_json(json.dumps({"layers": layers})).to_json())
    copies = max(1, round(target / one))
    out = []
    for k in range(copies):
        for layer in layers:
            out.append(dict(layer, z_um=layer["z_um"] + k * 1_000_000))
    return vesk.Program.from_json(json.dumps({"layers": out})).to_json()


def make_case(name, args):
    import _vesk as vesk
    if name in ("fp200", "fp20"):
        plan = walk_plan(args.layers)
        r = 200 if name == "fp200" else 20
        return lambda: vesk.material_fingerprint(plan, r)
    if name in ("occ200", "occ50", "denote200"):
        plan, _ = vesk.parse_gcode((CORPUS / BENCHY).read_text(errors="replace"))
        r = 50 if name == "occ50" else 200
        if name == "denote200":
            h = vesk.Program.from_json(plan, 200)

            def denote():
                h.set_resolution(200)
                return h.fingerprint()
            return denote
        return lambda: vesk.occupancy(plan, r)
    if name in ("to_json", "from_json", "orjson_dumps", "orjson_loads", "fresh_str"):
        text = big_plan_json(vesk)
        if name == "to_json":
            h = vesk.Program.from_json(text)
            return h.to_json
        if name == "from_json":
            return lambda: vesk.Program.from_json(text)
        if name == "fresh_str":
            # The floor of to_json under the limited API: a fresh str of the same length
            # made from ASCII bytes (one copy into freshly faulted memory).
            data = text.encode()
            return lambda: data.decode("utf-8")
        import orjson
        if name == "orjson_loads":
            return lambda: orjson.loads(text)
        doc = orjson.loads(text)
        return lambda: orjson.dumps(doc, option=orjson.OPT_INDENT_2)
    if name == "parse":
        f = max(CORPUS.glob("*.gcode"), key=lambda f: f.stat().st_size)
        text = f.read_text(errors="replace")
        return lambda: vesk.parse_gcode(text)
    if name == "diff":
        a = (CORPUS / BENCHY).read_text(errors="replace")
        b = (CORPUS / BENCHY_B).read_text(errors="replace")
        return lambda: vesk.diff_gcode(a, b, 200)
    raise SystemExit(f"unknown case {name}")


def worker(args):
    if args.cpu is not None:
        os.sched_setaffinity(0, {args.cpu})
    fn = make_case(args.worker, args)
    if args.barrier:
        # Capacity runs: start the measured calls together.
        while not os.path.exists(args.barrier):
            time.sleep(0.001)
    fn()
    rows = []
    start = time.perf_counter()
    for _ in range(args.repeat):
        r0 = resource.getrusage(resource.RUSAGE_SELF)
        t0 = time.perf_counter()
        result = fn()
        t1 = time.perf_counter()
        r1 = resource.getrusage(resource.RUSAGE_SELF)
        del result
        rows.append({"wall": t1 - t0, "user": r1.ru_utime - r0.ru_utime, "sys": r1.ru_stime - r0.ru_stime,
                     "minflt": r1.ru_minflt - r0.ru_minflt})
    total = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"rows": rows, "total": total, "maxrss_kb": peak}))


def child(case, args, cpu=None, barrier=None):
    cmd = [sys.executable, __file__, "--worker", case, "--repeat", str(args.repeat), "--layers", str(args.layers)]
    if cpu is not None:
        cmd += ["--cpu", str(cpu)]
    if barrier:
        cmd += ["--barrier", barrier]
    return subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)


def collect(p):
    out, _ = p.communicate()
    if p.returncode != 0:
        raise SystemExit(f"worker failed with status {p.returncode}")
    return json.loads(out)


def mmm(values, fmt):
    return "/".join(fmt(v) for v in (min(values), statistics.median(values), max(values)))


def fmt_row(label, res):
    rows = res["rows"]
    ms = lambda v: f"{v * 1e3:.1f}"
    return (f"  {label:<9} wall ms {mmm([r['wall'] for r in rows], ms):<26} user ms {mmm([r['user'] for r in rows], ms):<26}"
            f" sys ms {mmm([r['sys'] for r in rows], ms):<24} faults {mmm([r['minflt'] for r in rows], lambda v: str(int(v))):<22}"
            f" sys/wall {statistics.median([r['sys'] / r['wall'] for r in rows]) * 100:.1f}%  maxrss {res['maxrss_kb'] // 1024} MiB")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--worker")
    ap.add_argument("--cpu", type=int)
    ap.add_argument("--barrier")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--layers", type=int, default=40)
    ap.add_argument("--cases", default=",".join(ALL_CASES))
    ap.add_argument("--copies", type=int)
    ap.add_argument("--no-capacity", action="store_true")
    # The JSON cases hold a few hundred MB each: N copies of them would crowd a shared machine.
    ap.add_argument("--capacity-cases", default="fp200,fp20,denote200,occ200,occ50,parse,diff")
    args = ap.parse_args()
    if args.worker:
        return worker(args)

    cpus = sorted(os.sched_getaffinity(0))
    copies = min(args.copies or len(cpus), len(cpus))
    print(f"{len(cpus)} CPUs; {args.repeat} measured calls per case; random-walk plan of {args.layers} layers")
    summary = []
    for case in args.cases.split(","):
        print(f"{case}:")
        one = collect(child(case, args, cpu=cpus[-1]))
        print(fmt_row("1 thread", one))
        if case.startswith("orjson") or case == "fresh_str":
            summary.append((case, one, None, None))
            continue
        many = collect(child(case, args))
        print(fmt_row("all", many))
        cap = None
        if not args.no_capacity and case in args.capacity_cases.split(","):
            barrier = os.path.join(tempfile.gettempdir(), f"vesk-memory-traffic-{os.getpid()}-{case}")
            procs = [child(case, args, cpu=cpus[k], barrier=barrier) for k in range(copies)]
            time.sleep(0.5)
            pathlib.Path(barrier).touch()
            try:
                results = [collect(p) for p in procs]
            finally:
                pathlib.Path(barrier).unlink(missing_ok=True)
            # Throughput of N copies over that of one copy alone.
            one_rate = args.repeat / sum(r["wall"] for r in one["rows"])
            n_rate = sum(args.repeat / sum(r["wall"] for r in res["rows"]) for res in results)
            cap = n_rate / one_rate
            worst = max(results, key=lambda res: sum(r["wall"] for r in res["rows"]))
            print(fmt_row(f"copy x{copies}", worst))
        w1 = statistics.median(r["wall"] for r in one["rows"])
        wn = statistics.median(r["wall"] for r in many["rows"])
        line = f"  scaling all/1: {w1 / wn:.2f}x"
        if cap is not None:
            line += f"; capacity of {copies} copies: {cap:.2f}x; scaling / capacity: {w1 / wn / cap:.2f}"
        print(line)
        summary.append((case, one, many, cap))

    by = {c: (o, m) for c, o, m, _ in summary}
    for ours, peer in (("to_json", "orjson_dumps"), ("from_json", "orjson_loads")):
        if ours in by and peer in by:
            for label, k in (("1 thread", 0), ("all", 1)):
                mine = by[ours][k] if by[ours][k] else by[ours][0]
                walls = [r["wall"] for r in by[peer][0]["rows"]]
                ratios = sorted(w / m["wall"] for w, m in zip(walls, mine["rows"]))
                print(f"{ours} ({label}) vs {peer}: {mmm(ratios, lambda v: f'{v:.2f}x')} (peer time / ours, min/median/max)")


if __name__ == "__main__":
    main()
