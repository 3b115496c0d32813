"""The machine a G-code file was sliced for, read from what the slicer wrote into it.

Slicers state the printer in comments (a settings block at the top or the bottom of the
file) and in firmware commands of the start code (M201 maximum accelerations, M203 maximum
feed rates, M204 accelerations, M205 J junction deviation). Each value of the machine
profile is taken from the first source below that states it; whatever the file does not
state keeps the default profile's value, and the report says which values came from where.
Every lookup is one regular-expression search over the whole text.

The minimum layer time is not taken from the file: slicers meet it by lowering the feed
rates of short layers, which the print-time model does not see (it plans every toolpath at
the profile's top speed), so short layers would be reported too fast although the slicer
already slowed them down.
"""

from __future__ import annotations

import json
import math
import re
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from typing import Any

import _vesk

NUM = r"[-+]?(?:\d+\.?\d*|\.\d+)"
# Largest length (mm) or speed accepted from a file: anything above is a typo or a sentinel.
_SANE = 1e6

PROFILE_KEYS = (
    "max_print_speed_mm_s", "max_travel_speed_mm_s", "acceleration_mm_s2", "junction_deviation_mm",
    "min_layer_time_s", "bed_min_um", "bed_max_um", "max_z_um",
)


_NAMES = (
    ("max_print_speed_mm_s", "print speed"), ("max_travel_speed_mm_s", "travel speed"),
    ("acceleration_mm_s2", "acceleration"), ("junction_deviation_mm", "junction deviation"),
    ("bed_min_um", "bed"), ("max_z_um", "build height"),
)


def default_profile() -> dict[str, Any]:
    profile: dict[str, Any] = json.loads(_vesk.default_machine_profile())
    return profile


@dataclass
class Machine:
    """A machine profile (the module's eight keys) and where each value came from."""

    profile: dict[str, Any]
    # key -> where the value was found ("the file's bed_shape comment", "--profile p.json")
    sources: dict[str, str] = field(default_factory=dict)
    notes: list[str] = field(default_factory=list)
    warnings: list[str] = field(default_factory=list)
    given: str | None = None  # the --profile path, when one was given
    from_text: bool = True     # False for a plan in JSON, which states no machine

    def json_text(self) -> str:
        return json.dumps({k: self.profile[k] for k in PROFILE_KEYS}, indent=2)

    def stated(self, *keys: str) -> bool:
        """Whether every key is known for this machine (from --profile or from the file)."""
        return self.given is not None or all(k in self.sources for k in keys)

    def describe(self) -> str:
        if self.given is not None:
            return f"profile {self.given}"
        if not self.sources:
            return "the default profile (the file states no machine)" if self.from_text else "the default profile"
        if self.stated("bed_min_um", "bed_max_um", "max_z_um"):
            return "the machine stated in the file"
        named = [name for key, name in _NAMES if key in self.sources]
        return "the default profile with the file's " + ", ".join(named)

    def as_json(self) -> dict[str, Any]:
        return {
            "profile": {k: self.profile[k] for k in PROFILE_KEYS},
            "given": self.given,
            "from_file": dict(self.sources) if self.given is None else {},
            "notes": list(self.notes),
            "warnings": list(self.warnings),
        }


def profile_warnings(profile: dict[str, Any], where: str) -> list[str]:
    """Values the model accepts but that make its times or checks meaningless."""
    out = []

    def bad(key: str) -> bool:
        v = profile.get(key)
        return isinstance(v, (int, float)) and not (math.isfinite(v) and v > 0)

    for key, effect in (
        ("max_print_speed_mm_s", "extruding toolpaths take 0 s"),
        ("max_travel_speed_mm_s", "travels take 0 s"),
        ("acceleration_mm_s2", "moves run at constant top speed, without acceleration"),
        ("junction_deviation_mm", "every corner that is not straight stops the nozzle"),
    ):
        if bad(key):
            out.append(f"{where}: {key} is {profile[key]}: {effect}")
    lo, hi = profile.get("bed_min_um"), profile.get("bed_max_um")
    if isinstance(lo, list) and isinstance(hi, list) and len(lo) == len(hi) == 2:
        if lo[0] > hi[0] or lo[1] > hi[1]:
            out.append(f"{where}: bed_min_um {lo} is not below bed_max_um {hi}: every point is outside the bed")
    z = profile.get("max_z_um")
    if isinstance(z, int) and z < 0:
        out.append(f"{where}: max_z_um is {z}: every layer is above the build height")
    return out


