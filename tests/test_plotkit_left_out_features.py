"""Every feature the user named and a significance tool did not draw gets one warning
that says why: it is not in the data, it could not be tested (and why), or it was not
significant (its p-value against the cut-off). The box engine, the three tools built on
it and the violin tool; the agent shows the warnings of the demo's first question."""

from __future__ import annotations

import anndata as ad
import numpy as np
import pandas as pd
import pytest

import tulvek.plotkit as pk
from tulvek.deg import simple_DEG

ENGINE = pk.plot_box_with_signif_from_df
NO_ITEMS = "No items showed significant differences"


def closest(df, features, *, group_col="Group", pval_col="pval_adj", log_fc_cutoff=0.1, ref_group=None):
    """The tested row with the smallest p-value among `features`, over the comparisons in
    their order, as the test that the tool ran gives it: (feature, p-value, |log2 FC|)."""
    _, every = simple_DEG(df.drop(columns=group_col).T, df[group_col], ref_condition=ref_group,
                          logFC_cutoff=log_fc_cutoff, pval_ref_col=pval_col, verbose=False)
    best = None
    for table in every.values():
        for feature in features:
            if feature in table.index and (best is None or table.at[feature, pval_col] < best[1]):
                best = (feature, table.at[feature, pval_col], abs(table.at[feature, "log2_FC"]))
    return best


def reasons_table() -> pd.DataFrame:
    """Eight samples in groups A and B, one feature for each way of being left out."""
    return pd.DataFrame({
        "Group": ["A"] * 4 + ["B"] * 4,
        "UP": [1.0, 1.1, 0.9, 1.0, 3.0, 3.2, 2.9, 3.1],
        "FLAT": [1.0, 2.0, 3.0, 4.0, 1.0, 2.0, 3.0, 4.0],
        # a small p-value, but |log2 FC| under the engine's 0.1
        "TINY": [1.0, 1.001, 0.999, 1.0, 1.05, 1.051, 1.049, 1.05],
        "CONST_B": [1.0, 2.0, 3.0, 4.0, 5.0, 5.0, 5.0, 5.0],
        "SPARSE_A": [1.0, np.nan, np.nan, np.nan, 1.0, 2.0, 3.0, 4.0],
    }, index=[f"s{i}" for i in range(1, 9)])


def expected_reasons(df):
    flat = closest(df, ["FLAT"])
    tiny = closest(df, ["TINY"])
    return {
        "FLAT": f"not significant (pval_adj {flat[1]:.3g} > cutoff 0.1)",
        "TINY": f"not significant (|log2 fold change| {tiny[2]:.3g} < 0.1; pval_adj {tiny[1]:.3g})",
        "CONST_B": "could not be tested (its values do not vary within group 'B')",
        "SPARSE_A": "could not be tested (group 'A' has fewer than two samples with a value)",
        "NOPE": "not in the data",
    }


NAMES = ["UP", "FLAT", "TINY", "CONST_B", "SPARSE_A", "NOPE", "FLAT"]


def test_each_named_feature_left_out_gets_one_warning_with_its_reason():
    df = reasons_table()
    reasons = expected_reasons(df)
    assert closest(df, ["TINY"])[1] <= 0.1  # the fold change, not the p-value, fails it

    result = ENGINE(df, select_cfg=pk.FeatureSelectConfig(target_keywords=NAMES, keyword_match="exact"), show=False)

    assert result["features_plotted"] == ["UP"]
    # FLAT is named twice and warned about once; UP is drawn and not warned about.
    assert result["warnings"] == [f"'{name}' not drawn: {reason}." for name, reason in reasons.items()]


def test_items_left_out_keep_the_item_wording_and_add_the_reason():
    df = reasons_table()
    reasons = expected_reasons(df)

    drawn = ENGINE(df, select_cfg=pk.FeatureSelectConfig(items_to_plot=["UP", "FLAT", "NOPE"]), show=False)
    assert drawn["features_plotted"] == ["UP"]
    assert drawn["warnings"] == [f"item 'FLAT' not found in test results: {reasons['FLAT']}.",
                                 "item 'NOPE' not found in test results: not in the data."]

    # Nothing drawn: one reason per item, then the failure itself.
    none = ENGINE(df, select_cfg=pk.FeatureSelectConfig(items_to_plot=["CONST_B", "TINY"]), show=False)
    assert none["error_message"] == NO_ITEMS
    assert none["warnings"] == [f"item 'CONST_B' not found in test results: {reasons['CONST_B']}.",
                                f"item 'TINY' not found in test results: {reasons['TINY']}.", NO_ITEMS]


