"""Which of its model-facing arguments each tool reads. One table marks every
argument of the tools' descriptions as read, not read, or read only in some calls;
the tests hold it against what the description and the docstring say of the
argument, and against the result: changing an argument the tool reads changes the
figure or the tables, changing one it does not read changes neither (a given
argument that is not read gets a warning where the table says so)."""

from __future__ import annotations

import ast
import base64
import hashlib
import re
from dataclasses import dataclass, field

import pandas as pd
import pytest

import tulvek.plotkit as pk
from support.plotly_page import decode_page, figure_from_page

READ, NOT_READ, WHEN, INTERNAL = "read", "not read", "read only in some calls", "names an internal column"


@dataclass(frozen=True)
class Use:
    tool: str
    argument: str  # "name", or "option_group.field" for a configuration field
    use: str
    change: dict  # keywords that change the argument, added to the tool's base call
    base: dict = field(default_factory=dict)  # further keywords of the base call for this row
    read_under: dict | None = None  # WHEN: a call in which the argument is read
    warns: bool = False  # a given argument that is not read gets a warning naming it
    says: str = ""  # what else the texts must say of the argument (a pattern), as the tool behaves


BOX_GENE = "plot_box_for_gene_expression_with_signif_difference"
BOX_CCI = "plot_box_for_cci_with_signif_difference"
BOX_POP = "plot_box_for_celltype_population_with_signif_difference"
VIOLIN = "plot_violin_for_gene_expression_with_signif_difference"
MARKER = "plot_markers_and_expression_dot"
POPULATION = "plot_celltype_population"
SANKEY = "plot_sankey"
CCI_DOTS = "plot_cci_dots"
CNV = "plot_cnv_heatmap"
DEG = "plot_degs_gene_ranking"
GSA = "plot_gsea_go"
UMAP = "plot_umap"

GENES = ["CD3D", "IFNG", "GZMB", "LYZ", "CD274", "MKI67"]
T_CELLS = {"obs_col": "celltype_major", "value": "T cell"}


def signif(**fields):
    return pk.SignifTestConfig(**{"pval_cutoff": 0.5, **fields})


def signif_with_min_nz_pct(value):
    cfg = signif()
    cfg.min_nz_pct = value  # a class attribute, set on the instance as the agent does
    return cfg


def violin_test(**fields):
    return pk.ViolinSignifTestConfig(**{"pval_cutoff": 0.3, **fields})


def violin_with_min_nz_pct(value):
    cfg = violin_test()
    cfg.min_nz_pct = value
    return cfg


BASE = {
    BOX_GENE: dict(target_genes=GENES, test_cfg=signif()),
    BOX_CCI: dict(test_cfg=signif()),
    BOX_POP: dict(test_cfg=signif(pval_cutoff=0.9)),
    VIOLIN: dict(target_genes=GENES, test_cfg=violin_test()),
    MARKER: dict(target_cell="CD8+ T cell", deg_key="DEG", find_cfg=pk.MarkerFindConfig(surfaceome_only=False),
                 plot_cfg=pk.MarkerPlotConfig(N_cells_per_group_min=10)),
    POPULATION: dict(),
    SANKEY: dict(obs_columns=["celltype_major", "celltype_minor"]),
    CCI_DOTS: dict(target_cells=["Macrophage", "CD8+ T cell"]),
    CNV: dict(compute_cfg=pk.CNVComputeConfig(groupby="celltype_minor")),
    DEG: dict(target_cells=["CD8+ T cell"]),
    GSA: dict(target_cells=["CD8+ T cell"], compute_cfg=pk.GSAComputeConfig(pval_cutoff=1.0, nes_cutoff=0.0)),
    UMAP: dict(items_to_plot=["celltype_minor"]),
}

SUBSET_EMBEDDING = {"targets": {"obs_col": "celltype_minor", "value": "CD8+ T cell"}}

