"""A Gymnasium environment that shortens a plan's idle travel without changing its material.

The agent edits a `_vesk.Program` through the edits that move toolpath ends and nothing else:
reversing a toolpath, swapping two neighbours, and moving the seam of a closed ring. None of
them changes the cells a layer deposits, so the material fingerprint stays the reference's at
every step. Splits and merges are not offered: they never move an end, so they cannot change
the idle travel.

Idle travel, the one measure used throughout (`idle_travel_mm`): per layer, the lengths of
the `Travel` toolpaths plus the straight gaps the emitter bridges between consecutive
non-empty toolpaths (end of one to start of the next). The moves between layers are not part
of it. The record of it (`vesk._native.TravelMoves`) is kept in native code in step with the
handle: each edit updates the gaps around it, the gain of every edit near it and the set of
improving edits, so a step costs the same whatever the plan's size.

By default the plan's own `Travel` toolpaths are dropped when the environment is made (the
material is the same; ``info["idle_file_mm"]`` keeps the idle travel with them), so that the
idle travel is made only of the gaps the emitter bridges and reordering can shorten it;
``keep_travels=True`` keeps them as ordinary toolpaths.

Actions (``action_mode``):

* ``"index"`` (default): ``Discrete(edits + 1)``; ``0 .. edits-1`` index the edit list in the
  handle's enumeration order restricted to the three kinds (per layer: reverse 0, swap 0-1,
  reverse 1, ..., then seam moves ring by ring), ``edits`` is the stop action.
* ``"factored"``: ``MultiDiscrete([layers, 4, width])`` as (layer, kind, index): kind 0
  reverses toolpath ``index``, 1 swaps ``index`` and ``index + 1``, 2 takes the layer's
  seam move ``index`` (in list order), 3 stops. A combination that names no edit is a no-op
  step (reward 0, ``info["edit"]`` None). `action_masks()` is the concatenation of one mask
  per dimension, each the union over the edits allowed now.
* ``"window"``: ``Discrete(window + 1)``; slot k takes the k-th best improving edit of the
  observation's window, slot ``window`` stops.

Masks (`action_masks()`, for maskable agents): ``mask="legal"`` allows every edit,
``mask="improving"`` only those that shorten the idle travel now (read off the record). The
stop action is always allowed, so a mask is never empty.

Observation: float32 in [0, 1], `OBS_FIELDS` then ``window`` slots of `SLOT_FIELDS`:

=====================  =====================================================================
layer_fraction         the last touched layer (layer 0 after `reset`) / (layers - 1)
layer_toolpaths        its toolpaths t as t / (t + 16)
layer_ring_share       its closed toolpaths / its toolpaths
layer_idle             its idle travel d (mm) as d / (d + 10)
layer_improving_share  its improving edits / its edits
improving              log(1 + improving edits) / log(1 + edits), over the plan
budget_used            steps taken / max_steps
idle_ratio             idle travel now / at reset, halved and clipped to [0, 1] (0.5 at reset)
last_reward            0.5 + 0.5 tanh(last reward in mm / 10)
no_gain                steps since the last gain / patience, clipped
=====================  =====================================================================

Each slot holds one of the best improving edits, largest gain first (one seam move per ring),
zeros when there are fewer: ``present`` 1; ``gain`` g (mm) as g / (g + 10); ``gain_share``
its gain / the first slot's; ``layer_fraction``; ``reverse``, ``swap``, ``seam`` one-hot.

Reward: the decrease of the idle travel in mm. An episode is truncated after `max_steps`
steps; it terminates on the stop action, and when, after `patience` steps without gain, no
edit would shorten the idle travel (a counter of the record, no scan).

`info`: ``idle_mm`` now, ``idle_start_mm`` at reset, ``idle_file_mm`` of the plan as given
(its own travels counted), ``best_idle_mm`` the least reached this episode, ``steps``,
``layer``, ``edit`` (the action JSON object applied, or None) and ``gain_mm`` (its gain).
`best_program()` and `write_best_gcode()` give the plan of the best idle travel reached.
"""

from __future__ import annotations

import copy
import json
import math
from typing import Any

import gymnasium as gym
import numpy as np

import _vesk

from vesk import DEFAULT_RESOLUTION_UM
from vesk import _native

ENV_ID = "vesk/TravelEnv-v0"

