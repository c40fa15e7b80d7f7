// Copy-number heat map of the cells (log2 copy-number ratios over genomic spots,
// rows grouped), and the copy-number-altered spots of each group.
#include <pybind11/numpy.h>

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

// Limits only what is drawn. Group means, altered spots and their frequencies are worked out from
// all cells.
constexpr py::ssize_t kMaxHeatmapRows = 3000;  // more rows than pixels shows nothing more

// The end is exclusive here, whereas the runs that find_spots reports have an inclusive end.
struct Chromosome {
    std::string name;
    py::ssize_t start = 0, end = 0;  // spot range, end exclusive
};

// Chromosome spans from the metadata's "chr_pos" (name -> first spot); one span
// "genome" when the metadata has none.
std::vector<Chromosome> chromosomes(py::handle meta, py::ssize_t n_spots) {
    // The position comes first in the pair so that sorting orders the chromosomes by their first
    // spot, whatever order the dict has.
    std::vector<std::pair<py::ssize_t, std::string>> starts;
    if (py::isinstance<py::dict>(meta) && meta.contains("chr_pos") && py::isinstance<py::dict>(meta["chr_pos"]))
        for (auto item : py::reinterpret_borrow<py::dict>(meta["chr_pos"]))
            starts.emplace_back(cm::int_value(item.second), str_of(item.first));
    std::sort(starts.begin(), starts.end());
    std::vector<Chromosome> out;
    for (size_t i = 0; i < starts.size(); ++i) {
        // A chromosome ends where the next begins: starts 0, 40 and 70 with 100 spots give 0-40,
        // 40-70 and 70-100, ends exclusive. Of two chromosomes with the same start, the first in
        // sort order has no spots and is dropped.
        const py::ssize_t end = i + 1 < starts.size() ? starts[i + 1].first : n_spots;
        if (starts[i].first < end) out.push_back({starts[i].second, starts[i].first, end});
    }
    // Spots before the first named start get a span with an empty name, so find_spots still visits
    // them: a lone start at 40 gives a nameless 0-40 before it. Without any span, "genome" covers
    // all spots.
    if (out.empty() || out.front().start > 0)
        out.insert(out.begin(), {out.empty() ? "genome" : "", 0, out.empty() ? n_spots : out.front().start});
    return out;
}

// A signed mean that is beyond the threshold in its direction (false for NaN).
bool altered(double signed_mean, double threshold) { return signed_mean >= threshold && signed_mean > 0; }

struct CnvResult {
    // Group name to table of runs; a group that is too small or has no run has no key here.
    py::dict spots;
    // In log2 units, already multiplied by the standard deviation; kept for the footnote.
    double threshold = 0;
};

