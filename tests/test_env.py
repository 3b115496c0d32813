import copy
import json
import math
import pickle
import warnings

import pytest

gym = pytest.importorskip("gymnasium")
np = pytest.importorskip("numpy")

import _vesk
from conftest import DATA, extrude, plan, travel
from vesk import _native
from vesk.env import ENV_ID, OBS_FIELDS, SLOT_FIELDS, TravelEnv, idle_travel_mm

hyp = pytest.importorskip("hypothesis")
from hypothesis import given, settings, strategies as st  # noqa: E402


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


def brute_gains(env):
    """Each edit's gain by applying it to a copy of the plan and measuring afresh (mm)."""
    base = idle_um(env.program.to_json())
    out = []
    for a in range(env.action_count):
        h = env.program.copy()
        h.apply(json.dumps(env.decode(a)))
        out.append((base - idle_um(h.to_json())) / 1000)
    return np.array(out)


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
N_SMALL = 7 + 3 + 5  # layer 0: 4 toolpaths, one 5-point ring; layer 2: 3 toolpaths


@pytest.fixture(scope="module")
def puzzle():
    return (DATA / "cura-2.3-puzzle.gcode").read_text()


def test_check_env_passes_without_warnings():
    from gymnasium.utils.env_checker import check_env
    for mode in ("index", "factored", "window"):
        for mask in ("legal", "improving"):
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                env = gym.make(ENV_ID, plan_json=SMALL, max_steps=50, action_mode=mode, mask=mask,
                               render_mode="rgb_array")
                check_env(env.unwrapped)


def test_registered_id_and_render():
    env = gym.make(ENV_ID, plan_json=SMALL, render_mode="rgb_array")
    obs, _ = env.reset(seed=0)
    assert env.observation_space.contains(obs)
    img = env.render()
    assert img.dtype == np.uint8 and img.ndim == 3 and img.shape[2] == 3 and img.std() > 0
    with pytest.raises(ValueError, match="exactly one"):
        TravelEnv()


def test_edit_list_is_the_cores_enumeration_restricted():
    for keep in (False, True):
        env = TravelEnv.from_json(SMALL, keep_travels=keep)
        want = [a for a in json.loads(env.program.legal_actions())
                if next(iter(a)) in ("ReversePath", "SwapToolpaths", "RelocateSeam")]
        assert [env.decode(a) for a in range(env.action_count)] == want
    env = TravelEnv.from_json(SMALL)
    assert env.action_count == N_SMALL
    assert env.action_space.n == N_SMALL + 1 and env.stop_action == N_SMALL
    assert env.observation_space.shape == (len(OBS_FIELDS) + env.window * len(SLOT_FIELDS),)
    assert list(env.layer_actions(0)) == list(range(10)) and list(env.layer_actions(1)) == []
    with pytest.raises(ValueError):
        env.decode(env.action_count)
    with pytest.raises(ValueError, match="action_mode"):
        TravelEnv.from_json(SMALL, action_mode="seed")
    with pytest.raises(ValueError, match="mask"):
        TravelEnv.from_json(SMALL, mask="some")


def test_reward_is_the_idle_decrease_and_gain_predicts_it():
    env = TravelEnv.from_json(SMALL)
    _, info = env.reset(seed=0)
    assert info["idle_mm"] == pytest.approx(idle_um(env.program.to_json()) / 1000)
    a = 2 * 2  # reversing the third bead of layer 0 (index 2 once the travel is dropped)
    g = env.gain(a)
    before = env.idle_distance_mm()
    _, r, _, _, info = env.step(a)
    assert r == pytest.approx(g) and r == pytest.approx(before - env.idle_distance_mm())
    h = math.hypot
    assert r == pytest.approx((2000 + h(5000, 2000) - h(4000, 2000) - h(1000, 2000)) / 1000)
    assert info["edit"] == {"ReversePath": {"layer": 0, "toolpath": 2}} and info["gain_mm"] == r
    assert env.idle_distance_mm() == pytest.approx(idle_um(env.program.to_json()) / 1000)


