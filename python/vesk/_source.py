"""Reading the files the command line is given: G-code or plan JSON, with progress.

Input the tool cannot judge is refused here with a one-line reason: bytes that are not
text, an empty file, G-code in which nothing is recognised or nothing is extruded, a plan
that deposits nothing. Every check is a single scan in C (bytes methods, one regular
expression, the parser's own diagnostics), never a Python loop over lines.
"""

from __future__ import annotations

import json
import re
import sys
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from rich.console import Console
from rich.progress import (
    BarColumn,
    DownloadColumn,
    MofNCompleteColumn,
    Progress,
    ProgressColumn,
    SpinnerColumn,
    TaskID,
    TextColumn,
    TimeElapsedColumn,
)
from rich.text import Text

import _vesk

from vesk._plans import deposits_anything

# Inputs at least this large get a progress display when stderr is a terminal.
PROGRESS_MIN_BYTES = 2 * 1024 * 1024
CHUNK = 1 << 20
GCODE_SUFFIXES = frozenset({".gcode", ".gco", ".g", ".nc", ".ngc", ".gc"})

# Bytes that text holds: printable ASCII, the white-space controls and every byte of a
# multi-byte UTF-8 sequence. What `bytes.translate` leaves after deleting them is the rest.
_TEXT_BYTES = bytes([9, 10, 11, 12, 13, *range(0x20, 0x7F), *range(0x80, 0x100)])
# Share of non-text bytes above which a file is taken for binary data (a Latin-1 comment
# or two in a G-code file stays far below it).
_BINARY_SHARE = 0.05
# Any G, M or T command at the start of a line (after an optional line number).
_COMMAND = re.compile(rb"^[ \t]*(?:[Nn]\d+[ \t]*)?[GgMmTt][-+]?\d", re.M)
# The move commands G0 to G3 (G00, G01, ... too), not G10 or G28.
_MOVE = re.compile(rb"^[ \t]*(?:[Nn]\d+[ \t]*)?[Gg]0*[0-3](?![0-9.])", re.M)
# A carriage return that ends a line on its own (not the CR of a CR LF pair).
_BARE_CR = re.compile(r"\r(?![\r\n])")


class UserError(Exception):
    """A problem the user can fix (missing file, bad profile, missing function): no traceback."""


class _Count(ProgressColumn):
    """Bytes while reading, "n/total" while stepping, nothing for a spinner phase."""

    def __init__(self) -> None:
        super().__init__()
        self._bytes = DownloadColumn()
        self._steps = MofNCompleteColumn()

    def render(self, task: Any) -> Text:
        unit = task.fields.get("unit")
        if unit == "bytes":
            return self._bytes.render(task)
        if unit == "steps":
            return self._steps.render(task)
        return Text("")


class Activity:
    """What the command is doing, shown on stderr while it runs on a terminal.

    Reading advances a byte bar, work done in steps (the panels of a picture) advances a
    step bar; a single native call shows a spinner with the elapsed time."""

    def __init__(self, console: Console, enabled: bool) -> None:
        self._progress: Progress | None = None
        self._task: TaskID | None = None
        self._unit: str | None = None
        if enabled:
            self._progress = Progress(
                SpinnerColumn(),
                TextColumn("{task.description}"),
                BarColumn(),
                _Count(),
                TimeElapsedColumn(),
                console=console,
                transient=True,
            )

    def __enter__(self) -> Activity:
        if self._progress is not None:
            self._progress.start()
            self._task = self._progress.add_task("", total=None, unit=None)
        return self

    def __exit__(self, *exc: object) -> None:
        if self._progress is not None:
            self._progress.stop()

    def reading(self, label: str, total: int) -> None:
        self._reset(f"reading {label}", total, "bytes")

    def steps(self, description: str, total: int) -> None:
        """Work done in `total` steps, each reported with `advance()`."""
        self._reset(description, total, "steps")

    def phase(self, description: str) -> None:
        """One call that reports nothing until it returns: a spinner and the elapsed time."""
        self._reset(description, None, None)

    def advance(self, n: int = 1) -> None:
        if self._progress is not None and self._task is not None:
            self._progress.advance(self._task, n)
            if self._unit == "steps":
                # Steps take long between calls into Python; show each rather than wait
                # for the next refresh, which a busy native call may hold off.
                self._progress.refresh()

    def _reset(self, description: str, total: int | None, unit: str | None) -> None:
        if self._progress is not None and self._task is not None:
            self._unit = unit
            self._progress.reset(self._task, description=description, total=total, unit=unit)
            self._progress.refresh()


def file_size(path: Path) -> int:
    if str(path) == "-":
        return 0
    try:
        return path.stat().st_size
    except OSError:
        return 0  # reported properly when the file is read


