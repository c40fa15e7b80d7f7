// Embedding section: the catalogue entry of `plot_umap`, the UMAP / t-SNE tool.
#include "common.hpp"
#include "plotkit.hpp"
#include "umap.hpp"

namespace tulvek::plotkit {

namespace cm = tulvek::common;
using cm::Check;
using cm::kwarg;

// Prepares the embedding tool: standard and scientific modules, the abbreviation lookups, one
// config for computing the embedding and one for drawing it, the helpers of the `umap` namespace,
// and the tool. `UMAPEmbedConfig` decides which stored keys are read or written, and
// `UMAPPlotConfig` affects only the drawing. Unlike a pure plotting call, a run may write its
// results into the caller's data matrix, so an earlier call can decide what a later one computes.
void init_section_umap(py::module_& m) {
    // Each name serves as both module path and attribute name, which works only for modules bound
    // without an alias.
    for (const char* name : {"io", "copy", "base64"}) cm::bind_module(m, name, name);
    cm::bind_from(m, "dataclasses", {"dataclass"});
    cm::bind_from(m, "typing",
                  {"Any", "Dict", "Optional", "Sequence", "Tuple", "Literal", "Union", "List"});
    cm::bind_module(m, "numpy", "np");
    cm::bind_module(m, "pandas", "pd");
    cm::bind_module(m, "scanpy", "sc");
    cm::bind_module(m, "matplotlib.pyplot", "plt");
    cm::bind_from(m, "tulvek.datakit", {"get_abbreviations", "get_abbreviations_uni"});

    // `n_pcs` and `n_neighbors` are requests that stored results can override. Once components lie
    // in the data matrix, a full-data call with `n_pcs=30` still uses them, whatever number they
    // were made with. `cnv` switches to other keys, so results of the two branches can sit side by
    // side without overwriting each other.
    cm::make_dataclass(
        m, "UMAPEmbedConfig",
        "Compute-side parameters of the scanpy pipeline.\n\n"
        "``cnv=True`` only selects a separate key namespace (``X_cnv_pca``,\n"
        "``X_cnv_umap``, ``cnv_neighbors_info``, ...); the PCA, neighbour and UMAP\n"
        "computation stays the one of the expression branch.",
        {{"use_coord", "Literal['umap', 'tsne']", py::str("umap")},
         {"n_pcs", "int", py::int_(15)},
         {"n_neighbors", "int", py::int_(11)},
         {"clustering_res", "float", py::float_(1.0)},
         {"cnv", "bool", py::bool_(false)},
         {"n_top_genes", "int", py::int_(2000)}});
    // The colour limits accept text because scanpy reads "p99" as the 99th percentile of the
    // plotted values. If nearly all cells lie between 0 and 3 and a handful reach 40, the scale
    // ends near 3 and the bulk stays distinguishable; a numeric maximum of 40 would flatten it.
    // The lower limit is a fixed 0.
    cm::make_dataclass(m, "UMAPPlotConfig", "Plot styling options.",
                       {{"ncols", "int", py::int_(3)},
                        {"figsize", "Tuple[float, float]", py::make_tuple(4, 4)},
                        {"wspace", "float", py::float_(0.3)},
                        {"hspace", "float", py::float_(0.3)},
                        {"legend_fontsize", "int", py::int_(10)},
                        {"palette", "str", py::str("Spectral")},
                        {"add_outline", "bool", py::bool_(true)},
                        {"vmax", "Union[str, float]", py::str("p99")},
                        {"vmin", "Union[str, float]", py::int_(0)}});

    umap::def_helpers(m);

    // `cache_full_to_parent` is on by default, so a call without `targets` can change the object
    // passed in; callers who need it untouched must pass False. The default `items_to_plot` is a
    // tuple, which calls can share because it cannot be modified. The return type text that the
    // plot tools of the other sections pass last is left out here, and the result may be a dict or
    // a message text.
    cm::def(m, "plot_umap",
            {cm::arg("adata_t"),
             kwarg("items_to_plot",
                   py::make_tuple("condition", "celltype_major", "celltype_minor", "ploidy_dec",
                                  "sample"),
                   Check::Any, "Sequence[str]"),
             targets_param(Check::Any),
             kwarg("full_name", py::bool_(false), Check::Bool, "bool"),
             kwarg("embed_cfg", py::none(), Check::Any, "Optional[UMAPEmbedConfig]"),
             kwarg("plot_cfg", py::none(), Check::Any, "Optional[UMAPPlotConfig]"),
             kwarg("auto_tune_subset", py::str("off"), Check::Any,
                   "Literal['off', 'safe', 'aggressive']"),
             kwarg("cache_full_to_parent", py::bool_(true), Check::Bool, "bool"),
             kwarg("force_recompute_full", py::bool_(false), Check::Bool, "bool"),
             show_param()},
            plot_umap_impl,
            "UMAP / t-SNE views of gene expression (X) or copy number (X_cnv).\n\n"
            "Parameters\n----------\n"
            "adata_t : AnnData\n    The data matrix; the full-data embedding may be cached\n"
            "    into it.\n"
            "items_to_plot : sequence of str\n    obs columns or gene symbols to colour by.\n"
            "targets : dict, optional\n    ``{\"obs_col\": ..., \"value\": ...}``: embed that subset\n"
            "    anew; None uses all cells.\n"
            "full_name : bool\n    Keep full cell-type names instead of abbreviations.\n"
            "embed_cfg : UMAPEmbedConfig, optional\n"
            "    Embedding computation: ``use_coord`` and ``cnv`` choose the embedding and its\n"
            "    keys; ``n_pcs`` and ``n_top_genes`` are read only when principal components are\n"
            "    computed (``targets`` given, or no stored components: stored components are\n"
            "    reused, also with ``force_recompute_full``); ``n_neighbors`` is read only when a\n"
            "    neighbour graph is computed (``targets`` given, or no stored graph).\n"
            "plot_cfg : UMAPPlotConfig, optional\n    Drawing options.\n"
            "auto_tune_subset : {\"off\", \"safe\", \"aggressive\"}\n"
            "    Adapt ``n_pcs`` and ``n_neighbors`` to the subset size; read only when\n"
            "    ``targets`` is given.\n"
            "cache_full_to_parent : bool\n"
            "    Store the full-data embedding in ``adata_t``; read only when it is computed.\n"
            "force_recompute_full : bool\n    Recompute even when an embedding is stored.\n"
            "show : bool\n    Draw into the notebook.\n\n"
            "Returns\n-------\ndict or str\n    The tool result, or an error message text.");

    bind_text(m, "def_plot_umap", "def_plot_umap.txt");
    bind_schema(m, "ACTION_SCHEMA_UMAP", "schema_umap.json");
}

}  // namespace tulvek::plotkit
