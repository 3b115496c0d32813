import json
import math
import warnings

import pytest

gym = pytest.importorskip("gymnasium")
np = pytest.importorskip("numpy")

import _vesk
from conftest import DATA, extrude, plan, travel
from vesk.env import OBS_FIELDS, TravelEnv


def idle_um(plan_json):
    """Travel lengths plus the hops between consecutive non-empty toolpaths, per layer."""
    total = []
    for ly in json.loads(plan_json)["layers"]:
        prev = None
        for tp in ly["toolpaths"]:
            pts = [(p["x"], p["y"]) for p in tp["path"]["points"]]
            if tp["kind"] == "Travel":
                total += [math.hypot(b[0] - a[0], b[1] - a[1]) for a, b in zip(pts, pts[1:])]
            if not pts:
                continue
            if prev is not None:
                total.append(math.hypot(pts[0][0] - prev[0], pts[0][1] - prev[1]))
            prev = pts[-1]
    return math.fsum(total)


SQUARE = [(0, 0), (2000, 0), (2000, 2000), (0, 2000), (0, 0)]
SMALL = plan(
    (200, [extrude([(0, 0), (4000, 0)]), travel([(4000, 0), (9000, 9000)]),
           extrude([(5000, 0), (9000, 0)]), extrude([(9000, 2000), (5000, 2000)]),
           extrude([(x + 10000, y) for x, y in SQUARE])]),
    (400, []),
    (600, [extrude([(0, 0), (1000, 0)]), {"kind": {"Extrude": "Infill"},
                                           "path": {"points": []}, "width_um": 400},
           extrude([(3000, 0), (1000, 0)], role="Skin")]),
)


@pytest.fixture(scope="module")
def puzzle():
    return (DATA / "cura-2.3-puzzle.gcode").read_text()


def test_check_env_passes():
    from gymnasium.utils.env_checker import check_env
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        check_env(TravelEnv.from_json(SMALL, max_steps=50), skip_render_check=True)
        check_env(TravelEnv.from_json(SMALL, max_steps=50, action_mode="seed"), skip_render_check=True)


def test_action_list_and_spaces():
    env = TravelEnv.from_json(SMALL)
    # layer 0: 4 toolpaths once the travel is dropped -> 7 order edits + 3 seam moves;
    # layer 1 empty; layer 2: 3 toolpaths -> 5 order edits.
    assert env.action_count == 7 + 3 + 5
    assert env.action_space.n == env.action_count
    assert env.observation_space.shape == (len(OBS_FIELDS),)
    assert env.action_masks().all()
    assert env.decode(0) == {"ReversePath": {"layer": 0, "toolpath": 0}}
    assert env.decode(1) == {"SwapToolpaths": {"layer": 0, "a": 0, "b": 1}}
    assert env.decode(7) == {"RelocateSeam": {"layer": 0, "toolpath": 3, "vertex": 1}}
    assert env.decode(10) == {"ReversePath": {"layer": 2, "toolpath": 0}}
    with pytest.raises(ValueError):
        env.decode(env.action_count)
    assert TravelEnv.from_json(SMALL, keep_travels=True).action_count == 9 + 3 + 5
    with pytest.raises(ValueError, match="action_mode"):
        TravelEnv.from_json(SMALL, action_mode="nope")


def test_reward_is_the_idle_decrease_and_gain_predicts_it():
    env = TravelEnv.from_json(SMALL)
    _, info = env.reset(seed=0)
    assert info["idle_mm"] == pytest.approx(idle_um(env.program.to_json()) / 1000)
    # Reversing the third bead of layer 0 (index 2 once the travel is dropped).
    a = 2 * 2
    g = env.gain(a)
    before = env.idle_distance_mm()
    _, r, *_ = env.step(a)
    assert r == pytest.approx(g) and r == pytest.approx(before - env.idle_distance_mm())
    h = math.hypot
    assert r == pytest.approx((2000 + h(5000, 2000) - h(4000, 2000) - h(1000, 2000)) / 1000)
    assert env.idle_distance_mm() == pytest.approx(idle_um(env.program.to_json()) / 1000)