def activity_for(paths: list[Path], console: Console, *, always: bool = False) -> Activity:
    """Progress on a terminal for big inputs, or always (for work that is slow at any size)."""
    big = always or sum(file_size(p) for p in paths) >= PROGRESS_MIN_BYTES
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


def not_text(raw: bytes) -> str | None:
    """Why `raw` is not G-code text, or None: NUL bytes, or too many control or non-UTF-8 bytes."""
    if raw[:2] in (b"\xff\xfe", b"\xfe\xff"):
        return "UTF-16 text, which G-code is not written in (save it as UTF-8 or ASCII)"
    nul = raw.find(b"\0")
    if nul >= 0:
        return f"binary data, not G-code text (a NUL byte at byte {nul:,})"
    controls = len(raw.translate(None, _TEXT_BYTES))
    invalid = len(raw) - len(raw.decode("utf-8", "ignore").encode("utf-8"))
    bad = controls + invalid
    if bad > _BINARY_SHARE * len(raw):
        return f"binary data, not G-code text ({bad:,} of {len(raw):,} bytes are control bytes or not UTF-8)"
    return None


def _normalise_line_ends(text: str) -> tuple[str, bool]:
    """Old Mac files end lines with CR alone; the parser splits at LF, so it would read such
    a file as one line and nothing in it. Read them as lines, as Python's text mode does."""
    if "\r" not in text or _BARE_CR.search(text) is None:
        return text, False
    return text.replace("\r\n", "\n").replace("\r", "\n"), True


@dataclass
class Source:
    """One input: G-code text or a plan in JSON (low-level, versioned artifact or high-level).

    What the commands need from it is fetched once, on first use: a `_vesk.Program` handle
    (the one parse of the text), and from it the plan's JSON, its feature matrix or the plan
    as Python objects."""

    path: Path
    text: str
    is_gcode: bool
    notes: list[str] = field(default_factory=list)
    _handle: _vesk.Program | None = field(default=None, repr=False)
    _plan_json: str | None = field(default=None, repr=False)
    _writer_json: str | None = field(default=None, repr=False)
    _features: list[float] | None = field(default=None, repr=False)
    _diagnostics: dict[str, Any] | None = field(default=None, repr=False)
    _plan: dict[str, Any] | None = field(default=None, repr=False)

    @property
    def label(self) -> str:
        return "<stdin>" if str(self.path) == "-" else str(self.path)

    @property
    def name(self) -> str:
        return "<stdin>" if str(self.path) == "-" else self.path.name

    def handle(self) -> _vesk.Program:
        """The plan in native form; G-code is parsed here, once."""
        if self._handle is None:
            with module_errors(self.label):
                if self.is_gcode:
                    self._handle = _vesk.Program.from_gcode(self.text)
                else:
                    self._handle = _vesk.Program.from_json(self.plan_json())
        return self._handle

    def plan_json(self) -> str:
        """The low-level plan as JSON, for the module functions that take it."""
        if self._plan_json is None:
            if self.is_gcode:
                self._plan_json = self.writer_json()
            else:
                with module_errors(self.label):
                    self._plan_json = self._plan_from_json_text()
        return self._plan_json

    def writer_json(self) -> str:
        """The plan as the module writes it (objects, pretty-printed), whatever form was read."""
        if self._writer_json is None:
            self._writer_json = self.handle().to_json()
        return self._writer_json

    def features(self) -> list[float]:
        """The handle's feature matrix, row after row: every toolpath's kind, size and flow."""
        if self._features is None:
            self._features = self.handle().feature_matrix()[2]
        return self._features

    def diagnostics(self) -> dict[str, Any]:
        """The parser's diagnostics (G-code only); they cost a second parse, so only the
        refusal of a job without layers asks for them."""
        assert self.is_gcode
        if self._diagnostics is None:
            self._diagnostics = json.loads(_vesk.parse_gcode(self.text)[1])
        return self._diagnostics

    def plan(self) -> dict[str, Any]:
        """The plan as Python objects, in the writer's object form whatever form was read."""
        if self._plan is None:
            self._plan = json.loads(self.writer_json())
        assert self._plan is not None
        return self._plan

    def nothing_deposited(self) -> str | None:
        """Why the job deposits nothing (what is missing), or None when it deposits material."""
        layers = self.handle().layer_count()
        if self.is_gcode:
            # The parser opens a layer only for an extruding move that moves.
            return None if layers else _gcode_without_material(self.text, self.diagnostics())
        if not layers:
            return "the plan has no layers, so it deposits nothing"
        if deposits_anything(self.features()):
            return None
        count = f"{layers:,} layer" + ("" if layers == 1 else "s")
        return f"no layer of the plan ({count}) holds an extruding toolpath with a point, so it deposits nothing"

    def require_material(self) -> None:
        """Refuses a job that deposits nothing: no verdict about its material would mean anything."""
        reason = self.nothing_deposited()
        if reason is not None:
            raise UserError(f"{self.label}: {reason}")

    def _plan_from_json_text(self) -> str:
        text = self.text
        head = text[:4096]
        if '"schema_version"' in head and '"vesk.lo.program"' in head:
            return _vesk.import_versioned(text)
        regions = text.find('"regions"')
        if regions >= 0:
            toolpaths = text.find('"toolpaths"')
            if toolpaths < 0 or regions < toolpaths:
                return _vesk.lower_to_json(text)
        return text


