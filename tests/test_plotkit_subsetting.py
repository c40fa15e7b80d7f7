"""The three subset helpers: one rule (equality with one obs value), new data
matrices, None when the selector does not fit."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest
import scanpy as sc

import tulvek.plotkit as pk
from support.images import assert_unchanged, snapshot

HELPERS = ["_subset_adata", "_subset_adata_mkr_exp", "_subset_by_obs_filter"]


def with_typed_columns(adata):
    """obs columns of four kinds, all over the same two halves of the cells."""
    first_half = np.arange(adata.n_obs) < adata.n_obs // 2
    adata.obs["text_col"] = np.where(first_half, "left", "right")
    adata.obs["cat_col"] = pd.Categorical(np.where(first_half, "left", "right"),
                                          categories=["left", "right", "unused"])
    adata.obs["int_col"] = np.where(first_half, 1, 2)
    adata.obs["bool_col"] = first_half
    return adata


@pytest.mark.parametrize("name", HELPERS)
def test_no_selector_gives_an_independent_full_copy(name, adata_any):
    before = snapshot(adata_any)
    copy = getattr(pk, name)(adata_any, None)
    assert copy is not adata_any and copy.shape == adata_any.shape
    assert not copy.is_view
    sc.pp.normalize_total(copy, target_sum=1e4)
    sc.pp.log1p(copy)
    copy.obs["new"] = 1
    copy.uns["new"] = 1
    assert_unchanged(adata_any, before)


@pytest.mark.parametrize("column, value, half", [
    pytest.param("text_col", "left", True, id="text"),
    pytest.param("cat_col", "right", False, id="categorical"),
    pytest.param("int_col", 1, True, id="integer"),
    pytest.param("bool_col", False, False, id="boolean"),
    pytest.param("sample", "S2", None, id="sample"),
])
def test_the_three_helpers_select_the_same_cells(column, value, half, adata):
    adata = with_typed_columns(adata)
    expected = adata.obs_names[(adata.obs[column] == value).to_numpy()]
    if half is not None:
        n = adata.n_obs // 2
        assert list(expected) == list(adata.obs_names[:n] if half else adata.obs_names[n:])
    for name in HELPERS:
        selector = pk.ObsFilter(obs_col=column, value=value)
        subset = getattr(pk, name)(adata, selector)
        assert list(subset.obs_names) == list(expected), name
        assert subset.n_vars == adata.n_vars and not subset.is_view


@pytest.mark.parametrize("column, value", [
    pytest.param("no_such_column", "left", id="column-absent"),
    pytest.param("text_col", "middle", id="value-absent"),
    pytest.param("int_col", "1", id="text-against-integers"),
    pytest.param("cat_col", "unused", id="category-without-cells"),
])
def test_selectors_that_do_not_fit_give_none(column, value, adata):
    adata = with_typed_columns(adata)
    for name in HELPERS:
        assert getattr(pk, name)(adata, pk.ObsFilter(obs_col=column, value=value)) is None, name


def test_a_value_every_cell_carries_gives_a_full_copy(adata):
    adata.obs["everyone"] = "yes"
    subset = pk._subset_adata(adata, pk.ObsFilter(obs_col="everyone", value="yes"))
    assert subset.shape == adata.shape and subset is not adata


def test_a_plain_dict_selector_is_not_read(adata):
    with pytest.raises(AttributeError):
        pk._subset_adata(adata, {"obs_col": "sample", "value": "S1"})


def test_signatures():
    import inspect

    assert str(inspect.signature(pk._subset_adata)) == "(adata_t, targets: 'Optional[ObsFilter]') -> 'Optional[Any]'"
    assert str(inspect.signature(pk._subset_adata_mkr_exp)) == \
        "(adata_t, targets: 'Optional[ObsFilter]') -> 'Optional[Any]'"
    assert str(inspect.signature(pk._subset_by_obs_filter)) == "(adata_t, obs_filter: 'Optional[ObsFilter]')"
