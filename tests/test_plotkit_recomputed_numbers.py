"""The numbers every analysis tool reports, recomputed here straight from the data
matrix with pandas, scipy and statsmodels (never through tulvek), over the argument
variations a planner can fill: repeated and absent genes, samples without a group, a
reference group, a cell subset, target cells, each grouping column, and cut-offs at
and beside a value."""

from __future__ import annotations

import re

import anndata as ad
import numpy as np
import pandas as pd
import pytest
from scipy import stats
from statsmodels.stats.multitest import multipletests

import tulvek.deg as deg
import tulvek.plotkit as pk
from support.plotly_page import decode_page, figure_from_page

# ----------------------------------------------------------------- the cohort

CONDITION = {"P01": "Healthy", "P02": "Healthy", "P03": "Healthy", "P04": "Tumor", "P05": "Tumor",
             "P06": "Tumor", "P07": "Relapse", "P08": "Relapse", "P09": "Relapse"}
COHORT = {"P01": "A", "P02": "A", "P03": "B", "P04": "A", "P05": "A", "P06": "B", "P07": "A", "P08": "B",
          "P09": "B"}
CELL_TYPES = [("T cell", "CD4 T", "CD4 naive"), ("T cell", "CD8 T", "CD8 effector"),
              ("Myeloid cell", "Macrophage", "M1 macrophage"), ("Myeloid cell", "Macrophage", "M2 macrophage"),
              ("Myeloid cell", "Monocyte", "Classical monocyte")]
GENES = ["CD3D", "LYZ", "S100A8", "NKG7", "CST3", "GZMB", "IFNG", "MKI67", "ACTB", "RARE"]
INTERACTIONS = ["CXCL12_CXCR4--Macrophage|CD4 T", "CD274_PDCD1--Macrophage|CD8 T", "CCL5_CCR5--CD8 T|Macrophage",
                "SPP1_CD44--Macrophage|Monocyte", "TNF_TNFRSF1A--Monocyte|Macrophage",
                "IFNG_IFNGR1--CD8 T|Monocyte", "HLAE_KLRC1--Monocyte|CD8 T", "MIF_CD74--Monocyte|CD4 T"]
UNLABELLED = "P06"  # the sample whose condition goes missing in the "no group" cases


