"""The dataset description every model call carries, and the tumour-origin cell type."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

import anndata as ad

from tulvek.agentcore import find_tumor_origin_celltype, get_data_context, get_data_description_str


def small_matrix(*, tumor=True, stores=("DEG", "CCI")):
    """Six cells whose description is known line by line."""
    obs = pd.DataFrame({
        "sample": ["S1", "S2", "S1", "S3", "S2", "S3"],
        "condition": ["Tumor", "Normal", "Tumor", "Tumor", "Normal", "Tumor"],
        "celltype_major": ["Epithelial", "T", "Epithelial", "unassigned", "T", "Epithelial"],
        "celltype_minor": ["Aneuploid Epi", "CD8 T", "Diploid Epi", "unassigned", "CD4 T",
                           "Aneuploid Epi"],
        "celltype_subset": ["Tumor epi", "CD8 eff", "Normal epi", "unassigned", "CD4 naive",
                            "Tumor epi"],
    }, index=[f"c{i}" for i in range(6)])
    if tumor:
        obs["tumor_origin_ind"] = [True, False, True, False, False, True]
    var = pd.DataFrame({"feature_type": ["gene", "gene"]}, index=["G1", "G2"])
    adata = ad.AnnData(X=np.zeros((6, 2), dtype=np.float32), obs=obs, var=var)
    adata.uns["usr_param"] = {"species": "human", "tissue": "Lung", "tumor_id": tumor}
    adata.uns["analysis_parameters"] = {"CCI_DEG_BASE": "celltype_minor", "DEG_REF_GROUP": "Normal"}
    tables = {
        "DEG": {"CD8 T": {"Tumor_vs_rest": pd.DataFrame(columns=["gene", "pval", "score"]),
                          "Normal_vs_rest": pd.DataFrame(columns=["other"])},
                "CD4 T": {"x": pd.DataFrame(columns=["unused"])}},
        "CCI": {"Tumor": pd.DataFrame(columns=["gene_A", "gene_B", "pval", "mean"]),
                "Normal": pd.DataFrame(columns=["unused"])},
        "GSEA": {"CD8 T": {"Tumor_vs_rest": pd.DataFrame(columns=["NES", "-log(p-val)"])}},
        "GSA_up": {"CD8 T": {"Tumor_vs_rest": pd.DataFrame(columns=["-log(p-val)"])}},
    }
    for key in stores:
        # Contents of the *_vs_ref and per-sample stores are never read.
        adata.uns[key] = tables.get(key, "not read")
    return adata


TUMOUR_TEXT = (
    "AnnData: 6 cells × 2 genes\n"
    " - obs columns: sample, condition, celltype_major, celltype_minor, celltype_subset, "
    "tumor_origin_ind\n"
    " - var columns: feature_type\n"
    " - species: human\n"
    " - tissue: Lung\n"
    " - conditions: Tumor, Normal\n"
    " - celltype_major: Epithelial, T, unassigned\n"
    " - celltype_minor: Aneuploid Epi, CD8 T, Diploid Epi, unassigned, CD4 T\n"
    " - celltype_subset: Tumor epi, CD8 eff, Normal epi, unassigned, CD4 naive\n"
    " - Tumor origin celltype: Epithelial\n"
    " - ploidy_dec: Aneuploid, Diploid \n"
    " - Reference condition for DEG_vs_ref, GSEA_vs_ref, and GSA_vs_ref_up: Normal\n"
    " - CCI DataFrame columns: gene_A, gene_B, pval, mean\n"
    " - DEG DataFrame columns: gene, pval, score\n"
    "\n"
    "Precomputed results include .. \n"
    " - uns['CCI']: Cell-cell interaction (CellPhoneDB) results per condition.\n"
    " - uns['DEG']: DEG results for each celltype_minor comparing one condition versus the rest.\n"
    " - obs['ploidy_dec']: Ploidy inference label (Aneuploid/Diploid).\n"
    " - obsm['X_cnv']: CNV estimates."
)


def test_description_of_a_tumour_dataset_line_by_line():
    # DEG is stored before CCI: the lines still follow the fixed store order.
    adata = small_matrix()
    assert get_data_description_str(adata) == TUMOUR_TEXT
    assert get_data_description_str(adata=adata) == TUMOUR_TEXT


def test_context_puts_the_header_before_the_description():
    adata = small_matrix()
    assert get_data_context(adata) == (
        "\n\n[DATA CONTEXT]\nAn AnnData (obtained from single-cell RNA-seq data) is given: \n"
        + TUMOUR_TEXT)


def test_every_store_and_its_column_line():
    adata = small_matrix(tumor=False, stores=("GSA_vs_ref_up", "GSA_up", "GSEA_vs_ref", "GSEA",
                                              "DEG_vs_ref", "DEG", "CCI_sample", "CCI"))
    adata.uns["analysis_parameters"]["CCI_DEG_BASE"] = None
    text = get_data_description_str(adata)
    head, results = text.split("\n\nPrecomputed results include .. ")
    assert head.splitlines()[-4:] == [
        " - CCI DataFrame columns: gene_A, gene_B, pval, mean",
        " - DEG DataFrame columns: gene, pval, score",
        " - GSEA DataFrame columns: NES, -log(p-val)",
        " - GSA DataFrame columns: -log(p-val)",
    ]
    assert results == (
        "\n - uns['CCI']: Cell-cell interaction (CellPhoneDB) results per condition."
        "\n - uns['CCI_sample']: Cell-cell interaction (CellPhoneDB) results per sample."
        "\n - uns['DEG']: DEG results for each None comparing one condition versus the rest."
        "\n - uns['DEG_vs_ref']: DEG results for each None comparing one condition versus the "
        "reference condition."
        "\n - uns['GSEA']: GSEA results for each None comparing one condition versus the rest."
        "\n - uns['GSEA_vs_ref']: GSEA results for each None comparing one condition versus the "
        "reference condition."
        "\n - uns['GSA_up']: GO(GSA) results for each None comparing one condition versus the rest."
        "\n - uns['GSA_vs_ref_up']: GO(GSA) results for each None comparing one condition versus "
        "the reference condition.")
    assert "Tumor origin" not in text and "ploidy" not in text


def test_without_stores_the_text_ends_with_the_header():
    plain = small_matrix(tumor=False, stores=())
    assert get_data_description_str(plain).endswith(
        "Reference condition for DEG_vs_ref, GSEA_vs_ref, and GSA_vs_ref_up: Normal"
        "\n\nPrecomputed results include .. ")
    tumour = small_matrix(tumor=True, stores=())
    assert get_data_description_str(tumour).endswith(
        "Precomputed results include .. \n - obs['ploidy_dec']: Ploidy inference label "
        "(Aneuploid/Diploid).\n - obsm['X_cnv']: CNV estimates.")


def test_reference_outside_the_conditions_adds_no_line():
    adata = small_matrix()
    adata.uns["analysis_parameters"]["DEG_REF_GROUP"] = "Healthy"
    assert "Reference condition" not in get_data_description_str(adata)


SHARED_FIXTURE_TEXT = (
    "AnnData: 300 cells × 150 genes\n"
    " - obs columns: celltype_major, celltype_minor, celltype_subset, sample, condition, "
    "celltype_for_deg, sample_for_deg, condition_for_deg, ploidy_dec, tumor_origin_ind, "
    "cnv_ref_ind, cnv_cluster\n"
    " - var columns: \n"
    " - species: human\n"
    " - tissue: Lung\n"
    " - conditions: Normal, Tumor\n"
    " - celltype_major: Fibroblast, B cell, T cell, Myeloid cell, Epithelial cell\n"
    " - celltype_minor: Fibroblast, B cell, CD8+ T cell, Monocyte, CD4+ T cell, "
    "Diploid Epithelial cell, Aneuploid Epithelial cell, Macrophage\n"
    " - celltype_subset: Myofibroblast, Naive B cell, CD8+ T effector, Classical monocyte, "
    "CD4+ T naive, Normal epithelial, Tumor epithelial, CD8+ T exhausted, M1 Macrophage, "
    "CD4+ Treg, Memory B cell, M2 Macrophage\n"
    " - Tumor origin celltype: Epithelial cell\n"
    " - ploidy_dec: Aneuploid, Diploid \n"
    " - Reference condition for DEG_vs_ref, GSEA_vs_ref, and GSA_vs_ref_up: Normal\n"
    " - CCI DataFrame columns: gene_A, gene_B, cell_A, cell_B, gene_pair, cell_pair, pval, mean\n"
    " - DEG DataFrame columns: gene, logFC, score, pval, pval_adj, nz_pct_score, nz_pct_pval, "
    "nz_pct_test, nz_pct_ref, mean_test, mean_ref\n"
    " - GSEA DataFrame columns: -log(p-val), -log(q-val), pval, pval_adj, NES, NOM p-val, "
    "FDR q-val, FWER p-val\n"
    " - GSA DataFrame columns: -log(p-val), -log(q-val), pval, pval_adj\n"
    "\n"
    "Precomputed results include .. \n"
    " - uns['CCI']: Cell-cell interaction (CellPhoneDB) results per condition.\n"
    " - uns['CCI_sample']: Cell-cell interaction (CellPhoneDB) results per sample.\n"
    " - uns['DEG']: DEG results for each celltype_minor comparing one condition versus the rest.\n"
    " - uns['DEG_vs_ref']: DEG results for each celltype_minor comparing one condition versus "
    "the reference condition.\n"
    " - uns['GSEA']: GSEA results for each celltype_minor comparing one condition versus the "
    "rest.\n"
    " - uns['GSEA_vs_ref']: GSEA results for each celltype_minor comparing one condition versus "
    "the reference condition.\n"
    " - uns['GSA_up']: GO(GSA) results for each celltype_minor comparing one condition versus "
    "the rest.\n"
    " - uns['GSA_vs_ref_up']: GO(GSA) results for each celltype_minor comparing one condition "
    "versus the reference condition.\n"
    " - obs['ploidy_dec']: Ploidy inference label (Aneuploid/Diploid).\n"
    " - obsm['X_cnv']: CNV estimates."
)


def test_description_of_the_shared_test_matrix(adata_any):
    # Categorical columns (unused categories among the tumour-origin cells), every
    # store present, a var table without columns.
    obs_before, uns_keys = adata_any.obs.copy(), list(adata_any.uns)
    assert get_data_description_str(adata_any) == SHARED_FIXTURE_TEXT
    assert adata_any.obs.equals(obs_before) and list(adata_any.uns) == uns_keys


@pytest.mark.parametrize("counts, expected", [
    pytest.param({"A": 50, "unassigned": 10}, "A", id="top-label"),
    pytest.param({"unassigned": 50, "B": 20, "C": 5}, "unassigned, B", id="unassigned-first"),
])
def test_tumour_origin_ranking(counts, expected):
    labels = [label for label, n in counts.items() for _ in range(n)]
    obs = pd.DataFrame({
        "celltype_major": labels + ["Other"] * 80,  # unflagged cells do not count
        "tumor_origin_ind": [True] * len(labels) + [False] * 80,
    })
    adata = ad.AnnData(obs=obs.set_axis([f"c{i}" for i in range(len(obs))]))
    adata.uns["usr_param"] = {"tumor_id": True}
    assert find_tumor_origin_celltype(adata) == expected


def test_unused_categories_are_never_named():
    # After an .h5ad round trip cell types are categorical: value_counts lists the
    # unused categories with a count of 0, which must not be taken for a cell type.
    labels = pd.Categorical(["unassigned", "unassigned", "T", "B"],
                            categories=["B", "T", "Myeloid", "unassigned"])
    adata = ad.AnnData(obs=pd.DataFrame({"celltype_major": labels,
                                         "tumor_origin_ind": [True, True, False, False]},
                                        index=["a", "b", "c", "d"]))
    adata.uns["usr_param"] = {"tumor_id": True}
    with pytest.raises(IndexError):
        find_tumor_origin_celltype(adata)
    adata.obs["tumor_origin_ind"] = False
    with pytest.raises(IndexError):
        find_tumor_origin_celltype(adata)
    adata.obs["tumor_origin_ind"] = [True, True, False, True]
    assert find_tumor_origin_celltype(adata) == "unassigned, B"


def test_the_description_ranks_the_same_way():
    adata = small_matrix()
    adata.obs["celltype_major"] = pd.Categorical(
        ["unassigned", "T", "unassigned", "unassigned", "T", "Epithelial"],
        categories=["Aaa", "Epithelial", "T", "unassigned"])
    assert "\n - Tumor origin celltype: unassigned, Epithelial\n" in get_data_description_str(adata)


@pytest.mark.parametrize("flag", [False, None, "", 0])
def test_no_tumour_flag_means_no_tumour_origin(flag):
    adata = ad.AnnData(obs=pd.DataFrame(index=["a", "b"]))  # nothing else is read
    adata.uns["usr_param"] = {"tumor_id": flag}
    assert find_tumor_origin_celltype(adata) is None


@pytest.mark.parametrize("breakage, error", [
    pytest.param(lambda a: a.uns.pop("usr_param"), KeyError, id="no-usr_param"),
    pytest.param(lambda a: a.uns["usr_param"].pop("tumor_id"), KeyError, id="no-tumor_id"),
    pytest.param(lambda a: a.obs.pop("tumor_origin_ind"), KeyError, id="no-flag-column"),
])
def test_tumour_origin_of_malformed_data(breakage, error):
    adata = small_matrix()
    breakage(adata)
    with pytest.raises(error):
        find_tumor_origin_celltype(adata)


def _set_obs(column, values):
    def change(adata):
        adata.obs[column] = values
    return change


@pytest.mark.parametrize("breakage, error", [
    pytest.param(lambda a: a.obs.pop("condition"), KeyError, id="no-condition"),
    pytest.param(lambda a: a.obs.pop("celltype_subset"), KeyError, id="no-subset"),
    pytest.param(lambda a: a.uns["usr_param"].pop("species"), KeyError, id="no-species"),
    pytest.param(lambda a: a.uns.pop("analysis_parameters"), KeyError, id="no-parameters"),
    pytest.param(lambda a: a.uns["analysis_parameters"].pop("DEG_REF_GROUP"), KeyError,
                 id="no-reference"),
    pytest.param(lambda a: a.obs.pop("tumor_origin_ind"), KeyError, id="no-flag-column"),
    pytest.param(_set_obs("tumor_origin_ind", False), IndexError, id="no-flagged-cell"),
    pytest.param(_set_obs("celltype_major", ["unassigned"] * 6), IndexError,
                 id="only-unassigned"),
    pytest.param(lambda a: a.uns["usr_param"].update(tissue=3), TypeError, id="tissue-not-text"),
    pytest.param(_set_obs("condition", ["Tumor", None, "Tumor", "Tumor", "Normal", "Tumor"]),
                 TypeError, id="missing-condition-value"),
    pytest.param(_set_obs("celltype_major", [1, 2, 1, 2, 1, 1]), TypeError,
                 id="tumour-origin-not-text"),
    pytest.param(lambda a: a.obs.insert(0, 7, 1), TypeError, id="column-name-not-text"),
    pytest.param(lambda a: a.uns.update(CCI={}), IndexError, id="empty-CCI"),
])
def test_description_failures_propagate(breakage, error):
    adata = small_matrix()
    breakage(adata)
    with pytest.raises(error):
        get_data_description_str(adata)
    with pytest.raises(error):
        get_data_context(adata)


@pytest.mark.parametrize("store", [
    pytest.param({}, id="empty"),
    pytest.param({"CD8 T": {}}, id="empty-second-level"),
    pytest.param({"CD8 T": pd.DataFrame(columns=["gene"])}, id="one-level-only"),
])
def test_malformed_two_level_store(store):
    adata = small_matrix(tumor=False, stores=())
    adata.uns["DEG"] = store
    with pytest.raises((KeyError, IndexError, TypeError, AttributeError)):
        get_data_description_str(adata)


def test_parameters_are_read_even_without_stores():
    adata = small_matrix(tumor=False, stores=())
    adata.uns["analysis_parameters"].pop("CCI_DEG_BASE")
    with pytest.raises(KeyError):
        get_data_description_str(adata)
