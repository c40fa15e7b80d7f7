// One figure for several DEG tables: a panel per group with its top significant
// genes as a curve of fold changes (or of -log10 adjusted p-values), each gene
// named vertically at its point.
#include <string>

#include "common.hpp"
#include "deg.hpp"

namespace tulvek::deg {

namespace cm = tulvek::common;

namespace {

constexpr double kPvalFloor = 1e-300;  // a p-value of 0 would put the axis at infinity

// The match is exact and case-sensitive. Any other value, including one that is not text, selects
// the p-value mode.
bool fold_change_mode(const py::object& reference) {
    if (!PyUnicode_Check(reference.ptr())) return false;
    const std::string text = py::str(reference);
    return text == "logFC" || text == "log2_FC";
}

// " (UP: 130, DOWN: 92)" from an ordered mapping of counts; the bare name without counts.
py::object panel_title(const py::object& group, const py::object& counts) {
    // The group is returned as the object it was, without conversion to text; only a title with
    // counts adds text to it.
    if (counts.is_none()) return group;
    py::object items = counts.attr("items")();
    std::string suffix;
    for (py::handle item : items) {
        if (!suffix.empty()) suffix += ", ";
        // Each item is a (name, count) tuple, which fills both placeholders at once; %i cuts a
        // fractional count down to its whole part.
        suffix += cm::shown_text(py::str("%s: %i").attr("__mod__")(item));
    }
    if (suffix.empty()) return group;
    return group + py::str(" (" + suffix + ")");
}

// Checks the sizes and builds the grid first, then fills one panel per table: filter by p-value,
// rank, cut to the top genes, draw the curve and its labels. Panel j belongs to keys[j]
// throughout, so the key list must not change once it is taken.
py::object plot_deg(const cm::Args& a) {
    py::module_ np = py::module_::import("numpy");
    py::module_ plt = py::module_::import("matplotlib.pyplot");
    py::module_ builtins = py::module_::import("builtins");
    const py::object tables = a["df_deg_dct"];
    const py::object reference = a["reference"];
    const py::object stats = a["deg_stat_dct"];
    const py::object ncols = a["ncols"];
    const bool by_fold_change = fold_change_mode(reference);
    const bool show_log_pv = cm::truthy(a["show_log_pv"]);

    cm::check_drawing_sizes(a, {{"dpi", cm::DrawingSize::Dpi}, {"text_fs", cm::DrawingSize::Points},
                                {"title_fs", cm::DrawingSize::Points}, {"label_fs", cm::DrawingSize::Points},
                                {"tick_fs", cm::DrawingSize::Points}});
    py::list keys(tables.attr("keys")());
    // True division before rounding up: 5 tables in 2 columns give 2.5, hence 3 rows and 6 panels,
    // one of them spare.
    const py::object n_rows_obj = builtins.attr("int")(
        py::module_::import("math").attr("ceil")(py::int_(py::len(keys)) / ncols));
    const py::object n_cols_obj = builtins.attr("int")(ncols);

    py::object figsize = a["figsize"];
    // figsize is the size of one panel, so (6, 4) with 2 columns and 3 rows makes a figure of 12
    // by 12 inches.
    const py::tuple grid_size = py::make_tuple(py::object(figsize[py::int_(0)]) * n_cols_obj,
                                               py::object(figsize[py::int_(1)]) * n_rows_obj);
    // Before the grid is built: a million columns would take minutes to lay out.
    cm::check_figure_size(grid_size, a["dpi"], "figsize, dpi or ncols");
    py::dict gridspec;
    gridspec["width_ratios"] = py::list(py::make_tuple(1) * n_cols_obj);
    // squeeze=false keeps the axes in a two-dimensional array even for a single panel, which the
    // ravel() below relies on.
    py::tuple figure_axes = plt.attr("subplots")(
        n_rows_obj, n_cols_obj, py::arg("figsize") = grid_size,
        py::arg("dpi") = a["dpi"], py::arg("gridspec_kw") = gridspec, py::arg("squeeze") = false);
    // The grid exists, so both counts are small.
    const py::ssize_t n_rows = cm::index_value(n_rows_obj);
    const py::ssize_t n_cols = cm::index_value(n_cols_obj);
    py::object figure = figure_axes[0];
    cm::ShownTextScope shown_text(figure);  // the figure stays open in pyplot
    // ravel() runs row by row, so panel j sits in column j % n_cols; the y-label test in the loop
    // depends on this.
    py::list panels = figure_axes[1].attr("ravel")().attr("tolist")();
    figure.attr("tight_layout")();
    figure.attr("subplots_adjust")(py::arg("left") = 0.05, py::arg("bottom") = 0.05, py::arg("right") = 0.95,
                                   py::arg("top") = 0.95, py::arg("wspace") = a["wspace"],
                                   py::arg("hspace") = a["hspace"]);

    // Fold changes are ranked from the largest down, p-values from the smallest up, so the head of
    // the ranking holds the genes to show in both modes. The stable mergesort leaves tied genes in
    // table order.
    const py::object sort_column = by_fold_change ? reference : py::str("pval_adj");
    for (std::size_t j = 0; j < py::len(keys); ++j) {
        py::object group = keys[j];
        py::object table = tables[group];
        // The cutoff itself is included. A missing adjusted p-value compares as false, so such a
        // gene is dropped.
        py::object eligible = table[table["pval_adj"].attr("le")(a["pval_cutoff"])];
        // Ranked before the emptiness test, so a missing fold-change column always fails.
        py::object ranked = eligible.attr("sort_values")(sort_column, py::arg("ascending") = !by_fold_change,
                                                         py::arg("na_position") = "last",
                                                         py::arg("kind") = "mergesort");
        // Leaves the loop body before title, labels and grid are set. The frame remains because
        // the switch-off loop at the end starts after the last key.
        if (py::len(ranked) == 0) continue;  // the panel stays an empty frame
        py::object kept = ranked.attr("head")(a["n_genes_to_show"]);
        py::object ax = panels[j];
        plt.attr("sca")(ax);

        py::object neglog10p;
        {
            QuietNumpy quiet;
            // Computed in both modes, since the labels may show it beside a fold-change curve. An
            // adjusted p-value of 0.001 gives 3, and 0 is raised to the floor and gives 300.
            neglog10p = -np.attr("log10")(kept["pval_adj"].attr("clip")(py::arg("lower") = kPvalFloor).attr("to_numpy")(
                py::arg("dtype") = "float64"));
            quiet.close();
        }
        py::object y = by_fold_change ? kept[reference].attr("to_numpy")(py::arg("dtype") = "float64") : neglog10p;
        // Genes are placed by rank, 0 being the best, so the x axis carries no measured value.
        py::object x = np.attr("arange")(py::len(kept));
        ax.attr("plot")(x, y);
        py::object low = y.attr("min")();
        py::object high = y.attr("max")();
        // The limits leave room for the vertical labels on both sides of the curve. Values from 1
        // to 3 have a span of 2, so the axis runs from 1 - 0.8 = 0.2 to 3 + 1 = 4.
        py::object span = high - low;
        // A flat curve (one gene, or equal values) keeps matplotlib's own range
        // around it instead of equal limits, which it would widen with a warning.
        if (!span.equal(py::float_(0.0)))
            ax.attr("set_ylim")(low - py::float_(0.4) * span, high + py::float_(0.5) * span);

        py::list xs = x.attr("tolist")();
        py::list ys = y.attr("tolist")();
        py::list pvs = neglog10p.attr("tolist")();
        // Taken from the same cut table as the values, so position i is the same gene in all four
        // lists.
        py::list names = kept.attr("index").attr("tolist")();
        for (std::size_t i = 0; i < py::len(names); ++i) {
            // The one-element tuple makes %s format the name as a single value; a tuple from a
            // multi-level index would otherwise be spread over several placeholders and fail. With
            // the text turned upright, the leading spaces lift the name off its point.
            ax.attr("text")(xs[i], ys[i], py::str("  %s").attr("__mod__")(py::make_tuple(names[i])),
                            py::arg("rotation") = 90, py::arg("fontsize") = a["text_fs"]);
            // This label hangs below the point, opposite the name, and its trailing space keeps it
            // clear of the curve. A value of 3 is written as "(3.0) ".
            if (show_log_pv)
                ax.attr("text")(xs[i], ys[i], py::str("(%3.1f) ").attr("__mod__")(pvs[i]), py::arg("rotation") = 90,
                                py::arg("va") = "top", py::arg("fontsize") = a["text_fs"]);
        }

        // Counts are looked up only when a mapping was given, and only for groups that reach this
        // line, so a group without an eligible gene needs no entry.
        ax.attr("set_title")(panel_title(group, stats.is_none() ? stats : py::object(stats[group])),
                             py::arg("fontsize") = a["title_fs"]);
        ax.attr("set_xlabel")("Genes", py::arg("fontsize") = a["label_fs"]);
        ax.attr("tick_params")(py::arg("axis") = "both", py::arg("labelsize") = a["tick_fs"]);
        // Only the first column is labelled: with 2 columns, panels 0, 2 and 4. If such a panel
        // was skipped as empty, its row has no y label.
        if (cm::floor_mod(static_cast<py::ssize_t>(j), n_cols) == 0)
            ax.attr("set_ylabel")(reference, py::arg("fontsize") = a["label_fs"]);
        ax.attr("grid")(true);
    }
    // Hides the spare cells of the last row: 5 tables in a grid of 6 leave panel 5 to switch off.
    for (std::size_t p = py::len(keys); p < static_cast<std::size_t>(n_rows * n_cols); ++p)
        panels[p].attr("axis")("off");
    cm::draw_text_as_shown(figure);  // every text is set
    plt.attr("show")();
    return py::none();
}

}  // namespace

void init_deg_plot(py::module_& m) {
    using cm::arg;
    cm::def(m, "plot_deg",
            {arg("df_deg_dct"), arg("reference", py::str("logFC")), arg("n_genes_to_show", py::int_(30)),
             arg("pval_cutoff", py::float_(0.05)), arg("figsize", py::make_tuple(6, 4)), arg("dpi", py::int_(100)),
             arg("text_fs", py::int_(10)), arg("title_fs", py::int_(12)), arg("label_fs", py::int_(11)),
             arg("tick_fs", py::int_(10)), arg("ncols", py::int_(2)), arg("wspace", py::float_(0.15)),
             arg("hspace", py::float_(0.2)), arg("deg_stat_dct", py::none()), arg("show_log_pv", py::bool_(true))},
            plot_deg,
            R"(Draw one panel per group with its top significant genes.

Parameters
----------
df_deg_dct : dict
    Group name to a DEG table indexed by gene, with a ``pval_adj`` column; the
    key order is the panel order.
reference : str
    ``"logFC"`` or ``"log2_FC"``: rank and plot that fold-change column
    (largest first). Any other text: rank by ``pval_adj`` and plot its -log10.
    Also the y-axis label.
n_genes_to_show : int
    At most this many genes per panel.
pval_cutoff : float
    Genes with ``pval_adj`` at most this value are eligible.
figsize : tuple
    Size of one panel in inches.
dpi : int
    Figure resolution.
text_fs, title_fs, label_fs, tick_fs : int
    Font sizes of the gene labels, titles, axis labels and tick labels.
ncols : int
    Panels per row.
wspace, hspace : float
    Space between panels.
deg_stat_dct : dict or None
    Group name to counts (such as ``{"UP": 130, "DOWN": 92}``) shown in the title.
show_log_pv : bool
    Also write each gene's -log10 adjusted p-value.

Returns
-------
None
    The figure is shown with ``plt.show()``. Adjusted p-values of 0 are drawn
    at 1e-300. Groups without an eligible gene keep an empty panel.
)");
}

}  // namespace tulvek::deg
