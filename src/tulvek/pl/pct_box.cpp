// Box plots of per-sample values by group, one panel per feature, with the
// significance of the group differences marked above the boxes.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common.hpp"
#include "pl.hpp"

namespace tulvek::pl {

namespace cm = tulvek::common;

namespace {

// More brackets than this in one panel hide the "ns" ones, or the panel is unreadable.
constexpr py::ssize_t kMaxBracketsShownAll = 6;

// The keyword arguments of one call, converted once in plot_pct_box_impl and then passed by const
// reference to the panel and bracket code. The numbers and flags have no default values here, so a
// new field must be assigned there before anything reads it.
struct BoxStyle {
    py::object figsize, dpi, group_order, rename, title;
    std::string ylabel, xtick_ha, annot_fmt;
    py::object annot_ref, cmap;
    double title_y_pos, title_fs, label_fs, tick_fs, xtick_rot, annot_fs, wspace, hspace, marker_size;
    py::ssize_t ncols;
    bool strip, show;
};

// One comparison to mark: the x positions of its two boxes and its adjusted p-value. x1 may lie to
// the right of x2, which is why widths are taken with fabs.
struct Bracket {
    double x1, x2, p;
};

// Marks one panel's comparisons. `marks` holds the rows of this feature alone, `positions` maps a
// group label to the x of its box, and `low` and `high` are the range of the drawn values, from
// which all spacing is derived so that it looks alike at any scale.
void draw_brackets(py::handle ax, py::handle marks, py::handle positions, double low, double high,
                   const BoxStyle& st, bool hide_ns) {
    std::vector<Bracket> brackets;
    for (py::handle row : marks.attr("to_dict")("records")) {
        const double p = as_double(row["pval_adj"]);
        // NaN is the one value unequal to itself, so a comparison without a p-value gets no
        // bracket. With hide_ns, a p of exactly 0.05 is still marked.
        if (!(p == p) || (hide_ns && p > 0.05)) continue;
        brackets.push_back({as_double(positions[row["group1"]]), as_double(positions[row["group2"]]), p});
    }
    // Short brackets first, so that wider ones stack above them.
    std::stable_sort(brackets.begin(), brackets.end(), [](const Bracket& l, const Bracket& r) {
        return std::fabs(l.x2 - l.x1) < std::fabs(r.x2 - r.x1);
    });
    // The span must be above zero, or all brackets would lie on top of each other. When every
    // value is equal, the size of that value stands in: all 5 gives a span of 5. When they are all
    // 0, it is 1.
    const double span = high > low ? high - low : (std::fabs(high) > 0 ? std::fabs(high) : 1.0);
    const double tip = 0.02 * span;
    // For values from 0 to 10 the first bracket starts at 10.8 with legs of 0.2, the second at
    // 12.3, and with those two the axis ends at 14.
    double y = high + 0.08 * span;
    for (const Bracket& b : brackets) {
        // Four points make the shape: up the left leg, across, and down the right leg.
        ax.attr("plot")(py::make_tuple(b.x1, b.x1, b.x2, b.x2), py::make_tuple(y, y + tip, y + tip, y),
                        py::arg("color") = "black", py::arg("linewidth") = 1.0);
        ax.attr("text")((b.x1 + b.x2) / 2.0, y + tip, p_mark(b.p, st.annot_fmt), py::arg("ha") = "center",
                        py::arg("va") = "bottom", py::arg("fontsize") = st.annot_fs);
        // The step is much larger than the leg, which leaves room for the text above one bracket
        // before the next begins.
        y += 0.15 * span;
    }
    // Only the upper limit is set; the lower one stays as matplotlib chose it. Since y has already
    // moved past the last bracket, its text has room too. If every comparison was skipped, the top
    // is a tenth of the span above the highest value.
    ax.attr("set_ylim")(py::arg("top") = y + 0.02 * span);
}

// Draws one feature: boxes, then points, then axis texts, and the brackets last. `groups` must
// match the rows of `values`, since it selects them by mask, and `colors` is read by the index of
// the level, so a group looks the same in every panel. `index` is the panel's number in the
// figure.
void draw_panel(py::handle ax, py::handle values, py::handle groups, py::handle feature, py::list levels,
                py::list colors, py::handle marks, py::ssize_t index, const BoxStyle& st, bool hide_ns) {
    py::object np = py::module_::import("numpy");
    py::object column = values[feature];
    py::list data, positions_list, ticks;
    py::dict positions;
    // A box stands at its level's index plus one. That x is kept both as a list for matplotlib and
    // as a dict by label, through which draw_brackets finds the boxes. A group without values
    // keeps its slot and is labelled n=0.
    for (size_t i = 0; i < py::len(levels); ++i) {
        // Missing values are dropped first, so the n under a box counts the values drawn and not
        // the samples of the group.
        py::object v = column[cm::eq(groups, levels[i])].attr("dropna")().attr("to_numpy")();
        data.append(v);
        positions_list.append(py::int_(i + 1));
        positions[levels[i]] = py::int_(i + 1);
        ticks.append(py::str("{}\n(n={})").attr("format")(levels[i], py::len(v)));
    }
    py::dict median, box, whisker;
    median["color"] = "black";
    median["linewidth"] = 1.3;
    box["linewidth"] = 0.9;
    whisker["linewidth"] = 0.9;
    // Outliers are drawn by the box plot only when the points are off; otherwise they would appear
    // twice.
    py::object bp = ax.attr("boxplot")(data, py::arg("positions") = positions_list, py::arg("widths") = 0.6,
                                       py::arg("patch_artist") = true, py::arg("showfliers") = !st.strip,
                                       py::arg("medianprops") = median, py::arg("boxprops") = box,
                                       py::arg("whiskerprops") = whisker, py::arg("capprops") = whisker);
    py::list boxes = bp["boxes"];
    for (size_t i = 0; i < py::len(boxes); ++i) {
        boxes[i].attr("set_facecolor")(colors[i]);
        boxes[i].attr("set_alpha")(0.55);
    }
    if (st.strip) {
        // Seeding with the panel number makes the sideways scatter the same on each redraw, while
        // panels differ from one another.
        py::object rng = np.attr("random").attr("default_rng")(index);
        for (size_t i = 0; i < py::len(data); ++i) {
            const py::ssize_t n = py::len(data[i]);
            // Skipping leaves `i` in step with the levels, so later groups keep their own x and
            // colour.
            if (n == 0) continue;
            // The points of the second group fall between 1.88 and 2.12, well inside its box,
            // which reaches from 1.7 to 2.3.
            py::object x = rng.attr("uniform")(-0.12, 0.12, n) + py::float_(static_cast<double>(i + 1));
            ax.attr("plot")(x, data[i], "o", py::arg("markersize") = st.marker_size,
                            py::arg("markerfacecolor") = colors[i], py::arg("markeredgecolor") = "black",
                            py::arg("markeredgewidth") = 0.5, py::arg("zorder") = 3);
        }
    }
    // This comes after boxplot, which sets ticks and labels of its own that are replaced here.
    ax.attr("set_xticks")(positions_list);
    ax.attr("set_xticklabels")(ticks, py::arg("rotation") = st.xtick_rot, py::arg("ha") = st.xtick_ha,
                               py::arg("fontsize") = st.tick_fs);
    ax.attr("tick_params")(py::arg("axis") = "y", py::arg("labelsize") = st.tick_fs);
    // Three groups give 0.4 to 3.6, which leaves 0.3 free beyond the edge of each outer box.
    ax.attr("set_xlim")(0.4, static_cast<double>(py::len(levels)) + 0.6);
    ax.attr("set_title")(wrap_label(short_cell_label(feature, st.rename), 28), py::arg("fontsize") = st.label_fs);
    // With ncols 3 these are the panels 0, 3 and 6. The grid may have fewer columns than ncols,
    // but then there is a single row and only panel 0 matches.
    if (cm::floor_mod(index, st.ncols) == 0) ax.attr("set_ylabel")(st.ylabel, py::arg("fontsize") = st.label_fs);

    // The range covers the whole column and not one group, so that the brackets start above the
    // highest value of the panel. A column without values, or without tested comparisons, gets no
    // brackets and keeps matplotlib's own limits.
    py::object finite = column.attr("dropna")();
    py::object own = marks[cm::eq(marks["feature"], feature)];
    if (py::len(finite) > 0 && py::len(own) > 0)
        draw_brackets(ax, own, positions, as_double(finite.attr("min")()), as_double(finite.attr("max")()), st,
                      hide_ns);
}

// Checks and converts the arguments, tests all features in one call, and then draws panel by
// panel, each picking its own rows from the shared table of marks. Everything up to the tests runs
// before the figure exists, so bad input raises without one.
py::object plot_pct_box_impl(const cm::Args& a) {
    py::object pd = py::module_::import("pandas");
    require_frame(a["df"], "df");
    py::object df = a["df"];
    if (py::len(df.attr("columns")) == 0) throw py::value_error("df has no feature columns to draw");
    if (py::len(df) == 0) throw py::value_error("df has no rows (samples)");

    cm::check_drawing_sizes(a, {{"title_fs", cm::DrawingSize::Points}, {"label_fs", cm::DrawingSize::Points},
                                {"tick_fs", cm::DrawingSize::Points}, {"annot_fs", cm::DrawingSize::Points},
                                {"stripplot_ms", cm::DrawingSize::Points}});
    BoxStyle st;
    st.figsize = a["figsize"];
    st.dpi = a["dpi"];
    st.group_order = a["group_order"];
    st.rename = a["rename_cells"];
    st.title = a["title"];
    st.ylabel = cm::shown_text(a["ylabel"]);
    st.xtick_ha = py::str(a["xtick_ha"]);
    st.annot_fmt = py::str(a["annot_fmt"]);
    // p_mark and test_statement both get this text, so an unknown format is refused before either
    // is called.
    if (st.annot_fmt != "simple" && st.annot_fmt != "star")
        throw py::value_error("annot_fmt must be 'simple' or 'star', got '" + st.annot_fmt + "'");
    st.annot_ref = a["annot_ref"];
    st.cmap = a["cmap"];
    st.title_y_pos = as_double(a["title_y_pos"]);
    st.title_fs = as_double(a["title_fs"]);
    st.label_fs = as_double(a["label_fs"]);
    st.tick_fs = as_double(a["tick_fs"]);
    st.xtick_rot = as_double(a["xtick_rot"]);
    st.annot_fs = as_double(a["annot_fs"]);
    // The conversion accepts any sequence, a list for example, so the length has to be checked
    // separately.
    py::tuple spacing(a["ws_hs"]);
    if (py::len(spacing) != 2) throw py::value_error("ws_hs must be a pair (wspace, hspace)");
    st.wspace = as_double(spacing[0]);
    st.hspace = as_double(spacing[1]);
    st.marker_size = as_double(a["stripplot_ms"]);
    st.ncols = cm::index_value(a["ncols"]);
    // The column count of the grid comes from this value and serves as a divisor, so it must not
    // be zero.
    if (st.ncols < 1) throw py::value_error("ncols must be at least 1");
    st.strip = cm::truthy(a["stripplot"]);
    st.show = cm::truthy(a["show"]);

    py::object groups = aligned_groups(df, a["groups"]);
    // Each column is converted on its own: text that reads as a number becomes one, and other text
    // raises. The result is a new table, so the caller's stays as it was.
    py::object values = df.attr("apply")(pd.attr("to_numeric")).attr("astype")("float64");
    py::list levels = ordered_levels(groups, st.group_order);
    if (py::len(levels) == 0) throw py::value_error("groups: no group label to draw");
    py::object marks = welch_marks(values, groups, levels, st.annot_ref);
    // The table has its rows for all features together, so dividing by their number gives the
    // comparisons per panel: 30 rows for 5 features are 6 each, which is still within the limit,
    // while 50 rows are 10 each and hide the "ns" brackets.
    const py::ssize_t pairs = cm::floor_div(static_cast<py::ssize_t>(py::len(marks)),
                                               std::max<py::ssize_t>(1, py::len(values.attr("columns"))));
    const bool hide_ns = pairs > kMaxBracketsShownAll;

    py::list features = values.attr("columns").attr("tolist")();
    const py::ssize_t n = py::len(features);
    // Seven features with ncols 3 make three rows of three, and two features make one row of two.
    // n is at least 1, because a table without columns was refused above.
    const py::ssize_t nc = std::min<py::ssize_t>(st.ncols, n);
    const py::ssize_t nr = cm::ceil_div(n, nc);
    py::tuple size(st.figsize);
    // figsize is the size of one panel, so the default 3.5 by 3.5 on a grid of three by three
    // gives 10.5 by 10.5 inches.
    FigureScope scope(py::make_tuple(as_double(size[0]) * static_cast<double>(nc),
                                     as_double(size[1]) * static_cast<double>(nr)),
                      st.dpi);
    const py::object& fig = scope.fig();
    py::list axes = panel_grid(fig, nr, nc, st.wspace, st.hspace);
    py::list colors = palette(st.cmap, py::len(levels), "tab10");
    for (py::ssize_t k = 0; k < n; ++k)
        draw_panel(axes[k], values, groups, features[k], levels, colors, marks, k, st, hide_ns);
    // The grid is full even when the features do not fill it; the leftover axes of the last row
    // would otherwise show as empty frames.
    for (py::ssize_t k = n; k < nr * nc; ++k) axes[k].attr("set_axis_off")();
    // A title_y_pos of 1.05 over two rows of panels becomes 1.025 in figure fractions.
    if (!st.title.is_none())
        // title_y_pos counts in panel heights above the top of the panels.
        figure_title(fig, st.title, 1.0 + (st.title_y_pos - 1.0) / static_cast<double>(nr), py::float_(st.title_fs));
    std::string note = test_statement(marks, st.annot_ref, st.annot_fmt);
    if (hide_ns) note += "\nonly significant pairs are marked";
    // The note goes below what is already drawn, so it is added last. Its size follows the marks,
    // 8 for the default 10, but never falls below 7.
    add_footnote(fig, note, std::max(7.0, st.annot_fs * 0.8));
    return scope.png(st.show);
}

}  // namespace

void init_pct_box(py::module_& m) {
    using cm::arg;
    using cm::Check;
    using cm::kwarg;
    // plot_pct_box_impl looks its arguments up by these names, so a keyword must be renamed in
    // both places.
    cm::def(m, "plot_pct_box",
            {arg("df"), arg("groups"), kwarg("ylabel", py::str("Value"), Check::Str),
             kwarg("ncols", py::int_(3), Check::Int), kwarg("figsize", py::make_tuple(3.5, 3.5)),
             kwarg("dpi", py::int_(100), Check::Int), kwarg("group_order", py::none()),
             kwarg("rename_cells", py::none()), kwarg("title", py::none()),
             kwarg("title_y_pos", py::float_(1.05), Check::Float), kwarg("title_fs", py::int_(12), Check::Float),
             kwarg("label_fs", py::int_(11), Check::Float), kwarg("tick_fs", py::int_(10), Check::Float),
             kwarg("xtick_rot", py::int_(15), Check::Float), kwarg("xtick_ha", py::str("center"), Check::Str),
             kwarg("annot_ref", py::none()), kwarg("annot_fmt", py::str("simple"), Check::Str),
             kwarg("annot_fs", py::int_(10), Check::Float), kwarg("ws_hs", py::make_tuple(0.3, 0.3)),
             kwarg("stripplot", py::bool_(true), Check::Bool),
             kwarg("stripplot_ms", py::int_(5), Check::Float), kwarg("cmap", py::str("tab10")),
             kwarg("show", py::bool_(false), Check::Bool)},
            plot_pct_box_impl,
            "Box plots of per-sample values by group, one panel per feature, with significance marks.\n\n"
            "Called by the significance box engine (gene-expression, interaction-mean and\n"
            "cell-type-proportion box tools) as ``plot_pct_box(df[selected], groups,\n"
            "ylabel=..., ncols=style.ncols, figsize=style.figsize, dpi=style.dpi,\n"
            "group_order=style.group_order, rename_cells=get_abbreviations_uni(),\n"
            "title=style.title, title_y_pos=..., title_fs=..., label_fs=..., tick_fs=...,\n"
            "xtick_rot=..., xtick_ha=..., annot_ref=..., annot_fmt=..., annot_fs=...,\n"
            "ws_hs=(style.wspace, style.hspace), stripplot=..., stripplot_ms=...,\n"
            "cmap=style.cmap, show=bool(show))``; the engine stores the result unchanged as\n"
            "``img_base64`` and ``images``.\n\n"
            "The marks are computed here: a two-sided Welch t-test between the groups'\n"
            "per-sample values (against ``annot_ref`` when it is one of the groups, else all\n"
            "pairs), Benjamini-Hochberg adjusted within a panel when it holds more than one\n"
            "comparison (see ``_welch_marks``); the figure states test and correction.\n\n"
            "Parameters\n----------\n"
            "df : DataFrame\n    Samples x features; every column is drawn, in order. Not modified.\n"
            "groups : Series or sequence\n    Group label per sample (a Series aligns by index).\n"
            "ylabel : str\n    y-axis label of the first panel of each row.\n"
            "ncols : int\n    Panels per row.\n"
            "figsize : (float, float)\n    Size of one panel in inches.\n"
            "dpi : int\n    Resolution.\n"
            "group_order : sequence or None\n    Groups drawn first, in this order; the others follow sorted.\n"
            "rename_cells : dict or None\n    Full cell-type name -> short label for panel titles.\n"
            "title, title_y_pos, title_fs\n    Figure title, its height (1.0: just above the panels and their titles;\n"
            "    each 1.0 more is one panel height) and its size.\n"
            "label_fs, tick_fs, xtick_rot, xtick_ha\n    Text sizes and x tick label rotation/alignment.\n"
            "annot_ref : str or None\n    Reference group for the comparisons.\n"
            "annot_fmt : {'simple', 'star'}\n    'simple' writes the p-value, 'star' the ns/*/**/***/**** ladder.\n"
            "annot_fs : float\n    Size of the marks.\n"
            "ws_hs : (float, float)\n    wspace and hspace between panels.\n"
            "stripplot, stripplot_ms\n    Draw every sample as a point, and its size.\n"
            "cmap : str or sequence\n    Colours of the groups.\n"
            "show : bool\n    Also display the figure in the notebook.\n\n"
            "Returns\n-------\n"
            "str\n    Base64 PNG text (no data-URL prefix).\n");
}

}  // namespace tulvek::pl
