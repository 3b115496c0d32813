"""Shorter travel for a slicer's own G-code file, rewritten in place.

The file is cut into units: a unit is a run of extruding moves with no travel between them
(with `reorder_roles`, everything from a role comment to the last extrusion before the next
one). Within a layer, units are reordered inside runs that nothing separates: a temperature,
fan or tool change, an object label, a change of mode, a comment that changes what the
parser reads (role, width, height, layer), or a unit whose own lines leave such a state
changed, each ends a run. The first and the last unit of every layer keep their place, so the
layer changes, the start and the end code are the file's own lines.

Only the moves between two units that are no longer neighbours are written anew: a straight
travel to the next unit's start in the file's own manner (its retraction, z-hop and travel
feed rate), the feed rate the unit started with, and in absolute-E files a `G92 E` so that
every unit extrudes exactly the E it did. Every other line is the file's own, in its place.

Where the new order of a layer would not shorten its travel (the file's own travel in the
gaps written anew, against the straight travels that replace it), the layer keeps its order. The plan of the rewritten text is then compared with the original's (see
`check`) before anything is written.
"""

from __future__ import annotations

import json
import math
import re
import time
from collections import Counter
from collections.abc import Sequence
from dataclasses import dataclass, field
from decimal import Decimal
from typing import Any

import numpy as np

import _vesk

from vesk import _native

_COLUMNS = 11
_TRAVEL = -1
_WORD = re.compile(r"([A-Za-z])([-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)?")
# Commands that may stay where they are between reordered units: progress, messages,
# accelerations (the file sets them again before what they are for), firmware retraction.
_HARMLESS = {"M73", "M117", "M204", "M205", "G10", "G11", "G4", "G17"}
_HARMLESS_WORDS = ("SET_VELOCITY_LIMIT",)
_LABELS = ("; printing object", "; stop printing object", ";MESH:")
_PLAIN_ROLES = {
    "; perimeter", "; external perimeter", "; overhang perimeter", "; outer perimeter", "; inner perimeter",
    "; infill", "; sparse infill", "; internal infill", "; solid layer", "; top infill", "; top solid infill",
    "; solid infill", "; bridge", "; bridge infill", "; support", "; dense support", "; support material",
    "; support material interface", "; brim", "; skirt", "; prime pillar",
}
_STATE_PREFIXES = (";Z:", "; Z_HEIGHT:", ";LAYER:", "; BEGIN_LAYER_OBJECT")
_SOFT_PREFIXES = (";HEIGHT:", "; LAYER_HEIGHT:", ";Layer height:", ";WIDTH:", "; LINE_WIDTH:")
_LAYER_MARKERS = {";LAYER_CHANGE", "; CHANGE_LAYER", ";AFTER_LAYER_CHANGE", ";BEFORE_LAYER_CHANGE"}

# Line classes: moves and G92 (written anew between units that are no longer neighbours); role
# comments and width or height comments (they end a run where the state they set differs);
# layer and Z comments and commands that must not be crossed (they always end a run); the rest.
MOVE, G92, ROLE, SOFT, STATE, BARRIER, STAY = range(7)


class OptimizeError(Exception):
    """The file cannot be rewritten (inch units, relative positioning inside the layers, ...)."""


def _code_comment(line: str) -> tuple[str, str]:
    s = line.rstrip("\r")
    k = s.find(";")
    return (s, "") if k < 0 else (s[:k], s[k:])


def is_role_comment(c: str) -> bool:
    return c.startswith(";TYPE:") or c.startswith("; FEATURE:") or c.startswith("; '") or c in _PLAIN_ROLES


def _changes_state(c: str) -> bool:
    return is_role_comment(c) or c.startswith(_SOFT_PREFIXES) or _state_comment(c)


def _state_comment(c: str) -> bool:
    if c in _LAYER_MARKERS or c.startswith(_STATE_PREFIXES):
        return True
    return len(c) > 8 and c.startswith("; layer ") and c[8].isdigit()


