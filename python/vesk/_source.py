"""Reading the files the command line is given: G-code or plan JSON, with progress."""

from __future__ import annotations

import json
import sys
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from rich.console import Console
from rich.progress import (
    BarColumn,
    DownloadColumn,
    Progress,
    SpinnerColumn,
    TaskID,
    TextColumn,
    TimeElapsedColumn,
)

import _vesk

# Inputs at least this large get a progress display when stderr is a terminal.
PROGRESS_MIN_BYTES = 2 * 1024 * 1024
CHUNK = 1 << 20
GCODE_SUFFIXES = frozenset({".gcode", ".gco", ".g", ".nc", ".ngc", ".gc"})


class UserError(Exception):
    """A problem the user can fix (missing file, bad profile, missing function): no traceback."""


class Activity:
    """What the command is doing, shown on stderr while it runs on a terminal.

    Reading advances a byte bar; parsing and analysing are single native calls, so they show
    a spinner with the elapsed time."""

    def __init__(self, console: Console, enabled: bool) -> None:
        self._progress: Progress | None = None
        self._task: TaskID | None = None
        if enabled:
            self._progress = Progress(
                SpinnerColumn(),
                TextColumn("{task.description}"),
                BarColumn(),
                DownloadColumn(),
                TimeElapsedColumn(),
                console=console,
                transient=True,
            )

    def __enter__(self) -> Activity:
        if self._progress is not None:
            self._progress.start()
            self._task = self._progress.add_task("", total=None)
        return self

    def __exit__(self, *exc: object) -> None:
        if self._progress is not None:
            self._progress.stop()

    def reading(self, label: str, total: int) -> None:
        if self._progress is not None and self._task is not None:
            self._progress.reset(self._task, description=f"reading {label}", total=total)

    def advance(self, n: int) -> None:
        if self._progress is not None and self._task is not None:
            self._progress.advance(self._task, n)

    def phase(self, description: str) -> None:
        if self._progress is not None and self._task is not None:
            self._progress.reset(self._task, description=description, total=None)


def file_size(path: Path) -> int:
    if str(path) == "-":
        return 0
    try:
        return path.stat().st_size
    except OSError:
        return 0  # reported properly when the file is read


def activity_for(paths: list[Path], console: Console) -> Activity:
    big = sum(file_size(p) for p in paths) >= PROGRESS_MIN_BYTES
    return Activity(console, enabled=big and console.is_terminal)


def read_bytes(path: Path, activity: Activity) -> bytes:
    if str(path) == "-":
        return sys.stdin.buffer.read()
    try:
        if path.is_dir():
            raise UserError(f"{path} is a directory, not a file")
        size = path.stat().st_size
        activity.reading(path.name, size)
        chunks: list[bytes] = []
        with path.open("rb") as f:
            while chunk := f.read(CHUNK):
                chunks.append(chunk)
                activity.advance(len(chunk))
        return b"".join(chunks)
    except FileNotFoundError:
        raise UserError(f"no such file: {path}") from None
    except PermissionError:
        raise UserError(f"cannot read {path}: permission denied") from None
    except OSError as e:
        raise UserError(f"cannot read {path}: {e.strerror or e}") from None


def looks_like_json(path: Path, raw: bytes) -> bool:
    suffix = path.suffix.lower()
    if suffix == ".json":
        return True
    if suffix in GCODE_SUFFIXES:
        return False
    head = raw[:4096].lstrip(b" \t\r\n\xef\xbb\xbf")
    return head[:1] in (b"{", b"[")


@dataclass
class Source:
    """One input: G-code text or a plan in JSON (low-level, versioned artifact or high-level)."""

    path: Path
    text: str
    is_gcode: bool
    _plan_json: str | None = field(default=None, repr=False)
    _plan: dict[str, Any] | None = field(default=None, repr=False)

    @property
    def label(self) -> str:
        return "<stdin>" if str(self.path) == "-" else str(self.path)

    def plan_json(self) -> str:
        """The low-level plan as JSON; G-code is parsed once, on first use."""
        if self._plan_json is None:
            if self.is_gcode:
                self._plan_json = _vesk.parse_gcode(self.text)[0]
            else:
                self._plan_json = self._plan_from_json_text()
        return self._plan_json

    def plan(self) -> dict[str, Any]:
        """The plan as Python objects, in the writer's object form whatever form was read."""
        if self._plan is None:
            text = self.plan_json()
            if not self.is_gcode:
                # The reader also takes positional arrays; one trip through a handle normalises.
                with module_errors(self.label):
                    text = _vesk.Program.from_json(text).to_json()
            self._plan = json.loads(text)
        assert self._plan is not None
        return self._plan

    def _plan_from_json_text(self) -> str:
        text = self.text
        head = text[:4096]
        if '"schema_version"' in head and '"vesk.lo.program"' in head:
            require("import_versioned", "reading a versioned artifact")
            return _vesk.import_versioned(text)
        regions = text.find('"regions"')
        if regions >= 0:
            toolpaths = text.find('"toolpaths"')
            if toolpaths < 0 or regions < toolpaths:
                return _vesk.lower_to_json(text)
        return text


def load(path: Path, activity: Activity) -> Source:
    raw = read_bytes(path, activity)
    if looks_like_json(path, raw):
        try:
            text = raw.decode("utf-8-sig")
        except UnicodeDecodeError as e:
            raise UserError(f"{path}: JSON is not UTF-8 text ({e.reason} at byte {e.start})") from None
        return Source(path, text, is_gcode=False)
    # Undecodable bytes travel as lone surrogates, which the parser reads back as the bytes.
    return Source(path, raw.decode("utf-8", errors="surrogateescape"), is_gcode=True)


def read_profile(path: Path | None) -> str | None:
    """The machine profile JSON text, checked by the module's own profile reader."""
    if path is None:
        return None
    try:
        text = path.read_text(encoding="utf-8")
    except FileNotFoundError:
        raise UserError(f"no such profile file: {path}") from None
    except IsADirectoryError:
        raise UserError(f"profile {path} is a directory, not a file") from None
    except UnicodeDecodeError:
        raise UserError(f"profile {path} is not UTF-8 text") from None
    except OSError as e:
        raise UserError(f"cannot read profile {path}: {e.strerror or e}") from None
    require("print_time", "reading a machine profile")
    try:
        # An empty plan costs nothing and makes the reader judge the profile before any parsing.
        _vesk.print_time('{"layers": []}', text)
    except ValueError as e:
        raise UserError(f"profile {path}: {e}") from None
    return text


def require(name: str, purpose: str) -> None:
    """Fails clearly when the loaded `_vesk` build lacks a function."""
    if not hasattr(_vesk, name):
        raise UserError(
            f"this build of _vesk ({_vesk.version()}) has no {name}(), which {purpose} needs"
        )


@contextmanager
def module_errors(label: str) -> Iterator[None]:
    """The module's ValueErrors are messages about the input: show them as such."""
    try:
        yield
    except ValueError as e:
        raise UserError(f"{label}: {e}") from None
