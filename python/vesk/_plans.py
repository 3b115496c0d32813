"""Small views of a plan (as Python objects) that the commands need: roles and sub-plans."""

from __future__ import annotations

import json
import math
import re
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

ROLES = ("Perimeter", "Infill", "Skin", "Support")
TRAVEL = "Travel"
KINDS = (*ROLES, TRAVEL)

Plan = dict[str, Any]


def kind_of(toolpath: dict[str, Any]) -> str:
    """The role of an extruding toolpath, or "Travel", from the writer's object form."""
    kind = toolpath["kind"]
    if kind == TRAVEL:
        return TRAVEL
    role = kind["Extrude"]
    return role if isinstance(role, str) else str(next(iter(role)))


def split_by_kind(plan: Plan) -> dict[str, Plan]:
    """One sub-plan per role present (and one for travels), each keeping every layer.

    Keeping every layer, empty or not, keeps the layer heights (and so anything derived from
    consecutive heights) the same as in the whole plan."""
    buckets: dict[str, list[list[dict[str, Any]]]] = {}
    layers = plan["layers"]
    for index, layer in enumerate(layers):
        for tp in layer["toolpaths"]:
            kind = kind_of(tp)
            lists = buckets.get(kind)
            if lists is None:
                lists = buckets[kind] = [[] for _ in layers]
            lists[index].append(tp)
    return {
        kind: {"layers": [{"z_um": layer["z_um"], "toolpaths": tps} for layer, tps in zip(layers, buckets[kind])]}
        for kind in KINDS
        if kind in buckets
    }


@dataclass
class Flow:
    """Commanded E of some toolpaths: the sum of the given `flow_e` and how many had none."""

    toolpaths: int = 0
    flow_e_mm: float = 0.0
    without_flow_e: int = 0


def flow_of(plan: Plan, *, extruding_only: bool = False) -> Flow:
    flow = Flow()
    for layer in plan["layers"]:
        for tp in layer["toolpaths"]:
            if extruding_only and kind_of(tp) == TRAVEL:
                continue
            flow.toolpaths += 1
            e = tp.get("flow_e")
            if e is None:
                flow.without_flow_e += 1
            else:
                flow.flow_e_mm += e
    return flow


# Columns of a handle's feature matrix that the per-role views read.
_COLUMNS = 16
_LAYER, _IS_EXTRUDE, _ROLE, _POINTS, _FLOW_E = 0, 2, 3, 14, 15


def _kinds_of(features: Sequence[float]) -> list[str]:
    """The kind of every toolpath (role or "Travel"), in plan order, from the feature matrix."""
    return [ROLES[int(tag) - 1] if extrude else TRAVEL
            for extrude, tag in zip(features[_IS_EXTRUDE::_COLUMNS], features[_ROLE::_COLUMNS])]


def deposits_anything(features: Sequence[float]) -> bool:
    """Whether some extruding toolpath has a point: what any occupancy needs."""
    return any(e and n for e, n in zip(features[_IS_EXTRUDE::_COLUMNS], features[_POINTS::_COLUMNS]))


def flow_by_kind(features: Sequence[float]) -> dict[str, Flow]:
    """Toolpaths and commanded E per kind present, in the order of `KINDS`, from the feature
    matrix (the handle's rows hold every toolpath's kind and `flow_e`, NaN when absent).

    Sums run in plan order, so they equal those over a split of the plan by kind."""
    flows: dict[str, Flow] = {}
    for kind, e in zip(_kinds_of(features), features[_FLOW_E::_COLUMNS]):
        flow = flows.get(kind)
        if flow is None:
            flow = flows[kind] = Flow()
        flow.toolpaths += 1
        if math.isnan(e):
            flow.without_flow_e += 1
        else:
            flow.flow_e_mm += e
    return {kind: flows[kind] for kind in KINDS if kind in flows}


# In the writer's pretty-printed plan, a layer's height and the first and last line of each
# toolpath object are the only lines at these indents.
# (Patterns that start with a literal line break are searched for by that literal, fast.)
_LAYER_Z = re.compile(r'\n      "z_um": (-?\d+),\n')
_TOOLPATH_EDGE = re.compile(r"\n        [{}]")