def classify(line: str) -> int:
    code, c = _code_comment(line)
    code = code.strip()
    if not code:
        if not c:
            return STAY
        if is_role_comment(c):
            return ROLE
        if c.startswith(_SOFT_PREFIXES):
            return SOFT
        if _state_comment(c):
            return STATE
        if c.startswith(_LABELS):
            return BARRIER
        return STAY
    if "(" in code or "*" in code:
        return BARRIER
    head = code.split(None, 1)[0].upper()
    if head in ("G0", "G1", "G2", "G3", "G00", "G01", "G02", "G03"):
        return MOVE if not c or not _changes_state(c) else BARRIER
    if head == "G92":
        return G92 if not c else BARRIER
    if head in _HARMLESS or head.startswith(_HARMLESS_WORDS):
        return STAY if not c or not _changes_state(c) else BARRIER
    return BARRIER


def _words(code: str) -> dict[str, float]:
    out: dict[str, float] = {}
    if "_" not in code:  # the common shape first: blank-separated words with plain numbers
        try:
            for tok in code.split():
                v = float(tok[1:])
                if not math.isfinite(v):
                    break
                out[tok[0].upper()] = v
            else:
                return out
        except (ValueError, IndexError):
            pass
        out.clear()
    for letter, num in _WORD.findall(code):
        if num:
            out[letter.upper()] = float(num)
    return out


def _num(v: float) -> str:
    """Text that reads back as exactly v."""
    s = repr(float(v))
    if "e" in s or "E" in s or "inf" in s or "nan" in s:
        s = format(Decimal(v), "f")
    if s.endswith(".0"):
        s = s[:-2]
    return s


@dataclass
class Snapshot:
    x: float
    y: float
    z: float
    e: float
    f: float | None
    absolute_e: bool
    relative_xyz: bool
    role: str | None
    width: str | None
    height: str | None
    depth: float = 0.0  # filament drawn back since the last extrusion (mm; < 0: primed beyond it)

    def state(self) -> tuple[str | None, str | None, str | None, bool]:
        return (self.role, self.width, self.height, self.absolute_e)


def scan(lines: Sequence[str], at: set[int]) -> dict[int, Snapshot]:
    """The machine and comment state before each line index in `at` (an index may be len(lines))."""
    x = y = z = e = 0.0
    f: float | None = None
    absolute_e, relative_xyz = True, False
    role = width = height = None
    depth = 0.0
    snaps: dict[int, Snapshot] = {}
    for i, line in enumerate(lines):
        if i in at:
            snaps[i] = Snapshot(x, y, z, e, f, absolute_e, relative_xyz, role, width, height, depth)
        c0 = line[:1]
        if c0 in (" ", "\t"):
            line = line.lstrip()
            c0 = line[:1]
        if c0 == ";":
            c = line.rstrip("\r")
            if is_role_comment(c):
                role = c
            elif c.startswith((";WIDTH:", "; LINE_WIDTH:")):
                width = c.split(":", 1)[1].strip()
            elif c.startswith((";HEIGHT:", "; LAYER_HEIGHT:", ";Layer height:")):
                height = c.split(":", 1)[1].strip()
            elif _state_comment(c) and not c.startswith((";Z:", "; Z_HEIGHT:")):
                role = None  # a layer marker clears the role
            continue
        if c0 not in ("G", "M", "g", "m"):
            continue
        code, c = _code_comment(line)
        if c:
            if is_role_comment(c):
                role = c
            elif c.startswith((";WIDTH:", "; LINE_WIDTH:")):
                width = c.split(":", 1)[1].strip()
        w = _words(code)
        if "G" in w:
            g = int(round(w["G"]))
            if g in (0, 1, 2, 3) and not relative_xyz:
                x = w.get("X", x)
                y = w.get("Y", y)
                z = w.get("Z", z)
                if "E" in w:
                    de = w["E"] - e if absolute_e else w["E"]
                    e = w["E"] if absolute_e else e + w["E"]
                    depth = 0.0 if de > 0 and ("X" in w or "Y" in w) else depth - de
                f = w.get("F", f)
            elif g in (0, 1, 2, 3):
                f = w.get("F", f)
            elif g == 92:
                e = w.get("E", e)
                x = w.get("X", x)
                y = w.get("Y", y)
                z = w.get("Z", z)
            elif g == 91:
                relative_xyz = True
            elif g == 90:
                relative_xyz = False
            elif g == 20:
                raise OptimizeError("the file uses inch units (G20)")
        elif "M" in w:
            m = int(round(w["M"]))
            if m == 82:
                absolute_e = True
            elif m == 83:
                absolute_e = False
            elif m == 200 and w.get("D", 0) > 0:
                raise OptimizeError("the file uses volumetric extrusion (M200)")
    if len(lines) in at:
        snaps[len(lines)] = Snapshot(x, y, z, e, f, absolute_e, relative_xyz, role, width, height, depth)
    return snaps


