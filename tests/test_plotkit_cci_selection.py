"""Which stored interaction results the dot-plot tool draws, the tumour-origin cell
type (the same rule as the agent's dataset description), the ploidy expansion of the
target cells and the minor-level abbreviation table."""

from __future__ import annotations

import anndata as ad
import pandas as pd
import pytest

import tulvek.agentcore as agentcore
import tulvek.datakit as datakit
import tulvek.plotkit as pk
from support.images import assert_same_value, assert_unchanged, snapshot


def cci_table(tag: str) -> pd.DataFrame:
    return pd.DataFrame({"cell_A": ["T", "B"], "cell_B": ["B", "T"], "gene_A": ["CD274", tag],
                         "gene_B": ["PDCD1", "CXCR5"], "gene_pair": ["CD274_PDCD1", f"{tag}_CXCR5"],
                         "cell_pair": ["T|B", "B|T"], "pval": [0.01, 0.2], "mean": [1.0, 0.5]},
                        index=[f"{tag}-1", f"{tag}-2"])


def matrix(**uns) -> ad.AnnData:
    adata = ad.AnnData(obs=pd.DataFrame(index=["c1", "c2"]))
    adata.uns.update(uns)
    return adata


STORES = {
    "CCI": {"Tumor": cci_table("TA"), "Normal": cci_table("NA")},
    "CCI_sample": {"P1": cci_table("P1"), "P2": cci_table("P2"), "P3": cci_table("P3")},
    "lut_sample_to_cond": {"P2": "Normal", "P1": "Tumor"},  # P3 is not in the map
}


@pytest.mark.parametrize("uns, condition, level, expected", [
    pytest.param(STORES, "Tumor", "condition", ("CCI", "Tumor"), id="one-condition"),
    pytest.param(STORES, "Typo", "condition", ("CCI",), id="unknown-condition-whole-dict"),
    pytest.param(STORES, None, "condition", ("CCI",), id="no-condition-whole-dict"),
    pytest.param({"CCI": cci_table("W")}, "Tumor", "condition", ("CCI",), id="one-table-store"),
    pytest.param({}, None, "condition", None, id="no-store"),
    pytest.param(STORES, None, "sample", {"P2 (Normal)": "P2", "P1 (Tumor)": "P1"}, id="samples-in-map-order"),
    pytest.param(STORES, "Tumor", "sample", {"P1 (Tumor)": "P1"}, id="samples-of-a-condition"),
    pytest.param(STORES, "Other", "sample", {}, id="no-sample-of-the-condition"),
    pytest.param(STORES, None, None, {"P2 (Normal)": "P2", "P1 (Tumor)": "P1"}, id="none-level-is-per-sample"),
    pytest.param(STORES, "Normal", "per_sample", {"P2 (Normal)": "P2"}, id="any-other-level-is-per-sample"),
    pytest.param({"CCI_sample": cci_table("S"), "lut_sample_to_cond": {}}, "Tumor", "sample", ("CCI_sample",),
                 id="one-table-sample-store"),
    pytest.param({"lut_sample_to_cond": {"P1": "Tumor"}}, None, "sample", None, id="no-sample-store"),
    pytest.param({"CCI_sample": {1: cci_table("N")}, "lut_sample_to_cond": {1: 2.5}}, 2.5, "sample",
                 {"1 (2.5)": 1}, id="names-shown-as-text"),
])
def test_select_cci_object(uns, condition, level, expected):
    adata = matrix(**uns)
    before = snapshot(adata)
    picked = pk._select_cci_object(adata, condition, level)
    if expected is None:
        assert picked is None
        return
    if isinstance(expected, dict):
        assert list(picked) == list(expected)
        for key, sample in expected.items():
            assert_same_value(picked[key], uns["CCI_sample"][sample])
            assert picked[key] is not uns["CCI_sample"][sample]
            picked[key].loc[:, "pval"] = 9.0  # a copy: the stored table stays as it was
    else:
        stored = uns[expected[0]] if len(expected) == 1 else uns[expected[0]][expected[1]]
        assert_same_value(picked, stored)
        assert picked is not stored
        (picked if isinstance(picked, pd.DataFrame) else picked["Tumor"]).loc[:, "pval"] = 9.0
    assert_unchanged(adata, before)


@pytest.mark.parametrize("uns, condition, error", [
    pytest.param({"CCI_sample": STORES["CCI_sample"]}, None, KeyError, id="no-map"),
    pytest.param({}, "Tumor", KeyError, id="no-map-and-no-store"),
    pytest.param({"CCI_sample": {"P1": cci_table("P1")}, "lut_sample_to_cond": {"P1": "Tumor", "P9": "Tumor"}},
                 "Tumor", KeyError, id="mapped-sample-without-results"),
    pytest.param({"CCI_sample": {"P1": cci_table("P1")}, "lut_sample_to_cond": None}, None, AttributeError,
                 id="map-is-none"),
])
def test_select_cci_object_failures(uns, condition, error):
    with pytest.raises(error):
        pk._select_cci_object(matrix(**uns), condition, "sample")