// Runs of spots whose group mean is at least `threshold` away from zero, per
// chromosome and direction, for the groups with at least `n_min` cells. A spot where
// the group has no value (mean NaN) belongs to no run, nor does a mean of exactly 0:
// with a threshold of 0 it would be a gain and a loss at once.
CnvResult find_spots(py::handle x, py::handle codes, py::list levels, const CnvProfile& profile,
                     const std::vector<Chromosome>& chroms, double threshold, double n_min) {
    py::object np = py::module_::import("numpy");
    py::object pd = py::module_::import("pandas");
    CnvResult result;
    result.threshold = threshold;
    // Rows are groups and columns are spots. The view below reads this array's memory directly, so
    // m has to live as long as the view is used.
    py::array_t<double> m = np.attr("ascontiguousarray")(profile.means, "float64");
    auto view = m.unchecked<2>();
    for (py::ssize_t g = 0; g < static_cast<py::ssize_t>(py::len(levels)); ++g) {
        // A small group is skipped altogether: its mean rests on few cells, and it gets no entry
        // in the result.
        if (as_double(profile.sizes[py::int_(g)]) < n_min) continue;
        std::vector<std::pair<std::string, std::pair<py::ssize_t, py::ssize_t>>> runs;  // type, [start, end]
        // Runs parallel to runs, one chromosome name for each entry, and must be filled in the
        // same step.
        std::vector<std::string> run_chrom;
        for (const Chromosome& chrom : chroms) {
            // Multiplying by -1 turns losses into positive values, so one test serves both
            // directions. Within a chromosome the gains are therefore listed before the losses.
            for (int sign : {1, -1}) {
                py::ssize_t s = chrom.start;
                while (s < chrom.end) {
                    if (!altered(sign * view(g, s), threshold)) {
                        ++s;
                        continue;
                    }
                    // Extends the run while the next spot still qualifies, so e is its last spot.
                    // With threshold 0.2 and means 0.1, 0.3, 0.25, -0.4, 0, the gain pass finds
                    // 1-2 and the loss pass finds 3-3. The bound at chrom.end keeps a run from
                    // crossing into the next chromosome.
                    py::ssize_t e = s;
                    while (e + 1 < chrom.end && altered(sign * view(g, e + 1), threshold)) ++e;
                    runs.push_back({sign > 0 ? "gain" : "loss", {s, e}});
                    run_chrom.push_back(chrom.name);
                    s = e + 1;
                }
            }
        }
        // Leaving the group out keeps the result an empty dict when nothing is altered, and
        // frame_spots tests for the key.
        if (runs.empty()) continue;
        // Row numbers in the full matrix, not in the thinned image, so the frequency counts all
        // cells of the group.
        py::object rows = np.attr("flatnonzero")(cm::eq(np.attr("asarray")(codes), py::int_(g)));
        py::list chrom_col, start_col, end_col, n_col, type_col, mean_col, freq_col, label_col;
        for (size_t r = 0; r < runs.size(); ++r) {
            const auto& [type, range] = runs[r];
            const py::ssize_t s = range.first, e = range.second;
            // Averages the group means over the run, each spot counting equally. No missing value
            // can enter, because altered is false for NaN and such a spot ends the run.
            double total = 0;
            for (py::ssize_t k = s; k <= e; ++k) total += view(g, k);
            // Takes the same threshold as the runs themselves, with the sign telling the
            // direction.
            const double freq = cnv_altered_share(x, rows, s, e, type == "gain" ? 1.0 : -1.0, threshold);
            chrom_col.append(run_chrom[r]);
            start_col.append(s);
            end_col.append(e);
            // Both ends are inclusive, hence the + 1: a run from 4 to 6 has 3 spots.
            n_col.append(e - s + 1);
            type_col.append(type);
            mean_col.append(total / static_cast<double>(e - s + 1));
            freq_col.append(freq);
            label_col.append(spot_label(run_chrom[r], s, e));
        }
        py::dict columns;
        columns["chrom"] = chrom_col;
        columns["start"] = start_col;
        columns["end"] = end_col;
        columns["n_spots"] = n_col;
        columns["type"] = type_col;
        columns["mean_log2CNR"] = mean_col;
        columns["freq"] = freq_col;
        columns["label"] = label_col;
        // Keyed by the level itself, which is what frame_spots looks up.
        result.spots[levels[g]] = pd.attr("DataFrame")(columns);
    }
    return result;
}

// Evenly spaced rows of every group, keeping each group's share (and a few rows of
// the smallest), in group order.
py::object heatmap_rows(py::handle codes, py::ssize_t n_groups) {
    // Works on positions only and returns row numbers of the matrix, group after group in the
    // order of the codes. label_groups relies on this: each group's drawn rows form one unbroken
    // block.
    py::object np = py::module_::import("numpy");
    const py::ssize_t n = py::len(codes);
    py::list parts;
    py::object code_array = np.attr("asarray")(codes);
    for (py::ssize_t g = 0; g < n_groups; ++g) {
        py::object rows = np.attr("flatnonzero")(cm::eq(code_array, py::int_(g)));
        const py::ssize_t size = py::len(rows);
        if (size == 0) continue;
        if (n > kMaxHeatmapRows) {
            // Of 12000 cells, a group of 6000 keeps 6000 x 3000 / 12000 = 1500 rows. A group of 20
            // would keep 5 and is raised to 10; one of 6 keeps all 6. The raised groups can bring
            // the total slightly above 3000.
            const py::ssize_t keep =
                std::min(size, std::max<py::ssize_t>(10, cm::floor_div(size * kMaxHeatmapRows, n)));
            // Runs from the group's first cell to its last: 100 cells cut to 10 rows give 0, 11,
            // 22 and so on up to 99. As keep is never above size, no cell is taken twice.
            rows = rows[np.attr("linspace")(0, size - 1, keep).attr("round")().attr("astype")("int64")];
        }
        parts.append(rows);
    }
    // concatenate refuses an empty list, so there must be at least one cell with a group;
    // read_cnv_input turns an empty matrix away earlier.
    return np.attr("concatenate")(parts);
}

