"""Commanded heights against layers: where a G-code job extrudes at a Z its layers do not say.

The parser opens layers at layer comments, never at changes of Z, so a copy whose `G1 Z`
moves were edited under unchanged comments parses into the same plan as the original, and a
file without layer comments becomes one layer at its first Z. `audit` reads the text once in
the core (`vesk._native.heights_audit`, the parser's own pass) and reports, per layer of the
plan, the commanded Z of its extruding moves; `compare` finds the layers where two jobs
command different heights.
"""

from __future__ import annotations

import json
from dataclasses import asdict, dataclass
from typing import Any

from vesk import _native

__all__ = ["HeightsAudit", "LayerHeights", "audit", "compare"]


@dataclass(frozen=True)
class LayerHeights:
    """One layer of the plan `parse_gcode` gives, and the commanded Z of its extruding moves."""

    index: int
    z_um: int  # the layer's height in the plan
    extrude_z_min_um: int
    extrude_z_max_um: int
    extrusions: int  # extruding moves (an arc counts once)
    digest: str  # 16 hex digits over the sequence of commanded heights (runs of one height once)


@dataclass(frozen=True)
class HeightsAudit:
    layer_comments: bool  # the file has layer comments
    warnings: list[str]  # one-line human messages, empty when heights agree
    layers: list[LayerHeights]

    def as_json(self) -> dict[str, Any]:
        return asdict(self)


def audit(gcode: str) -> HeightsAudit:
    """The heights audit of G-code text; like `parse_gcode`, never raises on malformed G-code."""
    doc = json.loads(_native.heights_audit(gcode))
    return HeightsAudit(
        layer_comments=doc["layer_comments"],
        warnings=list(doc["warnings"]),
        layers=[LayerHeights(**layer) for layer in doc["layers"]],
    )


def _commanded(layer: LayerHeights) -> tuple[int, int, str]:
    # The layer's own height is the plan's, which the material diff compares already; how a
    # height is cut into moves is not a difference of heights.
    return layer.extrude_z_min_um, layer.extrude_z_max_um, layer.digest


def compare(a: HeightsAudit, b: HeightsAudit) -> list[int]:
    """Indices of the layers whose commanded extrusion heights differ, ascending; when one job
    has more layers, its extra layers count as differing."""
    common = min(len(a.layers), len(b.layers))
    out = [k for k in range(common) if _commanded(a.layers[k]) != _commanded(b.layers[k])]
    out.extend(range(common, max(len(a.layers), len(b.layers))))
    return out
