import json
import math

import numpy as np
import pytest

import _vesk
from conftest import extrude, plan, travel
from vesk_pkg import PKG, needs, needs_method  # noqa: F401

import vesk.numpy as vnp

PLAN = plan(
    (200, [extrude([(0, 0), (1000, 0)]), travel([(0, 0), (3000, 4000)]), extrude([(0, 0)], 0, "Skin", 0.25)]),
    (400, [travel([(5, 5), (6, 6)])]),
)


@needs("feature_matrix")
def test_feature_matrix_is_the_flat_list_reshaped():
    rows, cols, values = _vesk.feature_matrix(PLAN)
    m = vnp.feature_matrix(PLAN)
    assert m.shape == (rows, cols) == (4, 16) and m.dtype == np.float64
    np.testing.assert_array_equal(m.ravel(), np.array(values))
    assert math.isnan(m[0, 15]) and m[2, 15] == 0.25
    assert vnp.feature_matrix('{"layers": []}').shape == (0, 16)


@needs("feature_matrix")
@needs_method("feature_matrix")
def test_feature_matrix_of_a_handle():
    np.testing.assert_array_equal(vnp.feature_matrix(_vesk.Program.from_json(PLAN)), vnp.feature_matrix(PLAN))


@needs("occupancy_grid")
@pytest.mark.parametrize("layer,r", [(0, 200), (0, 77), (1, 200)])
def test_occupancy_grid_is_a_view_over_the_bytes(layer, r):
    rows, cols, min_i, min_j, raster = _vesk.occupancy_grid(PLAN, layer, r)
    grid, i0, j0 = vnp.occupancy_grid_with_origin(PLAN, layer, r)
    assert grid.shape == (rows, cols) and grid.dtype == np.uint8 and (i0, j0) == (min_i, min_j)
    assert grid.tobytes() == raster
    assert not grid.flags.writeable and not grid.flags.owndata
    base = grid
    while isinstance(base, np.ndarray):
        base = base.base
    assert isinstance(base, bytes)
    # The raster agrees with the occupancy's cells.
    cells = json.loads(_vesk.occupancy(PLAN, r))["layers"][layer]["cells"]
    assert sorted((int(j), int(i)) for j, i in zip(*np.nonzero(grid))) == sorted((j - j0, i - i0) for i, j in cells)


@needs("occupancy_grid")
@needs_method("occupancy_grid")
def test_occupancy_grid_of_a_handle_uses_its_resolution():
    h = _vesk.Program.from_json(PLAN, 100)
    np.testing.assert_array_equal(vnp.occupancy_grid(h, 0), vnp.occupancy_grid(PLAN, 0, 100))
    with pytest.raises(TypeError, match="own resolution_um"):
        vnp.occupancy_grid(h, 0, 200)
    with pytest.raises(ValueError, match="layer index out of range"):
        vnp.occupancy_grid(h, 2)


@needs("feature_columns")
def test_feature_columns():
    assert vnp.feature_columns() == _vesk.feature_columns() and len(vnp.feature_columns()) == 16