def _make_cohort() -> ad.AnnData:
    rng = np.random.default_rng(38)
    rows = []
    for sample, condition in CONDITION.items():
        alpha = {"Healthy": [4, 3, 1, 1, 2], "Tumor": [2, 4, 4, 3, 1], "Relapse": [3, 2, 2, 1, 4]}[condition]
        for kind in rng.choice(len(CELL_TYPES), size=32, p=rng.dirichlet(alpha)):
            rows.append((sample, condition, COHORT[sample], *CELL_TYPES[kind]))
    obs = pd.DataFrame(rows, columns=["sample", "condition", "cohort", "celltype_major", "celltype_minor",
                                      "celltype_subset"])
    obs.index = [f"cell{i:04d}" for i in range(len(obs))]
    rate = np.full((len(obs), len(GENES)), 0.4)
    t_cell = (obs["celltype_major"] == "T cell").to_numpy()
    myeloid = ~t_cell
    tumour, relapse = (obs["condition"] == "Tumor").to_numpy(), (obs["condition"] == "Relapse").to_numpy()
    column = {g: j for j, g in enumerate(GENES)}
    rate[t_cell, column["CD3D"]] = 2.0
    rate[myeloid, column["LYZ"]] = 2.5
    rate[myeloid, column["CST3"]] = 1.2
    rate[tumour & t_cell, column["GZMB"]] = 2.5
    rate[tumour & t_cell, column["IFNG"]] = 1.8
    rate[relapse, column["S100A8"]] = 1.5
    rate[:, column["NKG7"]] = 0.6
    rate[tumour, column["MKI67"]] = 0.9
    rate[:, column["ACTB"]] = 60.0  # in every cell: a per-sample fraction of 1 cannot be tested
    rate[:, column["RARE"]] = 0.03  # in too few cells to be kept
    sample_effect = rng.lognormal(0.0, 0.35, size=(len(CONDITION), len(GENES)))
    codes = obs["sample"].map({s: i for i, s in enumerate(CONDITION)}).to_numpy()
    counts = rng.poisson(rate * sample_effect[codes]).astype(np.float32)
    for name in ("sample", "condition", "cohort", "celltype_major", "celltype_minor", "celltype_subset"):
        obs[name] = obs[name].astype("category")
    adata = ad.AnnData(X=counts, obs=obs, var=pd.DataFrame(index=GENES))

    tables = {}
    for sample, condition in CONDITION.items():
        shift = {"Healthy": 0.0, "Tumor": 0.8, "Relapse": 0.3}[condition]
        records = []
        for k, interaction in enumerate(INTERACTIONS):
            if rng.random() < 0.12:
                continue  # not found in this sample
            genes, cells = interaction.split("--")
            gene_a, gene_b = genes.split("_")
            cell_a, cell_b = cells.split("|")
            mean = rng.gamma(4.0, 0.25) + (shift if k % 2 == 0 else 0.0)
            records.append((interaction, float(rng.choice([0.0, 0.001, 0.02, 0.2, 0.6])), round(mean, 4),
                            gene_a, gene_b, cell_a, cell_b))
        tables[sample] = pd.DataFrame.from_records(
            records, columns=["id", "pval", "mean", "gene_A", "gene_B", "cell_A", "cell_B"]).set_index("id")
    adata.uns["CCI_sample"] = tables
    adata.uns["lut_sample_to_cond"] = dict(CONDITION)
    return adata


@pytest.fixture(scope="module")
def _cohort():
    return _make_cohort()


def without_group(adata: ad.AnnData) -> ad.AnnData:
    """The cohort with no condition for any cell of one sample (nor in the pipeline's table)."""
    adata = adata.copy()
    condition = adata.obs["condition"].astype(object)
    condition[adata.obs["sample"] == UNLABELLED] = np.nan
    adata.obs["condition"] = pd.Categorical(condition)
    adata.uns["lut_sample_to_cond"] = {**CONDITION, UNLABELLED: None}
    return adata


# ----------------------------------------------------------------- recomputation

DEFAULT_CUTOFF = 0.1  # the box tools' SignifTestConfig default


def options_of(cfg):
    """(reference group, p-value cut-off) of a box tool's test options."""
    return (cfg.ref_group, cfg.pval_cutoff) if cfg is not None else (None, DEFAULT_CUTOFF)


def welch(values: pd.DataFrame, groups: pd.Series, *, ref=None, pval_cutoff=0.1, fc_cutoff=0.1,
          pval_col="pval_adj") -> dict[str, tuple[pd.DataFrame, pd.DataFrame]]:
    """comparison key -> (significant rows, every tested row), samples as rows: each group
    against the others (or against `ref`), Welch's t-test, Benjamini-Hochberg over the
    tested features, log2 of the mean ratio."""
    out = {}
    for label in pd.unique(groups):
        if ref is not None and label == ref:
            continue
        test = (groups == label).to_numpy()
        other = ~test if ref is None else (groups == ref).to_numpy()
        a, b = values[test].astype(float), values[other].astype(float)
        if len(a) < 2 or len(b) < 2:
            continue
        ok = (a.count() > 1) & (b.count() > 1) & (a.std() >= 1e-8) & (b.std() >= 1e-8)
        if not ok.any():
            continue
        table = pd.DataFrame({"log2_FC": np.log2(a.mean() / (b.mean() + 1e-10) + 1e-10),
                              "mean_ref": b.mean(), "mean_test": a.mean()})[ok]
        table["pval"] = np.asarray(stats.ttest_ind(a.loc[:, ok], b.loc[:, ok], equal_var=False,
                                                   nan_policy="omit").pvalue, dtype=float)
        table["pval_adj"] = multipletests(table["pval"], method="fdr_bh")[1]
        significant = table[(table[pval_col] <= pval_cutoff) & (table["log2_FC"].abs() >= fc_cutoff)]
        out[f"{label}_vs_others"] = (significant, table)
    return out


