"""Cell selection and grouping of the copy-number heat map: taxonomy level, the working
copy and its selection mask, the automatic grouping and the `cell_group` column with
the renderer's thresholds."""

from __future__ import annotations

import inspect

import numpy as np
import pandas as pd
import pytest

import tulvek.plotkit as pk
from tulvek.datakit import get_abbreviations_uni
from support.datasets import make_processed_adata


@pytest.fixture(scope="module")
def _small():
    return make_processed_adata(n_cells=120, n_genes=80, seed=5, results=False)


@pytest.fixture
def small(_small):
    return _small.copy()


def cfg(**fields):
    return pk.CNVComputeConfig(**fields)


def group(adata, groupby, rename_dict=None, prefix=True, compute_cfg=None):
    return pk._prepare_cell_group(adata, groupby=groupby,
                                  rename_dict=get_abbreviations_uni() if rename_dict is None else rename_dict,
                                  add_condition_prefix_to_aneuploid=prefix,
                                  compute_cfg=compute_cfg or cfg())


@pytest.mark.parametrize("name, signature", [
    pytest.param("_resolve_taxo_level",
                 "(adata, compute_cfg: 'CNVComputeConfig', targets: 'Optional[Dict[str, Any]]') -> 'str'", id="level"),
    pytest.param("_subset_by_celltype",
                 "(adata, *, taxo_level: 'str', target_cells: 'Sequence[str]') -> 'Tuple[Any, Optional[pd.Series]]'",
                 id="subset"),
    pytest.param("_auto_groupby", "(groupby: 'str', b_sel: 'Optional[pd.Series]') -> 'str'", id="auto"),
    pytest.param("_prepare_cell_group",
                 "(adata_s, *, groupby: 'str', rename_dict: 'dict', add_condition_prefix_to_aneuploid: 'bool', "
                 "compute_cfg: 'CNVComputeConfig') -> 'Tuple[str, float, bool, float]'", id="group"),
])
def test_helper_signatures(name, signature):
    function = getattr(pk, name)
    assert str(inspect.signature(function)) == signature and function.__doc__.strip()


# ----------------------------------------------------------------- taxonomy level

@pytest.mark.parametrize("level, targets, expected", [
    pytest.param("auto", None, "major", id="auto-no-hint"),
    pytest.param("auto", {"taxo_level": "minor"}, "minor", id="auto-hint"),
    pytest.param("auto", {"taxo_level": "ploidy", "obs_col": "x"}, "ploidy", id="auto-ploidy-hint"),
    pytest.param("auto", {"taxo_level": "auto"}, "major", id="auto-hint-auto"),
    pytest.param("auto", {"taxo_level": "Minor"}, "major", id="auto-hint-other-case"),
    pytest.param("auto", ["minor"], "major", id="auto-list"),
    pytest.param("auto", {"obs_col": "sample", "value": "S1"}, "major", id="auto-selector"),
    pytest.param("subset", {"taxo_level": "minor"}, "subset", id="explicit-wins"),
    pytest.param("anything", None, "anything", id="explicit-unchecked"),
    pytest.param(None, {"taxo_level": "minor"}, None, id="none-passes"),
])
def test_resolve_taxo_level(level, targets, expected):
    assert pk._resolve_taxo_level(object(), cfg(taxo_level=level), targets) == expected


def test_resolve_taxo_level_hint_is_returned_as_text():
    class Level(str):
        pass

    result = pk._resolve_taxo_level(None, cfg(), {"taxo_level": Level("minor")})
    assert result == "minor" and type(result) is str


def test_resolve_taxo_level_refuses_a_non_text_level():
    with pytest.raises(TypeError, match="Expected str, got int"):
        pk._resolve_taxo_level(None, cfg(taxo_level=5), None)


# ----------------------------------------------------------------- selection

def test_no_target_cells_gives_a_full_copy_and_an_all_false_mask(small):
    copy, mask = pk._subset_by_celltype(small, taxo_level="major", target_cells=())
    assert copy is not small and copy.n_obs == small.n_obs
    assert isinstance(mask, pd.Series) and mask.dtype == bool and not mask.any()
    assert list(mask.index) == list(small.obs_names)
    copy.obs["cell_group"] = "x"
    assert "cell_group" not in small.obs


@pytest.mark.parametrize("level, column, cells", [
    pytest.param("major", "celltype_major", ["B cell", "Fibroblast"], id="major"),
    pytest.param("minor", "celltype_minor", ["Macrophage"], id="minor"),
    pytest.param("subset", "celltype_subset", ["CD4+ Treg", "no such type"], id="subset"),
    pytest.param("ploidy", "ploidy_dec", ["Aneuploid"], id="ploidy"),
])
def test_selection_keeps_the_matching_cells(small, level, column, cells):
    copy, mask = pk._subset_by_celltype(small, taxo_level=level, target_cells=cells)
    expected = small.obs[column].isin(cells)
    assert mask.equals(expected) and mask.sum() > 0
    assert list(copy.obs_names) == list(small.obs_names[expected.to_numpy()])
    assert copy.n_vars == small.n_vars and "X_cnv" in copy.obsm and "cnv" in copy.uns


