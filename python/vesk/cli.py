"""The `vesk` command: verify, compare, measure and draw print jobs from the shell.

Every command reads G-code or a plan in JSON (low-level, versioned artifact or high-level,
told apart by the file's suffix and first character) and prints a readable report, verdict
first; `--json` prints the report as JSON instead. Exit status: 0 when the verdict holds,
1 when a verification, printability or identity verdict is false, 2 when no verdict can be
given: unusable input (not G-code or a plan, a job that deposits nothing, a bad option), an
error the module raises, or a check that cannot be judged; always with a one-line message.
"""

from __future__ import annotations

import json
import math
from collections.abc import Callable, Iterator
from contextlib import contextmanager, suppress
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Annotated, Any, NoReturn

import typer
from rich.console import Console
from rich.table import Table

import _vesk

from vesk import DEFAULT_RESOLUTION_UM, _machine
from vesk._plans import TRAVEL, flow_by_kind, heights, no_negative_zero, roundtrip_limits, split_text_by_kind
from vesk._source import Activity, Source, UserError, activity_for, load, module_errors, read_profile

if TYPE_CHECKING:
    from vesk import plot as vplot
    from vesk.heights import HeightsAudit

EXIT_FAIL = 1
EXIT_ERROR = 2
# Grid pitches the checks can use: below 1 µm there is no grid (the module would quietly use
# 1 µm), and past a kilometre a shift by whole cells leaves the range of coordinates.
MAX_RESOLUTION_UM = 10**9

app = typer.Typer(
    name="vesk",
    help="Verify, compare, measure and draw fused-filament print jobs (G-code or plan JSON).",
    add_completion=False,
    no_args_is_help=True,
    pretty_exceptions_show_locals=False,
)


def _show_version(value: bool) -> None:
    if value:
        print(f"vesk {_vesk.version()}")
        raise typer.Exit()


@app.callback()
def _options(
    version: Annotated[
        bool, typer.Option("--version", callback=_show_version, is_eager=True, help="Print the version and exit.")
    ] = False,
) -> None:
    """Verify, compare, measure and draw fused-filament print jobs (G-code or plan JSON)."""


FileArg = Annotated[Path, typer.Argument(help="G-code file, or a plan in JSON; - reads standard input.")]
ResolutionOpt = Annotated[
    int, typer.Option("--resolution", "-r", help=f"Grid pitch in µm, 1 to {MAX_RESOLUTION_UM:,}.")
]
JsonOpt = Annotated[bool, typer.Option("--json", help="Print the report as JSON.")]
ProfileOpt = Annotated[
    Path | None,
    typer.Option("--profile", "-p", help="Machine profile JSON (see `vesk profile`); default: the machine "
                                         "the G-code file states, else the default profile."),
]


def _out() -> Console:
    return Console(highlight=False, soft_wrap=False)


def _err() -> Console:
    return Console(stderr=True, highlight=False)


@contextmanager
def _handled() -> Iterator[None]:
    """User errors end the command with a one-line message and exit status 2."""
    try:
        yield
    except UserError as e:
        _err().print(f"[bold red]error:[/] {e}", markup=True, soft_wrap=True)
        raise typer.Exit(EXIT_ERROR) from None


def _label(path: Path) -> str:
    return "<stdin>" if str(path) == "-" else str(path)


def _resolution(value: int) -> int:
    if not 1 <= value <= MAX_RESOLUTION_UM:
        raise UserError(f"--resolution takes a grid pitch of 1 to {MAX_RESOLUTION_UM:,} µm, not {value:,}")
    return value


def _memory_hint(resolution: int) -> Callable[[], str]:
    return lambda: f"the grid at {resolution:,} µm needs more than this process may use; a coarser grid " \
                   "(a larger -r) needs less"


def _warn(console: Console, lines: list[str], word: str = "warning") -> None:
    for line in lines:
        console.print(f"[yellow]{word}:[/] {line}", soft_wrap=True)


def _print_notes(src: Source) -> None:
    _warn(_err(), [f"{src.label}: {n}" for n in src.notes], "note")


# --- formatting ---------------------------------------------------------------------------

def _verdict(ok: bool, word_ok: str, word_fail: str, rest: str) -> str:
    word = f"[bold green]{word_ok}[/]" if ok else f"[bold red]{word_fail}[/]"
    return f"{word}  {rest}"


def duration(seconds: float) -> str:
    """Seconds as "1 h 02 min 03.4 s", "2 min 03.4 s" or "3.42 s"."""
    if not math.isfinite(seconds):
        return str(seconds)
    seconds += 0.0
    if seconds < 60:
        return f"{seconds:.2f} s"
    minutes, s = divmod(seconds, 60.0)
    if minutes < 60:
        return f"{int(minutes)} min {s:04.1f} s"
    hours, minutes = divmod(int(minutes), 60)
    return f"{hours} h {minutes:02d} min {s:04.1f} s"


def _mm(um: float) -> str:
    return f"{um / 1000 + 0.0:,.3f}"


def _n(value: int) -> str:
    return f"{value:,}"


def _f(value: float, digits: int = 2) -> str:
    return f"{value + 0.0:,.{digits}f}"


def _table(title: str | None = None) -> Table:
    return Table(title=title, title_justify="left", title_style="bold", show_edge=False, pad_edge=False)


def _kv_table(title: str | None, rows: list[tuple[str, str, str]]) -> Table:
    """Quantity, value, unit: values right-aligned so digits line up."""
    t = _table(title)
    t.add_column("quantity")
    t.add_column("value", justify="right")
    t.add_column("unit")
    for row in rows:
        t.add_row(*row)
    return t


def _print_json(text: str) -> None:
    print(text)


def _dumps(obj: object) -> str:
    return json.dumps(no_negative_zero(obj), indent=2)


def _area_mm2(cells: int, resolution_um: int) -> str:
    r = max(resolution_um, 1)
    return f"{cells * r * r / 1e6:,.2f}"


# --- shared steps ---------------------------------------------------------------------------

def _load_job(path: Path, activity: Activity) -> Source:
    """A job the tool can judge: G-code or a plan that deposits material."""
    src = load(path, activity)
    activity.phase(f"parsing {src.name}")
    src.require_material()
    _print_notes(src)
    return src


def _audit(src: Source, activity: Activity) -> HeightsAudit | None:
    """Where the G-code's commanded heights disagree with its layers (None for a plan)."""
    if not src.is_gcode:
        return None
    from vesk import heights

    activity.phase(f"auditing the heights of {src.name}")
    with module_errors(src.label):
        return heights.audit(src.text)


def _audit_json(audit: HeightsAudit | None) -> dict[str, Any] | None:
    return None if audit is None else audit.as_json()


def _print_audit(out: Console, audit: HeightsAudit | None) -> None:
    if audit is not None:
        _warn(out, list(audit.warnings))


def _machine_for(src: Source, profile: Path | None) -> _machine.Machine:
    profile_text = read_profile(profile)
    machine = _machine.for_source(src.text if src.is_gcode else None, profile_text,
                                  None if profile is None else str(profile))
    _warn(_err(), machine.warnings)
    return machine


def _mm_short(um: float) -> str:
    """Millimetres without trailing zeros: 200, 0.4, -2.5."""
    return f"{um / 1000 + 0.0:.3f}".rstrip("0").rstrip(".")


def _bed_text(profile: dict[str, Any]) -> str:
    (x0, y0), (x1, y1) = profile["bed_min_um"], profile["bed_max_um"]
    return f"x {_mm_short(x0)} to {_mm_short(x1)}, y {_mm_short(y0)} to {_mm_short(y1)}"


MACHINE_ROWS = (
    ("max_print_speed_mm_s", "print speed", "mm/s"),
    ("max_travel_speed_mm_s", "travel speed", "mm/s"),
    ("acceleration_mm_s2", "acceleration", "mm/s²"),
    ("junction_deviation_mm", "junction deviation", "mm"),
    ("min_layer_time_s", "minimum layer time", "s"),
    ("bed_min_um", "bed", "mm"),
    ("max_z_um", "build height", "mm"),
)


def _machine_table(machine: _machine.Machine, keys: tuple[str, ...] | None = None) -> Table:
    t = _table("Machine")
    for col, justify in (("", "left"), ("value", "right"), ("unit", "left"), ("from", "left")):
        t.add_column(col, justify=justify)  # type: ignore[arg-type]
    p = machine.profile
    for key, label, unit in MACHINE_ROWS:
        if keys is not None and key not in keys:
            continue
        if key == "bed_min_um":
            value = _bed_text(p)
        elif key == "max_z_um":
            value = _mm_short(p[key])
        else:
            value = f"{p[key]:g}"
        where = f"--profile {machine.given}" if machine.given is not None else machine.sources.get(key, "default")
        t.add_row(label, value, unit, where)
    return t


