// Moving columns of matplotlib axes apart so that what one column draws beyond its
// axes (tick labels, legends, colour bars) never runs under the next column.
#include <algorithm>
#include <limits>

#include "common.hpp"

namespace tulvek::common {

void spread_columns(py::handle fig, const std::vector<std::vector<py::object>>& columns, double pad) {
    if (columns.empty()) return;
    draw_text_as_shown(fig);  // the tick labels and legends are measured
    py::object renderer = fig.attr("canvas").attr("get_renderer")();
    const double dpi = py::cast<double>(fig.attr("dpi"));

    // Extent in inches of everything each column draws.
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> left(columns.size(), inf), right(columns.size(), -inf);
    for (std::size_t c = 0; c < columns.size(); ++c) {
        for (const py::object& ax : columns[c]) {
            py::object box = ax.attr("get_tightbbox")(renderer);
            left[c] = std::min(left[c], py::cast<double>(box.attr("x0")) / dpi);
            right[c] = std::max(right[c], py::cast<double>(box.attr("x1")) / dpi);
        }
    }

    std::vector<double> shift(columns.size(), 0.0);
    for (std::size_t c = 1; c < columns.size(); ++c) {
        const bool empty = columns[c].empty() || columns[c - 1].empty();
        shift[c] = shift[c - 1] + (empty ? 0.0 : std::max(0.0, right[c - 1] + pad - left[c]));
    }
    const double width = py::cast<double>(fig.attr("get_figwidth")());
    double new_width = width + shift.back();
    if (!columns.back().empty()) new_width = std::max(new_width, right.back() + shift.back() + pad);
    if (new_width <= width) return;

    // Positions are figure fractions: read them all before the width changes.
    std::vector<std::vector<py::object>> boxes(columns.size());
    for (std::size_t c = 0; c < columns.size(); ++c)
        for (const py::object& ax : columns[c])
            boxes[c].push_back(ax.attr("get_position")(py::arg("original") = true));
    fig.attr("set_figwidth")(new_width);
    for (std::size_t c = 0; c < columns.size(); ++c) {
        for (std::size_t i = 0; i < columns[c].size(); ++i) {
            const py::object& box = boxes[c][i];
            const double x0 = py::cast<double>(box.attr("x0")) * width + shift[c];
            const double w = py::cast<double>(box.attr("width")) * width;
            columns[c][i].attr("set_position")(
                py::make_tuple(x0 / new_width, box.attr("y0"), w / new_width, box.attr("height")));
        }
    }
}

}  // namespace tulvek::common