@pytest.mark.parametrize("cells", [pytest.param((), id="all-cells"), pytest.param(["B cell"], id="selection")])
def test_working_copy_owns_its_copy_number_rows_and_leaves_the_expression_out(small, cells):
    copy, mask = pk._subset_by_celltype(small, taxo_level="major", target_cells=cells)
    rows = mask.to_numpy() if mask.any() else np.ones(small.n_obs, dtype=bool)
    np.testing.assert_array_equal(copy.obsm["X_cnv"], small.obsm["X_cnv"][rows])
    assert list(copy.obsm) == list(small.obsm) and list(copy.var_names) == list(small.var_names)
    assert copy.X is None and not copy.layers and copy.raw is None  # nothing downstream reads them
    before = small.obsm["X_cnv"].copy()
    copy.obsm["X_cnv"][:] = 9.0
    copy.uns["cnv"]["chr_pos"]["chr1"] = -1
    np.testing.assert_array_equal(small.obsm["X_cnv"], before)
    assert small.uns["cnv"]["chr_pos"]["chr1"] == 0


def test_single_text_is_one_cell_type(small):
    copy, mask = pk._subset_by_celltype(small, taxo_level="major", target_cells="B cell")
    assert set(copy.obs["celltype_major"]) == {"B cell"} and mask.sum() == copy.n_obs


@pytest.mark.parametrize("level, drop, cells", [
    pytest.param("cell", None, ["B cell"], id="unknown-level"),
    pytest.param("minor", "celltype_minor", ["Macrophage"], id="column-missing"),
])
def test_unusable_level_gives_full_copy_and_no_mask(small, level, drop, cells):
    if drop:
        del small.obs[drop]
    copy, mask = pk._subset_by_celltype(small, taxo_level=level, target_cells=cells)
    assert mask is None and copy.n_obs == small.n_obs
    assert pk._subset_by_celltype(small, taxo_level=level, target_cells=None)[1] is None  # length not needed


def test_no_match_gives_full_copy_and_all_false_mask(small):
    copy, mask = pk._subset_by_celltype(small, taxo_level="minor", target_cells=["Hepatocyte"])
    assert copy.n_obs == small.n_obs and mask is not None and not mask.any()


@pytest.mark.parametrize("kwargs, error", [
    pytest.param({"taxo_level": "major", "target_cells": None}, r"has no len", id="cells-none"),
    pytest.param({"taxo_level": None, "target_cells": ()},
                 r"Argument 'taxo_level' has incorrect type \(expected str, got NoneType\)", id="level-none"),
    pytest.param({"target_cells": ()}, r"needs keyword-only argument taxo_level", id="level-missing"),
])
def test_selection_argument_errors(small, kwargs, error):
    with pytest.raises(TypeError, match=error):
        pk._subset_by_celltype(small, **kwargs)


# ----------------------------------------------------------------- automatic grouping

@pytest.mark.parametrize("groupby, mask, expected", [
    pytest.param("not specified", None, "celltype_major", id="no-mask"),
    pytest.param("not specified", pd.Series([False, False]), "celltype_major", id="nothing-selected"),
    pytest.param("not specified", pd.Series([False, True]), "sample_for_deg", id="selected"),
    pytest.param("sample", pd.Series([True]), "sample", id="given"),
    pytest.param("obs_whatever", None, "obs_whatever", id="given-unchecked"),
])
def test_auto_groupby(groupby, mask, expected):
    assert pk._auto_groupby(groupby, mask) == expected


def test_auto_groupby_needs_text():
    with pytest.raises(TypeError, match=r"Argument 'groupby' has incorrect type \(expected str, got NoneType\)"):
        pk._auto_groupby(None, None)


# ----------------------------------------------------------------- cell groups

def test_celltype_groups_are_abbreviated_and_aneuploid_cells_prefixed(small):
    result = group(small, "celltype_major")
    assert result == ("celltype_major", 0.5, False, 100.0) and type(result[3]) is float
    labels = small.obs["cell_group"]
    aneuploid = (small.obs["ploidy_dec"] == "Aneuploid").to_numpy()
    expected_prefixed = "Aneuploid " + small.obs["condition"].astype(str) + " Epi"
    assert (labels[aneuploid] == expected_prefixed[aneuploid]).all()
    assert set(labels[aneuploid]) == {"Aneuploid Tumor Epi"}
    assert set(labels[~aneuploid]) == {"T cell", "B cell", "Myeloid", "Epi", "Fib"}


def test_labels_change_only_on_whole_label_match(small):
    small.obs["celltype_minor"] = small.obs["celltype_minor"].astype(str)
    small.obs.loc[small.obs_names[:2], "celltype_minor"] = ["Macrophage cells", "Macrophage"]
    group(small, "celltype_minor")
    assert list(small.obs["cell_group"].iloc[:2]) == ["Macrophage cells", "Mac"]
    assert "CD4+ T cell" in set(small.obs["cell_group"])  # no key of the table: stays in full


