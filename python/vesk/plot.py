"""Pictures of plans: a layer's toolpaths by role, and the cells two plans do not share.

Figures are built on matplotlib's object API (no pyplot, no GUI backend), so they render
headless; save them with `fig.savefig(path)`. Axes are in millimetres.
"""

from __future__ import annotations

import json
import math
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
from matplotlib.axes import Axes
from matplotlib.collections import LineCollection
from matplotlib.colors import to_rgba
from matplotlib.figure import Figure
from matplotlib.patches import Patch
from matplotlib.ticker import NullLocator
from numpy.typing import NDArray

import _vesk

from vesk._plans import KINDS, TRAVEL, Plan, at_heights, dumps, kind_of

ROLE_COLOURS = {
    "Perimeter": "#1f77b4",
    "Infill": "#ff7f0e",
    "Skin": "#2ca02c",
    "Support": "#9467bd",
    TRAVEL: "#7f7f7f",
}
# Only in A, only in B, in both.
DIFF_COLOURS = ("#d62728", "#1f77b4", "#b4b4b4")
PANEL_INCHES = 2.6


def pick(items: Sequence[int], limit: int) -> list[int]:
    """All items when there are at most `limit`, else `limit` of them evenly spread, ends kept."""
    n = len(items)
    if limit < 1:
        raise ValueError("the panel limit must be at least 1")
    if n <= limit:
        return list(items)
    if limit == 1:
        return [items[0]]
    return [items[round(k * (n - 1) / (limit - 1))] for k in range(limit)]


def _grid(n: int) -> tuple[int, int]:
    cols = max(1, math.ceil(math.sqrt(n)))
    return max(1, math.ceil(n / cols)), cols


def _figure(panels: int, size: tuple[float, float] | None, dpi: float) -> tuple[Figure, list[Axes]]:
    rows, cols = _grid(panels)
    if size is None:
        size = (8.0, 6.5) if panels == 1 else (PANEL_INCHES * cols, PANEL_INCHES * rows + 0.7)
    if panels == 1:
        fig = Figure(figsize=size, dpi=dpi, layout="constrained")
    else:
        # Fixed margins in inches: constrained layout costs seconds over dozens of panels.
        w, h = size
        fig = Figure(figsize=size, dpi=dpi)
        fig.subplots_adjust(left=min(0.6 / w, 0.3), right=1 - min(0.15 / w, 0.1), bottom=min(0.8 / h, 0.3),
                            top=1 - min(0.55 / h, 0.2), wspace=0.12, hspace=0.3)
    # Panels get one common window set explicitly rather than shared axes: autoscaling
    # shared axes walks every sibling on each change, quadratic in the number of panels.
    axes = fig.subplots(rows, cols, squeeze=False)
    flat = [ax for row in axes for ax in row]
    for ax in flat[panels:]:
        ax.set_visible(False)
    for ax in flat[:panels]:
        ax.set_aspect("equal", adjustable="box")
    return fig, flat[:panels]


def _legend(fig: Figure, handles: list[Patch]) -> None:
    if fig.get_layout_engine() is not None:
        fig.legend(handles=handles, loc="outside lower center", ncols=len(handles), frameon=False)
    else:
        fig.legend(handles=handles, loc="lower center", ncols=len(handles), frameon=False)


def _window(axes: list[Axes], x0: float, x1: float, y0: float, y1: float, margin: float = 0.0) -> None:
    dx, dy = (x1 - x0) * margin, (y1 - y0) * margin
    for ax in axes:
        ax.set_xlim(x0 - dx, x1 + dx)
        ax.set_ylim(y0 - dy, y1 + dy)


