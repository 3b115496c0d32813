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


# ---- the feature matrix as a view over the native module's bytes ----

from conftest import DATA  # noqa: E402
from vesk import _native  # noqa: E402


def list_path(program):
    """The matrix as the list of floats the module functions give, for comparison."""
    rows, cols, values = (program.feature_matrix() if isinstance(program, _vesk.Program)
                          else _vesk.feature_matrix(program))
    return np.asarray(values, dtype=np.float64).reshape(rows, cols)


def base_of(a):
    while isinstance(a, np.ndarray):
        a = a.base
    return a


PUZZLE = _vesk.Program.from_gcode((DATA / "cura-2.3-puzzle.gcode").read_text())


@needs("feature_matrix")
@pytest.mark.parametrize("source", ["small", "small handle", "puzzle", "puzzle handle", "empty"])
def test_feature_matrix_view_is_the_list_path_bit_for_bit(source):
    program = {"small": PLAN, "puzzle": PUZZLE.to_json(), "empty": '{"layers": []}'}.get(source.split()[0])
    if source.endswith("handle"):
        program = _vesk.Program.from_json(program)
    m = vnp.feature_matrix(program)
    expected = list_path(program)
    assert m.dtype == np.float64 and m.shape == expected.shape
    assert m.tobytes() == expected.tobytes()  # NaN flows and -0.0 included
    assert not m.flags.writeable and isinstance(base_of(m), bytes)
    m.copy()[...] = 1.0  # a copy is writable


def test_feature_matrix_of_an_edited_handle_follows_its_plan():
    h = PUZZLE.copy()
    for seed in (2, 71, 9000):
        h.apply_sampled(seed)
    assert vnp.feature_matrix(h).tobytes() == vnp.feature_matrix(h.to_json()).tobytes()


@pytest.mark.parametrize("fn,arg,exc,match", [
    (_native.program_feature_matrix_bytes, PLAN, TypeError, "^argument 'program': "),
    (_native.program_feature_matrix_bytes, None, TypeError, "^argument 'program': "),
    (_native.feature_matrix_bytes, PUZZLE, TypeError, "^argument 'program_json': "),
    (_native.feature_matrix_bytes, "{", ValueError, "^expected a LOW-LEVEL program JSON"),
])
def test_feature_matrix_bytes_refuses_bad_arguments(fn, arg, exc, match):
    with pytest.raises(exc, match=match):
        fn(arg)


def test_feature_matrix_bytes_refuses_a_handle_under_edit():
    h = _vesk.Program.from_json(PLAN)
    seen = []

    class Sneaky:
        """Converts to an index while mark_dirty holds the handle exclusively."""
        def __index__(self):
            with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
                _native.program_feature_matrix_bytes(h)
            seen.append(True)
            return 0

    h.mark_dirty(Sneaky())
    assert seen
    # The refused call left no borrow behind, and a finished one neither.
    _native.program_feature_matrix_bytes(h)
    h.apply_sampled(1)
