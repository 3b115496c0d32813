"""The numeric views of a plan as numpy arrays.

`program` is low-level program JSON text or a `_vesk.Program` handle. The feature matrix and
the layer raster are read-only views over the `bytes` the native modules return (no copy of
the values into Python objects); call `.copy()` to write to them.
"""

from __future__ import annotations

import numpy as np
from numpy.typing import NDArray

import _vesk

from vesk import DEFAULT_RESOLUTION_UM, _native

__all__ = ["feature_columns", "feature_matrix", "occupancy_grid", "occupancy_grid_with_origin"]


def feature_columns() -> list[str]:
    """Names of the feature matrix columns, in order."""
    return _vesk.feature_columns()


def feature_matrix(program: str | _vesk.Program) -> NDArray[np.float64]:
    """One row per toolpath (layer order, then toolpath order), one column per feature.

    Read-only: a view over the float64 values as the core computed them."""
    if isinstance(program, _vesk.Program):
        rows, cols, values = _native.program_feature_matrix_bytes(program)
    else:
        rows, cols, values = _native.feature_matrix_bytes(program)
    return np.frombuffer(values, dtype=np.float64).reshape(rows, cols)


def occupancy_grid_with_origin(
    program: str | _vesk.Program, layer: int, resolution_um: int | None = None
) -> tuple[NDArray[np.uint8], int, int]:
    """The layer's 0/1 raster (one row per j, one column per i) and its first cell (min_i, min_j).

    JSON text is denoted at `resolution_um` (DEFAULT_RESOLUTION_UM when not given); a handle uses its own
    resolution, so giving one with a handle is an error."""
    if isinstance(program, _vesk.Program):
        if resolution_um is not None:
            raise TypeError("a Program uses its own resolution_um; change it with set_resolution()")
        rows, cols, min_i, min_j, raster = program.occupancy_grid(layer)
    else:
        r = DEFAULT_RESOLUTION_UM if resolution_um is None else resolution_um
        rows, cols, min_i, min_j, raster = _vesk.occupancy_grid(program, layer, r)
    grid = np.frombuffer(raster, dtype=np.uint8).reshape(rows, cols)
    return grid, min_i, min_j


def occupancy_grid(
    program: str | _vesk.Program, layer: int, resolution_um: int | None = None
) -> NDArray[np.uint8]:
    """The layer's 0/1 occupancy raster, rows along y, columns along x (read-only)."""
    return occupancy_grid_with_origin(program, layer, resolution_um)[0]
