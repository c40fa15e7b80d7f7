// The condition-specific marker dot tool: markers of one cell type found by pl
// from the stored DEG results, and their expression drawn as a dot plot over the
// (optionally selected) cells. The caller's data matrix is never written.
#include <string>

#include "common.hpp"
#include "plotkit.hpp"
#include "signif_tools.hpp"

namespace tulvek::plotkit {

namespace cm = tulvek::common;

namespace {

// MarkerPlotConfig fields, in the order plot_marker_exp receives them; the
// title goes in after N_markers_total.
constexpr const char* kPlotFieldsBeforeTitle[] = {"N_cells_per_group_min", "N_markers_per_group_max",
                                                  "N_markers_total"};
constexpr const char* kPlotFieldsAfterTitle[] = {
    "title_y_pos", "title_fs", "text_fs", "var_group_height", "var_group_rotation", "standard_scale",
    "nz_frac_max", "nz_frac_cutoff", "rem_mkrs_common_in_N_groups_or_more", "legend", "figsize", "swap_ax",
    "add_rect", "cmap", "linewidth", "linecolor"};

// Where pl's plot finds no usable marker among those it is given, it finds markers
// from the plotted cells itself. Only a search of the stored table is then replaced:
// without one, the skip warnings already say that no stored marker is drawn.
constexpr const char* kFoundFromCells =
    "the markers drawn were found from the plotted cells (Wilcoxon rank-sum test of each group against the "
    "rest), not taken from the stored DEG table";

// True when every drawn marker is one of the given markers of its group.
bool drawn_from(const py::object& used, const py::object& markers) {
    if (!PyDict_Check(markers.ptr())) return false;
    py::dict given;
    for (auto [group, genes] : py::reinterpret_borrow<py::dict>(markers)) {
        py::set names;
        if (!PyUnicode_Check(genes.ptr()))
            for (py::handle gene : genes) names.add(py::str(gene));
        given[py::str(group)] = names;
    }
    for (auto [group, genes] : py::reinterpret_borrow<py::dict>(used)) {
        py::str label(group);
        if (!given.contains(label)) return false;
        py::set names = given[label];
        for (py::handle gene : genes)
            if (!names.contains(py::str(gene))) return false;
    }
    return true;
}

// True when the search named at least one gene for some group.
bool any_marker(const py::object& markers) {
    if (!PyDict_Check(markers.ptr())) return cm::truthy(markers);
    for (auto item : py::reinterpret_borrow<py::dict>(markers))
        if (cm::truthy(item.second)) return true;
    return false;
}

py::object marker_tool(const cm::Args& a) {
    const py::object adata = a["adata_t"];
    const py::object find_cfg = config_or_default(a["find_cfg"], "MarkerFindConfig");
    const py::object plot_cfg = config_or_default(a["plot_cfg"], "MarkerPlotConfig");
    const bool show = cm::truthy(a["show"]);
    py::list warnings;
    py::object markers = py::none();
    py::object tables = py::none();

    const py::object targets = a["targets"];
    if (!targets.is_none() && !has_selector_keys(targets))
        throw py::value_error("targets must be a dict with keys {'obs_col','value'}");
    const py::object obs_filter = obs_filter_from(targets);

    py::object target_cell = a["target_cell"];
    const py::object deg_key = a["deg_key"];
    if (target_cell.is_none()) {
        warnings.append("target_cell is None. Marker finding was skipped.");
    } else {
        py::object uns = adata.attr("uns");
        bool found = false;
        if (!uns.contains(deg_key)) {
            warnings.append("adata.uns['" + text_of(deg_key) + "'] not found");
        } else if (!uns[deg_key].contains(target_cell)) {
            py::list keys(uns[deg_key].attr("keys")());
            warnings.append("adata.uns['" + text_of(deg_key) + "']['" + text_of(target_cell) +
                            "'] not found. Available: " + text_of(keys[py::slice(0, 5, 1)]) + "...");
        } else {
            found = true;
        }
        if (found) {
            cm::print_inline("Finding markers .. ");
            auto [found_markers, updated] = unpack_pair(module_attr("find_condition_specific_markers")(
                uns[deg_key][target_cell], py::arg("score_col") = find_cfg.attr("score_col"),
                py::arg("n_markers_max") = find_cfg.attr("n_markers_max"),
                py::arg("score_cutoff") = find_cfg.attr("score_cutoff"),
                py::arg("pval_cutoff") = find_cfg.attr("pval_cutoff"),
                py::arg("nz_pct_fc_cutoff") = find_cfg.attr("fc_cutoff"),
                py::arg("surfaceome_only") = find_cfg.attr("surfaceome_only"), py::arg("verbose") = false));
            markers = found_markers;
            tables = updated;
            if (show) cm::print("done. ");
        } else {
            warnings.append("Specified target_cell, " + text_of(target_cell) +
                            ", switched to None and Marker finding skipped");
            target_cell = py::none();
        }
    }

    py::object title = a["title"];
    if (title.is_none() && !target_cell.is_none()) title = py::str(text_of(target_cell) + " marker expression pattern");

    py::object adata_plot = module_attr("_subset_adata_mkr_exp")(adata, obs_filter);
    if (adata_plot.is_none()) {
        warnings.append("Invalid targets: " + text_of(targets));
        return py::str(std::string(cm::kError) + "targets " + text_of(targets) + " seems not properly defined.");
    }

    py::dict keywords;
    keywords["markers"] = markers;
    keywords["celltype_selection"] = target_cell;
    for (const char* field : kPlotFieldsBeforeTitle) keywords[field] = plot_cfg.attr(field);
    keywords["title"] = title;
    for (const char* field : kPlotFieldsAfterTitle) keywords[field] = plot_cfg.attr(field);
    keywords["show"] = show;
    auto [used, image] = unpack_pair(module_attr("plot_marker_exp")(adata_plot, **keywords));
    if (image.is_none()) {
        py::dict failed;
        failed["data"] = "markers";
        failed["error"] = true;
        failed["error_message"] = "plot_marker_exp returned none";
        return std::move(failed);
    }

    if (!markers.is_none() && PyDict_Check(used.ptr()) && py::len(used) > 0 && !drawn_from(used, markers)) {
        const std::string why = any_marker(markers)
                                    ? "None of the markers found in the stored DEG table could be drawn (not among "
                                      "the plotted genes, or shared by too many groups)"
                                    : "No gene of the stored DEG table passed the marker search (find_cfg cut-offs "
                                      "and surfaceome_only)";
        warnings.append(why + "; " + kFoundFromCells + ".");
    }

    py::dict result;
    result["data"] = "markers";
    result["target_cell"] = target_cell;
    result["markers"] = markers;
    result["table_summaries"] = tables;
    result["markers_used_for_plot"] = used;
    result["subset"] = subset_record(obs_filter);
    result["title"] = title;
    result["warnings"] = warnings;
    result["img_base64"] = image;
    result["images"] = image;
    return std::move(result);
}

}  // namespace

py::object plot_markers_and_expression_dot_impl(const cm::Args& a) {
    cm::check_unique_names(a["adata_t"], "var");  // genes are looked up by name
    return marker_tool(a);
}

}  // namespace tulvek::plotkit
