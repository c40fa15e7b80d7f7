"""The tools that only count cells (population bars, population proportion box) or
read stored tables (interaction-mean box): their tables and figures are the ones
pl and the box engine give on a full copy of the selected cells, the caller's data
matrix is left as it was, and the expression matrix is never copied."""

from __future__ import annotations

import gc

import numpy as np
import pandas as pd
import pytest

import anndata as ad
import tulvek.pl as pl
import tulvek.plotkit as pk
from support.datasets import make_processed_adata
from support.images import assert_same_value, assert_unchanged, decode_png, snapshot
from support.spies import CallRecorder

LOOSE = pk.SignifTestConfig(pval_cutoff=0.5)
EVERY = pk.SignifTestConfig(pval_cutoff=1.0)  # shares are not planted to differ
CCI_CELLS = ["CD8+ T cell", "Macrophage"]
TWO = pk.FeatureSelectConfig(max_n_items_to_plot=2)


@pytest.fixture(scope="module")
def _ten_samples():
    # Ten samples give the box engine enough values per group to find differences.
    return make_processed_adata(n_cells=600, n_samples=10)


@pytest.fixture
def cohort(_ten_samples):
    return _ten_samples.copy()


def pixels(image_text):
    return np.asarray(decode_png(image_text).convert("RGBA"))


# Per tool: the call, pl's reading step, the drawing step, today's copy of the
# selected cells, and where the tool returns the reading step's tables.
def bar_tables(result):
    return result["table_summaries"]["counts"], result["table_summaries"]["percentile"]


def box_tables(result):
    return result["df_cnt"], result["df_pct"]


TOOLS = {
    "population": dict(
        call=lambda adata, targets: pk.plot_celltype_population(adata, targets=targets, show=False),
        reader="get_population_per_sample", renderer="plot_population_grouped",
        copy=lambda adata, targets: pk._subset_adata_pop(adata, targets), tables=bar_tables),
    "population-box": dict(
        call=lambda adata, targets: pk.plot_box_for_celltype_population_with_signif_difference(
            adata, targets=targets, test_cfg=EVERY, show=False),
        reader="get_population_per_sample", renderer="plot_box_with_signif_from_df",
        copy=lambda adata, targets: pk._subset_adata(adata, obs_filter(targets)), tables=box_tables),
    "cci-box": dict(
        call=lambda adata, targets: pk.plot_box_for_cci_with_signif_difference(
            adata, target_cells=CCI_CELLS, targets=targets, test_cfg=LOOSE, select_cfg=TWO, show=False),
        reader="get_cci_means", renderer="plot_box_with_signif_from_df",
        copy=lambda adata, targets: pk._subset_adata(adata, obs_filter(targets)),
        tables=lambda result: (result["df_raw"],)),
}


def obs_filter(targets):
    return None if targets is None else pk.ObsFilter(obs_col=targets["obs_col"], value=targets["value"])


def assert_same_drawing(got, expected):
    """A renderer's result: an image, or the engine's dict whose images are compared
    pixel by pixel and everything else by value."""
    if isinstance(expected, str):
        assert np.array_equal(pixels(got), pixels(expected))
        return
    assert list(got)[:len(expected)] == list(expected)
    for key in expected:
        if key in ("img_base64", "images"):
            assert np.array_equal(pixels(got[key]), pixels(expected[key])), key
        elif key == "warnings":  # a tool may put notes of its own before the engine's
            assert got[key][len(got[key]) - len(expected[key]):] == expected[key]
        else:
            assert_same_value(got[key], expected[key])


@pytest.mark.parametrize("targets", [
    pytest.param(None, id="all-cells"),
    pytest.param({"obs_col": "celltype_major", "value": "T cell"}, id="t-cells"),
])
@pytest.mark.parametrize("tool", list(TOOLS))
def test_results_equal_those_from_a_full_copy_of_the_cells(tool, targets, cohort, monkeypatch):
    spec = TOOLS[tool]
    recorder = CallRecorder(monkeypatch)
    recorder.wrap(pk, spec["reader"])
    recorder.wrap(pk, spec["renderer"])
    before = snapshot(cohort)

    result = spec["call"](cohort, targets)
    assert "error" not in result, result.get("error_message")
    assert_unchanged(cohort, before)

    # The same steps on today's working copy of the selected cells.
    (matrix, *rest), read_kwargs = recorder.arguments_of(spec["reader"])[0]
    assert matrix.n_obs == (cohort.n_obs if targets is None
                            else int((cohort.obs[targets["obs_col"]] == targets["value"]).sum()))
    reference_copy = spec["copy"](cohort, targets)
    expected_tables = getattr(pl, spec["reader"])(reference_copy, *rest, **read_kwargs)
    if not isinstance(expected_tables, tuple):
        expected_tables = (expected_tables,)
    for got, expected in zip(spec["tables"](result), expected_tables, strict=True):
        pd.testing.assert_frame_equal(got, expected)

    (drawn_table,), draw_kwargs = recorder.arguments_of(spec["renderer"])[0]
    expected_drawing = getattr(pl if spec["renderer"].startswith("plot_population") else pk,
                               spec["renderer"])(expected_tables[-1], **draw_kwargs)
    pd.testing.assert_frame_equal(drawn_table, expected_tables[-1])
    if isinstance(expected_drawing, str):
        assert_same_drawing(result["img_base64"], expected_drawing)
        assert result["images"] is result["img_base64"]
    else:
        assert_same_drawing(result, expected_drawing)


# ----------------------------------------------------------------- memory

def resident_kib(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def peak_extra_bytes(call) -> int:
    """Peak resident memory above the level before `call`. Blocks above 32 MiB are
    mapped fresh and returned on release, so a copy of them always shows here."""
    gc.collect()
    before = resident_kib("VmRSS")
    with open("/proc/self/clear_refs", "w") as handle:
        handle.write("5")  # reset the high-water mark
    call()
    return (resident_kib("VmHWM") - before) * 1024


@pytest.fixture
def wide(cohort):
    """The cohort's cells and stored results with a 96 MB dense expression matrix of
    zeros: its pages are only touched, and counted, when something copies it."""
    n_genes = 40_000
    X = np.zeros((cohort.n_obs, n_genes), dtype=np.float32)
    var = pd.DataFrame(index=pd.Index([f"G{j:05d}" for j in range(n_genes)]))
    return ad.AnnData(X=X, obs=cohort.obs.copy(), var=var, uns=cohort.uns)


# The peak memory of one call is measured: these run one after another on one worker.
@pytest.mark.xdist_group("memory_peak")
@pytest.mark.parametrize("targets", [
    pytest.param(None, id="all-cells"),
    pytest.param({"obs_col": "condition", "value": "Tumor"}, id="tumour-cells"),
])
@pytest.mark.parametrize("tool", list(TOOLS))
def test_expression_matrix_is_not_copied(tool, targets, wide):
    call = TOOLS[tool]["call"]
    obs_before = wide.obs.copy()
    call(wide, targets)  # first use loads what a call needs
    x_bytes = wide.X.nbytes
    extra = peak_extra_bytes(lambda: call(wide, targets))
    assert extra < x_bytes // 4, f"{extra / 2**20:.1f} MiB extra for a {x_bytes / 2**20:.0f} MiB matrix"
    assert not wide.X.any() and wide.X.shape == (wide.n_obs, 40_000)
    pd.testing.assert_frame_equal(wide.obs, obs_before)
