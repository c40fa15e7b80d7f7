// Cell-type composition per sample: the count and percentage tables, and their
// stacked bars grouped by the samples' condition.
#include <algorithm>
#include <string>

#include "common.hpp"
#include "pl.hpp"

namespace tulvek::pl {

namespace cm = tulvek::common;

namespace {

// With more groups than this the panels go on in a further row, and the figure grows by one
// figsize height for each.
constexpr py::ssize_t kGroupsPerRow = 4;
constexpr const char* kUngrouped = "all";     // the one panel of a table without groups
constexpr const char* kNoGroup = "no group";  // the panel of samples without a group

// Each sample's group: obs 'condition', else uns 'lut_sample_to_cond', else "all".
py::object sample_group_labels(py::handle adata, py::handle samples, py::handle sample_col) {
    py::object pd = py::module_::import("pandas");
    // All three ways out of this function return a Series on this index, so its rows match the
    // count table's one to one and the caller can reorder both by the same positions.
    py::object index = pd.attr("Index")(samples);
    // The column alone decides: once obs has it, the lookup table in uns is not consulted, even
    // for samples the column leaves without a label.
    if (adata.attr("obs").attr("columns").contains("condition")) {
        py::dict map = sample_groups(adata, py::str("condition"), sample_col);
        // Reindexing puts the groups in the order of the table and gives a sample without an entry
        // a missing value instead of an error.
        return pd.attr("Series")(map).attr("reindex")(index);
    }
    py::object lut = adata.attr("uns").attr("get")("lut_sample_to_cond");
    // Anything but a dict, None for an absent entry included, falls through to the single group
    // "all".
    if (py::isinstance<py::dict>(lut))
        return pd.attr("Series")(lut, py::arg("dtype") = "object").attr("reindex")(index);
    return pd.attr("Series")(kUngrouped, py::arg("index") = index, py::arg("dtype") = "object");
}

// Cells per (sample, category) pair that occurs: samples x categories, labels as
// Python objects sorted the way pandas' groupby sorts them. Only the pairs that
// occur are grouped, so that no label is made a Python object per cell.
py::object count_table(py::handle obs, py::handle sample_col, py::handle category_col) {
    py::object np = py::module_::import("numpy");
    py::object pd = py::module_::import("pandas");
    const LabelPairs pairs = label_pairs(obs, sample_col, category_col);
    const PairTally tally = tally_pairs(pairs, false);
    // This must be the n_second by which label_pairs multiplied, or the codes split wrongly. With
    // 3 categories, code 7 is sample 2 and category 1, as 7 = 2 * 3 + 1. The lower bound of 1
    // avoids dividing by zero when no row holds both labels.
    const py::ssize_t width = std::max<py::ssize_t>(pairs.n_second, 1);
    py::list keys;
    keys.append(pd.attr("Series")(pairs.first_labels[np.attr("floor_divide")(tally.codes, width)],
                                  py::arg("dtype") = "object", py::arg("name") = sample_col));
    keys.append(pd.attr("Series")(pairs.second_labels[np.attr("remainder")(tally.codes, width)],
                                  py::arg("dtype") = "object", py::arg("name") = category_col));
    // Each code occurs once in the tally, so the sum merely carries its count over; the grouping
    // is there to sort the labels and to build the two-level index that unstack needs.
    py::object counts = pd.attr("Series")(tally.counts).attr("groupby")(keys).attr("sum")();
    // A pair that never occurs gets 0. Left missing, it would turn the column into floats and
    // could not be converted to int64.
    return counts.attr("unstack")(py::arg("fill_value") = 0).attr("astype")("int64");
}

// Counts first, then orders the columns, then the rows, and only then derives the percentages, so
// that both tables come back with the same samples and categories in the same order. The second
// one has "Group" as an extra column in front.
py::object population_impl(const cm::Args& a) {
    py::object pd = py::module_::import("pandas");
    py::object adata = a["adata"];
    py::object obs = adata.attr("obs");
    py::object category_col = a["category_col"], sample_col = a["sample_col"];
    // Both columns are looked up before any counting, so the error names the one that is absent.
    for (py::handle column : {category_col, sample_col})
        if (!obs.attr("columns").contains(column))
            throw py::key_error("adata.obs has no column '" + str_of(column) + "'");

    // With one column for both, every sample would consist wholly of its own category, and each
    // share would be 100 or 0.
    if (cm::truthy(cm::eq(category_col, sample_col)))
        throw py::value_error("category_col and sample_col name the same obs column '" + str_of(sample_col) +
                              "'; the categories must come from another column than the samples");
    py::object counts = count_table(obs, sample_col, category_col);

    // Requested categories first, the others by their overall count, largest first.
    py::list order;
    py::object present = counts.attr("columns");
    // A requested name that has no cells is passed over without an error, and one given twice is
    // taken once.
    if (!a["sort_by"].is_none())
        for (py::handle name : to_list(a["sort_by"]))
            if (present.contains(name) && !order.contains(name)) order.append(name);
    // The stable sort keeps categories with equal totals in table order: totals of A 5, B 9 and C
    // 5 give B, A, C, and with C requested first the result is C, B, A.
    py::object totals =
        counts.attr("sum")().attr("sort_values")(py::arg("ascending") = false, py::arg("kind") = "stable");
    for (py::handle name : totals.attr("index"))
        if (!order.contains(name)) order.append(name);
    // `order` holds each column exactly once by now, so this rearranges the categories and loses
    // none.
    counts = counts[order];

    // Samples by group, then by name.
    py::object groups = sample_group_labels(adata, counts.attr("index"), sample_col);
    // The groups are passed as a bare array so that this frame is numbered from 0 and does not
    // take over the sample names as its index. After sorting, its index therefore lists row
    // positions, which is what iloc needs below. Both keys are compared as text, so a group "10"
    // comes before "2".
    py::object keys = pd.attr("DataFrame")(py::dict(py::arg("g") = groups.attr("astype")("str").attr("to_numpy")(),
                                                   py::arg("s") = counts.attr("index").attr("astype")("str")));
    py::object rank =
        keys.attr("sort_values")(py::list(py::make_tuple("g", "s")), py::arg("kind") = "stable").attr("index");
    // Groups and counts must be moved by the same positions, because the two are joined by
    // position further down.
    counts = counts.attr("iloc")[rank];
    groups = groups.attr("iloc")[rank];
    // Done before the percentages are computed, since they inherit these columns. An object index
    // can take the text "Group" beside labels of any type.
    counts.attr("columns") = pd.attr("Index")(to_list(counts.attr("columns")), py::arg("dtype") = "object");
    counts.attr("columns").attr("name") = py::none();
    counts.attr("index").attr("name") = sample_col;

    // Every row is divided by its own sum: 30 and 10 cells become 75 and 25. The sum is not zero,
    // because a sample has a row only if at least one of its cells was counted.
    py::object percent =
        counts.attr("div")(counts.attr("sum")(py::arg("axis") = 1), py::arg("axis") = 0) * py::float_(100.0);
    // Inserted by position, as both sides are already in the same order. pandas raises ValueError
    // here if a category is itself called "Group".
    percent.attr("insert")(0, "Group", groups.attr("to_numpy")());
    return py::make_tuple(counts, percent);
}

constexpr double kBarEdgeWidth = 0.3;     // points, white line between stacked bars
constexpr py::ssize_t kPaletteTab10 = 10;  // categories up to which tab10 colours them, then tab20
constexpr py::ssize_t kPaletteTab20 = 20;  // categories up to which tab20 does, then a spectrum
constexpr double kPopulationNoteFs = 8.0;

// The categories to stack: those named in sort_by first, then the others as the
// table orders them; `key` is the first of sort_by, by which samples are ordered.
struct Categories {
    // In drawing order, so the first name is the bottom of the stack.
    py::list names;
    // Stays None when sort_by is empty or its first name is not a column; the samples then keep
    // the order of the table.
    py::object key = py::none();
};

// Works on the numeric columns only, so a text column named in sort_by is passed over, and a name
// given twice is stacked once.
Categories stacked_categories(py::handle numeric, py::handle sort_by_arg) {
    Categories out;
    py::list sort_by = sort_by_arg.is_none() ? py::list() : to_list(sort_by_arg);
    py::object columns = numeric.attr("columns");
    for (py::handle name : sort_by)
        if (columns.contains(name) && !out.names.contains(name)) out.names.append(name);
    for (py::handle name : columns)
        if (!out.names.contains(name)) out.names.append(name);
    // Only the first entry counts, even if it is absent: for sort_by of X and B without a column
    // X, B is still stacked first, but the samples are not reordered by it.
    if (py::len(sort_by) && columns.contains(sort_by[0])) out.key = sort_by[0];
    return out;
}

// The map names passed here are fallbacks, so a caller's own cmap is used at any number of
// categories. Without one, 8 categories take tab10, 12 take tab20 and 25 take the spectrum.
py::list category_colors(py::handle cmap, py::ssize_t n) {
    py::list colors = palette(cmap, n, n <= kPaletteTab10 ? "tab10" : "tab20");
    // The borrowed reference gives both branches of the choice the same type and leaves the
    // caller's object owned by the caller.
    if (n > kPaletteTab20)
        colors = palette(cmap.is_none() ? py::object(py::str("nipy_spectral"))
                                        : py::reinterpret_borrow<py::object>(cmap),
                         n, "nipy_spectral");
    return colors;
}

// Panels of at most kGroupsPerRow groups a row. Panel widths follow the number of
// samples of each group; a shorter last row is padded, so that a bar is equally
// wide in every row. Returns each row's sub-grid.
py::list panel_rows(py::handle fig, py::list counts_per_group, py::ssize_t per_row, py::ssize_t n_rows) {
    const py::ssize_t n_groups = static_cast<py::ssize_t>(py::len(counts_per_group));
    // Samples in one row of panels; the upper bound is clipped, because the last row may hold
    // fewer than per_row groups.
    auto row_total = [&](py::ssize_t row) {
        long total = 0;
        for (py::ssize_t k = row * per_row; k < std::min(n_groups, (row + 1) * per_row); ++k)
            total += py::cast<long>(counts_per_group[k]);
        return total;
    };
    long widest = 0;
    for (py::ssize_t row = 0; row < n_rows; ++row) widest = std::max(widest, row_total(row));
    py::object grid = fig.attr("add_gridspec")(n_rows, 1);
    py::list rows;
    for (py::ssize_t row = 0; row < n_rows; ++row) {
        py::list ratios;
        for (py::ssize_t k = row * per_row; k < std::min(n_groups, (row + 1) * per_row); ++k)
            ratios.append(counts_per_group[k]);
        const long total = row_total(row);
        // Groups of 3, 5, 2, 6 and 4 samples at four a row give rows of 16 and 4. The second row
        // gets an extra column of 12, so its panel takes about a quarter of the width and its bars
        // match those above. No axes are ever placed in that column, as grouped_impl adds one
        // panel per group.
        if (total < widest) ratios.append(py::int_(widest - total));
        rows.append(grid[py::make_tuple(row, 0)].attr("subgridspec")(1, py::len(ratios),
                                                                     py::arg("width_ratios") = ratios));
    }
    return rows;
}

// One group's samples as stacked bars; returns the bars' handles, one per category.
py::list draw_group_bars(py::handle ax, py::handle block, const Categories& categories, py::list colors,
                         double bar_width) {
    // The samples stand at x = 0, 1, 2 and so on, and `bottom` holds the height each bar has
    // reached so far. Categories are stacked in the order of their names, with colours taken by
    // the same index.
    py::object np = py::module_::import("numpy");
    py::object x = np.attr("arange")(py::len(block));
    py::object bottom = np.attr("zeros")(py::len(block));
    py::list handles;
    for (size_t c = 0; c < py::len(categories.names); ++c) {
        // A missing share counts as zero. Left as NaN, it would pass into `bottom` and spoil every
        // segment above it in that sample.
        py::object values = block[categories.names[c]].attr("fillna")(0.0).attr("to_numpy")();
        handles.append(ax.attr("bar")(x, values, bar_width, py::arg("bottom") = bottom, py::arg("color") = colors[c],
                                      py::arg("edgecolor") = "white", py::arg("linewidth") = kBarEdgeWidth,
                                      py::arg("label") = py::str(categories.names[c])));
        // This makes a new array and does not change the one already handed to matplotlib.
        bottom = bottom + values;
    }
    // Fixes one tick per sample; label_group_panel then sets exactly as many tick labels, so it
    // has to run after this.
    ax.attr("set_xticks")(x);
    return handles;
}

// Sample names under the bars, the group's name over them, percent on the first panel of a row.
void label_group_panel(py::handle ax, py::handle block, py::handle level, bool first_in_row, const cm::Args& a) {
    // The names come from the block after it was sorted, so they follow the order of its bars.
    ax.attr("set_xticklabels")(block.attr("index").attr("astype")("str").attr("tolist")(),
                               py::arg("rotation") = a["xtick_rot"], py::arg("ha") = a["xtick_ha"],
                               py::arg("fontsize") = a["tick_fs"]);
    ax.attr("tick_params")(py::arg("axis") = "y", py::arg("labelsize") = a["tick_fs"]);
    // The scale is fixed and not fitted to the data, so that panels can be compared and the later
    // ones can go without numbers.
    ax.attr("set_ylim")(0, 100);
    // Five samples give -0.6 to 4.6, the same margin beyond the first and the last bar centre.
    ax.attr("set_xlim")(-0.6, static_cast<double>(py::len(block)) - 0.4);
    ax.attr("set_title")(level, py::arg("fontsize") = a["label_fs"]);
    // Only the first panel of a row shows the percentages; the others share its scale, and their
    // labels are removed to save width.
    if (first_in_row)
        ax.attr("set_ylabel")("Cells (%)", py::arg("fontsize") = a["label_fs"]);
    else
        ax.attr("set_yticklabels")(py::list());
}

// One legend for all panels, top of the stack first.
void add_category_legend(py::handle ax, py::list handles, const Categories& categories, const cm::Args& a) {
    py::list labels;
    for (py::handle c : categories.names) labels.append(py::str(c));
    // Bars are stacked upwards but a legend reads downwards, so both lists are turned round
    // together to keep each label with its colour. The reversal is in place and so also affects
    // the caller's list of handles, which is not used again after this call.
    handles.attr("reverse")();
    labels.attr("reverse")();
    ax.attr("legend")(handles, labels, py::arg("loc") = a["legend_loc"],
                      py::arg("bbox_to_anchor") = a["bbox_to_anchor"], py::arg("ncol") = a["legend_ncol"],
                      py::arg("fontsize") = a["legend_fs"], py::arg("frameon") = false);
}

// Each sample's panel label (its "Group" as text) and the panels in drawing order. A
// sample without a group is drawn all the same, in a panel of its own after the
// groups; when no sample has one (conditions never annotated), the figure is the one
// of a table without a "Group" column.
struct Panels {
    py::object labels;  // Series of text, aligned with the table's rows
    py::list levels;
};

// The labels keep the index of the table, so they can serve as a mask on its rows, and the levels
// are the distinct labels in the order of the panels.
Panels sample_panels(py::handle df) {
    py::object pd = py::module_::import("pandas");
    py::object index = df.attr("index");
    Panels out;
    py::object missing = df.attr("columns").contains("Group") ? df["Group"].attr("isna")() : py::object(py::none());
    // None stands for a table without the column and must be tested first, since only a Series can
    // be asked whether all its values are missing.
    if (missing.is_none() || cm::truthy(missing.attr("all")())) {
        out.labels = pd.attr("Series")(kUngrouped, py::arg("index") = index, py::arg("dtype") = "object");
        out.levels.append(py::str(kUngrouped));
        return out;
    }
    // Converting to text may turn a missing group into an ordinary word, so the mask taken
    // beforehand decides which rows get the "no group" label.
    out.labels = df["Group"].attr("astype")("str").attr("astype")("object").attr("where")(~missing, kNoGroup);
    // Only the labelled rows are sorted into levels. The panel for the rest is appended afterwards
    // and so comes last, wherever its name would sort.
    out.levels = ordered_levels(out.labels[~missing], py::none());
    if (cm::truthy(missing.attr("any")())) out.levels.append(py::str(kNoGroup));
    return out;
}

// Splits the table into panels, picks the categories, lays out the grid, and draws one group after
// another, followed by the legend, the title and the note. The numeric columns other than "Group"
// are the categories; further text columns are ignored.
py::object grouped_impl(const cm::Args& a) {
    cm::check_drawing_sizes(a, {{"title_fs", cm::DrawingSize::Points}, {"label_fs", cm::DrawingSize::Points},
                                {"tick_fs", cm::DrawingSize::Points}, {"legend_fs", cm::DrawingSize::Points},
                                {"legend_ncol", cm::DrawingSize::Columns}});
    require_frame(a["df_pct"], "df_pct");
    py::object df = a["df_pct"];
    // "Group" labels the samples even when it is numeric (condition codes, or all NaN).
    py::object categories_only =
        df.attr("columns").contains("Group") ? df.attr("drop")(py::arg("columns") = "Group") : df;
    py::object numeric = categories_only.attr("select_dtypes")(py::arg("include") = "number");
    if (py::len(numeric.attr("columns")) == 0) throw py::value_error("df_pct has no numeric (category) column");
    if (py::len(df) == 0) throw py::value_error("df_pct has no rows (samples)");
    const Panels panels = sample_panels(df);
    const py::object& groups = panels.labels;
    const py::list& levels = panels.levels;
    const Categories categories = stacked_categories(numeric, a["sort_by"]);

    // There is at least one level, since a table without rows was refused, so per_row can serve as
    // a divisor. Six groups make two rows, four panels and then two.
    const py::ssize_t n_groups = static_cast<py::ssize_t>(py::len(levels));
    const py::ssize_t per_row = std::min(n_groups, kGroupsPerRow);
    const py::ssize_t n_rows = cm::ceil_div(n_groups, per_row);
    py::tuple size(a["figsize"]);
    const double width = as_double(size[0]), height = as_double(size[1]);
    // figsize describes one row of panels: the default 7 by 2 becomes 7 by 4 inches when there are
    // two rows.
    FigureScope scope(py::make_tuple(width, height * static_cast<double>(n_rows)), a["dpi"]);
    const py::object& fig = scope.fig();

    py::list counts_per_group;
    // Counted in the order of the levels, because panel_rows takes these numbers as the relative
    // widths of the panels.
    for (py::handle level : levels)
        counts_per_group.append(py::int_(py::cast<long>(cm::eq(groups, level).attr("sum")())));
    py::list colors = category_colors(a["cmap"], static_cast<py::ssize_t>(py::len(categories.names)));
    // The constrained layout reads these as fractions of the whole figure, so the arguments are
    // divided by the number of panels: 0.3 with four a row becomes 0.075.
    fig.attr("set_layout_engine")("constrained",
                                  py::arg("wspace") = as_double(a["wspace"]) / static_cast<double>(per_row),
                                  py::arg("hspace") = as_double(a["hspace"]) / static_cast<double>(n_rows));
    py::list rows = panel_rows(fig, counts_per_group, per_row, n_rows);
    const double bar_width = as_double(a["bar_width"]);
    py::list handles;
    // Ends up as the rightmost panel of the first row, to which the legend is anchored.
    py::object last_top_ax = py::none();
    for (py::ssize_t g = 0; g < n_groups; ++g) {
        // With four a row, group 5 lands in row 1, column 1, both counted from 0.
        const py::ssize_t row = cm::floor_div(g, per_row), col = cm::floor_mod(g, per_row);
        py::object sub = rows[row];
        py::object ax = fig.attr("add_subplot")(sub[py::make_tuple(0, col)]);
        if (row == 0) last_top_ax = ax;
        py::object block = numeric[cm::eq(groups, levels[g])];
        // Within a group the largest share of the key category comes first, and samples with equal
        // shares keep the order of the table.
        if (!categories.key.is_none())
            block = block.attr("sort_values")(categories.key, py::arg("ascending") = false, py::arg("kind") = "stable");
        // Overwritten for each group; every panel has the same categories and colours, so the
        // handles of the last one serve for the whole figure.
        handles = draw_group_bars(ax, block, categories, colors, bar_width);
        label_group_panel(ax, block, levels[g], col == 0, a);
    }
    add_category_legend(last_top_ax, handles, categories, a);
    // The height is given in rows of panels: 1.2 over two rows becomes 1.1 in figure fractions.
    if (!a["title"].is_none())
        figure_title(fig, a["title"], 1.0 + (as_double(a["title_y_pos"]) - 1.0) / static_cast<double>(n_rows),
                     a["title_fs"]);
    std::string note = "Share of each sample's cells per category";
    // The ordering is mentioned only when the samples were really sorted.
    if (!categories.key.is_none()) note += "; samples ordered by '" + str_of(categories.key) + "'";
    add_footnote(fig, note, kPopulationNoteFs);
    // png also releases the figure, so nothing may be drawn after this call.
    return scope.png(cm::truthy(a["show"]));
}

}  // namespace

void init_population(py::module_& m) {
    using cm::arg;
    using cm::Check;
    using cm::kwarg;
    // The defaults cover the box tool's short call, which passes only the data matrix and the
    // category column.
    cm::def(m, "get_population_per_sample",
            {arg("adata"), arg("category_col", Check::Str), kwarg("sort_by", py::none()),
             kwarg("sample_col", py::str("sample"), Check::Str)},
            population_impl,
            "Cell counts and percentages per sample and category.\n\n"
            "Called by the population bar tool as ``get_population_per_sample(adata_subset,\n"
            "category_col, sort_by=list(compute_cfg.sort_by), sample_col=compute_cfg.sample_col)``\n"
            "and by the proportion box tool as ``get_population_per_sample(adata_subset,\n"
            "category_col)``; the box tool hands the percentages to the significance box engine\n"
            "with ``group_col='Group'``.\n\n"
            "Parameters\n----------\n"
            "adata : AnnData\n    Data matrix (read only).\n"
            "category_col : str\n    obs column of the categories (cell types).\n"
            "sort_by : sequence of str or None\n    Categories put first among the columns, in this order.\n"
            "sample_col : str\n    obs column naming each cell's sample.\n\n"
            "Returns\n-------\n"
            "(DataFrame, DataFrame)\n"
            "    Counts (samples x categories, int) and percentages (each row sums to 100) with a\n"
            "    first column ``Group``: each sample's obs ``condition`` (else uns\n"
            "    ``lut_sample_to_cond``, else \"all\"). Rows are ordered by group, then sample;\n"
            "    categories without cells are left out.\n\n"
            "Raises\n------\n"
            "KeyError\n    A missing obs column.\n"
            "ValueError\n    A sample that carries two conditions (named in the message).\n");

    // Several of these keywords are read by label_group_panel and add_category_legend straight
    // from the arguments, so renaming one means changing those helpers as well as grouped_impl.
    cm::def(m, "plot_population_grouped",
            {arg("df_pct"), kwarg("sort_by", py::none()), kwarg("bar_width", py::float_(0.6), Check::Float),
             kwarg("title", py::none()), kwarg("title_fs", py::int_(12), Check::Float),
             kwarg("title_y_pos", py::float_(1.2), Check::Float), kwarg("label_fs", py::int_(11), Check::Float),
             kwarg("tick_fs", py::int_(10), Check::Float), kwarg("xtick_rot", py::int_(45), Check::Float),
             kwarg("xtick_ha", py::str("right"), Check::Str), kwarg("legend_fs", py::int_(9), Check::Float),
             kwarg("legend_loc", py::str("center left"), Check::Str),
             kwarg("bbox_to_anchor", py::make_tuple(1.05, 0.5)), kwarg("legend_ncol", py::int_(1), Check::Int),
             kwarg("cmap", py::none()), kwarg("figsize", py::make_tuple(7, 2)), kwarg("dpi", py::int_(100), Check::Int),
             kwarg("wspace", py::float_(0.3), Check::Float), kwarg("hspace", py::float_(0.2), Check::Float),
             kwarg("show", py::bool_(false), Check::Bool)},
            grouped_impl,
            "Stacked bars of each sample's composition, one panel per group.\n\n"
            "Called by the population bar tool as ``plot_population_grouped(df_pct,\n"
            "sort_by=sorted_by, bar_width=..., title=..., title_fs=..., title_y_pos=...,\n"
            "label_fs=..., tick_fs=..., xtick_rot=..., xtick_ha=..., legend_fs=...,\n"
            "legend_loc=..., bbox_to_anchor=..., legend_ncol=..., cmap=..., figsize=...,\n"
            "dpi=..., wspace=..., hspace=..., show=bool(show))``; the result goes unchanged into\n"
            "``img_base64``.\n\n"
            "Parameters\n----------\n"
            "df_pct : DataFrame\n"
            "    Samples x categories (percentages), optionally with a ``Group`` column; not modified.\n"
            "    One panel per group; samples without a group get a last panel \"no group\", and a\n"
            "    table where no sample has one is drawn as one without the column (panel \"all\").\n"
            "sort_by : sequence of str or None\n"
            "    Categories stacked first; within a group, samples are ordered by the first one\n"
            "    (largest share first).\n"
            "figsize : (float, float)\n    Size of one row of panels (at most 4 groups per row).\n"
            "wspace, hspace\n    Space between panels and between rows.\n"
            "cmap : str, sequence or None\n    Colours of the categories (None: tab10/tab20).\n"
            "title_y_pos : float\n    Title height (1.0 just above the panels; each 1.0 more is one row height).\n"
            "Other keywords set bar width, texts and the legend (matplotlib's legend keywords).\n\n"
            "Returns\n-------\n"
            "str\n    Base64 PNG text (no data-URL prefix).\n");
}

}  // namespace tulvek::pl