# --- verify -------------------------------------------------------------------------------

GCODE_CHECKS = (
    ("pass_preserves_denotation", "travel-order pass keeps the occupied cells"),
    ("pass_preserves_deposit", "travel-order pass keeps the per-cell deposit counts"),
    ("translation_invariant", "shifting the plan by whole cells shifts its cells"),
)
ROUNDTRIP_CHECKS = (
    ("occupancy_preserved", "emitting G-code and parsing it again keeps the occupied cells"),
    ("deposit_preserved", "emitting G-code and parsing it again keeps the deposit counts"),
)
DIAGNOSTIC_ROWS = (
    ("lines", "lines read"),
    ("layers", "layers"),
    ("extruding_toolpaths", "extruding toolpaths"),
    ("travel_toolpaths", "travel toolpaths"),
    ("fallback_role_moves", "moves given the fallback role"),
    ("estimated_width_moves", "moves with an estimated width"),
    ("zero_length_extrudes", "extruding moves shorter than 1 µm"),
    ("arcs_flattened", "arcs flattened"),
    ("skipped_g91_moves", "moves skipped under G91"),
    ("overflow_skips", "moves skipped: coordinates out of range"),
)


def _diagnostics_table(d: dict[str, Any]) -> Table:
    t = _table("Parse diagnostics")
    t.add_column("")
    t.add_column("count", justify="right")
    for key, label in DIAGNOSTIC_ROWS:
        if key in d:
            t.add_row(label, _n(int(d[key])))
    return t


def _diagnostic_lists(d: dict[str, Any]) -> list[str]:
    lines = []
    for key, label in (("unknown_roles", "Unknown role labels"), ("skipped_codes", "Commands not handled")):
        values = d.get(key) or []
        if values:
            lines.append(f"{label}: " + ", ".join(str(v) for v in values))
    return lines


@dataclass
class _Verified:
    """What `vesk verify` found: the module's reports and why a round trip may not hold."""

    src: Source
    resolution: int
    gcode_report: dict[str, Any] | None
    rt_report: dict[str, Any] | None
    audit: HeightsAudit | None
    # Where the plan leaves the conditions under which emitted G-code reads back the same
    # (README, "When to trust ..."): the first few places and how many there are.
    limits: tuple[list[str], int]

    @property
    def checks(self) -> list[tuple[str, bool]]:
        checks: list[tuple[str, bool]] = []
        if self.gcode_report is not None:
            checks += [(label, bool(self.gcode_report[key])) for key, label in GCODE_CHECKS]
        if self.rt_report is not None:
            checks += [(label, bool(self.rt_report[key])) for key, label in ROUNDTRIP_CHECKS]
        return checks

    @property
    def ok(self) -> bool:
        return all(passed for _, passed in self.checks)


def _fetch_verify(file: Path, resolution: int, roundtrip: bool, activity: Activity) -> _Verified:
    src = _load_job(file, activity)
    gcode_report: dict[str, Any] | None = None
    rt_report: dict[str, Any] | None = None
    if src.is_gcode:
        activity.phase(f"verifying {src.name}")
        gcode_report = json.loads(_vesk.verify_gcode(src.text, resolution))
    if not src.is_gcode or roundtrip:
        activity.phase(f"emitting and re-parsing {src.name}")
        rt_report = json.loads(_vesk.verify_roundtrip(src.plan_json(), resolution))
    audit = _audit(src, activity)
    limits: tuple[list[str], int] = ([], 0)
    if rt_report is not None and not (rt_report["occupancy_preserved"] and rt_report["deposit_preserved"]):
        limits = roundtrip_limits(src.plan())
    return _Verified(src, resolution, gcode_report, rt_report, audit, limits)


def _verify_json(v: _Verified) -> dict[str, Any]:
    result: dict[str, Any]
    if v.gcode_report is not None and v.rt_report is not None:
        result = {"verify_gcode": v.gcode_report, "verify_roundtrip": v.rt_report}
    else:
        result = dict(v.gcode_report or v.rt_report or {})
    if v.audit is not None:
        result["heights"] = _audit_json(v.audit)
    if v.limits[1]:
        result["roundtrip_limits"] = {"count": v.limits[1], "first": v.limits[0]}
    return result


def _render_verify(out: Console, v: _Verified) -> None:
    checks, (first, count) = v.checks, v.limits
    failed = [label for label, passed in checks if not passed]
    rest = f"{v.src.label}: " + ("every check holds" if v.ok else "; ".join(failed))
    out.print(_verdict(v.ok, "PASS", "FAIL", rest), soft_wrap=True)
    _print_audit(out, v.audit)
    if count:
        out.print(f"The plan leaves the conditions under which emitted G-code reads back the same "
                  f"material ({_n(count)} place{'s' if count != 1 else ''}):", soft_wrap=True)
        for line in first:
            out.print(f"  {line}", soft_wrap=True)
        if count > len(first):
            out.print(f"  ... and {_n(count - len(first))} more", soft_wrap=True)
    out.print()
    t = _table(f"Checks at {v.resolution} µm")
    t.add_column("check")
    t.add_column("result")
    for label, passed in checks:
        t.add_row(label, "[green]holds[/]" if passed else "[bold red]fails[/]")
    out.print(t)
    if v.gcode_report is not None:
        out.print()
        out.print(_diagnostics_table(v.gcode_report["diagnostics"]))
        for line in _diagnostic_lists(v.gcode_report["diagnostics"]):
            out.print(line, soft_wrap=True)


@app.command()
def verify(
    file: FileArg,
    resolution: ResolutionOpt = DEFAULT_RESOLUTION_UM,
    roundtrip: Annotated[
        bool, typer.Option("--roundtrip", help="For G-code, also check emit-and-parse of the parsed plan.")
    ] = False,
    json_out: JsonOpt = False,
) -> None:
    """Verify that a job's material survives the passes (exit 1 when a check fails).

    For G-code: the travel-order pass keeps the occupied cells and deposit counts, and a
    shift by whole cells shifts the cells. For a plan in JSON: emitting it as G-code and
    parsing it back keeps them. A job that deposits nothing is refused (exit 2)."""
    with _handled():
        _resolution(resolution)
        with activity_for([file], _err()) as activity, module_errors(_label(file), _memory_hint(resolution)):
            v = _fetch_verify(file, resolution, roundtrip, activity)
    if json_out:
        _print_json(_dumps(_verify_json(v)))
    else:
        _render_verify(_out(), v)
    if not v.ok:
        raise typer.Exit(EXIT_FAIL)


# --- diff ---------------------------------------------------------------------------------

def _diff_report(a: Source, b: Source, resolution: int, activity: Activity) -> str:
    activity.phase("comparing")
    if a.is_gcode and b.is_gcode:
        return _vesk.diff_gcode(a.text, b.text, resolution)
    return _vesk.diff_programs(a.plan_json(), b.plan_json(), resolution)


def _load_pair(a: Path, b: Path, activity: Activity) -> tuple[Source, Source, str | None, str | None]:
    """Two jobs, each G-code or a plan; refused when neither deposits anything."""
    sa, sb = load(a, activity), load(b, activity)
    activity.phase("parsing")
    ra, rb = sa.nothing_deposited(), sb.nothing_deposited()
    if ra is not None and rb is not None:
        raise UserError(f"neither job deposits anything, so there is no material to compare: "
                        f"{sa.label}: {ra}; {sb.label}: {rb}")
    _print_notes(sa)
    _print_notes(sb)
    return sa, sb, ra, rb


@dataclass
class _Compared:
    """What `vesk diff` found: the diff report and, for two G-code files, their heights."""

    a: Source
    b: Source
    # Why a job deposits nothing (None when it deposits material).
    nothing_in: tuple[str | None, str | None]
    resolution: int
    report: dict[str, Any]
    audits: tuple[HeightsAudit, HeightsAudit] | None
    height_layers: list[int]

    @property
    def same_material(self) -> bool:
        return bool(self.report["identical"])

    @property
    def identical(self) -> bool:
        return self.same_material and not self.height_layers


def _fetch_diff(a: Path, b: Path, resolution: int, activity: Activity) -> _Compared:
    sa, sb, ra, rb = _load_pair(a, b, activity)
    report = json.loads(_diff_report(sa, sb, resolution, activity))
    audits: tuple[HeightsAudit, HeightsAudit] | None = None
    height_layers: list[int] = []
    if sa.is_gcode and sb.is_gcode:
        from vesk import heights

        aa, ab = _audit(sa, activity), _audit(sb, activity)
        assert aa is not None and ab is not None
        audits = (aa, ab)
        with module_errors(f"{sa.label} vs {sb.label}"):
            height_layers = list(heights.compare(aa, ab))
    return _Compared(sa, sb, (ra, rb), resolution, report, audits, height_layers)


