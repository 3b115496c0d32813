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

__all__ = ["__version__"]