def cells_of(adata, targets):
    if targets is None:
        return np.ones(adata.n_obs, dtype=bool)
    return (adata.obs[targets["obs_col"]].astype(object) == targets["value"]).to_numpy()


def per_sample_groups(obs: pd.DataFrame, column: str) -> pd.Series:
    """Each sample's value of `column`: that of its first cell that has one."""
    return obs.groupby("sample", observed=True)[column].agg(
        lambda values: values.dropna().iloc[0] if values.notna().any() else np.nan).astype(object)


def detection(adata, targets, genes, min_nz_pct=0.2):
    """Samples x genes: the share of a sample's cells in which the gene is detected
    (normalising keeps zero at zero), without the genes under `min_nz_pct` in every
    condition; and the samples' conditions."""
    keep = cells_of(adata, targets)
    obs = adata.obs[keep]
    counts = pd.DataFrame(np.asarray(adata.X)[keep] > 0, index=obs.index, columns=adata.var_names)
    fractions = counts.groupby(obs["sample"].astype(str).to_numpy()).mean().sort_index()
    conditions = per_sample_groups(obs, "condition").reindex(fractions.index)
    requested = list(dict.fromkeys(g for g in genes if g in adata.var_names)) if genes else list(adata.var_names)
    fractions = fractions[requested]
    best = fractions.groupby(conditions.to_numpy()).mean().max()
    return fractions.loc[:, best >= min_nz_pct], conditions


def labelled(values, groups):
    """The samples that have a group: the only ones a group test can count."""
    has = groups.notna().to_numpy()
    return values[has], groups[has]


def expect_gene_box(adata, kw):
    values, conditions = detection(adata, kw.get("targets"), kw.get("target_genes"))
    groups = conditions
    if kw.get("group_col_out", "Group") != "Group":
        groups = per_sample_groups(adata.obs[cells_of(adata, kw.get("targets"))],
                                   kw["obs_group_col"]).reindex(values.index)
    ref, cutoff = options_of(kw.get("test_cfg"))
    return welch(*labelled(values, groups), ref=ref, pval_cutoff=cutoff), values


def expect_violin(adata, kw):
    values, conditions = detection(adata, kw.get("targets"), kw.get("target_genes"))
    cfg = kw["test_cfg"]
    return welch(*labelled(values, conditions), ref=cfg.get("ref_group"), pval_cutoff=cfg["pval_cutoff"],
                 fc_cutoff=0.5), values


def population_shares(adata, targets, level):
    keep = cells_of(adata, targets)
    obs = adata.obs[keep]
    counts = pd.crosstab(obs["sample"].astype(str), obs[f"celltype_{level}"].astype(str))
    shares = counts.div(counts.sum(axis=1), axis=0) * 100
    return counts, shares, per_sample_groups(obs, "condition").reindex(shares.index)


def expect_population_box(adata, kw):
    _, shares, groups = population_shares(adata, kw.get("targets"), kw.get("taxo_level", "minor"))
    ref, cutoff = options_of(kw.get("test_cfg"))
    return welch(*labelled(shares, groups), ref=ref, pval_cutoff=cutoff, pval_col="pval"), shares


