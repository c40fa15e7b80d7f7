// Interaction dot-plot section: the catalogue entry of `plot_cci_dots`, which draws
// the stored CellPhoneDB results as a dot plot of ligand-receptor pairs.
#include "common.hpp"
#include "plotkit.hpp"
#include "stored.hpp"

namespace tulvek::plotkit {

namespace cm = tulvek::common;
using cm::Check;
using cm::kwarg;

// Fills the module with what the interaction dot plot uses: imported names first, then the two
// configuration classes and the shared helpers, then the tool, and finally its text and argument
// schema. The tool's annotations refer to the configuration classes by name, so renaming a class
// also means changing the parameter list of `plot_cci_dots`.
void init_section_cci(py::module_& m) {
    cm::bind_from(m, "dataclasses", {"dataclass"});
    // `Union` is in the list because the `cmap` annotation of `CCIDotPlotConfig` uses it.
    // Annotations are given as text, so a new one that needs another typing name should have that
    // name added here, or resolving it in the module's namespace would fail.
    cm::bind_from(m, "typing", {"Any", "Dict", "Optional", "Sequence", "Tuple", "Literal", "Union"});
    cm::bind_module(m, "copy", "copy");
    cm::bind_module(m, "pandas", "pd");
    cm::bind_from(m, "tulvek.pl", {"plot_cci_dot"});
    cm::bind_from(m, "tulvek.datakit", {"get_abbreviations", "get_abbreviations_uni"});

    register_tumor_origin(m);

    // By the documented rule an unknown `condition` is no error: a misspelt name quietly selects
    // the whole stored entry. With ploidy expansion on and a tumour-origin type detected, one
    // target cell X grows to three names: X, "Aneuploid X" and "Diploid X".
    cm::make_dataclass(
        m, "CCIComputeConfig",
        "Which stored interaction results the plot uses.\n\n"
        "- condition: when given and present in ``adata.uns['CCI']``, that condition's\n"
        "  results are used; otherwise the whole ``CCI`` entry.\n"
        "- expand_ploidy_from_tumor_origin: when true and a tumour-origin cell type is\n"
        "  detected, the target cells are extended by \"Aneuploid <cell>\" and\n"
        "  \"Diploid <cell>\".",
        {{"condition", "Optional[str]", py::none()},
         {"expand_ploidy_from_tumor_origin", "bool", py::bool_(true)},
         {"aggregation_level", "str", py::str("condition")}});
    // These cut-offs are separate from those of the box tools: the p-value limit here is 0.05,
    // while `SignifTestConfig` starts at 0.1, so a pair can pass in one plot and not in the other.
    cm::make_dataclass(
        m, "CCIDotPlotConfig", "Style and filtering options forwarded to `plot_cci_dot`.",
        {{"n_pairs_to_show", "int", py::int_(80)},
         {"pval_cutoff", "float", py::float_(0.05)},
         {"mean_cutoff", "float", py::float_(0.01)},
         {"title", "Optional[str]", py::none()},
         {"title_fontsize", "int", py::int_(12)},
         {"legend_fontsize", "int", py::int_(9)},
         {"legend_marker_size", "int", py::int_(9)},
         {"tick_fontsize", "int", py::int_(9)},
         {"xtick_rotation", "int", py::int_(90)},
         {"xtick_ha", "Literal['right', 'left', 'center']", py::str("center")},
         {"dpi", "int", py::int_(100)},
         {"swap_ax", "bool", py::bool_(true)},
         {"cmap", "Optional[Union[str, Sequence[str]]]", py::none()}});

    register_cci_selection(m);
    register_ploidy_helpers(m);
    // Bound just ahead of the filter registration; keep `re` in the module namespace when
    // reordering these calls.
    cm::bind_module(m, "re", "re");
    register_cci_filter(m);

    // The docstring allows a plain message text as the result although the annotation names a
    // dict, so a caller has to check the type before reading keys. In `rename_dict` two shapes are
    // accepted, a flat name map or one nested under "celltype_minor", and its entries take
    // precedence over the standard abbreviations.
    cm::def(m, "plot_cci_dots",
            {cm::arg("adata"),
             kwarg("target_cells", py::tuple(), Check::Any, "Sequence[str]"),
             kwarg("target_genes", py::tuple(), Check::Any, "Sequence[str]"),
             kwarg("compute_cfg", py::none(), Check::Any, "Optional[CCIComputeConfig]"),
             kwarg("dot_cfg", py::none(), Check::Any, "Optional[CCIDotPlotConfig]"),
             kwarg("rename_dict", py::none(), Check::Any, "Optional[dict]"),
             show_param()},
            plot_cci_dots_impl,
            "Dot plot of stored cell-cell interaction (CellPhoneDB) results.\n\n"
            "Parameters\n----------\n"
            "adata : AnnData\n    Data matrix holding ``uns['CCI']`` (per condition) or\n"
            "    ``uns['CCI_sample']`` (per sample).\n"
            "target_cells : sequence of str\n"
            "    Cell types between which interactions are shown: both the sender and the\n"
            "    receiver must be one of them.\n"
            "target_genes : sequence of str\n    Ligand/receptor genes that filter the pairs.\n"
            "compute_cfg : CCIComputeConfig, optional\n    Which stored results to use.\n"
            "dot_cfg : CCIDotPlotConfig, optional\n    Filtering and style of the dot plot.\n"
            "rename_dict : dict, optional\n"
            "    Full to short cell-type names (or such a map under \"celltype_minor\"), put over\n"
            "    ``get_abbreviations_uni()``.\n"
            "show : bool\n    Draw into the notebook.\n\n"
            "Returns\n-------\ndict or str\n    The tool result, or an error message text.",
            "Dict[str, Any]");

    // The first name is the module attribute and the second the resource it is read from. The text
    // and the schema describe the same tool, so a changed parameter has to be carried into both
    // resources.
    bind_text(m, "def_plot_cci_dots", "def_plot_cci_dots.txt");
    bind_schema(m, "ACTION_SCHEMA_CCI", "schema_cci.json");
}

}  // namespace tulvek::plotkit