@pytest.mark.parametrize("keep_travels", [False, True])
def test_long_random_episode_keeps_material_and_record(puzzle, keep_travels):
    env = TravelEnv.from_gcode(puzzle, max_steps=3000, keep_travels=keep_travels)
    ref = _vesk.Program.from_gcode(puzzle).fingerprint()
    env.reset(seed=3)
    rng = np.random.default_rng(3)
    for step in range(3000):
        _, _, terminated, truncated, info = env.step(int(rng.integers(env.action_count)))
        assert env.program.fingerprint() == ref
        if step % 500 == 0:
            assert info["idle_mm"] == pytest.approx(idle_um(env.program.to_json()) / 1000, rel=1e-9)
        if truncated:
            break
    assert info["violations"] == 0
    assert env.idle_distance_mm() == pytest.approx(idle_um(env.program.to_json()) / 1000, rel=1e-12)
    assert _vesk.diff_gcode(puzzle, env.program.to_gcode()).count('"identical": true') == 1


def test_seeded_episodes_are_reproducible(puzzle):
    def run(seed):
        env = TravelEnv.from_gcode(puzzle, max_steps=300)
        obs, _ = env.reset(seed=seed)
        trace = [obs.tobytes()]
        for _ in range(300):
            obs, r, te, tr, _ = env.step(env.action_space.sample())
            trace.append((obs.tobytes(), r))
            if te or tr:
                break
        return trace, env.program.to_json()

    assert run(7) == run(7)
    assert run(7) != run(8)


def test_reset_restores_the_plan():
    env = TravelEnv.from_json(SMALL)
    env.reset(seed=0)
    start = env.program.to_json()
    for a in range(env.action_count):
        env.step(a)
    assert env.program.to_json() != start
    env.reset()
    assert env.program.to_json() == start


def test_episodes_after_reset_match_a_fresh_environment(puzzle):
    # Resets start from copies of one record; an edit must never reach the shared original.
    env = TravelEnv.from_gcode(puzzle, max_steps=400, patience=1)
    rng = np.random.default_rng(11)
    for _ in range(3):
        env.reset(seed=1)
        for _ in range(400):
            *_, terminated, truncated, _ = env.step(int(rng.integers(env.action_count)))
            if terminated or truncated:
                break
    fresh = TravelEnv.from_gcode(puzzle, max_steps=400, patience=1)
    obs, _ = env.reset(seed=5)
    want, _ = fresh.reset(seed=5)
    assert obs.tobytes() == want.tobytes()
    assert env.program.to_json() == fresh.program.to_json()
    for a in rng.integers(env.action_count, size=300):
        got = env.step(int(a))
        exp = fresh.step(int(a))
        assert got[0].tobytes() == exp[0].tobytes() and got[1:4] == exp[1:4]
        # The kept per-layer scan answers as a scan of every layer afresh.
        assert env._any_gain() == any(ly.any_gain() for ly in env._layers)


def test_terminates_when_no_edit_improves():
    chain = (200, [extrude([(0, 0), (1000, 0)]), extrude([(1000, 0), (2000, 0)])])
    ring = (400, [extrude(SQUARE)])
    env = TravelEnv.from_json(plan(chain, ring), patience=3, max_steps=100)
    env.reset(seed=0)
    # The chain is already optimal and a lone ring has no gaps: after `patience` steps
    # without gain the scan finds no better edit and the episode ends.
    seam = env.layer_actions(1)[-1]
    assert [env.step(seam)[2] for _ in range(3)] == [False, False, True]
    env.reset(seed=0)
    env.step(0)  # reversing the first bead opens a gap: the scan finds the way back
    assert not any(env.step(seam)[2] for _ in range(5))


def test_empty_plan():
    env = TravelEnv.from_json(plan())
    obs, _ = env.reset(seed=0)
    assert env.action_count == 0 and obs.shape == (len(OBS_FIELDS),)
    _, r, terminated, _, _ = env.step(0)
    assert r == 0.0 and terminated
