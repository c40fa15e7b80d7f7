// The DEG-ranking tool: the pipeline's stored DEG tables per cell type, cut to the
// genes that pass the p-value cut-off, ranked and handed to `pl.plot_deg`. The
// comparisons the cut empties and the named genes it leaves out are warned about.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "common.hpp"
#include "plotkit.hpp"
#include "signif_tools.hpp"
#include "stored.hpp"

namespace tulvek::plotkit {

namespace cm = tulvek::common;

namespace {

py::object infer_taxo_level(const cm::Args& a) {
    py::object taxo_level = a["taxo_level"];
    if (!taxo_level.is_none()) return taxo_level;
    py::object adata = a["adata"];
    return cm::guarded_value(
        [&]() -> py::object {
            return adata.attr("uns")[py::str("analysis_parameters")][py::str("CCI_DEG_BASE")];
        },
        py::none());
}

// Every distinct cell type of the column that names the stored DEG cell types.
// Missing values name no cell type and would make the sort fail, so they are left out.
py::list all_deg_celltypes(py::handle adata) {
    py::object obs = adata.attr("obs");
    py::object column = cm::has_column(obs, py::str("celltype_for_deg"))
                            ? py::object(py::str("celltype_for_deg"))
                            : py::object(adata.attr("uns")[py::str("analysis_parameters")]
                                                          [py::str("CCI_DEG_BASE")]);
    py::object values = obs[column].attr("dropna")().attr("unique")();
    return py::module_::import("builtins").attr("sorted")(values);
}

// The p-value column a comparison is cut on.
py::str cut_column(py::handle table, py::handle plot_cfg) {
    py::object sort_by = plot_cfg.attr("sort_by");
    const std::string sort_name = PyUnicode_Check(sort_by.ptr()) ? cm::utf8(sort_by) : "";
    return py::str(cm::deg_pvalue_column(sort_name, table));
}

std::string cut_text(py::handle table, py::handle plot_cfg) {
    return cm::shown_text(cut_column(table, plot_cfg)) + " <= " + cm::shown_text(py::str(plot_cfg.attr("pval_cutoff")));
}

// Keeps a comparison's passing genes, ranked and cut; None when no gene passes, with
// `why` saying which filter left nothing: the cut-off, or the target genes.
// Ranked by a p-value column, the table is cut on that column and the smallest
// come first; by any other column, the largest. `unranked` is set when the table
// lacks the ranking column: its passing rows then stay in stored order, uncut.
py::object filter_comparison(py::handle table, py::handle target_genes, py::handle plot_cfg, bool& unranked,
                             std::string& why) {
    py::object sort_by = plot_cfg.attr("sort_by");
    const std::string sort_name = PyUnicode_Check(sort_by.ptr()) ? cm::utf8(sort_by) : "";
    py::object passing = table[cut_column(table, plot_cfg)].attr("le")(plot_cfg.attr("pval_cutoff"));
    py::object mask = passing;
    if (py::len(target_genes) > 0)
        mask = mask & table[py::str("gene")].attr("isin")(target_genes);
    if (!cm::truthy(mask.attr("sum")().attr("__gt__")(0))) {
        if (cm::truthy(passing.attr("any")()))
            why = "no gene with " + cut_text(table, plot_cfg) + " is among the target genes " +
                  cm::shown_text(py::str(new_list(target_genes)));
        else
            why = "no gene has " + cut_text(table, plot_cfg);
        return py::none();
    }
    py::object kept = table.attr("loc")[mask];
    if (!cm::has_column(kept, sort_by)) {
        unranked = true;
        return kept;
    }
    kept = kept.attr("sort_values")(sort_by, py::arg("ascending") = cm::is_pvalue_column(sort_name),
                                    py::arg("kind") = "stable");
    py::object builtins = py::module_::import("builtins");
    py::object n = builtins.attr("min")(plot_cfg.attr("n_genes_to_show"), py::len(kept));
    return kept.attr("iloc")[builtins.attr("slice")(py::none(), n)];
}

// Why a target gene is in none of the bars of a cell type's figure, judged on the
// cell type's stored comparisons (`stored`) and the tables drawn from them (`kept`);
// empty when it is drawn. The renderer draws the first n_genes_to_show rows.
std::string gene_left_out(py::handle gene, py::handle stored, py::handle kept, py::handle plot_cfg) {
    py::object n = plot_cfg.attr("n_genes_to_show");
    for (py::handle table : new_list(kept.attr("values")()))
        if (cm::truthy(table.attr("head")(n)[py::str("gene")].attr("eq")(gene).attr("any")())) return "";
    py::object best = py::none();  // the gene's smallest p-value over the comparisons
    std::string column;  // the column it comes from
    bool stored_at_all = false, passes = false;
    for (py::handle table : new_list(stored.attr("values")())) {
        py::object rows = table.attr("loc")[table[py::str("gene")].attr("eq")(gene)];
        if (py::len(rows) == 0) continue;
        py::str cut = cut_column(table, plot_cfg);
        if (!stored_at_all) column = cm::shown_text(cut);
        stored_at_all = true;
        passes = passes || cm::truthy(rows[cut].attr("le")(plot_cfg.attr("pval_cutoff")).attr("any")());
        py::object p = rows[cut].attr("min")();  // NaN when the gene has no p-value here
        if (!cm::truthy(py::module_::import("pandas").attr("isna")(p)) && (best.is_none() || p < best)) {
            best = p;
            column = cm::shown_text(cut);
        }
    }
    if (!stored_at_all) return "not in the stored DEG tables";
    if (passes) {
        // Tables without the ranking column are drawn in their stored order.
        bool ranked = false;
        for (py::handle table : new_list(kept.attr("values")()))
            ranked = ranked || cm::has_column(table, plot_cfg.attr("sort_by"));
        return "not among the first " + cm::shown_text(py::str(n)) +
               (ranked ? " by " + cm::shown_text(py::str(plot_cfg.attr("sort_by"))) : std::string(" in stored order"));
    }
    if (best.is_none()) return "no " + column + " value";
    return "not significant (" + column + " " +
           cm::shown_text(py::module_::import("builtins").attr("format")(best, ".3g")) + " > cutoff " +
           cm::shown_text(py::str(plot_cfg.attr("pval_cutoff"))) + ")";
}

// `why_empty`: when the filter left the cell type no comparison, why; the renderer
// then shows it in place of its own text.
py::object draw(py::handle deg_df, py::handle title, py::handle deg_stat, py::handle plot_cfg, bool show,
                const std::string& why_empty) {
    if (show) {
        cm::print(title);
    } else {
        cm::print_inline(cm::shown_text(title) + " .. ");
    }
    py::dict extra;
    if (!why_empty.empty()) extra["empty_reason"] = why_empty;
    return tool_global("plot_deg")(
        deg_df, py::arg("title") = title, py::arg("reference") = plot_cfg.attr("sort_by"),
        py::arg("n_genes_to_show") = plot_cfg.attr("n_genes_to_show"),
        py::arg("pval_cutoff") = plot_cfg.attr("pval_cutoff"),
        py::arg("figsize") = plot_cfg.attr("figsize"), py::arg("dpi") = plot_cfg.attr("dpi"),
        py::arg("text_fs") = plot_cfg.attr("text_fontsize"),
        py::arg("title_fs") = plot_cfg.attr("title_fontsize"),
        py::arg("label_fs") = plot_cfg.attr("label_fontsize"),
        py::arg("tick_fs") = plot_cfg.attr("tick_fontsize"), py::arg("ncols") = plot_cfg.attr("ncols"),
        py::arg("wspace") = plot_cfg.attr("wspace"), py::arg("hspace") = plot_cfg.attr("hspace"),
        py::arg("deg_stat_dct") = deg_stat, py::arg("show_log_pv") = plot_cfg.attr("show_log_pv"),
        py::arg("show") = show, **extra);
}

}  // namespace

py::object plot_degs_gene_ranking_impl(const cm::Args& a) {
    py::object adata = a["adata"];
    py::object target_cells = a["target_cells"];
    py::object target_genes = a["target_genes"];
    py::object compute_cfg = a["compute_cfg"];
    py::object plot_cfg = a["plot_cfg"];
    const bool show = cm::truthy(a["show"]);
    if (!cm::truthy(compute_cfg)) compute_cfg = tool_global("DEGComputeConfig")();
    if (!cm::truthy(plot_cfg)) plot_cfg = tool_global("DEGPlotConfig")();
    py::list warnings;

    py::object deg_item = compute_cfg.attr("deg_mode");
    py::object taxo_level = tool_global("_infer_taxo_level")(adata, compute_cfg.attr("taxo_level"));
    if (taxo_level.is_none())
        warnings.append("Cannot determine taxo_level. Set compute_cfg.taxo_level explicitly.");
    if (py::len(target_cells) == 0) target_cells = all_deg_celltypes(adata);

    // The store and its statistics are only read; each drawn cell type's entry is
    // deep-copied before it is filtered, so the data matrix never changes.
    py::object uns = adata.attr("uns");
    py::object store = uns.attr("get")(deg_item);
    if (!is_dict(store))
        return py::str("❌ ERROR: adata.uns['{}'] not found or invalid.").format(cm::shown_str(deg_item));
    py::object stats = uns.attr("get")(py::str(deg_item) + py::str("_stat"), py::dict());

    py::object available = py::none();
    if (!taxo_level.is_none() && cm::has_column(adata.attr("obs"), taxo_level))
        available = py::set(adata.attr("obs")[taxo_level].attr("unique")());

    py::list plotted, missing, no_deg;
    py::dict tables, axes;
    LeftOut comparisons_left_out;
    std::vector<std::pair<py::object, LeftOut>> genes_left_out;  // per target gene: cell type -> why
    for (py::handle gene : distinct_values(target_genes))
        genes_left_out.emplace_back(py::reinterpret_borrow<py::object>(gene), LeftOut());
    py::list judged;  // cell types whose genes were judged (a cell type drawn twice counts once)

    for (py::handle c : target_cells) {
        if (!available.is_none() && !available.contains(c)) {
            missing.append(c);
            warnings.append(py::str("Cannot identify celltype '{}' in obs['{}']")
                                .format(cm::shown_str(c), cm::shown_str(taxo_level)));
            continue;
        }
        if (!store.contains(c)) {
            no_deg.append(c);
            warnings.append(py::str("No DEG result for celltype '{}'").format(cm::shown_str(c)));
            continue;
        }
        py::object deg_df = cm::deepcopy(store[c]);
        py::object deg_stat = cm::deepcopy(stats.attr("get")(c));
        bool unranked = false;
        LeftOut dropped;  // this cell type's comparisons that kept no gene
        LeftOut emptied;  // and those kept, but cut to no row by n_genes_to_show
        for (py::handle case_key : new_list(deg_df)) {
            std::string why;
            py::object kept = filter_comparison(deg_df[case_key], target_genes, plot_cfg, unranked, why);
            if (!kept.is_none()) {
                deg_df[case_key] = kept;
                if (py::len(kept.attr("head")(plot_cfg.attr("n_genes_to_show"))) == 0)
                    emptied.emplace_back(cm::shown_text(py::str(case_key)),
                                         "n_genes_to_show " + cm::shown_text(py::str(plot_cfg.attr("n_genes_to_show"))) +
                                             " keeps none");
                continue;
            }
            dropped.emplace_back(cm::shown_text(py::str(case_key)), why);
            deg_df.attr("__delitem__")(case_key);
            if (!deg_stat.is_none()) deg_stat.attr("pop")(case_key, py::none());
        }
        if (unranked)
            warnings.append(py::str("No column '{}' to rank the DEG tables of celltype '{}' by; "
                                    "their genes are left in stored order")
                                .format(cm::shown_str(plot_cfg.attr("sort_by")), cm::shown_str(c)));
        const std::string cell = cm::shown_text(py::str(c));
        // A stored entry without any comparison has nothing the cut could leave out.
        const std::string nothing_stored =
            py::len(store[c]) == 0 ? "adata.uns['" + cm::shown_text(py::str(deg_item)) + "'] holds no comparison for it"
                                   : "";
        if (!judged.contains(c)) {  // a cell type drawn twice is reported once
            judged.append(c);
            if (!nothing_stored.empty()) warnings.append("Nothing drawn for '" + cell + "': " + nothing_stored + ".");
            for (const LeftOut* some : {&dropped, &emptied})
                for (const auto& [comparison, why] : *some)
                    comparisons_left_out.emplace_back(cell + " | " + comparison, why);
            for (auto& [gene, cells] : genes_left_out) {
                const std::string why = gene_left_out(gene, store[c], deg_df, plot_cfg);
                if (!why.empty()) cells.emplace_back(cell, why);
            }
        }
        std::string why_empty = nothing_stored;
        if (py::len(deg_df) == 0 && !dropped.empty()) {
            const bool one_reason = std::all_of(dropped.begin(), dropped.end(),
                                                [&](const auto& d) { return d.second == dropped.front().second; });
            why_empty = one_reason ? dropped.front().second : grouped_reasons(dropped);
        }
        tables[c] = deg_df;
        axes[c] = draw(deg_df, c, deg_stat, plot_cfg, show, why_empty);
        plotted.append(c);
    }
    // What the cut left out, so that no comparison and no named gene goes without a word.
    if (!comparisons_left_out.empty())
        warnings.append("Comparisons not drawn " + grouped_reasons(comparisons_left_out) + ".");
    for (const auto& [gene, cells] : genes_left_out)
        if (!cells.empty())
            warnings.append("'" + cm::shown_text(py::str(gene)) + "' not drawn " + grouped_reasons(cells) + ".");

    py::dict result;
    result["data"] = deg_item;
    result["table_summaries"] = tables;
    result["taxo_level"] = taxo_level;
    result["requested_cells"] = new_list(target_cells);
    result["plotted_cells"] = plotted;
    result["missing_cells"] = missing;
    result["cells_without_deg"] = no_deg;
    result["warnings"] = warnings;
    result["img_base64"] = axes;
    result["images"] = axes;
    return std::move(result);
}

void register_infer_taxo_level(py::module_& m) {
    cm::def(m, "_infer_taxo_level",
            {cm::arg("adata"), cm::arg("taxo_level", cm::Check::Any, "Optional[str]")},
            infer_taxo_level,
            "The obs column that names the cell types of the stored results.\n\n"
            "Parameters\n----------\n"
            "adata : AnnData\n    Data matrix; only ``uns['analysis_parameters']`` is read.\n"
            "taxo_level : str or None\n    Returned unchanged unless None.\n\n"
            "Returns\n-------\nstr or None\n"
            "    ``taxo_level``, else ``adata.uns['analysis_parameters']['CCI_DEG_BASE']``,\n"
            "    else None when that entry cannot be read.",
            "Optional[str]");
}

}  // namespace tulvek::plotkit