def _diff_json(c: _Compared) -> dict[str, Any]:
    result = dict(c.report)
    if c.audits is not None:
        result["heights"] = {"identical": not c.height_layers, "differing_layers": c.height_layers,
                             "a": c.audits[0].as_json(), "b": c.audits[1].as_json()}
    result["verdict"] = "IDENTICAL" if c.identical else "DIFFERENT"
    return result


def _render_diff(out: Console, c: _Compared, all_heights: bool, limit: int) -> None:
    sa, sb, report, resolution, height_layers = c.a, c.b, c.report, c.resolution, c.height_layers
    layers = report["layers"]
    differing = [d for d in layers if d["only_in_a"] or d["only_in_b"]]
    iou = report["iou"]
    iou_text = "n/a" if iou is None else f"{iou:.6f}"
    if c.identical:
        rest = f"{sa.label} and {sb.label} deposit the same material at {resolution} µm"
        if c.audits is not None:
            rest += " and command extrusion at the same heights"
    elif c.same_material:
        rest = (f"{sa.label} vs {sb.label}: the same material at {resolution} µm, but the commanded "
                f"extrusion heights differ in {_n(len(height_layers))} layer"
                f"{'s' if len(height_layers) != 1 else ''}")
    else:
        rest = (
            f"{sa.label} vs {sb.label}: IoU {iou_text}, "
            f"{len(differing)} of {len(layers)} heights differ"
        )
    out.print(_verdict(c.identical, "IDENTICAL", "DIFFERENT", rest), soft_wrap=True)
    for src, reason in zip((sa, sb), c.nothing_in):
        if reason is not None:
            out.print(f"{src.label}: {reason}", soft_wrap=True)
    if c.audits is not None:
        for which, audit in zip("AB", c.audits):
            _warn(out, [f"{which}: {w}" for w in audit.warnings])
    out.print()
    t = _table(f"Cells at {resolution} µm")
    t.add_column("")
    t.add_column("cells", justify="right")
    t.add_column("area (mm²)", justify="right")
    for key, label in (("total_only_in_a", "only in A"), ("total_only_in_b", "only in B"), ("total_shared", "shared")):
        t.add_row(label, _n(report[key]), _area_mm2(report[key], resolution))
    t.add_row("IoU", iou_text, "")
    out.print(t)
    shown = layers if all_heights else differing
    if shown:
        out.print()
        h = _table("Heights" if all_heights else "Heights that differ")
        # The height number is what `vesk plot-diff --layer` takes.
        for col in ("height", "z (mm)", "only in A", "only in B", "shared", "IoU"):
            h.add_column(col, justify="right")
        number = {id(d): k for k, d in enumerate(layers)}
        for d in shown[: max(limit, 0)]:
            union = d["only_in_a"] + d["only_in_b"] + d["shared"]
            layer_iou = f"{d['shared'] / union:.4f}" if union else "n/a"
            h.add_row(str(number[id(d)]), _mm(d["z_um"]), _n(d["only_in_a"]), _n(d["only_in_b"]),
                      _n(d["shared"]), layer_iou)
        out.print(h)
        if len(shown) > limit:
            out.print(f"... and {len(shown) - limit} more (--limit, --all)")
    if height_layers:
        out.print()
        listed = ", ".join(str(k) for k in height_layers[: max(limit, 0)])
        more = f", ... and {len(height_layers) - limit} more" if len(height_layers) > limit else ""
        out.print(f"Layers (of A, from 0) whose commanded extrusion heights differ: {listed}{more}",
                  soft_wrap=True)


@app.command()
def diff(
    a: Annotated[Path, typer.Argument(help="First job (G-code or plan JSON).")],
    b: Annotated[Path, typer.Argument(help="Second job (G-code or plan JSON).")],
    resolution: ResolutionOpt = DEFAULT_RESOLUTION_UM,
    all_heights: Annotated[bool, typer.Option("--all", help="List every height, not only those that differ.")] = False,
    limit: Annotated[int, typer.Option("--limit", help="Most heights to list.")] = 20,
    json_out: JsonOpt = False,
) -> None:
    """Compare the material two jobs deposit, height by height (exit 1 when it differs).

    Two G-code files are also compared by the heights at which they command extrusion: a
    copy whose Z moves were edited prints differently even where its layers are unchanged."""
    with _handled():
        _resolution(resolution)
        with activity_for([a, b], _err()) as activity, \
                module_errors(f"{_label(a)} vs {_label(b)}", _memory_hint(resolution)):
            c = _fetch_diff(a, b, resolution, activity)
    if json_out:
        _print_json(_dumps(_diff_json(c)))
    else:
        _render_diff(_out(), c, all_heights, limit)
    if not c.identical:
        raise typer.Exit(EXIT_FAIL)


# --- time ---------------------------------------------------------------------------------

def _role_rows(src: Source, profile: str | None, *, resolution: int | None,
               layer_height: int | None) -> list[dict[str, Any]]:
    """Per kind present (each role, then travel): toolpaths and commanded E from the handle's
    feature matrix; time, and the melt volume when `resolution` is given, from the plan of that
    kind alone, which keeps every layer so that heights derived from z stay those of the job."""
    features = src.features()
    subs = split_text_by_kind(src.writer_json(), features, src.handle().layer_count())
    rows: list[dict[str, Any]] = []
    for kind, flow in flow_by_kind(features).items():
        row: dict[str, Any] = {
            "kind": kind,
            "toolpaths": flow.toolpaths,
            "flow_e_mm": flow.flow_e_mm + 0.0,
            "toolpaths_without_flow_e": flow.without_flow_e,
        }
        # A plan of one kind has all its time in one of the report's two sums, the other 0.0.
        row["time_s"] = _vesk.Program.from_json(subs[kind]).print_time_s(profile) + 0.0
        if resolution is not None:
            volume = json.loads(_vesk.volume_stats(subs[kind], resolution, layer_height))
            row["volume_mm3"] = float(volume["total_volume_mm3"]) + 0.0
        rows.append(row)
    return rows


MACHINE_MODEL, NOMINAL_MODEL = "machine", "nominal"
# The machine settings the time report lists, with their units.
_SETTING_ROWS = (
    ("max_feedrate_mm_s", "max feed X Y Z E", "mm/s"),
    ("max_acceleration_mm_s2", "max accel X Y Z E", "mm/s²"),
    ("print_acceleration_mm_s2", "accel, printing", "mm/s²"),
    ("travel_acceleration_mm_s2", "accel, travel", "mm/s²"),
    ("retract_acceleration_mm_s2", "accel, retract", "mm/s²"),
    ("max_print_acceleration_mm_s2", "max accel, printing", "mm/s²"),
    ("max_travel_acceleration_mm_s2", "max accel, travel", "mm/s²"),
    ("max_retract_acceleration_mm_s2", "max accel, retract", "mm/s²"),
    ("max_velocity_mm_s", "max velocity", "mm/s"),
    ("accel_to_decel_mm_s2", "accel to decel", "mm/s²"),
    ("jerk_mm_s", "jerk X Y Z E", "mm/s"),
    ("junction_deviation_mm", "junction deviation", "mm"),
    ("square_corner_velocity_mm_s", "square-corner velocity", "mm/s"),
    ("firmware_retract_mm_and_mm_s", "firmware retract", "mm, mm/s"),
)
_SLOWEST = 5


@dataclass
class _Timed:
    """What `vesk time` found: the nominal report on the job's machine and, for G-code, the
    machine model's report (None for a plan, which carries no feed rates or machine)."""

    src: Source
    machine: _machine.Machine
    report: dict[str, Any]
    rows: list[dict[str, Any]] | None
    audit: HeightsAudit | None
    model: str = NOMINAL_MODEL
    machine_report: dict[str, Any] | None = None


def _machine_time_s(text: str, machine: _machine.Machine) -> float:
    """The machine model's total over a G-code text, with the profile standing in for what
    the file does not state."""
    return float(_machine_report(text, machine)["total_s"])


def _machine_report(text: str, machine: _machine.Machine) -> dict[str, Any]:
    from vesk import _native

    p = machine.profile
    report: dict[str, Any] = json.loads(_native.machine_time(
        text, float(p["acceleration_mm_s2"]), float(p["junction_deviation_mm"])))
    return report