def test_accounting():
    env = TravelEnv.from_json(SMALL)
    _, info = env.reset(seed=0)
    assert info["idle_file_mm"] == pytest.approx(idle_um(SMALL) / 1000)
    assert info["idle_start_mm"] == pytest.approx(idle_travel_mm(env.program))
    assert info["idle_file_mm"] > info["idle_start_mm"]  # the dropped travel
    # The worst reversal or swap (each its own inverse).
    order = [a for a in range(env.action_count) if next(iter(env.decode(a))) != "RelocateSeam"]
    worse = order[int(np.argmin(env.gains()[order]))]
    _, _, _, _, info = env.step(worse)
    assert info["idle_mm"] > info["idle_start_mm"] == info["best_idle_mm"]
    env.step(worse)  # undoes it
    _, r, _, _, info = env.step(env.best_edits(1)[0])
    assert r > 0 and info["best_idle_mm"] == pytest.approx(info["idle_mm"])
    # The best plan survives later worse steps.
    env.step(int(np.argmin(env.gains())))
    got = env.best_program()
    assert idle_travel_mm(got) == pytest.approx(info["best_idle_mm"])
    assert got.fingerprint() == env._reference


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
            assert env.best_edits(env.window) == expected_best(env, env.window)
            # The handle's own action index stays right without recounting every layer.
            assert env.program.action_count() == _vesk.Program.from_json(env.program.to_json()).action_count()
            assert info["idle_mm"] == pytest.approx(idle_um(env.program.to_json()) / 1000, rel=1e-9)
            fresh = _native.travel_moves(env.program)
            want = np.array([fresh.gain_um(i) for i in range(fresh.count())]) / 1000
            np.testing.assert_allclose(env.gains(), want, atol=1e-6)
            assert env.improving_count() == fresh.improving_count()
        if truncated:
            break
    assert env.idle_distance_mm() == pytest.approx(idle_um(env.program.to_json()) / 1000, rel=1e-12)
    assert _vesk.diff_gcode(puzzle, env.program.to_gcode()).count('"identical": true') == 1


@settings(max_examples=40, deadline=None)
@given(st.lists(st.integers(0, 10**6), min_size=1, max_size=40), st.booleans())
def test_gains_and_masks_follow_every_edit(seq, keep):
    # After any sequence of edits every kept gain equals the edit applied to a copy and
    # measured afresh, and the improving mask is exactly the edits of positive gain.
    env = TravelEnv.from_json(SMALL, keep_travels=keep, mask="improving")
    env.reset(seed=0)
    for a in seq:
        env.step(a % env.action_count)
    gains = brute_gains(env)
    np.testing.assert_allclose(env.gains(), gains, atol=1e-9)
    m = env.action_masks()
    assert m[-1] and (m[:-1] == (gains > 1e-9)).all()
    assert env.improving_count() == int((gains > 1e-9).sum())
    assert TravelEnv.from_json(SMALL, keep_travels=keep).action_masks().all()
    assert env.best_edits(env.window) == expected_best(env, env.window)
    assert env.best_edits(3) == expected_best(env, 3)


def expected_best(env, k):
    """Improving edits by gain then index, of each ring only its best seam move."""
    g = env.gains()
    cands, rings = [], {}
    for a in range(env.action_count):
        if g[a] <= 1e-9:
            continue
        kind, f = next(iter(env.decode(a).items()))
        if kind == "RelocateSeam":
            key = (f["layer"], f["toolpath"])
            if key not in rings or g[a] > g[rings[key]]:
                rings[key] = a
        else:
            cands.append(a)
    cands += rings.values()
    return sorted(cands, key=lambda a: (-g[a], a))[:k]


