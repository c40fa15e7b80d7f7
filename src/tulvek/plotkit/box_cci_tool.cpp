// The interaction-mean box tool: per-sample CellPhoneDB interaction means from
// pl's `get_cci_means`, tested and drawn by the box engine on raw p-values. Its
// warnings say what a cell selector does, why no interaction may be left or tested,
// and why a named gene matches none.
#include <string>

#include "common.hpp"
#include "plotkit.hpp"
#include "signif_tools.hpp"

namespace tulvek::plotkit {

namespace cm = tulvek::common;

namespace {

// A selector only chooses samples: the interaction means are the stored per-sample
// results, which cover every cell of a sample.
std::string selector_note(py::handle adata, py::handle subset, py::handle obs_filter) {
    std::string kept;
    if (cm::has_column(adata.attr("obs"), py::str("sample"))) {
        auto samples = [](py::handle matrix) { return py::len(matrix.attr("obs")["sample"].attr("unique")()); };
        kept = " the " + std::to_string(samples(subset)) + " of " + std::to_string(samples(adata)) + " samples";
    } else {
        kept = " the samples";
    }
    return "targets obs['" + text_of(obs_filter.attr("obs_col")) + "'] == '" + text_of(obs_filter.attr("value")) +
           "' chooses samples only:" + kept +
           " with such cells are kept, and their interaction means are the stored per-sample results of all their "
           "cells, not of these cells alone (target_cells chooses the interacting cell types).";
}

bool has_interactions(const py::object& means) { return py::len(means.attr("columns")) > 1; }

// Whether get_cci_means finds any interaction for these cells and genes at this
// cut-off: asked of it itself, so the rule is the one that built the table.
bool any_interaction(const py::object& adata, const py::list& cells, const py::list& genes, py::handle cutoff) {
    return has_interactions(module_attr("get_cci_means")(adata, py::arg("cci_idx_lst") = py::none(),
                                                         py::arg("cells") = cells, py::arg("genes") = genes,
                                                         py::arg("pval_cutoff") = cutoff));
}

// Why the means table holds no interaction: the target cell types that no stored
// interaction has, else the cut-off when the targets have interactions above it.
py::list no_interaction_causes(const py::object& adata, const py::list& cells, const py::list& genes,
                               py::handle pval_cutoff) {
    py::list causes;
    auto any_at = [&](const py::list& some_cells, const py::list& some_genes, py::handle cutoff) {
        return any_interaction(adata, some_cells, some_genes, cutoff);
    };
    py::list unknown;
    for (py::handle cell : cells) {
        py::list one;
        one.append(cell);
        if (!any_at(one, py::list(), py::float_(1.0))) unknown.append(cell);
    }
    if (py::len(unknown) > 0) {
        std::string names;
        for (py::handle cell : unknown) names += (names.empty() ? "'" : ", '") + text_of(cell) + "'";
        causes.append(names + (py::len(unknown) == 1 ? " is" : " are") +
                      " no sender or receiver of any stored interaction.");
        if (py::len(unknown) == py::len(cells)) return causes;
    }
    if (any_at(cells, genes, py::float_(1.0))) {
        const bool c = py::len(cells) > 0, g = py::len(genes) > 0;
        const std::string of = c && g ? " of the target cells and genes" : c ? " of the target cells"
                                                                       : g ? " of the target genes" : "";
        causes.append("No stored interaction" + of + " has pval <= " + text_of(pval_cutoff) + " in any sample.");
    }
    return causes;
}

// The target genes that match no interaction of the means table although stored
// interactions have them, each with why: none of them is the target cells', or none
// has a p-value at the cut-off. For the engine's generic "not in the data" warnings;
// a gene of no stored interaction keeps that one.
py::dict genes_without_interactions(const py::object& adata, const py::list& cells, const py::list& genes,
                                    py::handle pval_cutoff, const NamedFeatures& named, py::handle warnings) {
    py::dict absent;
    if (named.items || !PyList_Check(warnings.ptr())) return absent;
    const std::string of_cells = py::len(cells) > 0 ? " of the target cells" : "";
    for (py::handle name : named.names) {
        if (!genes.contains(name) || !warnings.contains(py::str(left_out_warning(named, name, kNotInData)))) continue;
        py::list gene;
        gene.append(name);
        if (!any_interaction(adata, py::list(), gene, py::float_(1.0))) continue;
        if (py::len(cells) > 0 && !any_interaction(adata, cells, gene, py::float_(1.0)))
            absent[name] = py::str("no stored interaction of the target cells involves it");
        else
            absent[name] = py::str("no stored interaction" + of_cells + " involving it has pval <= " +
                                   text_of(pval_cutoff) + " in any sample");
    }
    return absent;
}

// When the samples left fall in one group, no interaction can be tested: said so.
py::object one_group_note(const py::object& means, bool with_selector) {
    py::object labelled = means[py::str("Group")].attr("dropna")();
    py::object groups = labelled.attr("unique")();
    if (py::len(groups) != 1) return py::none();
    const size_t n = py::len(labelled);
    // Samples without a group take part in no comparison: only the others are counted.
    const std::string kept = std::string(with_selector ? " kept" : "") + (n < py::len(means) ? " with a group" : "");
    const std::string samples = n == 1 ? "The one sample" + kept + " is" :
                                         "The " + std::to_string(n) + " samples" + kept + " are all";
    return py::str(samples + " in the group '" + text_of(groups[py::int_(0)]) +
                   "': there is no other group to compare them with.");
}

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

    const py::list cells = cm::list_snapshot(a["target_cells"]);
    const py::list genes(target_genes);
    py::object df = module_attr("get_cci_means")(adata, py::arg("cci_idx_lst") = py::none(), py::arg("cells") = cells,
                                                 py::arg("genes") = genes,
                                                 py::arg("pval_cutoff") = test_cfg.attr("pval_cutoff"));
    py::dict result = module_attr("plot_box_with_signif_from_df")(
        df, py::arg("group_col") = "Group", py::arg("test_cfg") = test_cfg, py::arg("select_cfg") = select_cfg,
        py::arg("style") = style, py::arg("ylabel") = "CCI sample mean", py::arg("rename_dict") = a["rename_dict"],
        py::arg("rename_key") = "celltype_minor", py::arg("pval_col") = "pval", py::arg("show") = cm::truthy(a["show"]));

    // The tool's own notes: the selector first, then the engine's warnings, then why no
    // interaction was left.
    py::list warnings;
    if (!obs_filter.is_none()) warnings.append(selector_note(a["adata_t"], adata, obs_filter));
    if (result.contains("warnings")) {
        const NamedFeatures named = named_features(select_cfg, "items_to_plot", true);
        explain_absent(result["warnings"], named,
                       genes_without_interactions(adata, cells, genes, test_cfg.attr("pval_cutoff"), named,
                                                  result["warnings"]));
        warnings.attr("extend")(result["warnings"]);
    }
    if (cm::truthy(result.attr("get")("error"))) {
        if (!has_interactions(df)) {
            warnings.attr("extend")(no_interaction_causes(adata, cells, genes, test_cfg.attr("pval_cutoff")));
        } else {
            py::object note = one_group_note(df, !obs_filter.is_none());
            if (!note.is_none()) warnings.append(note);
        }
    }
    if (py::len(warnings) > 0) result["warnings"] = warnings;
    result["data"] = "cci box";
    result["df_raw"] = df;
    result["subset"] = subset_record(obs_filter);
    return std::move(result);
}

}  // namespace

py::object plot_box_for_cci_with_signif_difference_impl(const cm::Args& a) { return cci_box_tool(a); }

}  // namespace tulvek::plotkit