TABLE = [
    # gene-expression box tool
    Use(BOX_GENE, "target_cells", NOT_READ, {"target_cells": ["Macrophage"]}, warns=True),
    Use(BOX_GENE, "target_genes", READ, {"target_genes": ["CD3D", "MKI67"]}),
    Use(BOX_GENE, "targets", READ, {"targets": T_CELLS}),
    Use(BOX_GENE, "obs_group_col", WHEN, {"obs_group_col": "cohort"}, read_under={"group_col_out": "Cohort"},
        warns=True),
    Use(BOX_GENE, "group_col_out", READ, {"group_col_out": "Cohort"}, base={"obs_group_col": "cohort"}),
    Use(BOX_GENE, "test_cfg.ref_group", READ, {"test_cfg": signif(ref_group="Normal")}),
    Use(BOX_GENE, "test_cfg.pval_cutoff", READ, {"test_cfg": signif(pval_cutoff=0.01)}),
    Use(BOX_GENE, "test_cfg.log2_FC_cutoff", NOT_READ, {"test_cfg": signif(log2_FC_cutoff=3.0)}),
    Use(BOX_GENE, "test_cfg.min_nz_pct", READ, {"test_cfg": signif_with_min_nz_pct(0.6)}),
    Use(BOX_GENE, "select_cfg", READ, {"select_cfg": pk.FeatureSelectConfig(items_to_plot=["IFNG"])}),
    Use(BOX_GENE, "style", READ, {"style": pk.BoxPlotStyle(ncols=1)}),
    Use(BOX_GENE, "rename_dict", NOT_READ, {"rename_dict": {"T cell": "Tc"}}, warns=True),
    # interaction-mean box tool
    Use(BOX_CCI, "target_cells", READ, {"target_cells": ["Macrophage"]}),
    Use(BOX_CCI, "target_genes", READ, {"target_genes": ["CXCL12", "SPP1"]}),
    # the samples with such cells, each keeping its stored means over all its cells
    Use(BOX_CCI, "targets", READ, {"targets": {"obs_col": "sample", "value": "S1"}},
        says=r"samples that have .*cells.*stored .*over all (of )?its cells"),
    Use(BOX_CCI, "test_cfg.ref_group", READ, {"test_cfg": signif(ref_group="Normal")}),
    Use(BOX_CCI, "test_cfg.pval_cutoff", READ, {"test_cfg": signif(pval_cutoff=0.05)}),
    Use(BOX_CCI, "test_cfg.log2_FC_cutoff", NOT_READ, {"test_cfg": signif(log2_FC_cutoff=3.0)}),
    Use(BOX_CCI, "test_cfg.min_nz_pct", NOT_READ, {"test_cfg": signif_with_min_nz_pct(0.9)}),
    Use(BOX_CCI, "select_cfg", READ, {"select_cfg": pk.FeatureSelectConfig(max_n_items_to_plot=1)}),
    Use(BOX_CCI, "style", READ, {"style": pk.BoxPlotStyle(ncols=1)}),
    Use(BOX_CCI, "rename_dict", NOT_READ, {"rename_dict": {"T cell": "Tc"}}, warns=True),
    # population proportion box tool
    Use(BOX_POP, "taxo_level", READ, {"taxo_level": "major"}),
    Use(BOX_POP, "targets", READ, {"targets": T_CELLS}),
    Use(BOX_POP, "test_cfg.ref_group", READ, {"test_cfg": signif(ref_group="Normal", pval_cutoff=0.9)}),
    Use(BOX_POP, "test_cfg.pval_cutoff", READ, {"test_cfg": signif(pval_cutoff=0.3)}),
    Use(BOX_POP, "test_cfg.log2_FC_cutoff", NOT_READ, {"test_cfg": signif(pval_cutoff=0.9, log2_FC_cutoff=3.0)}),
    Use(BOX_POP, "test_cfg.min_nz_pct", NOT_READ, {"test_cfg": signif_with_min_nz_pct(0.9)},
        base={"test_cfg": signif()}),
    Use(BOX_POP, "select_cfg", READ, {"select_cfg": pk.FeatureSelectConfig(max_n_items_to_plot=1)}),
    Use(BOX_POP, "style", READ, {"style": pk.BoxPlotStyle(ncols=1)}),
    Use(BOX_POP, "rename_dict", NOT_READ, {"rename_dict": {"T cell": "Tc"}}, warns=True),
    # violin tool
    Use(VIOLIN, "target_genes", READ, {"target_genes": ["IFNG", "GZMB"]}),
    Use(VIOLIN, "targets", READ, {"targets": T_CELLS}),
    Use(VIOLIN, "obs_group_col", READ, {"obs_group_col": "celltype_major"}),
    Use(VIOLIN, "group_col_out", INTERNAL, {"group_col_out": "Split"}),
    Use(VIOLIN, "test_cfg.ref_group", READ, {"test_cfg": violin_test(ref_group="Normal")}),
    Use(VIOLIN, "test_cfg.pval_cutoff", READ, {"test_cfg": violin_test(pval_cutoff=0.01)}),
    Use(VIOLIN, "test_cfg.log2_FC_cutoff", NOT_READ, {"test_cfg": violin_test(log2_FC_cutoff=3.0)}),
    Use(VIOLIN, "test_cfg.min_nz_pct", READ, {"test_cfg": violin_with_min_nz_pct(0.6)}),
    Use(VIOLIN, "select_cfg", READ, {"select_cfg": pk.GeneSelectConfig(max_n_genes_to_plot=1)},
        base={"target_genes": ()}),
    Use(VIOLIN, "style", READ, {"style": pk.ViolinPlotStyle(ncols=1)}),
    # marker dot tool
    Use(MARKER, "target_cell", READ, {"target_cell": "Macrophage"}),
    Use(MARKER, "deg_key", READ, {"deg_key": "DEG_vs_ref"}),
    Use(MARKER, "targets", READ, {"targets": {"obs_col": "condition", "value": "Tumor"}}),
    Use(MARKER, "title", READ, {"title": "Markers"}),
    Use(MARKER, "find_cfg", READ, {"find_cfg": pk.MarkerFindConfig(surfaceome_only=True)}),
    Use(MARKER, "plot_cfg", READ, {"plot_cfg": pk.MarkerPlotConfig(N_cells_per_group_min=10, cmap="Blues")}),
    # population bar tool
    Use(POPULATION, "targets", READ, {"targets": {"obs_col": "condition", "value": "Tumor"}}),
    Use(POPULATION, "compute_cfg.taxo_level", READ, {"compute_cfg": pk.PopulationComputeConfig(taxo_level="major")}),
    Use(POPULATION, "compute_cfg.sample_col", READ,
        {"compute_cfg": pk.PopulationComputeConfig(sample_col="condition")}),
    Use(POPULATION, "compute_cfg.sort_by", READ, {"compute_cfg": pk.PopulationComputeConfig(sort_by=("B cell",))}),
    Use(POPULATION, "plot_cfg", READ, {"plot_cfg": pk.PopulationPlotConfig(bar_width=0.3)}),
    # Sankey tool
    Use(SANKEY, "obs_columns", READ, {"obs_columns": ["celltype_major", "celltype_subset"]}),
    Use(SANKEY, "text_fs", READ, {"text_fs": 20}),
    Use(SANKEY, "min_th", READ, {"min_th": 60}),
    Use(SANKEY, "WH", NOT_READ, {"WH": (1200, 300)}, warns=True),
    Use(SANKEY, "title", READ, {"title": "Cells"}),
    Use(SANKEY, "level_names", READ, {"level_names": ["Major", "Minor"]}),
    # interaction dot tool
    # the filter keeps an interaction when sender and receiver are both target cells
    Use(CCI_DOTS, "target_cells", READ, {"target_cells": ["Macrophage"]}, says=r"\bboth\b"),
    Use(CCI_DOTS, "target_genes", READ, {"target_genes": ["CXCL12"]}),
    Use(CCI_DOTS, "compute_cfg", READ, {"compute_cfg": pk.CCIComputeConfig(condition="Tumor")}),
    Use(CCI_DOTS, "dot_cfg", READ, {"dot_cfg": pk.CCIDotPlotConfig(n_pairs_to_show=3)}),
    Use(CCI_DOTS, "rename_dict", READ, {"rename_dict": {"Macrophage": "MAC"}}),
    # copy-number heat map
    Use(CNV, "targets", READ, {"targets": {"taxo_level": "minor"}},
        base={"compute_cfg": pk.CNVComputeConfig(target_cells=["T cell"])}),
    Use(CNV, "compute_cfg", READ, {"compute_cfg": pk.CNVComputeConfig(groupby="condition")}),
    Use(CNV, "style", READ, {"style": pk.CNVHeatmapStyle(cmap="viridis")}),
    Use(CNV, "keys", READ, {"keys": pk.CNVDataKeys(cnv_obsm_key="X_missing")}),
    Use(CNV, "rename_dict", READ, {"rename_dict": {"Macrophage": "MAC"}}),
    # DEG ranking tool
    Use(DEG, "target_cells", READ, {"target_cells": ["Macrophage"]}),
    Use(DEG, "target_genes", READ, {"target_genes": ["IFNG", "GZMB"]}),
    Use(DEG, "compute_cfg", READ, {"compute_cfg": pk.DEGComputeConfig(deg_mode="DEG_vs_ref")}),
    Use(DEG, "plot_cfg", READ, {"plot_cfg": pk.DEGPlotConfig(n_genes_to_show=3)}),
    # gene-set enrichment tool
    Use(GSA, "target_cells", READ, {"target_cells": ["Macrophage"]}),
    Use(GSA, "plot_type", READ, {"plot_type": "dot"}),
    Use(GSA, "compute_cfg", READ, {"compute_cfg": pk.GSAComputeConfig(pval_cutoff=1.0, nes_cutoff=0.0,
                                                                      n_pws_to_show=3)}),
    Use(GSA, "bar_cfg", WHEN, {"bar_cfg": pk.GSABarPlotConfig(facecolor="tab:red")}, base={"plot_type": "dot"},
        read_under={"plot_type": "bar"}),
    Use(GSA, "dot_cfg", WHEN, {"dot_cfg": pk.GSADotPlotConfig(cmap="Blues")}, read_under={"plot_type": "dot"}),
    # embedding tool
    Use(UMAP, "items_to_plot", READ, {"items_to_plot": ["condition"]}),
    Use(UMAP, "targets", READ, SUBSET_EMBEDDING),
    Use(UMAP, "full_name", READ, {"full_name": True}),
    Use(UMAP, "embed_cfg.use_coord", READ, {"embed_cfg": pk.UMAPEmbedConfig(use_coord="tsne")}),
    # Stored components are reused by a recomputed full-data embedding: only a subset, or
    # data without them, computes components (n_pcs, n_top_genes); the graph likewise.
    Use(UMAP, "embed_cfg.n_pcs", WHEN, {"embed_cfg": pk.UMAPEmbedConfig(n_pcs=5)},
        base={"force_recompute_full": True}, read_under=SUBSET_EMBEDDING, says=r"stored components"),
    Use(UMAP, "embed_cfg.n_top_genes", WHEN, {"embed_cfg": pk.UMAPEmbedConfig(n_top_genes=50)},
        base={"force_recompute_full": True}, read_under=SUBSET_EMBEDDING, says=r"stored components"),
    Use(UMAP, "embed_cfg.n_neighbors", WHEN, {"embed_cfg": pk.UMAPEmbedConfig(n_neighbors=4)},
        read_under=SUBSET_EMBEDDING, says=r"stored graph"),
    Use(UMAP, "plot_cfg", READ, {"plot_cfg": pk.UMAPPlotConfig(palette="tab10")}),
    Use(UMAP, "auto_tune_subset", WHEN, {"auto_tune_subset": "aggressive"}, read_under=SUBSET_EMBEDDING),
    Use(UMAP, "cache_full_to_parent", WHEN, {"cache_full_to_parent": False},
        read_under={"force_recompute_full": True}),
    Use(UMAP, "force_recompute_full", READ, {"force_recompute_full": True}),
]