def test_a_keyword_that_stands_for_several_features_is_judged_by_its_closest():
    df = pd.DataFrame({
        "Group": ["A"] * 4 + ["B"] * 4,
        "CXCL9|CXCR3": [1.0, 1.1, 0.9, 1.0, 3.0, 3.2, 2.9, 3.1],
        "CCL5|CCR5": [1.0, 2.0, 3.0, 4.0, 1.5, 2.5, 3.5, 4.5],
        "CCL4|CCR5": [1.0, 2.0, 3.0, 4.0, 1.0, 2.1, 2.9, 4.0],
        "CCL3|CCR1": [2.0, 2.0, 2.0, 2.0, 1.0, 2.0, 3.0, 4.0],
        "CCL3|CCR4": [2.0, 2.0, 2.0, 2.0, 1.0, 2.0, 3.0, 4.0],
    })
    select = pk.FeatureSelectConfig(target_keywords=["CXCR3", "CCR5", "CCL3", "CCR1"], keyword_match="contains")
    feature, p, _ = closest(df, ["CCL5|CCR5", "CCL4|CCR5"])

    result = ENGINE(df, select_cfg=select, show=False)

    assert result["features_plotted"] == ["CXCL9|CXCR3"]
    assert result["warnings"] == [
        f"'CCR5' not drawn: none of the 2 features containing it is significant "
        f"(closest '{feature}': pval_adj {p:.3g} > cutoff 0.1).",
        "'CCL3' not drawn: none of the 2 features containing it could be tested "
        "('CCL3|CCR1': its values do not vary within group 'A').",
        "'CCR1' not drawn: its feature 'CCL3|CCR1' could not be tested "
        "(its values do not vary within group 'A').",
    ]


def test_keywords_that_match_nothing_are_warned_about_before_the_first_features_are_drawn():
    df = reasons_table()
    result = ENGINE(df, select_cfg=pk.FeatureSelectConfig(target_keywords=["NOPE"], max_n_items_to_plot=8),
                    show=False)
    assert result["features_plotted"] == ["UP"]
    assert result["warnings"] == ["'NOPE' not drawn: not in the data."]


@pytest.mark.parametrize("select", [
    pytest.param(pk.FeatureSelectConfig(), id="no-names"),
    pytest.param(pk.FeatureSelectConfig(target_keywords=["UP"], keyword_match="exact"), id="all-drawn"),
])
def test_nothing_to_say_when_nothing_named_was_left_out(select):
    assert ENGINE(reasons_table(), select_cfg=select, show=False)["warnings"] == []


def test_one_group_only_says_so_for_each_name():
    df = reasons_table().assign(Group="A")
    result = ENGINE(df, select_cfg=pk.FeatureSelectConfig(target_keywords=["UP", "NOPE"]), show=False)
    assert result["warnings"] == ["'UP' not drawn: could not be tested (all samples are in group 'A').",
                                  "'NOPE' not drawn: not in the data.", NO_ITEMS]


def test_no_sample_with_a_group_says_so_for_each_name():
    df = reasons_table().assign(Group=np.nan)
    result = ENGINE(df, select_cfg=pk.FeatureSelectConfig(target_keywords=["UP", "NOPE"]), show=False)
    assert result["warnings"] == [f"Samples without a group are left out of the tests: {list(df.index)}",
                                  "'UP' not drawn: could not be tested (no sample has a group).",
                                  "'NOPE' not drawn: not in the data.", NO_ITEMS]


# ------------------------------------------------------------------ the gene tools

