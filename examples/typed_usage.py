"""A typed caller of `_vesk` and `vesk`: checked with mypy --strict against the stubs.

Run: python examples/typed_usage.py [file.gcode]
"""

import json
import sys
from pathlib import Path

import _vesk


def summary(gcode: str, resolution_um: int = 200) -> dict[str, object]:
    plan_json, diagnostics = _vesk.parse_gcode(gcode)
    handle = _vesk.Program.from_json(plan_json, resolution_um)
    reference = handle.copy()
    touched: list[int] = handle.apply_sampled(7)
    same: bool = handle.same_material(reference)
    iou: float | None = handle.iou_to(reference, resolution_um)
    return {
        "layers": len(handle),
        "extruding_toolpaths": json.loads(diagnostics)["extruding_toolpaths"],
        "fingerprint": _vesk.material_fingerprint(plan_json, resolution_um),
        "edit_touched": touched,
        "same_material_after_edit": same,
        "iou_after_edit": iou,
        "travel_mm": handle.travel_distance_um() / 1000.0,
    }


def main(argv: list[str]) -> int:
    if len(argv) > 1:
        gcode = Path(argv[1]).read_text(encoding="utf-8", errors="surrogateescape")
    else:
        gcode = _vesk.demo_square_gcode(10.0, 0.2)
    print(json.dumps(summary(gcode), indent=2))
    if hasattr(_vesk, "feature_matrix"):
        from vesk.numpy import feature_matrix

        features = feature_matrix(_vesk.parse_gcode(gcode)[0])
        print("feature matrix:", features.shape, features.dtype)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
