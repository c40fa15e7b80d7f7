"""plot_volcano and plot_deg: what each draws into the figure it shows."""

from __future__ import annotations

import math
import warnings

import matplotlib
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest

import tulvek.deg as deg
from tulvek.deg import plot_deg, plot_volcano


@pytest.fixture
def shown(monkeypatch):
    """The figures handed to plt.show, in order."""
    figures = []
    monkeypatch.setattr(plt, "show", lambda *a, **k: figures.append(plt.gcf()))
    return figures


# ------------------------------------------------------------------ volcano

@pytest.fixture
def volcano_table():
    return pd.DataFrame({
        "log2_FC": [2.0, -1.0, 0.5, 3.0, -4.0, 1.5, 1.0, 2.5],
        "pval_adj": [1e-5, 0.01, 1e-8, 0.0, 0.05, np.nan, 0.049, 0.2],
        "symbol": [f"sym{i}" for i in range(1, 9)],
    }, index=[f"G{i}" for i in range(1, 9)])


SIGNIFICANT = ["G1", "G2", "G4", "G7"]      # p < 0.05 and |log2_FC| >= 1
BY_PVALUE = ["G4", "G1", "G2", "G7"]


def offsets(collection):
    return np.asarray(collection.get_offsets())


def test_volcano_series_lines_and_texts(volcano_table, shown, monkeypatch):
    monkeypatch.setattr(deg, "ADJUST_TEXT", False)
    before = volcano_table.copy()
    assert plot_volcano(volcano_table, logFC_col="log2_FC", top_n_labels=3, xlim=(-5, 5), ylim=(0, 320),
                        title="TRT vs CTRL") is None
    pd.testing.assert_frame_equal(volcano_table, before)
    assert len(shown) == 1 and shown[0].get_size_inches().tolist() == [8, 7]
    ax, = shown[0].axes

    rest, significant = ax.collections
    assert len(offsets(rest)) == 4 and len(offsets(significant)) == 4
    assert offsets(significant)[:, 0].tolist() == volcano_table.loc[SIGNIFICANT, "log2_FC"].tolist()
    assert offsets(significant)[2, 1] == pytest.approx(300.0)  # p = 0 drawn at -log10(1e-300)
    assert rest.get_sizes().tolist() == [10] and significant.get_sizes().tolist() == [18]
    assert (rest.get_alpha(), significant.get_alpha()) == (0.4, 0.9)

    horizontal, right, left = ax.lines
    assert horizontal.get_ydata()[0] == pytest.approx(-math.log10(0.05))
    assert (right.get_xdata()[0], left.get_xdata()[0]) == (1.0, -1.0)
    assert all(line.get_linestyle() == "--" and line.get_linewidth() == 1 for line in ax.lines)

    assert (ax.get_xlabel(), ax.get_ylabel(), ax.get_title()) == (
        "log2 Fold Change", "-log10(p-value)", "TRT vs CTRL")
    assert ax.get_xlim() == (-5, 5) and ax.get_ylim() == (0, 320)
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["Not significant", "Significant"]

    labels = ax.texts
    assert [t.get_text() for t in labels] == BY_PVALUE[:3]
    assert labels[1].get_position() == pytest.approx((2.0, 5.0))  # at its point: anchors kept
    assert (labels[0].get_fontsize(), labels[0].get_ha(), labels[0].get_va()) == (8, "center", "bottom")


def test_volcano_labels_from_a_column_and_default_cut_offs(volcano_table, shown, monkeypatch):
    monkeypatch.setattr(deg, "ADJUST_TEXT", False)
    plot_volcano(volcano_table, "log2_FC", "pval_adj", "symbol", 0.05, 1.0, 20)
    ax, = shown[0].axes
    assert [t.get_text() for t in ax.texts] == ["sym4", "sym1", "sym2", "sym7"]


class LegacyRepel:
    """Stands in for adjustText before 1.0."""

    def __init__(self):
        self.calls = []

    def __call__(self, texts, x=None, y=None, add_objects=None, ax=None, expand_text=(1.05, 1.2),
                 expand_points=(1.05, 1.2), force_text=(0.1, 0.25), force_points=(0.2, 0.5),
                 lim=500, arrowprops=None):
        self.calls.append(dict(texts=texts, x=x, y=y, ax=ax, expand_text=expand_text,
                               expand_points=expand_points, force_text=force_text,
                               force_points=force_points, lim=lim, arrowprops=arrowprops))


class CurrentRepel(LegacyRepel):
    """Stands in for adjustText 1.x."""

    def __call__(self, texts, x=None, y=None, objects=None, force_text=(0.1, 0.2),
                 force_static=(0.1, 0.2), expand=(1.05, 1.2), ax=None, iter_lim=None, **kwargs):
        self.calls.append(dict(texts=texts, x=x, y=y, ax=ax, force_text=force_text,
                               force_static=force_static, expand=expand, iter_lim=iter_lim, **kwargs))


