"""Where a G-code job's commanded heights disagree with its layers.

PLACEHOLDER: this stand-in finds nothing (no warnings, no differing layers) so that the
command line can be wired to the audit before the native audit is merged; it is replaced by
the real module, which keeps exactly this interface.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any


@dataclass(frozen=True)
class LayerHeights:
    """The commanded heights of one layer's extrusion."""

    z_um: int
    min_z_um: int
    max_z_um: int

    def as_json(self) -> dict[str, Any]:
        return {"z_um": self.z_um, "min_z_um": self.min_z_um, "max_z_um": self.max_z_um}


@dataclass(frozen=True)
class HeightsAudit:
    layer_comments: bool
    warnings: list[str] = field(default_factory=list)
    layers: list[LayerHeights] = field(default_factory=list)

    def as_json(self) -> dict[str, Any]:
        return {
            "layer_comments": self.layer_comments,
            "warnings": list(self.warnings),
            "layers": [layer.as_json() for layer in self.layers],
        }


def audit(gcode: str) -> HeightsAudit:
    """The heights audit of a G-code text (this stand-in reports nothing)."""
    return HeightsAudit(layer_comments=True)


def compare(a: HeightsAudit, b: HeightsAudit) -> list[int]:
    """Indices of the layers whose commanded extrusion heights differ (none, here)."""
    return []