def _machine_time(src: Source, machine: _machine.Machine) -> dict[str, Any]:
    """The machine model over the G-code text; the profile's acceleration and junction
    deviation stand in for what the file does not state, and the report names the profile's
    own source for them."""
    report = _machine_report(src.text, machine)
    fallback = {"print_acceleration_mm_s2": "acceleration_mm_s2", "travel_acceleration_mm_s2": "acceleration_mm_s2",
                "retract_acceleration_mm_s2": "acceleration_mm_s2", "junction_deviation_mm": "junction_deviation_mm"}
    for setting in report["settings"]:
        key = fallback.get(setting["name"])
        if key is not None and setting["source"] == "profile":
            if machine.given is not None:
                setting["source"] = f"--profile {machine.given}"
            else:
                setting["source"] = machine.sources.get(key, "the default profile")
    return report


def _fetch_time(file: Path, profile: Path | None, by_role: bool, model: str, activity: Activity) -> _Timed:
    src = _load_job(file, activity)
    machine = _machine_for(src, profile)
    profile_text = machine.json_text()
    activity.phase("planning moves")
    report = json.loads(src.handle().print_time(profile_text))
    rows = _role_rows(src, profile_text, resolution=None, layer_height=None) if by_role else None
    audit = _audit(src, activity)
    timed = _Timed(src, machine, report, rows, audit)
    if model == MACHINE_MODEL:
        if src.is_gcode:
            activity.phase("planning the machine's moves")
            timed.model, timed.machine_report = MACHINE_MODEL, _machine_time(src, machine)
        else:
            _warn(_err(), [f"{src.label}: a plan in JSON carries no feed rates or machine settings; "
                           "showing the nominal model"], "note")
    return timed


def _time_json(t: _Timed) -> dict[str, Any]:
    extra = {"machine": t.machine.as_json(), "heights": _audit_json(t.audit)}
    if t.machine_report is not None:
        out: dict[str, Any] = {"model": MACHINE_MODEL, "total_s": t.machine_report["total_s"],
                               "machine_time": t.machine_report, "nominal": t.report}
        if t.rows is not None:
            out["by_role"] = t.rows
        return {**out, **extra}
    if t.rows is not None:
        return {"model": NOMINAL_MODEL, "total_s": t.report["total_s"], "print_time": t.report, "by_role": t.rows,
                **extra}
    return {**t.report, "model": NOMINAL_MODEL, **extra}


def _setting_value(values: list[float | None]) -> str:
    return ", ".join("no limit" if v is None else f"{v:g}" for v in values)


def _render_machine_time(out: Console, timed: _Timed, per_layer: bool) -> None:
    m = timed.machine_report
    assert m is not None
    total = float(m["total_s"])
    nominal = timed.report
    out.print(
        f"[bold]{duration(total)}[/]  {timed.src.label}, machine model: the file's feed rates and limits, "
        f"{m['corner_rule']} corners (print {duration(m['print_s'])}, travel {duration(m['travel_s'])}, "
        f"retract {duration(m['retract_s'])})",
        soft_wrap=True,
    )
    out.print(
        f"{duration(float(nominal['total_s']))}  nominal model on {timed.machine.describe()} "
        f"(every toolpath from rest at fixed top speeds)",
        soft_wrap=True,
    )
    _print_audit(out, timed.audit)
    out.print()
    per = m["per_layer"]
    summary: list[tuple[str, str, str]] = [
        ("total", _f(total), "s"),
        ("extruding moves", _f(m["print_s"]), "s"),
        ("travel moves", _f(m["travel_s"]), "s"),
        ("retract and unretract", _f(m["retract_s"]), "s"),
        ("dwells", _f(m["dwell_s"]), f"s ({_n(m['dwells'])} G4)"),
        ("before the first layer", _f(m["before_first_layer_s"]), "s"),
        ("moves planned", _n(m["blocks"]), f"({_n(m['arcs'])} arcs)"),
        ("layers", _n(len(per)), ""),
    ]
    if per:
        summary.append(("mean layer", _f(sum(s for _, s in per) / len(per)), "s"))
    out.print(_kv_table("Print time, machine model", summary))
    if per:
        out.print()
        t = _table("Slowest layers")
        for col in ("layer", "z (mm)", "time (s)", "share"):
            t.add_column(col, justify="right")
        ranked = sorted(range(len(per)), key=lambda i: -per[i][1])[:_SLOWEST]
        for i in ranked:
            z, sec = per[i]
            t.add_row(str(i), "-" if z is None else f"{z:.3f}", _f(sec, 3),
                      f"{100 * sec / total:.1f} %" if total > 0 else "n/a")
        out.print(t)
    roles = [r for r in m["by_role"] if r["s"] > 0 or r["role"]]
    if roles:
        out.print()
        t = _table("Extruding time by role")
        for col in ("role", "time (s)", "share"):
            t.add_column(col, justify="left" if col == "role" else "right")
        for r in roles:
            t.add_row(r["role"] or "(no role comment)", _f(r["s"]),
                      f"{100 * r['s'] / total:.1f} %" if total > 0 else "n/a")
        out.print(t)
    if timed.rows is not None:
        out.print()
        _render_role_rows(out, timed.rows, float(nominal["total_s"]), "By role, nominal model")
    out.print()
    t = _table("Machine, as the file sets it")
    for col, justify in (("", "left"), ("value", "right"), ("unit", "left"), ("from", "left")):
        t.add_column(col, justify=justify)  # type: ignore[arg-type]
    settings = {s["name"]: s for s in m["settings"]}
    for key, label, unit in _SETTING_ROWS:
        s = settings.get(key)
        if s is None or s["source"] == "none":
            continue
        # Stand-ins that played no part: a deviation under another corner rule, a firmware
        # retraction the file never asks for.
        if key == "junction_deviation_mm" and s["changes"] == 0 and m["corner_rule"] != "junction deviation":
            continue
        if key == "firmware_retract_mm_and_mm_s" and m["firmware_retracts"] == 0:
            continue
        where = s["source"] + (f" (changed {_n(s['changes'])} times)" if s["changes"] > 1 else "")
        t.add_row(label, _setting_value(s["value"]), unit, where)
    out.print(t)
    if per_layer:
        out.print()
        t = _table("Per layer")
        for col in ("layer", "z (mm)", "time (s)"):
            t.add_column(col, justify="right")
        for i, (z, sec) in enumerate(per):
            t.add_row(str(i), "-" if z is None else f"{z:.3f}", _f(sec, 3))
        out.print(t)


def _render_role_rows(out: Console, rows: list[dict[str, Any]], total: float, title: str = "By role") -> None:
    t = _table(title)
    for col in ("role", "toolpaths", "time (s)", "share", "commanded E (mm)"):
        t.add_column(col, justify="left" if col == "role" else "right")
    for row in rows:
        share = f"{100 * row['time_s'] / total:.1f} %" if total > 0 else "n/a"
        t.add_row(row["kind"], _n(row["toolpaths"]), _f(row["time_s"]), share, _f(row["flow_e_mm"]))
    t.add_row("total", _n(sum(r["toolpaths"] for r in rows)), _f(total), "",
              _f(sum(r["flow_e_mm"] for r in rows)), style="bold")
    out.print(t)
    missing = sum(r["toolpaths_without_flow_e"] for r in rows if r["kind"] != TRAVEL)
    if missing:
        out.print(f"{_n(missing)} extruding toolpaths carry no commanded E.")


def _render_time(out: Console, timed: _Timed, per_layer: bool) -> None:
    if timed.machine_report is not None:
        _render_machine_time(out, timed, per_layer)
        return
    report, machine, rows = timed.report, timed.machine, timed.rows
    total = float(report["total_s"])
    out.print(
        f"[bold]{duration(total)}[/]  {timed.src.label} on {machine.describe()} "
        f"(print {duration(report['print_move_s'])}, travel {duration(report['travel_move_s'])})",
        soft_wrap=True,
    )
    _print_audit(out, timed.audit)
    out.print()
    per = report["per_layer_s"]
    summary: list[tuple[str, str, str]] = [
        ("total", _f(total), "s"),
        ("extruding moves", _f(report["print_move_s"]), "s"),
        ("travel moves", _f(report["travel_move_s"]), "s"),
        ("layers", _n(len(per)), ""),
    ]
    if per:
        fastest = min(per, key=lambda e: e[1])
        slowest = max(per, key=lambda e: e[1])
        summary += [
            ("fastest layer", _f(fastest[1]), f"s (z {_mm(fastest[0])} mm)"),
            ("slowest layer", _f(slowest[1]), f"s (z {_mm(slowest[0])} mm)"),
            ("mean layer", _f(total / len(per)), "s"),
        ]
    out.print(_kv_table("Print time", summary))
    out.print()
    out.print(_machine_table(machine, ("max_print_speed_mm_s", "max_travel_speed_mm_s", "acceleration_mm_s2",
                                       "junction_deviation_mm")))
    for note in machine.notes:
        out.print(f"Note: {note}.", soft_wrap=True)
    if rows is not None:
        out.print()
        _render_role_rows(out, rows, total)
    if per_layer:
        out.print()
        t = _table("Per layer")
        for col in ("layer", "z (mm)", "time (s)"):
            t.add_column(col, justify="right")
        for i, (z, s) in enumerate(per):
            t.add_row(str(i), _mm(z), _f(s, 3))
        out.print(t)


