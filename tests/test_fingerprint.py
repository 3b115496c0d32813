import json
import random
import re

import pytest
from hypothesis import given, settings, strategies as st

import _vesk
from conftest import extrude, plan, travel

OFFSET_BASIS = "6c62272e07bb014262b821756295c58d"


def fp(p, r=200):
    return _vesk.material_fingerprint(p, r)


# Reference of the hash rules over the occupancy JSON: word-wise FNV-1a-64 per layer,
# FNV-1a-128 over the layer hashes.
def reference_fingerprint(occupancy_json):
    f = 0x6C62272E07BB014262B821756295C58D
    for layer in json.loads(occupancy_json)["layers"]:
        h = 0xCBF29CE484222325
        words = [layer["z_um"], layer["resolution_um"]] + [v for cell in layer["cells"] for v in cell]
        for v in words:
            h = ((h ^ (v % 2**64)) * 0x100000001B3) % 2**64
        f = ((f ^ h) * (2**88 + 315)) % 2**128
    return f"{f:032x}"


@pytest.mark.parametrize("program, expected", [
    (plan(), OFFSET_BASIS),
    (plan((200, [])), "cf9beef0c31a8cb670bf284cfb020dc0"),
    (plan((200, [travel([(0, 0), (5000, 0)])])), "cf9beef0c31a8cb670bf284cfb020dc0"),
    (plan((200, [extrude([(0, 0)], 0)])), "137b7a8a4f1a8d6b9d3d39d10bc7fd04"),
])
def test_known_fingerprints(program, expected):
    assert fp(program) == expected


def test_resolution():
    p = plan((200, [extrude([(0, 0), (3000, 1000)])]), (400, [extrude([(-500, 0)], 0)]))
    assert fp(p, 0) == fp(p, -5) == fp(p, 1) == fp(p, -(2**63))
    assert fp(p, 200) != fp(p, 100)
    for r in (-1, 0, 1, 200, 2**63 - 1):
        assert fp(plan(), r) == OFFSET_BASIS
    assert fp(p) == fp(p, 200)
    assert _vesk.material_fingerprint(program_json=p, resolution_um=100) == fp(p, 100)


def test_layer_structure_enters_the_fingerprint():
    base = [(200, [extrude([(0, 0), (1000, 0)])]), (400, [extrude([(0, 0), (1000, 0)])])]
    variants = [
        base[::-1],                                   # layer order
        [base[0], (401, base[1][1])],                 # a height
        base + [(600, [travel([(0, 0), (1, 1)])])],   # an extra empty layer
        [base[0], base[0], base[1]],                  # a repeated layer
    ]
    f = fp(plan(*base))
    assert all(fp(plan(*v)) != f for v in variants)


def test_result_is_32_hex_digits():
    p = plan((0, [extrude([(-10**12, 10**12), (-10**12 + 1, 10**12)], 1)]))
    assert re.fullmatch(r"[0-9a-f]{32}", fp(p))


@pytest.mark.parametrize("text, fragment", [
    ("{}", "layers"),
    ('{"layers": [{"z_um": 200.0, "toolpaths": []}]}', "z_um"),
    ("not json", ""),
])
def test_bad_plan_raises_with_prefix(text, fragment):
    with pytest.raises(ValueError) as e:
        fp(text)
    msg = str(e.value)
    assert msg.startswith("expected a LOW-LEVEL program JSON (layers of toolpaths, e.g. from "
                          "lower_to_json() or parse_gcode()); ")
    assert fragment in msg


def test_argument_errors():
    with pytest.raises(TypeError, match="resolution_um"):
        _vesk.material_fingerprint(plan(), 2.0)
    with pytest.raises(TypeError, match="program_json"):
        _vesk.material_fingerprint(b"{}")
    with pytest.raises(OverflowError):
        _vesk.material_fingerprint(plan(), 2**63)


coord = st.integers(-3000, 3000)
points = st.lists(st.tuples(coord, coord), min_size=0, max_size=4)
toolpath = st.one_of(
    st.builds(extrude, points, st.integers(-50, 900), st.sampled_from(["Perimeter", "Infill", "Skin", "Support"])),
    st.builds(travel, points),
)
layers = st.lists(st.tuples(st.integers(-400, 800), st.lists(toolpath, max_size=4)), max_size=3)
# Coarse enough that the Python reference stays quick; the clamp has its own test.
resolutions = st.sampled_from([50, 100, 200, 333])


@settings(max_examples=60, deadline=None)
@given(layers, resolutions)
def test_matches_reference_over_occupancy(ls, r):
    p = plan(*ls)
    assert fp(p, r) == reference_fingerprint(_vesk.occupancy(p, r))


@settings(max_examples=60, deadline=None)
@given(layers, resolutions, st.randoms(use_true_random=False))
def test_ignores_toolpath_order_direction_and_travels(ls, r, rnd):
    edited = []
    for z, tps in ls:
        tps = [t for t in tps if t["kind"] != "Travel"]
        tps = [dict(t, path={"points": t["path"]["points"][::-1]}) if rnd.random() < 0.5 else t for t in tps]
        tps.append(travel([(rnd.randint(-5000, 5000), rnd.randint(-5000, 5000)) for _ in range(3)]))
        rnd.shuffle(tps)
        edited.append((z, tps))
    assert fp(plan(*edited), r) == fp(plan(*ls), r)


def test_a_forged_plan_matches_the_fingerprint_but_not_the_cells():
    # The fingerprint is a content identity, not a security measure: the layer hash folds
    # whole words, so the last word of a layer can be solved for. Two dots on cell centres
    # (cells (-100, -100) and (i, j), j solved) give a real layer's fingerprint. Only the cell
    # comparisons tell the plans apart, and verify_batch (what vesk.batch runs) is one.
    r, prime, mask = 2, 0x100000001B3, 2**64 - 1
    real = plan((200, [extrude([(0, 0), (40, 8)], 8)]))
    cells = json.loads(_vesk.occupancy(real, r))["layers"][0]["cells"]
    target = 0xCBF29CE484222325
    for v in [200, r] + [w for c in cells for w in c]:
        target = ((target ^ (v & mask)) * prime) & mask
    before_last = (target * pow(prime, -1, 2**64)) & mask

    def fold(h, *words):
        for v in words:
            h = ((h ^ (v & mask)) * prime) & mask
        return h

    rnd = random.Random(1)
    while True:  # about one try in 4000 gives a j whose dot lies where doubles are exact
        i = rnd.randrange(1, 2**40)
        j = fold(0xCBF29CE484222325, 200, r, -100, -100, i) ^ before_last
        j = j - 2**64 if j >= 2**63 else j
        if abs(j) < 2**51 // r:
            break
    centre = r // 2
    forged = plan((200, [extrude([(-100 * r + centre, -100 * r + centre)], 0),
                         extrude([(i * r + centre, j * r + centre)], 0)]))
    assert json.loads(_vesk.occupancy(forged, r))["layers"][0]["cells"] == [[-100, -100], [i, j]]
    assert fp(forged, r) == fp(real, r)
    assert _vesk.Program.from_json(forged, r).same_material(_vesk.Program.from_json(real, r)) is True
    assert json.loads(_vesk.diff_programs(forged, real, r))["layers"][0]["only_in_a"] == 2
    assert _vesk.verify_batch([forged, real], real, r) == [False, True]
