// The interaction-mean box tool: per-sample CellPhoneDB interaction means from
// pl's `get_cci_means`, tested and drawn by the box engine on raw p-values.
#include "common.hpp"
#include "plotkit.hpp"
#include "signif_tools.hpp"

namespace tulvek::plotkit {

namespace cm = tulvek::common;

namespace {

py::object cci_box_tool(const cm::Args& a) {
    const py::object test_cfg = config_or_default(a["test_cfg"], "SignifTestConfig");
    const py::object style = config_or_default(a["style"], "BoxPlotStyle");
    const py::object target_genes =
        a["target_genes"].is_none() ? py::none() : py::object(cm::list_snapshot(a["target_genes"]));
    // Interaction ids contain their genes: matching the genes as substrings finds them.
    const py::object select_cfg = box_selection_policy(a["select_cfg"], target_genes, "contains");

    const py::object targets = a["targets"];
    if (!targets.is_none() && !has_selector_keys(targets))
        return failure_with_warning("targets must be a dict with keys {'obs_col','value'}");
    const py::object obs_filter = obs_filter_from(targets);
    // The means read obs and uns only: the cells' annotations, never a copy of X.
    py::object adata = cell_annotations_by_filter(a["adata_t"], obs_filter);
    if (adata.is_none()) return failure_with_warning("Invalid targets: " + text_of(targets));

    py::object df = module_attr("get_cci_means")(
        adata, py::arg("cci_idx_lst") = py::none(), py::arg("cells") = cm::list_snapshot(a["target_cells"]),
        py::arg("genes") = py::list(target_genes), py::arg("pval_cutoff") = test_cfg.attr("pval_cutoff"));
    py::dict result = module_attr("plot_box_with_signif_from_df")(
        df, py::arg("group_col") = "Group", py::arg("test_cfg") = test_cfg, py::arg("select_cfg") = select_cfg,
        py::arg("style") = style, py::arg("ylabel") = "CCI sample mean", py::arg("rename_dict") = a["rename_dict"],
        py::arg("rename_key") = "celltype_minor", py::arg("pval_col") = "pval", py::arg("show") = cm::truthy(a["show"]));
    result["data"] = "cci box";
    result["df_raw"] = df;
    result["subset"] = subset_record(obs_filter);
    return std::move(result);
}

}  // namespace

py::object plot_box_for_cci_with_signif_difference_impl(const cm::Args& a) { return cci_box_tool(a); }

}  // namespace tulvek::plotkit