ARROWS = {"arrowstyle": "-", "lw": 0.5}


@pytest.mark.parametrize("repel, options", [
    pytest.param(LegacyRepel, dict(expand_points=(1.2, 1.2), expand_text=(1.2, 1.4), force_text=0.5,
                                   force_points=0.2, lim=1000, arrowprops=ARROWS), id="legacy-names"),
    pytest.param(CurrentRepel, dict(expand=(1.2, 1.4), force_text=0.5, force_static=0.2, iter_lim=1000,
                                    arrowprops=ARROWS), id="current-names"),
])
def test_volcano_repels_labels_once(volcano_table, shown, monkeypatch, repel, options):
    recorder = repel()
    monkeypatch.setattr(deg, "adjust_text", recorder)
    monkeypatch.setattr(deg, "ADJUST_TEXT", True)
    plot_volcano(volcano_table, logFC_col="log2_FC")
    ax, = shown[0].axes
    call, = recorder.calls
    assert call.pop("texts") == list(ax.texts) and call.pop("ax") is ax
    assert call.pop("x") == [3.0, 2.0, -1.0, 1.0]
    assert call.pop("y") == pytest.approx([300.0, 5.0, 2.0, -math.log10(0.049)])
    assert call == options


@pytest.mark.parametrize("kwargs", [
    pytest.param({"top_n_labels": 0}, id="no-labels-asked"),
    pytest.param({"top_n_labels": -3}, id="negative"),
    pytest.param({"logFC_cutoff": 10}, id="nothing-significant"),
])
def test_volcano_without_labels_skips_repelling(volcano_table, shown, monkeypatch, kwargs):
    recorder = LegacyRepel()
    monkeypatch.setattr(deg, "adjust_text", recorder)
    plot_volcano(volcano_table, logFC_col="log2_FC", **kwargs)
    assert list(shown[0].axes[0].texts) == [] and recorder.calls == []


def test_volcano_with_the_installed_adjusttext(volcano_table, shown):
    assert deg.ADJUST_TEXT is True
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        plot_volcano(volcano_table, logFC_col="log2_FC")
    ax, = shown[0].axes
    assert sorted(t.get_text() for t in ax.texts) == sorted(SIGNIFICANT)


@pytest.mark.parametrize("kwargs", [
    pytest.param({}, id="default-fold-change-column"),
    pytest.param({"logFC_col": "log2_FC", "pval_col": "pval"}, id="p-value-column"),
    pytest.param({"logFC_col": "log2_FC", "gene_col": "gene"}, id="gene-column"),
])
def test_volcano_missing_column_fails_before_drawing(volcano_table, shown, kwargs):
    with pytest.raises(KeyError):
        plot_volcano(volcano_table, **kwargs)
    assert plt.get_fignums() == [] and shown == []


# ------------------------------------------------------------------ multi-panel plot

def table(fold_changes, pvals, column="logFC"):
    genes = [f"G{i}" for i in range(len(fold_changes))]
    return pd.DataFrame({column: fold_changes, "pval_adj": pvals}, index=genes)


@pytest.fixture
def three_groups():
    return {
        "A": table([1.0, 3.0, -2.0, 2.0], [0.01, 0.001, 0.02, 0.5]),
        "B": table([0.5, 1.5], [0.04, 0.03]),
        "C": table([4.0], [0.01]),
    }


def test_grid_size_and_spare_panel(three_groups, shown):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # C's single gene: a flat curve, no singular limits
        assert plot_deg(three_groups) is None
    figure, = shown
    assert figure.get_size_inches().tolist() == [12, 8] and figure.dpi == 100
    axes = figure.axes
    assert len(axes) == 4
    assert [ax.get_title() for ax in axes[:3]] == ["A", "B", "C"]
    assert [ax.axison for ax in axes] == [True, True, True, False]
    assert [ax.get_ylabel() for ax in axes[:3]] == ["logFC", "", "logFC"]
    assert figure.subplotpars.left == 0.05 and figure.subplotpars.wspace == 0.15
    assert figure.subplotpars.hspace == 0.2


