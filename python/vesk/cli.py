"""The `vesk` command: verify, compare, measure and draw print jobs from the shell.

Every command reads G-code or a plan in JSON (low-level, versioned artifact or high-level,
told apart by the file's suffix and first character) and prints a readable report, verdict
first; `--json` prints the report as JSON instead. Exit status: 0 when the verdict holds,
1 when a verification, printability or identity verdict is false, 2 for unusable input.
"""

from __future__ import annotations

import json
import math
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Annotated, Any, NoReturn

import typer
from rich.console import Console
from rich.table import Table

import _vesk

from vesk._plans import TRAVEL, Plan, dumps, flow_of, heights, split_by_kind
from vesk._source import Activity, Source, UserError, activity_for, load, module_errors, read_profile, require

EXIT_FAIL = 1
EXIT_ERROR = 2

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
ResolutionOpt = Annotated[int, typer.Option("--resolution", "-r", help="Grid pitch in µm.")]
JsonOpt = Annotated[bool, typer.Option("--json", help="Print the report as JSON.")]
ProfileOpt = Annotated[
    Path | None, typer.Option("--profile", "-p", help="Machine profile JSON (see `vesk profile`).")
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


# --- formatting ---------------------------------------------------------------------------

def _verdict(ok: bool, word_ok: str, word_fail: str, rest: str) -> str:
    word = f"[bold green]{word_ok}[/]" if ok else f"[bold red]{word_fail}[/]"
    return f"{word}  {rest}"


def duration(seconds: float) -> str:
    """Seconds as "1 h 02 min 03.4 s", "2 min 03.4 s" or "3.42 s"."""
    if not math.isfinite(seconds):
        return str(seconds)
    if seconds < 60:
        return f"{seconds:.2f} s"
    minutes, s = divmod(seconds, 60.0)
    if minutes < 60:
        return f"{int(minutes)} min {s:04.1f} s"
    hours, minutes = divmod(int(minutes), 60)
    return f"{hours} h {minutes:02d} min {s:04.1f} s"


def _mm(um: float) -> str:
    return f"{um / 1000:,.3f}"


def _n(value: int) -> str:
    return f"{value:,}"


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
    return json.dumps(obj, indent=2)


def _area_mm2(cells: int, resolution_um: int) -> str:
    r = max(resolution_um, 1)
    return f"{cells * r * r / 1e6:,.2f}"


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


@app.command()
def verify(
    file: FileArg,
    resolution: ResolutionOpt = 200,
    roundtrip: Annotated[
        bool, typer.Option("--roundtrip", help="For G-code, also check emit-and-parse of the parsed plan.")
    ] = False,
    json_out: JsonOpt = False,
) -> None:
    """Verify that a job's material survives the passes (exit 1 when a check fails).

    For G-code: the travel-order pass keeps the occupied cells and deposit counts, and a
    shift by whole cells shifts the cells. For a plan in JSON: emitting it as G-code and
    parsing it back keeps them."""
    out, err = _out(), _err()
    with _handled():
        with activity_for([file], err) as activity, module_errors(_label(file)):
            src = load(file, activity)
            checks: list[tuple[str, bool]] = []
            gcode_report: dict[str, Any] | None = None
            rt_report: dict[str, Any] | None = None
            texts: list[str] = []
            if src.is_gcode:
                require("verify_gcode", "`vesk verify` on G-code")
                if roundtrip:
                    require("verify_roundtrip", "`vesk verify --roundtrip`")
                activity.phase(f"verifying {src.path.name}")
                texts.append(_vesk.verify_gcode(src.text, resolution))
                gcode_report = json.loads(texts[-1])
                checks += [(label, bool(gcode_report[key])) for key, label in GCODE_CHECKS]
            if not src.is_gcode or roundtrip:
                require("verify_roundtrip", "`vesk verify` on a plan")
                activity.phase(f"emitting and re-parsing {src.path.name}")
                texts.append(_vesk.verify_roundtrip(src.plan_json(), resolution))
                rt_report = json.loads(texts[-1])
                checks += [(label, bool(rt_report[key])) for key, label in ROUNDTRIP_CHECKS]
    ok = all(passed for _, passed in checks)
    if json_out:
        if len(texts) == 1:
            _print_json(texts[0])
        else:
            _print_json(_dumps({"verify_gcode": gcode_report, "verify_roundtrip": rt_report}))
    else:
        failed = [label for label, passed in checks if not passed]
        rest = f"{src.label}: " + ("every check holds" if ok else "; ".join(failed))
        out.print(_verdict(ok, "PASS", "FAIL", rest), soft_wrap=True)
        out.print()
        t = _table(f"Checks at {resolution} µm")
        t.add_column("check")
        t.add_column("result")
        for label, passed in checks:
            t.add_row(label, "[green]holds[/]" if passed else "[bold red]fails[/]")
        out.print(t)
        report = gcode_report or rt_report
        if report is not None and not report["has_geometry"]:
            out.print("\nNothing is deposited, so every check holds trivially.")
        if gcode_report is not None:
            out.print()
            out.print(_diagnostics_table(gcode_report["diagnostics"]))
            for line in _diagnostic_lists(gcode_report["diagnostics"]):
                out.print(line, soft_wrap=True)
    if not ok:
        raise typer.Exit(EXIT_FAIL)


# --- diff ---------------------------------------------------------------------------------

def _diff_report(a: Source, b: Source, resolution: int, activity: Activity) -> str:
    activity.phase("comparing")
    if a.is_gcode and b.is_gcode:
        return _vesk.diff_gcode(a.text, b.text, resolution)
    with module_errors(a.label):
        a_json = a.plan_json()
    with module_errors(b.label):
        b_json = b.plan_json()
    return _vesk.diff_programs(a_json, b_json, resolution)


@app.command()
def diff(
    a: Annotated[Path, typer.Argument(help="First job (G-code or plan JSON).")],
    b: Annotated[Path, typer.Argument(help="Second job (G-code or plan JSON).")],
    resolution: ResolutionOpt = 200,
    all_heights: Annotated[bool, typer.Option("--all", help="List every height, not only those that differ.")] = False,
    limit: Annotated[int, typer.Option("--limit", help="Most heights to list.")] = 20,
    json_out: JsonOpt = False,
) -> None:
    """Compare the material two jobs deposit, height by height (exit 1 when it differs)."""
    out, err = _out(), _err()
    with _handled():
        with activity_for([a, b], err) as activity, module_errors(f"{_label(a)} vs {_label(b)}"):
            sa, sb = load(a, activity), load(b, activity)
            text = _diff_report(sa, sb, resolution, activity)
    report = json.loads(text)
    identical = bool(report["identical"])
    if json_out:
        _print_json(text)
    else:
        layers = report["layers"]
        differing = [d for d in layers if d["only_in_a"] or d["only_in_b"]]
        iou = report["iou"]
        iou_text = "n/a" if iou is None else f"{iou:.6f}"
        if identical:
            rest = f"{sa.label} and {sb.label} deposit the same material at {resolution} µm"
            rest += " (both deposit nothing)" if report["both_empty"] else ""
        else:
            rest = (
                f"{sa.label} vs {sb.label}: IoU {iou_text}, "
                f"{len(differing)} of {len(layers)} heights differ"
            )
        out.print(_verdict(identical, "IDENTICAL", "DIFFERENT", rest), soft_wrap=True)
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
    if not identical:
        raise typer.Exit(EXIT_FAIL)


# --- time ---------------------------------------------------------------------------------

def _by_kind_rows(plan: Plan, profile: str | None, *, with_time: bool, resolution: int | None,
                  layer_height: int | None) -> list[dict[str, Any]]:
    rows: list[dict[str, Any]] = []
    for kind, sub in split_by_kind(plan).items():
        flow = flow_of(sub)
        row: dict[str, Any] = {
            "kind": kind,
            "toolpaths": flow.toolpaths,
            "flow_e_mm": flow.flow_e_mm,
            "toolpaths_without_flow_e": flow.without_flow_e,
        }
        sub_json = dumps(sub)
        if with_time:
            report = json.loads(_vesk.print_time(sub_json, profile))
            row["time_s"] = float(report["travel_move_s" if kind == TRAVEL else "print_move_s"])
        if resolution is not None:
            volume = json.loads(_vesk.volume_stats(sub_json, resolution, layer_height))
            row["volume_mm3"] = float(volume["total_volume_mm3"])
        rows.append(row)
    return rows


def _profile_label(profile: Path | None) -> str:
    return "the default profile" if profile is None else f"profile {profile}"


@app.command()
def time(
    file: FileArg,
    profile: ProfileOpt = None,
    by_role: Annotated[bool, typer.Option("--by-role", help="Time and commanded E per extrusion role.")] = False,
    per_layer: Annotated[bool, typer.Option("--layers", help="List every layer's time.")] = False,
    json_out: JsonOpt = False,
) -> None:
    """Estimate the print time with the kinematic model (acceleration, cornering)."""
    out, err = _out(), _err()
    with _handled():
        require("print_time", "`vesk time`")
        profile_text = read_profile(profile)
        with activity_for([file], err) as activity, module_errors(_label(file)):
            src = load(file, activity)
            activity.phase(f"parsing {src.path.name}")
            plan_json = src.plan_json()
            activity.phase("planning moves")
            text = _vesk.print_time(plan_json, profile_text)
            rows = (
                _by_kind_rows(src.plan(), profile_text, with_time=True, resolution=None, layer_height=None)
                if by_role
                else []
            )
    report = json.loads(text)
    if json_out:
        _print_json(_dumps({"print_time": report, "by_role": rows}) if by_role else text)
        return
    total = float(report["total_s"])
    out.print(
        f"[bold]{duration(total)}[/]  {src.label} on {_profile_label(profile)} "
        f"(print {duration(report['print_move_s'])}, travel {duration(report['travel_move_s'])})",
        soft_wrap=True,
    )
    out.print()
    per = report["per_layer_s"]
    summary: list[tuple[str, str, str]] = [
        ("total", f"{total:,.2f}", "s"),
        ("extruding moves", f"{report['print_move_s']:,.2f}", "s"),
        ("travel moves", f"{report['travel_move_s']:,.2f}", "s"),
        ("layers", _n(len(per)), ""),
    ]
    if per:
        fastest = min(per, key=lambda e: e[1])
        slowest = max(per, key=lambda e: e[1])
        summary += [
            ("fastest layer", f"{fastest[1]:,.2f}", f"s (z {_mm(fastest[0])} mm)"),
            ("slowest layer", f"{slowest[1]:,.2f}", f"s (z {_mm(slowest[0])} mm)"),
            ("mean layer", f"{total / len(per):,.2f}", "s"),
        ]
    out.print(_kv_table("Print time", summary))
    if by_role:
        out.print()
        t = _table("By role")
        for col in ("role", "toolpaths", "time (s)", "share", "commanded E (mm)"):
            t.add_column(col, justify="left" if col == "role" else "right")
        for row in rows:
            share = f"{100 * row['time_s'] / total:.1f} %" if total > 0 else "n/a"
            t.add_row(row["kind"], _n(row["toolpaths"]), f"{row['time_s']:,.2f}", share, f"{row['flow_e_mm']:,.2f}")
        t.add_row("total", _n(sum(r["toolpaths"] for r in rows)), f"{total:,.2f}", "", 
                  f"{sum(r['flow_e_mm'] for r in rows):,.2f}", style="bold")
        out.print(t)
        missing = sum(r["toolpaths_without_flow_e"] for r in rows if r["kind"] != TRAVEL)
        if missing:
            out.print(f"{_n(missing)} extruding toolpaths carry no commanded E.")
    if per_layer:
        out.print()
        t = _table("Per layer")
        for col in ("layer", "z (mm)", "time (s)"):
            t.add_column(col, justify="right")
        for i, (z, s) in enumerate(per):
            t.add_row(str(i), _mm(z), f"{s:,.3f}")
        out.print(t)


# --- printable ----------------------------------------------------------------------------

@app.command()
def printable(
    file: FileArg,
    profile: ProfileOpt = None,
    resolution: ResolutionOpt = 200,
    json_out: JsonOpt = False,
) -> None:
    """Check a job against a machine profile (exit 1 when it is not printable).

    Points outside the bed or above the build height, layers faster than the minimum layer
    time, and travels through deposited material."""
    out, err = _out(), _err()
    with _handled():
        require("is_printable", "`vesk printable`")
        profile_text = read_profile(profile)
        with activity_for([file], err) as activity, module_errors(_label(file)):
            src = load(file, activity)
            activity.phase(f"parsing {src.path.name}")
            plan_json = src.plan_json()
            activity.phase("checking")
            text = _vesk.is_printable(plan_json, profile_text, resolution)
    report = json.loads(text)
    ok = bool(report["printable"])
    if json_out:
        _print_json(text)
    else:
        m = float(report["min_layer_time_s"])
        problems = []
        if report["out_of_bounds_points"]:
            problems.append(f"{_n(report['out_of_bounds_points'])} points outside the printable volume")
        if report["layers_below_min_time"]:
            problems.append(f"{_n(report['layers_below_min_time'])} layers faster than {m:g} s")
        if report["travel_collisions"]:
            problems.append(f"{_n(report['travel_collisions'])} deposited cells crossed by travels")
        rest = f"{src.label} on {_profile_label(profile)}" + (": " + "; ".join(problems) if problems else "")
        out.print(_verdict(ok, "PRINTABLE", "NOT PRINTABLE", rest), soft_wrap=True)
        out.print()
        t = _table("Checks")
        t.add_column("check")
        t.add_column("found", justify="right")
        t.add_column("detail")
        t.add_column("result")

        def mark(bad: bool) -> str:
            return "[bold red]fails[/]" if bad else "[green]holds[/]"

        t.add_row("points outside bed or height", _n(report["out_of_bounds_points"]), "",
                  mark(report["out_of_bounds_points"] > 0))
        t.add_row("layers below minimum time", _n(report["layers_below_min_time"]),
                  f"min {m:g} s; fastest {report['fastest_layer_s']:.2f} s",
                  mark(report["layers_below_min_time"] > 0))
        t.add_row("travel collisions", _n(report["travel_collisions"]),
                  f"crossed cells at {report['resolution_um']} µm", mark(report["travel_collisions"] > 0))
        out.print(t)
    if not ok:
        raise typer.Exit(EXIT_FAIL)


# --- stats --------------------------------------------------------------------------------

@app.command()
def stats(
    file: FileArg,
    resolution: ResolutionOpt = 200,
    layer_height: Annotated[
        int | None, typer.Option("--layer-height", help="Layer height in µm for melt volume (default: from z).")
    ] = None,
    by_role: Annotated[bool, typer.Option("--by-role", help="Time, commanded E and volume per role.")] = False,
    profile: ProfileOpt = None,
    json_out: JsonOpt = False,
) -> None:
    """Size, travel, deposit, travel-collision, volume and commanded-E statistics."""
    out, err = _out(), _err()
    with _handled():
        for name in ("program_stats", "deposit_stats", "travel_collisions", "volume_stats"):
            require(name, "`vesk stats`")
        if by_role:
            require("print_time", "`vesk stats --by-role`")
        profile_text = read_profile(profile)
        with activity_for([file], err) as activity, module_errors(_label(file)):
            src = load(file, activity)
            activity.phase(f"parsing {src.path.name}")
            pj = src.plan_json()
            activity.phase("measuring")
            ps = json.loads(_vesk.program_stats(pj))
            ds = json.loads(_vesk.deposit_stats(pj, resolution))
            tc = json.loads(_vesk.travel_collisions(pj, resolution))
            vs = json.loads(_vesk.volume_stats(pj, resolution, layer_height))
            plan = src.plan()
            flow = flow_of(plan, extruding_only=True)
            rows = (
                _by_kind_rows(plan, profile_text, with_time=True, resolution=resolution, layer_height=layer_height)
                if by_role
                else []
            )
    if json_out:
        result: dict[str, Any] = {
            "program_stats": ps,
            "deposit_stats": ds,
            "travel_collisions": tc,
            "volume_stats": vs,
            "flow_e_mm": flow.flow_e_mm,
            "extruding_toolpaths_without_flow_e": flow.without_flow_e,
        }
        if by_role:
            result["by_role"] = rows
        _print_json(_dumps(result))
        return
    out.print(
        f"[bold]{src.label}[/]: {_n(ps['layers'])} layers, {_n(ps['extruding_toolpaths'])} extruding and "
        f"{_n(ps['travel_toolpaths'])} travel toolpaths, {vs['total_volume_mm3']:,.1f} mm³ of melt",
        soft_wrap=True,
    )
    out.print()
    crossing_layers = sum(1 for e in tc["per_layer"] if e["crossed_cells"])
    out.print(_kv_table("Plan", [
        ("layers", _n(ps["layers"]), ""),
        ("extruding toolpaths", _n(ps["extruding_toolpaths"]), ""),
        ("travel toolpaths", _n(ps["travel_toolpaths"]), ""),
        ("travel distance", _mm(ps["travel_distance_um"]), "mm"),
        ("commanded E", f"{flow.flow_e_mm:,.3f}", "mm of filament"),
        ("melt volume", f"{vs['total_volume_mm3']:,.3f}", "mm³"),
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
    if flow.without_flow_e:
        out.print(f"{_n(flow.without_flow_e)} extruding toolpaths carry no commanded E.")
    if by_role:
        out.print()
        t = _table("By role")
        for col in ("role", "toolpaths", "time (s)", "commanded E (mm)", "melt volume (mm³)"):
            t.add_column(col, justify="left" if col == "role" else "right")
        for row in rows:
            t.add_row(row["kind"], _n(row["toolpaths"]), f"{row['time_s']:,.2f}", f"{row['flow_e_mm']:,.3f}",
                      f"{row['volume_mm3']:,.3f}")
        t.add_row("total", _n(sum(r["toolpaths"] for r in rows)), f"{sum(r['time_s'] for r in rows):,.2f}",
                  f"{sum(r['flow_e_mm'] for r in rows):,.3f}", f"{sum(r['volume_mm3'] for r in rows):,.3f}",
                  style="bold")
        out.print(t)


# --- profile ------------------------------------------------------------------------------

@app.command()
def profile() -> None:
    """Print the default machine profile, a template for --profile."""
    with _handled():
        require("default_machine_profile", "`vesk profile`")
    _print_json(_vesk.default_machine_profile())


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
        with activity_for([file], err) as activity, module_errors(_label(file)):
            src = load(file, activity)
            activity.phase(f"parsing {src.path.name}")
            plan = src.plan()
            count = len(plan["layers"])
            index = _layer_choice(layer, count, "the plan has layers:")
            indices = [index] if index is not None else vplot.pick(range(count), max_panels)
            if not indices:
                raise UserError(f"{src.label} has no layers to draw")
            activity.phase("drawing")
            title = src.path.name if index is not None or len(indices) == count else \
                f"{src.path.name}: {len(indices)} of {count} layers"
            try:
                fig = vplot.layers_figure(plan, indices, title=title, travel=travel, size=fig_size, dpi=dpi)
            except ValueError as e:
                raise UserError(str(e)) from None
            px = _save(fig, output)
    if json_out:
        _print_json(_dumps({"output": str(output), "width_px": px[0], "height_px": px[1], "layers": indices}))
    else:
        what = f"layer {indices[0]}" if index is not None else f"{len(indices)} layers"
        out.print(f"wrote {output} ({px[0]}×{px[1]} px): {what} of {src.label}", soft_wrap=True)


@app.command("plot-diff")
def plot_diff(
    a: Annotated[Path, typer.Argument(help="First job (G-code or plan JSON).")],
    b: Annotated[Path, typer.Argument(help="Second job (G-code or plan JSON).")],
    layer: Annotated[str, typer.Option("--layer", "-l", help="Index into the compared heights (from 0), or 'all'.")],
    output: Annotated[Path, typer.Option("--output", "-o", help="Picture file (png, svg, pdf).")] = Path("diff.png"),
    resolution: ResolutionOpt = 200,
    only_diff: Annotated[bool, typer.Option("--only-diff", help="With --layer all: only heights that differ.")] = False,
    max_panels: PanelsOpt = 64,
    size: SizeOpt = None,
    dpi: DpiOpt = 100,
    json_out: JsonOpt = False,
) -> None:
    """Draw the cells only in A, only in B and shared, at one height or all of them.

    Heights are those a diff compares: every layer height of either job, ascending, with
    layers at the same height united."""
    from vesk import plot as vplot

    out, err = _out(), _err()
    with _handled():
        fig_size = _size(size)
        with activity_for([a, b], err) as activity, module_errors(f"{_label(a)} vs {_label(b)}"):
            sa, sb = load(a, activity), load(b, activity)
            activity.phase("parsing")
            with module_errors(sa.label):
                a_json, a_plan = sa.plan_json(), sa.plan()
            with module_errors(sb.label):
                b_json, b_plan = sb.plan_json(), sb.plan()
            zs = sorted(set(heights(a_plan)) | set(heights(b_plan)))
            index = _layer_choice(layer, len(zs), "the two jobs have heights:")
            activity.phase("denoting")
            with module_errors(f"{sa.label} vs {sb.label}"):
                if index is not None:
                    panels = vplot.diff_panels(a_json, b_json, [zs[index]], resolution)
                else:
                    if only_diff:
                        # The diff's counts pick the heights; only those drawn are rasterised.
                        report = json.loads(_vesk.diff_programs(a_json, b_json, resolution))
                        zs = [d["z_um"] for d in report["layers"] if d["only_in_a"] or d["only_in_b"]]
                    panels = vplot.diff_panels(a_json, b_json, vplot.pick(zs, max_panels), resolution)
            if not panels:
                raise UserError("no heights to draw" + (" (the jobs do not differ)" if only_diff else ""))
            activity.phase("drawing")
            if index is not None:
                title = f"{sa.path.name} (A) vs {sb.path.name} (B), height {index}"
            else:
                title = f"{sa.path.name} (A) vs {sb.path.name} (B), {len(panels)} heights"
            fig = vplot.diff_figure(panels, resolution, title=title, size=fig_size, dpi=dpi)
            px = _save(fig, output)
    summary = [
        {"z_um": p.z_um, "only_in_a": p.only_in_a, "only_in_b": p.only_in_b, "shared": p.shared} for p in panels
    ]
    if json_out:
        _print_json(_dumps({"output": str(output), "width_px": px[0], "height_px": px[1],
                            "resolution_um": resolution, "heights": summary}))
    else:
        out.print(f"wrote {output} ({px[0]}×{px[1]} px): {len(panels)} height(s) of {sa.label} vs {sb.label}",
                  soft_wrap=True)
        if len(panels) == 1:
            p = panels[0]
            out.print(f"z {_mm(p.z_um)} mm: {_n(p.only_in_a)} cells only in A, {_n(p.only_in_b)} only in B, "
                      f"{_n(p.shared)} shared")


def main() -> NoReturn:
    app()
    raise SystemExit(0)
