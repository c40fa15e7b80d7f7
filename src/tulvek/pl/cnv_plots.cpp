// Copy-number heat map of the cells (log2 copy-number ratios over genomic spots,
// rows grouped), the copy-number-altered spots of each group, and their summary.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common.hpp"
#include "pl.hpp"

namespace tulvek::pl {

namespace cm = tulvek::common;

namespace {

constexpr py::ssize_t kMaxHeatmapRows = 3000;  // more rows than pixels shows nothing more
constexpr double kPanelPad = 0.2;                  // inches between the summary's panels

struct Chromosome {
    std::string name;
    py::ssize_t start = 0, end = 0;  // spot range, end exclusive
};

// Chromosome spans from the metadata's "chr_pos" (name -> first spot); one span
// "genome" when the metadata has none.
std::vector<Chromosome> chromosomes(py::handle meta, py::ssize_t n_spots) {
    std::vector<std::pair<py::ssize_t, std::string>> starts;
    if (py::isinstance<py::dict>(meta) && meta.contains("chr_pos") && py::isinstance<py::dict>(meta["chr_pos"]))
        for (auto item : py::reinterpret_borrow<py::dict>(meta["chr_pos"]))
            starts.emplace_back(cm::int_value(item.second), str_of(item.first));
    std::sort(starts.begin(), starts.end());
    std::vector<Chromosome> out;
    for (size_t i = 0; i < starts.size(); ++i) {
        const py::ssize_t end = i + 1 < starts.size() ? starts[i + 1].first : n_spots;
        if (starts[i].first < end) out.push_back({starts[i].second, starts[i].first, end});
    }
    if (out.empty() || out.front().start > 0)
        out.insert(out.begin(), {out.empty() ? "genome" : "", 0, out.empty() ? n_spots : out.front().start});
    return out;
}

py::object dense_rows(py::handle x, py::handle rows) {
    py::object part = x[rows];
    py::object sp = py::module_::import("scipy.sparse");
    if (cm::truthy(sp.attr("issparse")(part))) part = part.attr("toarray")();
    return py::module_::import("numpy").attr("asarray")(part, "float64");
}

// Groups' mean profiles: a sparse one-hot (scaled by 1/n) times the matrix.
py::object group_means(py::handle x, py::handle codes, py::ssize_t n_groups) {
    py::object np = py::module_::import("numpy");
    py::object sp = py::module_::import("scipy.sparse");
    py::object sizes = np.attr("bincount")(codes, py::arg("minlength") = n_groups).attr("astype")("float64");
    py::object weights = np.attr("divide")(1.0, np.attr("maximum")(sizes[codes], 1.0));
    py::object indicator = sp.attr("csr_matrix")(
        py::make_tuple(weights, py::make_tuple(codes, np.attr("arange")(py::len(codes)))),
                                                 py::arg("shape") = py::make_tuple(n_groups, py::len(codes)));
    py::object out = indicator.attr("__matmul__")(x);
    if (cm::truthy(sp.attr("issparse")(out))) out = out.attr("toarray")();
    return np.attr("ascontiguousarray")(out, "float64");
}

double overall_sd(py::handle x) {
    py::object np = py::module_::import("numpy");
    py::object sp = py::module_::import("scipy.sparse");
    if (cm::truthy(sp.attr("issparse")(x))) {
        const double mean = as_double(x.attr("mean")());
        const double square = as_double(x.attr("multiply")(x).attr("mean")());
        return std::sqrt(std::max(0.0, square - mean * mean));
    }
    return as_double(np.attr("nanstd")(np.attr("asarray")(x, "float64")));
}

std::string spot_label(const std::string& chrom, py::ssize_t start, py::ssize_t end) {
    return (chrom.empty() ? std::string("spots ") : chrom + ": ") + std::to_string(start) + "-" + std::to_string(end);
}

struct CnvResult {
    py::dict spots;
    double threshold = 0;
};

// Runs of spots whose group mean is at least `threshold` away from zero, per
// chromosome and direction, for the groups with at least `n_min` cells.
CnvResult find_spots(py::handle x, py::handle codes, py::list levels, py::handle means, py::handle counts,
                     const std::vector<Chromosome>& chroms, double threshold, double n_min) {
    py::object np = py::module_::import("numpy");
    py::object pd = py::module_::import("pandas");
    CnvResult result;
    result.threshold = threshold;
    py::array_t<double> m = np.attr("ascontiguousarray")(means, "float64");
    auto view = m.unchecked<2>();
    for (py::ssize_t g = 0; g < static_cast<py::ssize_t>(py::len(levels)); ++g) {
        if (as_double(counts[py::int_(g)]) < n_min) continue;
        std::vector<std::pair<std::string, std::pair<py::ssize_t, py::ssize_t>>> runs;  // type, [start, end]
        std::vector<std::string> run_chrom;
        for (const Chromosome& chrom : chroms) {
            for (int sign : {1, -1}) {
                py::ssize_t s = chrom.start;
                while (s < chrom.end) {
                    if (sign * view(g, s) < threshold) {
                        ++s;
                        continue;
                    }
                    py::ssize_t e = s;
                    while (e + 1 < chrom.end && sign * view(g, e + 1) >= threshold) ++e;
                    runs.push_back({sign > 0 ? "gain" : "loss", {s, e}});
                    run_chrom.push_back(chrom.name);
                    s = e + 1;
                }
            }
        }
        if (runs.empty()) continue;
        py::object rows = np.attr("flatnonzero")(cm::eq(np.attr("asarray")(codes), py::int_(g)));
        py::list chrom_col, start_col, end_col, n_col, type_col, mean_col, freq_col, label_col;
        for (size_t r = 0; r < runs.size(); ++r) {
            const auto& [type, range] = runs[r];
            const py::ssize_t s = range.first, e = range.second;
            double total = 0;
            for (py::ssize_t k = s; k <= e; ++k) total += view(g, k);
            // Share of the group's cells whose own mean over the run is beyond the threshold.
            py::object block = x[py::make_tuple(rows, py::slice(s, e + 1, 1))];
            py::object per_cell =
                np.attr("asarray")(block.attr("mean")(py::arg("axis") = 1), "float64").attr("ravel")();
            const double sign = type == "gain" ? 1.0 : -1.0;
            const double freq = as_double((per_cell * py::float_(sign)).attr("__ge__")(threshold).attr("mean")());
            chrom_col.append(run_chrom[r]);
            start_col.append(s);
            end_col.append(e);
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
        result.spots[levels[g]] = pd.attr("DataFrame")(columns);
    }
    return result;
}

// Evenly spaced rows of every group, keeping each group's share (and a few rows of
// the smallest), in group order.
py::object heatmap_rows(py::handle codes, py::ssize_t n_groups) {
    py::object np = py::module_::import("numpy");
    const py::ssize_t n = py::len(codes);
    py::list parts;
    py::object code_array = np.attr("asarray")(codes);
    for (py::ssize_t g = 0; g < n_groups; ++g) {
        py::object rows = np.attr("flatnonzero")(cm::eq(code_array, py::int_(g)));
        const py::ssize_t size = py::len(rows);
        if (size == 0) continue;
        if (n > kMaxHeatmapRows) {
            const py::ssize_t keep = std::min(size, std::max<py::ssize_t>(10, size * kMaxHeatmapRows / n));
            rows = rows[np.attr("linspace")(0, size - 1, keep).attr("round")().attr("astype")("int64")];
        }
        parts.append(rows);
    }
    return np.attr("concatenate")(parts);
}

// ------------------------------------------------------------------ heat map

// Axes rectangles (left, bottom, width, height, as fractions of the figure) of the
// heat map, the group band beside it and the colour bar. Spots run across the heat
// map by default; with swap_axes they run down and the band stands over it.
struct Rect {
    double left, bottom, width, height;
    py::tuple tuple() const { return py::make_tuple(left, bottom, width, height); }
};
struct HeatLayout {
    Rect heat, band, colorbar;
};
constexpr HeatLayout kSpotsAcross{{0.14, 0.08, 0.76, 0.78}, {0.12, 0.08, 0.015, 0.78}, {0.915, 0.08, 0.012, 0.3}};
constexpr HeatLayout kSpotsDown{{0.08, 0.1, 0.8, 0.72}, {0.08, 0.83, 0.8, 0.02}, {0.95, 0.1, 0.012, 0.3}};

constexpr int kHeatmapDpi = 100;
constexpr double kBorderWidth = 0.6;     // points, group and chromosome borders
constexpr double kFrameWidth = 1.4;      // points, frames round the altered spots
constexpr double kBandLabelGap = 0.7;    // band cells between the band and a group name above it
constexpr double kBandLabelIndent = 0.8; // band cells between the band and a group name left of it
constexpr double kBandLabelRotation = 45;
constexpr double kChromLabelGap = 0.01;  // axes fraction between the heat map and a chromosome name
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
    if (py::isinstance(in.x, pd.attr("DataFrame"))) in.x = in.x.attr("to_numpy")();
    in.n_cells = py::cast<py::ssize_t>(in.x.attr("shape")[py::int_(0)]);
    in.n_spots = py::cast<py::ssize_t>(in.x.attr("shape")[py::int_(1)]);
    if (in.n_cells == 0 || in.n_spots == 0) throw py::value_error("the copy-number matrix is empty");
    py::object obs = adata.attr("obs");
    in.groupby = a["groupby"];
    py::object labels = obs.attr("columns").contains(in.groupby)
                            ? py::object(obs[in.groupby].attr("astype")("str"))
                            : py::object(pd.attr("Series")("all", py::arg("index") = obs.attr("index")));
    in.levels = ordered_levels(labels, py::none());
    in.codes = pd.attr("Categorical")(labels, py::arg("categories") = in.levels)
                   .attr("codes").attr("astype")("int64");
    in.chroms = chromosomes(adata.attr("uns").attr("get")(a["cnv_uns_key"]), in.n_spots);
    return in;
}

struct HeatMap {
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
    out.order = heatmap_rows(in.codes, n_levels);
    py::object data = dense_rows(in.x, out.order);
    if (swap) data = data.attr("T");
    out.ordered_codes = np.attr("asarray")(in.codes)[out.order];
    const double vmax = std::fabs(as_double(a["vmax"]));
    out.ax = fig.attr("add_axes")(layout.heat.tuple());
    out.band = fig.attr("add_axes")(layout.band.tuple());
    out.image = out.ax.attr("imshow")(data, py::arg("aspect") = "auto", py::arg("cmap") = colormap(a["cmap"], "RdBu_r"),
                                      py::arg("vmin") = -vmax, py::arg("vmax") = vmax,
                                      py::arg("interpolation") = "nearest");
    py::list colors = palette(py::none(), n_levels, n_levels <= 10 ? "tab10" : "tab20");
    py::object band_cmap = py::module_::import("matplotlib.colors").attr("ListedColormap")(colors);
    py::object band_data = swap ? out.ordered_codes.attr("reshape")(1, -1) : out.ordered_codes.attr("reshape")(-1, 1);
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
    std::vector<std::pair<double, double>> extents(py::len(levels), {-1, -1});
    for (py::ssize_t g = 0; g < static_cast<py::ssize_t>(py::len(levels)); ++g) {
        py::object at = np.attr("flatnonzero")(cm::eq(heat.ordered_codes, py::int_(g)));
        if (py::len(at) == 0) continue;
        const double lo = as_double(at.attr("min")()), hi = as_double(at.attr("max")());
        extents[static_cast<size_t>(g)] = {lo, hi};
        if (swap)
            heat.band.attr("text")((lo + hi) / 2.0, -kBandLabelGap, levels[g], py::arg("ha") = "left",
                                   py::arg("va") = "bottom", py::arg("rotation") = kBandLabelRotation,
                                   py::arg("fontsize") = a["label_fs"]);
        else
            heat.band.attr("text")(-kBandLabelIndent, (lo + hi) / 2.0, levels[g], py::arg("ha") = "right",
                                   py::arg("va") = "center", py::arg("fontsize") = a["label_fs"]);
        if (g > 0)
            (swap ? heat.ax.attr("axvline") : heat.ax.attr("axhline"))(lo - 0.5, py::arg("color") = "black",
                                                                        py::arg("linewidth") = kBorderWidth);
    }
    return extents;
}

// Chromosome borders across the spots, and the chromosomes' names beside them.
void label_chromosomes(py::handle ax, const cm::Args& a, const std::vector<Chromosome>& chroms, bool swap) {
    py::object transform = swap ? ax.attr("get_yaxis_transform")() : ax.attr("get_xaxis_transform")();
    for (const Chromosome& chrom : chroms) {
        if (chrom.start > 0)
            (swap ? ax.attr("axhline") : ax.attr("axvline"))(static_cast<double>(chrom.start) - 0.5,
                                                             py::arg("color") = "black",
                                                             py::arg("linewidth") = kBorderWidth);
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
    py::object rectangle = py::module_::import("matplotlib.patches").attr("Rectangle");
    for (py::ssize_t g = 0; g < static_cast<py::ssize_t>(py::len(levels)); ++g) {
        const auto& extent = extents[static_cast<size_t>(g)];
        if (!spots.contains(levels[g]) || extent.first < 0) continue;
        const double lo = extent.first - 0.5, rows = extent.second - extent.first + 1;
        for (py::handle seg : spots[levels[g]].attr("to_dict")("records")) {
            const double s = as_double(seg["start"]) - 0.5, length = as_double(seg["n_spots"]);
            py::object xy = swap ? py::make_tuple(lo, s) : py::make_tuple(s, lo);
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

void add_heat_colorbar(py::handle fig, const HeatMap& heat, const cm::Args& a, bool swap) {
    py::object cax = fig.attr("add_axes")((swap ? kSpotsDown : kSpotsAcross).colorbar.tuple());
    py::object bar = fig.attr("colorbar")(heat.image, py::arg("cax") = cax);
    bar.attr("set_label")("log2(CNR)", py::arg("fontsize") = a["label_fs"]);
    bar.attr("ax").attr("tick_params")(py::arg("labelsize") = a["tick_fs"]);
}

void add_heat_title(py::handle fig, const HeatMap& heat, const cm::Args& a, bool swap) {
    if (a["title"].is_none()) return;
    if (!swap) {
        heat.ax.attr("set_title")(a["title"], py::arg("y") = a["title_y_pos"], py::arg("fontsize") = a["title_fs"]);
        return;
    }
    // Above the group names that stand over the heat map.
    py::object renderer = fig.attr("canvas").attr("get_renderer")();
    const double top = as_double(heat.band.attr("get_tightbbox")(renderer).attr("y1")) / as_double(fig.attr("dpi"));
    const double height = py::cast<double>(fig.attr("get_figheight")());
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

py::object plot_cnv_impl(const cm::Args& a) {
    cm::check_drawing_sizes(a, {{"title_fs", cm::DrawingSize::Points}, {"label_fs", cm::DrawingSize::Points},
                                {"tick_fs", cm::DrawingSize::Points}});
    py::object np = py::module_::import("numpy");
    CnvInput in = read_cnv_input(a);
    const py::ssize_t n_levels = static_cast<py::ssize_t>(py::len(in.levels));
    py::object means = group_means(in.x, in.codes, n_levels);
    py::object counts = np.attr("bincount")(in.codes, py::arg("minlength") = n_levels);
    const double sd = overall_sd(in.x);
    const double ns_min = as_double(a["Ns_min"]), n_min = as_double(a["N_cells_min"]);
    CnvResult found = find_spots(in.x, in.codes, in.levels, means, counts, in.chroms, ns_min * sd, n_min);

    const bool swap = cm::truthy(a["swap_axes"]), framed = cm::truthy(a["show_cna_spots"]);
    FigureScope scope(a["figsize"], py::int_(kHeatmapDpi));
    const py::object& fig = scope.fig();
    HeatMap heat = draw_heatmap(fig, a, in, swap);
    std::vector<std::pair<double, double>> extents = label_groups(heat, a, in.levels, swap);
    label_chromosomes(heat.ax, a, in.chroms, swap);
    if (framed) frame_spots(heat.ax, in.levels, found.spots, extents, swap);
    label_spot_axis(heat.ax, a, swap);
    add_heat_colorbar(fig, heat, a, swap);
    add_heat_title(fig, heat, a, swap);
    add_footnote(fig, heat_note(in, static_cast<py::ssize_t>(py::len(heat.order)), ns_min, found.threshold, n_min,
                                framed),
                 std::max(7.0, as_double(a["tick_fs"]) - 1));
    return py::make_tuple(scope.png(cm::truthy(a["show"])), found.spots);
}

// ------------------------------------------------------------------ summary

struct Region {
    std::string chrom, type;
    py::ssize_t start, end;
};

constexpr double kSummaryMinWidth = 3.0, kSummaryMinHeight = 2.0;  // inches
constexpr double kSummaryExtraWidth = 2.5, kSummaryExtraHeight = 1.5;  // inches for the labels round the squares
constexpr double kSummaryPanelSpace = 0.6;  // added to the caller's wspace
constexpr double kSummaryBarFraction = 0.04, kSummaryBarPad = 0.04;

// Group order: the data matrix's cell groups when it has them, else the spots' keys;
// groups with spots that the data matrix lacks come last.
py::list summary_groups(py::handle adata, const py::dict& spots) {
    py::object obs = adata.attr("obs");
    py::list groups = obs.attr("columns").contains("cell_group")
                          ? ordered_levels(obs["cell_group"].attr("astype")("str"), py::none())
                          : ordered_levels(py::list(spots.attr("keys")()), py::none());
    for (auto item : spots)
        if (!groups.contains(item.first)) groups.append(item.first);
    return groups;
}

// Overlapping or adjacent runs of all groups merged into regions, per direction.
std::vector<Region> merged_regions(const py::dict& spots) {
    std::vector<Region> runs;
    for (auto item : spots) {
        require_frame(item.second, ("cna_spots['" + str_of(item.first) + "']").c_str());
        for (py::handle row : item.second.attr("to_dict")("records"))
            runs.push_back({str_of(row["chrom"]), str_of(row["type"]), cm::int_value(row["start"]),
                            cm::int_value(row["end"])});
    }
    std::sort(runs.begin(), runs.end(), [](const Region& l, const Region& r) {
        return std::tie(l.type, l.start, l.end) < std::tie(r.type, r.start, r.end);
    });
    std::vector<Region> regions;
    for (const Region& run : runs) {
        if (!regions.empty() && regions.back().type == run.type && regions.back().chrom == run.chrom &&
            run.start <= regions.back().end + 1)
            regions.back().end = std::max(regions.back().end, run.end);
        else
            regions.push_back(run);
    }
    return regions;
}

std::vector<Region> regions_of_type(const std::vector<Region>& regions, const std::string& type) {
    std::vector<Region> out;
    for (const Region& r : regions)
        if (r.type == type) out.push_back(r);
    return out;
}

// Share of each group's cells altered in each region of one direction (regions x groups).
py::array_t<double> altered_shares(const std::vector<Region>& rows, const py::dict& spots, py::list groups,
                                   const std::string& type) {
    py::array_t<double> values = py::module_::import("numpy").attr("zeros")(py::make_tuple(rows.size(),
                                                                                           py::len(groups)));
    auto cellview = values.mutable_unchecked<2>();
    for (size_t g = 0; g < py::len(groups); ++g) {
        if (!spots.contains(groups[g])) continue;
        for (py::handle seg : spots[groups[g]].attr("to_dict")("records")) {
            if (str_of(seg["type"]) != type) continue;
            const auto s = cm::int_value(seg["start"]);
            const auto e = cm::int_value(seg["end"]);
            for (size_t r = 0; r < rows.size(); ++r)
                if (rows[r].chrom == str_of(seg["chrom"]) && s <= rows[r].end && e >= rows[r].start)
                    cellview(static_cast<py::ssize_t>(r), static_cast<py::ssize_t>(g)) =
                        std::max(cellview(static_cast<py::ssize_t>(r), static_cast<py::ssize_t>(g)),
                                 as_double(seg["freq"]));
        }
    }
    return values;
}

// One direction's panel: squares, region and group labels; returns the image.
py::object draw_summary_panel(py::handle ax, const std::vector<Region>& rows, py::array_t<double> values,
                              py::list groups, const std::string& type, bool first, py::handle cmap,
                              const cm::Args& a) {
    py::object np = py::module_::import("numpy");
    py::object image = ax.attr("imshow")(values, py::arg("aspect") = "equal", py::arg("cmap") = cmap,
                                         py::arg("vmin") = 0.0, py::arg("vmax") = 1.0,
                                         py::arg("interpolation") = "nearest");
    py::list labels;
    for (const Region& r : rows) labels.append(spot_label(r.chrom, r.start, r.end));
    ax.attr("set_yticks")(np.attr("arange")(rows.size()));
    ax.attr("set_yticklabels")(labels, py::arg("fontsize") = a["tick_fs"]);
    ax.attr("set_xticks")(np.attr("arange")(py::len(groups)));
    ax.attr("set_xticklabels")(groups, py::arg("rotation") = 90, py::arg("fontsize") = a["tick_fs"]);
    ax.attr("set_title")(type == "gain" ? "Gain" : "Loss", py::arg("fontsize") = a["label_fs"]);
    if (first) ax.attr("set_ylabel")(a["ylabel"], py::arg("fontsize") = a["label_fs"]);
    for (const char* side : {"top", "right"}) ax.attr("spines")[side].attr("set_visible")(true);
    return image;
}

py::object plot_cnv_hit_impl(const cm::Args& a) {
    cm::check_drawing_sizes(a, {{"title_fs", cm::DrawingSize::Points}, {"label_fs", cm::DrawingSize::Points},
                                {"tick_fs", cm::DrawingSize::Points}});
    const bool show = cm::truthy(a["show"]);
    if (!py::isinstance<py::dict>(a["cna_spots"]))
        throw py::type_error("cna_spots must be the dict of altered spots that plot_cnv returns, got " +
                             str_of(cm::type_name(a["cna_spots"])));
    py::dict spots = a["cna_spots"];
    if (py::len(spots) == 0)
        return py::make_tuple(message_png("No copy-number-altered spot to summarise", a["dpi"], show), py::list());
    py::list groups = summary_groups(a["adata"], spots);
    std::vector<Region> regions = merged_regions(spots);

    std::vector<std::vector<Region>> panels;  // gain, then loss, each when present
    std::vector<std::string> types;
    size_t most_rows = 0;
    for (const char* type : {"gain", "loss"}) {
        std::vector<Region> rows = regions_of_type(regions, type);
        if (rows.empty()) continue;
        most_rows = std::max(most_rows, rows.size());
        panels.push_back(std::move(rows));
        types.push_back(type);
    }
    const double cell = as_double(a["bin_size"]);
    const double n_groups = static_cast<double>(py::len(groups));
    FigureScope scope(
        py::make_tuple(std::max(kSummaryMinWidth, cell * n_groups * static_cast<double>(types.size()) +
                                                      kSummaryExtraWidth),
                       std::max(kSummaryMinHeight, cell * static_cast<double>(most_rows) + kSummaryExtraHeight)),
        a["dpi"]);
    const py::object& fig = scope.fig();
    py::list axes = axes_grid(fig, 1, static_cast<py::ssize_t>(types.size()));
    fig.attr("subplots_adjust")(py::arg("wspace") = as_double(a["wspace"]) + kSummaryPanelSpace);
    py::object cmap = colormap(a["cmap"], "Blues");
    py::object image = py::none();
    py::list ranges;
    for (size_t k = 0; k < types.size(); ++k) {
        image = draw_summary_panel(axes[k], panels[k], altered_shares(panels[k], spots, groups, types[k]), groups,
                                   types[k], k == 0, cmap, a);
        for (const Region& r : panels[k]) ranges.append(py::make_tuple(r.chrom, r.start, r.end, r.type));
    }
    py::object bar = fig.attr("colorbar")(image, py::arg("ax") = axes, py::arg("fraction") = kSummaryBarFraction,
                                          py::arg("pad") = kSummaryBarPad);
    bar.attr("set_label")("Share of the group's cells altered", py::arg("fontsize") = a["label_fs"]);
    bar.attr("ax").attr("tick_params")(py::arg("labelsize") = a["tick_fs"]);
    if (!a["title"].is_none()) fig.attr("suptitle")(a["title"], py::arg("fontsize") = a["title_fs"]);
    // A panel's region labels are as wide as their text: move the panels apart so
    // that the Loss labels never print over the Gain squares.
    std::vector<std::vector<py::object>> columns;
    for (py::handle ax : axes) columns.push_back({py::reinterpret_borrow<py::object>(ax)});
    columns.push_back({bar.attr("ax")});
    cm::spread_columns(fig, columns, kPanelPad);
    return py::make_tuple(scope.png(show), ranges);
}

}  // namespace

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
            "``show_cna_spots`` they are framed on the heat map. Nothing is modified.\n\n"
            "Returns\n-------\n"
            "(str, dict)\n"
            "    Base64 PNG text, and group -> DataFrame of its altered runs (columns chrom,\n"
            "    start, end (inclusive spot indices), n_spots, type 'gain'/'loss',\n"
            "    mean_log2CNR, freq: share of the group's cells whose own mean over the run is\n"
            "    beyond the threshold, label); an empty dict when there is none.\n\n"
            "Raises\n------\n"
            "KeyError\n    No copy-number matrix under ``cnv_obsm_key``.\n");

    cm::def(m, "plot_cnv_hit",
            {arg("cna_spots"), arg("adata"), kwarg("title", py::none()), kwarg("title_fs", py::int_(12), Check::Float),
             kwarg("label_fs", py::int_(12), Check::Float), kwarg("tick_fs", py::int_(11), Check::Float),
             kwarg("wspace", py::float_(0.1), Check::Float), kwarg("dpi", py::int_(80), Check::Int),
             kwarg("ylabel", py::str("Cytogenetic band")), kwarg("bin_size", py::float_(0.22), Check::Float),
             kwarg("cmap", py::str("Blues")), kwarg("show", py::bool_(false), Check::Bool)},
            plot_cnv_hit_impl,
            "Summary of the altered spots: which regions are gained or lost in which group.\n\n"
            "Called by the copy-number heat-map tool, when a summary is asked for, as\n"
            "``plot_cnv_hit(cna_spots, adata_s, title=None, title_fs=..., label_fs=...,\n"
            "tick_fs=..., wspace=0.1, dpi=80, ylabel='Cytogenetic band', bin_size=0.22,\n"
            "cmap=style.summary_cmap, show=bool(show))``; the tool keeps the image.\n\n"
            "``cna_spots`` is the dict ``plot_cnv`` returns. Runs of all groups that overlap or\n"
            "touch are merged into regions (per chromosome and direction); a 'Gain' and a\n"
            "'Loss' panel show, per region (rows, labelled by chromosome and spot range) and\n"
            "group (columns: obs ``cell_group`` when present), the share of the group's cells\n"
            "altered there; ``bin_size`` is the side of one square in inches. Nothing is\n"
            "modified.\n\n"
            "Returns\n-------\n"
            "(str, list)\n"
            "    Base64 PNG text, and the regions as (chromosome, first spot, last spot, type)\n"
            "    tuples; an image saying so and an empty list when there is no spot.\n");
}

}  // namespace tulvek::pl
