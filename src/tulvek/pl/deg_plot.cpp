// The top genes of one cell type's stored DEG comparisons, one panel each.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common.hpp"
#include "pl.hpp"

namespace tulvek::pl {

namespace cm = tulvek::common;

namespace {

// Takes the name of the column that is drawn, not the one requested, so an unranked table's axis
// is labelled with its cut column. The p-value test comes first and must agree with draw_panel,
// which plots -log10 of exactly those columns. A name that no branch knows is its own label.
std::string axis_label(const std::string& reference) {
    if (cm::is_pvalue_column(reference)) return "-log10(" + reference + ")";
    if (reference == "nz_pct_score") return "Detection score (nz_pct_score)";
    if (reference == "score") return "Expression score";
    if (reference == "logFC" || reference == "log2_FC") return "log2 fold change";
    return reference;
}

// Builds the counts that follow the comparison in a panel title: an entry {"UP": 12, "DOWN": 5}
// gives " (UP: 12, DOWN: 5)". Stats that are no dict (None is the default), a missing key and an
// empty or non-dict entry all give an empty string, so the caller can append the result without a
// test. The dict check stands first because contains and indexing rely on it.
std::string stat_suffix(py::handle stats, py::handle key) {
    if (!py::isinstance<py::dict>(stats) || !stats.contains(key)) return "";
    py::object entry = stats[key];
    if (!py::isinstance<py::dict>(entry) || py::len(entry) == 0) return "";
    std::string text;
    for (auto item : py::reinterpret_borrow<py::dict>(entry))
        text += (text.empty() ? "" : ", ") + str_of(item.first) + ": " + str_of(item.second);
    return " (" + text + ")";
}

// The text is placed in axes coordinates, so 0.5, 0.5 is the middle of the panel whatever its data
// limits are. The empty tick lists remove the default 0 to 1 scale, which would mean nothing
// beside a message.
void panel_message(py::handle ax, const std::string& text) {
    ax.attr("text")(0.5, 0.5, text, py::arg("transform") = ax.attr("transAxes"), py::arg("ha") = "center",
                    py::arg("va") = "center", py::arg("color") = "dimgray", py::arg("wrap") = true);
    ax.attr("set_xticks")(py::list());
    ax.attr("set_yticks")(py::list());
}

// The column whose sign tells a bar's direction: the ranking column itself, or, for a
// p-value ranking, the score its test gave (then the fold change); empty when the
// table has none of them.
std::string direction_column(const std::string& drawn, py::handle columns) {
    if (!cm::is_pvalue_column(drawn)) return drawn;
    std::vector<std::string> candidates = {"score", "logFC", "log2_FC"};
    // The detection score goes to the front, so for this column it wins over "score" when a table
    // has both. The loop below returns the first candidate present, which makes the order of this
    // list the order of preference.
    if (drawn == "nz_pct_pval") candidates.insert(candidates.begin(), "nz_pct_score");
    for (const std::string& name : candidates)
        if (columns.contains(py::str(name))) return name;
    return "";
}

// Bars and legend patches both take their colours from these constants, so the legend cannot drift
// from the panels. "0.6" is matplotlib's notation for a grey level between 0 (black) and 1
// (white).
constexpr const char* kUp = "firebrick";
constexpr const char* kDown = "steelblue";
constexpr const char* kNoDirection = "0.6";

// Text that is no number becomes NaN instead of raising. The result is a plain float64 array
// without the table's index, so later steps pair values with bars by position.
py::object numeric(py::handle column) {
    return py::module_::import("pandas").attr("to_numeric")(column, py::arg("errors") = "coerce")
        .attr("to_numpy")(py::arg("dtype") = "float64");
}

// The floor of 1e-300 keeps a p-value of 0 finite: it becomes 300 instead of infinity, which no
// bar could show. An ordinary value is untouched by it, so 0.001 gives 3. NaN stays NaN.
py::object neg_log10(py::handle pvalues) {
    py::object np = py::module_::import("numpy");
    return -np.attr("log10")(np.attr("maximum")(pvalues, 1e-300));
}

// The tables come cut and ranked by the DEG-ranking tool; a panel draws the first
// `n_genes_to_show` rows in the order given, so that figure and tables agree. A table
// without the ranking column (left unranked by the tool) is drawn in its stored
// order with the -log10 of its cut column; false is returned for it.
bool draw_panel(py::handle ax, py::handle key, py::handle table, const std::string& reference, const cm::Args& a,
                bool first_column, std::vector<std::string>& directions) {
    py::object np = py::module_::import("numpy");
    const double text_fs = as_double(a["text_fs"]);
    py::object columns = table.attr("columns");
    // The cut column has two uses here: it is drawn when the ranking column is absent, and it
    // supplies the numbers that show_log_pv writes at the bars.
    const std::string pcol = cm::deg_pvalue_column(reference, table);
    const bool ranked = columns.contains(py::str(reference));
    const std::string drawn = ranked ? reference : pcol;
    std::string title = str_of(key) + stat_suffix(a["deg_stat_dct"], key);
    if (!ranked) title += " [stored order]";
    ax.attr("set_title")(wrap_label(py::str(title), 48), py::arg("fontsize") = a["title_fs"]);
    // Only an unranked table can get here, since a ranked one draws a column that was just found.
    // The return value is therefore false, and the caller does not count the panel as ranked.
    if (!columns.contains(py::str(drawn))) {
        panel_message(ax, "No column '" + reference + "' to rank the genes by");
        return ranked;
    }
    const py::ssize_t n_genes = cm::int_value(a["n_genes_to_show"]);
    py::object rows = table.attr("head")(n_genes);
    // A count of 0 on a table of 40 rows is reported as the count's doing, while a count of 30 on
    // an empty table is put down to the cut-off. Either way the return value still tells whether
    // the ranking column exists, so an empty but ranked table counts as ranked in the footnote.
    if (py::len(rows) == 0) {
        // The count cuts a table that has rows; an empty one is the cut-off's.
        panel_message(ax, py::len(table) > 0 || n_genes <= 0
                              ? "n_genes_to_show " + std::to_string(n_genes) + " keeps none"
                              : "no gene passes the cut-off");
        return ranked;
    }
    // Small p-values rank first; their -log10 makes the tallest bars.
    py::object values = numeric(rows[py::str(drawn)]);
    if (cm::is_pvalue_column(drawn)) values = neg_log10(values);
    // Both branches end in a Series of strings, so numeric gene identifiers are labelled as text
    // too.
    py::object genes = columns.contains("gene") ? rows["gene"].attr("astype")("str")
                                                : rows.attr("index").attr("to_series")().attr("astype")("str");
    // Bars stand at 0, 1, 2 and so on rather than at gene names; with names as positions,
    // matplotlib would put two rows of the same gene on top of each other.
    py::object x = np.attr("arange")(py::len(rows));
    // Bars of -log10(p) are all positive: their colour comes from the test's score.
    const std::string direction = direction_column(drawn, columns);
    // A single colour string paints the whole panel. It is replaced by an array with one colour
    // per bar only when a direction column is found.
    py::object colors = py::str(kNoDirection);
    if (!direction.empty()) {
        // The drawn values can be reused only when the direction column is the drawn one. That
        // happens for rankings that are no p-value, whose values were not transformed and still
        // carry their sign.
        py::object signs = direction == drawn ? values : numeric(rows[py::str(direction)]);
        colors = np.attr("where")(signs.attr("__ge__")(0), kUp, kDown);
        // The list is shared by all panels and collects each direction column once, in the order
        // first met. Panels that returned early with a message add nothing, so the legend is drawn
        // only when some bars are coloured by it.
        if (std::find(directions.begin(), directions.end(), direction) == directions.end())
            directions.push_back(direction);
    }
    ax.attr("bar")(x, values, 0.7, py::arg("color") = colors);
    ax.attr("axhline")(0, py::arg("color") = "0.3", py::arg("linewidth") = 0.6);
    ax.attr("set_xticks")(x);
    ax.attr("set_xticklabels")(genes.attr("tolist")(), py::arg("rotation") = 90, py::arg("fontsize") = text_fs);
    // Bars are 0.7 wide and centred on whole numbers, so these limits leave 0.25 free at both
    // ends. With 30 genes the axis runs from -0.6 to 29.6 and the outer bars end at -0.35 and
    // 29.35.
    ax.attr("set_xlim")(-0.6, static_cast<double>(py::len(rows)) - 0.4);
    ax.attr("tick_params")(py::arg("axis") = "y", py::arg("labelsize") = a["tick_fs"]);
    // Ranked panels share one column, so a label at the left of each row is enough. An unranked
    // panel draws another column and needs a label of its own wherever it stands.
    if (first_column || !ranked) ax.attr("set_ylabel")(axis_label(drawn), py::arg("fontsize") = a["label_fs"]);
    if (cm::truthy(a["show_log_pv"]) && columns.contains(py::str(pcol))) {
        // The first list gives the height at which a number is placed, the second the number
        // itself. Both come from the same rows, so index i is the same gene in each; they are
        // equal when the cut column is also the drawn one.
        py::list v = values.attr("tolist")(), l = neg_log10(numeric(rows[py::str(pcol)])).attr("tolist")();
        for (size_t i = 0; i < py::len(v); ++i) {
            const double y = as_double(v[i]);
            ax.attr("text")(static_cast<double>(i), y, py::str("{:.1f}").attr("format")(l[i]), py::arg("rotation") = 90,
                            py::arg("ha") = "center", py::arg("va") = y >= 0 ? "bottom" : "top",
                            py::arg("fontsize") = text_fs * 0.85, py::arg("color") = "0.3");
        }
        // Matplotlib's autoscaling ignores text, so the numbers beyond the bar ends need this
        // extra room on the y axis.
        ax.attr("margins")(py::arg("y") = 0.15);
    }
    return ranked;
}

// What the bar colours mean, right of the panels' top.
void add_direction_legend(py::handle fig, const std::vector<std::string>& directions, const cm::Args& a) {
    // One legend serves the whole figure. When tables had to use different columns their names are
    // joined, for example "score / logFC".
    std::string name;
    for (const std::string& d : directions) name += (name.empty() ? "" : " / ") + d;
    py::object patch = py::module_::import("matplotlib.patches").attr("Patch");
    py::list handles, labels;
    handles.append(patch(py::arg("facecolor") = kUp));
    labels.append(name + " \u2265 0");
    handles.append(patch(py::arg("facecolor") = kDown));
    labels.append(name + " < 0");
    // The anchor is the figure's top right corner and the legend's upper left corner is put on it,
    // so the legend lies wholly outside the figure. It is kept in the image because figure_png
    // saves with a tight bounding box.
    fig.attr("legend")(handles, labels, py::arg("loc") = "upper left", py::arg("bbox_to_anchor") = py::make_tuple(1.0, 1.0),
                       py::arg("fontsize") = a["tick_fs"], py::arg("title") = "Bar colour",
                       py::arg("title_fontsize") = a["tick_fs"], py::arg("frameon") = false);
}

// "pval", or "pval_adj or pval" when the tables were cut on different columns.
std::string cut_columns(const py::dict& tables, const std::string& reference) {
    std::vector<std::string> names;
    for (auto item : tables) {
        const std::string name = cm::deg_pvalue_column(reference, item.second);
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : " or ") + name;
    return text;
}

// Checks the input, answers an empty dict with a message image, then lays out one grid, lets
// draw_panel fill it table by table, and adds legend, title and footnote. What draw_panel reports
// back, its return value and the directions list, decides the wording of the footnote and whether
// there is a legend.
py::object plot_deg_impl(const cm::Args& a) {
    cm::check_drawing_sizes(a, {{"text_fs", cm::DrawingSize::Points}, {"title_fs", cm::DrawingSize::Points},
                                {"label_fs", cm::DrawingSize::Points}, {"tick_fs", cm::DrawingSize::Points}});
    const bool show = cm::truthy(a["show"]);
    if (!py::isinstance<py::dict>(a["deg_df"]))
        throw py::type_error("deg_df must be a dict comparison -> DEG table, got " +
                             str_of(cm::type_name(a["deg_df"])));
    py::dict tables = a["deg_df"];
    const std::string reference = cm::utf8(a["reference"]);
    const std::string heading = a["title"].is_none() ? std::string() : str_of(a["title"]);
    // This exit must come before the grid is computed: with no tables the column count below would
    // be 0, and the row count is a division by it.
    if (py::len(tables) == 0) {
        // The caller's filter knows what emptied the tables; without its word, the cut-off.
        const std::string why = !a["empty_reason"].is_none()
                                    ? cm::shown_text(a["empty_reason"])
                                    : "no comparison has a gene with " + cm::deg_pvalue_column(reference, py::none()) +
                                          " <= " + str_of(a["pval_cutoff"]);
        return message_png((heading.empty() ? std::string() : heading + ": ") + why, a["dpi"], show);
    }
    // All values are checked before a figure exists, so a wrong one is reported under its
    // comparison name and not halfway through the drawing.
    for (auto item : tables) require_frame(item.second, ("DEG table '" + str_of(item.first) + "'").c_str());
    const py::ssize_t ncols_wanted = cm::index_value(a["ncols"]);
    if (ncols_wanted < 1) throw py::value_error("ncols must be at least 1");
    const py::ssize_t n = py::len(tables);
    // Fewer tables than ncols narrow the grid instead of leaving empty columns. With ncols 5,
    // seven tables give 5 columns and 2 rows, and three tables give 3 columns and 1 row. As
    // figsize is one panel, the seven tables at 5 by 2.5 need a figure of 25 by 5 inches.
    const py::ssize_t nc = std::min<py::ssize_t>(ncols_wanted, n), nr = cm::ceil_div(n, nc);
    py::tuple size(a["figsize"]);
    FigureScope scope(py::make_tuple(as_double(size[0]) * static_cast<double>(nc),
                                     as_double(size[1]) * static_cast<double>(nr)),
                      a["dpi"]);
    const py::object& fig = scope.fig();
    py::list axes = panel_grid(fig, nr, nc, as_double(a["wspace"]), as_double(a["hspace"]));
    py::ssize_t k = 0, n_ranked = 0;
    std::vector<std::string> directions;
    for (auto item : tables) {
        if (draw_panel(axes[k], item.first, item.second, reference, a, cm::floor_mod(k, nc) == 0, directions))
            ++n_ranked;
        ++k;
    }
    if (!directions.empty()) add_direction_legend(fig, directions, a);
    // k goes on from where the tables ended, so only the unused cells are blanked: with seven
    // tables in a grid of ten, cells 7 to 9.
    for (; k < nr * nc; ++k) axes[k].attr("set_axis_off")();
    // The figure's height grows with nr, so dividing the offset by nr keeps it the same length:
    // with panels 2.5 inches high, 0.02 / nr of the height is 0.05 inch for one row as for four.
    if (!heading.empty())
        figure_title(fig, py::str(heading), 1.0 + 0.02 / static_cast<double>(nr),
                     py::float_(as_double(a["title_fs"]) + 2));
    const std::string at_most = "at most " + str_of(a["n_genes_to_show"]) + " per comparison";
    const std::string unranked = "no column " + reference + " to rank by";
    // The note claims a ranking as soon as one table has the ranking column. Tables without it are
    // then covered by the "[stored order]" remark added below, which explains the mark in their
    // titles.
    std::string note = n_ranked == 0 ? "Genes in stored order (" + at_most + "; " + unranked + ")"
                                     : "Top genes by " + reference +
                                           (cm::is_pvalue_column(reference) ? " (smallest first, "
                                                                            : " (largest first, ") +
                                           at_most + ")";
    note += " with " + cut_columns(tables, reference) + " <= " + str_of(a["pval_cutoff"]);
    if (n_ranked > 0 && n_ranked < n) note += "; [stored order]: " + unranked;
    if (cm::truthy(a["show_log_pv"])) note += "; numbers: -log10(p)";
    // The footnote has to come last, because add_footnote measures everything drawn so far and
    // puts the note beneath it. Its font is one point below the tick labels but never under 7:
    // tick_fs 9 gives 8, tick_fs 6 gives 7.
    add_footnote(fig, note, std::max(7.0, as_double(a["tick_fs"]) - 1));
    return scope.png(show);
}

}  // namespace

void init_deg_plot(py::module_& m) {
    using cm::arg;
    using cm::Check;
    using cm::kwarg;
    // The names listed here are the keys that plot_deg_impl and draw_panel look up in their Args,
    // so a renamed or removed parameter must be changed in both places. deg_df is the only one
    // without a default.
    cm::def(m, "plot_deg",
            {arg("deg_df"), kwarg("title", py::none()), kwarg("reference", py::str("nz_pct_score"), Check::Str),
             kwarg("n_genes_to_show", py::int_(30), Check::Int), kwarg("pval_cutoff", py::float_(0.05), Check::Float),
             kwarg("figsize", py::make_tuple(5, 2.5)), kwarg("dpi", py::int_(100), Check::Int),
             kwarg("text_fs", py::int_(7), Check::Float), kwarg("title_fs", py::int_(11), Check::Float),
             kwarg("label_fs", py::int_(10), Check::Float), kwarg("tick_fs", py::int_(9), Check::Float),
             kwarg("ncols", py::int_(5), Check::Int), kwarg("wspace", py::float_(0.2), Check::Float),
             kwarg("hspace", py::float_(0.5), Check::Float), kwarg("deg_stat_dct", py::none()),
             kwarg("show_log_pv", py::bool_(false), Check::Bool), kwarg("show", py::bool_(false), Check::Bool),
             kwarg("empty_reason", py::none())},
            plot_deg_impl,
            "The top-ranked genes of one cell type's DEG comparisons, one panel per comparison.\n\n"
            "Called by the DEG-ranking tool once per cell type as ``plot_deg(deg_df, title=cell,\n"
            "reference=plot_cfg.sort_by, n_genes_to_show=..., pval_cutoff=..., figsize=...,\n"
            "dpi=..., text_fs=..., title_fs=..., label_fs=..., tick_fs=..., ncols=..., wspace=...,\n"
            "hspace=..., deg_stat_dct=deg_stat, show_log_pv=..., show=show)``, with\n"
            "``empty_reason=...`` when its cut left no comparison; the image is\n"
            "stored under the cell type in ``img_base64``.\n\n"
            "``deg_df`` maps a comparison to its DEG table (genes in ``gene`` or the index),\n"
            "already cut at ``pval_cutoff`` and ranked by ``reference`` as the tool does it.\n"
            "Each panel draws the first ``n_genes_to_show`` rows in the given order as bars\n"
            "of ``reference`` (-log10 of a p-value column) with the gene names below; a table\n"
            "without ``reference`` gets a panel saying so. Bars are red where ``reference``, or\n"
            "for a p-value column its test's score ('nz_pct_score' for 'nz_pct_pval', else\n"
            "'score', 'logFC' or 'log2_FC'), is >= 0 and blue below, as a legend tells; grey\n"
            "when the table has no such column.\n"
            "``show_log_pv`` writes -log10 of the cut column at the bars. Panel titles add\n"
            "the counts of ``deg_stat_dct[comparison]`` (e.g. UP/DOWN); the footnote names\n"
            "the ranking and the cut. ``figsize`` is one panel. An empty dict gives an image\n"
            "saying why nothing is drawn: ``empty_reason`` (text), which the tool passes when its\n"
            "cut left no comparison, else the cut-off. Inputs are not modified.\n\n"
            "Returns\n-------\n"
            "str\n    Base64 PNG text (no data-URL prefix).\n");
}

}  // namespace tulvek::pl
