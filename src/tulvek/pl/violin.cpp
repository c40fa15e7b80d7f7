// Violins of single-cell expression by group, one panel per gene.
//
// The violins are drawn as seaborn's violinplot draws them, from densities on a
// binned grid (violin_shapes.cpp, violin_density.cpp): seaborn's exact kernel sums
// over every cell took seconds per panel at a few hundred thousand cells.
#include <algorithm>
#include <string>
#include <vector>

#include "common.hpp"
#include "pl.hpp"

namespace tulvek::pl {

namespace cm = tulvek::common;

namespace {

// seaborn's check and message for a choice among fixed options; `prefix` accepts
// any text that starts with an option ("quartile", "sticks").
void check_choice(const char* name, const std::vector<const char*>& options, py::handle value, bool prefix) {
    py::list shown;
    bool known = false;
    for (const char* option : options) {
        shown.append(py::str(option));
        if (PyUnicode_Check(value.ptr()))
            known = known || (prefix ? cm::truthy(value.attr("startswith")(option))
                                     : py::str(value).equal(py::str(option)));
    }
    if (prefix) {
        shown.append(py::none());
        known = known || value.is_none();
    }
    if (!known)
        throw py::value_error("The value for `" + std::string(name) + "` must be one of " + str_of(shown) +
                              ", but " + cm::shown_text(py::repr(value)) + " was passed.");
}

py::object plot_violin_impl(const cm::Args& a) {
    py::object pd = py::module_::import("pandas");
    py::object sns = py::module_::import("seaborn");
    cm::check_drawing_sizes(a, {{"linewidth", cm::DrawingSize::Points}, {"text_fs", cm::DrawingSize::Points},
                                {"tick_fs", cm::DrawingSize::Points}, {"title_fs", cm::DrawingSize::Points},
                                {"label_fs", cm::DrawingSize::Points}});
    require_frame(a["df"], "df");
    py::object df = a["df"];
    py::list genes = to_list(a["genes_lst"]);
    py::object group_col = a["group_col"];
    if (py::len(genes) == 0) throw py::value_error("genes_lst is empty: no gene to draw");
    py::object columns = df.attr("columns");
    if (!columns.contains(group_col))
        throw py::key_error("df has no group column '" + cm::shown_text(group_col) + "'");
    py::list missing;
    for (py::handle gene : genes)
        if (!columns.contains(gene)) missing.append(gene);
    if (py::len(missing) > 0)
        throw py::key_error("df has no column for the gene(s) " + cm::shown_text(missing));

    const py::ssize_t ncols = cm::index_value(a["ncols"]);
    if (ncols < 1) throw py::value_error("ncols must be at least 1");
    check_choice("inner", {"box", "quart", "stick", "point"}, a["inner"], true);
    check_choice("density_norm", {"area", "count", "width"}, a["scale"], false);
    const double label_fs = as_double(a["label_fs"]), tick_fs = as_double(a["tick_fs"]);
    const double text_fs = as_double(a["text_fs"]);
    py::object groups = df[group_col].attr("astype")("object");
    py::list levels = ordered_levels(groups, a["group_order"]);
    if (py::len(levels) == 0) throw py::value_error("the group column holds no label");
    py::list colors = palette(a["cmap"], py::len(levels), "tab10");

    const py::ssize_t n = py::len(genes);
    const py::ssize_t nc = std::min<py::ssize_t>(ncols, n);
    const py::ssize_t nr = cm::ceil_div(n, nc);
    py::tuple size = py::tuple(a["figsize"]);
    const double height = as_double(size[1]) * static_cast<double>(nr);
    FigureScope scope(py::make_tuple(as_double(size[0]) * static_cast<double>(nc), height), a["dpi"]);
    const py::object& fig = scope.fig();
    py::list axes = panel_grid(fig, nr, nc, as_double(a["wspace"]), as_double(a["hspace"]));

    py::object np = py::module_::import("numpy");
    py::object desaturate = sns.attr("desaturate");
    ViolinLook look{py::str(a["scale"]), a["inner"], as_double(a["width"]) / 2.0, as_double(a["linewidth"]),
                    outline_grey(colors)};
    py::list fills;
    for (py::handle color : colors) fills.append(desaturate(color, 0.75));
    // Each cell's group as a position in `levels` (-1: no label).
    py::object codes = pd.attr("Index")(levels, py::arg("dtype") = "object").attr("get_indexer")(groups);

    for (py::ssize_t k = 0; k < n; ++k) {
        py::object ax = axes[k];
        py::object gene = genes[k];
        py::object values = pd.attr("to_numeric")(df[gene]).attr("astype")("float64");
        py::object column = values.attr("to_numpy")();
        py::object finite = np.attr("isfinite")(column);  // seaborn left out NaN and infinities
        std::vector<Violin> violins;
        for (size_t i = 0; i < py::len(levels); ++i) {
            py::object observed = column[finite & cm::eq(codes, py::int_(i))];
            if (py::len(observed) == 0) continue;  // no violin, the slot stays
            violins.push_back({static_cast<double>(i), observed, fills[i], violin_density(observed, a["bw"])});
        }
        draw_violins(ax, violins, look);
        ax.attr("xaxis").attr("grid")(false);
        ax.attr("set_xlim")(-0.5, static_cast<double>(py::len(levels)) - 0.5);
        // Share of cells with expression above zero, over each violin.
        py::object detected = values.attr("gt")(0).attr("groupby")(groups).attr("mean")();
        py::object transform = ax.attr("get_xaxis_transform")();
        for (size_t i = 0; i < py::len(levels); ++i) {
            py::object level = levels[i];
            if (!detected.attr("index").contains(level)) continue;
            ax.attr("text")(static_cast<double>(i), 1.0,
                            py::str("{:.0f}%").attr("format")(as_double(detected[level]) * 100.0),
                            py::arg("transform") = transform, py::arg("ha") = "center", py::arg("va") = "bottom",
                            py::arg("fontsize") = text_fs * 0.85, py::arg("color") = "dimgray");
        }
        ax.attr("set_title")(gene, py::arg("fontsize") = label_fs + 1, py::arg("pad") = text_fs + 6);
        ax.attr("set_xlabel")("");
        ax.attr("set_ylabel")(cm::floor_mod(k, nc) == 0 ? "Expression\n(log1p, normalised)" : "",
                              py::arg("fontsize") = label_fs);
        ax.attr("set_xticks")(np.attr("arange")(py::len(levels)));
        ax.attr("set_xticklabels")(levels, py::arg("rotation") = a["xtick_rot"], py::arg("ha") = a["xtick_ha"],
                                   py::arg("fontsize") = tick_fs);
        ax.attr("tick_params")(py::arg("axis") = "y", py::arg("labelsize") = tick_fs);
    }
    for (py::ssize_t k = n; k < nr * nc; ++k) axes[k].attr("set_axis_off")();
    if (!a["title"].is_none())
        figure_title(fig, a["title"], 1.0 + (as_double(a["title_y_pos"]) - 1.0) / static_cast<double>(nr),
                     a["title_fs"]);
    add_footnote(fig, "% over each violin: share of the group's cells with expression above zero",
                 std::max(7.0, tick_fs * 0.8));
    return scope.png(cm::truthy(a["show"]));
}

}  // namespace

void init_violin(py::module_& m) {
    using cm::arg;
    using cm::Check;
    using cm::kwarg;
    cm::def(m, "plot_violin",
            {arg("df"), kwarg("genes_lst"), kwarg("group_col", py::str("Group")),
             kwarg("scale", py::str("width"), Check::Str), kwarg("group_order", py::none()),
             kwarg("inner", py::str("box")), kwarg("width", py::float_(0.9), Check::Float),
             kwarg("linewidth", py::float_(0.3), Check::Float), kwarg("bw", py::str("scott")),
             kwarg("figsize", py::make_tuple(2.5, 2.0)), kwarg("dpi", py::int_(100), Check::Int),
             kwarg("text_fs", py::int_(10), Check::Float), kwarg("tick_fs", py::int_(10), Check::Float),
             kwarg("title", py::none()), kwarg("title_fs", py::int_(14), Check::Float),
             kwarg("title_y_pos", py::float_(1.0), Check::Float), kwarg("label_fs", py::int_(11), Check::Float),
             kwarg("xtick_rot", py::int_(45), Check::Float), kwarg("xtick_ha", py::str("right"), Check::Str),
             kwarg("ncols", py::int_(3), Check::Int), kwarg("wspace", py::float_(0.2), Check::Float),
             kwarg("hspace", py::float_(0.3), Check::Float), kwarg("cmap", py::str("tab10")),
             kwarg("show", py::bool_(false), Check::Bool)},
            plot_violin_impl,
            "Violins of single-cell expression by group, one panel per gene.\n\n"
            "Called by the violin expression tool as ``plot_violin(table, genes_lst=genes,\n"
            "group_col=group_col_out, scale=..., group_order=..., inner=..., width=...,\n"
            "linewidth=..., bw=..., figsize=..., dpi=..., text_fs=style.tick_fontsize,\n"
            "tick_fs=style.tick_fontsize, title=..., title_fs=..., title_y_pos=...,\n"
            "label_fs=..., xtick_rot=..., xtick_ha=..., ncols=..., wspace=..., hspace=...,\n"
            "cmap=..., show=bool(show))``; the tool stores the result unchanged as\n"
            "``img_base64`` and ``images``.\n\n"
            "Parameters\n----------\n"
            "df : DataFrame\n    Cells x genes (normalised log values) plus the group column. Not modified.\n"
            "genes_lst : sequence of str\n    Genes to draw, one panel each, in this order.\n"
            "group_col : str\n    Column holding each cell's group.\n"
            "scale : {'area', 'count', 'width'}\n    Violin widths within a panel (seaborn's density_norm): 'width'\n"
            "    gives every violin the full width, 'area' draws all densities on one\n"
            "    scale, 'count' narrows each violin by its group's cell count.\n"
            "group_order : sequence or None\n    Groups drawn first, in this order; the others follow sorted.\n"
            "inner, width, linewidth, bw\n    seaborn violin settings (bw is the kernel bandwidth method).\n"
            "figsize : (float, float)\n    Size of one panel in inches.\n"
            "text_fs : float\n    Size of the detection percentages over the violins.\n"
            "title, title_fs, title_y_pos\n    Figure title, its size and height (1.0 just above the panels;\n"
            "    each 1.0 more is one panel height).\n"
            "label_fs, tick_fs, xtick_rot, xtick_ha, ncols, wspace, hspace, cmap, dpi\n    Layout and text.\n"
            "show : bool\n    Also display the figure in the notebook.\n\n"
            "Returns\n-------\n"
            "str\n    Base64 PNG text (no data-URL prefix).\n");
    cm::def(m, "_violin_density", {arg("values"), kwarg("bw", py::str("scott"))},
            [](const cm::Args& a) -> py::object {
                py::object values = py::module_::import("numpy").attr("asarray")(
                    cm::snapshot_if_list(a["values"]), py::arg("dtype") = "float64");
                const ViolinDensity shape = violin_density(values, a["bw"]);
                if (!shape.density) return py::none();
                return py::make_tuple(shape.support, shape.density);
            },
            "The outline ``plot_violin`` draws for one group: ``(support, density)``, the\n"
            "kernel density of the finite ``values`` at 100 points from their minimum to\n"
            "their maximum, or None when there is no outline (fewer than two values, no\n"
            "spread), where the violin is a line at the mean.");
}

}  // namespace tulvek::pl