// ------------------------------------------------------------------ heat map

// Axes rectangles (left, bottom, width, height, as fractions of the figure) of the
// heat map, the group band beside it and the colour bar. Spots run across the heat
// map by default; with swap_axes they run down and the band stands over it.
struct Rect {
    double left, bottom, width, height;
    // The order is the one matplotlib's add_axes expects.
    py::tuple tuple() const { return py::make_tuple(left, bottom, width, height); }
};
// Heat map and band must agree along the cells: the same bottom and height when spots run across,
// the same left and width when they run down. Otherwise the colours would not line up with their
// rows.
struct HeatLayout {
    Rect heat, band, colorbar;
};
// The band ends at 0.12 + 0.015 = 0.135, just left of the heat map at 0.14.
constexpr HeatLayout kSpotsAcross{{0.14, 0.08, 0.76, 0.78}, {0.12, 0.08, 0.015, 0.78}, {0.915, 0.08, 0.012, 0.3}};
// The heat map ends at 0.1 + 0.72 = 0.82, just below the band at 0.83.
constexpr HeatLayout kSpotsDown{{0.08, 0.1, 0.8, 0.72}, {0.08, 0.83, 0.8, 0.02}, {0.95, 0.1, 0.012, 0.3}};

constexpr int kHeatmapDpi = 100;
constexpr double kBorderWidth = 0.6;     // points, group and chromosome borders
constexpr double kFrameWidth = 1.4;      // points, frames round the altered spots
// Measured from the centre of the band, whose single cell spans -0.5 to 0.5; 0.7 therefore leaves
// 0.2 of its thickness free.
constexpr double kBandLabelGap = 0.7;    // band cells between the band and a group name above it
constexpr double kBandLabelIndent = 0.8; // band cells between the band and a group name left of it
constexpr double kBandLabelRotation = 45;
constexpr double kChromLabelGap = 0.01;  // axes fraction between the heat map and a chromosome name
// The heat map and band start at 0.08 and are 0.8 wide, so their centre is 0.08 + 0.4 = 0.48; a
// change of kSpotsDown has to be followed here.
constexpr double kTitleX = 0.48;         // figure fraction, centre of the title over the band
constexpr double kTitleGap = 0.15;       // inches between the group names and the title above them

// The copy-number matrix, its cells' groups and the chromosome spans.
struct CnvInput {
    py::object x;
    py::ssize_t n_cells = 0, n_spots = 0;
    py::object groupby;
    py::list levels;
    py::object codes;  // group index of each cell, int64
    std::vector<Chromosome> chroms;
};