@dataclass
class Unit:
    first: int  # first line, inclusive
    last: int  # last line, inclusive
    sx: int
    sy: int
    ex: int
    ey: int
    neutral: bool = True  # holds no line that must not be crossed
    own_role: bool = False  # starts with its role comment


@dataclass
class Gap:
    """The lines between two neighbouring units of a layer."""

    first: int
    end: int  # exclusive
    travel_um: float  # the file's own travel here
    splits: bool  # a barrier or a change of state: runs end here


@dataclass
class LayerPlan:
    units: list[Unit]
    gaps: list[Gap]
    frozen: bool = False


# Feed rates (mm/min) for a file that leaves them modal: what the costs of a travel assume.
_TRAVEL_F, _RETRACT_F, _HOP_F = 9000.0, 2400.0, 600.0


@dataclass
class Habits:
    """How the file travels between features."""

    retract_mm: float = 0.0
    retract_f: float | None = None
    firmware: bool = False
    hop_mm: float = 0.0
    hop_f: float | None = None
    travel_f: float | None = None
    travel_cmd: str = "G1"
    unretracted_mm: float = 0.0  # longest travel the file makes without retracting
    notes: list[str] = field(default_factory=list)

    def retracts(self, dist_mm: float) -> bool:
        """Whether a new travel of this length retracts, as the file's own travels do."""
        return not self.firmware and self.retract_mm > 0 and dist_mm > self.unretracted_mm

    def travel_s(self, dist_mm: float) -> float:
        return dist_mm / ((self.travel_f or _TRAVEL_F) / 60.0)

    def filament_s(self, mm: float) -> float:
        return mm / ((self.retract_f or _RETRACT_F) / 60.0)

    def hop_s(self) -> float:
        return 2.0 * self.hop_mm / ((self.hop_f or _HOP_F) / 60.0)

    def retract_s(self) -> float:
        """What a retraction adds to a travel: the filament back and forth, the hop up and down."""
        return self.filament_s(2.0 * self.retract_mm) + (self.hop_s() if self.hop_mm > 0 else 0.0)

    def as_json(self) -> dict[str, Any]:
        return {"retract_mm": self.retract_mm, "retract_feed": self.retract_f, "firmware_retract": self.firmware,
                "z_hop_mm": self.hop_mm, "travel_feed": self.travel_f, "travel_command": self.travel_cmd,
                "longest_unretracted_travel_mm": self.unretracted_mm}


def _rows(spans: bytes) -> np.ndarray:
    return np.frombuffer(spans, dtype=np.int64).reshape(-1, _COLUMNS)


def _layers(rows: np.ndarray, classes: list[int], lines: Sequence[str], reorder_roles: bool) -> list[LayerPlan]:
    lengths = rows[:, 10].copy().view(np.float64)
    layers: list[LayerPlan] = []
    n = len(rows)
    i = 0
    while i < n:
        li = rows[i, 0]
        units: list[Unit] = []
        travels: list[tuple[int, float]] = []  # (first line, length) of travels after the first unit
        while i < n and rows[i, 0] == li:
            r = rows[i]
            if r[1] == _TRAVEL:
                if units:
                    travels.append((int(r[2]), float(lengths[i])))
                i += 1
                continue
            prev_travel = i > 0 and rows[i - 1, 0] == li and rows[i - 1, 1] == _TRAVEL
            if units and not prev_travel:
                u = units[-1]
                u.last, u.ex, u.ey = int(r[3]), int(r[6]), int(r[7])
            else:
                units.append(Unit(int(r[2]), int(r[3]), int(r[4]), int(r[5]), int(r[6]), int(r[7])))
            i += 1
        if reorder_roles:
            units = _role_units(units, classes)
        gaps = []
        t = 0
        for a, b in zip(units, units[1:]):
            length = 0.0
            while t < len(travels) and travels[t][0] < b.first:
                if travels[t][0] > a.last:
                    length += travels[t][1]
                t += 1
            cls = classes[a.last + 1:b.first]
            gaps.append(Gap(a.last + 1, b.first, length, any(c in (BARRIER, STATE) for c in cls)))
        for u in units:
            inner = classes[u.first:u.last + 1]
            if any(c in (BARRIER, STATE) for c in inner):
                u.neutral = False
        layers.append(LayerPlan(units, gaps))
    return layers