OBS_FIELDS: tuple[str, ...] = (
    "layer_fraction", "layer_toolpaths", "layer_ring_share", "layer_idle",
    "layer_improving_share", "improving", "budget_used", "idle_ratio", "last_reward", "no_gain",
)
SLOT_FIELDS: tuple[str, ...] = ("present", "gain", "gain_share", "layer_fraction", "reverse", "swap", "seam")
KINDS: tuple[str, ...] = ("ReversePath", "SwapToolpaths", "RelocateSeam")


def idle_travel_mm(program: _vesk.Program | str) -> float:
    """The idle travel of a plan (a handle or plan JSON), in mm, as the environment counts it."""
    if isinstance(program, str):
        program = _vesk.Program.from_json(program, DEFAULT_RESOLUTION_UM)
    return float(_native.travel_moves(program).idle_fresh_um()) / 1000.0


def _fields(kind: int, layer: int, i: int, v: int) -> dict[str, dict[str, int]]:
    if kind == 1:
        return {"SwapToolpaths": {"layer": layer, "a": i, "b": i + 1}}
    if kind == 2:
        return {"RelocateSeam": {"layer": layer, "toolpath": i, "vertex": v}}
    return {"ReversePath": {"layer": layer, "toolpath": i}}


class TravelEnv(gym.Env[np.ndarray, Any]):
    """Shorten a plan's idle travel by edits that keep its material (see the module doc)."""

    metadata = {"render_modes": ["rgb_array"], "render_fps": 4}

    def __init__(self, program: _vesk.Program | None = None, *, gcode: str | None = None,
                 plan_json: str | None = None, resolution_um: int = DEFAULT_RESOLUTION_UM,
                 max_steps: int = 1000, patience: int = 64, action_mode: str = "index",
                 mask: str = "legal", window: int = 8, keep_travels: bool = False,
                 render_mode: str | None = None) -> None:
        if action_mode not in ("index", "factored", "window"):
            raise ValueError(f"action_mode must be 'index', 'factored' or 'window', not {action_mode!r}")
        if mask not in ("legal", "improving"):
            raise ValueError(f"mask must be 'legal' or 'improving', not {mask!r}")
        if render_mode not in (None, "rgb_array"):
            raise ValueError(f"render_mode must be None or 'rgb_array', not {render_mode!r}")
        if max_steps < 1:
            raise ValueError("max_steps must be at least 1")
        if not 1 <= window <= 64:
            raise ValueError("window must be between 1 and 64")
        given = [x is not None for x in (program, gcode, plan_json)]
        if sum(given) != 1:
            raise ValueError("give exactly one of program, gcode and plan_json")
        if gcode is not None:
            program = _vesk.Program.from_gcode(gcode, resolution_um)
        elif plan_json is not None:
            program = _vesk.Program.from_json(plan_json, resolution_um)
        assert program is not None
        self.max_steps = int(max_steps)
        self.patience = int(patience)
        self.action_mode = action_mode
        self.mask = mask
        self.window = int(window)
        self.keep_travels = bool(keep_travels)
        self.render_mode = render_mode
        self.idle_file_mm = idle_travel_mm(program)
        if not keep_travels:
            plan = json.loads(program.to_json())
            for ly in plan["layers"]:
                ly["toolpaths"] = [tp for tp in ly["toolpaths"] if tp["kind"] != "Travel"]
            program = _vesk.Program.from_json(json.dumps(plan), program.resolution_um)
        else:
            program = program.copy()
        self._setup(program)

    def _setup(self, pristine: _vesk.Program) -> None:
        # The pristine plan and its record are never edited: reset copies the record and puts
        # back the layers the episode touched, so it neither parses nor denotes anything.
        self._pristine = pristine
        self._pristine_rec = _native.travel_moves(pristine)
        self._reference = pristine.fingerprint()
        self.program = pristine.copy()
        self.program.fingerprint()  # warm once: no edit offered here makes a layer stale
        self._rec = self._pristine_rec.copy()
        self._n = self._rec.count()
        self._layers = self._rec.layer_count()
        self._begins = [self._rec.layer_begin(k) for k in range(self._layers)]
        self._ends = [self._rec.layer_end(k) for k in range(self._layers)]
        n_obs = len(OBS_FIELDS) + self.window * len(SLOT_FIELDS)
        self.observation_space = gym.spaces.Box(0.0, 1.0, (n_obs,), np.float32)
        if self.action_mode == "index":
            self.action_space: gym.spaces.Space[Any] = gym.spaces.Discrete(self._n + 1)
        elif self.action_mode == "window":
            self.action_space = gym.spaces.Discrete(self.window + 1)
        else:
            # (layer, kind, index) of every edit, fixed as the list's layout is: layer and kind
            # as the record enumerates them, index the edit's rank among its layer's edits of
            # that kind (the toolpath for a reversal or a swap, the seam move's place in order).
            moves = np.array([self._rec.move(i)[:2] for i in range(self._n)], dtype=np.int64).reshape(-1, 2)
            lay, kind = moves[:, 0].copy(), moves[:, 1].copy()
            group = lay * 3 + kind
            by_group = np.argsort(group, kind="stable")
            sorted_group = group[by_group]
            starts = np.searchsorted(sorted_group, sorted_group, side="left")
            index = np.empty(self._n, dtype=np.int64)
            index[by_group] = np.arange(self._n, dtype=np.int64) - starts
            width = int(index.max()) + 1 if self._n else 1
            self._width = width
            self.action_space = gym.spaces.MultiDiscrete([max(self._layers, 1), 4, width])
            self._edit_layer, self._edit_kind, self._edit_index = lay, kind, index
        self._obs_buf = np.zeros(n_obs, dtype=np.float32)
        self._mask_buf = np.zeros(self._n, dtype=np.uint8)
        self._touched: set[int] = set()
        self._start_idle_um = self._rec.idle()[0]
        self._begin_episode()

    def _begin_episode(self) -> None:
        self._steps = 0
        self._no_gain = 0
        self._last_reward = 0.0
        self._layer = 0
        self._idle_um = self._start_idle_um
        self._best_idle_um = self._start_idle_um
        self._log: list[int] = []
        self._best_len = 0
        self._window_edits: list[int] = []
        self._done = False

    @classmethod
    def from_gcode(cls, gcode: str, resolution_um: int = DEFAULT_RESOLUTION_UM, **kw: Any) -> "TravelEnv":
        return cls(gcode=gcode, resolution_um=resolution_um, **kw)

    @classmethod
    def from_json(cls, lo_program_json: str, resolution_um: int = DEFAULT_RESOLUTION_UM, **kw: Any) -> "TravelEnv":
        return cls(plan_json=lo_program_json, resolution_um=resolution_um, **kw)

    # ---- the edit list ------------------------------------------------------------------

    @property
    def action_count(self) -> int:
        """Length of the edit list (fixed for the plan); the stop action is not counted."""
        return int(self._n)

    @property
    def layer_count(self) -> int:
        return int(self._layers)

    @property
    def stop_action(self) -> Any:
        """The action that ends the episode, in this environment's action mode."""
        if self.action_mode == "index":
            return self._n
        if self.action_mode == "window":
            return self.window
        return np.array([0, 3, 0], dtype=np.int64)

    def layer_actions(self, layer: int) -> range:
        """The indices of the edits of one layer."""
        return range(self._begins[layer], self._ends[layer])

    def decode(self, action: int) -> dict[str, Any]:
        """The action JSON object (as `_vesk` reads it) of edit `action`."""
        a = int(action)
        if not 0 <= a < self._n:
            raise ValueError(f"edit {a} out of range for {self._n} edits")
        layer, kind, i, v = self._rec.move(a)
        return _fields(kind, layer, i, v)

    def gain(self, action: int) -> float:
        """How much edit `action` would shorten the idle travel now (mm), without applying it."""
        a = int(action)
        if not 0 <= a < self._n:
            raise ValueError(f"edit {a} out of range for {self._n} edits")
        return float(self._rec.gain_um(a)) / 1000.0

    def gains(self) -> np.ndarray:
        """Every edit's gain now (mm), float64, in list order."""
        out = np.empty(self._n, dtype=np.float64)
        self._rec.fill_gains(out)
        return out

    def improving_count(self) -> int:
        return int(self._rec.improving_count())

    def best_edits(self, k: int) -> list[int]:
        """Up to k edits that shorten the idle travel most now, best first."""
        return list(self._rec.best(k))

    def idle_distance_mm(self) -> float:
        """The current plan's idle travel in mm, summed afresh from the record."""
        return float(self._rec.idle_fresh_um()) / 1000.0

    def edit_of(self, action: Any) -> int | None:
        """The edit index an action of this mode stands for; None for stop and no-op actions."""
        if self.action_mode == "index":
            a = int(action)
            if not 0 <= a <= self._n:
                raise ValueError(f"action {a} out of range for {self._n} edits and the stop action")
            return None if a == self._n else a
        if self.action_mode == "window":
            a = int(action)
            if not 0 <= a <= self.window:
                raise ValueError(f"action {a} out of range for a window of {self.window}")
            return self._window_edits[a] if a < len(self._window_edits) else None
        layer, kind, index = (int(x) for x in np.asarray(action).reshape(-1)[:3])
        if kind == 3 or not 0 <= layer < self._layers or not 0 <= kind < 3 or index < 0:
            return None
        lo, hi = self._begins[layer], self._ends[layer]
        n_order = max(2 * self._rec.layer_info(layer)[1] - 1, 0)
        if kind == 2:
            e = lo + n_order + index
            return e if e < hi else None
        e = lo + 2 * index + kind
        return e if e < lo + n_order else None

    def _is_stop(self, action: Any) -> bool:
        if self.action_mode == "index":
            return int(action) == self._n
        if self.action_mode == "window":
            return int(action) == self.window
        return int(np.asarray(action).reshape(-1)[1]) == 3

    def action_masks(self) -> np.ndarray:
        """Which actions may be taken now (see the module doc); stop is always allowed."""
        improving_only = self.mask == "improving"
        if self.action_mode == "window":
            m = np.zeros(self.window + 1, dtype=bool)
            m[: len(self._window_edits)] = True
            m[self.window] = True
            return m
        self._rec.fill_mask(self._mask_buf, improving_only)
        edits = self._mask_buf.view(bool)
        if self.action_mode == "index":
            return np.concatenate([edits, np.ones(1, dtype=bool)])
        layers = np.zeros(max(self._layers, 1), dtype=bool)
        kinds = np.zeros(4, dtype=bool)
        index = np.zeros(self._width, dtype=bool)
        kinds[3] = True
        sel = np.flatnonzero(edits)
        layers[self._edit_layer[sel]] = True
        kinds[self._edit_kind[sel]] = True
        index[self._edit_index[sel]] = True
        if not layers.any():
            layers[0] = True  # the stop action still needs a layer to name
        if not index.any():
            index[0] = True
        return np.concatenate([layers, kinds, index])

    # ---- gymnasium ----------------------------------------------------------------------

    def reset(self, *, seed: int | None = None,
              options: dict[str, Any] | None = None) -> tuple[np.ndarray, dict[str, Any]]:
        super().reset(seed=seed)
        if seed is not None:
            self.action_space.seed(seed)
        self._rec.restore(self.program, self._pristine, self._pristine_rec, sorted(self._touched))
        self._touched.clear()
        self._begin_episode()
        return self._obs(), self._info(None, 0.0)

    def step(self, action: Any) -> tuple[np.ndarray, float, bool, bool, dict[str, Any]]:
        edit: int | None
        if self.action_mode == "index":
            a = int(action)
            stop = a == self._n
            if not 0 <= a <= self._n:
                raise ValueError(f"action {a} out of range for {self._n} edits and the stop action")
            edit = None if stop else a
        else:
            stop = self._is_stop(action)
            edit = None if stop else self.edit_of(action)
        reward = 0.0
        decoded = None
        if edit is not None:
            delta, layer, kind, i, v = self._rec.apply(self.program, edit)
            decoded = _fields(kind, layer, i, v)
            self._touched.add(layer)
            self._layer = layer
            self._idle_um -= delta
            reward = delta / 1000.0
            self._log.append(edit)
            if self._idle_um < self._best_idle_um - 1e-6:
                self._best_idle_um = self._idle_um
                self._best_len = len(self._log)
            self._no_gain = 0 if delta > 1e-6 else self._no_gain + 1
        else:
            self._no_gain += 1
        self._steps += 1
        self._last_reward = reward
        terminated = stop or (self._no_gain >= self.patience and self._rec.improving_count() == 0)
        truncated = self._steps >= self.max_steps
        info = {
            "idle_mm": self._idle_um / 1000.0,
            "idle_start_mm": self._start_idle_um / 1000.0,
            "idle_file_mm": self.idle_file_mm,
            "best_idle_mm": self._best_idle_um / 1000.0,
            "steps": self._steps,
            "layer": self._layer,
            "edit": decoded,
            "gain_mm": reward,
        }
        return self._obs(), reward, terminated, truncated, info

    def _obs(self) -> np.ndarray:
        o = self._obs_buf
        self._window_edits = self._rec.observe(o, self._layer, self.window, len(OBS_FIELDS))
        start = self._start_idle_um
        o[6:10] = (
            min(self._steps / self.max_steps, 1.0),
            min(0.5 * self._idle_um / start, 1.0) if start > 0 else 0.5,
            0.5 + 0.5 * math.tanh(self._last_reward / 10.0),
            min(self._no_gain / self.patience, 1.0) if self.patience > 0 else 1.0,
        )
        return o.copy()

    def _info(self, edit: int | None, gain_mm: float) -> dict[str, Any]:
        return {
            "idle_mm": self._idle_um / 1000.0,
            "idle_start_mm": self._start_idle_um / 1000.0,
            "idle_file_mm": self.idle_file_mm,
            "best_idle_mm": self._best_idle_um / 1000.0,
            "steps": self._steps,
            "layer": self._layer,
            "edit": None if edit is None else self.decode(edit),
            "gain_mm": gain_mm,
        }

    # ---- the best plan, pictures, copies ----------------------------------------------

    def best_program(self) -> _vesk.Program:
        """A new handle holding the plan of the least idle travel reached this episode."""
        h = self._pristine.copy()
        rec = self._pristine_rec.copy()
        for e in self._log[: self._best_len]:
            rec.apply(h, e)
        return h

    def write_best_gcode(self, path: str) -> float:
        """Writes `best_program()` as G-code to `path`; returns its idle travel in mm."""
        h = self.best_program()
        with open(path, "w", encoding="utf-8") as f:
            f.write(h.to_gcode())
        return idle_travel_mm(h)

    def render(self) -> np.ndarray | None:
        """The current layer's toolpaths by role, its bridged gaps in red, as an RGB array."""
        if self.render_mode != "rgb_array":
            return None
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.collections import LineCollection
        from matplotlib.figure import Figure

        from vesk.plot import draw_layer

        fig = Figure(figsize=(4, 4), dpi=80)
        FigureCanvasAgg(fig)
        ax = fig.add_subplot()
        ax.set_aspect("equal")
        ax.set_axis_off()
        if self._layers:
            layer = json.loads(self.program.to_json())["layers"][self._layer]
            _, box = draw_layer(ax, layer)
            gaps, prev = [], None
            for tp in layer["toolpaths"]:
                pts = tp["path"]["points"]
                if not pts:
                    continue
                if prev is not None:
                    gaps.append([(prev["x"] / 1000, prev["y"] / 1000), (pts[0]["x"] / 1000, pts[0]["y"] / 1000)])
                prev = pts[-1]
            if gaps:
                ax.add_collection(LineCollection(gaps, colors="#d62728", linewidths=0.6, zorder=4))
            if box is not None:
                x0, x1, y0, y1 = box
                ax.set_xlim(x0 - 1, x1 + 1)
                ax.set_ylim(y0 - 1, y1 + 1)
            ax.set_title(f"layer {self._layer}: idle {self._idle_um / 1000:.1f} mm", fontsize=8)
        fig.canvas.draw()
        rgba = np.asarray(fig.canvas.buffer_rgba())  # type: ignore[attr-defined]
        return np.ascontiguousarray(rgba[:, :, :3])

    def __getstate__(self) -> dict[str, Any]:
        # The native record and the handles do not pickle: the state is the pristine plan's
        # JSON and the episode's edits, replayed on load into the same record bit for bit.
        skip = {"program", "_pristine", "_pristine_rec", "_rec", "_obs_buf", "_mask_buf"}
        state = {k: v for k, v in self.__dict__.items() if k not in skip}
        state["_pristine_json"] = self._pristine.to_json()
        state["_resolution"] = self._pristine.resolution_um
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        state = dict(state)
        pristine = _vesk.Program.from_json(state.pop("_pristine_json"), state.pop("_resolution"))
        log = state["_log"]
        keep = {k: state[k] for k in ("_steps", "_no_gain", "_last_reward", "_layer", "_idle_um",
                                      "_best_idle_um", "_log", "_best_len")}
        spaces: dict[str, Any] = {k: state[k] for k in ("action_space", "observation_space") if k in state}
        self.__dict__.update(state)
        self._setup(pristine)
        for e in log:
            self._touched.add(self._rec.apply(self.program, e)[1])
        self.__dict__.update(keep)
        self.__dict__.update(spaces)
        self._obs()  # the window the last observation showed

    def __deepcopy__(self, memo: dict[int, Any]) -> "TravelEnv":
        new = TravelEnv.__new__(TravelEnv)
        memo[id(self)] = new
        new.__setstate__(copy.deepcopy(self.__getstate__(), memo))
        return new


if ENV_ID not in gym.registry:
    gym.register(id=ENV_ID, entry_point="vesk.env:TravelEnv")