# Cells (of 10 per sample) that express each gene: samples P1-P3 are Normal, P4-P6 Tumor.
DETECTED = {
    "UP": [1, 2, 3, 8, 9, 10],
    "EVERYWHERE": [3, 5, 7, 10, 10, 10],  # every tumour cell: no variation in Tumor
    "SAME": [4, 6, 5, 5, 4, 6],
    "RARE": [1, 0, 1, 1, 1, 0],  # under 20% of the cells in both conditions
}


@pytest.fixture
def detection_adata():
    """60 cells in six samples; each gene expressed (count 1) in the cells DETECTED
    gives, plus a gene every cell expresses."""
    samples = [f"P{i}" for i in range(1, 7) for _ in range(10)]
    x = np.zeros((60, len(DETECTED) + 1), dtype=np.float32)
    for column, counts in enumerate(DETECTED.values()):
        for sample, n in enumerate(counts):
            x[sample * 10: sample * 10 + n, column] = 1.0
    x[:, -1] = 5.0
    obs = pd.DataFrame({"sample": samples,
                        "condition": ["Normal" if s in {"P1", "P2", "P3"} else "Tumor" for s in samples]},
                       index=[f"c{i}" for i in range(60)])
    return ad.AnnData(X=x, obs=obs, var=pd.DataFrame(index=[*DETECTED, "HOUSE"]))


def detection_table(genes, *, group_col="Group"):
    """The per-sample detection fractions the tools test, from DETECTED."""
    return pd.DataFrame({group_col: ["Normal"] * 3 + ["Tumor"] * 3,
                         **{gene: np.array(DETECTED[gene]) / 10 for gene in genes}},
                        index=[f"P{i}" for i in range(1, 7)])


GENES = ["UP", "EVERYWHERE", "SAME", "RARE", "NOPE"]
EVERYWHERE = "could not be tested (its values do not vary within group 'Tumor')"
RARE = "detected in too few cells (under 20% in every condition)"


def test_the_gene_box_tool_says_why_each_requested_gene_is_not_drawn(detection_adata):
    result = pk.plot_box_for_gene_expression_with_signif_difference(detection_adata, target_genes=GENES,
                                                                    show=False)
    _, p, _ = closest(detection_table(["UP", "EVERYWHERE", "SAME"]), ["SAME"])

    assert result["features_plotted"] == ["UP"]
    assert result["warnings"] == [f"'EVERYWHERE' not drawn: {EVERYWHERE}.",
                                  f"'SAME' not drawn: not significant (pval_adj {p:.3g} > cutoff 0.1).",
                                  f"'RARE' not drawn: {RARE}.",
                                  "'NOPE' not drawn: not in the data."]


def test_the_gene_box_tool_explains_items_left_out_of_its_table(detection_adata):
    items = pk.FeatureSelectConfig(items_to_plot=["UP", "RARE", "HOUSE"])
    result = pk.plot_box_for_gene_expression_with_signif_difference(
        detection_adata, target_genes=["UP", "RARE"], select_cfg=items, show=False)
    assert result["features_plotted"] == ["UP"]
    assert result["warnings"] == [f"item 'RARE' not found in test results: {RARE}.",
                                  "item 'HOUSE' not found in test results: not among the target genes tested."]


def test_the_violin_tool_says_why_each_requested_gene_is_not_drawn(detection_adata):
    result = pk.plot_violin_for_gene_expression_with_signif_difference(
        detection_adata, target_genes=GENES, test_cfg={"pval_cutoff": 0.1}, show=False)
    _, p, _ = closest(detection_table(["UP", "EVERYWHERE", "SAME"]), ["SAME"], log_fc_cutoff=0.5)

    assert result["genes_plotted"] == ["UP"]
    # The gene missing from the data keeps the tool's own warning, and only that one.
    assert result["warnings"] == ["Gene(s) ['NOPE'] not present in the data",
                                  f"'EVERYWHERE' not drawn: {EVERYWHERE}.",
                                  f"'SAME' not drawn: not significant (pval_adj {p:.3g} > cutoff 0.1).",
                                  f"'RARE' not drawn: {RARE}."]


