// Violin section: the last tool section. Its `ObsFilter` is the module's final
// definition, the class every tool constructs.
#include "common.hpp"
#include "plotkit.hpp"

namespace tulvek::plotkit {

namespace cm = tulvek::common;
using cm::Check;
using cm::kwarg;

// Registers the violin tool and the steps it is built from: coercing the test options, subsetting
// the cells, and choosing genes from a test summary. Three configs match the stages of testing,
// selecting and drawing, and the imported `tulvek.deg` and `tulvek.pl` functions are bound beside
// them. Because sections share one module and this one runs last, the names it binds are those
// that remain, `ObsFilter` above all. Moving it earlier would let another section's definition
// win.
void init_section_violin(py::module_& m) {
    cm::bind_from(m, "dataclasses", {"dataclass"});
    cm::bind_from(m, "typing", {"Any", "Dict", "Optional", "Sequence", "Tuple", "Literal", "Union"});
    cm::bind_module(m, "numpy", "np");
    cm::bind_module(m, "pandas", "pd");
    cm::bind_module(m, "scanpy", "sc");
    cm::bind_module(m, "copy", "copy");
    cm::bind_from(m, "tulvek.pl", {"get_sample_to_group_map", "test_group_diff", "plot_violin"});
    cm::bind_from(m, "tulvek.deg", {"simple_DEG", "get_deg_summary", "get_gene_expression_mean"});

    bind_obs_filter(m,
                    "Subset selector: the cells whose obs column equals a value.\n\n"
                    "Example: ``ObsFilter(obs_col=\"celltype_minor\", value=\"Macrophage\")``.");

    // `min_nz_pct` is passed in the separate dict, so it is no constructor argument: giving it as
    // a keyword to the class raises TypeError. It can be set on an instance, which then hides the
    // class value of 0.2, but `dataclasses.asdict` and the generated equality ignore it.
    cm::make_dataclass(
        m, "ViolinSignifTestConfig",
        "Configuration for group-difference significance testing.\n\n"
        "Passed to ``test_group_diff`` with ``ref_group`` and ``pval_cutoff``;\n"
        "``log2_FC_cutoff`` is not read (the violin test's fold-change cut-off is 0.5).",
        {{"ref_group", "Optional[str]", py::none()},
         {"pval_cutoff", "float", py::float_(0.01)},
         {"log2_FC_cutoff", "float", py::float_(0.1)}},
        // Read by the violin tool; a class attribute, not a field.
        py::dict(py::arg("min_nz_pct") = py::float_(0.2)));
    // The cap of 8 belongs to the third rule, the fallback to the first rows, so twelve named
    // genes that are all features stay twelve. With "exact", the keyword "CD8" does not find
    // "CD8A"; with "contains" it finds both "CD8A" and "CD8B".
    cm::make_dataclass(
        m, "GeneSelectConfig",
        "Feature selection policy for plotting.\n\n"
        "Priority:\n"
        "1. ``genes_to_plot`` not empty: plot those genes that are among the features.\n"
        "2. else select genes by keyword matching on ``target_keywords``\n"
        "   (\"contains\" or \"exact\").\n"
        "3. else take the first N rows of the test result's index.\n\n"
        "\"exact\" matching is usually best for gene expression.",
        {{"max_n_genes_to_plot", "int", py::int_(8)},
         {"genes_to_plot", "Sequence[str]", py::tuple()},
         {"target_keywords", "Sequence[str]", py::tuple()},
         {"keyword_match", "Literal['contains', 'exact']", py::str("exact")}});
    // `bw` takes either a number or the name of a bandwidth rule. Scott's rule for one-dimensional
    // data uses the factor n^(-1/5), which is 0.5 for 32 values, so larger groups are smoothed
    // less.
    cm::make_dataclass(
        m, "ViolinPlotStyle",
        "Style options forwarded to `plot_violin` (brenxviz).\n\n"
        "Keep this class compact for tool calling; prefer presets for further styles.",
        {{"ncols", "int", py::int_(3)},
         {"figsize", "Tuple[float, float]", py::make_tuple(2.5, 2.0)},
         {"dpi", "int", py::int_(100)},
         {"wspace", "float", py::float_(0.2)},
         {"hspace", "float", py::float_(0.3)},
         {"scale", "Literal['area', 'count', 'width']", py::str("width")},
         {"inner", "Optional[str]", py::str("box")},
         {"width", "float", py::float_(0.9)},
         {"linewidth", "float", py::float_(0.3)},
         {"bw", "Union[str, float]", py::str("scott")},
         {"group_order", "Optional[Sequence[str]]", py::none()},
         {"title", "Optional[str]", py::none()},
         {"title_fontsize", "int", py::int_(14)},
         {"title_y_pos", "float", py::float_(1.0)},
         {"label_fontsize", "int", py::int_(11)},
         {"tick_fontsize", "int", py::int_(10)},
         {"xtick_rotation", "int", py::int_(45)},
         {"xtick_ha", "Literal['right', 'left', 'center']", py::str("right")},
         {"cmap", "str", py::str("tab10")}});

    // The p-value cut-off depends on how "no options" is written: None yields the class default
    // 0.01, while an empty dict yields 0.1. A dict contributes only the two keys named below, so a
    // `log2_FC_cutoff` in it is not taken over.
    cm::def(m, "_coerce_test_cfg", {cm::arg("x", Check::Any, "Any")}, coerce_test_cfg_impl,
            "The violin tool's test options as a ``ViolinSignifTestConfig``.\n\n"
            "None gives the class defaults; an instance is returned itself; a dict gives\n"
            "``ref_group`` (None when absent) and ``pval_cutoff`` as a float (0.1 when\n"
            "absent); any object with both attributes gives those two. Anything else\n"
            "raises TypeError.");
    // A None result stands for "nothing matched", so it has to be handled before the result is
    // used as a matrix.
    cm::def(m, "_subset_by_obs_filter", {cm::arg("adata_t"), cm::arg("obs_filter", Check::Any, "Optional[ObsFilter]")},
            subset_by_obs_filter_impl,
            "A new data matrix of the cells whose obs column ``obs_filter.obs_col`` equals\n"
            "``obs_filter.value``; a full copy when ``obs_filter`` is None; None when the\n"
            "column is absent or the value is not among the column's values.");
    // The match mode also decides the drawing order. For rows IL6, CD8B, CD8A and keywords CD8A,
    // CD8B, "exact" gives CD8A, CD8B, while "contains" gives CD8B, CD8A. `select_cfg` has no
    // default, so the caller must supply a policy.
    cm::def(m, "_select_features_from_dfres",
            {cm::arg("df_res", Check::Any, "pd.DataFrame"), kwarg("select_cfg", Check::Any, "GeneSelectConfig")},
            select_features_from_dfres_impl,
            "The genes to plot, from the row labels (as text) of a test summary.\n\n"
            "``genes_to_plot`` when given (the entries that are rows, in their order);\n"
            "else ``target_keywords`` (\"exact\": the keywords that are rows, in keyword\n"
            "order; any other ``keyword_match``: the rows containing a keyword, in row\n"
            "order), each once; else the first ``max_n_genes_to_plot`` rows.",
            "Sequence[str]");

    // The docstring comes from a resource, and `data()` hands over a bare pointer without a
    // length. The text therefore has to end in a null byte, and its storage must last for as long
    // as `cm::def` needs it.
    cm::def(m, "plot_violin_for_gene_expression_with_signif_difference",
            {cm::arg("adata_t"),
             kwarg("target_genes", py::tuple(), Check::Any, "Sequence[str]"),
             targets_param(Check::Any),
             kwarg("obs_group_col", py::str("condition"), Check::Str, "str"),
             kwarg("group_col_out", py::str("Group"), Check::Str, "str"),
             kwarg("test_cfg", py::none(), Check::Any, "Optional[ViolinSignifTestConfig]"),
             kwarg("select_cfg", py::none(), Check::Any, "Optional[GeneSelectConfig]"),
             kwarg("style", py::none(), Check::Any, "Optional[ViolinPlotStyle]"),
             show_param()},
            plot_violin_for_gene_expression_with_signif_difference_impl,
            cm::resource("plotkit/resources/doc_violin_tool.txt").data(), "Dict[str, Any]");

    bind_text(m, "def_plot_violin_for_gene_expression_with_signif_difference",
              "def_plot_violin_for_gene_expression_with_signif_difference.txt");
    bind_schema(m, "ACTION_SCHEMA_VIOLIN", "schema_violin.json");
}

}  // namespace tulvek::plotkit