// Gathers and checks what the later steps share, so they can count on at least one cell and one
// spot, and on codes that index levels.
CnvInput read_cnv_input(const cm::Args& a) {
    py::object pd = py::module_::import("pandas");
    py::object adata = a["adata"];
    py::object key = a["cnv_obsm_key"];
    if (!adata.attr("obsm").contains(key))
        throw py::key_error("adata.obsm['" + str_of(key) +
                            "'] not found: the per-cell copy-number matrix is needed");
    CnvInput in;
    in.x = adata.attr("obsm")[key];
    cm::check_sparse_structure(in.x, ("adata.obsm[" + std::string(py::repr(key)) + "]").c_str());
    // Rows are picked by position later on, which a DataFrame's plain indexing would take for
    // column names.
    if (py::isinstance(in.x, pd.attr("DataFrame"))) in.x = in.x.attr("to_numpy")();
    in.n_cells = py::cast<py::ssize_t>(in.x.attr("shape")[py::int_(0)]);
    in.n_spots = py::cast<py::ssize_t>(in.x.attr("shape")[py::int_(1)]);
    if (in.n_cells == 0 || in.n_spots == 0) throw py::value_error("the copy-number matrix is empty");
    py::object obs = adata.attr("obs");
    in.groupby = a["groupby"];
    // Without the grouping column every cell gets the label "all", so the rest runs unchanged with
    // a single group.
    py::object labels = obs.attr("columns").contains(in.groupby)
                            ? py::object(obs[in.groupby].attr("astype")("str"))
                            : py::object(pd.attr("Series")("all", py::arg("index") = obs.attr("index")));
    in.levels = ordered_levels(labels, py::none());
    // A code is the index of the cell's label in levels, and the loops over g compare against it.
    // pandas gives -1 to a label outside the categories, which then belongs to no group.
    in.codes = pd.attr("Categorical")(labels, py::arg("categories") = in.levels)
                   .attr("codes").attr("astype")("int64");
    // An absent entry gives None, which chromosomes answers with one span over all spots.
    in.chroms = chromosomes(adata.attr("uns").attr("get")(a["cnv_uns_key"]), in.n_spots);
    return in;
}

struct HeatMap {
    // The image is kept for the colour bar, which takes its colours and limits from it.
    py::object ax, band, image;
    py::object order;          // the drawn rows (cells), in drawing order
    py::object ordered_codes;  // their groups
};

// The cells' profiles as an image, and the band of group colours beside them.
HeatMap draw_heatmap(py::handle fig, const cm::Args& a, const CnvInput& in, bool swap) {
    py::object np = py::module_::import("numpy");
    const HeatLayout& layout = swap ? kSpotsDown : kSpotsAcross;
    const py::ssize_t n_levels = static_cast<py::ssize_t>(py::len(in.levels));
    HeatMap out;
    // From here on a row means a drawn row; out.order leads back to the cell in the matrix.
    out.order = heatmap_rows(in.codes, n_levels);
    // Only the drawn rows are requested, so a large sparse matrix need not be expanded as a whole
    // for the picture.
    py::object data = cnv_dense(in.x, out.order, py::str("float64"));
    if (swap) data = data.attr("T");
    out.ordered_codes = np.attr("asarray")(in.codes)[out.order];
    // The sign is dropped so that a negative vmax cannot turn the limits round. Limits of equal
    // size on both sides put ratio 0 at the middle of the colour map.
    const double vmax = std::fabs(as_double(a["vmax"]));
    out.ax = fig.attr("add_axes")(layout.heat.tuple());
    out.band = fig.attr("add_axes")(layout.band.tuple());
    // With aspect "auto" the image fills its rectangle whatever its shape. Row or column i covers
    // i - 0.5 to i + 0.5, which all the borders and frames build on.
    out.image = out.ax.attr("imshow")(data, py::arg("aspect") = "auto", py::arg("cmap") = colormap(a["cmap"], "RdBu_r"),
                                      py::arg("vmin") = -vmax, py::arg("vmax") = vmax,
                                      py::arg("interpolation") = "nearest");
    py::list colors = palette(py::none(), n_levels, n_levels <= 10 ? "tab10" : "tab20");
    py::object band_cmap = py::module_::import("matplotlib.colors").attr("ListedColormap")(colors);
    // The codes become an image one cell thick, in the same order as the drawn rows beside it.
    py::object band_data = swap ? out.ordered_codes.attr("reshape")(1, -1) : out.ordered_codes.attr("reshape")(-1, 1);
    // Limits half a step outside the codes give each code its own colour: with 3 groups they are
    // -0.5 and 2.5, and code 1 falls at 1.5 / 3 = 0.5, inside the second of three colours.
    out.band.attr("imshow")(band_data, py::arg("aspect") = "auto", py::arg("cmap") = band_cmap,
                            py::arg("vmin") = -0.5, py::arg("vmax") = static_cast<double>(n_levels) - 0.5,
                            py::arg("interpolation") = "nearest");
    out.band.attr("set_xticks")(py::list());
    out.band.attr("set_yticks")(py::list());
    return out;
}