def test_factored_space_and_its_masks(puzzle):
    env = TravelEnv.from_gcode(puzzle, action_mode="factored", mask="improving", max_steps=500)
    flat = TravelEnv.from_gcode(puzzle, max_steps=500, mask="improving")
    space = env.action_space
    assert isinstance(space, gym.spaces.MultiDiscrete) and space.nvec[0] == env.layer_count
    assert space.nvec[1] == 4
    env.reset(seed=0)
    flat.reset(seed=0)
    rng = np.random.default_rng(0)
    for _ in range(200):
        # Every edit is named by exactly one (layer, kind, index) and decodes to itself.
        e = int(rng.integers(env.action_count))
        layer, kind, tp, v = env._rec.move(e)
        lo = env.layer_actions(layer).start
        n_order = max(2 * env._rec.layer_info(layer)[1] - 1, 0)
        index = (e - lo) // 2 if kind < 2 else e - lo - n_order
        assert env.edit_of([layer, kind, index]) == e
        env.step(np.array([layer, kind, index]))
        flat.step(e)
        m = env.action_masks()
        nl, nk = space.nvec[0], space.nvec[1]
        want = flat.action_masks()[:-1]
        # Per-dimension masks are the unions over the improving edits.
        layers = [bool(want[r.start:r.stop].any()) for r in map(env.layer_actions, range(nl))]
        kinds = {env._rec.move(int(x))[1] for x in np.flatnonzero(want)}
        if any(layers):
            assert m[:nl].tolist() == layers
            assert m[nl:nl + 3].tolist() == [k in kinds for k in range(3)]
        assert m[nl + 3]  # stop
        assert len(m) == space.nvec.sum()
    assert env.program.to_json() == flat.program.to_json()
    assert env.edit_of([0, 0, space.nvec[2] - 1]) is None or env.layer_count == 0
    # A combination that names no edit is a no-op step.
    before = env.program.to_json()
    _, r, _, _, info = env.step(np.array([0, 1, space.nvec[2] - 1]))
    assert (r, info["edit"]) == (0.0, None) and env.program.to_json() == before


def test_window_mode_takes_the_best_edits(puzzle):
    env = TravelEnv.from_gcode(puzzle, action_mode="window", window=4)
    obs, _ = env.reset(seed=0)
    best = env.best_edits(4)
    slots = obs[len(OBS_FIELDS):].reshape(4, len(SLOT_FIELDS))
    assert slots[:, 0].tolist() == [1.0] * len(best) + [0.0] * (4 - len(best))
    assert (np.diff(slots[:, 1]) <= 0).all()  # best first
    g0 = env.gain(best[0])
    _, r, _, _, info = env.step(0)
    assert r == pytest.approx(g0) and r > 0
    assert env.action_masks()[-1]
    _, _, terminated, _, _ = env.step(env.stop_action)
    assert terminated


def test_stop_and_termination():
    chain = (200, [extrude([(0, 0), (1000, 0)]), extrude([(1000, 0), (2000, 0)])])
    ring = (400, [extrude(SQUARE)])
    env = TravelEnv.from_json(plan(chain, ring), patience=3, max_steps=100)
    env.reset(seed=0)
    # The chain is already optimal and a lone ring has no gaps: after `patience` steps
    # without gain no edit would shorten the idle travel and the episode ends.
    seam = env.layer_actions(1)[-1]
    assert [env.step(seam)[2] for _ in range(3)] == [False, False, True]
    env.reset(seed=0)
    env.step(0)  # reversing the first bead opens a gap: an edit would close it again
    assert not any(env.step(seam)[2] for _ in range(5))
    assert env.step(env.stop_action)[2]


def test_reset_restores_plan_and_record(puzzle):
    env = TravelEnv.from_gcode(puzzle, max_steps=400, patience=1)
    fresh = TravelEnv.from_gcode(puzzle, max_steps=400, patience=1)
    rng = np.random.default_rng(11)
    for _ in range(3):
        env.reset(seed=1)
        for _ in range(400):
            *_, terminated, truncated, _ = env.step(int(rng.integers(env.action_count)))
            if terminated or truncated:
                break
    obs, _ = env.reset(seed=5)
    want, _ = fresh.reset(seed=5)
    assert obs.tobytes() == want.tobytes()
    assert env.program.to_json() == fresh.program.to_json()
    assert env.program.fingerprint() == fresh.program.fingerprint()
    for a in rng.integers(env.action_count, size=300):
        got = env.step(int(a))
        exp = fresh.step(int(a))
        assert got[0].tobytes() == exp[0].tobytes() and got[1:4] == exp[1:4]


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


