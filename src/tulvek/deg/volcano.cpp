// Volcano plot of one DEG table, drawn into the notebook: every gene at its fold
// change and -log10 p-value, the significant ones as a second series, dashed
// cut-off lines and labels on the most significant genes, repelled by adjustText
// when it is installed.
#include <string>

#include "common.hpp"
#include "deg.hpp"

namespace tulvek::deg {

namespace cm = tulvek::common;

namespace {

// The floor affects only the height of a point. Significance and label ranking in plot_volcano use
// the unclipped p-values.
constexpr double kPvalFloor = 1e-300;  // a p-value of 0 is drawn at y = 300, not at infinity

// adjustText 1.x renamed the repelling options; earlier releases take the
// original names. Read the installed function's parameters to choose.
bool has_parameter(const py::object& function, const char* name) {
    // A callable whose signature inspect cannot read raises an ordinary error, which counts as
    // "parameter absent"; an interrupt is passed on.
    try {
        py::object parameters = py::module_::import("inspect").attr("signature")(function).attr("parameters");
        return parameters.contains(name);
    } catch (py::error_already_set& error) {
        if (!cm::is_ordinary(error)) throw;
        return false;
    }
}

void repel_labels(const py::object& ax, const py::list& texts, const py::list& xs, const py::list& ys) {
    py::module_ deg = py::module_::import("tulvek.deg");
    // The flag is tested before adjust_text is fetched because init_setup sets that attribute only
    // when the import succeeds. Both are read from the module at each call, so a changed flag
    // takes effect on the next plot.
    if (!cm::truthy(deg.attr("ADJUST_TEXT"))) return;  // labels stay at their points
    py::object adjust_text = deg.attr("adjust_text");
    py::dict arrowprops;
    arrowprops["arrowstyle"] = "-";
    arrowprops["lw"] = 0.5;
    // The newer call needs force_static present and expand_points absent. A function that accepts
    // both, or whose signature cannot be read, gets the earlier option names below.
    if (has_parameter(adjust_text, "force_static") && !has_parameter(adjust_text, "expand_points")) {
        adjust_text(texts, xs, ys, py::arg("ax") = ax, py::arg("expand") = py::make_tuple(1.2, 1.4),
                    py::arg("arrowprops") = arrowprops, py::arg("force_text") = 0.5,
                    py::arg("force_static") = 0.2, py::arg("iter_lim") = 1000);
        return;
    }
    adjust_text(texts, xs, ys, py::arg("ax") = ax, py::arg("expand_points") = py::make_tuple(1.2, 1.2),
                py::arg("expand_text") = py::make_tuple(1.2, 1.4), py::arg("arrowprops") = arrowprops,
                py::arg("force_text") = 0.5, py::arg("force_points") = 0.2, py::arg("lim") = 1000);
}

// Builds a frame of x, y, p and gene label, splits it with one boolean mask into two series that
// together hold each row once, then draws, sets limits, places labels and shows the figure, in
// that order.
py::object plot_volcano(const cm::Args& a) {
    py::module_ np = py::module_::import("numpy");
    py::module_ pd = py::module_::import("pandas");
    py::module_ plt = py::module_::import("matplotlib.pyplot");
    const py::object table = a["df_deg"];
    const py::object gene_col = a["gene_col"];

    // Every column is looked up before a figure exists; the caller's table is only read.
    py::object genes = (gene_col.is_none() ? table.attr("index") : py::object(table[gene_col]))
                           .attr("astype")("str").attr("to_numpy")();
    py::object pval = table[a["pval_col"]];
    py::object neglog10p;
    {
        QuietNumpy quiet;
        // A p-value of 0.01 lands at y = 2. NaN passes through clip and log10 unchanged, so such a
        // gene has no visible point.
        neglog10p = -np.attr("log10")(pval.attr("clip")(py::arg("lower") = kPvalFloor));
        quiet.close();
    }
    py::object fold_change = table[a["logFC_col"]];
    // The p-value test is strict and the fold-change test inclusive: with the defaults, p = 0.05
    // is not significant, while a fold change of -1.0 passes. NaN in either column compares false,
    // which puts the gene in the other series.
    py::object significant = pval.attr("lt")(a["pval_cutoff"]) &
                             fold_change.attr("abs")().attr("ge")(a["logFC_cutoff"]);
    py::dict columns;
    // Plain arrays drop the gene index, so the new frame is numbered by position and repeated gene
    // labels cannot cause alignment trouble.
    columns["x"] = fold_change.attr("to_numpy")();
    columns["y"] = neglog10p.attr("to_numpy")();
    // The raw value is kept beside y so that sorting can still separate 0 from 1e-305, which share
    // the height 300.
    columns["p"] = pval.attr("to_numpy")();
    columns["gene"] = genes;
    py::object points = pd.attr("DataFrame")(columns);
    // The mask must be an array too: a Series would carry the table's gene index, which does not
    // match the positional index of points.
    py::object sig_mask = significant.attr("to_numpy")(py::arg("dtype") = "bool");
    py::object sig = points[sig_mask];
    py::object rest = points[np.attr("logical_not")(sig_mask)];

    // Checked before subplots, so a rejected size leaves no open figure behind.
    cm::check_figure_size(a["figsize"], py::none(), "figsize");
    py::tuple figure_axes = plt.attr("subplots")(py::arg("figsize") = a["figsize"]);
    py::object figure = figure_axes[0];
    cm::ShownTextScope shown_text(figure);  // the figure stays open in pyplot
    py::object ax = figure_axes[1];
    ax.attr("scatter")(rest["x"], rest["y"], py::arg("s") = 10, py::arg("alpha") = 0.4,
                       py::arg("label") = "Not significant");
    ax.attr("scatter")(sig["x"], sig["y"], py::arg("s") = 18, py::arg("alpha") = 0.9,
                       py::arg("label") = "Significant");
    // The default cut-off of 0.05 puts this line at about y = 1.3.
    ax.attr("axhline")(-np.attr("log10")(a["pval_cutoff"]), py::arg("linestyle") = "--", py::arg("linewidth") = 1);
    ax.attr("axvline")(a["logFC_cutoff"], py::arg("linestyle") = "--", py::arg("linewidth") = 1);
    ax.attr("axvline")(-a["logFC_cutoff"], py::arg("linestyle") = "--", py::arg("linewidth") = 1);
    ax.attr("set_xlabel")("log2 Fold Change");
    ax.attr("set_ylabel")("-log10(p-value)");
    ax.attr("set_title")(a["title"]);
    // Limits are fixed before labelling, since the room a label takes in data units depends on
    // them.
    if (!a["xlim"].is_none()) ax.attr("set_xlim")(a["xlim"]);
    if (!a["ylim"].is_none()) ax.attr("set_ylim")(a["ylim"]);

    const py::object top_n = a["top_n_labels"];
    // The guard also keeps a negative count away from head, which would read it as "all but the
    // last n".
    if (top_n > py::int_(0) && py::len(sig) > 0) {
        // The stable sort keeps table order among equal p-values, so the same genes are labelled
        // on each run.
        py::object labelled = sig.attr("sort_values")("p", py::arg("kind") = "mergesort").attr("head")(top_n);
        // The three lists come from the same sorted frame, so position i is one gene in all of
        // them and in texts.
        py::list xs = labelled["x"].attr("tolist")();
        py::list ys = labelled["y"].attr("tolist")();
        py::list names = labelled["gene"].attr("tolist")();
        py::list texts;
        for (std::size_t i = 0; i < py::len(names); ++i)
            texts.append(ax.attr("text")(xs[i], ys[i], names[i], py::arg("fontsize") = 8,
                                         py::arg("ha") = "center", py::arg("va") = "bottom"));
        cm::draw_text_as_shown(figure);  // adjustText measures the labels
        repel_labels(ax, texts, xs, ys);
    }
    // Entries come from the labels of the two scatter calls; the cut-off lines have none and stay
    // out of the legend.
    ax.attr("legend")();
    cm::draw_text_as_shown(figure);  // every text is set
    plt.attr("tight_layout")();
    plt.attr("show")();
    return py::none();
}

}  // namespace

void init_volcano(py::module_& m) {
    using cm::arg;
    // The default fold-change cut-off is 1.0 here but 0.5 in comparison_params, so a gene at 0.7
    // can pass there and still be drawn as not significant here unless the caller passes the same
    // value.
    cm::def(m, "plot_volcano",
            {arg("df_deg"), arg("logFC_col", py::str("logFC")), arg("pval_col", py::str("pval_adj")),
             arg("gene_col", py::none()), arg("pval_cutoff", py::float_(0.05)),
             arg("logFC_cutoff", py::float_(1.0)), arg("top_n_labels", py::int_(20)),
             arg("figsize", py::make_tuple(8, 7)), arg("xlim", py::none()), arg("ylim", py::none()),
             arg("title", py::str("Volcano plot (no label overlap)"))},
            plot_volcano,
            R"(Draw a volcano plot of a DEG table into the notebook.

Parameters
----------
df_deg : pandas.DataFrame
    One row per gene; not modified.
logFC_col : str
    Fold-change column (``"log2_FC"`` for tables from ``simple_DEG``).
pval_col : str
    P-value column; values are clipped at 1e-300 for the y axis.
gene_col : str or None
    Column of gene labels; None labels by the row index.
pval_cutoff : float
    A gene is significant when its p-value is below this value...
logFC_cutoff : float
    ...and its absolute fold change is at least this value.
top_n_labels : int
    Label at most this many significant genes, smallest p-value first.
figsize : tuple
    Figure size in inches.
xlim, ylim : tuple or None
    Axis ranges.
title : str
    Axes title.

Returns
-------
None
    The figure is shown with ``plt.show()``; labels are moved apart by
    adjustText when it is installed.
)");
}

}  // namespace tulvek::deg
