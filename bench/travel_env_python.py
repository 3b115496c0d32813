"""A Gymnasium environment that shortens a plan's idle travel without changing its material.

The agent edits a `_vesk.Program` through the edits that can move a toolpath's ends:
reversing a toolpath, swapping two neighbours, and moving the seam of a closed ring. Each
of these has an exact inverse, so an edit that changes the material fingerprint (which the
core should never let happen for them) is undone and penalised instead of ending the
episode. Splits and merges are not offered: they never move an end, so they cannot change
the idle distance, and they have no exact inverse.

Idle distance: what the nozzle moves without extruding, per layer the lengths of the
`Travel` toolpaths plus the straight gaps the emitter bridges between consecutive
non-empty toolpaths (end of one to start of the next). It is kept per layer from a light
record of toolpath ends that is updated in step with the handle, so a step builds no JSON
for the plan.

By default the plan's own `Travel` toolpaths are dropped when the environment is made (the
material is the same; `initial_idle_mm` keeps the idle distance with them), so that the
idle distance is made only of the gaps the emitter bridges and reordering can shorten it;
``keep_travels=True`` keeps them as ordinary toolpaths.

Observation (float32, `OBS_FIELDS` in order), about the layer the last step touched
(layer 0 after `reset`):

====  =====================  ================================================
  0   layer_fraction         layer index / max(layer count - 1, 1)
  1   z_mm                   the layer's height
  2   toolpaths              toolpaths in the layer
  3   extrusions             extruding toolpaths in the layer
  4   rings                  closed toolpaths (seam moves possible)
  5   layer_idle_mm          the layer's idle distance now
  6   layer_travel_mm        length of the layer's Travel toolpaths
  7   layer_gap_mm           the layer's bridged gaps now
  8   idle_mm                the plan's idle distance now
  9   idle_ratio             idle distance now / at reset (1.0 when that is 0)
 10   budget_used            steps taken / step budget
 11   last_reward            reward of the last step (mm)
 12   violations             material violations undone so far
 13   no_gain_steps          steps since the last improvement
====  =====================  ================================================

Actions: `Discrete(action_count)` indices into the environment's list of edits, in the
handle's enumeration order restricted to the three kinds above (per layer: reverse 0,
swap 0-1, reverse 1, ..., then seam moves ring by ring). The edits keep the number of
toolpaths and points, so the list's length is fixed for an episode; `action_masks()`
gives the legal ones (all of them, in this environment) for maskable agents. With
``action_mode="seed"`` the action is a seed and the edit is ``seed % action_count``.

Reward: the decrease of the idle distance in millimetres; ``-violation_penalty`` for an
undone edit. The episode is truncated after `max_steps` steps and terminated when, after
`patience` steps without improvement, no edit of the list would shorten the idle distance.
"""

from __future__ import annotations

import bisect
import json
import math
from typing import Any

import gymnasium as gym
import numpy as np

import _vesk

from vesk import DEFAULT_RESOLUTION_UM

OBS_FIELDS: tuple[str, ...] = (
    "layer_fraction", "z_mm", "toolpaths", "extrusions", "rings", "layer_idle_mm",
    "layer_travel_mm", "layer_gap_mm", "idle_mm", "idle_ratio", "budget_used",
    "last_reward", "violations", "no_gain_steps",
)

Point = tuple[int, int]


def _hop(a: Point, b: Point) -> float:
    return math.hypot(b[0] - a[0], b[1] - a[1])


def _polyline_um(pts: list[Point]) -> float:
    total = -0.0
    for k in range(1, len(pts)):
        total += _hop(pts[k - 1], pts[k])
    return total