@pytest.mark.parametrize("how", ["deepcopy", "pickle"])
def test_copies_continue_the_same_episode(puzzle, how):
    env = TravelEnv.from_gcode(puzzle, max_steps=1000, action_mode="window")
    env.reset(seed=2)
    for _ in range(30):
        env.step(int(env.action_space.sample()))
    twin = copy.deepcopy(env) if how == "deepcopy" else pickle.loads(pickle.dumps(env))
    assert twin.program is not env.program
    assert twin.program.to_json() == env.program.to_json()
    for _ in range(50):
        a = env.action_space.sample()
        assert twin.action_space.sample() == a  # the spaces' generators were copied too
        got, exp = twin.step(a), env.step(a)
        assert got[0].tobytes() == exp[0].tobytes() and got[1:] == exp[1:]
    # The copies are independent: a reset of one leaves the other's plan.
    twin.reset(seed=0)
    assert twin.program.to_json() != env.program.to_json()


def test_write_best_gcode(tmp_path):
    env = TravelEnv.from_json(SMALL)
    env.reset(seed=0)
    while env.improving_count():
        env.step(env.best_edits(1)[0])
    out = tmp_path / "best.gcode"
    got = env.write_best_gcode(str(out))
    assert got == pytest.approx(env.idle_distance_mm())
    assert json.loads(_vesk.diff_gcode(env._pristine.to_gcode(), out.read_text()))["identical"]


def test_empty_plan():
    env = TravelEnv.from_json(plan())
    obs, _ = env.reset(seed=0)
    assert env.action_count == 0 and env.observation_space.contains(obs)
    _, r, terminated, _, _ = env.step(env.stop_action)
    assert r == 0.0 and terminated


@pytest.mark.parametrize("mode", ["index", "factored", "window"])
def test_stable_baselines_checker_has_nothing_to_say(mode):
    sb3 = pytest.importorskip("stable_baselines3.common.env_checker")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        sb3.check_env(TravelEnv.from_json(SMALL, max_steps=50, action_mode=mode, mask="improving"))


def test_native_record_refuses_bad_arguments():
    h = _vesk.Program.from_json(SMALL)
    rec = _native.travel_moves(h)
    n = rec.count()
    other = _vesk.Program.from_json(plan((200, [extrude(SQUARE)])))
    cases = [
        (lambda: rec.apply(h, n), IndexError),
        (lambda: rec.apply(h, -1), ValueError),
        (lambda: rec.apply("plan", 0), TypeError),
        (lambda: rec.apply(other, 0), ValueError),  # a plan of another layer count
        (lambda: rec.move(n), IndexError),
        (lambda: rec.gain_um(1.5), TypeError),
        (lambda: rec.layer_info(3), IndexError),
        (lambda: rec.fill_mask(np.zeros(n - 1, np.uint8), True), ValueError),
        (lambda: rec.fill_mask(bytes(n), True), BufferError),
        (lambda: rec.observe(np.zeros(8, np.float32), 0, 8, 10), ValueError),
        (lambda: rec.restore(h, h, rec, []), ValueError),
        (lambda: rec.restore(h, other, rec, []), ValueError),
        (lambda: rec.restore(h, h.copy(), _native.travel_moves(_vesk.Program.from_json(plan((1, []), (2, []), (3, [])))), []), ValueError),
        (lambda: rec.count(1), TypeError),
    ]
    for call, err in cases:
        with pytest.raises(err):
            call()
    with pytest.raises(TypeError):
        _native.travel_moves("plan")
    assert h.to_json() == _vesk.Program.from_json(SMALL).to_json()  # nothing was applied
