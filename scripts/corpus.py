"""Where the shared slicer corpus is, for the tests, the benchmarks and the scripts.

$VESK_CORPUS names it; otherwise `shared/corpus/gcode` beside the checkout or one folder
further up (a worktree under a sibling folder). Absent in a user's clone: callers skip.
"""

from __future__ import annotations

import os
import pathlib

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUNDLED = ROOT / "tests" / "data" / "cura-2.3-puzzle.gcode"


def _find() -> pathlib.Path:
    env = os.environ.get("VESK_CORPUS")
    if env:
        return pathlib.Path(env)
    for base in (ROOT.parent, ROOT.parent.parent):
        p = base / "shared" / "corpus" / "gcode"
        if p.is_dir():
            return p
    return ROOT.parent / "shared" / "corpus" / "gcode"


CORPUS = _find()


def corpus_files() -> list[pathlib.Path]:
    """Every corpus G-code file, by name; empty when the corpus is absent."""
    return sorted(CORPUS.glob("*.gcode")) if CORPUS.is_dir() else []


def largest(default_bundled: bool = True) -> pathlib.Path | None:
    """The largest corpus file, else the bundled sample (or None)."""
    files = corpus_files()
    if files:
        return max(files, key=lambda f: f.stat().st_size)
    return BUNDLED if default_bundled else None
