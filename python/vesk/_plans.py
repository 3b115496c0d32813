"""Small views of a plan (as Python objects) that the commands need: roles and sub-plans."""

from __future__ import annotations

import json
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


def dumps(plan: Plan) -> str:
    return json.dumps(plan, separators=(",", ":"))


def heights(plan: Plan) -> list[int]:
    """The distinct layer heights, ascending: the heights a diff compares."""
    return sorted({int(layer["z_um"]) for layer in plan["layers"]})


def at_heights(plan: Plan, zs: set[int]) -> Plan:
    return {"layers": [layer for layer in plan["layers"] if int(layer["z_um"]) in zs]}
