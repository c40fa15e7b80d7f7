"""tulvek: a conversational single-cell RNA-seq analysis assistant for notebooks.

The agent lives in :mod:`tulvek.agentcore` (``from tulvek.agentcore import tulvek``).
The package's top level offers the analysis tools and their configuration classes;
they are looked up on first use, so ``import tulvek`` loads no extension module.
"""

from importlib import import_module

__all__ = [
    # the twelve analysis tools
    "plot_umap",
    "plot_celltype_population",
    "plot_degs_gene_ranking",
    "plot_gsea_go",
    "plot_cci_dots",
    "plot_cnv_heatmap",
    "plot_markers_and_expression_dot",
    "plot_violin_for_gene_expression_with_signif_difference",
    "plot_box_for_gene_expression_with_signif_difference",
    "plot_box_for_cci_with_signif_difference",
    "plot_box_for_celltype_population_with_signif_difference",
    "plot_sankey",
    # their configuration classes and the cell selector
    "ObsFilter",
    "SignifTestConfig",
    "FeatureSelectConfig",
    "BoxPlotStyle",
    "CCIComputeConfig",
    "CCIDotPlotConfig",
    "CNVComputeConfig",
    "CNVHeatmapStyle",
    "CNVDataKeys",
    "DEGComputeConfig",
    "DEGPlotConfig",
    "GSAComputeConfig",
    "GSABarPlotConfig",
    "GSADotPlotConfig",
    "MarkerFindConfig",
    "MarkerPlotConfig",
    "PopulationComputeConfig",
    "PopulationPlotConfig",
    "UMAPEmbedConfig",
    "UMAPPlotConfig",
    "ViolinSignifTestConfig",
    "GeneSelectConfig",
    "ViolinPlotStyle",
]

# Public name -> extension module that defines it.
_EXPORTS: dict[str, str] = dict.fromkeys(__all__, "plotkit")


def __getattr__(name: str):
    module = _EXPORTS.get(name)
    if module is None:
        raise AttributeError(f"module 'tulvek' has no attribute {name!r}")
    value = getattr(import_module(f"tulvek.{module}"), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_EXPORTS))