// Group names on the band and borders between the groups; returns each group's
// first and last drawn row ({-1, -1} for a group with no drawn row).
std::vector<std::pair<double, double>> label_groups(const HeatMap& heat, const cm::Args& a, py::list levels,
                                                    bool swap) {
    py::object np = py::module_::import("numpy");
    // One entry for each level, in level order, so frame_spots can use the same index g.
    std::vector<std::pair<double, double>> extents(py::len(levels), {-1, -1});
    for (py::ssize_t g = 0; g < static_cast<py::ssize_t>(py::len(levels)); ++g) {
        py::object at = np.attr("flatnonzero")(cm::eq(heat.ordered_codes, py::int_(g)));
        if (py::len(at) == 0) continue;
        // The first and last row describe the whole group, because its drawn rows are contiguous.
        // The name stands at their middle: rows 5 to 9 put it at 7.
        const double lo = as_double(at.attr("min")()), hi = as_double(at.attr("max")());
        extents[static_cast<size_t>(g)] = {lo, hi};
        if (swap)
            heat.band.attr("text")((lo + hi) / 2.0, -kBandLabelGap, levels[g], py::arg("ha") = "left",
                                   py::arg("va") = "bottom", py::arg("rotation") = kBandLabelRotation,
                                   py::arg("fontsize") = a["label_fs"]);
        else
            heat.band.attr("text")(-kBandLabelIndent, (lo + hi) / 2.0, levels[g], py::arg("ha") = "right",
                                   py::arg("va") = "center", py::arg("fontsize") = a["label_fs"]);
        // Half a row before the group's first row is the seam to the group before it: a group that
        // starts at row 5 gets its line at 4.5. The first group starts at the edge and needs none.
        if (g > 0)
            (swap ? heat.ax.attr("axvline") : heat.ax.attr("axhline"))(lo - 0.5, py::arg("color") = "black",
                                                                        py::arg("linewidth") = kBorderWidth);
    }
    return extents;
}

// Chromosome borders across the spots, and the chromosomes' names beside them.
void label_chromosomes(py::handle ax, const cm::Args& a, const std::vector<Chromosome>& chroms, bool swap) {
    // This transform takes data units along the spots and axes fractions across them, so the names
    // keep the same distance from the map however many cells are drawn.
    py::object transform = swap ? ax.attr("get_yaxis_transform")() : ax.attr("get_xaxis_transform")();
    for (const Chromosome& chrom : chroms) {
        // A chromosome that starts at spot 0 begins at the map's edge, where no border is needed.
        if (chrom.start > 0)
            (swap ? ax.attr("axhline") : ax.attr("axvline"))(static_cast<double>(chrom.start) - 0.5,
                                                             py::arg("color") = "black",
                                                             py::arg("linewidth") = kBorderWidth);
        // The exclusive end needs the - 1: start 40 and end 70 hold spots 40 to 69, whose centre
        // is 54.5.
        const double mid = (static_cast<double>(chrom.start) + static_cast<double>(chrom.end) - 1) / 2.0;
        if (swap)
            ax.attr("text")(-kChromLabelGap, mid, chrom.name, py::arg("transform") = transform, py::arg("ha") = "right",
                            py::arg("va") = "center", py::arg("fontsize") = a["tick_fs"]);
        else
            ax.attr("text")(mid, 1.0 + kChromLabelGap, chrom.name, py::arg("transform") = transform,
                            py::arg("ha") = "center", py::arg("va") = "bottom",
                            py::arg("rotation") = a["var_group_rotation"], py::arg("fontsize") = a["tick_fs"]);
    }
}

