// The violin expression tool: per-sample detection fractions tested between the
// samples' conditions, the genes chosen from the test, and single-cell violins of
// their normalised log expression split by an obs column. The data matrix is
// read, never copied whole nor changed; only a given GeneSelectConfig may change.
#include <string>

#include "common.hpp"
#include "plotkit.hpp"
#include "signif_tools.hpp"

namespace tulvek::plotkit {

namespace cm = tulvek::common;

namespace {

// The test's fold-change cut-off; the configuration's log2_FC_cutoff is not read.
constexpr double kLogFcCutoff = 0.5;

// Ends with a ViolinSignifTestConfig or a TypeError, so callers can read its attributes without
// further checks.
py::object coerce_test_cfg(const py::object& x) {
    py::object cls = module_attr("ViolinSignifTestConfig");
    if (x.is_none()) return cls();
    // A ready instance comes back as the same object, and its cutoff is not converted.
    if (py::isinstance(x, cls)) return x;
    py::object to_float = py::module_::import("builtins").attr("float");
    if (PyDict_Check(x.ptr())) {
        // Only ref_group and pval_cutoff are taken from a dict; the remaining settings, min_nz_pct
        // among them, get the class's defaults.
        py::dict options = py::reinterpret_borrow<py::dict>(x);
        py::object ref_group = options.contains("ref_group") ? py::object(options["ref_group"]) : py::none();
        py::object cutoff = options.contains("pval_cutoff") ? py::object(options["pval_cutoff"]) : py::float_(0.1);
        // float() also accepts numeric text, so "0.05" works, while text that is no number raises
        // here and not in the middle of the test.
        return cls(py::arg("ref_group") = ref_group, py::arg("pval_cutoff") = to_float(cutoff));
    }
    // An object of another class will do if it has both attributes; again only these two are
    // carried over.
    if (cm::has_attr(x, "ref_group") && cm::has_attr(x, "pval_cutoff"))
        return cls(py::arg("ref_group") = x.attr("ref_group"), py::arg("pval_cutoff") = to_float(x.attr("pval_cutoff")));
    throw py::type_error("test_cfg must be None, dict, or ViolinSignifTestConfig-like. Got: " +
                         text_of(py::type::of(x)));
}

// Error results carry what was known when the call stopped.
py::dict violin_failure(const std::string& message, py::list& warnings, const py::object& subset,
                        const py::object& df_test) {
    // subset and df_test stay none when the call stopped before they were known, but their keys
    // are present in every failure.
    py::dict result;
    result["error"] = true;
    result["error_message"] = message;
    result["subset"] = subset;
    result["genes_plotted"] = py::list();
    result["df_test"] = df_test;
    result["warnings"] = warnings;
    return result;
}

// The list is taken by reference and extended before the result is built, so a failure also
// reports the warnings gathered earlier. The defaults serve stops that come before the subset is
// resolved.
py::dict stop(const std::string& warning, const std::string& message, py::list& warnings,
              const py::object& subset = py::none(), const py::object& df_test = py::none()) {
    warnings.append(warning);
    return violin_failure(message, warnings, subset, df_test);
}

// Two readings of the same cells are used: a table of detection fractions per sample feeds the
// test and the choice of genes, and a log expression table per cell feeds the violins. Input
// problems that are foreseen end in stop(); exceptions from the called helpers pass through.
py::object violin_tool(const cm::Args& a) {
    py::object test_cfg = config_or_default(a["test_cfg"], "ViolinSignifTestConfig");
    const py::object style = config_or_default(a["style"], "ViolinPlotStyle");
    const py::object target_genes = a["target_genes"];

    py::object select_cfg = a["select_cfg"];
    // Without a configuration, up to 8 genes are chosen by exact match with the target genes. A
    // given one that names neither genes nor keywords has the target genes written into it, and
    // they stay there after the call, so on reuse it already has keywords.
    if (select_cfg.is_none()) {
        select_cfg = module_attr("GeneSelectConfig")(
            py::arg("max_n_genes_to_plot") = 8, py::arg("genes_to_plot") = py::tuple(),
            py::arg("target_keywords") = py::tuple(target_genes), py::arg("keyword_match") = "exact");
    } else if (!cm::truthy(select_cfg.attr("genes_to_plot")) && !cm::truthy(select_cfg.attr("target_keywords")) &&
               cm::truthy(target_genes)) {
        // The caller's object takes the genes as keywords.
        py::setattr(select_cfg, "target_keywords", py::tuple(target_genes));
    }
    py::list warnings;

    const py::object adata = a["adata_t"];
    const py::object targets = a["targets"];
    py::object obs_filter = py::none();
    if (!targets.is_none()) {
        if (!has_selector_keys(targets)) {
            const std::string text = "targets must be dict with keys {'obs_col','value'}. Got: " + text_of(targets);
            return stop(text, text, warnings);
        }
        obs_filter = obs_filter_from(targets);
    }
    // From here on none means that no selection was asked for.
    py::object mask = py::none();
    if (!obs_filter.is_none()) {
        mask = obs_equality_mask(adata, obs_filter.attr("obs_col"), obs_filter.attr("value"), true);
        // The stop is needed because a none mask handed on to the view would look like a call
        // without targets.
        if (mask.is_none()) {
            const std::string text = "Invalid targets: " + text_of(targets);
            return stop(text, text, warnings);
        }
    }
    ExpressionView view(adata, mask);
    if (!view.has_obs_column(py::str("sample")))
        return stop("adata.obs['sample'] not found.", "adata.obs['sample'] not found", warnings);
    const py::object obs_group_col = a["obs_group_col"];
    if (!view.has_obs_column(obs_group_col)) {
        const std::string text = "adata.obs['" + text_of(obs_group_col) + "'] not found";
        return stop(text, text, warnings);
    }
    // Built once the inputs are accepted, so that later failures can say which cells they concern.
    const py::object subset = subset_record(obs_filter);

    py::object names = view.var_names();
    // A gene asked for twice is one gene: testing it twice would also count it twice
    // in the multiple-testing correction.
    py::list present;
    py::list missing;
    // Each distinct gene goes into exactly one of the two lists. A missing gene only causes a
    // warning, and the call goes on with the others.
    for (py::handle gene : distinct_values(target_genes)) (names.contains(gene) ? present : missing).append(gene);
    if (py::len(missing) > 0)
        warnings.append("Gene(s) " + text_of(missing) + " not present in the data");

    // Has to come before detection_source() below, so that the per-sample table is built from the
    // restricted view.
    view.restrict_genes(present);
    test_cfg = module_attr("_coerce_test_cfg")(test_cfg);
    py::object table = module_attr("get_gene_expression_mean")(
        view.detection_source(), py::arg("genes") = present, py::arg("group_col") = "sample",
        py::arg("nz_pct") = true, py::arg("min_nz_pct") = test_cfg.attr("min_nz_pct"));
    // Taken before unlabelled samples are dropped: the reasons for left-out genes are worked out
    // from this full column, while the test uses the shorter `groups`.
    const py::object conditions = table["Group"];
    const LabelledSamples labelled = samples_with_group(conditions);
    if (!labelled.warning.empty()) {
        // Replacing the table itself keeps these samples out of the returned sample_means as well
        // as out of the test.
        table = table.attr("loc")[labelled.keep];
        warnings.append(labelled.warning);
    }
    // Read again after the filter so that labels and values cover the same samples in the same
    // order.
    py::object groups = table["Group"];
    py::object values = table.attr("drop")(py::arg("columns") = "Group");
    // The table has samples as rows and genes as columns; the transpose puts genes in the rows for
    // the test. Element 0 of the result is reported and summarised, element 1 serves to explain
    // genes that are not drawn.
    py::object tested = module_attr("simple_DEG")(
        values.attr("T"), groups,
        py::arg("ref_condition") = test_cfg.attr("ref_group"), py::arg("pval_cutoff") = test_cfg.attr("pval_cutoff"),
        py::arg("logFC_cutoff") = kLogFcCutoff, py::arg("test_method") = "ttest", py::arg("corr_method") = "fdr_bh",
        py::arg("verbose") = false);
    py::object significant = tested[py::int_(0)];
    py::object summary = module_attr("get_deg_summary")(significant, py::arg("col") = "pval_adj");

    // Every named gene left out gets its reason, on success and when nothing is drawn.
    const NamedFeatures named = named_features(select_cfg, "genes_to_plot", false);
    py::dict absent = genes_left_out_of_table(named, names, present, values, conditions, test_cfg.attr("min_nz_pct"));
    for (py::handle gene : missing) absent[gene] = py::none();  // warned about above
    const GroupTest test{values, groups, tested[py::int_(1)], py::str("pval_adj"), test_cfg.attr("pval_cutoff"),
                         kLogFcCutoff};
    // Works on `absent` and `warnings` by reference and runs once on each path: with an empty list
    // when the test yields nothing, otherwise with the genes chosen.
    auto warn_left_out = [&](const py::list& drawn) {
        for (py::handle warning : left_out_warnings(test, named, drawn, absent)) warnings.append(warning);
    };

    // The tests run from left to right, so the length is taken only of something that has a shape.
    if (summary.is_none() || !cm::has_attr(summary, "shape") || py::len(summary) == 0) {
        warn_left_out(py::list());
        return stop("simple_DEG returned empty result.", "simple_DEG returned empty result", warnings, subset, summary);
    }

    py::list chosen(module_attr("_select_features_from_dfres")(summary, py::arg("select_cfg") = select_cfg));
    // Names are compared by their text forms, so a var name that is not text still matches the
    // gene chosen for it.
    py::set var_text;
    for (py::handle name : names) var_text.add(py::str(name));
    py::list genes;
    for (py::handle gene : chosen)
        if (var_text.contains(py::str(gene))) genes.append(gene);
    // Placed before the empty check so that a failure for lack of genes also lists the reasons.
    warn_left_out(genes);
    if (py::len(genes) == 0) {
        const char* text = "No genes selected for plotting after intersection with adata.var_names";
        return stop(text, text, warnings, subset, summary);
    }

    py::object plot_table = view.log_table(genes);
    // to_numpy() drops the index, so pandas assigns the labels by position instead of aligning
    // them. This relies on log_table and obs_column giving the cells in the same order.
    plot_table.attr("__setitem__")(a["group_col_out"],
                                   view.obs_column(obs_group_col).attr("astype")("str").attr("to_numpy")());
    py::object image = module_attr("plot_violin")(
        plot_table, py::arg("genes_lst") = genes, py::arg("group_col") = a["group_col_out"],
        py::arg("scale") = style.attr("scale"), py::arg("group_order") = style.attr("group_order"),
        py::arg("inner") = style.attr("inner"), py::arg("width") = style.attr("width"),
        py::arg("linewidth") = style.attr("linewidth"), py::arg("bw") = style.attr("bw"),
        py::arg("figsize") = style.attr("figsize"), py::arg("dpi") = style.attr("dpi"),
        py::arg("text_fs") = style.attr("tick_fontsize"), py::arg("tick_fs") = style.attr("tick_fontsize"),
        py::arg("title") = style.attr("title"), py::arg("title_fs") = style.attr("title_fontsize"),
        py::arg("title_y_pos") = style.attr("title_y_pos"), py::arg("label_fs") = style.attr("label_fontsize"),
        py::arg("xtick_rot") = style.attr("xtick_rotation"), py::arg("xtick_ha") = style.attr("xtick_ha"),
        py::arg("ncols") = style.attr("ncols"), py::arg("wspace") = style.attr("wspace"),
        py::arg("hspace") = style.attr("hspace"), py::arg("cmap") = style.attr("cmap"),
        py::arg("show") = cm::truthy(a["show"]));

    // sample_means is cut down to the genes of the summary, with "Group" in front; genes that were
    // tested but are not in the summary do not appear.
    py::list kept;
    kept.append("Group");
    for (py::handle gene : summary.attr("index")) kept.append(gene);
    py::dict result;
    result["data"] = "gene expression violin";
    result["table_summaries"] = significant;
    result["sample_means"] = table[kept];
    result["subset"] = subset;
    result["genes_plotted"] = genes;
    result["df_test"] = summary;
    result["warnings"] = warnings;
    result["img_base64"] = image;
    result["images"] = image;
    // The function returns py::object, so the move hands the dict's reference over without another
    // count.
    return std::move(result);
}

}  // namespace

py::object coerce_test_cfg_impl(const cm::Args& a) { return coerce_test_cfg(a["x"]); }

py::object plot_violin_for_gene_expression_with_signif_difference_impl(const cm::Args& a) {
    cm::check_unique_names(a["adata_t"], "var");  // genes are looked up by name
    return violin_tool(a);
}

}  // namespace tulvek::plotkit
