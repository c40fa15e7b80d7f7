// Room for the embedding panels' legends. scanpy puts each categorical legend right
// of its panel, into a gap of `wspace` that long cell-type names outgrow: the next
// panel then covers them. The panel columns are moved apart instead.
#include <vector>

#include "common.hpp"
#include "umap.hpp"

namespace tulvek::plotkit::umap {

namespace cm = tulvek::common;

namespace {

// Inches kept free between what one column draws and the next.
constexpr double kColumnPad = 0.15;

}  // namespace

void make_room_for_legends(const py::handle& fig) {
    std::vector<std::vector<py::object>> columns;
    for (py::handle ax : fig.attr("axes")) {
        py::object spec = ax.attr("get_subplotspec")();
        if (spec.is_none()) continue;
        // A colour bar sits in a grid nested into its panel's cell.
        const auto column = static_cast<std::size_t>(
            cm::index_value(spec.attr("get_topmost_subplotspec")().attr("colspan").attr("start")));
        if (columns.size() <= column) columns.resize(column + 1);
        columns[column].push_back(py::reinterpret_borrow<py::object>(ax));
    }
    cm::spread_columns(fig, columns, kColumnPad);
}

}  // namespace tulvek::plotkit::umap