@app.command()
def time(
    file: FileArg,
    profile: ProfileOpt = None,
    model: Annotated[str, typer.Option(
        "--model", help="machine: the file's feed rates and machine limits (G-code only); "
                        "nominal: every toolpath from rest at the profile's top speeds.")] = MACHINE_MODEL,
    by_role: Annotated[bool, typer.Option("--by-role", help="Nominal time and commanded E per extrusion role.")] = False,
    per_layer: Annotated[bool, typer.Option("--layers", help="List every layer's time.")] = False,
    json_out: JsonOpt = False,
) -> None:
    """Estimate the print time.

    By default with the machine model: every move at its commanded feed rate under the
    machine limits the G-code sets (maximum feed rates and accelerations, acceleration by
    move kind, jerk or junction deviation), planned with look-ahead as firmware does; the
    nominal model follows one line below. --model nominal shows the nominal model alone.
    The machine is --profile when given, else what the G-code file states (the report says
    which), else the default profile; for the machine model the profile only stands in for
    an acceleration or corner rule the file does not state."""
    with _handled():
        if model not in (MACHINE_MODEL, NOMINAL_MODEL):
            raise UserError(f"--model must be {MACHINE_MODEL} or {NOMINAL_MODEL}, not {model!r}")
        with activity_for([file], _err()) as activity, module_errors(_label(file)):
            timed = _fetch_time(file, profile, by_role, model, activity)
    if json_out:
        _print_json(_dumps(_time_json(timed)))
    else:
        _render_time(_out(), timed, per_layer)


# --- printable ----------------------------------------------------------------------------

def _printable_verdict(p: _machine.Printability, machine: _machine.Machine) -> tuple[list[str], list[str]]:
    """Hard failures that hold for this machine, and those that cannot be judged because the
    limit they broke is the default profile's, not one the file or --profile states."""
    failures: list[str] = []
    unjudged: list[str] = []
    prof = machine.profile
    if p.extruded_off_bed:
        what = f"{_n(p.extruded_off_bed)} extruded points lie outside the bed ({_bed_text(prof)} mm)"
        if machine.stated("bed_min_um", "bed_max_um"):
            failures.append(what)
        else:
            unjudged.append(what.replace("the bed", "the default bed") + ", and the file does not state its bed")
    if p.above_height_points:
        what = f"{_n(p.above_height_points)} points lie in layers above the build height ({_mm_short(prof['max_z_um'])} mm)"
        if machine.stated("max_z_um"):
            failures.append(what)
        else:
            unjudged.append(what.replace("the build height", "the default build height") +
                            ", and the file does not state its build height")
    if p.below_bed_points:
        failures.append(f"{_n(p.below_bed_points)} points lie in layers below the bed (z < 0)")
    slow = int(p.report["layers_below_min_time"])
    if slow:
        failures.append(f"{_n(slow)} layers are faster than {p.report['min_layer_time_s']:g} s")
    return failures, unjudged


@dataclass
class _Checked:
    """What `vesk printable` found: the module's verdict split check by check, and which
    failures hold on this machine and which cannot be judged."""

    src: Source
    machine: _machine.Machine
    p: _machine.Printability
    failures: list[str]
    unjudged: list[str]


def _fetch_printable(file: Path, profile: Path | None, resolution: int, activity: Activity) -> _Checked:
    src = _load_job(file, activity)
    machine = _machine_for(src, profile)
    activity.phase("checking")
    p = _machine.printability(src.plan_json(), src.plan, machine, resolution, src.text if src.is_gcode else None)
    failures, unjudged = _printable_verdict(p, machine)
    return _Checked(src, machine, p, failures, unjudged)


def _printable_json(c: _Checked) -> dict[str, Any]:
    report = c.p.report
    return {
        "printable": not c.failures and not c.unjudged,
        "failures": c.failures,
        "not_judged": c.unjudged,
        "checks": c.p.as_json(),
        "travel_collisions": report["travel_collisions"],
        "is_printable": report,
        "machine": c.machine.as_json(),
    }


def _render_printable(out: Console, c: _Checked) -> None:
    p, machine, report = c.p, c.machine, c.p.report
    m = float(report["min_layer_time_s"])
    if c.failures:
        head = _verdict(False, "", "NOT PRINTABLE", f"{c.src.label} on {machine.describe()}: " +
                        "; ".join(c.failures))
    elif c.unjudged:
        head = f"[bold yellow]NOT JUDGED[/]  {c.src.label} on {machine.describe()}: " + "; ".join(c.unjudged)
    else:
        head = _verdict(True, "PRINTABLE", "", f"{c.src.label} on {machine.describe()}")
    out.print(head, soft_wrap=True)
    out.print()

    def mark(bad: int, stated: bool = True) -> str:
        if not bad:
            return "[green]holds[/]"
        return "[bold red]fails[/]" if stated else "[yellow]not judged[/]"

    t = _table("Checks")
    for col, justify in (("check", "left"), ("found", "right"), ("limit", "left"), ("result", "left")):
        t.add_column(col, justify=justify)  # type: ignore[arg-type]
    bed_stated = machine.stated("bed_min_um", "bed_max_um")
    height_stated = machine.stated("max_z_um")
    t.add_row("extruded points outside the bed", _n(p.extruded_off_bed),
              _bed_text(machine.profile) + " mm" + ("" if bed_stated else " (default)"),
              mark(p.extruded_off_bed, bed_stated))
    t.add_row("points in layers above the build height", _n(p.above_height_points),
              f"{_mm_short(machine.profile['max_z_um'])} mm" + ("" if height_stated else " (default)"),
              mark(p.above_height_points, height_stated))
    t.add_row("points in layers below the bed", _n(p.below_bed_points), "z 0", mark(p.below_bed_points))
    if m > 0:
        t.add_row("layers faster than the minimum time", _n(report["layers_below_min_time"]),
                  f"{m:g} s; fastest {report['fastest_layer_s']:.2f} s",
                  mark(report["layers_below_min_time"]))
    else:
        t.add_row("layers faster than the minimum time", "-",
                  f"no minimum; fastest {report['fastest_layer_s']:.2f} s", "off")
    out.print(t)
    out.print()
    n = _table("Reported, not failures")
    for col, justify in (("", "left"), ("found", "right"), ("what it is", "left")):
        n.add_column(col, justify=justify)  # type: ignore[arg-type]
    n.add_row("travel crossings", _n(report["travel_collisions"]),
              f"material cells that travels cross at {report['resolution_um']} µm: stringing")
    n.add_row("travel points outside the bed", _n(p.travel_off_bed),
              "head moves: parking, wiping")
    n.add_row("extruded off the bed before layer 1", _n(p.start_code_off_bed),
              "the start code's prime and purge lines")
    out.print(n)
    module_word = "true" if report["printable"] else "false"
    out.print(f"is_printable() says {module_word}: it counts every point outside the printable volume "
              "and every travel crossing as a failure.", soft_wrap=True)
    out.print()
    out.print(_machine_table(machine))
    for note in machine.notes:
        out.print(f"Note: {note}.", soft_wrap=True)


@app.command()
def printable(
    file: FileArg,
    profile: ProfileOpt = None,
    resolution: ResolutionOpt = DEFAULT_RESOLUTION_UM,
    json_out: JsonOpt = False,
) -> None:
    """Check a job against its machine (exit 1 when it is not printable).

    Failures: extruded points outside the bed, layers above the build height or below the
    bed, layers faster than the minimum layer time. Reported, not failures: travel crossings
    of deposited material (a stringing indicator), head moves outside the printable area and
    prime lines before the first layer. The machine is --profile when given, else what the
    G-code file states (bed, build height, speeds, accelerations), else the default profile;
    a failure against a default value the file does not state cannot be judged (exit 2)."""
    with _handled():
        _resolution(resolution)
        with activity_for([file], _err()) as activity, module_errors(_label(file), _memory_hint(resolution)):
            c = _fetch_printable(file, profile, resolution, activity)
        if json_out:
            _print_json(_dumps(_printable_json(c)))
        else:
            _render_printable(_out(), c)
        if c.failures:
            raise typer.Exit(EXIT_FAIL)
        if c.unjudged:
            raise UserError(f"{c.src.label}: cannot judge printability: " + "; ".join(c.unjudged) +
                            " (give the machine with --profile)")


