// Population section: the catalogue entry of `plot_celltype_population`. Its
// four-value `TaxoLevel` replaces the copy-number section's binding for good.
#include "common.hpp"
#include "plotkit.hpp"

namespace tulvek::plotkit {

namespace cm = tulvek::common;
using cm::Check;
using cm::kwarg;

// Sets up the composition tool: library modules and the two `tulvek.pl` functions, the taxonomy
// literal, one config for counting and one for styling, the helpers, then the tool itself. The
// split follows the path of the data, as the cells are first summarised per sample under
// `PopulationComputeConfig` and the summary is then drawn under `PopulationPlotConfig`. All of it
// lands on the shared module `m`, so this section has to run after the copy-number one for its
// `TaxoLevel` to remain.
void init_section_population(py::module_& m) {
    cm::bind_from(m, "dataclasses", {"dataclass"});
    cm::bind_from(m, "typing",
                  {"Any", "Dict", "Optional", "Tuple", "Literal", "Union", "Sequence"});
    cm::bind_module(m, "numpy", "np");
    cm::bind_module(m, "pandas", "pd");
    cm::bind_module(m, "copy", "copy");
    cm::bind_from(m, "tulvek.pl", {"get_population_per_sample", "plot_population_grouped"});

    // The alias is bound before the dataclass whose `taxo_level` annotation names it. Adding a
    // level here is not enough: the value also needs an obs column to stand for, as in the mapping
    // given in the class text.
    bind_literal(m, "TaxoLevel", {"major", "minor", "subset", "ploidy"});

    // `sort_by` defaults to an empty tuple, not a list, because dataclasses refuse a list as a
    // plain default: one mutable object would be shared by all instances.
    cm::make_dataclass(
        m, "PopulationComputeConfig",
        "Compute-side parameters of the per-sample population summary.\n\n"
        "taxo_level -> obs column: \"major\" -> \"celltype_major\", \"minor\" ->\n"
        "\"celltype_minor\", \"subset\" -> \"celltype_subset\", \"ploidy\" -> \"ploidy_dec\".",
        {{"taxo_level", "TaxoLevel", py::str("minor")},
         {"sample_col", "str", py::str("sample")},
         {"sort_by", "Tuple[str, ...]", py::tuple()}});
    // Some defaults work in pairs. In matplotlib's terms, "center left" names the point of the
    // legend that is pinned to the anchor, and (1.05, 0.5) lies 5% of the axes' width beyond the
    // right edge at half height, so the legend stands beside the bars; another `legend_loc` with
    // the same anchor could cover them. Likewise, labels turned by 45 degrees are aligned "right"
    // so that their ends meet the ticks.
    cm::make_dataclass(m, "PopulationPlotConfig", "Plot styling options for grouped bar plot.",
                       {{"bar_width", "float", py::float_(0.6)},
                        {"title", "Optional[str]", py::none()},
                        {"title_fontsize", "int", py::int_(12)},
                        {"title_y_pos", "float", py::float_(1.2)},
                        {"label_fontsize", "int", py::int_(11)},
                        {"tick_fontsize", "int", py::int_(10)},
                        {"xtick_rotation", "int", py::int_(45)},
                        {"xtick_ha", "Literal['right', 'left', 'center']", py::str("right")},
                        {"legend_fontsize", "int", py::int_(9)},
                        {"legend_loc", "str", py::str("center left")},
                        {"legend_bbox_to_anchor", "Tuple[float, float]", py::make_tuple(1.05, 0.5)},
                        {"legend_ncol", "int", py::int_(1)},
                        {"cmap", "Optional[Union[str, Sequence[str]]]", py::none()},
                        {"wspace", "float", py::float_(0.3)},
                        {"hspace", "float", py::float_(0.2)},
                        {"figsize", "Tuple[float, float]", py::make_tuple(7, 2)},
                        {"dpi", "int", py::int_(100)}});

    init_population_helpers(m);

    cm::def(m, "plot_celltype_population",
            {cm::arg("adata_t"),
             targets_param(Check::Any),
             kwarg("compute_cfg", py::none(), Check::Any, "Optional[PopulationComputeConfig]"),
             kwarg("plot_cfg", py::none(), Check::Any, "Optional[PopulationPlotConfig]"),
             show_param()},
            plot_celltype_population_impl,
            "Per-sample cell-type composition (counts and percentages) as grouped bars.\n\n"
            "Parameters\n----------\n"
            "adata_t : AnnData\n    Data matrix with the sample column and the cell-type column.\n"
            "targets : dict, optional\n    ``{\"obs_col\": ..., \"value\": ...}``; None uses all cells.\n"
            "compute_cfg : PopulationComputeConfig, optional\n    Level, sample column, order.\n"
            "plot_cfg : PopulationPlotConfig, optional\n    Drawing options.\n"
            "show : bool\n    Draw into the notebook.\n\n"
            "Returns\n-------\ndict\n    The tool result.",
            "Optional[Dict[str, Any]]");

    bind_text(m, "def_plot_celltype_population", "def_plot_celltype_population.txt");
    bind_schema(m, "ACTION_SCHEMA_POPULATION", "schema_population.json");
}

}  // namespace tulvek::plotkit