def split_text_by_kind(plan_text: str, features: Sequence[float], layer_count: int) -> dict[str, str]:
    """The plan split by kind as JSON texts, as `split_by_kind` then `dumps` give them.

    `plan_text` is the writer's form of the plan (a handle's `to_json`) and `features` its
    feature matrix; each toolpath's text is cut out of the plan as it stands, so nothing is
    parsed or written again in Python. Should the text not have the layout this expects, the
    split falls back to parsing it."""
    zs = _LAYER_Z.findall(plan_text)
    edges = [m.start() + 1 for m in _TOOLPATH_EDGE.finditer(plan_text)]
    kinds = _kinds_of(features)
    if len(zs) != layer_count or len(edges) != 2 * len(kinds):
        return {kind: dumps(sub) for kind, sub in split_by_kind(json.loads(plan_text)).items()}
    buckets: dict[str, list[list[str]]] = {}
    for k, (kind, layer) in enumerate(zip(kinds, features[_LAYER::_COLUMNS])):
        lists = buckets.get(kind)
        if lists is None:
            lists = buckets[kind] = [[] for _ in zs]
        lists[int(layer)].append(plan_text[edges[2 * k]:edges[2 * k + 1] + 9])
    return {
        kind: '{"layers":[' + ",".join(f'{{"z_um":{z},"toolpaths":[{",".join(tps)}]}}'
                                       for z, tps in zip(zs, buckets[kind])) + "]}"
        for kind in KINDS
        if kind in buckets
    }


def dumps(plan: Plan) -> str:
    return json.dumps(plan, separators=(",", ":"))


def heights(plan: Plan) -> list[int]:
    """The distinct layer heights, ascending: the heights a diff compares."""
    return sorted({int(layer["z_um"]) for layer in plan["layers"]})


def at_heights(plan: Plan, zs: set[int]) -> Plan:
    return {"layers": [layer for layer in plan["layers"] if int(layer["z_um"]) in zs]}


def no_negative_zero(value: Any) -> Any:
    """`value` with every -0.0 replaced by 0.0: the module's empty sums start from -0.0 (a
    plan without travel has a travel distance of -0.0), which a report should show as 0."""
    if isinstance(value, float):
        return value + 0.0
    if isinstance(value, dict):
        return {k: no_negative_zero(v) for k, v in value.items()}
    if isinstance(value, list):
        return [no_negative_zero(v) for v in value]
    return value


_EXACT_LIMIT = 2**51


def roundtrip_limits(plan: Plan, most: int = 5) -> tuple[list[str], int]:
    """Where a plan leaves the conditions under which emitting it as G-code and parsing the
    text again keeps its occupancy: the first `most` places, and how many there are."""
    found: list[str] = []
    count = 0

    def note(text: str) -> None:
        nonlocal count
        count += 1
        if len(found) < most:
            found.append(text)

    for li, layer in enumerate(plan["layers"]):
        where = f"layer {li} (z {int(layer['z_um']):,} µm)"
        if abs(int(layer["z_um"])) >= _EXACT_LIMIT:
            note(f"{where}: z_um is 2^51 µm or more, which the emitted text cannot hold to the micrometre")
        depositing = False
        for ti, tp in enumerate(layer["toolpaths"]):
            if kind_of(tp) == TRAVEL:
                continue
            pts = tp["path"]["points"]
            if not pts:
                continue
            here = f"{where}, toolpath {ti}"
            if len(pts) == 1:
                note(f"{here} extrudes at one point: the emitter writes no move for it, so it deposits "
                     "nothing after the trip")
                continue
            depositing = True
            width = int(tp["width_um"])
            if width <= 0:
                note(f"{here} has width_um {width}: the parser reads the width in effect or an estimate instead")
            if abs(width) >= _EXACT_LIMIT:
                note(f"{here}: width_um is 2^51 µm or more, which the emitted text cannot hold to the micrometre")
            for k in range(1, len(pts)):
                if pts[k]["x"] == pts[k - 1]["x"] and pts[k]["y"] == pts[k - 1]["y"]:
                    note(f"{here} repeats point {k - 1} as point {k}: the repeated point is not written")
                    break
            if any(abs(p["x"]) >= _EXACT_LIMIT or abs(p["y"]) >= _EXACT_LIMIT for p in pts):
                note(f"{here}: a coordinate is 2^51 µm or more, which the emitted text cannot hold to the micrometre")
        if not depositing:
            note(f"{where} holds no extruding toolpath of two or more points: the emitted text opens no layer "
                 "for it, so it disappears")
    return found, count