def expect_cci_box(adata, kw):
    ref, cutoff = options_of(kw.get("test_cfg"))
    cells, genes = kw.get("target_cells", ()), kw.get("target_genes", ())
    present = set(adata.obs["sample"].astype(str))
    tables = {s: t for s, t in adata.uns["CCI_sample"].items() if s in present}
    long = pd.concat(tables, names=["sample", "id"]).reset_index()
    keep = long["pval"] <= cutoff
    if cells:
        keep &= long["cell_A"].isin(cells) | long["cell_B"].isin(cells)
    if genes:
        keep &= long["gene_A"].isin(genes) | long["gene_B"].isin(genes)
    means = long.pivot(index="sample", columns="id", values="mean").sort_index()
    means = means[sorted(long.loc[keep, "id"].unique())]
    groups = pd.Series([adata.uns["lut_sample_to_cond"][s] for s in means.index], index=means.index, dtype=object)
    return welch(*labelled(means, groups), ref=ref, pval_cutoff=cutoff, pval_col="pval"), means


# ----------------------------------------------------------------- comparisons

def assert_same_tables(reported: dict, expected: dict):
    # The comparisons follow the order of the tool's table rows, a matter of layout.
    assert sorted(reported) == sorted(expected)
    for key, (significant, _) in expected.items():
        table = reported[key]
        assert sorted(table.index) == sorted(significant.index), key
        np.testing.assert_allclose(table.loc[significant.index, significant.columns].to_numpy(),
                                   significant.to_numpy(), rtol=1e-10, atol=0, err_msg=key)


def assert_values(reported: pd.DataFrame, values: pd.DataFrame):
    assert not reported.columns.duplicated().any()
    np.testing.assert_allclose(reported.loc[values.index, values.columns].to_numpy(float), values.to_numpy(float),
                               rtol=1e-12, atol=0)


def assert_left_out_sample_named(warnings, variation):
    named = [w for w in warnings if re.search(rf"\b{UNLABELLED}\b", w)]
    assert len(named) == (1 if variation == "no group" else 0), warnings


def quoted_pvalues_are_true(warnings, expected):
    """A warning that explains a gene left out quotes its smallest adjusted p-value."""
    for warning in warnings:
        found = re.match(r"'([^']+)' not drawn: not significant \((pval_adj|pval) ([0-9.e-]+) > cutoff", warning)
        if found:
            gene, column, quoted = found.groups()
            best = min(t.loc[gene, column] for _, t in expected.values() if gene in t.index)
            assert quoted == format(best, ".3g"), warning


def check_significance_tool(result, expected, values, variation):
    if not any(len(significant) for significant, _ in expected.values()):
        assert result["error_message"] == "No items showed significant differences"
        quoted_pvalues_are_true(result["warnings"], expected)
        assert_left_out_sample_named(result["warnings"], variation)
        return
    assert "error" not in result, result.get("error_message")
    assert_same_tables(result["table_summaries"], expected)
    plotted = result.get("features_plotted", result.get("genes_plotted"))
    significant = set().union(*(set(s.index) for s, _ in expected.values()))
    assert plotted and set(plotted) <= significant and len(set(plotted)) == len(plotted)
    # the per-sample values of the samples tested, and only those
    means = result["sample_means"]
    assert sorted(means.index) == sorted(s for s in values.index if s != UNLABELLED or variation != "no group")
    assert_values(means.drop(columns=means.columns[0]), values.loc[means.index, means.columns[1:]])
    quoted_pvalues_are_true(result["warnings"], expected)
    assert_left_out_sample_named(result["warnings"], variation)


def run_gene_box(adata, kw, variation):
    result = pk.plot_box_for_gene_expression_with_signif_difference(adata, show=False, **kw)
    expected, values = expect_gene_box(adata, kw)
    check_significance_tool(result, expected, values, variation)
    assert (sum("target_cells" in w for w in result["warnings"]) == 1) == bool(kw.get("target_cells"))
    return result


def run_violin(adata, kw, variation):
    result = pk.plot_violin_for_gene_expression_with_signif_difference(adata, show=False, **kw)
    expected, values = expect_violin(adata, kw)
    check_significance_tool(result, expected, values, variation)
    return result