// Altered spots of each group, framed (red: gain, blue: loss).
void frame_spots(py::handle ax, py::list levels, const py::dict& spots,
                 const std::vector<std::pair<double, double>>& extents, bool swap) {
    // Draws the runs that find_spots took from all cells over the thinned rows, so it needs the
    // extents from label_groups for the side along the cells.
    py::object rectangle = py::module_::import("matplotlib.patches").attr("Rectangle");
    for (py::ssize_t g = 0; g < static_cast<py::ssize_t>(py::len(levels)); ++g) {
        const auto& extent = extents[static_cast<size_t>(g)];
        // Skips a group without altered runs and one without drawn rows, whose extent is -1.
        if (!spots.contains(levels[g]) || extent.first < 0) continue;
        // Drawn rows 5 to 9 give an edge at 4.5 and a size of 5, so the frame encloses whole rows.
        const double lo = extent.first - 0.5, rows = extent.second - extent.first + 1;
        for (py::handle seg : spots[levels[g]].attr("to_dict")("records")) {
            // A run that starts at spot 4 with 3 spots is framed from 3.5 to 6.5. Using n_spots
            // avoids correcting for the inclusive end.
            const double s = as_double(seg["start"]) - 0.5, length = as_double(seg["n_spots"]);
            py::object xy = swap ? py::make_tuple(lo, s) : py::make_tuple(s, lo);
            // Rectangle takes the size along x first, which is the cells with swap and the spots
            // without.
            ax.attr("add_patch")(rectangle(xy, swap ? rows : length, swap ? length : rows, py::arg("fill") = false,
                                           py::arg("edgecolor") = str_of(seg["type"]) == "gain" ? "darkred" : "navy",
                                           py::arg("linewidth") = kFrameWidth));
        }
    }
}

// Spot numbers and their axis label, or no spot ticks; no ticks along the cells.
void label_spot_axis(py::handle ax, const cm::Args& a, bool swap) {
    if (swap) {
        // Spot numbers right, chromosome names left, so that they never meet.
        ax.attr("yaxis").attr("tick_right")();
        ax.attr("yaxis").attr("set_label_position")("right");
    }
    // The xtick options and xlabel follow the spots, so with swap they style the y axis. The axis
    // along the cells loses its ticks in both cases, as the band names the groups.
    if (cm::truthy(a["show_ticks"])) {
        py::object axis_ticks = swap ? ax.attr("get_yticklabels")() : ax.attr("get_xticklabels")();
        for (py::handle label : axis_ticks) {
            label.attr("set_rotation")(a["xtick_rot"]);
            label.attr("set_ha")(a["xtick_ha"]);
            label.attr("set_fontsize")(a["tick_fs"]);
        }
        (swap ? ax.attr("set_ylabel") : ax.attr("set_xlabel"))(a["xlabel"], py::arg("fontsize") = a["label_fs"]);
    } else {
        (swap ? ax.attr("set_yticks") : ax.attr("set_xticks"))(py::list());
    }
    (swap ? ax.attr("set_xticks") : ax.attr("set_yticks"))(py::list());
}

// Must pick the layout by the same swap value as draw_heatmap, or the bar could land on the map.
void add_heat_colorbar(py::handle fig, const HeatMap& heat, const cm::Args& a, bool swap) {
    py::object cax = fig.attr("add_axes")((swap ? kSpotsDown : kSpotsAcross).colorbar.tuple());
    py::object bar = fig.attr("colorbar")(heat.image, py::arg("cax") = cax);
    bar.attr("set_label")("log2(CNR)", py::arg("fontsize") = a["label_fs"]);
    bar.attr("ax").attr("tick_params")(py::arg("labelsize") = a["tick_fs"]);
}

void add_heat_title(py::handle fig, const HeatMap& heat, const cm::Args& a, bool swap) {
    if (a["title"].is_none()) return;
    // title_y_pos counts only here. It is a fraction of the heat map's height, so the default 1.1
    // lifts the title above the chromosome names at 1.01.
    if (!swap) {
        heat.ax.attr("set_title")(a["title"], py::arg("y") = a["title_y_pos"], py::arg("fontsize") = a["title_fs"]);
        return;
    }
    // Above the group names that stand over the heat map.
    cm::draw_text_as_shown(fig);  // the group names are measured
    py::object renderer = fig.attr("canvas").attr("get_renderer")();
    // The bounding box is in pixels; dividing by the dpi gives inches. A top edge at 900 pixels
    // and 100 dpi is 9 inches.
    const double top = as_double(heat.band.attr("get_tightbbox")(renderer).attr("y1")) / as_double(fig.attr("dpi"));
    const double height = py::cast<double>(fig.attr("get_figheight")());
    // Inches are turned back into a figure fraction: a top at 9 inches in a figure 10 inches high
    // puts the title at 9.15 / 10 = 0.915.
    fig.attr("text")(kTitleX, (top + kTitleGap) / height, a["title"], py::arg("ha") = "center",
                     py::arg("va") = "bottom", py::arg("fontsize") = a["title_fs"]);
}

