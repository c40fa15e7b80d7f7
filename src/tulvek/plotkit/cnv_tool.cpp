// `plot_cnv_heatmap`: selects and groups the cells on a working copy and hands it to
// the plotting module's copy-number renderers. It draws nothing itself, never writes
// the caller's matrix, and every failure raises; its only warning is for a `targets`
// selector that it does not apply.
#include <string>
#include <utility>

#include "common.hpp"
#include "plotkit.hpp"

namespace tulvek::plotkit {

namespace cm = tulvek::common;
using cm::unpack_pair;

namespace {

py::object or_default(const py::object& given, const py::module_& pk, const char* cls) {
    return cm::truthy(given) ? given : pk.attr(cls)();
}

bool selection_applied(const py::object& b_sel) {
    if (b_sel.is_none() || !cm::has_attr(b_sel, "sum")) return false;
    const int result = PyObject_RichCompareBool(b_sel.attr("sum")().ptr(), py::int_(0).ptr(), Py_GT);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// `targets` only hints the taxonomy level here; a cell selector in it (the form the
// other tools take) would silently select nothing, so the result says so.
py::object unused_targets_warning(const py::object& targets) {
    if (!cm::truthy(targets)) return py::none();
    if (PyDict_Check(targets.ptr())) {
        bool level_only = true;
        for (py::handle key : targets) level_only = level_only && cm::truthy(cm::eq(key, py::str("taxo_level")));
        if (level_only) return py::none();
    }
    return py::str("targets " + cm::shown_text(targets) +
                   " does not select cells in the copy-number heat map (only its 'taxo_level' is read): "
                   "select cell types with compute_cfg.target_cells at compute_cfg.taxo_level, and group "
                   "the cells with compute_cfg.groupby.");
}

}  // namespace

py::object plot_cnv_heatmap_impl(const cm::Args& a) {
    py::module_ pk = py::module_::import("tulvek.plotkit");
    const py::object& adata = a["adata"];
    cm::check_stored_matrices(adata);  // subsetting copies every stored matrix
    py::object compute_cfg = or_default(a["compute_cfg"], pk, "CNVComputeConfig");
    py::object style = or_default(a["style"], pk, "CNVHeatmapStyle");
    py::object keys = or_default(a["keys"], pk, "CNVDataKeys");
    const bool show = cm::truthy(a["show"]);

    py::object rename_dict = a["rename_dict"];
    if (rename_dict.is_none()) {
        // Without the table the groups keep their full names.
        cm::run_guarded([&] { rename_dict = pk.attr("get_abbreviations_uni")(); },
                        [&](const py::object&) { rename_dict = py::dict(); });
    }

    py::object taxo_level = pk.attr("_resolve_taxo_level")(adata, compute_cfg, a["targets"]);
    auto [adata_s, b_sel] = unpack_pair(pk.attr("_subset_by_celltype")(
        adata, py::arg("taxo_level") = taxo_level, py::arg("target_cells") = compute_cfg.attr("target_cells")));
    const bool subset_applied = selection_applied(b_sel);
    py::object groupby = pk.attr("_auto_groupby")(compute_cfg.attr("groupby"), b_sel);
    py::tuple grouping = pk.attr("_prepare_cell_group")(
        adata_s, py::arg("groupby") = groupby, py::arg("rename_dict") = rename_dict,
        py::arg("add_condition_prefix_to_aneuploid") = compute_cfg.attr("add_condition_prefix_to_aneuploid"),
        py::arg("compute_cfg") = compute_cfg);
    py::object groupby_used = grouping[0];
    py::object ns_min = grouping[1];
    py::object show_cna_spots = grouping[2];
    py::object n_cells_min = grouping[3];

    // The renderers are looked up at each call: a later binding of the names wins.
    auto [heatmap, cna_spots] = unpack_pair(pk.attr("plot_cnv")(
        adata_s, py::arg("groupby") = "cell_group", py::arg("N_cells_min") = n_cells_min,
        py::arg("title") = style.attr("title"), py::arg("title_fs") = style.attr("title_fontsize"),
        py::arg("title_y_pos") = style.attr("title_y_pos"), py::arg("label_fs") = style.attr("label_fontsize"),
        py::arg("tick_fs") = style.attr("tick_fontsize"), py::arg("Ns_min") = ns_min,
        py::arg("show_cna_spots") = show_cna_spots, py::arg("figsize") = style.attr("figsize"),
        py::arg("swap_axes") = style.attr("swap_axes"),
        py::arg("var_group_rotation") = style.attr("var_group_rotation"), py::arg("cmap") = style.attr("cmap"),
        py::arg("vmax") = style.attr("vmax"), py::arg("cnv_obsm_key") = keys.attr("cnv_obsm_key"),
        py::arg("cnv_uns_key") = keys.attr("cnv_uns_key"), py::arg("show_ticks") = style.attr("show_ticks"),
        py::arg("xlabel") = style.attr("xlabel"), py::arg("xtick_rot") = style.attr("xtick_rotation"),
        py::arg("xtick_ha") = style.attr("xtick_ha"), py::arg("show") = show));

    py::object payload = heatmap;
    if (cm::truthy(compute_cfg.attr("show_cna_summary")) && cm::truthy(show_cna_spots) && cm::truthy(cna_spots)) {
        auto summary = unpack_pair(pk.attr("plot_cnv_hit")(
            cna_spots, adata_s, py::arg("title") = py::none(), py::arg("title_fs") = style.attr("title_fontsize"),
            py::arg("label_fs") = style.attr("label_fontsize"), py::arg("tick_fs") = style.attr("tick_fontsize"),
            py::arg("wspace") = 0.1, py::arg("dpi") = 80, py::arg("ylabel") = "Cytogenetic band",
            py::arg("bin_size") = 0.22, py::arg("cmap") = style.attr("summary_cmap"), py::arg("show") = show));
        py::dict both;
        both["CNV_heatmap"] = heatmap;
        both["CNA_spots_summary"] = summary.first;
        payload = both;
    }

    py::dict result;
    result["taxo_level"] = taxo_level;
    result["subset_n_cells"] = py::int_(adata_s.attr("n_obs"));
    result["subset_applied"] = subset_applied;
    result["groupby_requested"] = compute_cfg.attr("groupby");
    result["groupby_used"] = groupby_used;
    result["Ns_min"] = py::float_(ns_min);
    result["show_cna_spots"] = cm::truthy(show_cna_spots);
    result["N_cells_min"] = py::float_(n_cells_min);
    result["cnv_obsm_key"] = keys.attr("cnv_obsm_key");
    result["cnv_uns_key"] = keys.attr("cnv_uns_key");
    result["img_base64"] = payload;
    result["images"] = payload;
    py::object warning = unused_targets_warning(a["targets"]);
    if (!warning.is_none()) {
        py::list warnings;
        warnings.append(warning);
        result["warnings"] = warnings;
    }
    return result;
}

}  // namespace tulvek::plotkit