def test_the_violin_tool_explains_genes_left_out_when_it_draws_nothing(detection_adata):
    result = pk.plot_violin_for_gene_expression_with_signif_difference(
        detection_adata, target_genes=["EVERYWHERE", "RARE"], test_cfg={"pval_cutoff": 0.1}, show=False)
    assert result["error_message"] == "simple_DEG returned empty result"
    assert result["warnings"] == [f"'EVERYWHERE' not drawn: {EVERYWHERE}.", f"'RARE' not drawn: {RARE}.",
                                  "simple_DEG returned empty result."]


def test_the_violin_tool_judges_a_gene_named_twice_once(detection_adata):
    result = pk.plot_violin_for_gene_expression_with_signif_difference(
        detection_adata, target_genes=["UP", "EVERYWHERE", "UP", "EVERYWHERE"], test_cfg={"pval_cutoff": 0.1},
        show=False)
    assert result["genes_plotted"] == ["UP"]
    assert result["warnings"] == [f"'EVERYWHERE' not drawn: {EVERYWHERE}."]


UNGROUPED = "Samples without a group are left out of the tests: ['P5']"
NO_CONDITION = "'UP' not drawn: no sample has a condition (detection is judged per condition)."


@pytest.mark.parametrize("tool, expected", [
    pytest.param(pk.plot_box_for_gene_expression_with_signif_difference,
                 [UNGROUPED, NO_CONDITION, "'NOPE' not drawn: not in the data."], id="box"),
    pytest.param(pk.plot_violin_for_gene_expression_with_signif_difference,
                 ["Gene(s) ['NOPE'] not present in the data", UNGROUPED, NO_CONDITION,
                  "simple_DEG returned empty result."], id="violin"),
])
def test_samples_without_a_condition_are_named_and_their_genes_not_called_rare(tool, expected, detection_adata):
    # The cells chosen are those of a sample whose condition is missing: detection is judged per
    # condition, so no gene can be kept, and the reason is the missing condition, not rarity.
    obs = detection_adata.obs
    obs["condition"] = obs["condition"].where(~obs["sample"].isin(["P2", "P5"]))
    result = tool(detection_adata, target_genes=["UP", "NOPE"], targets={"obs_col": "sample", "value": "P5"},
                  show=False)
    assert result["warnings"] == expected


def test_the_interaction_box_tool_names_a_gene_without_interactions(adata):
    result = pk.plot_box_for_cci_with_signif_difference(adata, target_genes=["CXCL13", "NOPE"], show=False)
    assert result["features_plotted"] and all("CXCL13" in f for f in result["features_plotted"])
    assert result["warnings"] == ["'NOPE' not drawn: not in the data."]


def test_the_interaction_box_tool_names_every_gene_when_none_has_interactions(adata):
    result = pk.plot_box_for_cci_with_signif_difference(adata, target_genes=["NOPE", "GZMB"], show=False)
    assert result["error_message"] == "No numeric feature columns found (excluding group column)"
    assert result["warnings"] == ["'NOPE' not drawn: not in the data.", "'GZMB' not drawn: not in the data."]


def test_the_engine_names_every_item_of_a_table_without_features():
    df = reasons_table()[["Group"]]
    result = ENGINE(df, select_cfg=pk.FeatureSelectConfig(items_to_plot=["UP"]), show=False)
    assert result["warnings"] == ["item 'UP' not found in test results: not in the data."]


def test_the_proportion_box_tool_says_why_each_cell_type_is_not_drawn(adata):
    items = ["B cell", "Neuron", "Aneuploid Epithelial cell"]
    result = pk.plot_box_for_celltype_population_with_signif_difference(
        adata, taxo_level="minor", select_cfg=pk.FeatureSelectConfig(items_to_plot=items), show=False)
    _, p, _ = closest(result["df_pct"], ["B cell"], pval_col="pval")

    assert result["error_message"] == NO_ITEMS
    assert result["warnings"] == [
        f"item 'B cell' not found in test results: not significant (pval {p:.3g} > cutoff 0.1).",
        "item 'Neuron' not found in test results: not in the data.",
        # no tumour cells in normal samples
        "item 'Aneuploid Epithelial cell' not found in test results: "
        "could not be tested (its values do not vary within group 'Normal').",
        NO_ITEMS,
    ]
