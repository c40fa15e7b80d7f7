// The interaction dot-plot tool: the stored CellPhoneDB results per condition or per
// sample, filtered by target cells (with the tumour type's ploidy-split labels),
// target genes and cut-offs, drawn by `pl.plot_cci_dot`. A table the filter empties
// is named in a warning with the filter that emptied it.
#include <string>
#include <utility>

#include "common.hpp"
#include "plotkit.hpp"
#include "stored.hpp"

namespace tulvek::plotkit {

namespace cm = tulvek::common;

namespace {

// "CCI" or "CCI_sample"; with the condition in brackets when that store is a dict
// keyed by it. Worked out from the stored entry itself.
py::object source_label(py::handle adata, py::handle condition, py::handle aggregation_level) {
    py::str key(aggregation_level.equal(py::str("sample")) ? "CCI_sample" : "CCI");
    if (condition.is_none()) return std::move(key);
    py::object stored = adata.attr("uns").attr("get")(key, py::none());
    if (is_dict(stored) && stored.contains(condition))
        return key + py::str("[") + py::str(condition) + py::str("]");
    return std::move(key);
}

// The cell-name table of the renderer: the unified abbreviations, with a caller's
// entries on top (its "celltype_minor" table when it has one, else the dict itself).
py::object rename_cells(py::handle rename_dict) {
    py::object table = tool_global("get_abbreviations_uni")();
    if (!is_dict(rename_dict)) return table;
    const py::str minor("celltype_minor");
    const bool nested = rename_dict.contains(minor) && is_dict(rename_dict[minor]);
    table.attr("update")(nested ? py::object(rename_dict[minor])
                                : py::reinterpret_borrow<py::object>(rename_dict));
    return table;
}

// 'A', 'B': the keys of a dict as shown text, in order.
std::string quoted_keys(py::handle dct) {
    std::string text;
    for (py::handle key : new_list(dct)) text += (text.empty() ? "'" : ", '") + cm::shown_text(py::str(key)) + "'";
    return text;
}

// A condition the per-condition store does not hold selects every condition; the
// user is told, since the figure then answers another question than the one asked.
void warn_unknown_condition(py::handle adata, py::handle condition, py::handle level, py::list& warnings) {
    if (condition.is_none() || !level.equal(py::str("condition"))) return;
    py::object stored = adata.attr("uns").attr("get")("CCI", py::none());
    if (!is_dict(stored) || stored.contains(condition)) return;
    warnings.append("Condition '" + cm::shown_text(py::str(condition)) + "' is not a key of adata.uns['CCI'] (" +
                    quoted_keys(stored) + "): every condition is drawn.");
}

// Why a selection of no table at all holds nothing.
std::string empty_selection_reason(py::handle condition, py::handle level) {
    if (level.equal(py::str("condition"))) return "adata.uns['CCI'] holds no table";
    if (condition.is_none()) return "adata.uns['lut_sample_to_cond'] lists no sample";
    return "no sample in adata.uns['lut_sample_to_cond'] has the condition '" + cm::shown_text(py::str(condition)) +
           "'";
}

}  // namespace

py::object plot_cci_dots_impl(const cm::Args& a) {
    py::object adata = a["adata"];
    py::object target_cells = a["target_cells"];
    py::object target_genes = a["target_genes"];
    py::object compute_cfg = a["compute_cfg"];
    py::object dot_cfg = a["dot_cfg"];
    const bool show = cm::truthy(a["show"]);
    if (!cm::truthy(compute_cfg)) compute_cfg = tool_global("CCIComputeConfig")();
    if (!cm::truthy(dot_cfg)) dot_cfg = tool_global("CCIDotPlotConfig")();
    py::list warnings;

    py::object expanded = tool_global("_expand_target_cells_with_ploidy")(
        adata, target_cells, py::arg("enabled") = compute_cfg.attr("expand_ploidy_from_tumor_origin"));
    py::object renames = rename_cells(a["rename_dict"]);
    py::object condition = compute_cfg.attr("condition");
    py::object level = compute_cfg.attr("aggregation_level");
    py::object label = source_label(adata, condition, level);

    py::object selection = tool_global("_select_cci_object")(adata, condition, level);
    if (selection.is_none()) return py::str("❌ ERROR: adata.uns['CCI'] not found.");
    if (dot_cfg.attr("title").is_none() && !condition.is_none() && is_table(selection))
        dot_cfg.attr("title") = py::str("CCI for %s").attr("__mod__")(py::make_tuple(condition));

    warn_unknown_condition(adata, condition, level, warnings);
    // A selection of no table, or a table the filter empties, is named with its cause
    // in a warning, and the figure says the same when nothing is left to draw.
    const bool no_table = is_dict(selection) && py::len(selection) == 0;
    LeftOut left_out;
    py::object filter = tool_global("_filter_cci_df");
    auto filtered = [&](py::handle table, const std::string& name) {
        py::object kept = filter(table, py::arg("n_gene_pairs") = dot_cfg.attr("n_pairs_to_show"),
                                 py::arg("target_cells") = expanded, py::arg("target_genes") = new_list(target_genes),
                                 py::arg("pval_cutoff") = dot_cfg.attr("pval_cutoff"),
                                 py::arg("mean_cutoff") = dot_cfg.attr("mean_cutoff"));
        if (kept.is_none())
            left_out.emplace_back(name, cci_empty_reason(table, expanded, new_list(target_genes),
                                                         dot_cfg.attr("pval_cutoff"), dot_cfg.attr("mean_cutoff")));
        return kept;
    };
    bool nothing_left = false;
    const bool single_table = is_table(selection);
    if (single_table) {
        selection = filtered(selection, "");
        nothing_left = selection.is_none();
    } else if (is_dict(selection)) {
        for (py::handle key : new_list(selection)) {
            py::object kept = filtered(selection[key], cm::shown_text(py::str(key)));
            if (kept.is_none()) {
                selection.attr("__delitem__")(key);
            } else {
                selection[key] = kept;
            }
        }
        nothing_left = py::len(selection) == 0;
    } else {
        return py::str("❌ ERROR: The CCI data seem not properly formatted.");
    }
    py::dict why_empty;  // the renderer's own text unless nothing is left to draw
    if (no_table || !left_out.empty()) {
        const std::string why = no_table       ? ": " + empty_selection_reason(condition, level)
                                : single_table ? ": " + left_out.front().second
                                               : " " + grouped_reasons(left_out);
        const std::string text = "No interaction drawn" + why + ".";
        warnings.append(text);
        if (nothing_left) why_empty["empty_reason"] = text;
    }

    py::object images = tool_global("plot_cci_dot")(
        selection, py::arg("n_gene_pairs") = dot_cfg.attr("n_pairs_to_show"),
        py::arg("target_cells") = expanded, py::arg("target_genes") = new_list(target_genes),
        py::arg("pval_cutoff") = dot_cfg.attr("pval_cutoff"),
        py::arg("mean_cutoff") = dot_cfg.attr("mean_cutoff"), py::arg("rename_cells") = renames,
        py::arg("title") = dot_cfg.attr("title"), py::arg("title_fs") = dot_cfg.attr("title_fontsize"),
        py::arg("legend_fs") = dot_cfg.attr("legend_fontsize"),
        py::arg("legend_mkr_sz") = dot_cfg.attr("legend_marker_size"),
        py::arg("tick_fs") = dot_cfg.attr("tick_fontsize"), py::arg("xtick_rot") = dot_cfg.attr("xtick_rotation"),
        py::arg("xtick_ha") = dot_cfg.attr("xtick_ha"), py::arg("dpi") = dot_cfg.attr("dpi"),
        py::arg("swap_ax") = dot_cfg.attr("swap_ax"), py::arg("cmap") = dot_cfg.attr("cmap"),
        py::arg("show") = show, **why_empty);

    py::dict result;
    result["data"] = label;
    result["condition"] = condition;
    result["table_summaries"] = selection;
    result["requested_cells"] = new_list(target_cells);
    result["expanded_cells"] = expanded;
    result["requested_genes"] = new_list(target_genes);
    result["used_cci_source"] = label;
    result["img_base64"] = images;
    result["images"] = images;
    result["warnings"] = warnings;
    return std::move(result);
}

}  // namespace tulvek::plotkit
