// Marker dot-plot section: the catalogue entry of `plot_markers_and_expression_dot`,
// which finds condition-specific markers of a cell type and plots their expression.
#include "common.hpp"
#include "plotkit.hpp"

namespace tulvek::plotkit {

namespace cm = tulvek::common;
using cm::Check;
using cm::kwarg;

// Registers the marker tool in two halves that mirror how it works: `MarkerFindConfig` steers
// which genes are chosen, `MarkerPlotConfig` how their expression is drawn, and each belongs to
// one of the two `tulvek.pl` functions bound at the start. The cell filter class and the
// subsetting helper come next, then the tool that brings them together. The function only sets
// attributes on `m`; data is first touched when Python calls the tool. `ObsFilter` is shared with
// other sections, so which definition stays depends on the order in which the sections run.
void init_section_marker(py::module_& m) {
    cm::bind_from(m, "dataclasses", {"dataclass"});
    cm::bind_from(m, "typing", {"Any", "Dict", "Optional", "Sequence", "Literal", "Tuple"});
    cm::bind_module(m, "copy", "copy");
    cm::bind_from(m, "tulvek.pl", {"plot_marker_exp", "find_condition_specific_markers"});

    // `surfaceome_only` is on by default, so leaving the config at its defaults restricts the
    // search to surfaceome genes; a caller who wants the others too has to pass False explicitly.
    cm::make_dataclass(
        m, "MarkerFindConfig",
        "Selection of condition-specific marker genes from a DEG table.\n\n"
        "Passed to ``find_condition_specific_markers``. Typical usage: ``score_col``\n"
        "\"nz_pct_score\" (the brenx pipeline's default) and ``surfaceome_only=True``\n"
        "for therapeutic target discovery.",
        {{"score_col", "str", py::str("nz_pct_score")},
         {"n_markers_max", "int", py::int_(50)},
         {"score_cutoff", "float", py::float_(0.25)},
         {"pval_cutoff", "float", py::float_(0.05)},
         {"fc_cutoff", "float", py::float_(1.5)},
         {"surfaceome_only", "bool", py::bool_(true)}});
    // `standard_scale` takes None as a real third choice beside 'var' and 'obs', so None must not
    // be treated as "not given" and turned back into the default "var". `linewidth` holds the
    // integer 2 under a float annotation and stays an integer, as dataclasses do not convert.
    cm::make_dataclass(
        m, "MarkerPlotConfig",
        "Plotting of marker expression patterns, passed to ``plot_marker_exp``.\n\n"
        "Keep it relatively small for tool schema.",
        {{"N_cells_per_group_min", "int", py::int_(40)},
         {"N_markers_per_group_max", "int", py::int_(20)},
         {"N_markers_total", "int", py::int_(140)},
         {"title_y_pos", "float", py::float_(2.0)},
         {"title_fs", "int", py::int_(24)},
         {"text_fs", "int", py::int_(14)},
         {"var_group_height", "float", py::float_(1.2)},
         {"var_group_rotation", "int", py::int_(45)},
         {"standard_scale", "Optional[Literal['var', 'obs']]", py::str("var")},
         {"nz_frac_max", "float", py::float_(0.8)},
         {"nz_frac_cutoff", "float", py::float_(0.05)},
         {"rem_mkrs_common_in_N_groups_or_more", "int", py::int_(3)},
         {"legend", "bool", py::bool_(true)},
         {"figsize", "Optional[Tuple[float, float]]", py::none()},
         {"swap_ax", "bool", py::bool_(false)},
         {"add_rect", "bool", py::bool_(true)},
         {"cmap", "str", py::str("Reds")},
         {"linewidth", "float", py::int_(2)},
         {"linecolor", "str", py::str("firebrick")}});
    // The violin section binds this class again, and the later class is a different type even with
    // equal fields. An instance of the class made here would fail an `isinstance` test against the
    // final one, so code should take `ObsFilter` from the module when it runs, as
    // `obs_filter_from` does, and not keep this one.
    bind_obs_filter(m, "Subset selector for AnnData based on obs column equality.");

    // None means opposite things going in and coming out: as `targets` it selects every cell, as
    // the result it says that no cell was found. Callers therefore have to test the result before
    // using it as a data matrix. `targets` has no default, so even the "all cells" case is passed
    // explicitly.
    cm::def(m, "_subset_adata_mkr_exp",
            {cm::arg("adata_t"), cm::arg("targets", Check::Any, "Optional[ObsFilter]")}, subset_adata_impl,
            "The cells to plot: a new data matrix of the cells whose obs column\n"
            "``targets.obs_col`` equals ``targets.value``; a full copy when ``targets`` is None;\n"
            "None when the column is absent or no cell carries the value.",
            "Optional[Any]");

    // `targets_param` and `show_param` are builders shared with other sections, so changing either
    // alters the signature of several tools at once.
    cm::def(m, "plot_markers_and_expression_dot",
            {cm::arg("adata_t"),
             kwarg("target_cell", py::none(), Check::Any, "Optional[str]"),
             kwarg("deg_key", py::none(), Check::Str, "str"),
             targets_param(Check::Any),
             kwarg("title", py::none(), Check::Any, "Optional[str]"),
             kwarg("find_cfg", py::none(), Check::Any, "Optional[MarkerFindConfig]"),
             kwarg("plot_cfg", py::none(), Check::Any, "Optional[MarkerPlotConfig]"),
             show_param()},
            plot_markers_and_expression_dot_impl,
            "Dot plot of marker expression patterns, e.g. condition-specific markers of\n"
            "a cell type.\n\n"
            "Parameters\n----------\n"
            "adata_t : AnnData\n    Data matrix holding the DEG results in ``uns[deg_key]``.\n"
            "target_cell : str, optional\n    Cell type whose DEG table gives the markers.\n"
            "deg_key : str, optional\n"
            "    Key of the DEG results (\"DEG\" or \"DEG_vs_ref\"); None searches no stored table,\n"
            "    and the markers drawn are then found from the plotted cells.\n"
            "targets : dict, optional\n    ``{\"obs_col\": ..., \"value\": ...}`` limiting the plot.\n"
            "title : str, optional\n    Figure title.\n"
            "find_cfg : MarkerFindConfig, optional\n    Marker selection.\n"
            "plot_cfg : MarkerPlotConfig, optional\n    Drawing options.\n"
            "show : bool\n    Draw into the notebook.\n\n"
            "Returns\n-------\ndict or str\n    The tool result, or an error message text.",
            "Dict[str, Any]");

    bind_text(m, "def_plot_markers_and_expression_dot", "def_plot_markers_and_expression_dot.txt");
    // The schema is a separate JSON resource, and this function does not compare it with the
    // signature above. A renamed parameter or changed default has to be carried over to it and to
    // the description text.
    bind_schema(m, "ACTION_SCHEMA_MARKER", "schema_marker.json");
}

}  // namespace tulvek::plotkit
