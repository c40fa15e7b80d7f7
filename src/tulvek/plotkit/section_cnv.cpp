// Copy-number heat-map section: the catalogue entry of `plot_cnv_heatmap`. It binds
// `TaxoLevel` with "auto" as a fifth value; the population section rebinds it later.
#include "common.hpp"
#include "cnv.hpp"
#include "plotkit.hpp"

namespace tulvek::plotkit {

namespace cm = tulvek::common;
using cm::Check;
using cm::kwarg;

// Sets up the copy-number heat map in dependency order: imports, the two literal aliases, the
// three configuration classes that use them, the helpers, and then the tool with its text and
// schema. Grouping, appearance and data location are split into separate classes, so a caller can
// replace one and leave the others at their defaults.
void init_section_cnv(py::module_& m) {
    cm::bind_from(m, "dataclasses", {"dataclass"});
    // `Union` serves the `vmax` annotation in `CNVHeatmapStyle`, which admits both int and float.
    cm::bind_from(m, "typing", {"Any", "Dict", "Optional", "Sequence", "Tuple", "Literal", "Union"});
    cm::bind_module(m, "numpy", "np");
    cm::bind_module(m, "pandas", "pd");
    cm::bind_from(m, "tulvek.pl", {"plot_cnv", "plot_cnv_hit"});
    cm::bind_from(m, "tulvek.datakit", {"get_abbreviations", "get_abbreviations_uni"});

    // Must come before `CNVComputeConfig`, whose `taxo_level` annotation uses this alias by name.
    // Code that reads `TaxoLevel` from the module after the population section has run gets the
    // later alias, so it should not be used to find out whether "auto" is allowed here.
    bind_literal(m, "TaxoLevel", {"major", "minor", "subset", "ploidy", "auto"});
    // The values fall into groups that the configuration treats differently: those starting with
    // `celltype_` can have their aneuploid groups renamed, while "sample" and "condition" are
    // turned into `_for_deg` columns. A new value therefore needs a place in that scheme as well
    // as an entry in this list.
    bind_literal(m, "GroupByMode", {"not specified", "celltype_major", "celltype_minor",
                                    "celltype_subset", "sample", "condition"});

    // Several fields are starting points rather than final settings. With `groupby` set to
    // "sample", for instance, the documented grouping column becomes "sample_for_deg" and the CNA
    // spots are switched on even though `show_cna_spots` was left false. Likewise "auto" is
    // resolved in two steps: a `taxo_level` key in `targets` wins, and without one the level is
    // "major".
    cm::make_dataclass(
        m, "CNVComputeConfig",
        "Compute / grouping logic for CNV heatmap (plot_cnv).\n\n"
        "- taxo_level: used only when the data are subset by cell type; \"auto\" takes\n"
        "  ``targets[\"taxo_level\"]`` when present, else \"major\".\n"
        "- target_cells: subset the data to these cells when the level is one of\n"
        "  major, minor, subset or ploidy; when no cell matches, all cells are used.\n"
        "- groupby: defines the ``cell_group`` column the heat map groups by.\n"
        "  \"not specified\" chooses \"celltype_major\" when the subset matched nothing\n"
        "  and \"sample_for_deg\" otherwise; \"sample\" or \"condition\" become\n"
        "  \"<x>_for_deg\" and switch the CNA spots on.\n"
        "- add_condition_prefix_to_aneuploid: when grouping by a ``celltype_`` column,\n"
        "  aneuploid groups are renamed \"Aneuploid <condition> <celltype_abbrev>\".\n"
        "- Ns_min_default, show_cna_spots, n_cells_min_default: starting values of the\n"
        "  renderer's thresholds, which the grouping may replace; show_cna_summary also\n"
        "  draws the CNA-spot summary figure.",
        {{"taxo_level", "TaxoLevel", py::str("auto")},
         {"target_cells", "Sequence[str]", py::tuple()},
         {"groupby", "GroupByMode", py::str("not specified")},
         {"add_condition_prefix_to_aneuploid", "bool", py::bool_(true)},
         {"Ns_min_default", "float", py::float_(0.5)},
         {"show_cna_spots", "bool", py::bool_(false)},
         {"show_cna_summary", "bool", py::bool_(false)},
         {"n_cells_min_default", "int", py::int_(100)}});
    // The plotted values are log2 ratios, so the default `vmax` of 1 puts the end of the colour
    // scale at a copy-number ratio of 2, since 2 to the power 1 is 2. `RdBu_r` is a diverging map
    // whose pale middle suits a scale centred on 0, meaning no change; a sequential map would hide
    // the difference between gain and loss.
    cm::make_dataclass(
        m, "CNVHeatmapStyle", "Style options forwarded to brenxviz.plot_cnv.",
        {{"title", "str", py::str("log2(CNR)")},
         {"title_fontsize", "int", py::int_(12)},
         {"title_y_pos", "float", py::float_(1.1)},
         {"label_fontsize", "int", py::int_(12)},
         {"tick_fontsize", "int", py::int_(11)},
         {"figsize", "Tuple[float, float]", py::make_tuple(15, 10)},
         {"swap_axes", "bool", py::bool_(false)},
         {"var_group_rotation", "int", py::int_(90)},
         {"cmap", "str", py::str("RdBu_r")},
         {"summary_cmap", "str", py::str("Blues")},
         {"vmax", "Union[int, float]", py::int_(1)},
         {"show_ticks", "bool", py::bool_(true)},
         {"xlabel", "str", py::str("Genomic spot")},
         {"xtick_rotation", "int", py::int_(0)},
         {"xtick_ha", "Literal['right', 'left', 'center']", py::str("center")}});
    // Two keys are needed because AnnData keeps the per-cell matrix in `obsm` and unstructured
    // metadata in `uns`. Data stored under other names can be plotted by changing both keys
    // together, without renaming anything in the object.
    cm::make_dataclass(m, "CNVDataKeys", "Where CNV matrices/metadata live in AnnData.",
                       {{"cnv_obsm_key", "str", py::str("X_cnv")},
                        {"cnv_uns_key", "str", py::str("cnv")}});

    // The helpers are registered before the tool and live in their own module of code, so the
    // calls here stay limited to declarations.
    cnv::def_helpers(m);

    // `targets` has the same name as in the box tools but another meaning. There it selects cells
    // through `obs_col` and `value`; here only a `taxo_level` key counts, and cells are chosen
    // through `compute_cfg.target_cells`. A box-style dict passed here would therefore not subset
    // the data.
    cm::def(m, "plot_cnv_heatmap",
            {cm::arg("adata"),
             targets_param(Check::Any),
             kwarg("compute_cfg", py::none(), Check::Any, "Optional[CNVComputeConfig]"),
             kwarg("style", py::none(), Check::Any, "Optional[CNVHeatmapStyle]"),
             kwarg("keys", py::none(), Check::Any, "Optional[CNVDataKeys]"),
             kwarg("rename_dict", py::none(), Check::Any, "Optional[dict]"),
             show_param()},
            plot_cnv_heatmap_impl,
            "Copy-number (log2 CNR) heat map grouped by a derived ``cell_group`` column.\n\n"
            "Parameters\n----------\n"
            "adata : AnnData\n    Data matrix with the CNV matrix in ``obsm[keys.cnv_obsm_key]``.\n"
            "targets : dict, optional\n    Only its \"taxo_level\" key is read, when\n"
            "    ``compute_cfg.taxo_level`` is \"auto\".\n"
            "compute_cfg : CNVComputeConfig, optional\n    Subsetting and grouping.\n"
            "style : CNVHeatmapStyle, optional\n    Drawing options.\n"
            "keys : CNVDataKeys, optional\n    Where the CNV data live.\n"
            "rename_dict : dict, optional\n    Full cell-type name to short label for the group\n"
            "    labels; None uses ``get_abbreviations_uni()``.\n"
            "show : bool\n    Draw into the notebook.\n\n"
            "Returns\n-------\ndict\n    The tool result.",
            "Dict[str, Any]");

    bind_text(m, "def_plot_cnv_heatmap", "def_plot_cnv_heatmap.txt");
    // The schema is a separate resource, so new enum values or defaults in the classes above do
    // not appear in it by themselves.
    bind_schema(m, "ACTION_SCHEMA_CNV", "schema_cnv.json");
}

}  // namespace tulvek::plotkit
