"""Command line, pictures and numpy views over the `_vesk` extension module.

The package is pure Python and uses only `_vesk`'s public functions. Submodules:
`vesk.cli` (the `vesk` command), `vesk.plot` (matplotlib figures of layers and diffs),
`vesk.numpy` (feature matrix and layer rasters as arrays), `vesk.env` (a Gymnasium
environment that shortens travel while keeping the material; extra `env`) and `vesk.batch`
(batch verification on Dask; extra `batch`). Import them explicitly: the package itself
loads nothing heavy.
"""

import _vesk

__version__: str = _vesk.version()

__all__ = ["__version__"]