def test_a_missing_sample_of_another_condition_is_no_error():
    adata = matrix(CCI_sample={"P1": cci_table("P1")}, lut_sample_to_cond={"P1": "Tumor", "P9": "Normal"})
    assert list(pk._select_cci_object(adata, "Tumor", "sample")) == ["P1 (Tumor)"]


def test_select_cci_object_binding():
    with pytest.raises(TypeError, match=r"_select_cci_object\(\) takes exactly 3 positional arguments \(2 given\)"):
        pk._select_cci_object(matrix(), None)
    assert list(pk._select_cci_object(adata=matrix(**STORES), condition="Normal", aggregation_level="condition")
                .index) == ["NA-1", "NA-2"]


# ----------------------------------------------------------------- tumour-origin cell type

def flagged_matrix(labels, flags, *, tumor_id=True, categories=None) -> ad.AnnData:
    column = pd.Categorical(labels, categories=categories) if categories else labels
    obs = pd.DataFrame({"celltype_major": column, "tumor_origin_ind": flags},
                       index=[f"c{i}" for i in range(len(labels))])
    adata = ad.AnnData(obs=obs)
    adata.uns["usr_param"] = {"tumor_id": tumor_id}
    return adata


def counted(counts: dict, unflagged: dict | None = None, **kw) -> ad.AnnData:
    labels = [k for k, n in counts.items() for _ in range(n)]
    others = [k for k, n in (unflagged or {}).items() for _ in range(n)]
    return flagged_matrix(labels + others, [True] * len(labels) + [False] * len(others), **kw)


ORIGIN_CASES = [
    pytest.param(counted({"Epithelial cell": 300, "T cell": 20}), "Epithelial cell", id="most-frequent"),
    pytest.param(counted({"unassigned": 500, "Epithelial cell": 300}), "unassigned, Epithelial cell",
                 id="unassigned-first"),
    pytest.param(counted({"T cell": 3}, {"B cell": 50}), "T cell", id="only-flagged-cells-count"),
    pytest.param(counted({"T cell": 2}, tumor_id=False), None, id="not-a-tumour-dataset"),
    pytest.param(counted({"T cell": 2}, tumor_id=""), None, id="empty-tumour-id"),
    pytest.param(flagged_matrix(["A", "A", "B", "B", "B"], [True, True, "yes", "True", False]), "A",
                 id="flag-must-equal-true"),
    pytest.param(counted({"unassigned": 2, "T": 1}, {"B": 1}, categories=["B", "Myeloid", "T", "unassigned"]),
                 "unassigned, T", id="categorical-unused-categories-not-ranked"),
    pytest.param(counted({"unassigned": 2}, {"B": 1}, categories=["B", "unassigned"]), IndexError,
                 id="unassigned-without-a-second"),
    pytest.param(counted({}, {"B": 3}), IndexError, id="no-flagged-cell"),
    pytest.param(counted({}, {"B": 3}, categories=["B"]), IndexError, id="no-flagged-cell-categorical"),
]


@pytest.mark.parametrize("adata, expected", ORIGIN_CASES)
def test_tumour_origin_agrees_with_the_agents_description(adata, expected):
    if isinstance(expected, type):
        with pytest.raises(expected):
            pk.find_tumor_origin_celltype(adata)
        with pytest.raises(expected):
            agentcore.find_tumor_origin_celltype(adata)
        return
    assert pk.find_tumor_origin_celltype(adata) == expected
    assert agentcore.find_tumor_origin_celltype(adata) == expected


@pytest.mark.parametrize("breakage", [
    pytest.param(lambda a: a.uns.pop("usr_param"), id="no-usr-param"),
    pytest.param(lambda a: a.uns["usr_param"].pop("tumor_id"), id="no-tumor-id"),
    pytest.param(lambda a: a.obs.pop("tumor_origin_ind"), id="no-flag-column"),
    pytest.param(lambda a: a.obs.pop("celltype_major"), id="no-cell-type-column"),
])
def test_tumour_origin_of_malformed_data_raises_key_error(breakage):
    adata = counted({"T cell": 2})
    breakage(adata)
    with pytest.raises(KeyError):
        pk.find_tumor_origin_celltype(adata)
    with pytest.raises(KeyError):
        agentcore.find_tumor_origin_celltype(adata)


def test_the_shared_fixture_has_an_epithelial_tumour(adata):
    assert pk.find_tumor_origin_celltype(adata) == agentcore.find_tumor_origin_celltype(adata) == "Epithelial cell"


# ----------------------------------------------------------------- ploidy expansion

EPI = counted({"Epithelial cell": 300, "T cell": 20})


