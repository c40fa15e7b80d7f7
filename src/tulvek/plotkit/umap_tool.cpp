// `plot_umap`: the embedding of the working copy drawn with scanpy's scatter plot,
// one panel per colour item, returned as base64 PNG text with what was used.
#include <string>

#include "common.hpp"
#include "plotkit.hpp"
#include "umap.hpp"

namespace tulvek::plotkit {

namespace cm = tulvek::common;

namespace {

// Largest point area of the scatter plot (scanpy's own size for 120 cells).
constexpr double kMaxPointArea = 1000.0;

py::dict error_result(const std::string& message) {
    py::dict result;
    result["error"] = true;
    result["error_message"] = message;
    return result;
}

// The requested items that will not be drawn, each once, in request order.
py::list missing_items(const py::handle& requested, const py::list& drawn) {
    py::list missing;
    py::object items = PyUnicode_Check(requested.ptr()) ? py::object(py::make_tuple(requested))
                                                        : py::reinterpret_borrow<py::object>(requested);
    for (py::handle item : items)
        if (!drawn.contains(item) && !missing.contains(item)) missing.append(item);
    return missing;
}

// Draws the panels into pyplot's current figure and returns it as base64 PNG text.
// The figure is closed whether drawing succeeds or not.
py::str draw(const py::handle& adata, const umap::Keys& keys, const py::list& items,
             const py::handle& plot_cfg, bool show) {
    py::module_ plt = py::module_::import("matplotlib.pyplot");
    constexpr int kDpi = 150;  // the saved figure's resolution
    cm::check_drawing_size("plot_cfg.legend_fontsize", plot_cfg.attr("legend_fontsize"), cm::DrawingSize::Points);
    cm::check_figure_size(plot_cfg.attr("figsize"), py::int_(kDpi), "plot_cfg.figsize");
    plt.attr("rcParams")["figure.figsize"] = plot_cfg.attr("figsize");
    py::object fig = py::none();
    py::dict options;
    // scanpy sizes points as 120000 / n_obs (in points squared): a rare population
    // would be drawn as a few overlapping discs cut off at the panel's edges.
    const double n_obs = py::cast<double>(adata.attr("n_obs"));
    if (n_obs * kMaxPointArea < 120000.0) options["size"] = kMaxPointArea;
    options["show"] = false;
    py::str image;
    cm::try_finally([&] {
        py::module_::import("scanpy").attr("pl").attr("embedding")(
            adata, py::arg("basis") = keys.embed_key, py::arg("neighbors_key") = keys.neighbors_key,
            py::arg("color") = items, py::arg("wspace") = plot_cfg.attr("wspace"),
            py::arg("hspace") = plot_cfg.attr("hspace"),
            py::arg("legend_fontsize") = plot_cfg.attr("legend_fontsize"),
            py::arg("ncols") = plot_cfg.attr("ncols"), py::arg("palette") = plot_cfg.attr("palette"),
            py::arg("add_outline") = plot_cfg.attr("add_outline"), py::arg("vmax") = plot_cfg.attr("vmax"),
            py::arg("vmin") = plot_cfg.attr("vmin"), **options);
        fig = plt.attr("gcf")();
        cm::draw_text_as_shown(fig);
        umap::make_room_for_legends(fig);
        // One panel per item: many items make a figure too large to save.
        cm::check_figure_size(fig.attr("get_size_inches")(), py::int_(kDpi),
                              "plot_cfg.figsize or the number of items to plot");
        py::object buffer = py::module_::import("io").attr("BytesIO")();
        plt.attr("savefig")(buffer, py::arg("format") = "png", py::arg("dpi") = kDpi,
                            py::arg("bbox_inches") = "tight");
        buffer.attr("seek")(0);
        py::object encoded = py::module_::import("base64").attr("b64encode")(buffer.attr("read")());
        buffer.attr("close")();
        image = encoded.attr("decode")("utf-8");
        if (show) plt.attr("show")();
    }, [&] {
        // No figure survives a call, failed or not.
        if (fig.is_none()) plt.attr("close")();
        else plt.attr("close")(fig);
    });
    return image;
}

}  // namespace

py::object plot_umap_impl(const cm::Args& a) {
    cm::check_unique_names(a["adata_t"], "var");  // genes are looked up by name
    // scanpy colours genes by the raw matrix when there is one.
    if (!cm::getattr_or(a["adata_t"], "raw", py::none()).is_none())
        cm::check_unique_raw_names(a["adata_t"], umap::classify_items(a["adata_t"], a["items_to_plot"]).genes);
    py::module_ pk = py::module_::import("tulvek.plotkit");
    cm::check_stored_matrices(a["adata_t"]);  // scanpy reads X, obsm and obsp in place
    py::object embed_cfg = a["embed_cfg"];
    if (!cm::truthy(embed_cfg)) embed_cfg = pk.attr("UMAPEmbedConfig")();
    py::object plot_cfg = a["plot_cfg"];
    if (!cm::truthy(plot_cfg)) plot_cfg = pk.attr("UMAPPlotConfig")();
    const py::object& targets = a["targets"];
    const py::object& items_to_plot = a["items_to_plot"];

    const bool cnv = cm::truthy(embed_cfg.attr("cnv"));
    py::object use_coord = cm::check_argument("use_coord", embed_cfg.attr("use_coord"), cm::Check::Str, false);
    const umap::Keys keys = umap::keys_for(cnv, cm::utf8(use_coord));
    const double clustering_res = py::cast<double>(py::float_(embed_cfg.attr("clustering_res"))) * (cnv ? 4.0 : 1.0);
    const bool cache = cm::truthy(a["cache_full_to_parent"]);

    umap::Embedding emb = umap::compute_embedding(a["adata_t"], targets, embed_cfg, keys, clustering_res,
                                                  a["auto_tune_subset"], cache,
                                                  cm::truthy(a["force_recompute_full"]));
    if (emb.adata.is_none())
        return py::str("❌ERROR: targets " + cm::shown_text(targets) + " seems not properly defined.");
    if (emb.too_few_cells)
        return error_result("Only " + std::to_string(py::cast<long long>(emb.adata.attr("n_obs"))) +
                            " cells match targets " + cm::shown_text(targets) +
                            ": an embedding of a cell subset needs at least " +
                            std::to_string(umap::kMinSubsetCells) + " cells.");

    umap::abbrev_celltypes_inplace(emb.adata, cm::truthy(a["full_name"]));
    py::list items = umap::final_items_to_plot(emb.adata, items_to_plot);
    if (items.empty())
        return error_result("Items, " + cm::shown_text(items_to_plot) +
                            ", not found in obs.columns or in gene names");
    py::object warning = py::none();
    py::list missing = missing_items(items_to_plot, items);
    if (!missing.empty()) warning = py::str(cm::shown_text(missing) + " not found in obs.columns or in gene names.");

    // The given configuration keeps the converted limits.
    for (const char* limit : {"vmin", "vmax"})
        if (cm::has_attr(plot_cfg, limit))
            plot_cfg.attr(limit) = umap::maybe_cast_numeric_str(plot_cfg.attr(limit));

    py::str image = draw(emb.adata, keys, items, plot_cfg, cm::truthy(a["show"]));

    py::object subset = py::none();
    if (emb.is_subset) {
        py::dict echo;
        echo["obs_col"] = targets["obs_col"];
        echo["value"] = targets["value"];
        subset = echo;
    }
    py::dict used;
    used["n_pcs"] = emb.n_pcs;
    used["n_neighbors"] = emb.n_neighbors;
    used["clustering_res"] = clustering_res;

    py::dict result;
    result["subset"] = subset;
    result["cnv"] = embed_cfg.attr("cnv");
    result["embed_key"] = keys.embed_key;
    result["pca_key"] = keys.pca_key;
    result["neighbors_key"] = keys.neighbors_key;
    result["items_plotted"] = items;
    result["auto_tune_subset"] = a["auto_tune_subset"];
    result["used_params"] = used;
    result["cached_full_to_parent"] = !emb.is_subset && cache;
    result["img_base64"] = image;
    result["images"] = image;
    py::list warnings;
    warnings.append(warning);
    result["warnings"] = warnings;
    return result;
}

}  // namespace tulvek::plotkit