def _role_units(units: list[Unit], classes: list[int]) -> list[Unit]:
    """Units from each role comment to the last extrusion before the next role comment."""
    out: list[Unit] = []
    for u in units:
        if not out:
            out.append(u)
            continue
        a = out[-1]
        gap = classes[a.last + 1:u.first]
        roles = [k for k, c in enumerate(gap) if c == ROLE]
        if roles and not any(c in (BARRIER, STATE) for c in gap):
            start = a.last + 1 + roles[0]
            out.append(Unit(start, u.last, u.sx, u.sy, u.ex, u.ey, own_role=True))
        else:
            a.last, a.ex, a.ey = u.last, u.ex, u.ey
    return out


def _habits(lines: Sequence[str], layers: list[LayerPlan], snaps: dict[int, Snapshot]) -> Habits:
    h = Habits()
    retracts: Counter[float] = Counter()
    retract_fs: Counter[float] = Counter()
    hops: Counter[float] = Counter()
    hop_fs: Counter[float] = Counter()
    travel_fs: Counter[float] = Counter()
    cmds: Counter[str] = Counter()
    unretracted: list[float] = []
    for lp in layers:
        for a, g in zip(lp.units, lp.gaps):
            s = snaps.get(a.last + 1)
            if s is None:
                continue
            e, z, x, y = s.e, s.z, s.x, s.y
            retracted = False
            travel_mm = 0.0
            for line in lines[g.first:g.end]:
                code, _ = _code_comment(line)
                w = _words(code)
                gnum = w.get("G")
                if gnum in (10.0,):
                    h.firmware = True
                    retracted = True
                if gnum not in (0.0, 1.0):
                    continue
                if "E" in w and "X" not in w and "Y" not in w:
                    de = (w["E"] - e) if s.absolute_e else w["E"]
                    e = w["E"] if s.absolute_e else e + w["E"]
                    if de < 0:
                        retracts[round(-de, 5)] += 1
                        if "F" in w:
                            retract_fs[w["F"]] += 1
                        retracted = True
                elif "Z" in w and "X" not in w and "Y" not in w:
                    if w["Z"] > z + 1e-9 and retracted:
                        hops[round(w["Z"] - z, 4)] += 1
                        if "F" in w:
                            hop_fs[w["F"]] += 1
                    z = w["Z"]
                elif ("X" in w or "Y" in w) and "E" not in w:
                    if "Z" in w and w["Z"] > s.z + 1e-9:  # a hop taken with the travel
                        hops[round(w["Z"] - s.z, 4)] += 1
                        z = w["Z"]
                    nx, ny = w.get("X", x), w.get("Y", y)
                    travel_mm += math.hypot(nx - x, ny - y)
                    x, y = nx, ny
                    if "F" in w:
                        travel_fs[w["F"]] += 1
                    cmds["G0" if gnum == 0.0 else "G1"] += 1
            if not retracted and travel_mm > 0:
                unretracted.append(travel_mm)
    if retracts:
        h.retract_mm = retracts.most_common(1)[0][0]
    if retract_fs:
        h.retract_f = retract_fs.most_common(1)[0][0]
    if hops:
        h.hop_mm = hops.most_common(1)[0][0]
    if hop_fs:
        h.hop_f = hop_fs.most_common(1)[0][0]
    if travel_fs:
        h.travel_f = travel_fs.most_common(1)[0][0]
    if cmds:
        h.travel_cmd = cmds.most_common(1)[0][0]
    if unretracted:
        h.unretracted_mm = max(unretracted)
    return h


@dataclass
class Ordered:
    order: list[int]
    travel_original_um: float
    travel_nn_um: float
    travel_um: float


def _dist(a: Unit, b: Unit) -> float:
    return math.hypot(b.sx - a.ex, b.sy - a.ey)


def _nearest(x0: float, y0: float, blocks: list[tuple[int, int, int, int, bool, int]]) -> list[int]:
    order: list[int] = []
    i = 0
    x, y = x0, y0
    while i < len(blocks):
        j = i
        while j < len(blocks) and blocks[j][5] == blocks[i][5]:
            j += 1
        left = list(range(i, j))
        while left:
            k = min(left, key=lambda b: (blocks[b][0] - x) ** 2 + (blocks[b][1] - y) ** 2)
            left.remove(k)
            order.append(k)
            x, y = blocks[k][2], blocks[k][3]
        i = j
    return order


