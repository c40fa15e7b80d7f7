// Drawing of the marker dot plot: a grid of dots (groups x marker genes) with the
// marker blocks bracketed, optional frames and the size and colour legends.
#include <algorithm>
#include <string>

#include "common.hpp"
#include "pl.hpp"

namespace tulvek::pl {

namespace cm = tulvek::common;

namespace {

// Taken off a requested figure width before the cells are sized. The figure width computed from
// the cells does not include it.
constexpr double kLegendWidth = 1.6;  // inches
// Inches between the drawing and the legends.
constexpr double kGap = 0.35;

// Side of a square cell in inches, chosen by the longer axis so that big grids grow more slowly:
// 40 cells give 12.8 inches, 80 give 20, 100 also give 20.
double cell_size(py::ssize_t longest) {
    if (longest <= 40) return 0.32;
    if (longest <= 80) return 0.25;
    return 0.2;
}

py::object tuple2(double a, double b) { return py::make_tuple(a, b); }

// The header shares the gene axis with the dots and runs from 0 to 1 across it. Both start and end
// are inclusive gene positions: a block of genes 0 to 2 gets a bracket from -0.35 to 2.35 with its
// label at 1.0. Neighbouring brackets stay 0.3 of a cell apart, and a block of one gene still gets
// a bracket 0.7 wide.
void draw_brackets(py::handle header, const DotPlotSpec& spec) {
    for (const MarkerBlock& block : spec.blocks) {
        const double lo = static_cast<double>(block.start) - 0.35, hi = static_cast<double>(block.end) + 0.35;
        const double mid = (static_cast<double>(block.start) + static_cast<double>(block.end)) / 2.0;
        if (!spec.swap) {
            header.attr("plot")(py::make_tuple(lo, lo, hi, hi), py::make_tuple(0.05, 0.35, 0.35, 0.05),
                                py::arg("color") = "black", py::arg("linewidth") = 1.0);
            const double rot = spec.var_group_rotation;
            // A slanted label is anchored at its left end so that it rises away from the bracket's
            // middle; at 0 or 90 degrees it is centred there.
            header.attr("text")(mid, 0.45, block.label, py::arg("rotation") = rot,
                                py::arg("ha") = (rot > 0 && rot < 90) ? "left" : "center", py::arg("va") = "bottom",
                                py::arg("rotation_mode") = "anchor", py::arg("fontsize") = spec.text_fs);
        } else {
            header.attr("plot")(py::make_tuple(0.05, 0.35, 0.35, 0.05), py::make_tuple(lo, lo, hi, hi),
                                py::arg("color") = "black", py::arg("linewidth") = 1.0);
            header.attr("text")(0.45, mid, block.label, py::arg("ha") = "left", py::arg("va") = "center",
                                py::arg("fontsize") = spec.text_fs);
        }
    }
}

// Frames the cells where a block's genes meet the group of the same label. With genes 3 to 5 and
// the group at position 2, the rectangle starts at (2.5, 1.5), 3 wide and 1 high; swapped, it
// starts at (1.5, 2.5), 1 wide and 3 high.
void draw_frames(py::handle ax, const DotPlotSpec& spec) {
    py::object rectangle = py::module_::import("matplotlib.patches").attr("Rectangle");
    for (const MarkerBlock& block : spec.blocks) {
        // A block whose label is no group has no row to frame, and index() would raise for it.
        if (!spec.levels.contains(block.label)) continue;
        const double row = py::cast<double>(spec.levels.attr("index")(block.label));
        const double start = static_cast<double>(block.start) - 0.5;
        const double length = static_cast<double>(block.end - block.start + 1);
        py::object xy = spec.swap ? tuple2(row - 0.5, start) : tuple2(start, row - 0.5);
        // Drawn above the dots (zorder 3) and unclipped, so a frame at the edge of the grid keeps
        // its full line width.
        ax.attr("add_patch")(rectangle(xy, spec.swap ? 1.0 : length, spec.swap ? length : 1.0,
                                       py::arg("fill") = false, py::arg("edgecolor") = spec.linecolor,
                                       py::arg("linewidth") = spec.linewidth, py::arg("zorder") = 4,
                                       py::arg("clip_on") = false));
    }
}

// Colour bar and dot-size key right of everything drawn, hanging down from `top`
// (inches); the tight save takes in whatever lies outside the figure.
void draw_legends(py::handle fig, py::handle mappable, double x, double top, double fig_w, double fig_h, double dot,
                  const DotPlotSpec& spec) {
    py::object np = py::module_::import("numpy");
    // Axes positions are fractions of the figure, hence the divisions. The bar spans 1.25 to 0.35
    // inches below top, which leaves room for its title; the size key spans 2.75 to 1.75. On a low
    // grid these fractions go negative.
    py::object cax = fig.attr("add_axes")(py::make_tuple(x / fig_w, (top - 1.25) / fig_h, 0.15 / fig_w, 0.9 / fig_h));
    py::object bar = fig.attr("colorbar")(mappable, py::arg("cax") = cax);
    bar.attr("ax").attr("tick_params")(py::arg("labelsize") = spec.text_fs * 0.65);
    cax.attr("set_title")(spec.color_label, py::arg("fontsize") = spec.text_fs * 0.7, py::arg("loc") = "left",
                          py::arg("pad") = 8);
    py::list shares;
    // Only sizes that can occur in the plot are keyed: with a cutoff of 0.1 and a maximum of 0.5
    // these are 20% and 40%. The 1e-9 keeps a step equal to the maximum despite rounding.
    for (double f : {0.2, 0.4, 0.6, 0.8, 1.0})
        if (f <= spec.nz_frac_max + 1e-9 && f >= spec.nz_frac_cutoff) shares.append(f);
    // A maximum below 0.2, or a cutoff above every step that fits, leaves nothing, so the
    // full-size dot stands alone.
    if (py::len(shares) == 0) shares.append(spec.nz_frac_max);
    py::object lax = fig.attr("add_axes")(py::make_tuple(x / fig_w, (top - 2.75) / fig_h, 1.4 / fig_w, 1.0 / fig_h));
    py::object pos = np.attr("arange")(py::len(shares));
    // Must stay the same scaling as the dots of the grid, or the key would misstate the shares.
    py::object area = np.attr("minimum")(np.attr("asarray")(shares) / py::float_(spec.nz_frac_max), 1.0) *
                      py::float_(dot * dot);
    lax.attr("scatter")(pos, np.attr("zeros")(py::len(shares)), py::arg("s") = area, py::arg("color") = "0.55",
                        py::arg("edgecolors") = "0.3", py::arg("linewidths") = 0.4);
    for (size_t i = 0; i < py::len(shares); ++i)
        lax.attr("text")(static_cast<double>(i), -0.75, py::str("{:.0f}%").attr("format")(as_double(shares[i]) * 100),
                         py::arg("ha") = "center", py::arg("va") = "top", py::arg("fontsize") = spec.text_fs * 0.65);
    // The limits follow the number of dots, so fewer dots stand further apart in the same 1.4
    // inches.
    lax.attr("set_xlim")(-0.6, static_cast<double>(py::len(shares)) - 0.4);
    lax.attr("set_ylim")(-1.0, 1.0);
    lax.attr("set_axis_off")();
    lax.attr("set_title")("Cells expressing", py::arg("fontsize") = spec.text_fs * 0.7, py::arg("loc") = "left");
}

// Characters in the longest block label.
py::ssize_t longest_block_label(const std::vector<MarkerBlock>& blocks) {
    py::ssize_t longest = 0;
    // Labels need not be strings, so each is measured by its str() form; without blocks the result
    // is 0.
    for (const MarkerBlock& block : blocks)
        longest = std::max(longest, static_cast<py::ssize_t>(py::len(py::str(block.label))));
    return longest;
}

}  // namespace

// Works in inches throughout: cell size first, then the grid, band and figure from it, and
// fractions of the figure only when axes or texts are placed. Legends and title come after the
// brackets because their places depend on the measured extent of the block labels.
py::str draw_marker_dotplot(const DotPlotSpec& spec, bool show) {
    py::object np = py::module_::import("numpy");
    const py::ssize_t n_groups = py::len(spec.levels), n_genes = py::len(spec.genes);
    const py::ssize_t n_cols = spec.swap ? n_groups : n_genes, n_rows = spec.swap ? n_genes : n_groups;
    const double legend_w = spec.legend ? kLegendWidth : 0.0;
    // Room for the block labels right of the brackets when genes are the rows.
    const py::ssize_t longest_label = longest_block_label(spec.blocks);
    // An estimate made before anything is drawn, at 0.6 of the font size per character: 10
    // characters at 12 points take 0.3 + 1.0 = 1.3 inches.
    const double label_w = spec.swap ? 0.3 + 0.6 * spec.text_fs / 72.0 * static_cast<double>(longest_label) : 0.0;
    double cw, ch;
    if (spec.figsize.is_none()) {
        cw = ch = cell_size(std::max(n_cols, n_rows));
    } else {
        py::tuple size(spec.figsize);
        const double w = as_double(size[0]), h = as_double(size[1]);
        // Shares the requested size out among the cells, which need not be square then. A width of
        // 10 with a legend, 20 genes and no swap gives (10 - 0.35 - 1.6 - 0.2) / 20 = 0.39 inches.
        // The floor of 0.08 keeps cells positive when the request is too small.
        cw = std::max(0.08, (w - kGap - legend_w - label_w - 0.2) / static_cast<double>(n_cols));
        ch = std::max(0.08, (h - 0.1) / (static_cast<double>(n_rows) + spec.var_group_height));
    }
    const double grid_w = cw * static_cast<double>(n_cols), grid_h = ch * static_cast<double>(n_rows);
    const double band = spec.var_group_height * (spec.swap ? cw : ch);
    double fig_w = grid_w + (spec.swap ? band + label_w : 0.0) + 0.2;
    double fig_h = grid_h + (spec.swap ? 0.0 : band) + 0.1;
    if (!spec.figsize.is_none()) {
        py::tuple size(spec.figsize);
        // The request is a lower bound: cells held at their floor can make the figure larger than
        // asked.
        fig_w = std::max(fig_w, as_double(size[0]));
        fig_h = std::max(fig_h, as_double(size[1]));
    }

    FigureScope scope(tuple2(fig_w, fig_h), spec.dpi);
    const py::object& fig = scope.fig();
    py::object ax = fig.attr("add_axes")(py::make_tuple(0.0, 0.0, grid_w / fig_w, grid_h / fig_h));
    py::object header = spec.swap
                            ? fig.attr("add_axes")(py::make_tuple(grid_w / fig_w, 0.0, band / fig_w, grid_h / fig_h))
                            : fig.attr("add_axes")(py::make_tuple(0.0, grid_h / fig_h, grid_w / fig_w, band / fig_h));

    // Dots: area grows with the share of expressing cells, full at nz_frac_max.
    py::object grid = np.attr("meshgrid")(np.attr("arange")(n_genes), np.attr("arange")(n_groups));
    // Raveled row by row, so entry i belongs to group i / n_genes and gene i % n_genes. The share
    // and mean matrices must therefore be groups x genes; a swap only exchanges x and y and never
    // transposes them.
    py::object gene_at = grid[py::int_(0)].attr("ravel")(), group_at = grid[py::int_(1)].attr("ravel")();
    py::object frac = np.attr("asarray")(spec.frac, "float64").attr("ravel")();
    py::object color = np.attr("asarray")(spec.mean, "float64").attr("ravel")();
    // Diameter in points, 90% of the shorter cell side so that neighbours do not touch: a 0.32
    // inch cell gives 20.7. Scatter takes areas, hence the square below.
    const double dot = 0.9 * std::min(cw, ch) * 72.0;
    // Shares above nz_frac_max stay at full size. With a maximum of 0.5, a share of 0.25 gets half
    // the area, about 0.71 of the diameter.
    py::object area = np.attr("clip")(frac / py::float_(spec.nz_frac_max), 0.0, 1.0) * py::float_(dot * dot);
    py::object shown = frac.attr("__ge__")(spec.nz_frac_cutoff);
    py::object xs = spec.swap ? group_at : gene_at, ys = spec.swap ? gene_at : group_at;
    // The wording of the label chooses the colour range: one containing "scaled" fixes it at 0 to
    // 1, any other takes the range of the means, including those whose dots are hidden.
    const bool raw_scale = spec.color_label.find("scaled") == std::string::npos;
    py::object vmin = raw_scale ? py::object(color.attr("min")()) : py::object(py::float_(0.0));
    // Keeps the range from collapsing when all means are equal.
    py::object vmax = raw_scale ? py::object(np.attr("maximum")(color.attr("max")(), vmin + py::float_(1e-9)))
                                : py::object(py::float_(1.0));
    // One mask picks positions, sizes and colours alike, so they stay aligned. The result also
    // feeds the colour bar.
    py::object mappable = ax.attr("scatter")(xs[shown], ys[shown], py::arg("s") = area[shown],
                                             py::arg("c") = color[shown], py::arg("cmap") = colormap(spec.cmap, "Reds"),
                                             py::arg("vmin") = vmin, py::arg("vmax") = vmax,
                                             py::arg("edgecolors") = "0.35", py::arg("linewidths") = 0.4,
                                             py::arg("zorder") = 3);
    ax.attr("set_xlim")(-0.5, static_cast<double>(n_cols) - 0.5);
    // Reversed limits put the first row at the top.
    ax.attr("set_ylim")(static_cast<double>(n_rows) - 0.5, -0.5);
    for (const char* side : {"top", "right"}) ax.attr("spines")[side].attr("set_visible")(true);
    // Gene names sit one per cell, so their font is capped at 85% of the cell side they share:
    // 0.08 inches allows about 4.9 points.
    const double gene_fs = std::min(spec.text_fs, (spec.swap ? ch : cw) * 72.0 * 0.85);
    py::list gene_labels = spec.genes, group_labels = spec.levels;
    ax.attr("set_xticks")(np.attr("arange")(n_cols));
    ax.attr("set_yticks")(np.attr("arange")(n_rows));
    if (!spec.swap) {
        ax.attr("set_xticklabels")(gene_labels, py::arg("rotation") = 90, py::arg("fontsize") = gene_fs);
        ax.attr("set_yticklabels")(group_labels, py::arg("fontsize") = spec.text_fs);
        // Copied once the grid's limits are set, so that gene positions mean the same place in
        // both axes.
        header.attr("set_xlim")(ax.attr("get_xlim")());
        header.attr("set_ylim")(0.0, 1.0);
    } else {
        ax.attr("set_xticklabels")(group_labels, py::arg("rotation") = 45, py::arg("ha") = "right",
                                   py::arg("rotation_mode") = "anchor", py::arg("fontsize") = spec.text_fs);
        ax.attr("set_yticklabels")(gene_labels, py::arg("fontsize") = gene_fs);
        header.attr("set_ylim")(ax.attr("get_ylim")());
        header.attr("set_xlim")(0.0, 1.0);
    }
    header.attr("set_axis_off")();
    draw_brackets(header, spec);
    if (spec.add_rect) draw_frames(ax, spec);
    cm::draw_text_as_shown(fig);  // the labels are measured
    py::object renderer = fig.attr("canvas").attr("get_renderer")();
    const double dpi = as_double(fig.attr("dpi"));
    // In pixels, hence the divisions by dpi below; needs the labels already drawn in the header.
    py::object label_box = header.attr("get_tightbbox")(renderer);
    if (spec.legend) {
        const double right = as_double(label_box.attr("x1")) / dpi;
        // Starts beyond the grid and band or the last block label, whichever reaches further
        // right.
        draw_legends(fig, mappable, std::max(grid_w + (spec.swap ? band : 0.0), right) + kGap,
                     grid_h + (spec.swap ? 0.0 : band), fig_w, fig_h, dot, spec);
    }
    if (!spec.title.is_none()) {
        // At title_y_pos bracket heights above the dots, but never into the block labels.
        const double labels_top = as_double(label_box.attr("y1")) / dpi;
        // With genes as rows the band lies beside the grid, so a fixed 0.3 inches stands in for
        // its height. Unswapped, a grid of 3, a band of 1 and a position of 1 ask for 4.0, but
        // labels reaching 4.6 push the title to 4.7.
        const double wanted = grid_h + spec.title_y_pos * (spec.swap ? 0.3 : band);
        const double y = std::max(wanted, (spec.swap ? grid_h : labels_top) + 0.1);
        // Centred over the grid, not the figure; y may exceed the figure's height.
        fig.attr("text")(grid_w / 2.0 / fig_w, y / fig_h, spec.title, py::arg("ha") = "center",
                         py::arg("va") = "bottom", py::arg("fontsize") = spec.title_fs);
    }
    std::string note = spec.note;
    note += "\nDot size: share of cells with expression above zero (full size at " +
            std::string(py::str(py::str("{:.0%}").attr("format")(spec.nz_frac_max))) + ", no dot below " +
            std::string(py::str(py::str("{:.0%}").attr("format")(spec.nz_frac_cutoff))) +
            "); colour: mean log1p(normalised) expression";
    if (spec.add_rect) note += "; frames: each group's own markers";
    // The footnote follows the text size but not below 7 points.
    add_footnote(fig, note, std::max(7.0, spec.text_fs * 0.6));
    return scope.png(show);
}

}  // namespace tulvek::pl