def test_fold_change_mode_ranks_and_draws_the_largest(three_groups, shown):
    plot_deg(three_groups, n_genes_to_show=2, text_fs=7, title_fs=9, label_fs=8, tick_fs=6)
    ax = shown[0].axes[0]
    line, = ax.lines
    assert line.get_xdata().tolist() == [0, 1]
    assert line.get_ydata().tolist() == [3.0, 1.0]          # eligible G1, G0 (G2 falls off the end)
    assert ax.get_ylim() == pytest.approx((1.0 - 0.8, 3.0 + 1.0))  # span 2 widened by 0.4 and 0.5
    texts = [t.get_text() for t in ax.texts]
    assert texts == ["  G1", "(3.0) ", "  G0", "(2.0) "]
    assert ax.texts[0].get_rotation() == 90 and ax.texts[1].get_va() == "top"
    assert ax.texts[0].get_fontsize() == 7 and ax.title.get_fontsize() == 9
    assert ax.xaxis.label.get_text() == "Genes" and ax.xaxis.label.get_fontsize() == 8
    assert ax.get_xticklabels()[0].get_fontsize() == 6


def test_group_without_eligible_rows_keeps_an_empty_panel(shown):
    groups = {"A": table([1.0, 2.0], [0.01, 0.02]), "EMPTY": table([5.0], [0.9]),
              "C": table([1.0, 2.0], [0.01, 0.02]), "D": table([1.0, 2.0], [0.01, 0.02]),
              "E": table([1.0, 2.0], [0.01, 0.02])}
    plot_deg(groups, ncols=2)
    axes = shown[0].axes
    assert [ax.get_title() for ax in axes] == ["A", "", "C", "D", "E", ""]
    assert axes[1].axison and list(axes[1].lines) == [] and list(axes[1].texts) == []
    assert [ax.axison for ax in axes] == [True, True, True, True, True, False]
    assert [ax.get_ylabel() for ax in axes] == ["logFC", "", "logFC", "", "logFC", ""]


def test_p_value_mode_with_a_zero_adjusted_p_value(shown):
    groups = {"A": table([1.0, 2.0, 3.0], [0.0, 0.01, 0.001], column="log2_FC")}
    plot_deg(groups, reference="pval_adj", ncols=1, show_log_pv=False)
    ax, = shown[0].axes
    assert ax.lines[0].get_ydata().tolist() == pytest.approx([300.0, 3.0, 2.0])
    assert all(math.isfinite(limit) for limit in ax.get_ylim())
    assert [t.get_text() for t in ax.texts] == ["  G0", "  G2", "  G1"]
    assert ax.get_ylabel() == "pval_adj"


def test_results_of_simple_deg_with_counts_in_titles(shown):
    rng = np.random.default_rng(2)
    values = rng.normal(5, 0.2, size=(30, 6))
    values[:4, 3:] += 3
    frame = pd.DataFrame(values, index=[f"G{i:02d}" for i in range(30)])
    significant, _ = deg.simple_DEG(frame, ["N"] * 3 + ["T"] * 3, verbose=False)
    stats = {"N_vs_others": {"UP": 0, "DOWN": 4}, "T_vs_others": {"UP": 4, "DOWN": 0}}
    plot_deg(significant, reference="log2_FC", deg_stat_dct=stats)
    axes = shown[0].axes
    assert [ax.get_title() for ax in axes] == ["N_vs_others (UP: 0, DOWN: 4)", "T_vs_others (UP: 4, DOWN: 0)"]
    up = axes[1].lines[0].get_ydata()
    assert len(up) == 4 and list(up) == sorted(up, reverse=True)


@pytest.mark.parametrize("tables, kwargs, error", [
    pytest.param({}, {}, ValueError, id="no-group"),
    pytest.param({"A": table([1.0], [0.01])}, {"ncols": 0}, ZeroDivisionError, id="no-columns"),
    pytest.param({"A": pd.DataFrame({"logFC": [1.0]}, index=["G"])}, {}, KeyError, id="no-pval-adj"),
    pytest.param({"A": table([1.0], [0.9], column="log2_FC")}, {}, KeyError,
                 id="reference-column-missing-without-eligible-rows"),
    pytest.param({"A": table([1.0], [0.01])}, {"deg_stat_dct": {"B": {"UP": 1}}}, KeyError,
                 id="no-counts-for-group"),
    pytest.param({"A": table([1.0], [0.01])}, {"n_genes_to_show": 0}, ValueError, id="no-gene-kept"),
    pytest.param({"A": table([np.nan, 1.0], [0.01, 0.01])}, {}, ValueError, id="missing-fold-change"),
])
def test_plot_deg_errors_reach_the_caller(tables, kwargs, error, shown):
    with pytest.raises(error):
        plot_deg(tables, **kwargs)
    assert shown == []


def test_plots_leave_rc_settings_alone(volcano_table, three_groups, shown):
    before = dict(matplotlib.rcParams)
    plot_volcano(volcano_table, logFC_col="log2_FC")
    plot_deg(three_groups)
    assert dict(matplotlib.rcParams) == before
