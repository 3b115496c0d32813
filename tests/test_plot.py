import io
import json

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import _vesk
from conftest import extrude, plan, travel
from vesk_pkg import PKG  # noqa: F401  (puts this tree's package on the path)

import matplotlib.image as mpimg
from matplotlib.colors import to_rgba

from vesk import plot as vplot

A = plan((200, [extrude([(0, 0), (4000, 0)]), travel([(4000, 0), (0, 2000)])]),
         (400, [extrude([(0, 0), (0, 3000)], role="Infill")]))
B = plan((200, [extrude([(1000, 0), (5000, 0)])]), (600, [extrude([(0, 0), (2000, 2000)], role="Skin")]))


def render(fig):
    buf = io.BytesIO()
    fig.savefig(buf, format="png")
    buf.seek(0)
    return mpimg.imread(buf, format="png")


def axes_pixels(fig, image, ax):
    """The part of the rendered image inside one axes' frame."""
    box = ax.get_window_extent()
    h = image.shape[0]
    top, bottom = int(np.ceil(h - box.y1)) + 1, int(np.floor(h - box.y0)) - 1
    return image[top:bottom, int(np.ceil(box.x0)) + 1:int(np.floor(box.x1)) - 1]


def colour_present(pixels, colour):
    rgb = np.array(to_rgba(colour)[:3])
    return int(np.all(np.abs(pixels[..., :3] - rgb) < 1.5 / 255, axis=-1).sum())


def tinted(pixels, colour):
    """Pixels of an antialiased line: nearer to `colour` than to any other role colour or white."""
    palette = [to_rgba(c)[:3] for c in vplot.ROLE_COLOURS.values()] + [(1.0, 1.0, 1.0), (0.0, 0.0, 0.0)]
    target = palette.index(to_rgba(colour)[:3])
    d = np.stack([np.linalg.norm(pixels[..., :3] - np.array(c), axis=-1) for c in palette])
    return int(((d.argmin(axis=0) == target) & (d[target] < 0.35)).sum())


def test_diff_picture_has_its_size_and_the_three_colours_inside_the_axes():
    panels = vplot.diff_panels(A, B, [200], 200)
    assert (panels[0].only_in_a, panels[0].only_in_b) != (0, 0) and panels[0].shared
    fig = vplot.diff_figure(panels, 200, size=(6, 4), dpi=100)
    image = render(fig)
    assert image.shape[:2] == (400, 600)
    inside = axes_pixels(fig, image, fig.axes[0])
    counts = [colour_present(inside, c) for c in vplot.DIFF_COLOURS]
    assert all(n > 50 for n in counts), counts
    # Area in pixels follows the cell counts: 1 mm of bead each side that is not shared.
    p = panels[0]
    assert abs(counts[0] / counts[1] - p.only_in_a / p.only_in_b) < 0.1


def test_small_multiples_share_one_window():
    zs = [200, 400, 600]
    panels = vplot.diff_panels(A, B, zs, 200)
    assert [p.z_um for p in panels] == zs
    assert (panels[1].only_in_b, panels[2].only_in_a) == (0, 0)
    fig = vplot.diff_figure(panels, 200)
    visible = [ax for ax in fig.axes if ax.get_visible()]
    assert len(visible) == 3
    assert len({ax.get_xlim() for ax in visible}) == 1 and len({ax.get_ylim() for ax in visible}) == 1
    x0, x1 = visible[0].get_xlim()
    cells = [p for p in panels if p.codes.size]
    assert x0 == min(p.min_i for p in cells) * 0.2
    assert x1 == pytest.approx(max(p.min_i + p.codes.shape[1] for p in cells) * 0.2)


def test_empty_heights_are_drawn_as_empty_panels():
    empty = plan((200, [travel([(0, 0), (1000, 0)])]))
    panels = vplot.diff_panels(empty, empty, [200], 200)
    assert panels[0].codes.shape == (0, 0)
    render(vplot.diff_figure(panels, 200))


def test_layer_picture_draws_each_role_in_its_colour():
    fig = vplot.layers_figure(json.loads(A), [0, 1], title="t", size=(6, 3), dpi=100)
    image = render(fig)
    assert image.shape[:2] == (300, 600)
    ax0, ax1 = [ax for ax in fig.axes if ax.get_visible()]
    assert tinted(axes_pixels(fig, image, ax0), vplot.ROLE_COLOURS["Perimeter"]) > 20
    assert tinted(axes_pixels(fig, image, ax1), vplot.ROLE_COLOURS["Infill"]) > 20
    assert tinted(axes_pixels(fig, image, ax1), vplot.ROLE_COLOURS["Perimeter"]) == 0
    with pytest.raises(IndexError):
        vplot.layers_figure(json.loads(A), [2])


@pytest.mark.parametrize("n,limit,expected", [(5, 9, [0, 1, 2, 3, 4]), (10, 4, [0, 3, 6, 9]), (10, 1, [0]), (0, 3, [])])
def test_pick_spreads_evenly_and_keeps_the_ends(n, limit, expected):
    assert vplot.pick(list(range(n)), limit) == expected


points = st.lists(st.tuples(st.integers(-3000, 3000), st.integers(-3000, 3000)), min_size=1, max_size=4)
layers = st.lists(
    st.tuples(st.sampled_from([200, 400]), st.lists(st.tuples(points, st.integers(0, 800)), max_size=3)),
    max_size=3,
)


@settings(max_examples=40, deadline=None)
@given(layers, layers, st.sampled_from([100, 200, 333]))
def test_panel_counts_equal_the_diff_report(a_layers, b_layers, r):
    a = plan(*[(z, [extrude(p, w) for p, w in tps]) for z, tps in a_layers])
    b = plan(*[(z, [extrude(p, w) for p, w in tps]) for z, tps in b_layers])
    report = json.loads(_vesk.diff_programs(a, b, r))
    zs = [d["z_um"] for d in report["layers"]]
    panels = vplot.diff_panels(a, b, zs, r)
    got = [{"z_um": p.z_um, "only_in_a": p.only_in_a, "only_in_b": p.only_in_b, "shared": p.shared} for p in panels]
    assert got == report["layers"]