def _travel(x0: float, y0: float, blocks: list[tuple[int, int, int, int, bool, int]], order: list[int]) -> float:
    t = 0.0
    x, y = x0, y0
    for k in order:
        t += math.hypot(blocks[k][0] - x, blocks[k][1] - y)
        x, y = blocks[k][2], blocks[k][3]
    return t


def order_units(x0: float, y0: float, blocks: list[tuple[int, int, int, int, bool, int]], seed: int,
                search: bool = True, step_over_um: float = 0.0, step_um: float = 0.0) -> Ordered:
    """The block order of `vesk._native.order_blocks` where it exists, else nearest neighbour.
    With step_um > 0, a link longer than step_over_um costs that much more in the search."""
    native = getattr(_native, "order_blocks", None)
    if native is not None:
        r = native(int(x0), int(y0), blocks, seed=seed, local_search=search, step_over_um=step_over_um,
                   step_um=step_um)
        return Ordered(list(r["order"]), r["travel_original_um"], r["travel_nn_um"], r["travel_um"])
    order = _nearest(x0, y0, blocks)
    nn = _travel(x0, y0, blocks, order)
    return Ordered(order, _travel(x0, y0, blocks, list(range(len(blocks)))), nn, nn)


@dataclass
class Rewrite:
    text: str
    layers_total: int = 0
    layers_changed: int = 0
    units_total: int = 0
    units_moved: int = 0
    saved_um: float = 0.0  # the file's travel in the gaps written anew, less the new travels
    habits: Habits = field(default_factory=Habits)
    seconds: float = 0.0
    plan_json: str = ""  # the input's plan, from the same parse as the spans


def _groups(lp: LayerPlan, snaps: dict[int, Snapshot], reorder_roles: bool) -> list[int]:
    """Run numbers: units move only among the units of their run."""
    units = lp.units
    n = len(units)

    def state(s: Snapshot) -> tuple[Any, ...]:
        return s.state()[1:] if reorder_roles else s.state()

    # A unit that changes height (a spiral, or heights the parser keeps in one layer because
    # the file has no layer markers) stays, and a change of height between units ends a run.
    fixed = [k in (0, n - 1) or not u.neutral or snaps[u.first].relative_xyz
             or state(snaps[u.first]) != state(snaps[u.last + 1]) or snaps[u.first].z != snaps[u.last + 1].z
             for k, u in enumerate(units)]
    if reorder_roles:
        # A unit without its own role comment takes the role of the unit before it.
        for k, u in enumerate(units):
            if not u.own_role:
                fixed[k] = True
                if k:
                    fixed[k - 1] = True
    group = -1
    out = []
    for k, u in enumerate(units):
        before = snaps[units[k - 1].last + 1] if k else None
        if before is None or fixed[k] or fixed[k - 1] or lp.gaps[k - 1].splits \
                or state(before) != state(snaps[u.first]) or before.z != snaps[u.first].z:
            group += 1
        out.append(group)
    return out


_MODES = re.compile(r"\s*[GgMm]0*(?:90|91|20|21|82|83|200)(?![0-9.])")