# --- stats --------------------------------------------------------------------------------

@dataclass
class _Measured:
    """What `vesk stats` found: the module's four statistics reports and the commanded E."""

    src: Source
    program: dict[str, Any]
    deposit: dict[str, Any]
    collisions: dict[str, Any]
    volume: dict[str, Any]
    flow: dict[str, Any]
    rows: list[dict[str, Any]] | None
    machine: _machine.Machine | None
    audit: HeightsAudit | None


def _fetch_stats(file: Path, resolution: int, layer_height: int | None, by_role: bool, profile: Path | None,
                 activity: Activity) -> _Measured:
    src = _load_job(file, activity)
    machine = _machine_for(src, profile) if by_role or profile is not None else None
    handle = src.handle()
    activity.phase("measuring")
    program = no_negative_zero(json.loads(handle.stats()))
    flow = json.loads(handle.flow_stats())
    # The handle has no deposit, crossing or volume statistics: these read the plan's JSON.
    pj = src.plan_json()
    deposit = json.loads(_vesk.deposit_stats(pj, resolution))
    collisions = json.loads(_vesk.travel_collisions(pj, resolution))
    volume = no_negative_zero(json.loads(_vesk.volume_stats(pj, resolution, layer_height)))
    rows = None
    if machine is not None:
        rows = _role_rows(src, machine.json_text(), resolution=resolution, layer_height=layer_height)
    audit = _audit(src, activity)
    return _Measured(src, program, deposit, collisions, volume, flow, rows, machine, audit)


def _stats_json(m: _Measured) -> dict[str, Any]:
    result: dict[str, Any] = {
        "program_stats": m.program,
        "deposit_stats": m.deposit,
        "travel_collisions": m.collisions,
        "volume_stats": m.volume,
        "flow_e_mm": m.flow["total_e_mm"],
        "extruding_toolpaths_without_flow_e": m.flow["toolpaths_without_flow"],
        "heights": _audit_json(m.audit),
    }
    if m.rows is not None:
        result["by_role"] = m.rows
        result["machine"] = m.machine.as_json() if m.machine else None
    return result


def _render_stats(out: Console, m: _Measured) -> None:
    ps, ds, tc, vs = m.program, m.deposit, m.collisions, m.volume
    flow_e, without_flow_e = m.flow["total_e_mm"], m.flow["toolpaths_without_flow"]
    out.print(
        f"[bold]{m.src.label}[/]: {_n(ps['layers'])} layers, {_n(ps['extruding_toolpaths'])} extruding and "
        f"{_n(ps['travel_toolpaths'])} travel toolpaths, {vs['total_volume_mm3']:,.1f} mm³ of melt",
        soft_wrap=True,
    )
    _print_audit(out, m.audit)
    out.print()
    crossing_layers = sum(1 for e in tc["per_layer"] if e["crossed_cells"])
    out.print(_kv_table("Plan", [
        ("layers", _n(ps["layers"]), ""),
        ("extruding toolpaths", _n(ps["extruding_toolpaths"]), ""),
        ("travel toolpaths", _n(ps["travel_toolpaths"]), ""),
        ("travel distance", _mm(ps["travel_distance_um"]), "mm"),
        ("commanded E", _f(flow_e, 3), "mm of filament"),
        ("melt volume", _f(vs["total_volume_mm3"], 3), "mm³"),
    ]))
    out.print()
    r = ds["resolution_um"]
    out.print(_kv_table(f"Deposit at {r} µm", [
        ("covered cells (per layer)", _n(ds["total_cells"]), "cells"),
        ("over-deposited cells", _n(ds["over_deposited_cells"]), "cells"),
        ("redeposited (extra passes)", _n(ds["redeposited_cells"]), "cell passes"),
        ("highest multiplicity", _n(ds["max_multiplicity"]), "toolpaths"),
        ("travel-crossed deposited cells", _n(tc["total"]), "cells"),
        ("layers with crossings", _n(crossing_layers), "layers"),
    ]))
    if without_flow_e:
        out.print(f"{_n(without_flow_e)} extruding toolpaths carry no commanded E.")
    if m.rows is not None:
        rows = m.rows
        out.print()
        t = _table("By role")
        for col in ("role", "toolpaths", "time (s)", "commanded E (mm)", "melt volume (mm³)"):
            t.add_column(col, justify="left" if col == "role" else "right")
        for row in rows:
            t.add_row(row["kind"], _n(row["toolpaths"]), _f(row["time_s"]), _f(row["flow_e_mm"], 3),
                      _f(row["volume_mm3"], 3))
        t.add_row("total", _n(sum(r["toolpaths"] for r in rows)), _f(sum(r["time_s"] for r in rows)),
                  _f(sum(r["flow_e_mm"] for r in rows), 3), _f(sum(r["volume_mm3"] for r in rows), 3),
                  style="bold")
        out.print(t)
        if m.machine is not None:
            out.print(f"Times on {m.machine.describe()} (`vesk time` shows its values).", soft_wrap=True)


@app.command()
def stats(
    file: FileArg,
    resolution: ResolutionOpt = DEFAULT_RESOLUTION_UM,
    layer_height: Annotated[
        int | None, typer.Option("--layer-height", help="Layer height in µm for melt volume (default: from z).")
    ] = None,
    by_role: Annotated[bool, typer.Option("--by-role", help="Time, commanded E and volume per role.")] = False,
    profile: ProfileOpt = None,
    json_out: JsonOpt = False,
) -> None:
    """Size, travel, deposit, travel-collision, volume and commanded-E statistics."""
    with _handled():
        _resolution(resolution)
        with activity_for([file], _err()) as activity, module_errors(_label(file), _memory_hint(resolution)):
            m = _fetch_stats(file, resolution, layer_height, by_role, profile, activity)
    if json_out:
        _print_json(_dumps(_stats_json(m)))
    else:
        _render_stats(_out(), m)


# --- profile ------------------------------------------------------------------------------

@app.command()
def profile(
    file: Annotated[Path | None, typer.Argument(help="G-code file: print the machine it states instead.")] = None,
) -> None:
    """Print the default machine profile, a template for --profile (or the machine a G-code
    file states, with the default for what it does not state)."""
    with _handled():
        if file is None:
            _print_json(_vesk.default_machine_profile())
            return
        src = load(file, Activity(_err(), enabled=False))
        if not src.is_gcode:
            raise UserError(f"{src.label}: a plan in JSON states no machine")
        machine = _machine.from_gcode(src.text)
        _warn(_err(), [f"{k}: {machine.sources[k]}" for k in _machine.PROFILE_KEYS if k in machine.sources],
              "from the file")
        _print_json(machine.json_text())


# --- pictures -----------------------------------------------------------------------------

LayerOpt = Annotated[str, typer.Option("--layer", "-l", help="Layer index (from 0), or 'all'.")]
SizeOpt = Annotated[str | None, typer.Option("--size", help="Figure size in inches, WIDTHxHEIGHT.")]
DpiOpt = Annotated[float, typer.Option("--dpi", help="Pixels per inch.")]
PanelsOpt = Annotated[int, typer.Option("--max-panels", help="With --layer all: at most this many panels.")]


def _size(text: str | None) -> tuple[float, float] | None:
    if text is None:
        return None
    try:
        w, h = (float(v) for v in text.lower().split("x"))
    except ValueError:
        raise UserError(f"--size wants WIDTHxHEIGHT in inches, such as 8x6, not {text!r}") from None
    if not (w > 0 and h > 0 and math.isfinite(w) and math.isfinite(h)):
        raise UserError(f"--size wants positive sizes, not {text!r}")
    return w, h


def _panels(max_panels: int) -> int:
    if max_panels < 1:
        raise UserError(f"--max-panels takes at least 1, not {max_panels}")
    return max_panels


def _layer_choice(text: str, count: int, what: str) -> int | None:
    """An index below `count`, or None for 'all'."""
    if text.strip().lower() == "all":
        return None
    try:
        index = int(text)
    except ValueError:
        raise UserError(f"--layer wants an index or 'all', not {text!r}") from None
    if not 0 <= index < count:
        span = f"0..{count - 1}" if count else "none"
        raise UserError(f"layer {index} out of range: {what} {count} (indices {span})")
    return index


def _save(fig: Any, output: Path) -> tuple[int, int]:
    try:
        fig.savefig(output)
    except (OSError, ValueError) as e:
        raise UserError(f"cannot write {output}: {e}") from None
    w, h = fig.get_size_inches() * fig.dpi
    return round(w), round(h)


