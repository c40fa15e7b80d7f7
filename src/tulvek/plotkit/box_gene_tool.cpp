// The gene-expression box tool: per-sample detection fractions of the requested
// genes, in the cells of one obs value when asked, tested and drawn by the box
// engine. The data matrix is read, never copied whole nor changed.
#include <string>

#include "common.hpp"
#include "plotkit.hpp"
#include "signif_tools.hpp"

namespace tulvek::plotkit {

namespace cm = tulvek::common;

namespace {

// The values are per-sample shares of cells with the gene detected, not expression
// levels: the axis says what is drawn.
constexpr const char* kAxisLabel = "Fraction of cells with expression > 0\n(per sample)";

// `target_cells` is accepted and not read: the cells are chosen by `targets` alone.
constexpr const char* kTargetCellsNotRead =
    "target_cells is not read by this tool: the values are over all cells, or over the cells chosen by "
    "targets (e.g. targets={'obs_col': 'celltype_minor', 'value': <cell type>})";

constexpr const char* kSelectorMessage = "targets must be a dict with keys {'obs_col','value'}";

// sample -> value of `column` over the selected cells; a sample with two values
// has no single group, which is an error naming it. Cells without a value add none:
// a sample keeps the value of its other cells, or has no group (and is left out).
py::object sample_lookup(const ExpressionView& view, const py::object& column) {
    py::dict pairs;
    pairs["sample"] = view.obs_column(py::str("sample")).attr("to_numpy")();
    pairs["value"] = view.obs_column(column).attr("to_numpy")();
    py::object table = py::module_::import("pandas").attr("DataFrame")(pairs);
    table = table[table["value"].attr("notna")()].attr("drop_duplicates")();
    py::object repeated = table["sample"].attr("duplicated")(py::arg("keep") = false);
    if (cm::truthy(repeated.attr("any")())) {
        py::object clash = table[repeated];
        py::object first = clash["sample"].attr("iloc")[py::int_(0)];
        py::list values = clash[rich_compare(clash["sample"], first, Py_EQ)]["value"].attr("tolist")();
        throw py::value_error("sample '" + text_of(first) + "' carries more than one value of '" + text_of(column) +
                              "': " + std::string(py::repr(values)) + "; a per-sample box needs one group per sample");
    }
    return table.attr("set_index")("sample")["value"];
}

py::object gene_box_tool(const cm::Args& a) {
    py::module_::import("scanpy");
    const py::object test_cfg = config_or_default(a["test_cfg"], "SignifTestConfig");
    const py::object style = config_or_default(a["style"], "BoxPlotStyle");
    // Read once, so that any iterable of symbols serves.
    const py::object target_genes =
        a["target_genes"].is_none() ? py::none() : py::object(cm::list_snapshot(a["target_genes"]));
    const py::object select_cfg = box_selection_policy(a["select_cfg"], target_genes, "exact");

    const py::object adata = a["adata_t"];
    const py::object targets = a["targets"];
    if (!targets.is_none() && !has_selector_keys(targets)) throw py::value_error(kSelectorMessage);
    const py::object obs_filter = obs_filter_from(targets);
    py::object mask = py::none();
    if (!obs_filter.is_none()) {
        mask = obs_equality_mask(adata, obs_filter.attr("obs_col"), obs_filter.attr("value"), false);
        if (mask.is_none()) return failure_with_warning("Invalid targets: " + text_of(targets));
    }
    ExpressionView view(adata, mask);

    py::object names = view.var_names();
    py::list genes;
    if (!target_genes.is_none()) {
        py::list requested = target_genes;
        for (py::handle gene : requested)
            if (names.contains(gene) && !genes.contains(gene)) genes.append(gene);
        if (py::len(requested) > 0 && py::len(genes) == 0)
            return failure_with_warning("No target_genes found in adata.var_names: " + text_of(requested));
    }

    view.restrict_genes(genes);
    py::object table = module_attr("get_gene_expression_mean")(
        view.detection_source(), py::arg("genes") = genes, py::arg("group_col") = "sample",
        py::arg("nz_pct") = true, py::arg("min_nz_pct") = test_cfg.attr("min_nz_pct"));

    const py::object group_col_out = a["group_col_out"];
    const py::object obs_group_col = a["obs_group_col"];
    py::list unread;  // arguments given that this call does not read
    if (!a["target_cells"].is_none() && py::len(cm::list_snapshot(a["target_cells"])) > 0)
        unread.append(kTargetCellsNotRead);
    py::object tested = table;
    if (table.attr("columns").contains(group_col_out)) {
        if (!obs_group_col.equal(py::str("condition")))
            unread.append("obs_group_col is not read while group_col_out ('" + text_of(group_col_out) +
                          "') is a column of the per-sample table: the groups are the samples' conditions; "
                          "give group_col_out another name to group by '" + text_of(obs_group_col) + "'");
    } else {
        if (!view.has_obs_column(obs_group_col))
            throw py::key_error("'" + text_of(group_col_out) + "' not in df and '" + text_of(obs_group_col) +
                                "' not in adata.obs.");
        table.attr("__setitem__")(group_col_out,
                                  sample_lookup(view, obs_group_col).attr("reindex")(table.attr("index")).attr("to_numpy")());
        // The conditions stay in the table for the reader, but they are labels, not
        // a feature to test: the engine gets the table without them.
        py::list conditions;
        conditions.append("Group");
        tested = table.attr("drop")(py::arg("columns") = conditions);
    }

    py::dict result = module_attr("plot_box_with_signif_from_df")(
        tested, py::arg("group_col") = group_col_out, py::arg("test_cfg") = test_cfg,
        py::arg("select_cfg") = select_cfg, py::arg("style") = style,
        py::arg("ylabel") = kAxisLabel, py::arg("rename_dict") = a["rename_dict"],
        py::arg("rename_key") = "celltype_minor", py::arg("show") = cm::truthy(a["show"]));
    // The engine sees only the table: a named gene the table left out is "not in the
    // data" to it, though the data hold it. Say why it is missing.
    if (result.contains("warnings")) {
        const NamedFeatures named = named_features(select_cfg, "items_to_plot", true);
        explain_absent(result["warnings"], named,
                       genes_left_out_of_table(named, names, genes, table, table["Group"], test_cfg.attr("min_nz_pct")));
    }
    if (py::len(unread) > 0 && result.contains("warnings") && PyList_Check(result["warnings"].ptr()))
        result["warnings"] = unread + py::list(result["warnings"]);
    for (const char* key : {"data", "df_raw", "subset"})
        if (result.contains(key)) PyDict_DelItemString(result.ptr(), key);
    result["data"] = "gene expression box";
    result["df_raw"] = table;
    result["subset"] = subset_record(obs_filter);
    return std::move(result);
}

}  // namespace

py::object plot_box_for_gene_expression_with_signif_difference_impl(const cm::Args& a) {
    cm::check_unique_names(a["adata_t"], "var");  // genes are looked up by name
    return gene_box_tool(a);
}

}  // namespace tulvek::plotkit