def _gap_lines(lines: Sequence[str], classes: list[int], g: Gap, a_exit: Snapshot, b: Unit, b_entry: Snapshot,
               h: Habits, eol: str) -> tuple[list[str], float, bool] | None:
    """The gap's own lines that are not moves, around a new travel from a's end to b's start,
    the filament it moves (mm) and whether it hops; None where no travel can be written (the
    layer then keeps its order). The filament leaves the gap drawn back as far as b expects it
    (a unit that starts at its role comment often primes first), so every unit extrudes what it
    did and no filament is pushed or drawn twice."""
    stay = [k for k in range(g.first, g.end) if classes[k] not in (MOVE, G92)]
    if any(_MODES.match(lines[k]) for k in stay):
        return None  # the new travel would not know which mode it is read in
    if a_exit.relative_xyz or b_entry.relative_xyz or a_exit.absolute_e != b_entry.absolute_e:
        return None
    if round(b_entry.x * 1000) == round(a_exit.x * 1000) and round(b_entry.y * 1000) == round(a_exit.y * 1000):
        return None  # no travel segment: the parser would join the two units' toolpaths
    travel_at = [k for k in range(g.first, g.end) if classes[k] == MOVE and _is_xy_travel(lines[k])]
    cut = travel_at[0] if travel_at else g.end
    before = [lines[k] for k in stay if k < cut]
    after = [lines[k] for k in stay if k >= cut]
    dist_mm = math.hypot(b_entry.x - a_exit.x, b_entry.y - a_exit.y)
    retract = h.retracts(dist_mm)
    # Drawn back before the travel, then forward to the depth b starts at.
    pull = round(max(h.retract_mm if retract else 0.0, b_entry.depth - a_exit.depth, 0.0), 5)
    push = round(a_exit.depth + pull - b_entry.depth, 5)
    rf = f" F{_num(h.retract_f)}" if h.retract_f else ""
    zf = f" F{_num(h.hop_f)}" if h.hop_f else ""
    tf = f" F{_num(h.travel_f)}" if h.travel_f else ""
    z_travel = max(a_exit.z, b_entry.z)
    if retract and h.hop_mm > 0:
        z_travel = round(z_travel + h.hop_mm, 4)
    move: list[str] = []
    e = a_exit.e
    if pull > 0:
        e = round(e - pull, 5)
        move.append(f"G1 E{_num(e) if a_exit.absolute_e else _num(-pull)}{rf}")
    if z_travel != a_exit.z:
        move.append(f"G1 Z{_num(z_travel)}{zf}")
    move.append(f"{h.travel_cmd} X{_num(b_entry.x)} Y{_num(b_entry.y)}{tf}")
    if z_travel != b_entry.z:
        move.append(f"G1 Z{_num(b_entry.z)}{zf}")
    if push != 0:
        e = round(e + push, 5)
        move.append(f"G1 E{_num(e) if a_exit.absolute_e else _num(push)}{rf}")
    tail: list[str] = []
    if a_exit.absolute_e and b_entry.e != e:
        tail.append(f"G92 E{_num(b_entry.e)}")
    if b_entry.f is not None:
        tail.append(f"G1 F{_num(b_entry.f)}")
    hopped = z_travel != max(a_exit.z, b_entry.z)
    return before + [m + eol for m in move] + after + [t + eol for t in tail], pull + abs(push), hopped


def _is_xy_travel(line: str) -> bool:
    w = _words(_code_comment(line)[0])
    return ("X" in w or "Y" in w) and "E" not in w


@dataclass
class _Choice:
    """One layer's new body and what it saves over the file's own travel there (µm)."""

    first: int
    end: int
    body: list[str]
    saved_um: float
    saved_s: float
    moved: int


def _plan(lines: list[str], classes: list[int], layers: list[LayerPlan], snaps: dict[int, Snapshot], *,
          seed: int, reorder_roles: bool, search: bool) -> tuple[dict[int, _Choice], Habits, int]:
    """Per layer index, the body that shortens its travel; the habits; the number of units."""
    if reorder_roles:  # a unit from a role comment starts where the nozzle is at that comment
        for lp in layers:
            for u in lp.units:
                s = snaps[u.first]
                u.sx, u.sy = int(round(s.x * 1000)), int(round(s.y * 1000))
    h = _habits(lines, layers, snaps)
    # The search weighs a link that will retract by what the retraction costs, in travel: a
    # slightly shorter order that retracts more often prints slower.
    step = dict(step_over_um=1000.0 * h.unretracted_mm, step_um=1000.0 * h.retract_s() * (h.travel_f or _TRAVEL_F) / 60.0)
    if not h.retracts(math.inf):
        step = {}
    chosen: dict[int, _Choice] = {}
    units_total = 0
    for li, lp in enumerate(layers):
        units = lp.units
        units_total += len(units)
        if len(units) < 3:
            continue
        groups = _groups(lp, snaps, reorder_roles)
        if len(set(groups)) == len(groups):
            continue
        blocks = [(u.sx, u.sy, u.ex, u.ey, False, g) for u, g in zip(units, groups)]
        r = order_units(units[0].sx, units[0].sy, blocks, seed, search, **step)
        if r.order == list(range(len(units))) or not r.travel_um < r.travel_original_um:
            continue
        made = _layer_body(lines, classes, lp, r.order, snaps, h)
        if made is None:
            continue
        body, saved, saved_s = made
        # What the module will measure (the file's travel in the gaps written anew) must fall,
        # and the layer must not print slower for its new retractions.
        if saved > 1e-3 and saved_s > 0.0:
            chosen[li] = _Choice(units[0].first, units[-1].last + 1, body, saved, saved_s,
                                 sum(1 for k, j in enumerate(r.order) if k != j))
    return chosen, h, units_total


