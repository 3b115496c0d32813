"""The main job on the bundled example: verify a real slicer file end to end.

Parses the file and summarises its diagnostics, runs verify_gcode (does the travel-order
pass keep the material, is the denotation translation-invariant), verify_roundtrip of the
parsed plan (does emitting it as G-code and reading it back keep the material), and shows
the travel distance before and after the pass.
"""
import json
import math
import pathlib
import sys

import _vesk

ROOT = pathlib.Path(__file__).resolve().parent.parent
RESOLUTION_UM = 200


def yes(flag):
    return "yes" if flag else "NO"


def travel_order(plan):
    """The travel-order pass with start (0, 0) and reversal allowed, replayed on plan JSON.

    The module runs the pass only inside verify_gcode and demo_travel_order and returns no
    reordered plan, so the demo walks the same rule here to show the distances: per layer,
    drop the travels, take the nearest extrusion entry (first point, then last point;
    strictly nearer wins, so ties keep input order and forward entry), reverse it when
    entered at its end, put extrusions without points last, and join consecutive
    extrusions whose ends differ with two-point travels of width 0."""
    out = {"layers": []}
    for layer in plan["layers"]:
        open_ = [tp for tp in layer["toolpaths"] if tp["kind"] != "Travel" and tp["path"]["points"]]
        empty = [tp for tp in layer["toolpaths"] if tp["kind"] != "Travel" and not tp["path"]["points"]]
        order, cx, cy = [], 0.0, 0.0
        while open_:
            best, pick, rev = math.inf, 0, False
            for k, tp in enumerate(open_):
                pts = tp["path"]["points"]
                for end, flip in ((pts[0], False), (pts[-1], True)):
                    dx, dy = float(end["x"]) - cx, float(end["y"]) - cy
                    d = dx * dx + dy * dy
                    if d < best:
                        best, pick, rev = d, k, flip
            tp = open_.pop(pick)
            if rev and len(tp["path"]["points"]) > 1:
                tp = dict(tp, path={"points": tp["path"]["points"][::-1]})
            order.append(tp)
            cx, cy = float(tp["path"]["points"][-1]["x"]), float(tp["path"]["points"][-1]["y"])
        toolpaths, last = [], None
        for tp in order + empty:
            pts = tp["path"]["points"]
            if pts:
                if last is not None and last != pts[0]:
                    toolpaths.append({"kind": "Travel", "path": {"points": [last, pts[0]]}, "width_um": 0})
                last = pts[-1]
            toolpaths.append(tp)
        out["layers"].append({"z_um": layer["z_um"], "toolpaths": toolpaths})
    return out


def travel_mm(plan_json):
    return _vesk.Program.from_json(plan_json).travel_distance_um() / 1000


def replay_matches_the_core():
    """The replay gives the distances of the module's own demonstration of the pass."""
    sound, before, after = _vesk.demo_travel_order(RESOLUTION_UM)
    demo = json.loads(_vesk.lower_to_json(json.dumps({"layers": [{"z_um": 200, "regions": [{
        "kind": "Infill", "boundary": {"outer": {"points": []}, "holes": []},
        "fills": [{"path": {"points": [{"x": x, "y": 0}, {"x": x + 100, "y": 0}]}, "width_um": 400}
                  for x in (0, 8000, 2000, 6000, 4000)]}]}]})))
    return sound and (travel_mm(json.dumps(demo)), travel_mm(json.dumps(travel_order(demo)))) == (before, after)


def row(label, value):
    print(f"  {label:<38} {value}")


def listing(names, limit=8):
    if not names:
        return "none"
    shown = ", ".join(names[:limit])
    return shown + (f" and {len(names) - limit} more" if len(names) > limit else "")


def main(argv=None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    candidates = sorted((ROOT / "tests" / "data").glob("*.gcode"))
    if argv:
        candidates = [pathlib.Path(argv[0])]
    if not candidates:
        print("no bundled G-code example found under tests/data", file=sys.stderr)
        return 1
    path = candidates[0]
    gcode = path.read_text(encoding="utf-8", errors="surrogateescape")
    print(f"Verifying {path.relative_to(ROOT) if path.is_relative_to(ROOT) else path} "
          f"({len(gcode.encode('utf-8', 'surrogateescape')) / 1e6:.2f} MB) at {RESOLUTION_UM} um cells\n")

    plan_json, diagnostics_json = _vesk.parse_gcode(gcode)
    d = json.loads(diagnostics_json)
    print("Parse")
    row("lines", f"{d['lines']:,}")
    row("layers", f"{d['layers']:,}")
    row("extruding / travel toolpaths", f"{d['extruding_toolpaths']:,} / {d['travel_toolpaths']:,}")
    row("moves with an estimated width", f"{d['estimated_width_moves']:,}")
    row("moves with the fallback role", f"{d['fallback_role_moves']:,}  (unknown roles: {listing(d['unknown_roles'])})")
    row("zero-length extrusions", f"{d['zero_length_extrudes']:,}")
    row("arcs flattened", f"{d['arcs_flattened']:,}")
    row("moves skipped (G91 / overflow)", f"{d['skipped_g91_moves']:,} / {d['overflow_skips']:,}")
    row("commands without a handler", listing(d["skipped_codes"]))

    report = json.loads(_vesk.verify_gcode(gcode, RESOLUTION_UM))
    print("\nverify_gcode: the travel-order pass on the parsed plan")
    row("has geometry", yes(report["has_geometry"]))
    row("pass keeps the occupancy", yes(report["pass_preserves_denotation"]))
    row("pass keeps the deposit counts", yes(report["pass_preserves_deposit"]))
    row("translation invariant", yes(report["translation_invariant"]))

    trip = json.loads(_vesk.verify_roundtrip(plan_json, RESOLUTION_UM))
    print("\nverify_roundtrip: emit the plan as G-code and read it back")
    row("occupancy preserved", yes(trip["occupancy_preserved"]))
    row("deposit counts preserved", yes(trip["deposit_preserved"]) +
        ("" if trip["deposit_preserved"] else "  (the reader joins toolpaths that meet end to start)"))

    plan = json.loads(plan_json)
    after_json = json.dumps(travel_order(plan))
    before_mm, after_mm = travel_mm(plan_json), travel_mm(after_json)
    print("\nTravel distance, nearest-neighbour order from (0, 0)")
    row("before the pass", f"{before_mm:,.1f} mm")
    change = f"  ({(after_mm - before_mm) / before_mm:+.1%})" if before_mm else ""
    row("after the pass", f"{after_mm:,.1f} mm{change}")
    row("reordered plan, same material", yes(_vesk.verify_batch([after_json], plan_json, RESOLUTION_UM)[0]))
    row("replay agrees with demo_travel_order", yes(replay_matches_the_core()))

    ok = (report["pass_preserves_denotation"] and report["pass_preserves_deposit"]
          and report["translation_invariant"] and trip["occupancy_preserved"])
    print("\n" + ("OK: the pass and the round trip keep the material of this file." if ok
                  else "FAILED: a verification above did not hold."))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