class _Layer:
    """Ends of one layer's toolpaths, by position, with the sums the reward needs."""

    __slots__ = ("z_um", "starts", "ends", "rings", "extrude", "travel_um", "gap_um",
                 "reloc_cum", "n_order", "n_rings")

    def __init__(self, z_um: int, toolpaths: list[dict[str, Any]]) -> None:
        self.z_um = z_um
        self.starts: list[Point | None] = []
        self.ends: list[Point | None] = []
        # Closed toolpaths keep their points (a seam move needs them); None otherwise.
        self.rings: list[list[Point] | None] = []
        self.extrude = 0
        self.travel_um = -0.0
        for tp in toolpaths:
            pts = [(p["x"], p["y"]) if isinstance(p, dict) else (p[0], p[1])
                   for p in _points_of(tp)]
            is_travel = tp["kind"] == "Travel"
            if is_travel:
                self.travel_um += _polyline_um(pts)
            else:
                self.extrude += 1
            self.starts.append(pts[0] if pts else None)
            self.ends.append(pts[-1] if pts else None)
            closed = len(pts) >= 3 and pts[0] == pts[-1]
            self.rings.append(pts if closed else None)
        n = len(self.starts)
        self.n_order = 2 * n - 1 if n else 0
        # No edit of the list opens or closes a ring, so the count is fixed.
        self.n_rings = sum(r is not None for r in self.rings)
        self.gap_um = self._gaps()
        self.reloc_cum: list[int] = []
        self._reindex()

    def clone(self) -> "_Layer":
        """A copy that shares the ring point lists: edits replace a ring, never change one."""
        c = _Layer.__new__(_Layer)
        c.z_um, c.extrude, c.travel_um, c.gap_um = self.z_um, self.extrude, self.travel_um, self.gap_um
        c.n_order, c.n_rings = self.n_order, self.n_rings
        c.starts, c.ends, c.rings = self.starts[:], self.ends[:], self.rings[:]
        c.reloc_cum = self.reloc_cum[:]
        return c

    def _gaps(self) -> float:
        total = -0.0
        prev: Point | None = None
        for s, e in zip(self.starts, self.ends):
            if s is None:
                continue
            if prev is not None:
                total += _hop(prev, s)
            prev = e
        return total

    def _reindex(self) -> None:
        cum, acc = [], 0
        for r in self.rings:
            acc += len(r) - 2 if r is not None else 0
            cum.append(acc)
        self.reloc_cum = cum

    @property
    def action_count(self) -> int:
        return self.n_order + (self.reloc_cum[-1] if self.reloc_cum else 0)

    def decode(self, local: int) -> tuple[str, int, int]:
        if local < self.n_order:
            return ("ReversePath", local // 2, 0) if local % 2 == 0 else ("SwapToolpaths", local // 2, 0)
        r = local - self.n_order
        i = bisect.bisect_right(self.reloc_cum, r)
        before = self.reloc_cum[i - 1] if i else 0
        return ("RelocateSeam", i, r - before + 1)

    def _neighbours(self, lo: int, hi: int) -> tuple[int, int]:
        """Nearest non-empty positions before lo and after hi (-1 / len when none)."""
        p = lo - 1
        while p >= 0 and self.starts[p] is None:
            p -= 1
        q = hi + 1
        while q < len(self.starts) and self.starts[q] is None:
            q += 1
        return p, q

    def _window_gaps(self, p: int, q: int) -> float:
        """Sum of the hops between the non-empty positions p..q (bounds clamped)."""
        total = 0.0
        prev: Point | None = self.ends[p] if p >= 0 else None
        for k in range(p + 1, min(q, len(self.starts) - 1) + 1):
            s = self.starts[k]
            if s is None:
                continue
            if prev is not None:
                total += _hop(prev, s)
            prev = self.ends[k]
        return total

    def apply(self, kind: str, i: int, v: int) -> None:
        lo, hi = (i, i + 1) if kind == "SwapToolpaths" else (i, i)
        p, q = self._neighbours(lo, hi)
        before = self._window_gaps(p, q)
        if kind == "ReversePath":
            self.starts[i], self.ends[i] = self.ends[i], self.starts[i]
            ring = self.rings[i]
            if ring is not None:
                self.rings[i] = ring[::-1]
        elif kind == "SwapToolpaths":
            j = i + 1
            self.starts[i], self.starts[j] = self.starts[j], self.starts[i]
            self.ends[i], self.ends[j] = self.ends[j], self.ends[i]
            self.rings[i], self.rings[j] = self.rings[j], self.rings[i]
            ri, rj = self.rings[i], self.rings[j]
            if (len(ri) if ri else 0) != (len(rj) if rj else 0):
                self._reindex()
        else:
            ring = self.rings[i]
            assert ring is not None
            new = ring[v:-1] + ring[:v] + [ring[v]]
            self.rings[i] = new
            self.starts[i] = self.ends[i] = new[0]
        self.gap_um += self._window_gaps(p, q) - before

    def any_gain(self) -> bool:
        """Whether some edit of this layer would shorten its gaps (exact scan)."""
        idx = [k for k, s in enumerate(self.starts) if s is not None]
        if len(idx) < 2:
            return False
        S = np.array([self.starts[k] for k in idx], dtype=np.float64)
        E = np.array([self.ends[k] for k in idx], dtype=np.float64)
        prevE = np.vstack([[np.nan, np.nan], E[:-1]])
        nextS = np.vstack([S[1:], [np.nan, np.nan]])

        def hop(a: np.ndarray, b: np.ndarray) -> np.ndarray:
            d: np.ndarray = np.nan_to_num(np.hypot(b[:, 0] - a[:, 0], b[:, 1] - a[:, 1]), nan=0.0)
            return d

        eps = 1e-9
        now = hop(prevE, S) + hop(E, nextS)
        if np.any(hop(prevE, E) + hop(S, nextS) < now - eps):  # reverse
            return True
        # Swap of neighbours k, k+1 (an empty position between them swaps nothing).
        adjacent = np.array([idx[k + 1] == idx[k] + 1 for k in range(len(idx) - 1)])
        a_prev, a_s, a_e = prevE[:-1], S[:-1], E[:-1]
        b_s, b_e, b_next = S[1:], E[1:], nextS[1:]
        cur = hop(a_prev, a_s) + hop(a_e, b_s) + hop(b_e, b_next)
        new = hop(a_prev, b_s) + hop(b_e, a_s) + hop(a_e, b_next)
        if np.any((new < cur - eps) & adjacent):
            return True
        for c, k in enumerate(idx):  # seam moves
            ring = self.rings[k]
            if ring is None:
                continue
            R = np.array(ring[1:-1], dtype=np.float64)
            pe = prevE[c:c + 1].repeat(len(R), 0)
            ns = nextS[c:c + 1].repeat(len(R), 0)
            if np.any(hop(pe, R) + hop(R, ns) < now[c] - eps):
                return True
        return False


def _idle_of_plan(plan: dict[str, Any]) -> float:
    return math.fsum(ly.travel_um + ly.gap_um
                     for ly in (_Layer(l["z_um"], l["toolpaths"]) for l in plan["layers"]))


def _points_of(tp: dict[str, Any]) -> list[Any]:
    path = tp["path"]
    pts: list[Any] = path["points"] if isinstance(path, dict) else path[0]
    return pts


class TravelEnv(gym.Env[np.ndarray, Any]):
    """Shorten a plan's idle travel by edits that keep its material (see the module doc)."""

    metadata = {"render_modes": []}

    def __init__(self, program: _vesk.Program, *, max_steps: int = 1000, patience: int = 64,
                 violation_penalty: float = 10.0, action_mode: str = "index",
                 keep_travels: bool = False) -> None:
        if action_mode not in ("index", "seed"):
            raise ValueError(f"action_mode must be 'index' or 'seed', not {action_mode!r}")
        if max_steps < 1:
            raise ValueError("max_steps must be at least 1")
        text = program.to_json()
        plan = json.loads(text)
        # Travels deposit nothing, and the emitter bridges every gap with a straight travel;
        # while a parsed plan keeps its own travels, no reordering can shorten them.
        self.initial_idle_mm = _idle_of_plan(plan) / 1000.0
        if not keep_travels:
            for ly in plan["layers"]:
                ly["toolpaths"] = [tp for tp in ly["toolpaths"] if tp["kind"] != "Travel"]
            program = _vesk.Program.from_json(json.dumps(plan), program.resolution_um)
        self._initial = program.copy()
        self.max_steps = max_steps
        self.patience = patience
        self.violation_penalty = float(violation_penalty)
        self.action_mode = action_mode
        self._reference = self._initial.copy().fingerprint()
        # The record at reset: each reset starts from copies of it.
        self._pristine = [_Layer(ly["z_um"], ly["toolpaths"]) for ly in plan["layers"]]
        self._pristine_flags: list[bool | None] = [None] * len(self._pristine)
        self._build()
        n = self._layer_cum[-1] if self._layer_cum else 0
        self._n_actions = n
        self._space_n = max(n, 1) if action_mode == "index" else 2**31 - 1
        self.action_space = gym.spaces.Discrete(self._space_n)
        self.observation_space = gym.spaces.Box(-np.inf, np.inf, (len(OBS_FIELDS),), np.float32)
        self.program = self._initial.copy()
        self._initial_idle_um = self._idle_um()

    @classmethod
    def from_gcode(cls, gcode: str, resolution_um: int = DEFAULT_RESOLUTION_UM, **kw: Any) -> "TravelEnv":
        return cls(_vesk.Program.from_gcode(gcode, resolution_um), **kw)

    @classmethod
    def from_json(cls, lo_program_json: str, resolution_um: int = DEFAULT_RESOLUTION_UM, **kw: Any) -> "TravelEnv":
        return cls(_vesk.Program.from_json(lo_program_json, resolution_um), **kw)

    # ---- record ---------------------------------------------------------------------

    def _build(self) -> None:
        self._layers = [ly.clone() for ly in self._pristine]
        self._gain_flags: list[bool | None] = list(self._pristine_flags)
        cum, acc = [], 0
        for ly in self._layers:
            acc += ly.action_count
            cum.append(acc)
        self._layer_cum = cum

    def _idle_um(self) -> float:
        return math.fsum(ly.travel_um + ly.gap_um for ly in self._layers)

    @property
    def action_count(self) -> int:
        """Length of the edit list (fixed for the plan)."""
        return self._n_actions

    def idle_distance_mm(self) -> float:
        """The current plan's idle distance in millimetres, summed afresh."""
        return self._idle_um() / 1000.0

    def decode(self, action: int) -> dict[str, Any]:
        """The action JSON object (as `_vesk` reads it) that `action` stands for."""
        layer, kind, i, v = self._decode(action)
        return {kind: _fields(kind, layer, i, v)}

    def _decode(self, action: int) -> tuple[int, str, int, int]:
        a = int(action)
        if self.action_mode == "seed":
            a %= self._n_actions
        elif not 0 <= a < self._n_actions:
            raise ValueError(f"action {a} out of range for {self._n_actions} edits")
        layer = bisect.bisect_right(self._layer_cum, a)
        local = a - (self._layer_cum[layer - 1] if layer else 0)
        kind, i, v = self._layers[layer].decode(local)
        return layer, kind, i, v

    def layer_actions(self, layer: int) -> range:
        """The indices of the edits of one layer."""
        lo = self._layer_cum[layer - 1] if layer else 0
        return range(lo, self._layer_cum[layer])

    @property
    def layer_count(self) -> int:
        return len(self._layers)

    def gain(self, action: int) -> float:
        """How much `action` would shorten the idle distance now (mm), without applying it."""
        layer, kind, i, v = self._decode(action)
        rec = self._layers[layer]
        before = rec.gap_um
        rec.apply(kind, i, v)
        after = rec.gap_um
        rec.apply(kind, i, _inverse(rec, kind, i, v))
        rec.gap_um = before  # exact, whatever the rounding of the two updates
        return (before - after) / 1000.0

    def action_masks(self) -> np.ndarray:
        n = self._space_n if self.action_mode == "index" else self._n_actions
        mask = np.zeros(n, dtype=bool)
        mask[: self._n_actions] = True
        return mask

    # ---- gymnasium ------------------------------------------------------------------

    def reset(self, *, seed: int | None = None,
              options: dict[str, Any] | None = None) -> tuple[np.ndarray, dict[str, Any]]:
        super().reset(seed=seed)
        if seed is not None:
            self.action_space.seed(seed)
        self.program = self._initial.copy()
        self.program.fingerprint()  # warm the cache so steps re-rasterise one layer at most
        self._build()
        self._steps = 0
        self._violations = 0
        self._no_gain = 0
        self._last_reward = 0.0
        self._layer = 0
        self._idle = self._idle_um()
        return self._obs(), self._info()

    def step(self, action: Any) -> tuple[np.ndarray, float, bool, bool, dict[str, Any]]:
        if self._n_actions == 0:
            self._steps += 1
            self._last_reward = 0.0
            return self._obs(), 0.0, True, self._steps >= self.max_steps, self._info()
        layer, kind, i, v = self._decode(action)
        rec = self._layers[layer]
        before = rec.gap_um
        text = json.dumps({kind: _fields(kind, layer, i, v)})
        self.program.apply(text)
        if self.program.fingerprint() != self._reference:
            self.program.apply(json.dumps({kind: _fields(kind, layer, i, _inverse(rec, kind, i, v))}))
            reward = -self.violation_penalty
            self._violations += 1
            self._no_gain += 1
        else:
            rec.apply(kind, i, v)
            self._gain_flags[layer] = None
            gain = before - rec.gap_um
            self._idle -= gain
            reward = gain / 1000.0
            self._no_gain = 0 if gain > 1e-9 else self._no_gain + 1
        self._layer = layer
        self._steps += 1
        self._last_reward = reward
        terminated = self._no_gain >= self.patience and not self._any_gain()
        truncated = self._steps >= self.max_steps
        return self._obs(), float(reward), bool(terminated), bool(truncated), self._info()

    def _any_gain(self) -> bool:
        # A layer's answer depends on its record only: kept per layer, refreshed when touched.
        flags = self._gain_flags
        for k, f in enumerate(flags):
            if f is None:
                f = flags[k] = self._layers[k].any_gain()
            if f:
                return True
        return False

    def _obs(self) -> np.ndarray:
        o = np.zeros(len(OBS_FIELDS), dtype=np.float32)
        n = len(self._layers)
        if n:
            ly = self._layers[self._layer]
            o[0] = self._layer / max(n - 1, 1)
            o[1] = ly.z_um / 1000.0
            o[2] = len(ly.starts)
            o[3] = ly.extrude
            o[4] = ly.n_rings
            o[5] = (ly.travel_um + ly.gap_um) / 1000.0
            o[6] = ly.travel_um / 1000.0
            o[7] = ly.gap_um / 1000.0
        o[8] = self._idle / 1000.0
        o[9] = self._idle / self._initial_idle_um if self._initial_idle_um > 0 else 1.0
        o[10] = self._steps / self.max_steps
        o[11] = self._last_reward
        o[12] = self._violations
        o[13] = self._no_gain
        return o

    def _info(self) -> dict[str, Any]:
        return {"idle_mm": self._idle / 1000.0, "layer": self._layer,
                "violations": self._violations, "steps": self._steps}


def _fields(kind: str, layer: int, i: int, v: int) -> dict[str, int]:
    if kind == "SwapToolpaths":
        return {"layer": layer, "a": i, "b": i + 1}
    if kind == "RelocateSeam":
        return {"layer": layer, "toolpath": i, "vertex": v}
    return {"layer": layer, "toolpath": i}


def _inverse(rec: _Layer, kind: str, i: int, v: int) -> int:
    """Vertex of the edit that undoes `kind` (reversal and swap are their own inverse)."""
    if kind != "RelocateSeam":
        return v
    ring = rec.rings[i]
    assert ring is not None
    return len(ring) - 1 - v
