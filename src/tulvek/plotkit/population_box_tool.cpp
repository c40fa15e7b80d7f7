// The population proportion box tool: per-sample cell-type shares from pl, tested
// and drawn between groups by the significance box engine, whose result dict the
// tool completes with its tables and settings.
#include <string>

#include "common.hpp"
#include "plotkit.hpp"
#include "population.hpp"

namespace tulvek::plotkit {

namespace cm = tulvek::common;

namespace {

// Proportions are compared per named cell type, so exact matching is the default here.
py::object default_select_cfg() {
    return module_attr("FeatureSelectConfig")(
        py::arg("max_n_items_to_plot") = 8, py::arg("items_to_plot") = py::tuple(),
        py::arg("target_keywords") = py::tuple(), py::arg("keyword_match") = "exact");
}

py::object given_or(const py::object& value, const char* cls) {
    return value.is_none() ? module_attr(cls)() : value;
}

}  // namespace

py::object plot_box_for_celltype_population_with_signif_difference_impl(const cm::Args& a) {
    const bool show = cm::truthy(a["show"]);
    const py::object targets = a["targets"];
    const py::object test_cfg = given_or(a["test_cfg"], "SignifTestConfig");
    const py::object style = given_or(a["style"], "BoxPlotStyle");
    const py::object select_cfg = a["select_cfg"].is_none() ? default_select_cfg() : a["select_cfg"];

    if (!targets.is_none() && !has_selector_keys(targets))
        throw py::value_error("targets must be a dict with keys {'obs_col','value'}");
    const py::object obs_filter = obs_filter_from(targets);
    // Counting reads obs only: the cells' annotations, never a copy of X.
    py::object adata = cell_annotations_by_filter(a["adata_t"], obs_filter);
    if (adata.is_none()) return failure_with_warning("Invalid targets: " + text_of(targets));

    const py::object taxo_level = a["taxo_level"];
    const py::object column = py::str("celltype_") + py::str(taxo_level);
    if (!adata.attr("obs").attr("columns").contains(column))
        return failure_with_warning("'" + text_of(column) + "' not found in adata.obs");

    auto [df_cnt, df_pct] = unpack_pair(module_attr("get_population_per_sample")(adata, column));

    py::object out = module_attr("plot_box_with_signif_from_df")(
        df_pct, py::arg("group_col") = "Group", py::arg("test_cfg") = test_cfg,
        py::arg("select_cfg") = select_cfg, py::arg("style") = style,
        py::arg("ylabel") = "Celltype proportion", py::arg("rename_dict") = a["rename_dict"],
        py::arg("rename_key") = "celltype_minor", py::arg("pval_col") = "pval",
        py::arg("show") = show);
    if (!PyDict_Check(out.ptr())) {
        // The engine answers with a dict on every path; anything else is handed back.
        py::dict failed;
        failed["error"] = true;
        failed["error_message"] = "The box engine returned " + std::string(cm::type_name(out)) +
                                  " instead of a result dict";
        failed["out"] = out;
        return std::move(failed);
    }

    py::dict result = py::reinterpret_borrow<py::dict>(out);
    result["data"] = "population box";
    result["df_cnt"] = df_cnt;
    result["df_pct"] = df_pct;
    result["subset"] = subset_record(obs_filter);
    result["taxo_level"] = taxo_level;
    return std::move(result);
}

}  // namespace tulvek::plotkit