@app.command()
def plot(
    file: FileArg,
    layer: LayerOpt,
    output: Annotated[Path, typer.Option("--output", "-o", help="Picture file (png, svg, pdf).")] = Path("layer.png"),
    travel: Annotated[bool, typer.Option("--travel/--no-travel", help="Draw travel moves.")] = True,
    max_panels: PanelsOpt = 64,
    size: SizeOpt = None,
    dpi: DpiOpt = 100,
    json_out: JsonOpt = False,
) -> None:
    """Draw a layer's toolpaths by role (or all layers as small multiples)."""
    from vesk import plot as vplot

    out, err = _out(), _err()
    with _handled():
        fig_size = _size(size)
        _panels(max_panels)
        always = layer.strip().lower() == "all"
        with activity_for([file], err, always=always) as activity, module_errors(_label(file)):
            src = _load_job(file, activity)
            plan = src.plan()
            count = len(plan["layers"])
            index = _layer_choice(layer, count, "the plan has layers:")
            indices = [index] if index is not None else vplot.pick(range(count), max_panels)
            if not indices:
                raise UserError(f"{src.label} has no layers to draw")
            activity.phase("drawing")
            title = src.name if index is not None or len(indices) == count else \
                f"{src.name}: {len(indices)} of {count} layers"
            try:
                fig = vplot.layers_figure(plan, indices, title=title, travel=travel, size=fig_size, dpi=dpi)
            except ValueError as e:
                raise UserError(str(e)) from None
            activity.phase(f"writing {output.name}")
            px = _save(fig, output)
    if json_out:
        _print_json(_dumps({"output": str(output), "width_px": px[0], "height_px": px[1], "layers": indices}))
    else:
        what = f"layer {indices[0]}" if index is not None else f"{len(indices)} of {count} layers"
        out.print(f"wrote {output} ({px[0]}×{px[1]} px): {what} of {src.label}", soft_wrap=True)


def _heights_to_draw(zs: list[int], differing: list[int], max_panels: int, only_diff: bool) -> list[int]:
    """The heights that differ first (spread evenly if they alone are too many), then, unless
    only those are wanted, others spread evenly over the rest of the panels; ascending."""
    from vesk.plot import pick

    if only_diff or len(differing) >= max_panels:
        return pick(differing, max_panels)
    chosen = set(differing)
    others = [z for z in zs if z not in chosen]
    room = max_panels - len(differing)
    return sorted(chosen | set(pick(others, room) if room > 0 else []))


@dataclass
class _DiffPicture:
    """What `vesk plot-diff` draws: the compared heights and the rasters of those chosen."""

    a: Source
    b: Source
    resolution: int
    zs: list[int]
    # The height asked for by number, or None for all of them.
    index: int | None
    differing: list[int]
    panels: list[vplot.DiffPanel]

    @property
    def drawn_differing(self) -> int:
        return sum(1 for p in self.panels if p.only_in_a or p.only_in_b)


def _fetch_plot_diff(a: Path, b: Path, layer: str, resolution: int, only_diff: bool, max_panels: int,
                     activity: Activity) -> _DiffPicture:
    from vesk import plot as vplot

    sa, sb, _, _ = _load_pair(a, b, activity)
    a_json, a_plan = sa.plan_json(), sa.plan()
    b_json, b_plan = sb.plan_json(), sb.plan()
    zs = sorted(set(heights(a_plan)) | set(heights(b_plan)))
    index = _layer_choice(layer, len(zs), "the two jobs have heights:")
    differing: list[int] = []
    if index is not None:
        draw = [zs[index]]
    else:
        activity.phase("comparing")
        report = json.loads(_vesk.diff_programs(a_json, b_json, resolution))
        differing = [d["z_um"] for d in report["layers"] if d["only_in_a"] or d["only_in_b"]]
        draw = _heights_to_draw(zs, differing, max_panels, only_diff)
    if not draw:
        raise UserError("no heights to draw" + (" (the jobs do not differ)" if only_diff else ""))
    da = vplot.Denoted(a_plan, resolution, plan_json=a_json)
    db = vplot.Denoted(b_plan, resolution, plan_json=b_json)
    activity.steps("rasterising", len(draw))
    panels = vplot.diff_panels(da, db, draw, resolution, progress=activity.advance)
    return _DiffPicture(sa, sb, resolution, zs, index, differing, panels)


def _draw_plot_diff(pic: _DiffPicture, output: Path, size: tuple[float, float] | None, dpi: float,
                    activity: Activity) -> tuple[int, int]:
    from vesk import plot as vplot

    names = f"{pic.a.name} (A) vs {pic.b.name} (B)"
    if pic.index is not None:
        title = f"{names}, height {pic.index}"
    else:
        title = f"{names}: {len(pic.panels)} of {len(pic.zs)} heights"
        if pic.differing:
            title += f", {pic.drawn_differing} of {len(pic.differing)} that differ"
    activity.steps("drawing", len(pic.panels))
    fig = vplot.diff_figure(pic.panels, pic.resolution, title=title, size=size, dpi=dpi, progress=activity.advance)
    activity.phase(f"writing {output.name}")
    return _save(fig, output)


def _plot_diff_json(pic: _DiffPicture, output: Path, px: tuple[int, int]) -> dict[str, Any]:
    summary = [
        {"z_um": p.z_um, "only_in_a": p.only_in_a, "only_in_b": p.only_in_b, "shared": p.shared} for p in pic.panels
    ]
    result: dict[str, Any] = {"output": str(output), "width_px": px[0], "height_px": px[1],
                              "resolution_um": pic.resolution, "heights": summary}
    if pic.index is None:
        result.update({"heights_compared": len(pic.zs), "heights_that_differ": len(pic.differing),
                       "heights_left_out": len(pic.zs) - len(pic.panels),
                       "differing_left_out": len(pic.differing) - pic.drawn_differing})
    return result


def _render_plot_diff(out: Console, pic: _DiffPicture, output: Path, px: tuple[int, int], only_diff: bool,
                      max_panels: int) -> None:
    panels, zs, differing, drawn_differing = pic.panels, pic.zs, pic.differing, pic.drawn_differing
    if pic.index is not None:
        out.print(f"wrote {output} ({px[0]}×{px[1]} px): height {pic.index} of {pic.a.label} vs {pic.b.label}",
                  soft_wrap=True)
        p = panels[0]
        out.print(f"z {_mm(p.z_um)} mm: {_n(p.only_in_a)} cells only in A, {_n(p.only_in_b)} only in B, "
                  f"{_n(p.shared)} shared")
        return
    left_out = len(zs) - len(panels)
    out.print(f"wrote {output} ({px[0]}×{px[1]} px): {len(panels)} of {len(zs)} heights of {pic.a.label} vs "
              f"{pic.b.label}", soft_wrap=True)
    if not differing:
        out.print("The jobs deposit the same cells at every height.")
    else:
        drawn_same = len(panels) - drawn_differing
        others = len(zs) - len(differing)
        text = f"Drawn: {drawn_differing} of the {len(differing)} heights that differ"
        if not only_diff:
            text += f", and {drawn_same} of the {others} that do not"
        why = "--only-diff" if only_diff and drawn_differing == len(differing) else f"--max-panels {max_panels}"
        out.print(text + (f"; {left_out} left out ({why})" if left_out else "") + ".", soft_wrap=True)
    out.print(f"At the drawn heights: {_n(sum(p.only_in_a for p in panels))} cells only in A, "
              f"{_n(sum(p.only_in_b for p in panels))} only in B, {_n(sum(p.shared for p in panels))} shared.")


@app.command("plot-diff")
def plot_diff(
    a: Annotated[Path, typer.Argument(help="First job (G-code or plan JSON).")],
    b: Annotated[Path, typer.Argument(help="Second job (G-code or plan JSON).")],
    layer: Annotated[str, typer.Option("--layer", "-l", help="Index into the compared heights (from 0), or 'all'.")],
    output: Annotated[Path, typer.Option("--output", "-o", help="Picture file (png, svg, pdf).")] = Path("diff.png"),
    resolution: ResolutionOpt = DEFAULT_RESOLUTION_UM,
    only_diff: Annotated[bool, typer.Option("--only-diff", help="With --layer all: only heights that differ.")] = False,
    max_panels: PanelsOpt = 64,
    size: SizeOpt = None,
    dpi: DpiOpt = 100,
    json_out: JsonOpt = False,
) -> None:
    """Draw the cells only in A, only in B and shared, at one height or all of them.

    Heights are those a diff compares: every layer height of either job, ascending, with
    layers at the same height united. With --layer all and more heights than panels, the
    heights that differ are drawn first and the others fill the remaining panels."""
    with _handled():
        fig_size = _size(size)
        _resolution(resolution)
        _panels(max_panels)
        always = layer.strip().lower() == "all"
        with activity_for([a, b], _err(), always=always) as activity, \
                module_errors(f"{_label(a)} vs {_label(b)}", _memory_hint(resolution)):
            pic = _fetch_plot_diff(a, b, layer, resolution, only_diff, max_panels, activity)
            px = _draw_plot_diff(pic, output, fig_size, dpi, activity)
    if json_out:
        _print_json(_dumps(_plot_diff_json(pic, output, px)))
    else:
        _render_plot_diff(_out(), pic, output, px, only_diff, max_panels)