SLOW_TOOLS = {UMAP, CNV}


def row_id(row):
    return f"{row.tool.replace('plot_', '')}-{row.argument}"


def params(rows):
    return [pytest.param(row, id=row_id(row),
                         marks=[pytest.mark.slow] if row.tool in SLOW_TOOLS else []) for row in rows]


# ----------------------------------------------------------------- what the texts say

CONDITIONAL = re.compile(r"\bread (only )?when\b")


def paragraphs(docstring: str, name: str) -> list[str]:
    """The parts of a docstring about `name`: each line that begins with it (a
    parameter entry, a field note) with the more indented lines that follow."""
    lines = docstring.splitlines()
    found = []
    for i, line in enumerate(lines):
        head = re.match(r"\s*([\w`]+(?:,\s*[\w`]+)*)", line)  # "name" or "name, other"
        if not head or name not in [n.strip().strip("`") for n in head.group(1).split(",")]:
            continue
        indent = len(line) - len(line.lstrip())
        block = [line.strip()]
        for following in lines[i + 1:]:
            if following.strip() and len(following) - len(following.lstrip()) <= indent:
                break
            block.append(following.strip())
        found.append(" ".join(block))
    return found


def statements(docstring: str, argument: str) -> list[str]:
    """What a docstring says of an argument: its own entries, and for a field of an
    option group the clauses of the group's entry that name the field."""
    group, _, name = argument.rpartition(".")
    said = paragraphs(docstring, name)
    if group:
        for entry in paragraphs(docstring, group):
            said += [clause for clause in re.split(r";|\. ", entry) if re.search(rf"\b{re.escape(name)}\b", clause)]
    return said