def _gcode_without_material(text: str, d: dict[str, Any]) -> str:
    raw = text.encode("utf-8", "surrogateescape")
    lines = f"{d['lines']:,} line" + ("" if d["lines"] == 1 else "s")
    if _COMMAND.search(raw) is None:
        return f"not G-code: none of its {lines} holds a G, M or T command"
    moves = len(_MOVE.findall(raw))
    if moves == 0:
        seen = ", ".join(d["skipped_codes"][:8]) + (", ..." if len(d["skipped_codes"]) > 8 else "")
        return f"no move command (G0 to G3) in {lines}" + (f"; commands seen: {seen}" if seen else "") + \
            ", so the job deposits nothing"
    why = [f"{moves:,} move command" + ("" if moves == 1 else "s") + " in " + lines + ", none of them extrudes"]
    if d["skipped_g91_moves"]:
        why.append(f"{d['skipped_g91_moves']:,} skipped under G91 (relative positioning)")
    if d["overflow_skips"]:
        why.append(f"{d['overflow_skips']:,} skipped for coordinates out of range")
    if d["zero_length_extrudes"]:
        why.append(f"{d['zero_length_extrudes']:,} extrude without moving")
    return "; ".join(why) + ", so the job deposits nothing"


def load(path: Path, activity: Activity) -> Source:
    """Reads one input and refuses what is not G-code or a plan (empty, binary)."""
    raw = read_bytes(path, activity)
    label = "<stdin>" if str(path) == "-" else str(path)
    if not raw.strip():
        raise UserError(f"{label}: the file is empty" if not raw else f"{label}: the file holds only white space")
    if looks_like_json(path, raw):
        try:
            text = raw.decode("utf-8-sig")
        except UnicodeDecodeError as e:
            raise UserError(f"{label}: JSON is not UTF-8 text ({e.reason} at byte {e.start})") from None
        return Source(path, text, is_gcode=False)
    problem = not_text(raw)
    if problem is not None:
        raise UserError(f"{label}: {problem}")
    # Undecodable bytes travel as lone surrogates, which the parser reads back as the bytes.
    text, normalised = _normalise_line_ends(raw.decode("utf-8", errors="surrogateescape"))
    src = Source(path, text, is_gcode=True)
    if normalised:
        src.notes.append("lines end in a carriage return alone; read as lines")
    return src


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
    try:
        # An empty plan costs nothing and makes the reader judge the profile before any parsing.
        _vesk.print_time('{"layers": []}', text)
    except ValueError as e:
        raise UserError(f"profile {path}: {e}") from None
    return text


def _one_line(text: str, limit: int = 300) -> str:
    line = " ".join(text.split())
    return line if len(line) <= limit else line[: limit - 3] + "..."


@contextmanager
def module_errors(label: str, hint: Callable[[], str] | None = None) -> Iterator[None]:
    """Every error the module raises about the input becomes a one-line message.

    `hint` says what the user can do about running out of memory (a coarser grid)."""
    try:
        yield
    except UserError:
        raise
    except ValueError as e:
        raise UserError(f"{label}: {_one_line(str(e))}") from None
    except MemoryError as e:
        detail = _one_line(str(e))
        extra = hint() if hint is not None else ""
        raise UserError(f"{label}: not enough memory" + (f" ({detail})" if detail else "") +
                        (f"; {extra}" if extra else "")) from None
    except OverflowError as e:
        raise UserError(f"{label}: a value is out of range ({_one_line(str(e))})") from None
    except RecursionError:
        raise UserError(f"{label}: nested too deeply to read") from None
    except (KeyboardInterrupt, SystemExit, GeneratorExit):
        raise
    except BaseException as e:  # the module's internal-error type derives from BaseException
        if type(e).__module__ == "_vesk" or type(e).__name__ == "InternalError":
            raise UserError(f"{label}: internal error in _vesk ({_one_line(str(e))}); please report it") from None
        raise
