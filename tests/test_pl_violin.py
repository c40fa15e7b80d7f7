"""Violins: the binned kernel density against the exact one, and the drawn figure
against what seaborn's violinplot draws from the same cells."""

from __future__ import annotations

import matplotlib.figure
import numpy as np
import pandas as pd
import pytest
import seaborn as sns
from matplotlib.collections import LineCollection, PathCollection, PolyCollection
from matplotlib.colors import to_rgba
from scipy.stats import gaussian_kde

import tulvek.pl as pl

# The binned density is within 0.21 (d/h)^2 of its peak of the exact one, with the
# node spacing d at most h/20: about 5e-4. The tests allow twice that.
TOLERANCE = 1e-3


def expression(n, detected, rng):
    """Normalised log expression as cells have it: zeros, then a skewed bulk."""
    return np.where(rng.random(n) < detected, np.log1p(rng.gamma(2.0, 2.0, n)), 0.0)


RNG = np.random.default_rng(3)
SAMPLES = {
    "sparse-200k-cells": (expression(200_000, 0.3, RNG), "scott"),
    "normal": (RNG.normal(2.0, 0.5, 5000), "scott"),
    "bimodal": (np.concatenate([RNG.normal(0, 0.2, 3000), RNG.normal(3, 0.5, 1000)]), "scott"),
    "heavy-tail": (RNG.lognormal(0.0, 2.0, 20_000), "scott"),
    "far-outlier": (np.append(RNG.normal(0, 0.01, 100_000), 1e4), "scott"),
    "silverman": (expression(20_000, 0.6, RNG), "silverman"),
    "scalar-factor": (expression(20_000, 0.6, RNG), 0.3),
    "callable": (expression(5000, 0.6, RNG), lambda kde: 0.5 * kde.scotts_factor()),
    "three-values": (np.array([0.0, 1.0, 5.0]), "scott"),
    "tiny-bandwidth-exact": (RNG.normal(0, 1, 2000), 1e-4),  # too many nodes: exact path
}


@pytest.mark.parametrize("values, bw", [pytest.param(*case, id=name) for name, case in SAMPLES.items()])
def test_density_matches_the_exact_kernel_density(values, bw):
    support, density = pl._violin_density(values, bw=bw)
    np.testing.assert_array_equal(support, np.linspace(values.min(), values.max(), 100))
    exact = gaussian_kde(values, bw_method=bw)(support)
    assert np.abs(density - exact).max() <= TOLERANCE * exact.max()
    assert (density >= 0).all()


@pytest.mark.parametrize("values, bw", [
    pytest.param([], "scott", id="no-value"),
    pytest.param([1.5], "scott", id="one-value"),
    pytest.param([2.0] * 50, "scott", id="no-spread"),
    pytest.param([0.0, 1.0, 2.0], 0.0, id="zero-bandwidth"),
])
def test_no_outline_where_no_density_can_be_drawn(values, bw):
    assert pl._violin_density(values, bw=bw) is None


def test_an_unknown_bandwidth_rule_is_scipys_error():
    with pytest.raises(ValueError, match="bw_method"):
        pl._violin_density([0.0, 1.0, 2.0], bw="wide")


# ----------------------------------------------------------------- the drawn figure

def marks(ax):
    """What a reader sees of the violins: outlines with their colours; every line and
    marker (inner marks, lines of groups without spread); sticks and points; the
    axis limits."""
    outlines = [(c.get_paths()[0].vertices.copy(), to_rgba(c.get_facecolor()[0]), to_rgba(c.get_edgecolor()[0]),
                 float(c.get_linewidth()[0])) for c in ax.collections if isinstance(c, PolyCollection)]
    lines = [(line.get_xydata().astype(float), (to_rgba(line.get_color()), line.get_linewidth(), line.get_marker(),
              line.get_markersize(), line.get_markeredgewidth(), to_rgba(line.get_markeredgecolor())))
             for line in ax.lines]
    sticks = [np.concatenate(c.get_segments()) for c in ax.collections if isinstance(c, LineCollection)]
    points = [c.get_offsets().astype(float) for c in ax.collections if isinstance(c, PathCollection)]
    return outlines, lines, sticks, points, ax.get_xlim(), ax.get_ylim()


@pytest.fixture
def first_panel(monkeypatch):
    """The marks of the first panel of every figure saved during the test."""
    seen = []
    original = matplotlib.figure.Figure.savefig

    def recorder(self, *args, **kwargs):
        seen.append(marks(self.axes[0]))
        return original(self, *args, **kwargs)

    monkeypatch.setattr(matplotlib.figure.Figure, "savefig", recorder)
    return seen