def _label_outer(axes: list[Axes], cols: int) -> None:
    """Axis labels and ticks on the outer panels only, as on shared axes.

    Inner panels get no ticks at all: every tick is an artist of its own, and over dozens
    of panels drawing them costs more than drawing the pictures."""
    for k, ax in enumerate(axes):
        left, bottom = k % cols == 0, k >= len(axes) - cols
        if left:
            ax.set_ylabel("y (mm)")
        elif len(axes) > 1:
            ax.yaxis.set_major_locator(NullLocator())
        if bottom:
            ax.set_xlabel("x (mm)")
        elif len(axes) > 1:
            ax.xaxis.set_major_locator(NullLocator())
        ax.tick_params(labelleft=left, labelbottom=bottom)


def _mm(z_um: int) -> str:
    return f"{z_um / 1000:.3f}".rstrip("0").rstrip(".") if z_um % 1000 else f"{z_um // 1000}"


# --- layers -------------------------------------------------------------------------------

def draw_layer(
    ax: Axes, layer: dict[str, Any], *, travel: bool = True, linewidth: float = 0.8
) -> tuple[set[str], tuple[float, float, float, float] | None]:
    """Draws one layer's toolpaths, one colour per role, without moving the axes' window.

    Returns the kinds drawn and the box (x0, x1, y0, y1) of what was drawn, in mm."""
    segments: dict[str, list[NDArray[np.float64]]] = {}
    for tp in layer["toolpaths"]:
        kind = kind_of(tp)
        if kind == TRAVEL and not travel:
            continue
        pts = tp["path"]["points"]
        if len(pts) < 2:
            continue
        xy = np.array([(p["x"], p["y"]) for p in pts], dtype=np.float64) / 1000.0
        segments.setdefault(kind, []).append(xy)
    for kind in KINDS:
        if kind not in segments:
            continue
        is_travel = kind == TRAVEL
        ax.add_collection(
            autolim=False,
            collection=LineCollection(
                segments[kind],
                colors=ROLE_COLOURS[kind],
                linewidths=linewidth * (0.5 if is_travel else 1.0),
                linestyles="--" if is_travel else "-",
                alpha=0.7 if is_travel else 1.0,
                zorder=3 if is_travel else 2,
            ),
        )
    if not segments:
        return set(), None
    every = np.concatenate([xy for paths in segments.values() for xy in paths])
    (x0, y0), (x1, y1) = every.min(axis=0), every.max(axis=0)
    return set(segments), (float(x0), float(x1), float(y0), float(y1))


def layers_figure(
    plan: Plan,
    indices: Sequence[int],
    *,
    title: str = "",
    travel: bool = True,
    size: tuple[float, float] | None = None,
    dpi: float = 100,
) -> Figure:
    """The toolpaths of the layers at `indices` (plan order), one panel each."""
    layers = plan["layers"]
    for i in indices:
        if not 0 <= i < len(layers):
            raise IndexError(f"layer {i} out of range: the plan has {len(layers)} layers")
    fig, axes = _figure(len(indices), size, dpi)
    drawn: set[str] = set()
    boxes: list[tuple[float, float, float, float]] = []
    single = len(indices) == 1
    for ax, i in zip(axes, indices):
        layer = layers[i]
        kinds, box = draw_layer(ax, layer, travel=travel, linewidth=1.0 if single else 0.8)
        drawn |= kinds
        if box is not None:
            boxes.append(box)
        ax.set_title(f"layer {i}, z {_mm(int(layer['z_um']))} mm", fontsize=10 if single else 8)
        ax.tick_params(labelsize=9 if single else 7)
    if boxes:
        x0, x1 = min(b[0] for b in boxes), max(b[1] for b in boxes)
        y0, y1 = min(b[2] for b in boxes), max(b[3] for b in boxes)
        _window(axes, x0, x1 if x1 > x0 else x0 + 1.0, y0, y1 if y1 > y0 else y0 + 1.0, margin=0.03)
    _label_outer(axes, _grid(len(indices))[1])
    handles = [
        Patch(facecolor=ROLE_COLOURS[k], label=k.lower() if k == TRAVEL else k) for k in KINDS if k in drawn
    ]
    if handles:
        _legend(fig, handles)
    if title:
        fig.suptitle(title, fontsize=11)
    return fig


