// The gene-set enrichment tool: the stored GSEA / GO results, checked against the
// cell types of the data matrix, narrowed to one comparison, filtered and drawn as
// one dot plot (all cell types, or several) or as bar plots (one cell type). A table
// the filter empties is named in a warning with the cut-off that emptied it.
#include <string>
#include <utility>

#include "common.hpp"
#include "plotkit.hpp"
#include "stored.hpp"

namespace tulvek::plotkit {

namespace cm = tulvek::common;

namespace {

enum class Mode { AllCells, Dot, Bar };

struct Run {
    py::object adata, compute_cfg, bar_cfg, dot_cfg, plot_type, target_cells;
    bool show = false;
    py::list warnings;
    py::object taxo_level, gsa_item, store, available;
    py::list plotted, missing, without;
    LeftOut left_out;  // the tables the filter emptied, by name ("cell | comparison"), with why
};

constexpr const char* kNoSetStored = "the stored table holds no gene set";
constexpr const char* kNoComparisonStored = "no comparison is stored";

// Notes what is left out in the run's list; `why` receives the reason for the renderer.
void note_left_out(Run& run, const std::string& name, const std::string& reason, py::object& why) {
    run.left_out.emplace_back(name, reason);
    why = py::str(reason);
}

// One table filtered, when `filtered` (the all-cells mode passes a table without rows
// on as it is). A table without rows, or one that keeps none, is noted as left out.
py::object filter_table(Run& run, py::handle table, const std::string& name, py::object& why,
                        bool filtered = true) {
    py::object cfg = run.compute_cfg;
    if (py::len(table) == 0) note_left_out(run, name, kNoSetStored, why);
    if (!filtered) return py::reinterpret_borrow<py::object>(table);
    py::object kept = tool_global("_filter_gsea")(
        table, py::arg("N_max_to_show") = cfg.attr("n_pws_to_show"),
        py::arg("pval_cutoff") = cfg.attr("pval_cutoff"), py::arg("nes_cutoff") = cfg.attr("nes_cutoff"),
        py::arg("sort_by") = cfg.attr("sort_by"), py::arg("ascending") = cfg.attr("ascending"));
    if (py::len(table) > 0 && is_table(kept) && py::len(kept) == 0)
        note_left_out(run, name,
                      gsa_empty_reason(table, cfg.attr("pval_cutoff"), cfg.attr("nes_cutoff"), cfg.attr("n_pws_to_show")),
                      why);
    return kept;
}

std::string joined_name(const std::string& prefix, py::handle key) {
    const std::string name = cm::shown_text(py::str(key));
    return prefix.empty() ? name : prefix + " | " + name;
}

// Filters the tables of a dict in place, one level down as well. Returns false when
// a value is neither a table nor a dict, or, below a comparison, not a table where
// the mode cannot use it (all-cells and bar modes); the dot mode keeps such values.
// `reasons` receives, in the dict's nesting, why each emptied table has no row.
bool walk(Run& run, const py::object& dct, Mode mode, const std::string& prefix, py::dict& reasons) {
    bool well_formed = true;
    for (py::handle key : new_list(dct)) {
        py::object value = dct[key];
        const std::string name = joined_name(prefix, key);
        if (is_table(value)) {
            py::object why = py::none();
            dct[key] = filter_table(run, value, name, why, mode != Mode::AllCells || py::len(value) > 0);
            if (!why.is_none()) reasons[key] = why;
        } else if (is_dict(value)) {
            if (py::len(value) == 0) {  // a cell type without any comparison
                py::object why = py::none();
                note_left_out(run, name, kNoComparisonStored, why);
                reasons[key] = why;
                continue;
            }
            py::dict inner_reasons;
            for (py::handle inner : new_list(value)) {
                py::object nested = value[inner];
                if (is_table(nested)) {
                    py::object why = py::none();
                    value[inner] = filter_table(run, nested, joined_name(name, inner), why);
                    if (!why.is_none()) inner_reasons[inner] = why;
                } else if (mode != Mode::Dot) {
                    well_formed = false;
                }
            }
            if (py::len(inner_reasons) > 0) reasons[key] = inner_reasons;
        } else {
            well_formed = false;
        }
    }
    return well_formed;
}

// One warning for every table the filter emptied, grouped by the filter that did it.
void warn_left_out(Run& run) {
    if (!run.left_out.empty()) run.warnings.append("No gene set drawn " + grouped_reasons(run.left_out) + ".");
}

// The renderer is told why a table has no row only when one has none.
py::dict reasons_keyword(const py::object& reasons) {
    py::dict extra;
    if (cm::truthy(reasons)) extra["empty_reasons"] = reasons;
    return extra;
}

void choose_sort_order(const Run& run) {
    py::object cfg = run.compute_cfg;
    py::object sort_by = cfg.attr("sort_by");
    if (sort_by.equal(py::str("-log(p-val)")) || sort_by.equal(py::str("-log(q-val)"))) {
        // GSEA tables carry NES: rows equal on the p-value column are ordered by it.
        if (run.gsa_item.equal(py::str("GSEA")) || run.gsa_item.equal(py::str("GSEA_vs_ref"))) {
            py::list both;
            both.append(sort_by);
            both.append(py::str("NES"));
            cfg.attr("sort_by") = both;
        }
        cfg.attr("ascending") = false;
        return;
    }
    for (const char* p_value : {"pval", "pval_adj", "NOM p-val", "FDR q-val", "FWER p-val"}) {
        if (sort_by.equal(py::str(p_value))) {
            cfg.attr("ascending") = true;
            return;
        }
    }
}

py::dict error(const char* message_format, const Run& run, bool with_warnings) {
    py::dict out;
    out["error"] = true;
    out["error_message"] = py::str(message_format).format(cm::shown_str(run.gsa_item));
    if (with_warnings) out["warnings"] = run.warnings;
    return out;
}

py::dict malformed(const Run& run, bool with_warnings) {
    return error("The {} data seem not properly formatted.", run, with_warnings);
}

py::object draw_dot(const Run& run, py::handle tables, const py::object& reasons) {
    py::object d = run.dot_cfg;
    py::object title = d.attr("title");
    return tool_global("plot_gsa_dot")(
        tables, py::arg("pval_cutoff") = run.compute_cfg.attr("pval_cutoff"),
        py::arg("title") = title.is_none() ? py::object(py::str(run.gsa_item)) : title,
        py::arg("title_fs") = d.attr("title_fontsize"), py::arg("tick_fs") = d.attr("tick_fontsize"),
        py::arg("xtick_rot") = d.attr("xtick_rotation"), py::arg("xtick_ha") = d.attr("xtick_ha"),
        py::arg("label_fs") = d.attr("label_fontsize"), py::arg("legend_fs") = d.attr("legend_fontsize"),
        py::arg("swap_ax") = d.attr("swap_ax"), py::arg("figsize") = d.attr("figsize"),
        py::arg("dpi") = d.attr("dpi"), py::arg("dot_size") = d.attr("dot_size"),
        py::arg("cbar_frac") = d.attr("cbar_frac"), py::arg("cbar_aspect") = d.attr("cbar_aspect"),
        py::arg("cmap") = d.attr("cmap"), py::arg("show") = run.show, **reasons_keyword(reasons));
}

// Without a title of its own a bar figure names the cell type, and the comparison
// when the entry was narrowed to its table (the renderer names a dict's comparisons).
py::object bar_title(const Run& run, py::handle entry, py::handle cell) {
    py::object title = run.bar_cfg.attr("title");
    if (!title.is_none()) return title;
    py::str heading(cell);
    py::object comp_item = run.compute_cfg.attr("comp_item");
    py::object stored = run.store[cell];
    if (is_table(entry) && !comp_item.is_none() && is_dict(stored) && stored.contains(comp_item))
        return heading + py::str(" \u2014 ") + py::str(comp_item);
    return std::move(heading);
}

py::object draw_bar(const Run& run, py::handle entry, py::handle cell, const py::object& reasons) {
    py::object b = run.bar_cfg;
    py::object title = bar_title(run, entry, cell);
    return tool_global("plot_gsa_bar")(
        entry, py::arg("pval_cutoff") = run.compute_cfg.attr("pval_cutoff"),
        py::arg("N_max_to_show") = run.compute_cfg.attr("n_pws_to_show"),
        py::arg("title") = title, py::arg("bar_width") = b.attr("bar_width"),
        py::arg("title_pos") = b.attr("title_pos"), py::arg("title_fs") = b.attr("title_fontsize"),
        py::arg("title_ha") = b.attr("title_ha"), py::arg("label_fs") = b.attr("label_fontsize"),
        py::arg("tick_fs") = b.attr("tick_fontsize"), py::arg("wspace") = b.attr("wspace"),
        py::arg("hspace") = b.attr("hspace"), py::arg("Ax") = b.attr("ax"),
        py::arg("facecolor") = b.attr("facecolor"), py::arg("edgecolor") = b.attr("edgecolor"),
        py::arg("show") = run.show, **reasons_keyword(reasons));
}

py::dict success(const Run& run, py::object tables, py::object requested, py::object images) {
    py::dict out;
    out["data"] = run.gsa_item;
    out["table_summaries"] = std::move(tables);
    out["gsa_mode"] = run.compute_cfg.attr("gsa_mode");
    out["use_ref"] = run.compute_cfg.attr("use_ref");
    out["taxo_level"] = run.taxo_level;
    out["comp_item"] = run.compute_cfg.attr("comp_item");
    out["plot_type"] = run.plot_type;
    out["requested_cells"] = std::move(requested);
    out["plotted_cells"] = run.plotted;
    out["missing_cells"] = run.missing;
    out["cells_without_gsa"] = run.without;
    out["warnings"] = run.warnings;
    out["img_base64"] = images;
    out["images"] = images;
    return out;
}

// The target cell's entry narrowed to the comparison, or None when the cell is
// missing from the obs column or has no entry (noted in the run's lists).
py::object target_entry(Run& run, py::handle c) {
    if (!run.available.is_none() && !run.available.contains(c)) {
        run.missing.append(c);
        run.warnings.append(py::str("cannot identify {}.").format(cm::shown_str(c)));
        return py::none();
    }
    if (!run.store.contains(c)) {
        run.without.append(c);
        run.warnings.append(py::str("{} has no entry in adata.uns['{}'].")
                                .format(cm::shown_str(c), cm::shown_str(run.gsa_item)));
        return py::none();
    }
    return tool_global("_safe_get_nested")(run.store[c], run.compute_cfg.attr("comp_item"));
}

py::object all_cells_mode(Run& run) {
    if (run.plot_type.equal(py::str("bar")))
        run.warnings.append("'target_cells' is required for a bar plot. A dot plot is used instead");
    py::dict reasons;
    if (!walk(run, run.store, Mode::AllCells, "", reasons)) return malformed(run, false);
    warn_left_out(run);
    if (py::len(run.store) == 0) {
        const std::string why = "adata.uns['" + cm::shown_text(py::str(run.gsa_item)) + "'] holds no cell type";
        run.warnings.append("No gene set drawn: " + why + ".");
        return success(run, run.store, py::none(), draw_dot(run, run.store, py::str(why)));
    }
    py::object images = draw_dot(run, run.store, reasons);
    return success(run, run.store, py::none(), images);
}

py::object dot_mode(Run& run) {
    if (run.plot_type.equal(py::str("bar")))
        run.warnings.append(
            "'target_cells' must be a single celltype for a bar plot. A dot plot is used instead.");
    py::dict selected;
    for (py::handle c : run.target_cells) {
        py::object entry = target_entry(run, c);
        if (entry.is_none()) continue;
        selected[c] = entry;
        run.plotted.append(c);
    }
    py::dict reasons;
    if (!walk(run, selected, Mode::Dot, "", reasons)) return malformed(run, true);
    if (py::len(selected) == 0)
        return error("No GSA/GSEA entries were passed the filtering conditions", run, true);
    warn_left_out(run);
    py::object images = draw_dot(run, selected, reasons);
    return success(run, selected, new_list(run.target_cells), images);
}

py::object bar_mode(Run& run) {
    py::dict tables;
    py::object images = py::dict();
    for (py::handle c : run.target_cells) {
        py::object entry = target_entry(run, c);
        if (entry.is_none()) continue;
        const std::string cell = cm::shown_text(py::str(c));
        py::object reasons = py::none();
        if (is_table(entry)) {
            entry = filter_table(run, entry, cell, reasons);
        } else if (is_dict(entry) && py::len(entry) == 0) {
            note_left_out(run, cell, kNoComparisonStored, reasons);
        } else {
            py::dict nested;
            if (!is_dict(entry) || !walk(run, entry, Mode::Bar, cell, nested)) return malformed(run, true);
            reasons = nested;
        }
        tables[c] = entry;
        images = images | draw_bar(run, entry, c, reasons);
        run.plotted.append(c);
    }
    warn_left_out(run);
    return success(run, tables, new_list(run.target_cells), images);
}

}  // namespace

py::object plot_gsea_go_impl(const cm::Args& a) {
    Run run;
    run.adata = a["adata"];
    run.target_cells = a["target_cells"];
    run.plot_type = a["plot_type"];
    run.show = cm::truthy(a["show"]);
    run.compute_cfg = a["compute_cfg"];
    run.bar_cfg = a["bar_cfg"];
    run.dot_cfg = a["dot_cfg"];
    if (!cm::truthy(run.compute_cfg)) run.compute_cfg = tool_global("GSAComputeConfig")();
    if (!cm::truthy(run.bar_cfg)) run.bar_cfg = tool_global("GSABarPlotConfig")();
    if (!cm::truthy(run.dot_cfg)) run.dot_cfg = tool_global("GSADotPlotConfig")();

    run.taxo_level = tool_global("_infer_taxo_level")(run.adata, run.compute_cfg.attr("taxo_level"));
    if (run.taxo_level.is_none())
        run.warnings.append("Cannot determine taxo_level. Set compute_cfg.taxo_level explicitly");
    run.gsa_item = tool_global("_select_gsa_item")(run.adata,
                                                   py::arg("gsa_mode") = run.compute_cfg.attr("gsa_mode"),
                                                   py::arg("use_ref") = run.compute_cfg.attr("use_ref"));
    run.store = cm::deepcopy(run.adata.attr("uns").attr("get")(run.gsa_item, py::none()));
    if (!is_dict(run.store)) return error("adata.uns['{}'] not found or not a dict.", run, false);
    choose_sort_order(run);

    run.available = py::none();
    py::object obs = run.adata.attr("obs");
    if (!run.taxo_level.is_none() &&
        cm::truthy(obs.attr("columns").attr("__contains__")(run.taxo_level)))
        run.available = py::set(obs[run.taxo_level].attr("unique")());

    if (run.target_cells.is_none()) return all_cells_mode(run);
    if (run.plot_type.equal(py::str("dot")) || py::len(run.target_cells) > 1) return dot_mode(run);
    return bar_mode(run);
}

}  // namespace tulvek::plotkit