def cells(n=6000, seed=5):
    """Cells of three groups; C expresses more, D has no spread, E has one cell; a few
    values are missing or infinite."""
    rng = np.random.default_rng(seed)
    groups = rng.choice(["B", "A", "C"], size=n, p=[0.5, 0.3, 0.2])
    values = expression(n, 0.3, rng)
    values[groups == "C"] = expression(int((groups == "C").sum()), 0.8, rng)
    values[:5] = [np.nan, np.inf, -np.inf, np.nan, np.nan]
    table = pd.DataFrame({"GENE": values, "Group": groups})
    extra = pd.DataFrame({"GENE": [0.0] * 40 + [2.5], "Group": ["D"] * 40 + ["E"]})
    return pd.concat([table, extra], ignore_index=True)


def seaborn_marks(table, inner):
    """seaborn's own violins of the same cells, with the settings plot_violin keeps."""
    levels = ["A", "B", "C", "D", "E"]
    colors = sns.color_palette("tab10", len(levels))
    fig = matplotlib.figure.Figure()
    ax = fig.subplots()
    finite = table[np.isfinite(table["GENE"])]
    sns.violinplot(x=finite["Group"], y=finite["GENE"], hue=finite["Group"], order=levels, hue_order=levels,
                   palette=colors, density_norm="width", inner=inner, width=0.9, linewidth=0.3,
                   bw_method="scott", cut=0, legend=False, ax=ax)
    return marks(ax)


@pytest.mark.parametrize("inner", ["box", "quart", "stick", "point", None])
def test_violins_are_drawn_as_seaborn_draws_them(first_panel, inner):
    table = cells(n=400 if inner in ("stick", "point") else 6000)
    pl.plot_violin(table, genes_lst=["GENE"], group_col="Group", inner=inner)
    (outlines, lines, sticks, points, xlim, ylim), theirs = first_panel[0], seaborn_marks(table, inner)
    their_outlines, their_lines, their_sticks, their_points, their_xlim, their_ylim = theirs
    off = TOLERANCE * 0.45 * 2  # outlines may differ by this much of the full width

    assert len(outlines) == len(their_outlines) == 3  # D and E have no spread: lines
    for (path, face, edge, width), (their_path, their_face, their_edge, their_width) in zip(outlines, their_outlines):
        np.testing.assert_allclose(path[:, 1], their_path[:, 1], rtol=1e-12)
        assert np.abs(path[:, 0] - their_path[:, 0]).max() <= off
        np.testing.assert_allclose(face, their_face, atol=1e-12)
        np.testing.assert_allclose(edge, their_edge, atol=1e-12)
        assert width == their_width
    assert len(lines) == len(their_lines)
    for (xy, look), (their_xy, their_look) in zip(lines, their_lines):
        np.testing.assert_allclose(xy, their_xy, atol=off)
        assert look[2] == their_look[2]  # marker
        np.testing.assert_allclose(np.hstack([look[0], look[1], look[3:5], look[5]]),
                                   np.hstack([their_look[0], their_look[1], their_look[3:5], their_look[5]]))
    assert len(sticks) == len(their_sticks) and len(points) == len(their_points)
    for ours, their in zip(sticks + points, their_sticks + their_points):
        np.testing.assert_allclose(ours, their, atol=off)
    assert xlim == their_xlim
    np.testing.assert_allclose(ylim, their_ylim, rtol=1e-9)


def half_widths(outlines):
    return [np.abs(path[:, 0] - round(path[:, 0].mean())).max() for path, *_ in outlines]


@pytest.mark.parametrize("scale", ["width", "area", "count"])
def test_scale_sets_the_violin_widths_across_a_panel(first_panel, scale):
    table = cells()
    pl.plot_violin(table, genes_lst=["GENE"], group_col="Group", scale=scale, width=0.8)
    finite = table[np.isfinite(table["GENE"])]
    groups = ["A", "B", "C"]
    peaks = np.array([pl._violin_density(finite.loc[finite["Group"] == g, "GENE"].to_numpy())[1].max()
                      for g in groups])
    counts = np.array([(finite["Group"] == g).sum() for g in ["A", "B", "C", "D", "E"]])
    expected = {"width": np.ones(3), "area": peaks / peaks.max(), "count": counts[:3] / counts.max()}[scale]
    np.testing.assert_allclose(half_widths(first_panel[0][0]), 0.4 * expected, rtol=1e-9)


@pytest.mark.parametrize("options, message", [
    pytest.param({"inner": "boxes"}, None, id="inner-by-prefix"),
    pytest.param({"inner": "violin"}, r"The value for `inner` must be one of \['box', 'quart', 'stick', 'point', "
                  r"None\], but 'violin' was passed\.", id="inner-unknown"),
    pytest.param({"scale": "height"}, r"The value for `density_norm` must be one of \['area', 'count', 'width'\], "
                 r"but 'height' was passed\.", id="scale-unknown"),
])
def test_inner_and_scale_choices(options, message):
    table = cells(n=300)
    if message is None:
        pl.plot_violin(table, genes_lst=["GENE"], group_col="Group", **options)
    else:
        with pytest.raises(ValueError, match=message):
            pl.plot_violin(table, genes_lst=["GENE"], group_col="Group", **options)
