// Summary of the copy-number-altered spots: per region (runs of all groups merged)
// and group, the share of the group's cells altered there, gains and losses apart.
#include <pybind11/numpy.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common.hpp"
#include "pl.hpp"

namespace tulvek::pl {

namespace cm = tulvek::common;

namespace {

constexpr double kPanelPad = 0.2;  // inches between the summary's panels

// Both ends are inclusive: the merge joins a run that starts at end + 1, and the overlap test in
// altered_shares uses <= and >=. The same struct holds one group's run before merging and a merged
// region after it. Runs are built by position, so the field order matters.
struct Region {
    std::string chrom, type;
    py::ssize_t start, end;
};

// These floors apply when the squares alone would give a tiny figure: one group in one panel at
// bin_size 0.22 gives 0.22 + 2.5 = 2.72 inches, which is raised to 3.0.
constexpr double kSummaryMinWidth = 3.0, kSummaryMinHeight = 2.0;  // inches
constexpr double kSummaryExtraWidth = 2.5, kSummaryExtraHeight = 1.5;  // inches for the labels round the squares
constexpr double kSummaryPanelSpace = 0.6;  // added to the caller's wspace
constexpr double kSummaryBarFraction = 0.04, kSummaryBarPad = 0.04;

// Group order: the data matrix's cell groups when it has them, else the spots' keys;
// groups with spots that the data matrix lacks come last.
py::list summary_groups(py::handle adata, const py::dict& spots) {
    py::object obs = adata.attr("obs");
    // The column is cast to str so that its levels can equal text keys of spots. A group of the
    // matrix without any run still gets a column, which altered_shares leaves at 0.
    py::list groups = obs.attr("columns").contains("cell_group")
                          ? ordered_levels(obs["cell_group"].attr("astype")("str"), py::none())
                          : ordered_levels(py::list(spots.attr("keys")()), py::none());
    // The check before appending keeps a group from getting two columns; additions follow the
    // dict's own order.
    for (auto item : spots)
        if (!groups.contains(item.first)) groups.append(item.first);
    return groups;
}

// Overlapping or adjacent runs of all groups merged into regions, per direction.
std::vector<Region> merged_regions(const py::dict& spots) {
    std::vector<Region> runs;
    for (auto item : spots) {
        // Checked before the rows are read, so that an error names the group whose entry is wrong.
        require_frame(item.second, ("cna_spots['" + str_of(item.first) + "']").c_str());
        for (py::handle row : item.second.attr("to_dict")("records"))
            runs.push_back({str_of(row["chrom"]), str_of(row["type"]), cm::int_value(row["start"]),
                            cm::int_value(row["end"])});
    }
    // Sorting by type first keeps each direction together, and by start next, so the loop below
    // need only compare a run with the last region. The chromosome is not in the key: the merge
    // relies on the runs of different chromosomes not interleaving by start.
    std::sort(runs.begin(), runs.end(), [](const Region& l, const Region& r) {
        return std::tie(l.type, l.start, l.end) < std::tie(r.type, r.start, r.end);
    });
    std::vector<Region> regions;
    for (const Region& run : runs) {
        // The + 1 joins runs that merely touch: 10-14 and 15-20 become 10-20. A nested 18-19 then
        // leaves the end at 20 through the max, while 22-25 opens a new region because 22 > 21.
        // Touching runs on different chromosomes stay apart.
        if (!regions.empty() && regions.back().type == run.type && regions.back().chrom == run.chrom &&
            run.start <= regions.back().end + 1)
            regions.back().end = std::max(regions.back().end, run.end);
        else
            regions.push_back(run);
    }
    return regions;
}

// Keeps the sorted order, so a panel's rows run by first spot. An empty result makes the caller
// leave that panel out.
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
    // This accessor does no bounds checks; r and g stay in range because the array was sized from
    // the same rows and groups that the loops walk.
    auto cellview = values.mutable_unchecked<2>();
    for (size_t g = 0; g < py::len(groups); ++g) {
        // A group taken from the matrix may have no entry in spots; its column stays 0.
        if (!spots.contains(groups[g])) continue;
        for (py::handle seg : spots[groups[g]].attr("to_dict")("records")) {
            if (str_of(seg["type"]) != type) continue;
            const auto s = cm::int_value(seg["start"]);
            const auto e = cm::int_value(seg["end"]);
            // A merged region can hold several runs of one group, and the square takes the largest
            // freq, not a sum: 0.4 and 0.7 show as 0.7. A NaN freq leaves the earlier value, since
            // std::max keeps its first argument when the comparison is false.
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
    // The fixed 0 to 1 range gives both panels the same colour scale, which lets a single colour
    // bar serve them; scaling each panel to its own data would break that.
    py::object image = ax.attr("imshow")(values, py::arg("aspect") = "equal", py::arg("cmap") = cmap,
                                         py::arg("vmin") = 0.0, py::arg("vmax") = 1.0,
                                         py::arg("interpolation") = "nearest");
    py::list labels;
    for (const Region& r : rows) labels.append(spot_label(r.chrom, r.start, r.end));
    // imshow centres row i at y = i, so ticks at 0, 1, 2 and so on fall on the middle of the
    // squares.
    ax.attr("set_yticks")(np.attr("arange")(rows.size()));
    ax.attr("set_yticklabels")(labels, py::arg("fontsize") = a["tick_fs"]);
    ax.attr("set_xticks")(np.attr("arange")(py::len(groups)));
    ax.attr("set_xticklabels")(groups, py::arg("rotation") = 90, py::arg("fontsize") = a["tick_fs"]);
    ax.attr("set_title")(type == "gain" ? "Gain" : "Loss", py::arg("fontsize") = a["label_fs"]);
    if (first) ax.attr("set_ylabel")(a["ylabel"], py::arg("fontsize") = a["label_fs"]);
    // Turned on explicitly so that the frame is closed even under a style that hides these two
    // sides.
    for (const char* side : {"top", "right"}) ax.attr("spines")[side].attr("set_visible")(true);
    return image;
}

// Merges the runs into regions, splits them by direction, sizes the figure from the counts, then
// draws one panel per direction present. The colour bar and title follow, and the columns are
// spread only once all text is in place.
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

    // panels and types are filled together, so index k means the same direction in both.
    std::vector<std::vector<Region>> panels;  // gain, then loss, each when present
    std::vector<std::string> types;
    size_t most_rows = 0;
    for (const char* type : {"gain", "loss"}) {
        std::vector<Region> rows = regions_of_type(regions, type);
        if (rows.empty()) continue;
        // The row count must be read before the move below, which hands the contents of rows to
        // panels.
        most_rows = std::max(most_rows, rows.size());
        panels.push_back(std::move(rows));
        types.push_back(type);
    }
    const double cell = as_double(a["bin_size"]);
    const double n_groups = static_cast<double>(py::len(groups));
    // Width counts the groups once per panel; height follows the panel with more regions. With 5
    // groups, two panels and at most 12 regions at 0.22, the figure is 0.22 * 5 * 2 + 2.5 = 4.7 by
    // 0.22 * 12 + 1.5 = 4.14 inches.
    FigureScope scope(
        py::make_tuple(std::max(kSummaryMinWidth, cell * n_groups * static_cast<double>(types.size()) +
                                                      kSummaryExtraWidth),
                       std::max(kSummaryMinHeight, cell * static_cast<double>(most_rows) + kSummaryExtraHeight)),
        a["dpi"]);
    const py::object& fig = scope.fig();
    py::list axes = axes_grid(fig, 1, static_cast<py::ssize_t>(types.size()));
    // matplotlib reads wspace as a fraction of the average panel width; the default 0.1 becomes
    // 0.7, leaving room for the next panel's region labels.
    fig.attr("subplots_adjust")(py::arg("wspace") = as_double(a["wspace"]) + kSummaryPanelSpace);
    py::object cmap = colormap(a["cmap"], "Blues");
    py::object image = py::none();
    py::list ranges;
    for (size_t k = 0; k < types.size(); ++k) {
        // The shares are computed from the same panels[k] that supplies the labels, so row r means
        // one region in both. The ranges returned follow the drawing order: gains from top to
        // bottom, then losses.
        image = draw_summary_panel(axes[k], panels[k], altered_shares(panels[k], spots, groups, types[k]), groups,
                                   types[k], k == 0, cmap, a);
        for (const Region& r : panels[k]) ranges.append(py::make_tuple(r.chrom, r.start, r.end, r.type));
    }
    // image is the last panel drawn; either would do, as both use the same limits and colour map.
    // Passing all the axes takes the bar's space from every panel rather than from one.
    py::object bar = fig.attr("colorbar")(image, py::arg("ax") = axes, py::arg("fraction") = kSummaryBarFraction,
                                          py::arg("pad") = kSummaryBarPad);
    bar.attr("set_label")("Share of the group's cells altered", py::arg("fontsize") = a["label_fs"]);
    bar.attr("ax").attr("tick_params")(py::arg("labelsize") = a["tick_fs"]);
    if (!a["title"].is_none()) fig.attr("suptitle")(a["title"], py::arg("fontsize") = a["title_fs"]);
    // A panel's region labels are as wide as their text: move the panels apart so
    // that the Loss labels never print over the Gain squares.
    std::vector<std::vector<py::object>> columns;
    // Columns are listed from left to right with the bar last. Iterating yields borrowed handles,
    // so each is turned into an object that owns a reference.
    for (py::handle ax : axes) columns.push_back({py::reinterpret_borrow<py::object>(ax)});
    columns.push_back({bar.attr("ax")});
    cm::spread_columns(fig, columns, kPanelPad);
    // Rendered after the spreading, while scope still holds the figure.
    return py::make_tuple(scope.png(show), ranges);
}

}  // namespace

// The names registered here are the keys that plot_cnv_hit_impl looks up in its Args, so a rename
// must be made in both places. The first two arguments have no default; the others do, and a title
// of None draws no heading.
void init_cnv_summary(py::module_& m) {
    using cm::arg;
    using cm::Check;
    using cm::kwarg;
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
