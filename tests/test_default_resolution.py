"""One default grid resolution: the module's signatures, the package constant and the
package's own defaults all say the same."""

import inspect

import pytest

import _vesk
from vesk_pkg import PKG  # noqa: F401  (puts this tree's package on the path)

import vesk


def _resolution_defaults():
    """(qualified name, resolution_um default) of every function and method that has one."""
    callables = [(f"_vesk.{n}", getattr(_vesk, n)) for n in dir(_vesk) if callable(getattr(_vesk, n))]
    callables += [(f"Program.{n}", getattr(_vesk.Program, n)) for n in dir(_vesk.Program) if not n.startswith("_")]
    out = []
    for name, fn in callables:
        try:
            params = inspect.signature(fn).parameters
        except (TypeError, ValueError):
            continue
        p = params.get("resolution_um")
        if p is not None and p.default is not inspect.Parameter.empty:  # set_resolution requires one
            out.append((name, p.default))
    return out


def test_package_constant_is_the_module_default():
    assert vesk.DEFAULT_RESOLUTION_UM == 200
    assert isinstance(vesk.DEFAULT_RESOLUTION_UM, int)
    assert "DEFAULT_RESOLUTION_UM" in vesk.__all__


def test_every_module_signature_shows_the_same_default():
    found = _resolution_defaults()
    # Denotation, diff, verification, stats, voxels, fingerprint, handle constructors...
    assert len(found) >= 20, found
    assert {d for _, d in found} == {vesk.DEFAULT_RESOLUTION_UM}, found


@pytest.mark.parametrize(
    "target",
    [
        lambda: __import__("vesk.batch", fromlist=["verify"]).verify,
        lambda: __import__("vesk.env", fromlist=["TravelEnv"]).TravelEnv.from_gcode,
        lambda: __import__("vesk.env", fromlist=["TravelEnv"]).TravelEnv.from_json,
    ],
    ids=["batch.verify", "TravelEnv.from_gcode", "TravelEnv.from_json"],
)
def test_package_functions_default_to_the_constant(target):
    try:
        fn = target()
    except ImportError as e:  # optional extras (dask, gymnasium) not installed
        pytest.skip(str(e))
    assert inspect.signature(fn).parameters["resolution_um"].default == vesk.DEFAULT_RESOLUTION_UM


def test_cli_resolution_options_default_to_the_constant():
    cli = pytest.importorskip("vesk.cli")
    defaults = []
    for cmd in cli.app.registered_commands:
        params = inspect.signature(cmd.callback).parameters
        if "resolution" in params:
            defaults.append((cmd.callback.__name__, params["resolution"].default))
    assert len(defaults) >= 5, defaults
    assert {d for _, d in defaults} == {vesk.DEFAULT_RESOLUTION_UM}, defaults


def test_numpy_view_of_json_uses_the_default(tmp_path):
    vnp = pytest.importorskip("vesk.numpy")
    from conftest import extrude, plan

    text = plan((200, [extrude([(0, 0), (2000, 0)])]))
    got, i0, j0 = vnp.occupancy_grid_with_origin(text, 0)
    rows, cols, mi, mj, raster = _vesk.occupancy_grid(text, 0, vesk.DEFAULT_RESOLUTION_UM)
    assert (got.shape, i0, j0, got.tobytes()) == ((rows, cols), mi, mj, raster)