std::string heat_note(const CnvInput& in, py::ssize_t n_rows, double ns_min, double threshold, double n_min,
                      bool framed) {
    auto format = [](const char* spec, double value) { return str_of(py::str(spec).attr("format")(value)); };
    std::string note = "Cells grouped by " + str_of(in.groupby) + " (" + std::to_string(in.n_cells) + " cells" +
                       (in.n_cells > kMaxHeatmapRows ? ", evenly thinned to " + std::to_string(n_rows) + " rows"
                                                     : std::string()) +
                       "). CNA spots: group mean |log2 CNR| >= " + format("{:g}", ns_min) +
                       " x SD of all values (" + format("{:.3g}", threshold) + "), groups with >= " +
                       format("{:g}", n_min) + " cells";
    if (framed) note += "; framed (red: gain, blue: loss)";
    return note;
}

// All numbers are worked out before the figure is opened; the drawing steps then share the heat
// map's axes and the group extents.
py::object plot_cnv_impl(const cm::Args& a) {
    cm::check_drawing_sizes(a, {{"title_fs", cm::DrawingSize::Points}, {"label_fs", cm::DrawingSize::Points},
                                {"tick_fs", cm::DrawingSize::Points}});
    CnvInput in = read_cnv_input(a);
    const CnvProfile profile = cnv_profile(in.x, in.codes, static_cast<py::ssize_t>(py::len(in.levels)));
    const double ns_min = as_double(a["Ns_min"]), n_min = as_double(a["N_cells_min"]);
    // Ns_min is a factor, not a ratio: the threshold is that many standard deviations. If the
    // deviation is NaN, each comparison fails and no spot is altered.
    CnvResult found = find_spots(in.x, in.codes, in.levels, profile, in.chroms, ns_min * profile.sd, n_min);

    const bool swap = cm::truthy(a["swap_axes"]), framed = cm::truthy(a["show_cna_spots"]);
    FigureScope scope(a["figsize"], py::int_(kHeatmapDpi));
    const py::object& fig = scope.fig();
    HeatMap heat = draw_heatmap(fig, a, in, swap);
    // Has to come before frame_spots, which needs the extents, and before the title, which is
    // placed above the names written here.
    std::vector<std::pair<double, double>> extents = label_groups(heat, a, in.levels, swap);
    label_chromosomes(heat.ax, a, in.chroms, swap);
    if (framed) frame_spots(heat.ax, in.levels, found.spots, extents, swap);
    label_spot_axis(heat.ax, a, swap);
    add_heat_colorbar(fig, heat, a, swap);
    add_heat_title(fig, heat, a, swap);
    add_footnote(fig, heat_note(in, static_cast<py::ssize_t>(py::len(heat.order)), ns_min, found.threshold, n_min,
                                framed),
                 std::max(7.0, as_double(a["tick_fs"]) - 1));
    // The altered spots are returned whether or not they were framed.
    return py::make_tuple(scope.png(cm::truthy(a["show"])), found.spots);
}

}  // namespace

// Both ends are printed as given, and find_spots passes inclusive ones: chr7 with 120 and 135
// gives "chr7: 120-135". The nameless span gives "spots 0-39".
std::string spot_label(const std::string& chrom, py::ssize_t start, py::ssize_t end) {
    return (chrom.empty() ? std::string("spots ") : chrom + ": ") + std::to_string(start) + "-" + std::to_string(end);
}