def from_profile_text(text: str, path: str) -> Machine:
    profile = json.loads(text)
    machine = Machine({k: profile[k] for k in PROFILE_KEYS}, given=path)
    machine.warnings = profile_warnings(machine.profile, f"profile {path}")
    return machine


# --- reading the file -----------------------------------------------------------------------

def _num(text: str) -> float | None:
    try:
        v = float(text)
    except ValueError:
        return None
    return v if math.isfinite(v) and abs(v) <= _SANE else None


def _positive(v: float | None) -> float | None:
    return v if v is not None and v > 0 else None


def _polygon_box(text: str) -> tuple[float, float, float, float] | None:
    """Bounding box (x0, y0, x1, y1) of "0x0,200x0,200x200,0x200"."""
    pts = re.findall(rf"({NUM})\s*x\s*({NUM})", text)
    xy = [(_num(x), _num(y)) for x, y in pts]
    if len(xy) < 3 or any(x is None or y is None for x, y in xy):
        return None
    xs = [x for x, _ in xy if x is not None]
    ys = [y for _, y in xy if y is not None]
    box = (min(xs), min(ys), max(xs), max(ys))
    return box if box[0] < box[2] and box[1] < box[3] else None


# Slicers write their settings and the machine's start code within the first or the last
# few hundred kilobytes (after any embedded thumbnails); searching only there keeps the
# lookups cheap on files of any size.
_WINDOW = 512 * 1024


class _Text:
    """Line lookups over the head and the tail of one file's text (plain `str.find`)."""

    def __init__(self, text: str) -> None:
        region = text if len(text) <= 2 * _WINDOW else text[:_WINDOW] + "\n" + text[-_WINDOW:]
        self.text = "\n" + region.replace("\r\n", "\n")
        self._cura: str | None = None

    def lines(self, prefix: str) -> Iterator[str]:
        """The rest of every line that starts with `prefix`, in file order."""
        key = "\n" + prefix
        at = self.text.find(key)
        while at >= 0:
            start = at + len(key)
            stop = self.text.find("\n", start)
            yield self.text[start:stop if stop >= 0 else len(self.text)]
            at = self.text.find(key, start)

    def line(self, prefix: str) -> str | None:
        return next(self.lines(prefix), None)

    def cura(self, key: str) -> float | None:
        """A plain numeric value of Cura's serialised settings (;SETTING_3 lines); formulas
        ("=speed_print / 2") are not evaluated and count as absent."""
        if self._cura is None:
            first = self.text.find("\n;SETTING_3 ")
            block = self.text[first:] if first >= 0 else ""
            joined = "".join(re.findall(r"^;SETTING_3 (.*)$", block, re.M))
            self._cura = "\n" + joined.replace("\\\\n", "\n").replace("\\n", "\n") + "\n"
        m = re.search(rf"\n{re.escape(key)} = ({NUM})[ \t]*\n", self._cura)
        return _num(m.group(1)) if m else None


def _first(t: _Text, finders: list[tuple[str, Callable[[_Text], float | None]]]) -> tuple[float, str] | None:
    for label, find in finders:
        v = find(t)
        if v is not None:
            return v, label
    return None


_LEADING = re.compile(rf"[ \t]*({NUM})[ \t]*(?:,|;|$)")


def _leading(rest: str | None) -> float | None:
    """The number a setting line starts with ("80", "350,160" gives 350; "50%" gives None)."""
    if rest is None:
        return None
    m = _LEADING.match(rest)
    return _num(m.group(1)) if m else None


def _setting(prefix: str, scale: float = 1.0, positive: bool = True) -> Callable[[_Text], float | None]:
    def find(t: _Text) -> float | None:
        v = _leading(t.line(prefix))
        v = _positive(v) if positive else v
        return None if v is None else v * scale
    return find


def _cura_value(key: str) -> Callable[[_Text], float | None]:
    return lambda t: _positive(t.cura(key))


def _words(rest: str) -> dict[str, float]:
    """The letter words of a command line's rest, before its comment (later ones win)."""
    code = rest.split(";", 1)[0]
    out = {}
    for letter, value in re.findall(rf"(?<![A-Za-z])([A-Za-z])({NUM})", code):
        v = _num(value)
        if v is not None:
            out[letter.upper()] = v
    return out


def _command_xy(code: str) -> Callable[[_Text], float | None]:
    """The smaller of X and Y of the first `code` command that gives both (M201, M203)."""
    def find(t: _Text) -> float | None:
        for rest in t.lines(code + " "):
            w = _words(rest)
            x, y = _positive(w.get("X")), _positive(w.get("Y"))
            if x is not None and y is not None:
                return min(x, y)
        return None
    return find