def run_population_box(adata, kw, variation):
    result = pk.plot_box_for_celltype_population_with_signif_difference(adata, show=False, **kw)
    expected, shares = expect_population_box(adata, kw)
    check_significance_tool(result, expected, shares, variation)
    return result


def run_cci_box(adata, kw, variation):
    result = pk.plot_box_for_cci_with_signif_difference(adata, show=False, **kw)
    expected, means = expect_cci_box(adata, kw)
    raw = result["df_raw"]
    np.testing.assert_allclose(raw[means.columns].to_numpy(float), means.loc[raw.index].to_numpy(float),
                               rtol=0, atol=0)
    check_significance_tool(result, expected, means, variation)
    return result


def run_population(adata, kw, variation):
    result = pk.plot_celltype_population(adata, show=False, **kw)
    level = kw["compute_cfg"].taxo_level if "compute_cfg" in kw else "minor"
    counts, shares, groups = population_shares(adata, kw.get("targets"), level)
    tables = result["table_summaries"]
    reported = tables["counts"]
    assert reported.loc[counts.index, counts.columns].to_numpy().tolist() == counts.to_numpy().tolist()
    assert int(reported.to_numpy().sum()) == int(cells_of(adata, kw.get("targets")).sum())
    assert_values(tables["percentile"].drop(columns="Group"), shares)
    assert tables["percentile"]["Group"].reindex(groups.index).tolist() == groups.tolist()
    return result


def expected_flows(adata, columns, min_th):
    texts = pd.DataFrame({c: adata.obs[c].astype(object).where(adata.obs[c].notna(), "N/A").astype(str)
                          for c in dict.fromkeys(columns)})
    flows = set()
    for level, (left, right) in enumerate(zip(columns, columns[1:]), start=1):
        pairs = texts.groupby([left, right]).size()
        for (a, b), count in pairs.items():
            if min_th <= 0 or count >= min_th:
                flows.add((f"L{level}_{a}", f"L{level + 1}_{b}", int(count)))
    return flows


def run_sankey(adata, kw, variation):
    result = pk.plot_sankey(adata, show=False, **kw)
    trace = figure_from_page(decode_page(result["html_base64"]))["data"][0]
    labels, link = trace["node"].get("label", []), trace.get("link", {})
    shown = {(labels[s], labels[t], v) for s, t, v in zip(link.get("source", []), link.get("target", []),
                                                          link.get("value", []))}
    flows = expected_flows(adata, kw["obs_columns"], kw.get("min_th", 0))
    assert shown == flows
    everything = expected_flows(adata, kw["obs_columns"], 0)
    if flows:
        assert result["warnings"] == []
    else:  # nothing reaches the threshold: said, with the largest flow
        largest = max(count for *_, count in everything)
        (warning,) = result["warnings"]
        assert "min_th" in warning and f"{largest} cells" in warning
    return result


def run_deg_means(adata, kw, variation):
    """The public functions keep their own rule: a sample without a group is among
    the others of every one-versus-rest comparison."""
    table = deg.get_gene_expression_mean(adata, genes=kw["genes"], nz_pct=False)
    dense = pd.DataFrame(np.asarray(adata.X), index=adata.obs_names, columns=adata.var_names)
    means = dense[kw["genes"]].groupby(adata.obs["sample"].astype(str).to_numpy()).mean().sort_index()
    groups = per_sample_groups(adata.obs, "condition").reindex(means.index)
    np.testing.assert_allclose(table[kw["genes"]].to_numpy(float), means.to_numpy(float), rtol=1e-6)
    assert table["Group"].tolist() == groups.tolist() or variation == "no group"
    significant, _ = deg.simple_DEG(table.drop(columns="Group").T, table["Group"], verbose=False,
                                    pval_cutoff=1.0, logFC_cutoff=0.0, corr_method="fdr_bh")
    expected = welch(table.drop(columns="Group"), table["Group"], pval_cutoff=1.0, fc_cutoff=0.0)
    assert_same_tables(significant, expected)
    return significant


