// The significance box engine: tests every feature of a samples x features table
// between the groups of its group column, chooses the features to draw and has
// them drawn as annotated box plots by pl's `plot_pct_box`. The caller's table is
// never changed: the feature and test tables are copies.
#include <string>

#include "common.hpp"
#include "plotkit.hpp"
#include "signif_tools.hpp"

namespace tulvek::plotkit {

namespace cm = tulvek::common;

namespace {

// The significance cut-off on |log2 fold change|; the configuration's own
// log2_FC_cutoff is not read by the engine.
constexpr double kLogFcCutoff = 0.1;

// The renderer always shortens cell-type names with the unified abbreviation table.
constexpr const char* kRenameDictNotRead =
    "rename_dict is not read: cell-type names are shortened with the built-in abbreviation table";

// Builds the failure dict that is returned to the caller instead of an exception. Callers may add
// further keys, such as the warnings or the summary table, before returning it.
py::dict error(const std::string& message) {
    py::dict result;
    result["error"] = true;
    result["error_message"] = message;
    return result;
}

// Items first (no fallback), else keywords (exact or substring), else, or when the
// keywords matched nothing, the first max_n candidates. An item asked for twice
// is drawn once: a repeated panel says nothing new. Every item or keyword left out
// is warned about afterwards, with its reason.
py::list select_features(const py::list& candidates, const py::object& select_cfg) {
    py::list selected;
    py::object items = select_cfg.attr("items_to_plot");
    if (cm::truthy(items)) {
        // Walks the request, not the candidates, so the result has the order the caller asked for.
        // With candidates [A, B, C] and items [C, X, C] the result is [C]: X is no candidate and
        // the second C is already selected.
        for (py::handle item : items)
            if (candidates.contains(item) && !selected.contains(item)) selected.append(item);
        // Returns even when no item matched, so an explicit request is never replaced by keyword
        // hits or top-ranked features; the caller then sees an empty list.
        return selected;
    }
    py::object keywords = select_cfg.attr("target_keywords");
    if (cm::truthy(keywords)) {
        py::list words;
        for (py::handle word : keywords) words.append(word);
        // Any value other than "exact" means substring matching.
        const bool exact = py::str(select_cfg.attr("keyword_match")).equal(py::str("exact"));
        // Looping over candidates on the outside keeps their order and adds each at most once,
        // however many keywords hit it.
        for (py::handle candidate : candidates) {
            bool hit = false;
            if (exact) {
                hit = words.contains(candidate);
            } else {
                py::str name(candidate);
                // The assignment inside the condition is intended: it records the hit and ends the
                // keyword loop at the first match. The containment test is case-sensitive.
                for (py::handle word : words)
                    if ((hit = name.contains(py::str(word)))) break;
            }
            if (hit) selected.append(candidate);
        }
        if (py::len(selected) > 0) return selected;
    }
    const py::ssize_t limit = cm::int_value(select_cfg.attr("max_n_items_to_plot"));
    // A limit of zero or less selects nothing, and a limit above the number of candidates selects
    // them all. With 3 candidates, a limit of 5 gives 3 and a limit of 2 gives the first two.
    for (py::ssize_t i = 0; i < limit && i < static_cast<py::ssize_t>(py::len(candidates)); ++i)
        selected.append(candidates[static_cast<std::size_t>(i)]);
    return selected;
}

// Splits the table into features and groups, tests them, selects features and renders them. An
// empty or missing table throws, whereas an absent group column, no features or nothing selected
// comes back as an error dict, so callers must check for the "error" key.
py::object plot_box_with_signif_from_df(const cm::Args& a) {
    const py::object test_cfg = config_or_default(a["test_cfg"], "SignifTestConfig");
    const py::object select_cfg = config_or_default(a["select_cfg"], "FeatureSelectConfig");
    const py::object style = config_or_default(a["style"], "BoxPlotStyle");

    const py::object df = a["df"];
    if (df.is_none() || py::len(df) == 0) throw py::value_error("df is empty.");

    const py::object group_col = a["group_col"];
    py::object columns = df.attr("columns");
    if (!columns.contains(group_col)) {
        py::list names;
        for (py::handle column : columns) names.append(py::str(column));
        return error("'" + text_of(group_col) + "' column not found. Available: " + text_of(names));
    }

    // Elementwise comparison with the column index gives a boolean mask that selects every column
    // except the group column.
    py::object is_feature = rich_compare(columns, group_col, Py_NE);
    const py::object all = py::slice(py::none(), py::none(), py::none());
    py::object features = df.attr("loc")[py::make_tuple(all, is_feature)].attr("copy")();
    py::object groups = df[group_col].attr("copy")();
    py::list warnings;
    const LabelledSamples labelled = samples_with_group(groups);
    if (!labelled.warning.empty()) warnings.append(labelled.warning);
    if (py::len(features.attr("columns")) == 0) {
        py::dict result = error("No numeric feature columns found (excluding group column)");
        for (py::handle warning : unmatched_warnings(named_features(select_cfg, "items_to_plot", true)))
            warnings.append(warning);
        if (py::len(warnings) > 0) result["warnings"] = warnings;
        return std::move(result);
    }
    // An empty warning means no sample has to be dropped. Otherwise features and groups are cut
    // with the same selection, which keeps them matched row by row for the positional assignment
    // below.
    if (!labelled.warning.empty()) {
        features = features.attr("loc")[labelled.keep];
        groups = groups.attr("loc")[labelled.keep];
    }
    if (!a["rename_dict"].is_none()) warnings.append(kRenameDictNotRead);

    py::object test_table = features.attr("copy")();
    // Assigning the bare array goes by position; assigning the Series would make pandas align on
    // index labels. The group column is added to a separate copy because features must stay free
    // of it for the test and the plot.
    test_table.attr("__setitem__")(group_col, groups.attr("to_numpy")());
    py::object labels = test_table[group_col];
    py::object pval_col = a["pval_col"];
    // The table is transposed so that features become rows and samples columns, with the labels in
    // sample order. Element 0 of the result supplies the candidates, element 1 the table used to
    // explain features left out.
    py::object tested = module_attr("simple_DEG")(
        features.attr("T"), labels,
        py::arg("ref_condition") = test_cfg.attr("ref_group"), py::arg("pval_cutoff") = test_cfg.attr("pval_cutoff"),
        py::arg("logFC_cutoff") = kLogFcCutoff, py::arg("test_method") = "ols", py::arg("corr_method") = "fdr_bh",
        py::arg("pval_ref_col") = pval_col, py::arg("verbose") = false);
    py::object significant = tested[py::int_(0)];
    py::object summary = module_attr("get_deg_summary")(significant, py::arg("col") = pval_col);
    // The order of the summary's index is the order of the candidates, and so decides which ones
    // survive the max_n_items_to_plot limit.
    py::list candidates(summary.attr("index"));

    py::list selected = select_features(candidates, select_cfg);
    // Carries the same cut-offs as the test call above, so the reasons given for left-out items
    // agree with how they were judged. Change both together.
    const GroupTest test{features, groups, tested[py::int_(1)], pval_col, test_cfg.attr("pval_cutoff"), kLogFcCutoff};
    // Runs before the empty-selection check so that the error result also explains why requested
    // items are missing.
    for (py::handle warning : left_out_warnings(test, named_features(select_cfg, "items_to_plot", true), selected,
                                                py::dict()))
        warnings.append(warning);
    if (py::len(selected) == 0) {
        const char* message = "No items showed significant differences";
        warnings.append(message);
        py::dict result = error(message);
        result["df_res"] = summary;
        result["groups"] = groups;
        result["warnings"] = warnings;
        return std::move(result);
    }

    py::object abbreviations = module_attr("get_abbreviations_uni")();
    py::object image = module_attr("plot_pct_box")(
        features[selected], groups, py::arg("ylabel") = a["ylabel"], py::arg("ncols") = style.attr("ncols"),
        py::arg("figsize") = style.attr("figsize"), py::arg("dpi") = style.attr("dpi"),
        py::arg("group_order") = style.attr("group_order"), py::arg("rename_cells") = abbreviations,
        py::arg("title") = style.attr("title"), py::arg("title_y_pos") = style.attr("title_y_pos"),
        py::arg("title_fs") = style.attr("title_fontsize"), py::arg("label_fs") = style.attr("label_fontsize"),
        py::arg("tick_fs") = style.attr("tick_fontsize"), py::arg("xtick_rot") = style.attr("xtick_rotation"),
        py::arg("xtick_ha") = style.attr("xtick_ha"), py::arg("annot_ref") = style.attr("annot_ref"),
        py::arg("annot_fmt") = style.attr("annot_fmt"), py::arg("annot_fs") = style.attr("annot_fontsize"),
        py::arg("ws_hs") = py::make_tuple(style.attr("wspace"), style.attr("hspace")),
        py::arg("stripplot") = style.attr("stripplot"), py::arg("stripplot_ms") = style.attr("stripplot_markersize"),
        py::arg("cmap") = style.attr("cmap"), py::arg("show") = cm::truthy(a["show"]));

    // The returned sample table holds the group column and every candidate, not just the features
    // drawn.
    py::list kept;
    kept.append(group_col);
    for (py::handle candidate : candidates) kept.append(candidate);
    py::dict result;
    result["table_summaries"] = significant;
    result["sample_means"] = test_table[kept];
    result["features_plotted"] = selected;
    result["warnings"] = warnings;
    // Both keys refer to the same image object.
    result["img_base64"] = image;
    result["images"] = image;
    return std::move(result);
}

}  // namespace

py::object plot_box_with_signif_from_df_impl(const cm::Args& a) { return plot_box_with_signif_from_df(a); }

}  // namespace tulvek::plotkit