def _command_word(code: str, letters: str) -> Callable[[_Text], float | None]:
    """The first value of one of `letters` in a `code` command (M204 P or S, M205 J)."""
    def find(t: _Text) -> float | None:
        for rest in t.lines(code + " "):
            w = _words(rest)
            for letter in letters:
                if (v := _positive(w.get(letter))) is not None:
                    return v
        return None
    return find


def _klipper_accel(t: _Text) -> float | None:
    for rest in t.lines("SET_VELOCITY_LIMIT "):
        m = re.search(rf"(?<![A-Z_])ACCEL=({NUM})", rest)
        if m and (v := _positive(_num(m.group(1)))) is not None:
            return v
    return None


PRINT_SPEED = [
    ("the file's infill_speed comment", _setting("; infill_speed = ")),
    ("the file's sparse_infill_speed comment", _setting("; sparse_infill_speed = ")),
    ("the file's Infill Speed comment", _setting(";Infill Speed:")),
    ("the file's speed_infill setting", _cura_value("speed_infill")),
    ("the file's speed_print setting", _cura_value("speed_print")),
    ("the file's defaultSpeed setting", _setting(";   defaultSpeed,", 1 / 60)),
    ("the file's hi_speed_sparse comment", _setting("; hi_speed_sparse_mm_per_s = ")),
    ("the file's max_print_speed comment", _setting("; max_print_speed = ")),
]
TRAVEL_SPEED = [
    ("the file's travel_speed comment", _setting("; travel_speed = ")),
    ("the file's Travel Speed comment", _setting(";Travel Speed:")),
    ("the file's speed_travel setting", _cura_value("speed_travel")),
    ("the file's rapidXYspeed setting", _setting(";   rapidXYspeed,", 1 / 60)),
    ("the file's travel_speed_mm_per_s comment", _setting("; travel_speed_mm_per_s = ")),
]
FEED_LIMIT = [
    ("the file's M203", _command_xy("M203")),
    ("the file's machine_max_feedrate_x comment", _setting("; machine_max_feedrate_x = ")),
    ("the file's machine_max_speed_x comment", _setting("; machine_max_speed_x = ")),
]
ACCELERATION = [
    ("the file's default_acceleration comment", _setting("; default_acceleration = ")),
    ("the file's Infill Acceleration comment", _setting(";Infill Acceleration:")),
    ("the file's acceleration_print setting", _cura_value("acceleration_print")),
    ("the file's xy_accel comment", _setting("; xy_accel_mm_per_s_per_s = ")),
    ("the file's first M204", _command_word("M204", "PS")),
    ("the file's first SET_VELOCITY_LIMIT", _klipper_accel),
]
ACCEL_LIMIT = [
    ("the file's M201", _command_xy("M201")),
    ("the file's machine_max_acceleration_extruding comment", _setting("; machine_max_acceleration_extruding = ")),
]
JUNCTION = [
    ("the file's M205 J", _command_word("M205", "J")),
    ("the file's machine_max_junction_deviation comment", _setting("; machine_max_junction_deviation = ")),
]
HEIGHT = [
    ("the file's max_print_height comment", _setting("; max_print_height = ")),
    ("the file's printable_height comment", _setting("; printable_height = ")),
    ("the file's Machine Height comment", _setting(";Machine Height:")),
    ("the file's machine_height setting", _cura_value("machine_height")),
    ("the file's bed_size_z_mm comment", _setting("; bed_size_z_mm = ")),
    ("the file's strokeZoverride setting", _setting(";   strokeZoverride,")),
]
MIN_LAYER_TIME = [
    ("slowdown_below_layer_time", _setting("; slowdown_below_layer_time = ")),
    ("min_layer_time_s", _setting("; min_layer_time_s = ")),
    ("cool_min_layer_time", _cura_value("cool_min_layer_time")),
    ("minSpeedLayerTime", _setting(";   minSpeedLayerTime,")),
]


