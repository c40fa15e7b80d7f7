// The population bar tool: per-sample cell-type counts and percentages from pl,
// drawn as grouped bars by pl. Problems with the user's input come back as an
// error dict; the caller's data matrix is only read.
#include <string>
#include <utility>

#include "common.hpp"
#include "plotkit.hpp"
#include "population.hpp"

namespace tulvek::plotkit {

namespace cm = tulvek::common;

namespace {

// Counts cell types per sample for the selected cells, draws the percentages as grouped bars and
// returns tables and image in one dict. Selector, taxonomy level and obs columns are checked in
// that order before any counting, and each of these failures becomes an error dict built here.
// Errors raised by the counting or the drawing are not caught and reach the caller. The table of
// keyword pairs translates configuration fields into the plot function's arguments.
py::dict population_error(const py::str& message) {
    py::dict out;
    out["error"] = true;
    out["data"] = "population";
    out["error_message"] = message;
    return out;
}

// plot_cfg field -> keyword of pl's plot_population_grouped, in call order.
constexpr std::pair<const char*, const char*> kPlotKeywords[] = {
    {"bar_width", "bar_width"},
    {"title", "title"},
    {"title_fontsize", "title_fs"},
    {"title_y_pos", "title_y_pos"},
    {"label_fontsize", "label_fs"},
    {"tick_fontsize", "tick_fs"},
    {"xtick_rotation", "xtick_rot"},
    {"xtick_ha", "xtick_ha"},
    {"legend_fontsize", "legend_fs"},
    {"legend_loc", "legend_loc"},
    {"legend_bbox_to_anchor", "bbox_to_anchor"},
    {"legend_ncol", "legend_ncol"},
    {"cmap", "cmap"},
    {"figsize", "figsize"},
    {"dpi", "dpi"},
    {"wspace", "wspace"},
    {"hspace", "hspace"},
};

}  // namespace

py::object plot_celltype_population_impl(const cm::Args& a) {
    const bool show = cm::truthy(a["show"]);
    py::object compute_cfg = a["compute_cfg"].is_none()
                                  ? module_attr("PopulationComputeConfig")()
                                  : a["compute_cfg"];
    py::object plot_cfg =
        a["plot_cfg"].is_none() ? module_attr("PopulationPlotConfig")() : a["plot_cfg"];
    py::object targets = a["targets"];

    // Counting reads obs only: the selected cells' annotations, not a copy of the matrix.
    py::object mask;
    // Past this check the selector is either None or a valid one, which the result's "target_cell"
    // lookup at the end depends on.
    if (!selector_mask(a["adata_t"], targets, mask))
        return population_error(py::str("targets {} seems not properly defined").format(targets));
    py::object adata = cell_annotations(a["adata_t"], mask);

    py::object taxo_level = compute_cfg.attr("taxo_level");
    py::object category_col;
    try {
        category_col = category_col_from_taxo(taxo_level);
    } catch (py::error_already_set& error) {
        // Only the ValueError for an unknown level is an input problem to report; other Python
        // exceptions, such as an interrupt, must keep propagating.
        if (!error.matches(PyExc_ValueError)) throw;
        return population_error(py::str(error.value()));
    }

    py::object sample_col = compute_cfg.attr("sample_col");
    py::object columns = adata.attr("obs").attr("columns");
    // Both columns are checked on the annotations before counting, so a wrong name gives a
    // readable message instead of a lookup error from within the computation.
    if (!columns.contains(sample_col))
        return population_error(py::str("sample_col '{}' not in adata.obs").format(cm::shown_str(sample_col)));
    if (!columns.contains(category_col))
        return population_error(
            py::str("❌ERROR: category_col '{}' not in adata.obs").format(cm::shown_str(category_col)));

    py::object sort_by = compute_cfg.attr("sort_by");
    auto [df_cnt, df_pct] = unpack_pair(module_attr("get_population_per_sample")(
        adata, category_col, py::arg("sort_by") = new_list(sort_by),
        py::arg("sample_col") = sample_col));

    // Counting got its own list with the requested order; this second one may grow below without
    // altering the order the configuration holds.
    py::list sorted_by = new_list(sort_by);
    // With no order requested, the bars are sorted by the category with the largest summed
    // percentage: totals of T 180 and B 120 give ["T"]. A table without numeric columns leaves the
    // list empty.
    if (py::len(sorted_by) == 0) {
        py::object top = pick_most_abundant_category(df_pct);
        if (!top.is_none()) sorted_by.append(top);
    }

    py::dict kwargs;
    kwargs["sort_by"] = sorted_by;
    // Every listed field is read from plot_cfg, so a configuration object lacking one of them
    // raises AttributeError before anything is drawn.
    for (const auto& [field, keyword] : kPlotKeywords) kwargs[keyword] = plot_cfg.attr(field);
    kwargs["show"] = show;
    py::object image = module_attr("plot_population_grouped")(df_pct, **kwargs);

    py::dict tables;
    tables["counts"] = df_cnt;
    tables["percentile"] = df_pct;
    py::dict result;
    result["data"] = "population";
    py::object selector = normalize_targets(targets);
    // The selector was validated above, so a dict here has "value" and is never the invalid
    // marker. None means that all cells were counted.
    result["target_cell"] = selector.is_none() ? py::object(py::none()) : selector["value"];
    result["table_summaries"] = tables;
    result["taxo_level"] = taxo_level;
    result["img_base64"] = image;
    // The same image object is filed under both keys, so a reader of either one gets the identical
    // payload.
    result["images"] = image;
    return result;
}

}  // namespace tulvek::plotkit