def rewrite(text: str, *, seed: int = 0, reorder_roles: bool = False, search: bool = True) -> Rewrite:
    """The file with each layer's units in a shorter order (the text itself when nothing gains).

    With `reorder_roles`, each layer takes whichever of the two orders (features within their
    role, or features of any role) saves more. `search` False keeps the nearest-neighbour
    order without the local search after it."""
    t0 = time.perf_counter()
    plan_json, spans = _native.parse_gcode_spans(text)
    rows = _rows(spans)
    lines = text.split("\n")
    classes = [classify(line) for line in lines]
    layers = _layers(rows, classes, lines, False)
    role_layers = _layers(rows, classes, lines, True) if reorder_roles else []
    at = {i for lps in (layers, role_layers) for lp in lps for u in lp.units for i in (u.first, u.last + 1)}
    snaps = scan(lines, at)  # one pass for both
    n_layers = len(layers)
    chosen, h, n_units = _plan(lines, classes, layers, snaps, seed=seed, reorder_roles=False, search=search)
    if reorder_roles:
        by_role, _, _ = _plan(lines, classes, role_layers, snaps, seed=seed, reorder_roles=True, search=search)
        for li, c in by_role.items():
            if li not in chosen or c.saved_s > chosen[li].saved_s:
                chosen[li] = c
    out = Rewrite(text, plan_json=plan_json, habits=h, layers_total=n_layers, units_total=n_units)
    pieces: list[str] = []
    at_line = 0
    for li in sorted(chosen):
        c = chosen[li]
        pieces.extend(lines[at_line:c.first])
        pieces.extend(c.body)
        at_line = c.end
        out.layers_changed += 1
        out.units_moved += c.moved
        out.saved_um += c.saved_um
    if chosen:
        pieces.extend(lines[at_line:])
        out.text = "\n".join(pieces)
    out.seconds = time.perf_counter() - t0
    return out


def _layer_body(lines: Sequence[str], classes: list[int], lp: LayerPlan, order: list[int],
                snaps: dict[int, Snapshot], h: Habits) -> tuple[list[str], float, float] | None:
    """The layer's lines with its units in `order`, the travel that saves (µm) and the time it
    saves (s): the file's travel, filament moves and hops in the gaps written anew, less the
    new ones."""
    units, gaps = lp.units, lp.gaps
    eol = "\r" if lines[units[0].first].endswith("\r") else ""  # the file's own line ends
    body: list[str] = []
    saved = 0.0
    saved_s = 0.0
    for k, j in enumerate(order):
        u = units[j]
        body.extend(lines[u.first:u.last + 1])
        if k == len(order) - 1:
            break
        nxt = order[k + 1]
        g = gaps[k]
        if j == k and nxt == k + 1:
            body.extend(lines[g.first:g.end])
            continue
        b = units[nxt]
        made = _gap_lines(lines, classes, g, snaps[u.last + 1], b, snaps[b.first], h, eol)
        if made is None:
            return None
        gap, filament_mm, hopped = made
        body.extend(gap)
        new_mm = math.hypot(b.sx - u.ex, b.sy - u.ey) / 1000.0
        saved += g.travel_um - 1000.0 * new_mm
        was_mm, hops = _gap_filament(lines, g, snaps[units[k].last + 1])
        saved_s += h.travel_s(g.travel_um / 1000.0) + h.filament_s(was_mm) + hops * h.hop_s()
        saved_s -= h.travel_s(new_mm) + h.filament_s(filament_mm) + (h.hop_s() if hopped else 0.0)
    return body, saved, saved_s