RUN = {"box": run_gene_box, "violin": run_violin, "population box": run_population_box,
       "cci box": run_cci_box, "population": run_population, "flow": run_sankey, "deg means": run_deg_means}

TARGET = ["CD3D", "LYZ", "S100A8", "GZMB", "IFNG", "MKI67", "CST3", "NKG7"]
REPEATED = ["LYZ", "S100A8", "NKG7", "CST3", "LYZ", "IFNG", "NOPE", "IFNG"]
MYELOID = {"obs_col": "celltype_major", "value": "Myeloid cell"}
VIOLIN_TEST = {"pval_cutoff": 0.2}
LEVELS = ["celltype_major", "celltype_minor", "celltype_subset"]

CASES = [
    pytest.param("box", dict(target_genes=TARGET), None, id="box"),
    pytest.param("box", dict(target_genes=REPEATED), None, id="box-repeated-and-absent-genes"),
    pytest.param("box", dict(target_genes=TARGET), "no group", id="box-sample-without-group"),
    pytest.param("box", dict(target_genes=TARGET, test_cfg=pk.SignifTestConfig(ref_group="Healthy")), "no group",
                 id="box-reference-group"),
    pytest.param("box", dict(target_genes=TARGET, targets=MYELOID), None, id="box-cell-subset"),
    pytest.param("box", dict(target_genes=TARGET, target_cells=["Macrophage"]), None, id="box-target-cells"),
    pytest.param("box", dict(target_genes=TARGET, group_col_out="Cohort", obs_group_col="cohort"), None,
                 id="box-cohort-groups"),
    pytest.param("box", dict(), None, id="box-every-gene"),
    pytest.param("violin", dict(target_genes=TARGET, test_cfg=VIOLIN_TEST), None, id="violin"),
    pytest.param("violin", dict(target_genes=REPEATED, test_cfg=VIOLIN_TEST), None,
                 id="violin-repeated-and-absent-genes"),
    pytest.param("violin", dict(target_genes=TARGET, test_cfg=VIOLIN_TEST), "no group",
                 id="violin-sample-without-group"),
    pytest.param("violin", dict(target_genes=TARGET, test_cfg={"ref_group": "Healthy", "pval_cutoff": 0.2}),
                 None, id="violin-reference-group"),
    pytest.param("violin", dict(target_genes=TARGET, targets=MYELOID, test_cfg=VIOLIN_TEST), None,
                 id="violin-cell-subset"),
    pytest.param("violin", dict(target_genes=TARGET, obs_group_col="celltype_major", test_cfg=VIOLIN_TEST), None,
                 id="violin-split-by-cell-type"),
    pytest.param("population box", dict(test_cfg=pk.SignifTestConfig(pval_cutoff=0.5)), None,
                 id="population-box"),
    pytest.param("population box", dict(taxo_level="subset", test_cfg=pk.SignifTestConfig(pval_cutoff=0.5)),
                 "no group", id="population-box-subset-level-without-group"),
    pytest.param("population box", dict(taxo_level="major", test_cfg=pk.SignifTestConfig(
        ref_group="Healthy", pval_cutoff=0.9)), None, id="population-box-reference-group"),
    pytest.param("population box", dict(targets={"obs_col": "cohort", "value": "A"},
                                        test_cfg=pk.SignifTestConfig(pval_cutoff=0.9)), None,
                 id="population-box-cell-subset"),
    pytest.param("cci box", dict(test_cfg=pk.SignifTestConfig(pval_cutoff=0.5)), None, id="cci-box"),
    pytest.param("cci box", dict(target_cells=["CD8 T"], test_cfg=pk.SignifTestConfig(pval_cutoff=0.5)),
                 "no group", id="cci-box-target-cells-without-group"),
    pytest.param("cci box", dict(target_genes=["CXCL12", "SPP1", "CCL5"],
                                 test_cfg=pk.SignifTestConfig(ref_group="Healthy", pval_cutoff=0.5)), None,
                 id="cci-box-genes-reference-group"),
    pytest.param("population", dict(), None, id="population"),
    pytest.param("population", dict(targets={"obs_col": "condition", "value": "Tumor"},
                                    compute_cfg=pk.PopulationComputeConfig(taxo_level="major")), None,
                 id="population-major-level-cell-subset"),
    pytest.param("population", dict(compute_cfg=pk.PopulationComputeConfig(taxo_level="subset")), "no group",
                 id="population-subset-level-without-group"),
    pytest.param("flow", dict(obs_columns=LEVELS), None, id="flow"),
    pytest.param("flow", dict(obs_columns=["condition", "celltype_minor"]), "no group",
                 id="flow-without-group"),
    pytest.param("flow", dict(obs_columns=LEVELS, min_th=10_000), None, id="flow-above-every-flow"),
    pytest.param("deg means", dict(genes=["CD3D", "GZMB", "IFNG", "LYZ"]), None, id="deg-means"),
    pytest.param("deg means", dict(genes=["CD3D", "GZMB", "IFNG", "LYZ"]), "no group",
                 id="deg-means-without-group"),
]


