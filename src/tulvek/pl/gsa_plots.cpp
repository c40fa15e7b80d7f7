// Gene-set enrichment results: bar plots of one cell type's comparisons and a dot
// plot across cell types and comparisons.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "common.hpp"
#include "pl.hpp"

namespace tulvek::pl {

namespace cm = tulvek::common;

namespace {

// The cap counts gene sets over the whole dot plot, not per table. The docstring of plot_gsa_dot
// spells out the number 60, so change the two together.
constexpr py::ssize_t kMaxDotRows = 60;

// Only a pandas DataFrame counts as a table. Anything else that is no dict either, a Series for
// instance, ends up in flatten's skipped list, or raises there when it is the whole input.
bool is_frame(py::handle value) {
    return py::isinstance(value, py::module_::import("pandas").attr("DataFrame"));
}

// "-log10 p" of a gene-set table: its "-log(p-val)" column, else from "pval".
py::object neg_log_p(py::handle table, const std::string& name) {
    // A ready "-log(p-val)" column wins even when "pval" is present as well. Text that is no
    // number becomes NaN, which later fails the cut-off comparison in significant() and so drops
    // the row.
    py::object columns = table.attr("columns");
    if (columns.contains("-log(p-val)"))
        return py::module_::import("pandas").attr("to_numeric")(table["-log(p-val)"], py::arg("errors") = "coerce");
    if (columns.contains("pval"))
        return -py::module_::import("numpy").attr("log10")(
            py::module_::import("pandas").attr("to_numeric")(table["pval"], py::arg("errors") = "coerce"));
    // Only a table that has rows can raise this, since significant() returns before asking for the
    // column when there are none.
    throw py::key_error("gene-set table '" + name + "' has neither a '-log(p-val)' nor a 'pval' column");
}

// One table to draw, by display name, with the caller's word on why it has no row.
struct NamedTable {
    // The name is the key of the returned images in the bar plot and the column label in the dot
    // plot.
    std::string name;
    // This is None for an entry that stands for an empty dict, so test it before asking for
    // columns or length, as significant() does.
    py::object table;
    // An empty string means that no reason was given; the bar plot then falls back to naming the
    // cut-off.
    std::string why_empty;
};

// The text that `reasons` holds under `key` (when it is a dict), or None.
py::object reason_under(py::handle reasons, py::handle key) {
    // The dict check lets the reasons be None, or less deeply nested than the tables: looking
    // below a missing level gives None again, which reason_text turns into an empty string.
    if (!py::isinstance<py::dict>(reasons) || !reasons.contains(key)) return py::none();
    return reasons[key];
}

std::string reason_text(py::handle reason) {
    // Only text counts as a reason. A dict found here belongs to a deeper level and is treated as
    // no reason for this one.
    return py::isinstance<py::str>(reason) ? cm::shown_text(reason) : std::string();
}

// A dict that holds nothing gets no table, only the caller's reason, when it gives one.
bool add_reason_of_empty_dict(std::vector<NamedTable>& out, const std::string& name, py::handle dct,
                              py::handle reason) {
    // The result tells the caller whether an entry was added. An empty dict without a reason also
    // gives false; the caller then loops over nothing, and the dict leaves no trace in the result.
    if (py::len(dct) > 0 || reason_text(reason).empty()) return false;
    out.push_back({name, py::none(), reason_text(reason)});
    return true;
}

// Tables by display name: a table, a dict of tables, or a dict of dicts of tables.
// `reasons` has the same nesting, with a text where the caller's filter emptied a table
// or where a dict holds nothing (that entry then has no table).
std::vector<NamedTable> flatten(py::handle gsa, py::handle reasons, std::vector<std::string>& skipped) {
    std::vector<NamedTable> out;
    // With a single table there is no key to name it by, and the reasons argument is itself the
    // text rather than a dict.
    if (is_frame(gsa)) {
        out.push_back({"GSA", py::reinterpret_borrow<py::object>(gsa), reason_text(reasons)});
        return out;
    }
    if (!py::isinstance<py::dict>(gsa))
        throw py::type_error("expected a gene-set table or a dict of them, got " + str_of(cm::type_name(gsa)));
    // An empty outer dict has no key, so its entry gets an empty name, which gsa_bar_impl leaves
    // out of the heading.
    if (add_reason_of_empty_dict(out, "", gsa, reasons)) return out;
    // Entries keep the order of the dicts, which later fixes the order of the images and of the
    // dot plot's columns. A table under "T cell" and then "A_vs_B" is named "T cell | A_vs_B"; a
    // dict any deeper is not opened but listed as skipped.
    for (auto item : py::reinterpret_borrow<py::dict>(gsa)) {
        const std::string key = str_of(item.first);
        // Depending on the value this belongs to, it is the text for one table, the text for an
        // empty dict, or a dict of texts for the tables one level down.
        py::object why = reason_under(reasons, item.first);
        if (is_frame(item.second)) {
            out.push_back({key, py::reinterpret_borrow<py::object>(item.second), reason_text(why)});
        } else if (py::isinstance<py::dict>(item.second)) {
            if (add_reason_of_empty_dict(out, key, item.second, why)) continue;
            for (auto sub : py::reinterpret_borrow<py::dict>(item.second)) {
                if (is_frame(sub.second))
                    out.push_back({key + " | " + str_of(sub.first), py::reinterpret_borrow<py::object>(sub.second),
                                   reason_text(reason_under(why, sub.first))});
                else
                    skipped.push_back(key + " | " + str_of(sub.first));
            }
        } else {
            // A value that is no table does not stop the others. The bar plot later gives its name
            // a message image, and the dot plot counts it in the footnote.
            skipped.push_back(key);
        }
    }
    return out;
}

// The significant rows of one table, most significant first. A table without rows
// (or no table) has none, whatever its columns.
py::object significant(py::handle table, const std::string& name, double cutoff, py::ssize_t n_max) {
    py::object np = py::module_::import("numpy");
    py::object pd = py::module_::import("pandas");
    if (table.is_none() || py::len(table) == 0)
        return pd.attr("DataFrame")(py::arg("columns") = py::make_tuple("term", "nlp", "nes"));
    // A fresh frame is assembled from the table's index and plain arrays, so values are paired by
    // position and gene sets that occur twice do no harm. The caller's table is only read.
    py::dict columns;
    columns["term"] = table.attr("index").attr("astype")("str");
    columns["nlp"] = neg_log_p(table, name).attr("to_numpy")();
    // Without an "NES" column the scores are all NaN. That is the signal the plots test for, so
    // they need not look at the original table again.
    columns["nes"] = table.attr("columns").contains("NES")
                         ? py::object(
                               pd.attr("to_numeric")(table["NES"], py::arg("errors") = "coerce").attr("to_numpy")())
                         : py::object(np.attr("full")(py::len(table), np.attr("nan")));
    py::object rows = pd.attr("DataFrame")(columns);
    // The cut is made on the -log10 scale: a cutoff of 0.05 becomes about 1.301, so a p of 0.01
    // (2.0) stays and one of 0.2 (0.699) goes. NaN compares false and is dropped.
    rows = rows[rows["nlp"].attr("ge")(-std::log10(cutoff))];
    // The stable sort leaves gene sets with equal p-values in the table's own order, so the same
    // input is cut and drawn the same way each time.
    rows = rows.attr("sort_values")("nlp", py::arg("ascending") = false, py::arg("kind") = "stable");
    // A negative n_max means no limit, which the dot plot asks for with -1. The test is needed
    // because pandas reads head(-1) as all rows but the last.
    return n_max >= 0 ? rows.attr("head")(n_max) : rows;
}

// Draws rows as significant() returns them, already filtered and sorted. color_by_sign is set when
// up and down sets share the caller's Axes; panels split by sign are told apart by their titles
// and keep one colour.
void draw_bars(py::handle ax, py::handle rows, double cutoff, const cm::Args& a, bool color_by_sign) {
    py::object np = py::module_::import("numpy");
    const py::ssize_t n = py::len(rows);
    py::object y = np.attr("arange")(n);
    py::list colors;
    py::list nes = rows["nes"].attr("tolist")();
    for (py::handle v : nes) {
        // NaN is the one value unequal to itself, so a set without a score keeps the normal face
        // colour. The list gets exactly one colour per row, in row order.
        const double value = as_double(v);
        colors.append(color_by_sign && value == value && value < 0 ? py::object(py::str("tab:gray"))
                                                                   : py::object(a["facecolor"]));
    }
    ax.attr("barh")(y, rows["nlp"].attr("to_numpy")(), py::arg("height") = a["bar_width"], py::arg("color") = colors,
                    py::arg("edgecolor") = a["edgecolor"], py::arg("linewidth") = 0.6);
    py::list labels;
    // Only the label text loses its underscores; the term in the rows stays as it was.
    for (py::handle term : rows["term"]) labels.append(wrap_label(py::str(term).attr("replace")("_", " "), 45));
    ax.attr("set_yticks")(y);
    ax.attr("set_yticklabels")(labels, py::arg("fontsize") = a["tick_fs"]);
    // barh puts position 0 at the bottom. Turning the axis round brings the first row, the most
    // significant set, to the top.
    ax.attr("invert_yaxis")();
    // The line uses the same formula as the filter in significant(), so the bars drawn reach it or
    // pass it.
    ax.attr("axvline")(-std::log10(cutoff), py::arg("color") = "0.4", py::arg("linestyle") = "--",
                       py::arg("linewidth") = 0.8);
    ax.attr("set_xlabel")("-log10(p)", py::arg("fontsize") = a["label_fs"]);
    ax.attr("tick_params")(py::arg("axis") = "x", py::arg("labelsize") = a["tick_fs"]);
    py::list values = rows["nlp"].attr("tolist")();
    for (py::ssize_t i = 0; i < n; ++i) {
        const double value = as_double(nes[i]);
        // A row without a score gets no NES text, so a table with no "NES" column shows plain
        // bars.
        if (value != value) continue;
        // The text starts at the end of the bar, with two leading blanks as the gap. The format
        // always shows the sign, so 1.837 is written as "NES +1.84".
        ax.attr("text")(as_double(values[i]), static_cast<double>(i),
                        "  NES " + str_of(py::str("{:+.2f}").attr("format")(value)), py::arg("va") = "center",
                        py::arg("ha") = "left", py::arg("fontsize") = as_double(a["tick_fs"]) * 0.85);
    }
    // The NES texts are not part of matplotlib's autoscaling; this widens the x axis so that they
    // have room beside the longest bar.
    ax.attr("margins")(py::arg("x") = 0.25);
}

// Makes one image per entry of flatten, taking one of three paths: a message when no row is left,
// the caller's Axes when given, or else a figure of its own with one or two panels. The paths end
// in images[name], so entries with the same display name would replace each other.
py::object gsa_bar_impl(const cm::Args& a) {
    const bool show = cm::truthy(a["show"]);
    const double cutoff = as_double(a["pval_cutoff"]);
    cm::check_drawing_sizes(a, {{"title_fs", cm::DrawingSize::Points}, {"label_fs", cm::DrawingSize::Points},
                                {"tick_fs", cm::DrawingSize::Points}});
    const py::ssize_t n_max = cm::index_value(a["N_max_to_show"]);
    std::vector<std::string> skipped;
    auto tables = flatten(a["gsa"], a["empty_reasons"], skipped);
    py::object given_ax = a["Ax"];
    // Checked before anything is drawn, so a refused call leaves the caller's Axes as it was.
    // Skipped values do not count as tables, and an input that yields no entry is refused along
    // with one that yields several.
    if (!given_ax.is_none() && (!cm::has_attr(given_ax, "barh") || tables.size() != 1))
        throw py::value_error("Ax must be a matplotlib Axes, and it can take the bars of a single table only");
    py::tuple title_pos(a["title_pos"]);
    // Tables taken from a dict carry their comparison in their name; the title (the
    // cell type, as the enrichment tool passes it) alone would not tell them apart.
    const bool named = !is_frame(a["gsa"]);
    py::dict images;
    for (auto& [name, table, why_empty] : tables) {
        py::object rows = significant(table, name, cutoff, n_max);
        // An entry without a table is named by the title alone.
        std::string heading = a["title"].is_none()       ? name
                              : named && !name.empty() ? str_of(a["title"]) + " \u2014 " + name
                                                       : str_of(a["title"]);
        // The caller's reason is used only here, so one given for a table that still has
        // significant rows is ignored. Without a reason the image reads like "T cell: no gene set
        // with p <= 0.05".
        if (py::len(rows) == 0) {
            const std::string why = why_empty.empty() ? "no gene set with p <= " + str_of(py::float_(cutoff)) : why_empty;
            images[py::str(name)] = message_png(heading.empty() ? why : heading + ": " + why, py::int_(100), show);
            continue;
        }
        // No FigureScope is opened on this path: the figure belongs to the caller, so the house rc
        // settings are not applied and it is not cleared afterwards. figure_png only renders it.
        if (!given_ax.is_none()) {
            draw_bars(given_ax, rows, cutoff, a, true);
            given_ax.attr("set_title")(heading, py::arg("fontsize") = a["title_fs"], py::arg("loc") = a["title_ha"]);
            images[py::str(name)] = figure_png(given_ax.attr("figure"), show);
            continue;
        }
        // With enrichment scores, up- and down-enriched sets get panels of their own.
        std::vector<std::pair<std::string, py::object>> panels;
        if (cm::truthy(rows["nes"].attr("notna")().attr("any")())) {
            // A direction without sets gets no panel, so the figure is one or two panels wide.
            py::object up = rows[rows["nes"].attr("ge")(0)], down = rows[rows["nes"].attr("lt")(0)];
            if (py::len(up)) panels.emplace_back("Enriched (NES > 0)", up);
            if (py::len(down)) panels.emplace_back("Depleted (NES < 0)", down);
        }
        // Tables without scores come through here and get a single panel with no title of its own.
        if (panels.empty()) panels.emplace_back("", rows);
        py::ssize_t longest = 0;
        for (auto& panel : panels) longest = std::max<py::ssize_t>(longest, py::len(panel.second));
        // The longer panel sets the height at 0.3 inch per bar plus 0.9. With 12 enriched and 4
        // depleted sets the figure is 10 inches wide and 4.5 high.
        FigureScope scope(
            py::make_tuple(5.0 * static_cast<double>(panels.size()), 0.3 * static_cast<double>(longest) + 0.9),
            py::int_(100));
        const py::object& fig = scope.fig();
        py::list axes = axes_grid(fig, 1, static_cast<py::ssize_t>(panels.size()));
        const double height = 0.3 * static_cast<double>(longest) + 0.9;
        // The height above repeats the formula of the figure size, and the two must stay equal for
        // this to hold: 0.4 / height keeps 0.4 inch free above the panels for their titles, so a
        // height of 4.5 gives a top of about 0.911. The extra 0.9 of wspace makes room for the
        // gene-set names left of the second panel.
        fig.attr("subplots_adjust")(py::arg("wspace") = as_double(a["wspace"]) + 0.9, py::arg("hspace") = a["hspace"],
                                    py::arg("top") = 1.0 - 0.4 / height);
        for (size_t k = 0; k < panels.size(); ++k) {
            draw_bars(axes[k], panels[k].second, cutoff, a, false);
            if (!panels[k].first.empty())
                axes[k].attr("set_title")(panels[k].first, py::arg("fontsize") = a["label_fs"]);
        }
        fig.attr("suptitle")(heading, py::arg("x") = title_pos[0], py::arg("y") = title_pos[1],
                             py::arg("ha") = a["title_ha"], py::arg("va") = "bottom",
                             py::arg("fontsize") = a["title_fs"]);
        // Added after the suptitle and the panels, because add_footnote measures what is already
        // drawn to find its place.
        add_footnote(fig, "Gene sets with p <= " + str_of(py::float_(cutoff)) + " (dashed line), at most " +
                              str_of(a["N_max_to_show"]) + ", most significant first",
                     8.0);
        // The scope lives for one turn of the loop: png() clears the figure and closes the rc
        // context, and the next table starts with a new one.
        images[py::str(name)] = scope.png(show);
    }
    for (const std::string& name : skipped)
        images[py::str(name)] = message_png(name + ": not a gene-set table", py::int_(100), show);
    return images;
}

// Puts the significant rows of all tables into one long table, turns gene set and table name into
// grid positions, and draws it as one scatter plot. Unlike the bar plot it returns a single image,
// so tables without significant rows simply have no column.
py::object gsa_dot_impl(const cm::Args& a) {
    cm::check_drawing_sizes(a, {{"title_fs", cm::DrawingSize::Points}, {"tick_fs", cm::DrawingSize::Points},
                                {"label_fs", cm::DrawingSize::Points}, {"legend_fs", cm::DrawingSize::Points},
                                {"dot_size", cm::DrawingSize::SquarePoints}});
    py::object np = py::module_::import("numpy");
    py::object pd = py::module_::import("pandas");
    const bool show = cm::truthy(a["show"]);
    const double cutoff = as_double(a["pval_cutoff"]);
    std::vector<std::string> skipped;
    auto tables = flatten(a["gsa"], a["empty_reasons"], skipped);
    py::list parts, labels;
    std::vector<std::string> whys;  // the caller's reasons for its emptied tables, each once
    for (auto& [name, table, why_empty] : tables) {
        // No limit per table here: the cap is applied later to the gene sets of all tables
        // together, once the best p-value of each is known.
        py::object rows = significant(table, name, cutoff, -1);
        if (!why_empty.empty() && std::find(whys.begin(), whys.end(), why_empty) == whys.end())
            whys.push_back(why_empty);
        if (py::len(rows) == 0) continue;
        // The name is stored in the rows because the concatenation below would otherwise lose
        // which table they came from. parts and labels grow together, so there is one column label
        // per table drawn.
        rows["column"] = py::str(name);
        parts.append(rows);
        labels.append(py::str(name));
    }
    // Besides giving a message, this exit protects the concatenation, since pandas raises on an
    // empty list. The collected reasons are used only here; once any table has rows they are not
    // shown.
    if (py::len(parts) == 0) {
        if (whys.empty())
            return message_png("No gene set with p <= " + str_of(py::float_(cutoff)) + " to draw", a["dpi"], show);
        std::string text = "No gene set to draw: ";
        for (size_t i = 0; i < whys.size(); ++i) text += (i ? "; " : "") + whys[i];
        return message_png(text, a["dpi"], show);
    }
    py::object long_table = pd.attr("concat")(parts, py::arg("ignore_index") = true);
    // A gene set is ranked by its best value in any table: one with 2.1 and 4.0 counts as 4.0.
    // groupby returns the terms in sorted order and the stable sort keeps it, so ties come out
    // alphabetically.
    py::object best = long_table.attr("groupby")("term")["nlp"].attr("max")().attr("sort_values")(
        py::arg("ascending") = false, py::arg("kind") = "stable");
    const bool capped = py::len(best) > kMaxDotRows;
    py::list terms = best.attr("head")(kMaxDotRows).attr("index").attr("tolist")();
    // Whole gene sets are kept or dropped, so one that stays keeps its dots in all tables where it
    // passed. The column labels are not recomputed: a table whose sets all fell beyond the cap
    // keeps an empty column.
    long_table = long_table[long_table["term"].attr("isin")(terms)];

    const bool swap = cm::truthy(a["swap_ax"]);
    // Each row's gene set becomes its place in the ranked list. The filter above has removed terms
    // outside that list, so the -1 that get_indexer gives for an unknown name does not occur.
    py::object term_pos = np.attr("asarray")(pd.attr("Index")(terms).attr("get_indexer")(long_table["term"]));
    py::object col_pos = np.attr("asarray")(pd.attr("Index")(labels).attr("get_indexer")(long_table["column"]));
    py::object nlp = long_table["nlp"].attr("to_numpy")(py::arg("dtype") = "float64");
    py::object nes = long_table["nes"].attr("to_numpy")(py::arg("dtype") = "float64");
    // One finite score in any table switches the whole plot to NES, and this flag governs dot
    // size, marker shape and footnote alike so that they agree.
    const bool with_nes = cm::truthy(np.attr("isfinite")(nes).attr("any")());
    // A missing score counts as 0 here, which gives its row the smallest dot instead of a NaN size
    // that would not be drawn.
    py::object magnitude = with_nes ? py::object(np.attr("abs")(np.attr("nan_to_num")(nes))) : nlp;
    // The floor avoids a division by zero when all the scores are 0.
    py::object top = np.attr("maximum")(magnitude.attr("max")(), 1e-9);
    const double dot = as_double(a["dot_size"]);
    // Areas run from 0.3 to 2 times dot_size, so the weakest set stays visible. With dot_size 50,
    // a magnitude of 0 gives 15, half the maximum gives 57.5 and the maximum gives 100.
    py::object area = (magnitude / top * py::float_(1.7) + py::float_(0.3)) * py::float_(dot);

    const py::ssize_t n_cols = py::len(labels), n_terms = py::len(terms);
    py::object figsize = a["figsize"];
    // The automatic size grows with the grid. Four tables and 20 gene sets give 3.3 by 6.2 inches;
    // with swap_ax the same data give 10.5 by 1.72.
    if (figsize.is_none()) {
        const double w = 0.45 * static_cast<double>(swap ? n_terms : n_cols) + 1.5;
        const double h = 0.28 * static_cast<double>(swap ? n_cols : n_terms) + 0.6;
        figsize = py::make_tuple(w, h);
    }
    FigureScope scope(figsize, a["dpi"]);
    const py::object& fig = scope.fig();
    py::object ax = fig.attr("add_subplot")();
    py::object cmap = colormap(a["cmap"], "Reds");
    py::object vmin = py::float_(-std::log10(cutoff));
    // The colour scale starts at the cut-off. When all values sit exactly on it, the tiny addition
    // keeps the scale from having zero width.
    py::object vmax = np.attr("maximum")(nlp.attr("max")(), vmin + py::float_(1e-9));
    py::object mappable = py::none();
    // Marker shape tells the direction of enrichment when the tables carry NES.
    std::vector<std::pair<const char*, py::object>> shapes;
    if (with_nes) {
        // Rows without a score join the upward triangles so that they are still drawn. The two
        // masks together cover each row exactly once.
        shapes.emplace_back("^", nes.attr("__ge__")(0) | np.attr("isnan")(nes));
        shapes.emplace_back("v", nes.attr("__lt__")(0));
    } else {
        shapes.emplace_back("o", np.attr("ones")(py::len(nlp), py::arg("dtype") = "bool"));
    }
    // The scatter calls share colour map, vmin and vmax, so a colour means the same in both and
    // whichever mappable is left at the end can serve the colour bar. The masks pick by position,
    // which is why positions, areas and values must stay in the same row order.
    for (auto& [marker, on] : shapes) {
        py::object xs = swap ? term_pos[on] : col_pos[on], ys = swap ? col_pos[on] : term_pos[on];
        mappable = ax.attr("scatter")(xs, ys, py::arg("s") = area[on], py::arg("c") = nlp[on], py::arg("cmap") = cmap,
                                      py::arg("vmin") = vmin, py::arg("vmax") = vmax, py::arg("marker") = marker,
                                      py::arg("edgecolors") = "0.3", py::arg("linewidths") = 0.4,
                                      py::arg("zorder") = 3);
    }
    py::list term_labels;
    for (py::handle term : terms) term_labels.append(wrap_label(py::str(term).attr("replace")("_", " "), 50));
    py::list xl = swap ? term_labels : labels, yl = swap ? labels : term_labels;
    ax.attr("set_xticks")(np.attr("arange")(py::len(xl)));
    ax.attr("set_xticklabels")(xl, py::arg("rotation") = a["xtick_rot"], py::arg("ha") = a["xtick_ha"],
                               py::arg("fontsize") = a["tick_fs"]);
    ax.attr("set_yticks")(np.attr("arange")(py::len(yl)));
    ax.attr("set_yticklabels")(yl, py::arg("fontsize") = a["tick_fs"]);
    ax.attr("set_xlim")(-0.6, static_cast<double>(py::len(xl)) - 0.4);
    // The y limits are given in reverse, which puts position 0, the most significant gene set, at
    // the top unless the axes are swapped. With 20 rows they run from 19.6 to -0.6, leaving 0.1
    // beyond the half cell at each end.
    ax.attr("set_ylim")(static_cast<double>(py::len(yl)) - 0.4, -0.6);
    ax.attr("grid")(true, py::arg("color") = "0.92", py::arg("linewidth") = 0.5, py::arg("zorder") = 0);
    py::object bar = fig.attr("colorbar")(mappable, py::arg("ax") = ax, py::arg("fraction") = a["cbar_frac"],
                                          py::arg("aspect") = a["cbar_aspect"]);
    bar.attr("set_label")("-log10(p)", py::arg("fontsize") = a["label_fs"]);
    bar.attr("ax").attr("tick_params")(py::arg("labelsize") = a["legend_fs"]);
    if (!a["title"].is_none())
        ax.attr("set_title")(a["title"], py::arg("fontsize") = a["title_fs"], py::arg("pad") = 10);
    std::string note = "Gene sets with p <= " + str_of(py::float_(cutoff)) + "; dot size: " +
                       (with_nes ? "|NES|; \u25b2 NES > 0, \u25bc NES < 0" : std::string("-log10(p)"));
    // capped was taken before the list was cut, so the remark appears only when gene sets were
    // really left out.
    if (capped) note += "; the " + std::to_string(kMaxDotRows) + " most significant gene sets";
    if (!skipped.empty()) note += "; not tables, left out: " + std::to_string(skipped.size());
    // This must follow the labels, title and colour bar, since the note is placed below whatever
    // they occupy. The font never goes under 7 points.
    add_footnote(fig, note, std::max(7.0, as_double(a["legend_fs"]) - 1));
    return scope.png(show);
}

}  // namespace

void init_gsa(py::module_& m) {
    using cm::arg;
    using cm::Check;
    using cm::kwarg;
    // Each name is also a key that gsa_bar_impl or draw_bars reads from Args, so the two sides
    // must be renamed together. Ax and empty_reasons default to None, which means a figure of its
    // own and the plain cut-off message.
    cm::def(m, "plot_gsa_bar",
            {arg("gsa"), kwarg("pval_cutoff", py::float_(0.05), Check::Float),
             kwarg("N_max_to_show", py::int_(30), Check::Int),
             kwarg("title", py::none()), kwarg("bar_width", py::float_(0.8), Check::Float),
             kwarg("title_pos", py::make_tuple(0.5, 1.0)), kwarg("title_fs", py::int_(12), Check::Float),
             kwarg("title_ha", py::str("center"), Check::Str), kwarg("label_fs", py::int_(11), Check::Float),
             kwarg("tick_fs", py::int_(9), Check::Float), kwarg("wspace", py::float_(0.1), Check::Float),
             kwarg("hspace", py::float_(0.25), Check::Float), kwarg("Ax", py::none()),
             kwarg("facecolor", py::str("tab:blue")), kwarg("edgecolor", py::str("black")),
             kwarg("show", py::bool_(false), Check::Bool), kwarg("empty_reasons", py::none())},
            gsa_bar_impl,
            "Bar plots of significant gene sets, one image per comparison.\n\n"
            "Called by the gene-set enrichment tool (bar mode) once per cell type as\n"
            "``plot_gsa_bar(entry, pval_cutoff=..., N_max_to_show=..., title=bar_cfg.title,\n"
            "bar_width=..., title_pos=..., title_fs=..., title_ha=..., label_fs=..., tick_fs=...,\n"
            "wspace=..., hspace=..., Ax=bar_cfg.ax, facecolor=..., edgecolor=...,\n"
            "show=bool(show))``; the tool merges the returned dicts with ``|``.\n\n"
            "``gsa`` is one table (key 'GSA'), a dict comparison -> table, or one level deeper\n"
            "(key 'comparison | sub'). Each table needs '-log(p-val)' (or 'pval'); rows with\n"
            "p <= ``pval_cutoff`` are drawn, the ``N_max_to_show`` most significant, as bars of\n"
            "-log10(p); with an 'NES' column, enriched and depleted sets get a panel each and the\n"
            "NES is written at the bars. The title is ``title`` (with the comparison when there\n"
            "are several) or the comparison. ``Ax``, a matplotlib Axes, takes the bars of a single\n"
            "table and that figure is rendered (it stays the caller's). ``hspace`` has no effect\n"
            "on the single row of panels. Inputs are not modified.\n\n"
            "Returns\n-------\n"
            "dict\n    Name -> base64 PNG text; a name whose table has no significant set, or whose\n"
            "    value is no table, gets an image saying so. ``empty_reasons``, in the nesting of\n"
            "    ``gsa`` (a text for one table), holds the caller's reason where its filter left a\n"
            "    table no row (the tool passes it then); that reason is shown instead of the\n"
            "    p-value cut-off.\n");

    // figsize defaults to None so that gsa_dot_impl can derive the size from the number of tables
    // and gene sets; a given size is for the whole figure, not for one panel as in plot_deg.
    cm::def(m, "plot_gsa_dot",
            {arg("gsa"), kwarg("pval_cutoff", py::float_(0.05), Check::Float), kwarg("title", py::none()),
             kwarg("title_fs", py::int_(12), Check::Float), kwarg("tick_fs", py::int_(9), Check::Float),
             kwarg("xtick_rot", py::int_(90), Check::Float), kwarg("xtick_ha", py::str("center"), Check::Str),
             kwarg("label_fs", py::int_(11), Check::Float), kwarg("legend_fs", py::int_(9), Check::Float),
             kwarg("swap_ax", py::bool_(false), Check::Bool), kwarg("figsize", py::none()),
             kwarg("dpi", py::int_(100), Check::Int), kwarg("dot_size", py::int_(50), Check::Float),
             kwarg("cbar_frac", py::float_(0.1), Check::Float), kwarg("cbar_aspect", py::int_(10), Check::Float),
             kwarg("cmap", py::str("Reds")), kwarg("show", py::bool_(false), Check::Bool),
             kwarg("empty_reasons", py::none())},
            gsa_dot_impl,
            "Dot plot of significant gene sets across cell types and comparisons.\n\n"
            "Called by the gene-set enrichment tool (all-cells and dot modes) as\n"
            "``plot_gsa_dot(tables, pval_cutoff=..., title=dot_cfg.title or the store key,\n"
            "title_fs=..., tick_fs=..., xtick_rot=..., xtick_ha=..., label_fs=..., legend_fs=...,\n"
            "swap_ax=..., figsize=..., dpi=..., dot_size=..., cbar_frac=..., cbar_aspect=...,\n"
            "cmap=..., show=bool(show))``; the result goes unchanged into ``img_base64``.\n\n"
            "``gsa`` maps a cell type to a table or to a dict comparison -> table (values that\n"
            "are no table are left out and counted in the note). One column per table\n"
            "('cell | comparison'), one row per gene set with p <= ``pval_cutoff`` (at most the\n"
            "60 most significant); colour -log10(p), size |NES| (triangles up/down for its\n"
            "sign) or, without NES, -log10(p). ``swap_ax`` puts gene sets on x. Nothing\n"
            "significant gives an image saying so, with the caller's reasons when given:\n"
            "``empty_reasons``, in the nesting of ``gsa``, holds a text where the tool's filter\n"
            "left a table no row. Inputs are not modified.\n\n"
            "Returns\n-------\n"
            "str\n    Base64 PNG text (no data-URL prefix).\n");
}

}  // namespace tulvek::pl