# --- optimize -----------------------------------------------------------------------------

@dataclass
class _Optimized:
    """What `vesk optimize` did: the rewrite, the checks on it, and the two plans' measures."""

    src: Source
    output: Path
    resolution: int
    rewrite: Any  # vesk.optimize.Rewrite
    checks: list[Any]  # vesk.optimize.Check
    travel_before_um: float
    travel_after_um: float
    time_before_s: float
    time_after_s: float
    machine: _machine.Machine
    machine_before_s: float = 0.0
    machine_after_s: float = 0.0
    written: bool = False

    @property
    def ok(self) -> bool:
        return all(c.ok for c in self.checks)


def _fetch_optimize(file: Path, output: Path, resolution: int, seed: int, reorder_roles: bool,
                    activity: Activity) -> _Optimized:
    from vesk import optimize as vopt

    src = _load_job(file, activity)
    if not src.is_gcode:
        raise UserError(f"{src.label}: optimize rewrites G-code; this is a plan in JSON")
    activity.phase(f"reordering {src.name}")
    try:
        rw = vopt.rewrite(src.text, seed=seed, reorder_roles=reorder_roles)
    except vopt.OptimizeError as e:
        raise UserError(f"{src.label}: cannot be rewritten: {e}") from None
    activity.phase("checking the material of the rewritten file")
    checks, a, b = vopt.check(rw.plan_json, rw.text, resolution)
    if not a.layer_count():  # the parser opens layers only for extrusion
        raise UserError(f"{src.label}: deposits nothing; there is no travel between extrusions to shorten")
    travel_before, travel_after = a.travel_distance_um(), b.travel_distance_um()
    checks.append(vopt.Check("travel", travel_after <= travel_before,
                             f"{_mm(travel_before)} mm -> {_mm(travel_after)} mm"))
    checks.append(vopt.Check("other lines", vopt.diff_lines(src.text, rw.text),
                             "every line that is not a move or G92 is kept"))
    fa, fb = vopt.filament(src.text), vopt.filament(rw.text)
    checks.append(vopt.Check("filament", abs(fa - fb) <= 1e-4 * max(1.0, len(rw.text.split("\n")) * 1e-3),
                             f"{fa:.5f} mm / {fb:.5f} mm pushed, every E move counted"))
    machine = _machine.from_gcode(src.text)
    profile = machine.json_text()
    activity.phase("timing both files as the machine runs them")
    return _Optimized(src, output, resolution, rw, checks, travel_before, travel_after,
                      a.print_time_s(profile), b.print_time_s(profile), machine,
                      _machine_time_s(src.text, machine), _machine_time_s(rw.text, machine))


def _write_optimized(o: _Optimized) -> None:
    """Into a temporary file beside the output, renamed over it only when complete."""
    import os
    import tempfile

    target = o.output.resolve()
    fd, tmp = tempfile.mkstemp(prefix=f".{target.name}.", suffix=".tmp", dir=target.parent)
    try:
        umask = os.umask(0)
        os.umask(umask)
        mode = target.stat().st_mode & 0o7777 if target.exists() else 0o666 & ~umask
        with os.fdopen(fd, "w", encoding="utf-8", errors="surrogateescape", newline="") as f:
            f.write(o.rewrite.text)
        os.chmod(tmp, mode)
        os.replace(tmp, target)
    except BaseException:
        with suppress(FileNotFoundError):
            os.unlink(tmp)
        raise
    o.written = True


def _optimize_json(o: _Optimized) -> dict[str, Any]:
    rw = o.rewrite
    return {
        "input": o.src.label,
        "output": str(o.output),
        "written": o.written,
        "resolution_um": o.resolution,
        "checks": [{"check": c.name, "holds": c.ok, "detail": c.detail} for c in o.checks],
        "travel_before_um": o.travel_before_um,
        "travel_after_um": o.travel_after_um,
        "print_time_before_s": o.time_before_s,
        "print_time_after_s": o.time_after_s,
        "machine_time_before_s": o.machine_before_s,
        "machine_time_after_s": o.machine_after_s,
        "layers": rw.layers_total,
        "layers_reordered": rw.layers_changed,
        "units": rw.units_total,
        "units_moved": rw.units_moved,
        "habits": rw.habits.as_json(),
        "machine": o.machine.as_json(),
    }


def _render_optimize(out: Console, o: _Optimized) -> None:
    rw = o.rewrite
    saved = o.travel_before_um - o.travel_after_um
    share = f" ({100 * saved / o.travel_before_um:.1f} %)" if o.travel_before_um > 0 else ""
    if o.ok and not saved:
        rest = f"{o.output}: no shorter order within the file's runs of features; the text is the input's"
    elif o.ok:
        rest = f"{o.output}: travel {_mm(o.travel_before_um)} -> {_mm(o.travel_after_um)} mm{share}, same material"
    else:
        failed = ", ".join(c.name for c in o.checks if not c.ok)
        rest = f"{o.src.label}: {failed} failed; {o.output} not written"
    out.print(_verdict(o.ok, "WRITTEN", "REFUSED", rest), soft_wrap=True)
    out.print()
    rows: list[tuple[str, str, str]] = [
        ("travel before", _mm(o.travel_before_um), "mm"),
        ("travel after", _mm(o.travel_after_um), "mm"),
        ("machine time before", _f(o.machine_before_s), f"s ({duration(o.machine_before_s)})"),
        ("machine time after", _f(o.machine_after_s), f"s ({duration(o.machine_after_s)})"),
        ("print time before", _f(o.time_before_s), f"s ({duration(o.time_before_s)}, nominal model)"),
        ("print time after", _f(o.time_after_s), f"s ({duration(o.time_after_s)}, nominal model)"),
        ("layers reordered", f"{_n(rw.layers_changed)} of {_n(rw.layers_total)}", ""),
        ("units moved", f"{_n(rw.units_moved)} of {_n(rw.units_total)}", ""),
    ]
    out.print(_kv_table("Travel and time", rows))
    out.print("Machine time: the file's feed rates, limits and corners (as `vesk time` shows it); "
              f"nominal print time on {o.machine.describe()}.", soft_wrap=True)
    out.print()
    t = _table(f"Checks at {o.resolution} µm")
    for col in ("check", "result", "detail"):
        t.add_column(col)
    for c in o.checks:
        t.add_row(c.name, "[green]holds[/]" if c.ok else "[bold red]fails[/]", c.detail)
    out.print(t)


@app.command()
def optimize(
    file: Annotated[Path, typer.Argument(help="G-code file; - reads standard input.")],
    output: Annotated[Path, typer.Option("-o", "--output", help="Where to write the rewritten G-code.")],
    resolution: ResolutionOpt = DEFAULT_RESOLUTION_UM,
    seed: Annotated[int, typer.Option("--seed", help="Seed of the order search.")] = 0,
    reorder_roles: Annotated[
        bool, typer.Option("--reorder-roles", help="Also reorder features of different roles within a layer.")
    ] = False,
    json_out: JsonOpt = False,
) -> None:
    """Shorten a G-code file's travel by reordering each layer's features; keep every other line.

    The rewritten file is written only when its plan deposits the same material as the
    input's at the grid pitch (fingerprint, cells, per-toolpath deposit, commanded E), it
    pushes the same filament over every E move, and its travel is no longer (exit 1
    otherwise, OUT left as it was)."""
    with _handled():
        _resolution(resolution)
        if str(output) != "-" and output.resolve() == (file.resolve() if str(file) != "-" else None):
            raise UserError("the output must not be the input file")
        if not output.resolve().parent.is_dir():
            raise UserError(f"{output}: no such directory")
        with activity_for([file], _err()) as activity, module_errors(_label(file), _memory_hint(resolution)):
            o = _fetch_optimize(file, output, resolution, seed, reorder_roles, activity)
            if o.ok:
                _write_optimized(o)
    if json_out:
        _print_json(_dumps(_optimize_json(o)))
    else:
        _render_optimize(_out(), o)
    if not o.ok:
        raise typer.Exit(EXIT_FAIL)


def main() -> NoReturn:
    app()
    raise SystemExit(0)