# --- diffs --------------------------------------------------------------------------------

def cells_by_height(plan_json: str, zs: set[int] | None, resolution_um: int) -> dict[int, NDArray[np.int64]]:
    """Occupied cells (an n x 2 array of i, j) per height, layers at one height united."""
    plan: Plan = json.loads(plan_json)
    if zs is not None:
        plan = at_heights(plan, zs)
    occupancy = json.loads(_vesk.occupancy(dumps(plan), resolution_um))
    parts: dict[int, list[NDArray[np.int64]]] = {}
    for layer in occupancy["layers"]:
        cells = np.array(layer["cells"], dtype=np.int64).reshape(-1, 2)
        parts.setdefault(int(layer["z_um"]), []).append(cells)
    return {z: np.concatenate(p) for z, p in parts.items()}


class Denoted:
    """A plan held in a handle, denoted layer by layer on demand (dense rasters, no JSON)."""

    def __init__(self, plan: str | Plan, resolution_um: int, *, plan_json: str | None = None) -> None:
        if isinstance(plan, str):
            plan_json, plan = plan, json.loads(plan)
        self.handle = _vesk.Program.from_json(plan_json if plan_json is not None else dumps(plan),
                                              max(resolution_um, 1))
        self.layers_at: dict[int, list[int]] = {}
        for index, layer in enumerate(plan["layers"]):
            self.layers_at.setdefault(int(layer["z_um"]), []).append(index)

    def grids(self, z_um: int) -> list[tuple[NDArray[np.uint8], int, int]]:
        """The 0/1 raster and first cell (min_i, min_j) of each layer at this height."""
        out = []
        for index in self.layers_at.get(z_um, []):
            rows, cols, min_i, min_j, raster = self.handle.occupancy_grid(index)
            if rows and cols:
                out.append((np.frombuffer(raster, dtype=np.uint8).reshape(rows, cols), min_i, min_j))
        return out


@dataclass
class DiffPanel:
    """One height of a comparison: a raster of codes (0 none, 1 only A, 2 only B, 3 both)
    with one row per j and one column per i, starting at cell (`min_i`, `min_j`)."""

    z_um: int
    codes: NDArray[np.uint8]
    min_i: int
    min_j: int
    only_in_a: int
    only_in_b: int
    shared: int


def diff_panel(z_um: int, a: NDArray[np.int64], b: NDArray[np.int64]) -> DiffPanel:
    both = np.concatenate([a, b])
    if len(both) == 0:
        return DiffPanel(z_um, np.zeros((0, 0), dtype=np.uint8), 0, 0, 0, 0, 0)
    min_i, min_j = (int(v) for v in both.min(axis=0))
    max_i, max_j = (int(v) for v in both.max(axis=0))
    codes = np.zeros((max_j - min_j + 1, max_i - min_i + 1), dtype=np.uint8)
    codes[a[:, 1] - min_j, a[:, 0] - min_i] |= 1
    codes[b[:, 1] - min_j, b[:, 0] - min_i] |= 2
    counts = np.bincount(codes.ravel(), minlength=4)
    return DiffPanel(z_um, codes, min_i, min_j, int(counts[1]), int(counts[2]), int(counts[3]))