@pytest.mark.parametrize("adata, targets, expected", [
    pytest.param(EPI, ["T cell", "Epithelial cell"],
                 ["T cell", "Epithelial cell", "Aneuploid Epithelial cell", "Diploid Epithelial cell"],
                 id="matching-target-expanded"),
    pytest.param(counted({"unassigned": 5, "Epithelial cell": 3}), ("Epithelial cell",),
                 ["Epithelial cell", "Aneuploid Epithelial cell", "Diploid Epithelial cell"],
                 id="within-unassigned-text"),
    pytest.param(EPI, ["Epithelial"], ["Epithelial", "Aneuploid Epithelial", "Diploid Epithelial"],
                 id="labels-built-from-the-target"),
    pytest.param(EPI, ["Epithelial", "Epithelial cell"],
                 ["Epithelial", "Epithelial cell", "Aneuploid Epithelial", "Diploid Epithelial"],
                 id="only-the-first-match"),
    pytest.param(EPI, ["Aneuploid Epithelial cell", "Epithelial cell"],
                 ["Aneuploid Epithelial cell", "Epithelial cell", "Aneuploid Epithelial cell",
                  "Diploid Epithelial cell"], id="duplicates-kept"),
    pytest.param(EPI, [], [], id="no-targets"),
    pytest.param(EPI, ["T cell", "B cell"], ["T cell", "B cell"], id="no-match"),
    pytest.param(counted({"Epithelial cell": 3}, tumor_id=None), ["Epithelial cell"], ["Epithelial cell"],
                 id="not-a-tumour-dataset"),
    pytest.param(matrix(), ["Epithelial cell"], ["Epithelial cell"], id="no-usr-param-silently"),
    pytest.param(counted({}, {"B": 1}), ["B"], ["B"], id="lookup-index-error-silently"),
    pytest.param(EPI, iter(["Epithelial cell"]), ["Epithelial cell", "Aneuploid Epithelial cell",
                                                  "Diploid Epithelial cell"], id="an-iterator"),
])
def test_expand_target_cells_with_ploidy(adata, targets, expected, capsys):
    out = pk._expand_target_cells_with_ploidy(adata, targets, enabled=True)
    assert out == expected and type(out) is list
    assert out is not targets
    assert capsys.readouterr().out == ""


def test_disabled_expansion_reads_nothing():
    class Untouchable:
        def __getattr__(self, name):
            raise AssertionError(f"read {name}")

    targets = ("Epithelial cell",)
    out = pk._expand_target_cells_with_ploidy(Untouchable(), targets, enabled=0)
    assert out == ["Epithelial cell"]


def test_expansion_looks_the_origin_up_by_name(monkeypatch):
    monkeypatch.setattr(pk, "find_tumor_origin_celltype", lambda adata: "Fibroblast")
    assert pk._expand_target_cells_with_ploidy(None, ["Fibro"], enabled=True) == [
        "Fibro", "Aneuploid Fibro", "Diploid Fibro"]


def test_expansion_failures_outside_the_lookup_propagate(monkeypatch):
    with pytest.raises(TypeError):
        pk._expand_target_cells_with_ploidy(EPI, [1, "Epithelial cell"], enabled=True)
    with pytest.raises(TypeError, match="needs keyword-only argument enabled"):
        pk._expand_target_cells_with_ploidy(EPI, [])

    def interrupted(adata):
        raise KeyboardInterrupt

    monkeypatch.setattr(pk, "find_tumor_origin_celltype", interrupted)
    with pytest.raises(KeyboardInterrupt):
        pk._expand_target_cells_with_ploidy(EPI, ["x"], enabled=True)


# ----------------------------------------------------------------- minor-level abbreviations

def test_cell_rename_map(monkeypatch):
    builtin = datakit.get_abbreviations()["celltype_minor"]
    for rename_dict in (None, {}, {"celltype_major": {"a": "b"}}, {"celltype_minor": "text"}, ["celltype_minor"], 3):
        assert pk._get_cell_rename_map(rename_dict) == builtin
    own = {}
    assert pk._get_cell_rename_map({"celltype_minor": own}) is own
    assert next(iter(builtin.items())) == ("Epithelial cell", "Epi")

    tables = {"celltype_minor": {"X": "x"}}
    monkeypatch.setattr(pk, "get_abbreviations", lambda: tables)
    assert pk._get_cell_rename_map(None) is tables["celltype_minor"]  # the object found, not a copy
    for answer in ({"celltype_minor": ["x"]}, {}, "tables"):
        monkeypatch.setattr(pk, "get_abbreviations", lambda answer=answer: answer)
        assert pk._get_cell_rename_map(None) is None

    def failing():
        raise RuntimeError("no tables")

    monkeypatch.setattr(pk, "get_abbreviations", failing)
    assert pk._get_cell_rename_map(None) is None