def description_docstrings(tool: str) -> list[str]:
    tree = ast.parse(getattr(pk, f"def_{tool}"))
    return [ast.get_docstring(node, clean=False) or "" for node in ast.walk(tree)
            if isinstance(node, (ast.ClassDef, ast.FunctionDef))]


def says(texts: list[str], argument: str) -> list[str]:
    return [s for text in texts for s in statements(text, argument)]


def check_statements(said: list[str], use: str, required: bool, where: str):
    told_not_read = [s for s in said if "not read" in s.lower()]
    told_when = [s for s in said if CONDITIONAL.search(s.lower())]
    if use == NOT_READ:
        assert told_not_read or not required, f"{where} does not say it is not read: {said}"
    elif use == WHEN:
        assert told_when or not required, f"{where} does not say when it is read: {said}"
        assert not told_not_read, said
    else:
        assert not told_not_read and not told_when, f"{where} says it is not always read: {said}"


@pytest.mark.parametrize("row", [pytest.param(row, id=row_id(row)) for row in TABLE])
def test_description_and_docstring_say_what_is_read(row):
    described = says(description_docstrings(row.tool), row.argument)
    documented = says([getattr(pk, row.tool).__doc__], row.argument)
    check_statements(described, row.use, True, "the description")
    check_statements(documented, row.use, False, "the docstring")
    if row.says:
        for where, said in (("the description", described), ("the docstring", documented)):
            assert any(re.search(row.says, " ".join(s.split()), re.S) for s in said), \
                f"{where} does not say /{row.says}/: {said}"


