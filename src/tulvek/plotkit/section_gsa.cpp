// Gene-set enrichment section: the catalogue entry of `plot_gsea_go`, which draws the
// stored GSEA and GO results per cell type as bar or dot plots.
#include "common.hpp"
#include "plotkit.hpp"
#include "stored.hpp"

namespace tulvek::plotkit {

namespace cm = tulvek::common;
using cm::Check;
using cm::kwarg;

// Fills the Python module `m` from the bottom up: imported names first, then the literal types,
// the three config dataclasses whose annotations mention them, two groups of helpers, and last the
// tool with its description text and schema. Nothing is computed or drawn at this point; the work
// happens in `plot_gsea_go_impl` when Python calls the tool. State is shared through the
// attributes of `m`, where a later binding of a name replaces an earlier one, so the order of the
// calls matters. In a tool call `compute_cfg` picks and filters the stored table, while `bar_cfg`
// and `dot_cfg` carry the look.
void init_section_gsa(py::module_& m) {
    cm::bind_from(m, "dataclasses", {"dataclass"});
    cm::bind_from(m, "typing", {"Any", "Dict", "Optional", "Sequence", "Tuple", "Literal"});
    // The drawing functions become attributes of `m` instead of being held in C++ variables. Code
    // that fetches a name through `module_attr` asks the module at call time, so it sees a
    // replacement set on `m` after loading.
    cm::bind_from(m, "tulvek.pl", {"plot_gsa_bar", "plot_gsa_dot"});
    cm::bind_module(m, "pandas", "pd");
    cm::bind_module(m, "numpy", "np");
    cm::bind_module(m, "copy", "copy");

    // Python does not enforce a `Literal` at run time: a plain dataclass stores `gsa_mode="other"`
    // without complaint, so a rejection has to come from the code that reads the value.
    bind_literal(m, "GSAMode", {"gsea", "go", "gsa"});
    bind_literal(m, "GSAPlotType", {"bar", "dot"});
    bind_literal(m, "GSASource", {"GSEA", "GSEA_vs_ref", "GSA_up", "GSA_vs_ref_up"});

    // The order of this list is also the positional order of the dataclass constructor, so
    // inserting a field in the middle shifts positional callers. With `ascending` false, sorting
    // by a negative logarithm puts the smallest p-value first: in base 10, 0.001 gives 3 and goes
    // before 0.05, which gives 1.3. The default of `nes_cutoff` is the integer 1 under a float
    // annotation; dataclasses do not convert, so it reads back as 1, not 1.0.
    cm::make_dataclass(
        m, "GSAComputeConfig",
        "Data-source selection for GSEA/GO plots stored in `adata.uns`.\n\n"
        "- gsa_mode: \"gsea\" reads ``GSEA`` (``GSEA_vs_ref`` when ``use_ref`` is true and\n"
        "  present); \"go\" reads ``GSA_up`` (``GSA_vs_ref_up`` likewise).\n"
        "- use_ref: prefer the versus-reference entry when present, else fall back.\n"
        "- taxo_level: obs column the target cell types are validated against; when\n"
        "  None it is taken from ``adata.uns['analysis_parameters']['CCI_DEG_BASE']``.\n"
        "- comp_item: comparison key of nested results\n"
        "  (``adata.uns[GSA_item][cell][comp_item]``); None uses the cell's entry itself.",
        {{"gsa_mode", "GSAMode", py::str("gsea")},
         {"use_ref", "bool", py::bool_(false)},
         {"taxo_level", "Optional[str]", py::none()},
         {"comp_item", "Optional[str]", py::none()},
         {"n_pws_to_show", "int", py::int_(30)},
         {"pval_cutoff", "float", py::float_(0.05)},
         {"nes_cutoff", "float", py::int_(1)},
         {"sort_by", "str", py::str("-log(p-val)")},
         {"ascending", "bool", py::bool_(false)}});
    cm::make_dataclass(m, "GSABarPlotConfig", "Style options forwarded to `plot_gsa_bar`.",
                       {{"title", "Optional[str]", py::none()},
                        {"bar_width", "float", py::float_(0.8)},
                        {"title_pos", "Tuple[float, float]", py::make_tuple(0.5, 1.0)},
                        {"title_fontsize", "int", py::int_(12)},
                        {"title_ha", "str", py::str("center")},
                        {"label_fontsize", "int", py::int_(11)},
                        {"tick_fontsize", "int", py::int_(9)},
                        {"wspace", "float", py::float_(0.1)},
                        {"hspace", "float", py::float_(0.25)},
                        {"ax", "Any", py::none()},
                        {"facecolor", "str", py::str("tab:blue")},
                        {"edgecolor", "str", py::str("black")}});
    cm::make_dataclass(m, "GSADotPlotConfig", "Style options forwarded to `plot_gsa_dot`.",
                       {{"title", "Optional[str]", py::none()},
                        {"title_fontsize", "int", py::int_(12)},
                        {"tick_fontsize", "int", py::int_(9)},
                        {"xtick_rotation", "int", py::int_(90)},
                        {"xtick_ha", "str", py::str("center")},
                        {"label_fontsize", "int", py::int_(11)},
                        {"legend_fontsize", "int", py::int_(9)},
                        {"swap_ax", "bool", py::bool_(false)},
                        {"figsize", "Optional[Tuple[float, float]]", py::none()},
                        {"dpi", "int", py::int_(100)},
                        {"dot_size", "int", py::int_(50)},
                        {"cbar_frac", "float", py::float_(0.1)},
                        {"cbar_aspect", "int", py::int_(10)},
                        {"cmap", "str", py::str("Reds")}});

    register_infer_taxo_level(m);  // this later binding is the one the tools look up
    register_gsa_selection(m);

    // The config parameters default to None, so no config instance is built at load time and
    // shared between calls.
    cm::def(m, "plot_gsea_go",
            {cm::arg("adata"),
             kwarg("target_cells", py::none(), Check::Any, "Sequence[str]"),
             kwarg("plot_type", py::str("bar"), Check::Any, "GSAPlotType"),
             kwarg("compute_cfg", py::none(), Check::Any, "Optional[GSAComputeConfig]"),
             kwarg("bar_cfg", py::none(), Check::Any, "Optional[GSABarPlotConfig]"),
             kwarg("dot_cfg", py::none(), Check::Any, "Optional[GSADotPlotConfig]"),
             show_param()},
            plot_gsea_go_impl,
            "Stored GSEA / GO enrichment results as bar or dot plots per cell type.\n\n"
            "Parameters\n----------\n"
            "adata : AnnData\n    Data matrix holding the enrichment results in ``uns``.\n"
            "target_cells : sequence of str, optional\n    Cell types to plot.\n"
            "plot_type : {\"bar\", \"dot\"}\n    Kind of plot.\n"
            "compute_cfg : GSAComputeConfig, optional\n    Stored entry and table filtering.\n"
            "bar_cfg, dot_cfg : GSABarPlotConfig, GSADotPlotConfig, optional\n"
            "    Drawing options of the two plot kinds.\n"
            "show : bool\n    Draw into the notebook.\n\n"
            "Returns\n-------\ndict\n    The tool result.",
            "Dict[str, Any]");

    bind_text(m, "def_plot_gsea_go", "def_plot_gsea_go.txt");
    bind_schema(m, "ACTION_SCHEMA_GSA", "schema_gsa.json");
    // Both names refer to one object, so a change made in place through either shows under both,
    // while rebinding one leaves the other as it was. The line has to follow `bind_schema`,
    // because reading an attribute not yet set raises AttributeError.
    m.attr("ACTION_SCHEMA_GSEA") = m.attr("ACTION_SCHEMA_GSA");
}

}  // namespace tulvek::plotkit
