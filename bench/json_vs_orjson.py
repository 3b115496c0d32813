"""Plan JSON reading and writing beside orjson and the standard json module, in one run.

Run from the repository root after building (any build directory with the module):

    PYTHONPATH=build/python python bench/json_vs_orjson.py
    PYTHONPATH=build/python python bench/json_vs_orjson.py --repeat 9 --layers 200 --points 2500

The plan (500k points over 200 layers by default, about 50 MB of pretty text) is generated
here in Python, independently of the module, and written with json.dumps(indent=2), which is
the module's own pretty form for these values (checked below). Timed, best and median of
--repeat runs, with the garbage collector off for everyone:

    read:  orjson.loads(text), json.loads(text), _vesk.Program.from_json(text)
    write: orjson.dumps(value, option=OPT_INDENT_2), json.dumps(value, indent=2), handle.to_json()

This project's write includes building the Python str from the text (the limited API offers
no way to write into a str in place); the "(ref)" row times just that step, bytes.decode of
the same text, as the floor any such write pays. Without `_vesk.Program` the C++ benchmark binary
(json_bench, built with -DVESK_BENCH=ON) is run on the same file instead: --bench-binary.
"""

import argparse
import gc
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

try:
    import orjson
except ImportError:  # pragma: no cover
    sys.exit("orjson is needed: pip install orjson")


def make_plan(layers, points_per_layer, points_per_toolpath, seed=42):
    rng = random.Random(seed)
    roles = ["Perimeter", "Infill", "Skin", "Support"]
    out = []
    for li in range(layers):
        toolpaths = []
        left = points_per_layer
        k = 0
        while left > 0:
            travel = k % 4 == 3
            k += 1
            n = min(2 if travel else points_per_toolpath, left)
            left -= n
            x = rng.randrange(200000) + 10000
            y = rng.randrange(200000) + 10000
            pts = []
            for _ in range(n):
                x += rng.randrange(2001) - 1000
                y += rng.randrange(2001) - 1000
                pts.append({"x": x, "y": y})
            tp = {"kind": "Travel" if travel else {"Extrude": rng.choice(roles)},
                  "path": {"points": pts},
                  "width_um": 0 if travel else 400 + rng.randrange(100)}
            if not travel:
                # Plain-notation magnitudes, where json's float form is the module's too.
                tp["flow_e"] = (rng.randrange(1000000) + 1000) / 65536.0
            toolpaths.append(tp)
        out.append({"z_um": 200 * (li + 1), "toolpaths": toolpaths})
    return {"layers": out}


def timed(fn, repeat):
    times = []
    result = None
    for _ in range(repeat):
        gc.collect()
        gc.disable()
        try:
            t0 = time.perf_counter()
            result = fn()
            times.append(time.perf_counter() - t0)
        finally:
            gc.enable()
        if result is not None and not isinstance(result, (str, bytes)):
            del result
            result = None
    return min(times), statistics.median(times), result


def run_binary(binary, text, repeat):
    """Falls back to the C++ benchmark on the same text: (read, write) best and median."""
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        f.write(text)
        path = f.name
    try:
        out = subprocess.run(
            [binary, f"--read-file={path}", "--benchmark_filter=BM_(Read|Write)Plan",
             f"--benchmark_repetitions={repeat}", "--benchmark_format=json"],
            check=True, capture_output=True, text=True).stdout
    finally:
        os.unlink(path)
    runs = json.loads(out)["benchmarks"]
    res = {}
    for name in ("BM_ReadPlan", "BM_WritePlan"):
        t = [r["real_time"] / 1e3 for r in runs if r["run_name"] == name and r.get("run_type") == "iteration"]
        res[name] = (min(t), statistics.median(t))
    return res["BM_ReadPlan"], res["BM_WritePlan"]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--layers", type=int, default=200)
    ap.add_argument("--points", type=int, default=2500, help="points per layer")
    ap.add_argument("--per-toolpath", type=int, default=20)
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--no-stdlib", action="store_true", help="skip the (slow) json module")
    ap.add_argument("--bench-binary", default=None, help="json_bench binary, used without _vesk.Program")
    a = ap.parse_args()

    value = make_plan(a.layers, a.points, a.per_toolpath)
    text = json.dumps(value, indent=2)
    npts = sum(len(tp["path"]["points"]) for l in value["layers"] for tp in l["toolpaths"])
    print(f"plan: {a.layers} layers, {npts} points, {len(text) / 1e6:.1f} MB of pretty text; "
          f"repeat {a.repeat}, gc off while timing")
    assert orjson.dumps(value, option=orjson.OPT_INDENT_2).decode() == text

    rows = []
    r_or = timed(lambda: orjson.loads(text), a.repeat)
    w_or = timed(lambda: orjson.dumps(value, option=orjson.OPT_INDENT_2), a.repeat)
    rows += [("read", "orjson.loads", r_or), ("write", "orjson.dumps(OPT_INDENT_2)", w_or)]
    if not a.no_stdlib:
        rows += [("read", "json.loads", timed(lambda: json.loads(text), a.repeat)),
                 ("write", "json.dumps(indent=2)", timed(lambda: json.dumps(value, indent=2), a.repeat))]

    try:
        import _vesk
    except ImportError:
        _vesk = None
    if _vesk is not None and hasattr(_vesk, "Program"):
        r_v = timed(lambda: _vesk.Program.from_json(text), a.repeat)
        handle = _vesk.Program.from_json(text)
        w_v = timed(handle.to_json, a.repeat)
        assert w_v[2] == text, "to_json differs from the input text"
        raw = text.encode()
        floor = timed(lambda: raw.decode("ascii"), a.repeat)
        rows += [("read", "_vesk.Program.from_json", r_v), ("write", "Program.to_json", w_v),
                 ("(ref)", "str from the text's bytes (decode)", floor)]
        label = "_vesk"
    else:
        binary = a.bench_binary
        if not binary:
            sys.exit("_vesk.Program is not available: pass --bench-binary build/json_bench")
        rb, wb = run_binary(binary, text, a.repeat)
        r_v, w_v = (rb[0], rb[1], None), (wb[0], wb[1], None)
        rows += [("read", "json_bench BM_ReadPlan (C++)", r_v), ("write", "json_bench BM_WritePlan (C++)", w_v)]
        label = "json_bench"

    print(f"{'':6} {'':34} {'best ms':>9} {'median ms':>10} {'MB/s (best)':>12}")
    for kind, name, (best, med, _) in rows:
        print(f"{kind:6} {name:34} {best * 1e3:9.1f} {med * 1e3:10.1f} {len(text) / best / 1e6:12.0f}")
    print(f"ratio read  orjson.loads / {label}: best {r_or[0] / r_v[0]:.2f}x, median {r_or[1] / r_v[1]:.2f}x")
    print(f"ratio write orjson.dumps / {label}: best {w_or[0] / w_v[0]:.2f}x, median {w_or[1] / w_v[1]:.2f}x")


if __name__ == "__main__":
    main()