// Each name registered here is a key that plot_cnv_impl or one of its helpers reads from a, so an
// option has to be added or renamed in both places.
void init_cnv(py::module_& m) {
    using cm::arg;
    using cm::Check;
    using cm::kwarg;
    cm::def(m, "plot_cnv",
            {arg("adata"), kwarg("groupby", py::str("cell_group")), kwarg("N_cells_min", py::int_(100), Check::Float),
             kwarg("title", py::str("log2(CNR)")), kwarg("title_fs", py::int_(12), Check::Float),
             kwarg("title_y_pos", py::float_(1.1), Check::Float), kwarg("label_fs", py::int_(12), Check::Float),
             kwarg("tick_fs", py::int_(11), Check::Float), kwarg("Ns_min", py::float_(0.5), Check::Float),
             kwarg("show_cna_spots", py::bool_(false), Check::Bool), kwarg("figsize", py::make_tuple(15, 10)),
             kwarg("swap_axes", py::bool_(false), Check::Bool), kwarg("var_group_rotation", py::int_(90), Check::Float),
             kwarg("cmap", py::str("RdBu_r")), kwarg("vmax", py::int_(1), Check::Float),
             kwarg("cnv_obsm_key", py::str("X_cnv"), Check::Str), kwarg("cnv_uns_key", py::str("cnv"), Check::Str),
             kwarg("show_ticks", py::bool_(true), Check::Bool), kwarg("xlabel", py::str("Genomic spot")),
             kwarg("xtick_rot", py::int_(0), Check::Float), kwarg("xtick_ha", py::str("center"), Check::Str),
             kwarg("show", py::bool_(false), Check::Bool)},
            plot_cnv_impl,
            "Copy-number heat map of the cells, grouped, and the altered spots of each group.\n\n"
            "Called by the copy-number heat-map tool as ``plot_cnv(adata_s, groupby='cell_group',\n"
            "N_cells_min=..., title=..., title_fs=..., title_y_pos=..., label_fs=..., tick_fs=...,\n"
            "Ns_min=..., show_cna_spots=..., figsize=..., swap_axes=..., var_group_rotation=...,\n"
            "cmap=..., vmax=..., cnv_obsm_key=..., cnv_uns_key=..., show_ticks=..., xlabel=...,\n"
            "xtick_rot=..., xtick_ha=..., show=bool(show))``; the tool unpacks the pair, keeps the\n"
            "image and hands the spots to ``plot_cnv_hit`` when it is asked for a summary.\n\n"
            "Reads ``adata.obsm[cnv_obsm_key]`` (cells x genomic spots, log2 copy-number ratio)\n"
            "and the chromosome starts ``adata.uns[cnv_uns_key]['chr_pos']`` (name -> first\n"
            "spot). Rows are the cells ordered by obs ``groupby`` (one group when obs lacks it),\n"
            "thinned evenly beyond 3000 cells; colours run from -vmax to vmax; chromosome\n"
            "borders and names (rotated by ``var_group_rotation``) mark the spots.\n"
            "``swap_axes`` puts the spots on the rows.\n\n"
            "Altered (CNA) spots: for each group with at least ``N_cells_min`` cells, the runs of\n"
            "spots within a chromosome whose group mean is at least ``Ns_min`` times the\n"
            "standard deviation of all values above (gain) or below (loss) zero; with\n"
            "``show_cna_spots`` they are framed on the heat map; a mean of exactly zero is neither.\n"
            "Missing values (NaN) are left out of the means and the standard deviation; an\n"
            "infinite value leaves the deviation undefined (NaN), and no spot is altered.\n"
            "Nothing is modified.\n\n"
            "Returns\n-------\n"
            "(str, dict)\n"
            "    Base64 PNG text, and group -> DataFrame of its altered runs (columns chrom,\n"
            "    start, end (inclusive spot indices), n_spots, type 'gain'/'loss',\n"
            "    mean_log2CNR, freq: share of the group's cells whose own mean over the run is\n"
            "    beyond the threshold, label); an empty dict when there is none.\n\n"
            "Raises\n------\n"
            "KeyError\n    No copy-number matrix under ``cnv_obsm_key``.\n");
}

}  // namespace tulvek::pl
