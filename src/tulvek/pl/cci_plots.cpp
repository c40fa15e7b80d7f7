// Cell-cell interactions: per-sample interaction means for the box tool, and the
// interaction dot plot of one or several CellPhoneDB tables.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "common.hpp"
#include "pl.hpp"

namespace tulvek::pl {

namespace cm = tulvek::common;

namespace {

// A partner's gene text matches a gene when it equals it or is one member of a
// "+"-joined complex: ITGB1 matches ITGA4+ITGB1, not ITGB1BP1.
py::str gene_pattern(py::list genes) {
    // Each gene is escaped by itself, so a dot or bracket in its name is matched literally while
    // the "|" put between genes stays an alternation. TP53 and ITGB1 give
    // (?:^|\+)(?:TP53|ITGB1)(?:\+|$). An empty list would still match an empty text, so both users
    // of gene_hits test the length first.
    py::object escape = py::module_::import("re").attr("escape");
    py::list parts;
    for (py::handle gene : genes) parts.append(escape(py::str(gene)));
    return py::str("(?:^|\\+)(?:" + str_of(py::str("|").attr("join")(parts)) + ")(?:\\+|$)");
}

// Gives one boolean per row, true when either partner matches. Both gene columns must exist:
// cci_means_impl demands them beforehand, and select_interactions skips the call when one is
// absent.
py::object gene_hits(py::handle table, py::list genes) {
    py::str pattern = gene_pattern(genes);
    // Missing genes become "" before the text cast, otherwise they could turn into the word "nan"
    // and match a gene of that name. The object cast comes first because a categorical column
    // refuses a fill value outside its categories.
    auto hit = [&](const char* column) {
        return table[column].attr("astype")("object").attr("where")(table[column].attr("notna")(), "")
            .attr("astype")("str").attr("str").attr("contains")(pattern, py::arg("regex") = true);
    };
    return hit("gene_A") | hit("gene_B");
}

// Collects every absent column before raising, so one KeyError names them all.
void require_columns(py::handle table, py::list columns, const std::string& what) {
    py::list missing;
    for (py::handle column : columns)
        if (!table.attr("columns").contains(column)) missing.append(column);
    if (py::len(missing)) throw py::key_error(what + " lacks the column(s) " + str_of(missing));
}

// Returns a fresh Python list on each call, so a caller may extend the result, as cci_means_impl
// does with its needed columns.
py::list names(std::initializer_list<const char*> items) {
    py::list out;
    for (const char* item : items) out.append(item);
    return out;
}

// None gives an empty list, which the callers read as "no filter". A lone string is wrapped, so
// "CD4" stays one name and is not taken for three letters.
py::list nonempty_list(py::handle value) {
    if (value.is_none()) return py::list();
    if (py::isinstance<py::str>(value)) {
        py::list one;
        one.append(value);
        return one;
    }
    return to_list(value);
}

// Stacks the tables of the samples present, picks the interaction ids, then pivots to samples x
// ids and puts the group in front. The filters only choose ids: an interaction with p 0.01 in one
// sample and 0.4 in another passes a 0.05 cut-off and keeps its mean from both.
py::object cci_means_impl(const cm::Args& a) {
    py::object pd = py::module_::import("pandas");
    py::object adata = a["adata"];
    py::object store = adata.attr("uns").attr("get")("CCI_sample");
    // An absent store comes back from get as None and fails this same test.
    if (!py::isinstance<py::dict>(store))
        throw py::key_error("adata.uns['CCI_sample'] not found: per-sample interaction results (sample -> table) "
                            "are needed");
    py::object obs = adata.attr("obs");
    py::list keys;
    // Sample names are compared as text, so a store key 1 meets an obs value "1". Without an obs
    // column "sample" there is nothing to compare with, and all keys of the store are kept.
    py::object present = obs.attr("columns").contains("sample")
                             ? py::object(obs["sample"].attr("astype")("str").attr("unique")().attr("tolist")())
                             : py::object(py::none());
    // The original key objects are collected, not their text, because store[key] below needs them
    // unchanged.
    for (py::handle key : py::reinterpret_borrow<py::dict>(store).attr("keys")())
        if (present.is_none() || present.contains(py::str(key))) keys.append(key);
    if (py::len(keys) == 0)
        throw py::value_error("no sample of the data matrix has results in adata.uns['CCI_sample']");
    py::object builtins = py::module_::import("builtins");
    // Sorting by text lets keys of mixed types be ordered without a comparison error; it also puts
    // "10" before "2". The rows of the result follow this order.
    keys = builtins.attr("sorted")(keys, py::arg("key") = builtins.attr("str"));

    py::list cells = nonempty_list(a["cells"]), genes = nonempty_list(a["genes"]);
    // Cell and gene columns are demanded only when their filter is given, so tables with just pval
    // and mean serve an unfiltered call.
    py::list needed = names({"pval", "mean"});
    if (py::len(cells)) needed.attr("extend")(names({"cell_A", "cell_B"}));
    if (py::len(genes)) needed.attr("extend")(names({"gene_A", "gene_B"}));
    py::dict frames;
    for (py::handle key : keys) {
        py::object table = store[key];
        require_frame(table, ("adata.uns['CCI_sample']['" + str_of(key) + "']").c_str());
        require_columns(table, needed, "adata.uns['CCI_sample']['" + str_of(key) + "']");
        // Cutting each table to the needed columns keeps unrelated ones, which may differ between
        // samples, out of the joined table.
        frames[py::str(key)] = table[needed];
    }
    // The dict keys become the index level "sample" and each table's own index becomes "id";
    // reset_index turns both into ordinary columns. An interaction is therefore identified across
    // samples by its row label.
    py::object long_table = pd.attr("concat")(frames, py::arg("names") = names({"sample", "id"})).attr("reset_index")();

    py::list ids;
    // A given id list replaces the whole filter: p-value cut-off, cells and genes then select
    // nothing, and the list's order becomes the column order. Its entries are matched against ids
    // turned into text, so they have to be text too.
    if (a["cci_idx_lst"].is_none()) {
        // A missing p-value compares as false, so such a row never selects its interaction.
        py::object keep = long_table["pval"].attr("le")(as_double(a["pval_cutoff"]));
        // One end in the list is enough here, whereas select_interactions wants both ends among
        // its target cells.
        if (py::len(cells))
            keep = keep & (long_table["cell_A"].attr("isin")(cells) | long_table["cell_B"].attr("isin")(cells));
        if (py::len(genes)) keep = keep & gene_hits(long_table, genes);
        // One passing row in one sample is enough to choose an id; unique drops the repeats from
        // further samples.
        py::object chosen = long_table["id"][keep].attr("astype")("str").attr("unique")();
        ids = py::module_::import("builtins").attr("sorted")(chosen);
    } else {
        ids = to_list(a["cci_idx_lst"]);
    }
    // The chosen ids are text, so the column must be text as well, or the reindex below would find
    // none of them.
    long_table["id"] = long_table["id"].attr("astype")("str");
    // Rows of one sample that share an id are averaged, 1.0 and 3.0 giving 2.0, because unstack
    // refuses duplicate entries. A sample without the interaction gets a missing value.
    py::object wide = long_table.attr("groupby")(names({"sample", "id"}))["mean"].attr("mean")().attr("unstack")("id");
    py::list samples;
    for (py::handle key : keys) samples.append(py::str(key));
    // Puts the rows in sample order and cuts the columns to the chosen ids. It also brings back,
    // filled with missing values, a sample whose table had no rows and a requested id that no
    // table holds.
    wide = wide.attr("reindex")(py::arg("index") = samples, py::arg("columns") = ids);
    // unstack leaves "id" as the name of the column axis; it is dropped because the axis will also
    // hold "Group".
    wide.attr("columns").attr("name") = py::none();
    wide.attr("index").attr("name") = "sample";

    // Each sample's group: the pipeline's sample -> condition table, else obs.
    py::object lut = adata.attr("uns").attr("get")("lut_sample_to_cond");
    // Keys are turned into text on both paths, since the lookups below use the text form of the
    // sample names.
    py::dict map;
    if (py::isinstance<py::dict>(lut))
        for (auto item : py::reinterpret_borrow<py::dict>(lut)) map[py::str(item.first)] = item.second;
    // The table from uns is used only when it covers every sample. With one sample lacking, the
    // whole map is rebuilt from obs, so the groups never mix the two sources.
    bool complete = true;
    for (py::handle s : samples) complete = complete && map.contains(s);
    if (!complete) {
        map = py::dict();
        for (auto item : sample_groups(adata, py::str("condition"), py::str("sample")))
            map[py::str(item.first)] = item.second;
    }
    py::list group;
    // A sample that the chosen map does not know gets None as its group, not an error.
    for (py::handle s : samples) group.append(map.contains(s) ? py::object(map[s]) : py::object(py::none()));
    // The list is inserted by position, which is right only because reindex has just put the rows
    // in the order of samples.
    wide.attr("insert")(0, "Group", group);
    return wide;
}

// ------------------------------------------------------------------ dot plot

struct Frames {
    // Grows in step with the joined tables, so it holds the panel order; a table without rows adds
    // no label and gets no panel.
    py::list labels;  // panel titles ("" for a single table)
    // Stays None when no table had rows, which cci_dot_impl answers with a message image.
    py::object table = py::none();
};

// Brings the accepted forms of cci to one long table in which "source" tells the rows of each
// input apart. Columns are added to copies, so the caller's tables stay as they were.
Frames gather(py::handle cci) {
    py::object pd = py::module_::import("pandas");
    Frames out;
    py::dict parts;
    if (cci.is_none()) return out;
    if (py::isinstance(cci, pd.attr("DataFrame"))) {
        // The empty key marks a lone table; draw_dot_panels puts no title over a panel with an
        // empty label.
        parts[py::str("")] = cci;
    } else if (py::isinstance<py::dict>(cci)) {
        for (auto item : py::reinterpret_borrow<py::dict>(cci)) {
            if (item.second.is_none()) continue;
            require_frame(item.second, ("interaction table '" + str_of(item.first) + "'").c_str());
            parts[py::str(item.first)] = item.second;
        }
    } else {
        throw py::type_error("cci must be a DataFrame, a dict of DataFrames or None, got " +
                             str_of(cm::type_name(cci)));
    }
    py::list frames;
    for (auto item : parts) {
        py::object table = py::reinterpret_borrow<py::object>(item.second);
        // Comes before the column checks, so an empty table without the usual columns is passed
        // over instead of raising.
        if (py::len(table) == 0) continue;
        require_columns(table, names({"pval", "mean"}), "interaction table '" + str_of(item.first) + "'");
        py::object copy = table.attr("copy")();
        // An existing gene_pair is kept as it stands. Otherwise it is joined from the partners,
        // gene_A VEGFA and gene_B KDR giving VEGFA_KDR.
        if (!copy.attr("columns").contains("gene_pair")) {
            require_columns(copy, names({"gene_A", "gene_B"}), "interaction table '" + str_of(item.first) + "'");
            copy["gene_pair"] =
                copy["gene_A"].attr("astype")("str") + py::str("_") + copy["gene_B"].attr("astype")("str");
        }
        // When either cell column is absent, both are written from cell_pair, so sender and
        // receiver come from the same text.
        if (!copy.attr("columns").contains("cell_A") || !copy.attr("columns").contains("cell_B")) {
            require_columns(copy, names({"cell_pair"}), "interaction table '" + str_of(item.first) + "'");
            // Only the first bar splits: "T cell|B cell" gives T cell and B cell, and any later
            // bar stays in the receiver's name.
            py::object split = copy["cell_pair"].attr("astype")("str").attr("str").attr("split")(
                "|", py::arg("n") = 1, py::arg("expand") = true);
            copy["cell_A"] = split[py::int_(0)];
            // If no text in the column has a bar, the split yields a single column and there is no
            // receiver to read; an empty name stands in for it.
            copy["cell_B"] = py::len(split.attr("columns")) > 1 ? py::object(split[py::int_(1)])
                                                                : py::object(py::str(""));
        }
        // draw_dot_panels compares this text with the panel labels to find a panel's rows.
        copy["source"] = py::str(item.first);
        frames.append(copy);
        out.labels.append(item.first);
    }
    // Rows are numbered afresh because tables from different sources can carry the same row
    // labels.
    if (py::len(frames)) out.table = pd.attr("concat")(frames, py::arg("ignore_index") = true);
    return out;
}

constexpr double kDotCell = 0.25, kDotCellDense = 0.18;  // inches per row or column of dots
constexpr py::ssize_t kDenseAbove = 40;                   // rows or columns beyond which the dots shrink
constexpr double kPanelMargin = 0.3;                      // inches round a panel's dots, and between panels
constexpr double kLegendGap = 0.25;                       // inches from the panels to the p-value key
constexpr double kBarLeft = 0.35, kBarWidth = 0.15;       // inches: colour bar right of the panels
constexpr double kBarTop = 2.6, kBarHeight = 1.1;         // inches: its top below the figure's top, its height
constexpr double kTitleGap = 0.35;                        // inches from the panels' top to the title
// Dot sizes of the p-value classes (p <= 0.001, p <= 0.01, p <= the cut-off).
constexpr double kDotStrong = 1.0, kDotMedium = 0.78, kDotWeak = 0.55;

// The interactions to draw, each with its "sender → receiver" label. The tool hands
// over tables its filter has already cut (targets, cut-offs and its best gene pairs per
// table), and every row it returns is drawn. The cut-offs and targets are applied
// again so that a direct call on a stored table draws what the tool would; on the
// tool's tables they keep every row.
struct Selection {
    // None means that no row passed, and then both lists below are empty as well.
    py::object table = py::none();
    // An entry's place in these lists is its position on the plot axis. Gene pairs stand best
    // first, cell pairs alphabetically, and all panels share both orders.
    py::list gene_pairs, pairs;
};

// Filters the joined table, ranks the gene pairs over all sources together and labels each row
// with its cell pair. Both cut-offs are inclusive, and a row with a missing p-value or mean fails
// them.
Selection select_interactions(py::object t, const cm::Args& a, double pval_cutoff, double mean_cutoff) {
    Selection out;
    py::object keep = t["pval"].attr("le")(pval_cutoff) & t["mean"].attr("ge")(mean_cutoff);
    py::list cells = nonempty_list(a["target_cells"]), genes = nonempty_list(a["target_genes"]);
    // Sender and receiver must both be targets, so a row with only one of them in the list is
    // dropped.
    if (py::len(cells)) keep = keep & t["cell_A"].attr("isin")(cells) & t["cell_B"].attr("isin")(cells);
    // A table that came with gene_pair alone has no partner columns to search, so the gene targets
    // are not applied to it.
    if (py::len(genes) && t.attr("columns").contains("gene_A") && t.attr("columns").contains("gene_B"))
        keep = keep & gene_hits(t, genes);
    // The copy makes the result a table of its own, to which the "pair" column can be added.
    t = t[keep].attr("copy")();
    if (py::len(t) == 0) return out;

    // Gene-pair rows in order of their best interaction: smallest p-value, then largest mean.
    py::object best = t.attr("groupby")("gene_pair").attr("agg")(py::arg("p") = py::make_tuple("pval", "min"),
                                                                 py::arg("m") = py::make_tuple("mean", "max"));
    // Pairs with (p, mean) of (0.001, 2), (0.001, 5) and (0.02, 9) come out as second, first,
    // third. A pair's smallest p and largest mean may stem from different rows; equal pairs keep
    // groupby's alphabetical order.
    best = best.attr("sort_values")(names({"p", "m"}), py::arg("ascending") = py::make_tuple(true, false),
                                    py::arg("kind") = "stable");
    out.gene_pairs = best.attr("index").attr("tolist")();
    // Labels are built row by row in table order, so the list can be assigned to t by position.
    // Cell types that are shortened to the same text also share one place on the axis.
    py::object rename = a["rename_cells"];
    py::list pair_labels;
    for (py::handle row : t[names({"cell_A", "cell_B"})].attr("itertuples")(py::arg("index") = false))
        pair_labels.append(py::str(str_of(short_cell_label(row[py::int_(0)], rename)) + " \u2192 " +
                                   str_of(short_cell_label(row[py::int_(1)], rename))));
    t["pair"] = pair_labels;
    // The set removes repeats, and sorting gives the axis an order that does not depend on the
    // rows.
    out.pairs = py::module_::import("builtins").attr("sorted")(py::set(pair_labels));
    out.table = t;
    return out;
}

// Figure size in inches: one panel per table, side by side when the cell pairs run
// across (swap), stacked otherwise.
struct DotLayout {
    // All four are inches. A panel's size includes its margin; the figure is just the panels side
    // by side or stacked, and the keys and the title are placed outside it.
    double panel_w = 0, panel_h = 0, fig_w = 0, fig_h = 0;
};

DotLayout dot_layout(py::ssize_t n_pairs, py::ssize_t n_genes, py::ssize_t n_panels, bool swap) {
    DotLayout l;
    // The longer axis decides for both directions, so rows and columns keep equal spacing. Exactly
    // 40 still uses 0.25; 41 switches to 0.18.
    const double cell = std::max(n_pairs, n_genes) > kDenseAbove ? kDotCellDense : kDotCell;
    l.panel_w = cell * static_cast<double>(swap ? n_pairs : n_genes) + kPanelMargin;
    l.panel_h = cell * static_cast<double>(swap ? n_genes : n_pairs) + kPanelMargin;
    l.fig_w = swap ? l.panel_w * static_cast<double>(n_panels) : l.panel_w;
    l.fig_h = swap ? l.panel_h : l.panel_h * static_cast<double>(n_panels);
    return l;
}

// Each table's dots on its own panel; returns the last scatter (for the colour bar).
py::object draw_dot_panels(py::list axes, const Selection& sel, py::list sources_labels, const cm::Args& a,
                           bool swap) {
    py::object np = py::module_::import("numpy");
    py::object pd = py::module_::import("pandas");
    const py::object& t = sel.table;
    const double marker = as_double(a["legend_mkr_sz"]);
    // get_indexer turns each row's label into its place in the shared order. Every label is found,
    // since both orders were built from this same table.
    py::object pair_pos = np.attr("asarray")(pd.attr("Index")(sel.pairs).attr("get_indexer")(t["pair"]));
    py::object gene_pos = np.attr("asarray")(pd.attr("Index")(sel.gene_pairs).attr("get_indexer")(t["gene_pair"]));
    py::object pv = t["pval"].attr("to_numpy")(py::arg("dtype") = "float64");
    // The strictest class is tested first: p 0.0005 gives 1.0, 0.005 gives 0.78 and 0.03 gives
    // 0.55.
    py::object scale = np.attr("where")(pv.attr("__le__")(0.001), kDotStrong,
                                        np.attr("where")(pv.attr("__le__")(0.01), kDotMedium, kDotWeak));
    // scatter takes an area in square points, while the key's markersize is a diameter in points.
    // Squaring makes them agree: 9 x 0.78 = 7.02 points across, an area of about 49.3.
    py::object area = np.attr("square")(scale * py::float_(marker));
    py::object means = t["mean"].attr("to_numpy")(py::arg("dtype") = "float64");
    py::object cmap = colormap(a["cmap"], "YlOrRd");
    // One upper limit over all sources gives the panels a common colour scale. The floor of 1e-9
    // keeps it above the lower limit 0 when every mean is 0.
    const double vmax = std::max(as_double(means.attr("max")()), 1e-9);
    py::object mappable = py::none();
    py::object sources = t["source"].attr("to_numpy")();
    const py::ssize_t n_panels = static_cast<py::ssize_t>(py::len(sources_labels));
    for (py::ssize_t k = 0; k < n_panels; ++k) {
        py::object ax = axes[k];
        // The mask can be empty when the cut-offs removed all rows of a source; its panel is then
        // drawn without dots.
        py::object on = cm::eq(sources, py::str(sources_labels[k]));
        py::object x = swap ? pair_pos[on] : gene_pos[on], y = swap ? gene_pos[on] : pair_pos[on];
        // All panels use the same map and limits, so whichever scatter is drawn last can stand for
        // all of them in the colour bar.
        mappable = ax.attr("scatter")(x, y, py::arg("s") = area[on], py::arg("c") = means[on], py::arg("cmap") = cmap,
                                      py::arg("vmin") = 0.0, py::arg("vmax") = vmax, py::arg("edgecolors") = "0.3",
                                      py::arg("linewidths") = 0.4, py::arg("zorder") = 3);
        py::list xlabels = swap ? sel.pairs : sel.gene_pairs, ylabels = swap ? sel.gene_pairs : sel.pairs;
        ax.attr("set_xticks")(np.attr("arange")(py::len(xlabels)));
        ax.attr("set_yticks")(np.attr("arange")(py::len(ylabels)));
        // Shared labels are written once. Side by side, each panel has its x labels and only the
        // first has y labels; stacked, each has its y labels and only the last has x labels.
        const bool x_labels_here = swap || k == n_panels - 1, y_labels_here = !swap || k == 0;
        ax.attr("set_xticklabels")(x_labels_here ? xlabels : py::list(), py::arg("rotation") = a["xtick_rot"],
                                   py::arg("ha") = a["xtick_ha"], py::arg("fontsize") = a["tick_fs"]);
        ax.attr("set_yticklabels")(y_labels_here ? ylabels : py::list(), py::arg("fontsize") = a["tick_fs"]);
        // Positions run from 0 to n - 1, and 0.6 is left beyond each end: five columns give -0.6
        // to 4.6, so the outer dots are not cut.
        ax.attr("set_xlim")(-0.6, static_cast<double>(py::len(xlabels)) - 0.4);
        // The limits are given in reverse, which puts position 0 on top; with swap that is the
        // best gene pair.
        ax.attr("set_ylim")(static_cast<double>(py::len(ylabels)) - 0.4, -0.6);
        ax.attr("grid")(true, py::arg("color") = "0.92", py::arg("linewidth") = 0.5, py::arg("zorder") = 0);
        for (const char* side : {"top", "right"}) ax.attr("spines")[side].attr("set_visible")(true);
        if (py::len(py::str(sources_labels[k])))
            ax.attr("set_title")(sources_labels[k], py::arg("fontsize") = as_double(a["tick_fs"]) + 2);
    }
    return mappable;
}

// Keys right of the panels: p-value classes, then the colour bar.
void add_dot_keys(py::handle fig, py::handle mappable, const DotLayout& l, const cm::Args& a, double pval_cutoff) {
    const double marker = as_double(a["legend_mkr_sz"]);
    py::object line2d = py::module_::import("matplotlib.lines").attr("Line2D");
    py::list handles, labels;
    // These factors must stay the ones draw_dot_panels uses, or the key would show other sizes
    // than the dots. The last class is named after the cut-off in force.
    const std::vector<std::pair<double, std::string>> classes = {
        {kDotStrong, "p <= 0.001"}, {kDotMedium, "p <= 0.01"}, {kDotWeak, "p <= " + str_of(py::float_(pval_cutoff))}};
    for (const auto& [factor, text] : classes) {
        // A line without points serves only as a legend handle and adds nothing to the panels.
        handles.append(line2d(py::list(), py::list(), py::arg("marker") = "o", py::arg("linestyle") = "",
                              py::arg("markersize") = marker * factor, py::arg("markerfacecolor") = "0.55",
                              py::arg("markeredgecolor") = "0.3"));
        labels.append(text);
    }
    fig.attr("legend")(handles, labels, py::arg("loc") = "upper left",
                       py::arg("bbox_to_anchor") = py::make_tuple(1.0 + kLegendGap / l.fig_w, 1.0),
                       py::arg("fontsize") = a["legend_fs"], py::arg("title") = "CellPhoneDB p-value",
                       py::arg("title_fontsize") = a["legend_fs"], py::arg("frameon") = false);
    py::object cax = fig.attr("add_axes")(py::make_tuple(1.0 + kBarLeft / l.fig_w, 1.0 - kBarTop / l.fig_h,
                                                         kBarWidth / l.fig_w, kBarHeight / l.fig_h));
    py::object bar = fig.attr("colorbar")(mappable, py::arg("cax") = cax);
    bar.attr("set_label")("Mean expression\nof the pair", py::arg("fontsize") = a["legend_fs"]);
    bar.attr("ax").attr("tick_params")(py::arg("labelsize") = a["legend_fs"]);
}

// Gathers, selects, lays out and only then opens a figure, because its size depends on the number
// of pairs left. Having nothing to draw is no error: a message image is returned instead.
py::object cci_dot_impl(const cm::Args& a) {
    cm::check_drawing_sizes(a, {{"title_fs", cm::DrawingSize::Points}, {"legend_fs", cm::DrawingSize::Points},
                                {"legend_mkr_sz", cm::DrawingSize::Points}, {"tick_fs", cm::DrawingSize::Points}});
    const bool show = cm::truthy(a["show"]);
    const double pval_cutoff = as_double(a["pval_cutoff"]), mean_cutoff = as_double(a["mean_cutoff"]);
    Frames frames = gather(a["cci"]);
    // The caller's filter knows what emptied its tables; without its word, the cut-offs.
    const std::string nothing = !a["empty_reason"].is_none()
                                    ? cm::shown_text(a["empty_reason"])
                                    : "No cell-cell interaction passes p <= " + str_of(py::float_(pval_cutoff)) +
                                          " and mean >= " + str_of(py::float_(mean_cutoff));
    // Reached when there was no table or none had rows; the same message is used below when the
    // selection leaves none.
    if (frames.table.is_none()) return message_png(nothing, a["dpi"], show);
    Selection sel = select_interactions(frames.table, a, pval_cutoff, mean_cutoff);
    if (sel.table.is_none()) return message_png(nothing, a["dpi"], show);

    const bool swap = cm::truthy(a["swap_ax"]);
    const py::ssize_t n_genes = static_cast<py::ssize_t>(py::len(sel.gene_pairs));
    const py::ssize_t n_panels = static_cast<py::ssize_t>(py::len(frames.labels));
    const DotLayout l = dot_layout(static_cast<py::ssize_t>(py::len(sel.pairs)), n_genes, n_panels, swap);
    FigureScope scope(py::make_tuple(l.fig_w, l.fig_h), a["dpi"]);
    const py::object& fig = scope.fig();
    // One row of panels with swap, one column without; the list follows frames.labels, so index k
    // means the same source in both.
    py::list axes = axes_grid(fig, swap ? 1 : n_panels, swap ? n_panels : 1);
    // The panels fill the figure from edge to edge. wspace and hspace are fractions of an axes'
    // size, hence the margin in inches is divided by the panel's size.
    fig.attr("subplots_adjust")(py::arg("left") = 0.0, py::arg("right") = 1.0, py::arg("bottom") = 0.0,
                                py::arg("top") = 1.0, py::arg("wspace") = kPanelMargin / l.panel_w,
                                py::arg("hspace") = kPanelMargin / l.panel_h);
    py::object mappable = draw_dot_panels(axes, sel, frames.labels, a, swap);
    add_dot_keys(fig, mappable, l, a, pval_cutoff);
    if (!a["title"].is_none())
        fig.attr("suptitle")(a["title"], py::arg("y") = 1.0 + kTitleGap / l.fig_h, py::arg("va") = "bottom",
                             py::arg("fontsize") = a["title_fs"]);
    // The note is one point smaller than the tick labels but at least 7: tick size 9 gives 8, and
    // 6 gives 7.
    add_footnote(fig, "Sender \u2192 receiver cell types; gene pairs ordered by their best p-value, then mean; "
                      "cut-offs p <= " + str_of(py::float_(pval_cutoff)) + ", mean >= " + str_of(py::float_(mean_cutoff)),
                 std::max(7.0, as_double(a["tick_fs"]) - 1));
    return scope.png(show);
}

}  // namespace

// The argument names listed here are the keys the two implementations look up in a, so a renamed
// or new option has to be changed in both places.
void init_cci(py::module_& m) {
    using cm::arg;
    using cm::Check;
    using cm::kwarg;
    cm::def(m, "get_cci_means",
            {arg("adata"), kwarg("cci_idx_lst", py::none()), kwarg("cells", py::none()), kwarg("genes", py::none()),
             kwarg("pval_cutoff", py::float_(0.05), Check::Float)},
            cci_means_impl,
            "Per-sample CellPhoneDB interaction means, with each sample's group.\n\n"
            "Called by the interaction-mean box tool as ``get_cci_means(adata_subset,\n"
            "cci_idx_lst=None, cells=list(target_cells), genes=list(target_genes),\n"
            "pval_cutoff=test_cfg.pval_cutoff)``; the tool hands the table to the significance\n"
            "box engine with ``group_col='Group'`` and returns it as ``df_raw``.\n\n"
            "Reads uns ``CCI_sample`` (sample -> interaction table) for the samples present in\n"
            "obs ``sample``. Without ``cci_idx_lst`` the interactions are those with ``pval`` at\n"
            "most ``pval_cutoff`` in at least one sample, with a sender or receiver in ``cells``\n"
            "(when given) and a partner gene in ``genes`` (when given; a member of a '+'-joined\n"
            "complex counts). Nothing is modified.\n\n"
            "Returns\n-------\n"
            "DataFrame\n"
            "    Samples (sorted) x interaction ids (sorted) of the ``mean`` values, missing where a\n"
            "    sample's table lacks the interaction, with a first column ``Group``: each sample's\n"
            "    condition from uns ``lut_sample_to_cond`` (else obs ``condition``).\n\n"
            "Raises\n------\n"
            "KeyError\n    No ``CCI_sample`` store, or a table without the columns needed.\n"
            "ValueError\n    No sample of the matrix has results, or a sample has two conditions.\n");

    cm::def(m, "plot_cci_dot",
            {arg("cci"), kwarg("n_gene_pairs", py::int_(80)), kwarg("target_cells", py::none()),
             kwarg("target_genes", py::none()), kwarg("pval_cutoff", py::float_(0.05), Check::Float),
             kwarg("mean_cutoff", py::float_(0.01), Check::Float), kwarg("rename_cells", py::none()),
             kwarg("title", py::none()), kwarg("title_fs", py::int_(12), Check::Float),
             kwarg("legend_fs", py::int_(9), Check::Float), kwarg("legend_mkr_sz", py::int_(9), Check::Float),
             kwarg("tick_fs", py::int_(9), Check::Float), kwarg("xtick_rot", py::int_(90), Check::Float),
             kwarg("xtick_ha", py::str("center"), Check::Str), kwarg("dpi", py::int_(100), Check::Int),
             kwarg("swap_ax", py::bool_(true), Check::Bool), kwarg("cmap", py::none()),
             kwarg("show", py::bool_(false), Check::Bool), kwarg("empty_reason", py::none())},
            cci_dot_impl,
            "Dot plot of cell-cell interactions: gene pairs against sender -> receiver cell types.\n\n"
            "Called by the interaction dot-plot tool as ``plot_cci_dot(selection,\n"
            "n_gene_pairs=..., target_cells=expanded, target_genes=list(target_genes),\n"
            "pval_cutoff=..., mean_cutoff=..., rename_cells=get_abbreviations_uni(), title=...,\n"
            "title_fs=..., legend_fs=..., legend_mkr_sz=..., tick_fs=..., xtick_rot=...,\n"
            "xtick_ha=..., dpi=..., swap_ax=..., cmap=..., show=bool(show))``, with\n"
            "``empty_reason=...`` when its filter left nothing; the result goes\n"
            "unchanged into ``img_base64``.\n\n"
            "``cci`` is one CellPhoneDB table, a dict of them (one panel per key, e.g. per\n"
            "condition or sample, sharing their rows and columns) or None. Rows need ``pval``\n"
            "and ``mean``, and ``gene_pair`` (or ``gene_A``/``gene_B``) and ``cell_A``/``cell_B``\n"
            "(or ``cell_pair`` 'A|B'). Every row that passes the cut-offs and targets is drawn\n"
            "(both cell types must be targets; a gene matches a partner or a member of its\n"
            "complex): on the tool's tables, which its filter has already cut to these and to its\n"
            "best gene pairs, that is every row. ``n_gene_pairs`` is that cut's count and is not\n"
            "read here. Gene pairs are ordered by their best p-value, then mean. Dot size:\n"
            "p-value class; colour: mean.\n"
            "``swap_ax`` True puts cell-type pairs on x. Cell types are shortened with\n"
            "``rename_cells``. Nothing to draw gives an image saying so: ``empty_reason`` (text)\n"
            "when given, which the tool passes when its filter emptied every table, else the\n"
            "cut-offs. Inputs are not modified.\n\n"
            "Returns\n-------\n"
            "str\n    Base64 PNG text (no data-URL prefix).\n");
}

}  // namespace tulvek::pl