@pytest.mark.parametrize("prefix, drop", [
    pytest.param(False, None, id="switched-off"),
    pytest.param(True, "ploidy_dec", id="no-ploidy"),
    pytest.param(True, "condition", id="no-condition"),
])
def test_no_prefix(small, prefix, drop):
    if drop:
        del small.obs[drop]
    group(small, "celltype_minor", prefix=prefix)
    assert not small.obs["cell_group"].str.startswith("Aneuploid ").any()
    assert "Epi (Aneup)" in set(small.obs["cell_group"])


def test_empty_table_keeps_full_names_and_still_prefixes(small):
    group(small, "celltype_major", rename_dict={})
    labels = set(small.obs["cell_group"])
    assert "Aneuploid Tumor Epithelial cell" in labels and "Epithelial cell" in labels and "Fibroblast" in labels


def test_diploid_cells_are_never_prefixed(small):
    small.obs["ploidy_dec"] = "Diploid"
    group(small, "celltype_major")
    assert not small.obs["cell_group"].str.startswith("Aneuploid").any()


def test_missing_labels_read_as_text(small):
    small.obs["celltype_major"] = small.obs["celltype_major"].astype(object)
    small.obs.loc[small.obs_names[0], "celltype_major"] = np.nan
    small.obs.loc[small.obs_names[0], "ploidy_dec"] = "Diploid"
    group(small, "celltype_major")
    assert small.obs["cell_group"].iloc[0] == "nan" and small.obs["cell_group"].notna().all()


def mean_over_four(column):
    return column.value_counts().mean() / 4.0


@pytest.mark.parametrize("groupby, drop, used, labels_from", [
    pytest.param("sample", None, "sample_for_deg", "sample_for_deg", id="sample-for-deg"),
    pytest.param("condition", None, "condition_for_deg", "condition_for_deg", id="condition-for-deg"),
    pytest.param("sample", "sample_for_deg", "sample", "sample", id="sample-only"),
    pytest.param("condition", "condition_for_deg", "condition", "condition", id="condition-only"),
])
def test_sample_and_condition_groupings(small, groupby, drop, used, labels_from):
    if drop:
        del small.obs[drop]
    result = group(small, groupby, compute_cfg=cfg(Ns_min_default=0.9, n_cells_min_default=7))
    assert result[:3] == (used, 4, True) and type(result[1]) is int
    assert result[3] == pytest.approx(mean_over_four(small.obs[labels_from]))
    assert list(small.obs["cell_group"]) == list(small.obs[labels_from].astype(str))


def test_sample_counts_include_declared_categories(small):
    small.obs["sample_for_deg"] = pd.Categorical(small.obs["sample"].astype(str),
                                                 categories=[*sorted(set(small.obs["sample"].astype(str))), "S_empty"])
    result = group(small, "sample")
    n_labels = small.obs["sample"].nunique() + 1
    assert result[3] == small.n_obs / n_labels / 4.0


def test_sample_grouping_without_labels_keeps_the_configured_minimum(small):
    small.obs["sample_for_deg"] = np.nan
    assert group(small, "sample", compute_cfg=cfg(n_cells_min_default=37)) == ("sample_for_deg", 4, True, 37.0)


def test_sample_grouping_without_any_column_raises(small):
    del small.obs["sample_for_deg"], small.obs["sample"]
    with pytest.raises(KeyError, match="sample"):
        group(small, "sample")


def test_exact_quarter_of_the_mean_group_size():
    adata = make_processed_adata(n_cells=21, n_genes=70, seed=1, results=False)
    adata.obs["condition_for_deg"] = ["A"] * 10 + ["B"] * 11
    assert group(adata, "condition")[3] == 2.625


@pytest.mark.parametrize("groupby, drop, cell_group", [
    pytest.param("celltype_subset", "celltype_subset", {"Unknown"}, id="celltype-column-missing"),
    pytest.param("sample_for_deg", None, None, id="other-column"),
    pytest.param("not specified", None, {"all"}, id="other-text-no-column"),
])
def test_other_groupings_keep_the_configured_settings(small, groupby, drop, cell_group):
    if drop:
        del small.obs[drop]
    settings = cfg(Ns_min_default=1.5, show_cna_spots=True, n_cells_min_default=12)
    assert group(small, groupby, compute_cfg=settings) == (groupby, 1.5, True, 12.0)
    expected = cell_group or set(small.obs[groupby].astype(str))
    assert set(small.obs["cell_group"]) == expected


@pytest.mark.parametrize("kwargs, message", [
    pytest.param({"rename_dict": None}, r"Argument 'rename_dict' has incorrect type \(expected dict, got NoneType\)",
                 id="table-none"),
    pytest.param({"rename_dict": [("a", "b")]}, r"\(expected dict, got list\)", id="table-list"),
    pytest.param({"groupby": 3}, r"Argument 'groupby' has incorrect type \(expected str, got int\)", id="groupby-int"),
])
def test_grouping_argument_checks_come_first(small, kwargs, message):
    arguments = {"groupby": "celltype_major", "rename_dict": {}, "add_condition_prefix_to_aneuploid": True,
                 "compute_cfg": cfg()} | kwargs
    with pytest.raises(TypeError, match=message):
        pk._prepare_cell_group(small, **arguments)
    assert "cell_group" not in small.obs