def test_table_covers_every_argument_of_every_description():
    for tool in BASE:
        (header,) = [n for n in ast.parse(getattr(pk, f"def_{tool}")).body
                     if isinstance(n, ast.FunctionDef) and n.name == tool]
        described = {a.arg for a in header.args.kwonlyargs} - {"show"}
        covered = {row.argument.split(".")[0] for row in TABLE if row.tool == tool}
        assert described == covered, tool


# ----------------------------------------------------------------- what the result shows

def shown(value):
    """A figure payload or a table as comparable data: the PNG bytes' digest, the
    figure of an HTML page (whose element ids are random), a table's content."""
    if isinstance(value, str) and len(value) > 200:
        raw = base64.b64decode(value)
        if raw[:4] == b"\x89PNG":
            return hashlib.sha256(raw).hexdigest()
        figure = figure_from_page(decode_page(value))
        return repr(figure["data"]) + repr(figure["layout"])
    if isinstance(value, (pd.DataFrame, pd.Series)):
        return value.to_json(orient="split", double_precision=15)
    if isinstance(value, dict):
        return {str(k): shown(v) for k, v in value.items()}
    return None


def outcome(tool, adata, kwargs):
    """What a call shows its user: the figure and tables of the result (or the error
    it raises or reports), what it wrote into the data matrix, and its warnings."""
    before = set(adata.obsm) | set(adata.obsp) | set(adata.uns) | set(adata.obs.columns)
    try:
        result = getattr(pk, tool)(adata, show=False, **kwargs)
    except Exception as error:  # a changed argument may make the call fail: that is a change too
        return ("raised", type(error).__name__, str(error)), []
    if not isinstance(result, dict):
        return ("message", result), []
    after = set(adata.obsm) | set(adata.obsp) | set(adata.uns) | set(adata.obs.columns)
    view = {key: shown(value) for key, value in result.items() if key != "warnings"}
    view = {key: value for key, value in view.items() if value is not None}
    view["error"] = result.get("error_message")
    view["written"] = sorted(after - before)
    return view, list(result.get("warnings") or [])


def compare(tool, adata, base, change):
    first, first_warnings = outcome(tool, adata.copy(), base)
    second, second_warnings = outcome(tool, adata.copy(), {**base, **change})
    new_warnings = [w for w in second_warnings if w not in first_warnings]
    return first != second, new_warnings


@pytest.fixture(scope="module")
def cohort():
    from support.datasets import make_processed_adata

    adata = make_processed_adata(n_cells=400, n_samples=8, seed=3)
    samples = sorted(adata.obs["sample"].unique())
    adata.obs["cohort"] = adata.obs["sample"].map({s: "AB"[i % 4 // 2] for i, s in enumerate(samples)}).astype(str)
    # The pipeline's clusters of the stored embedding, so the full-data path only draws.
    adata.obs["cluster"] = adata.obs["celltype_subset"].cat.codes.astype(str).astype("category")
    return adata


@pytest.mark.parametrize("row", params(TABLE))
def test_result_changes_only_with_an_argument_that_is_read(row, cohort, one_numeric_thread):
    base = {**BASE[row.tool], **row.base}
    changed, new_warnings = compare(row.tool, cohort, base, row.change)
    name = row.argument.split(".")[-1]
    if row.use == READ:
        assert changed, f"changing {row.argument} changed nothing"
    else:
        assert not changed, f"changing {row.argument} changed the result"
        assert len([w for w in new_warnings if name in w]) == (1 if row.warns else 0), new_warnings
    if row.use == WHEN:
        changed, _ = compare(row.tool, cohort, {**base, **row.read_under}, row.change)
        assert changed, f"changing {row.argument} changed nothing under {row.read_under}"
