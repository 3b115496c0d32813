"""Command line, pictures and numpy views over the `_vesk` extension module.

The package is pure Python over `_vesk`'s public functions and its own extension module
`vesk._native` (what the package needs beyond `_vesk`: the heights audit). Submodules:
`vesk.cli` (the `vesk` command), `vesk.plot` (matplotlib figures of layers and diffs),
`vesk.numpy` (feature matrix and layer rasters as arrays), `vesk.heights` (commanded heights
against layers), `vesk.env` (a Gymnasium environment that shortens travel while keeping the
material; extra `env`) and `vesk.batch` (batch verification on Dask; extra `batch`). Import
them explicitly: the package itself loads nothing heavy.
"""

from pkgutil import extend_path

import _vesk

# `vesk._native` is built into the installed package (or a build tree's python/vesk): these
# sources, imported from a checkout ahead of an installed copy, find it there.
__path__ = extend_path(__path__, __name__)

__version__: str = _vesk.version()


def _signature_default_resolution_um() -> int:
    # The module's own signatures are the contract ("occupancy(program_json, resolution_um=200)"),
    # and the build checks each of them against the core's constant: read it from one.
    sig: str = getattr(_vesk.occupancy, "__text_signature__", None) or ""
    key = "resolution_um="
    at = sig.find(key)
    if at < 0:
        raise ImportError(f"_vesk.occupancy shows no resolution_um default: {sig!r}")
    digits = sig[at + len(key):].split(",", 1)[0].split(")", 1)[0].strip()
    return int(digits)


#: Grid pitch in micrometres that every function and method of `_vesk` takes when none is given.
DEFAULT_RESOLUTION_UM: int = _signature_default_resolution_um()

__all__ = ["DEFAULT_RESOLUTION_UM", "__version__"]