def _bed(t: _Text) -> tuple[tuple[float, float, float, float], str] | None:
    """The printable area in mm as (x0, y0, x1, y1) and where it was found."""
    for key in ("bed_shape", "printable_area"):
        rest = t.line(f"; {key} = ")
        if rest is not None and (box := _polygon_box(rest)) is not None:
            return box, f"the file's {key} comment"
    w, d = (_setting(f";Machine {k}:")(t) for k in ("Width", "Depth"))
    if w is not None and d is not None:
        return (0.0, 0.0, w, d), "the file's Machine Width and Depth comments"
    w, d = t.cura("machine_width"), t.cura("machine_depth")
    if w is not None and d is not None and w > 0 and d > 0:
        centred = "\nmachine_center_is_zero = True" in (t._cura or "")
        box = (-w / 2, -d / 2, w / 2, d / 2) if centred else (0.0, 0.0, w, d)
        return box, "the file's machine_width and machine_depth settings"
    sx, sy = (_setting(f"; bed_size_{k}_mm = ")(t) for k in "xy")
    if sx is not None and sy is not None:
        # This slicer writes coordinates about the bed's centre (moved by the bed offset).
        ox = _setting("; bed_offset_x_mm = ", positive=False)(t) or 0.0
        oy = _setting("; bed_offset_y_mm = ", positive=False)(t) or 0.0
        return (ox - sx / 2, oy - sy / 2, ox + sx / 2, oy + sy / 2), "the file's bed_size and bed_offset comments"
    sx, sy = (_setting(f";   stroke{k}override,")(t) for k in "XY")
    if sx is not None and sy is not None:
        ox = _setting(";   originOffsetXoverride,", positive=False)(t) or 0.0
        oy = _setting(";   originOffsetYoverride,", positive=False)(t) or 0.0
        return (-ox, -oy, sx - ox, sy - oy), "the file's strokeXoverride and strokeYoverride settings"
    return None


def _um(mm: float) -> int:
    return int(round(mm * 1000.0))


def from_gcode(text: str) -> Machine:
    """The default profile with every value the file states put in its place."""
    t = _Text(text)
    profile = default_profile()
    machine = Machine(profile)
    src = machine.sources

    bed = _bed(t)
    if bed is not None:
        (x0, y0, x1, y1), where = bed
        profile["bed_min_um"], profile["bed_max_um"] = [_um(x0), _um(y0)], [_um(x1), _um(y1)]
        src["bed_min_um"] = src["bed_max_um"] = where
    if (h := _first(t, HEIGHT)) is not None:
        profile["max_z_um"], src["max_z_um"] = _um(h[0]), h[1]

    feed = _first(t, FEED_LIMIT)
    for key, finders in (("max_print_speed_mm_s", PRINT_SPEED), ("max_travel_speed_mm_s", TRAVEL_SPEED)):
        found = _first(t, finders)
        if found is not None:
            profile[key], src[key] = found
        if feed is not None and profile[key] > feed[0]:
            # The firmware caps every move at its maximum feed rate.
            was = f"{found[1]} states {found[0]:g}" if found else f"the default is {profile[key]:g}"
            profile[key], src[key] = feed[0], f"{feed[1]}, the machine's limit ({was})"
    found = _first(t, ACCELERATION)
    if found is not None:
        profile["acceleration_mm_s2"], src["acceleration_mm_s2"] = found
    limit = _first(t, ACCEL_LIMIT)
    if limit is not None and profile["acceleration_mm_s2"] > limit[0]:
        was = f"{found[1]} states {found[0]:g}" if found else f"the default is {profile['acceleration_mm_s2']:g}"
        profile["acceleration_mm_s2"], src["acceleration_mm_s2"] = limit[0], f"{limit[1]}, the machine's limit ({was})"
    if (j := _first(t, JUNCTION)) is not None:
        profile["junction_deviation_mm"], src["junction_deviation_mm"] = j

    if (m := _first(t, MIN_LAYER_TIME)) is not None:
        machine.notes.append(
            f"the file states a minimum layer time of {m[0]:g} s ({m[1]}); it is not applied, since the "
            "slicer meets it by slowing short layers, which the print-time model does not see"
        )
    for key in ("max_print_speed_mm_s", "max_travel_speed_mm_s", "acceleration_mm_s2", "junction_deviation_mm"):
        profile[key] = float(profile[key])
    return machine


def for_source(text: str | None, profile_text: str | None, profile_path: str | None) -> Machine:
    """--profile when given, else the file's machine (G-code), else the default profile."""
    if profile_text is not None:
        return from_profile_text(profile_text, profile_path or "--profile")
    if text is not None:
        return from_gcode(text)
    return Machine(default_profile(), from_text=False)


# --- printability, check by check -----------------------------------------------------------

I64_MIN, I64_MAX = -(2**63), 2**63 - 1
# A grid this coarse makes the travel-crossing part of a counting call cost next to nothing.
_COARSE_UM = 10**9
_MARKERS_EXACT = (";LAYER_CHANGE", "; CHANGE_LAYER", ";AFTER_LAYER_CHANGE", ";BEFORE_LAYER_CHANGE")
_MARKERS_PREFIX = (";LAYER:", "; BEGIN_LAYER_OBJECT")