@pytest.mark.parametrize("tool, kwargs, variation", CASES)
def test_reported_numbers_are_the_recomputed_ones(tool, kwargs, variation, _cohort):
    adata = without_group(_cohort) if variation == "no group" else _cohort
    RUN[tool](adata, kwargs, variation)


TOOLS = {"box": (pk.plot_box_for_gene_expression_with_signif_difference, expect_gene_box),
         "violin": (pk.plot_violin_for_gene_expression_with_signif_difference, expect_violin),
         "population box": (pk.plot_box_for_celltype_population_with_signif_difference, expect_population_box)}


def with_cutoff(tool, kwargs, cutoff):
    cfg = {"pval_cutoff": cutoff} if tool == "violin" else pk.SignifTestConfig(pval_cutoff=cutoff)
    return dict(kwargs, test_cfg=cfg)


@pytest.mark.parametrize("tool, kwargs, column", [
    pytest.param("box", dict(target_genes=TARGET), "pval_adj", id="box"),
    pytest.param("violin", dict(target_genes=TARGET), "pval_adj", id="violin"),
    pytest.param("population box", dict(), "pval", id="population-box"),
])
def test_significance_cutoff_beside_a_p_value(tool, kwargs, column, _cohort):
    """A cut-off a hair above a feature's p-value takes the feature, a hair below leaves it out."""
    function, expect = TOOLS[tool]
    tested = expect(_cohort, with_cutoff(tool, kwargs, 1.0))[0]
    key, feature, value = min(((key, f, v) for key, (_, t) in tested.items() for f, v in t[column].items()
                               if abs(t.loc[f, "log2_FC"]) >= 0.5), key=lambda item: item[2])
    for factor, inside in ((1 + 1e-9, True), (1 - 1e-9, False)):
        result = function(_cohort, show=False, **with_cutoff(tool, kwargs, value * factor))
        tables = result.get("table_summaries") or {}
        assert (key in tables and feature in tables[key].index) == inside, (factor, result.get("warnings"))


@pytest.mark.parametrize("which", ["middle", "largest"])
@pytest.mark.parametrize("offset", [pytest.param(-1, id="below"), pytest.param(0, id="at"),
                                    pytest.param(1, id="above")])
def test_flow_threshold_at_and_beside_a_count(which, offset, _cohort):
    """Beside the largest flow, the diagram keeps that one flow or is empty and says so."""
    columns = ["condition", "celltype_minor"]
    counts = sorted({count for *_, count in expected_flows(_cohort, columns, 0)})
    count = counts[len(counts) // 2] if which == "middle" else counts[-1]
    run_sankey(_cohort, dict(obs_columns=columns, min_th=count + offset), None)