def _gap_filament(lines: Sequence[str], g: Gap, s: Snapshot) -> tuple[float, int]:
    """What the file's own gap moves the filament (mm, either way, E-only moves) and how often
    it hops up (s: the state where the gap starts)."""
    mm = 0.0
    hops = 0
    e, z = s.e, s.z
    for line in lines[g.first:g.end]:
        w = _words(_code_comment(line)[0])
        gnum = w.get("G")
        if gnum == 92.0 and "E" in w:
            e = w["E"]
        elif gnum in (0.0, 1.0):
            if "E" in w and "X" not in w and "Y" not in w:
                de = (w["E"] - e) if s.absolute_e else w["E"]
                e = w["E"] if s.absolute_e else e + w["E"]
                mm += abs(de)
            if "Z" in w:
                hops += w["Z"] > z + 1e-9
                z = w["Z"]
    return mm, hops


def filament(text: str) -> float:
    """The filament a G-code text pushes in all (mm): every E of every move, E-only ones too,
    summed through G92 resets and the E modes (M82/M83; G91 makes E relative as well)."""
    total = e = 0.0
    absolute, relative_xyz = True, False
    for line in text.split("\n"):
        line = line.lstrip()
        if line[:1] not in ("G", "M", "g", "m"):
            continue
        w = _words(_code_comment(line)[0])
        if "G" in w:
            g = int(round(w["G"]))
            if g in (0, 1, 2, 3) and "E" in w:
                rel = relative_xyz or not absolute
                total += w["E"] if rel else w["E"] - e
                e = e + w["E"] if rel else w["E"]
            elif g == 92 and "E" in w:
                e = w["E"]
            elif g in (90, 91):
                relative_xyz = g == 91
        elif "M" in w:
            m = int(round(w["M"]))
            if m in (82, 83):
                absolute = m == 82
    return total


# ---- proof -------------------------------------------------------------------------------

@dataclass
class Check:
    name: str
    ok: bool
    detail: str


def _toolpaths_by_layer(plan: dict[str, Any]) -> list[tuple[int, list[tuple[Any, ...]]]]:
    out = []
    for layer in plan["layers"]:
        tps = []
        for t in layer["toolpaths"]:
            if t["kind"] == "Travel":
                continue
            pts = tuple((p["x"], p["y"]) for p in t["path"]["points"])
            tps.append((t["kind"]["Extrude"], t["width_um"], pts, t.get("flow_e")))
        tps.sort(key=repr)
        out.append((layer["z_um"], tps))
    return out


def check(in_json: str, out_text: str, resolution_um: int) -> tuple[list[Check], Any, Any]:
    """The checks that the rewritten text deposits the input's material; the two handles."""
    out_json, _ = _vesk.parse_gcode(out_text)
    a = _vesk.Program.from_json(in_json, resolution_um)
    b = _vesk.Program.from_json(out_json, resolution_um)
    checks: list[Check] = []
    same_fp = a.same_material(b)
    checks.append(Check("fingerprint", same_fp, f"{a.fingerprint()} / {b.fingerprint()}"))
    diff = json.loads(_vesk.diff_programs(in_json, out_json, resolution_um))
    cells_ok = bool(diff["identical"]) and a.layer_count() == b.layer_count()
    checks.append(Check("cells", cells_ok, f"{diff['total_shared']:,} cells shared, {diff['total_only_in_a']:,} only in "
                        f"the input, {diff['total_only_in_b']:,} only in the output, {b.layer_count():,} layers"))
    pa, pb = json.loads(in_json), json.loads(out_json)
    la, lb = _toolpaths_by_layer(pa), _toolpaths_by_layer(pb)
    same_paths = la == lb
    checks.append(Check("deposit", same_paths and _vesk.deposit_stats(in_json, resolution_um)
                        == _vesk.deposit_stats(out_json, resolution_um),
                        "each layer holds the same extruding toolpaths (points, width, role, E)" if same_paths
                        else "the extruding toolpaths differ"))
    e_ok = a.e_conserved(b) and same_paths
    ea = sum(t[3] or 0.0 for _, tps in la for t in tps)
    eb = sum(t[3] or 0.0 for _, tps in lb for t in tps)
    checks.append(Check("extrusion", e_ok, f"{ea:.5f} mm / {eb:.5f} mm of filament"))
    return checks, a, b


def diff_lines(before: str, after: str) -> bool:
    """Whether the lines that are not moves or G92 are the same multiset in both texts."""
    def keep(text: str) -> Counter[str]:
        return Counter(line for line in text.split("\n") if classify(line) not in (MOVE, G92))
    return keep(before) == keep(after)