def first_layer_marker(text: str) -> int | None:
    """Offset of the first line that is a layer marker the parser knows, or None."""
    best: int | None = None

    def keep(at: int) -> None:
        nonlocal best
        if best is None or at < best:
            best = at

    padded = "\n" + text
    for marker in _MARKERS_EXACT:
        at = padded.find("\n" + marker)
        while at >= 0:
            end = at + 1 + len(marker)
            if end == len(padded) or padded[end] in "\r\n":
                keep(at)
                break
            at = padded.find("\n" + marker, end)
    for marker in _MARKERS_PREFIX:
        if (at := padded.find("\n" + marker)) >= 0:
            keep(at)
    at = padded.find("\n; layer ")
    while at >= 0:
        end = at + len("\n; layer ")
        if end < len(padded) and padded[end].isdigit():
            keep(at)
            break
        at = padded.find("\n; layer ", end)
    return best  # offset in `text` of the marker line (the padding LF stands at offset -1)


def _without_travels(plan: dict[str, Any]) -> str:
    return json.dumps({"layers": [
        {"z_um": layer["z_um"], "toolpaths": [tp for tp in layer["toolpaths"] if tp["kind"] != "Travel"]}
        for layer in plan["layers"]
    ]}, separators=(",", ":"))


def _outside(plan_json: str, profile: dict[str, Any], *, bed: bool, height: bool) -> int:
    p = dict(profile)
    if not bed:
        p["bed_min_um"], p["bed_max_um"] = [I64_MIN, I64_MIN], [I64_MAX, I64_MAX]
    if not height:
        p["max_z_um"] = I64_MAX
    report = json.loads(_vesk.is_printable(plan_json, json.dumps(p), _COARSE_UM))
    return int(report["out_of_bounds_points"])


@dataclass
class Printability:
    """The module's report split into what a user acts on.

    Hard failures: extruded points outside the bed in the print, points of layers above the
    build height or below the bed, layers faster than the minimum layer time. Not failures:
    head moves (travels) outside the printable area, which the machine's own start and end
    code makes (parking, wiping), and extrusion before the first layer marker (the start
    code's prime or purge lines); travel crossings, a stringing indicator."""

    report: dict[str, Any]              # is_printable, exactly
    below_bed_points: int = 0           # points of layers below z 0
    above_height_points: int = 0        # points of layers above the build height
    extruded_off_bed: int = 0           # extruded points outside the bed, in the print
    start_code_off_bed: int = 0         # extruded points outside the bed before the first layer marker
    travel_off_bed: int = 0             # travel points outside the bed (head moves)

    def as_json(self) -> dict[str, Any]:
        return {
            "below_bed_points": self.below_bed_points,
            "above_height_points": self.above_height_points,
            "extruded_points_off_bed": self.extruded_off_bed,
            "start_code_points_off_bed": self.start_code_off_bed,
            "travel_points_off_bed": self.travel_off_bed,
        }


def printability(plan_json: str, plan: Callable[[], dict[str, Any]], machine: Machine, resolution_um: int,
                 gcode: str | None = None) -> Printability:
    """`is_printable` and the counts behind its out-of-bounds total, check by check."""
    profile = machine.profile
    report = json.loads(_vesk.is_printable(plan_json, machine.json_text(), resolution_um))
    result = Printability(report)
    total = int(report["out_of_bounds_points"])
    if total == 0:
        return result
    result.below_bed_points = _outside(plan_json, profile, bed=False, height=False)
    height = _outside(plan_json, profile, bed=False, height=True)
    result.above_height_points = height - result.below_bed_points
    extrusions = _without_travels(plan())
    off_bed = _outside(extrusions, profile, bed=True, height=True) - _outside(extrusions, profile, bed=False,
                                                                             height=True)
    start = 0
    if gcode is not None and off_bed and (marker := first_layer_marker(gcode)) is not None and marker > 0:
        head = json.loads(_vesk.parse_gcode(gcode[:marker])[0])
        if head["layers"]:
            head_json = _without_travels(head)
            start = _outside(head_json, profile, bed=True, height=True) - _outside(head_json, profile, bed=False,
                                                                                   height=True)
    result.start_code_off_bed = start
    result.extruded_off_bed = off_bed - start
    result.travel_off_bed = total - height - off_bed
    return result
