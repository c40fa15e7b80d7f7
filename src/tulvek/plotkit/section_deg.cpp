// DEG-ranking section: the catalogue entry of `plot_degs_gene_ranking`, which draws
// the pipeline's stored differential-expression results per cell type.
#include "common.hpp"
#include "plotkit.hpp"
#include "stored.hpp"

namespace tulvek::plotkit {

namespace cm = tulvek::common;
using cm::Check;
using cm::kwarg;

// Assembles the gene-ranking section around results that the pipeline has already stored: the tool
// reads and draws them, and its options choose the result, the filter and the layout. The classes
// are declared before the tool that names them in its annotations, and the text and schema follow
// at the end.
void init_section_deg(py::module_& m) {
    cm::bind_from(m, "dataclasses", {"dataclass"});
    // `Union` is absent from this list because no annotation in this section uses it; add it if
    // one does.
    cm::bind_from(m, "typing", {"Any", "Dict", "Optional", "Sequence", "Tuple", "Literal"});
    cm::bind_module(m, "copy", "copy");
    cm::bind_from(m, "tulvek.pl", {"plot_deg"});

    // The two values are also the `uns` keys that hold the results, so they have to match the
    // stored names exactly, including case.
    bind_literal(m, "DEGMode", {"DEG", "DEG_vs_ref"});

    // Leaving `taxo_level` as None ties the plot to the level the pipeline recorded for its
    // analysis. Setting it by hand is only useful when the named obs column contains the cell
    // types under which the results were stored.
    cm::make_dataclass(
        m, "DEGComputeConfig",
        "Compute-side options for DEG plotting.\n\n"
        "- deg_mode: the stored result to read, \"DEG\" (``adata.uns['DEG']``) or\n"
        "  \"DEG_vs_ref\" (``adata.uns['DEG_vs_ref']``).\n"
        "- taxo_level: obs column that names the cell types; when None it is taken\n"
        "  from ``adata.uns['analysis_parameters']['CCI_DEG_BASE']``.",
        {{"deg_mode", "DEGMode", py::str("DEG")}, {"taxo_level", "Optional[str]", py::none()}});
    // The ranking takes place before plotting, so `sort_by` influences which genes fall within the
    // first `n_genes_to_show`, 30 by default, and not just their order. It has to name a column of
    // the stored tables.
    cm::make_dataclass(
        m, "DEGPlotConfig",
        "Plot & filtering options forwarded to `plot_deg`.\n\n"
        "``sort_by`` controls how each DEG table is ranked before plotting; the\n"
        "default is 'nz_pct_score'.",
        {{"n_genes_to_show", "int", py::int_(30)},
         {"pval_cutoff", "float", py::float_(0.05)},
         {"sort_by", "str", py::str("nz_pct_score")},
         {"figsize", "Tuple[float, float]", py::make_tuple(5, 2.5)},
         {"dpi", "int", py::int_(100)},
         {"text_fontsize", "int", py::int_(7)},
         {"title_fontsize", "int", py::int_(11)},
         {"label_fontsize", "int", py::int_(10)},
         {"tick_fontsize", "int", py::int_(9)},
         {"ncols", "int", py::int_(5)},
         {"wspace", "float", py::float_(0.2)},
         {"hspace", "float", py::float_(0.5)},
         {"show_log_pv", "bool", py::bool_(false)}});

    // Since the enrichment section registers the same helper again, the module ends up with that
    // later binding, and a change of behaviour belongs in the shared registration function.
    register_infer_taxo_level(m);  // bound again by the enrichment section

    // Both target lists default to empty tuples, and no parameter here asks for a new test, so
    // changing `compute_cfg` switches between stored results. As with the interaction plot, the
    // result may be an error text, which callers must tell apart from the dict.
    cm::def(m, "plot_degs_gene_ranking",
            {cm::arg("adata"),
             kwarg("target_cells", py::tuple(), Check::Any, "Sequence[str]"),
             kwarg("target_genes", py::tuple(), Check::Any, "Sequence[str]"),
             kwarg("compute_cfg", py::none(), Check::Any, "Optional[DEGComputeConfig]"),
             kwarg("plot_cfg", py::none(), Check::Any, "Optional[DEGPlotConfig]"),
             show_param()},
            plot_degs_gene_ranking_impl,
            "Gene rankings of the stored DEG results for one or more cell types.\n\n"
            "Parameters\n----------\n"
            "adata : AnnData\n    Data matrix holding ``uns['DEG']`` or ``uns['DEG_vs_ref']``.\n"
            "target_cells : sequence of str\n    Cell types to plot.\n"
            "target_genes : sequence of str\n    Genes of interest.\n"
            "compute_cfg : DEGComputeConfig, optional\n    Which stored result to read.\n"
            "plot_cfg : DEGPlotConfig, optional\n    Filtering and drawing options.\n"
            "show : bool\n    Draw into the notebook.\n\n"
            "Returns\n-------\ndict or str\n    The tool result, or an error message text.",
            "Dict[str, Any]");

    // The attribute name is the tool's name with `def_` in front, the pattern that the other
    // sections follow too, so renaming the tool means renaming this attribute.
    bind_text(m, "def_plot_degs_gene_ranking", "def_plot_degs_gene_ranking.txt");
    bind_schema(m, "ACTION_SCHEMA_DEG", "schema_deg.json");
}

}  // namespace tulvek::plotkit
