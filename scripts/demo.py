"""The main job on the bundled example: parse a real slicer file, print its diagnostics,
diff it against an edited copy, and show the occupancy of a small plan."""
import json
import pathlib
import sys

import _vesk

ROOT = pathlib.Path(__file__).resolve().parent.parent


def edited_copy(gcode: str) -> str:
    """Drops every extruding move of the middle layer's first half: a plausible slicer bug."""
    lines = gcode.split("\n")
    markers = [i for i, l in enumerate(lines) if l.startswith(";LAYER_CHANGE") or l.startswith(";LAYER:")]
    if len(markers) < 2:
        return gcode.replace("G1 ", "G0 ", 50)
    mid = len(markers) // 2
    start, end = markers[mid], markers[mid + 1]
    cut = start + (end - start) // 2
    return "\n".join(l for i, l in enumerate(lines)
                     if not (start < i < cut and l.startswith("G1") and " E" in l))


def main() -> int:
    candidates = sorted((ROOT / "tests" / "data").glob("*.gcode"))
    if len(sys.argv) > 1:
        candidates = [pathlib.Path(sys.argv[1])]
    if not candidates:
        print("no bundled G-code example found under tests/data", file=sys.stderr)
        return 1
    path = candidates[0]
    gcode = path.read_text(encoding="utf-8", errors="replace")
    print(f"== parse_gcode({path.name}): {len(gcode)} bytes")
    plan_json, diagnostics = _vesk.parse_gcode(gcode)
    print(diagnostics)

    print("\n== diff_gcode(original, edited copy), resolution 200 um")
    report = json.loads(_vesk.diff_gcode(gcode, edited_copy(gcode), 200))
    changed = [l for l in report["layers"] if l["only_in_a"] or l["only_in_b"]]
    summary = {k: report[k] for k in ("identical", "iou", "total_only_in_a", "total_only_in_b", "total_shared")}
    print(json.dumps(summary, indent=2))
    print(f"layers that differ: {len(changed)} of {len(report['layers'])}")
    for l in changed[:5]:
        print(f"  z={l['z_um']} um: only in original {l['only_in_a']}, only in copy {l['only_in_b']}, shared {l['shared']}")

    print("\n== material fingerprint of the parsed plan:", _vesk.material_fingerprint(plan_json, 200))

    small = (ROOT / "examples" / "two_beads.json").read_text()
    print("\n== occupancy(examples/two_beads.json, 200)")
    print(_vesk.occupancy(small, 200))
    return 0


if __name__ == "__main__":
    sys.exit(main())