def _panel_of_grids(z_um: int, a: list[tuple[NDArray[np.uint8], int, int]],
                    b: list[tuple[NDArray[np.uint8], int, int]]) -> DiffPanel:
    every = a + b
    if not every:
        return DiffPanel(z_um, np.zeros((0, 0), dtype=np.uint8), 0, 0, 0, 0, 0)
    min_i = min(i for _, i, _ in every)
    min_j = min(j for _, _, j in every)
    max_i = max(i + g.shape[1] for g, i, _ in every)
    max_j = max(j + g.shape[0] for g, _, j in every)
    codes = np.zeros((max_j - min_j, max_i - min_i), dtype=np.uint8)
    for grids, bit in ((a, 1), (b, 2)):
        for g, i, j in grids:
            window = codes[j - min_j: j - min_j + g.shape[0], i - min_i: i - min_i + g.shape[1]]
            window |= g * np.uint8(bit)
    counts = np.bincount(codes.ravel(), minlength=4)
    return DiffPanel(z_um, codes, min_i, min_j, int(counts[1]), int(counts[2]), int(counts[3]))


def diff_panels(a: str | Plan | Denoted, b: str | Plan | Denoted, zs: Sequence[int], resolution_um: int,
                *, progress: Callable[[], None] | None = None) -> list[DiffPanel]:
    """The comparison of two low-level plans (JSON, objects or `Denoted`) at the heights `zs`,
    on the same grid, one height at a time (`progress` is called after each)."""
    da = a if isinstance(a, Denoted) else Denoted(a, resolution_um)
    db = b if isinstance(b, Denoted) else Denoted(b, resolution_um)
    panels = []
    for z in zs:
        panels.append(_panel_of_grids(z, da.grids(z), db.grids(z)))
        if progress is not None:
            progress()
    return panels


def diff_figure(
    panels: Sequence[DiffPanel],
    resolution_um: int,
    *,
    labels: tuple[str, str] = ("A", "B"),
    title: str = "",
    size: tuple[float, float] | None = None,
    dpi: float = 100,
    progress: Callable[[], None] | None = None,
) -> Figure:
    """Cells only in A, only in B and shared, one panel per height, in millimetres
    (`progress` is called after each panel is drawn)."""
    r = max(resolution_um, 1) / 1000.0
    palette = np.zeros((4, 4), dtype=np.float64)  # code 0 stays transparent
    for code, colour in enumerate(DIFF_COLOURS, start=1):
        palette[code] = to_rgba(colour)
    fig, axes = _figure(len(panels), size, dpi)
    single = len(panels) == 1
    drawn = [p for p in panels if p.codes.size]
    if drawn:
        # Shared axes: every panel shows the same window, the union of the drawn boxes.
        x0 = min(p.min_i for p in drawn) * r
        x1 = max(p.min_i + p.codes.shape[1] for p in drawn) * r
        y0 = min(p.min_j for p in drawn) * r
        y1 = max(p.min_j + p.codes.shape[0] for p in drawn) * r
    for ax, p in zip(axes, panels):
        ax.set_title(
            f"z {_mm(p.z_um)} mm" + (f": {p.only_in_a} / {p.only_in_b} / {p.shared} cells" if single else ""),
            fontsize=10 if single else 8,
        )
        ax.tick_params(labelsize=9 if single else 7)
        if p.codes.size == 0:
            ax.text(0.5, 0.5, "no material", transform=ax.transAxes, ha="center", va="center", fontsize=8)
        else:
            rows, cols = p.codes.shape
            extent = (p.min_i * r, (p.min_i + cols) * r, p.min_j * r, (p.min_j + rows) * r)
            ax.imshow(palette[p.codes], origin="lower", extent=extent, interpolation="nearest", resample=False)
        if progress is not None:
            progress()
    if drawn:
        _window(axes, x0, x1, y0, y1)
    _label_outer(axes, _grid(len(panels))[1])
    totals = [sum(p.only_in_a for p in panels), sum(p.only_in_b for p in panels), sum(p.shared for p in panels)]
    names = [f"only in {labels[0]}", f"only in {labels[1]}", "shared"]
    handles = [
        Patch(facecolor=c, label=f"{n} ({t:,} cells)") for c, n, t in zip(DIFF_COLOURS, names, totals)
    ]
    _legend(fig, handles)
    if title:
        fig.suptitle(title, fontsize=11)
    return fig
