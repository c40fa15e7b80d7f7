// Drawing one panel's violins the way seaborn's violinplot draws them (cut 0,
// colours at 75 % saturation, its automatic grey outline and inner marks), from
// outlines computed in violin_density.cpp.
#include <algorithm>
#include <string>
#include <vector>

#include "common.hpp"
#include "pl.hpp"

namespace tulvek::pl {

namespace {

void draw_inner(const py::object& ax, const Violin& v, const py::object& left, const py::object& right,
                const ViolinLook& look) {
    py::module_ np = py::module_::import("numpy");
    const std::string inner = py::str(look.inner);
    const double lw = look.linewidth;
    auto starts = [&](const char* name) { return inner.rfind(name, 0) == 0; };
    if (starts("point")) {
        py::object positions = np.attr("full")(py::len(v.values), v.position);
        ax.attr("scatter")(positions, v.values, py::arg("color") = look.outline, py::arg("edgecolor") = look.outline,
                           py::arg("s") = (lw * 2) * (lw * 2), py::arg("zorder") = 3);
    } else if (starts("stick")) {
        py::object from = np.attr("interp")(v.values, v.shape.support, left);
        py::object to = np.attr("interp")(v.values, v.shape.support, right);
        py::object segments = np.attr("stack")(py::make_tuple(np.attr("column_stack")(py::make_tuple(from, v.values)),
                                                              np.attr("column_stack")(py::make_tuple(to, v.values))),
                                               py::arg("axis") = 1);
        ax.attr("add_collection")(py::module_::import("matplotlib.collections").attr("LineCollection")(
                                      segments, py::arg("color") = look.outline, py::arg("linewidth") = lw / 2),
                                  py::arg("autolim") = false);
    } else if (starts("quart")) {
        py::object quartiles = np.attr("percentile")(v.values, py::make_tuple(25, 50, 75));
        py::object from = np.attr("interp")(quartiles, v.shape.support, left);
        py::object to = np.attr("interp")(quartiles, v.shape.support, right);
        const double dashes[3][2] = {{1.25, 0.75}, {2.5, 1.0}, {1.25, 0.75}};
        for (int i = 0; i < 3; ++i)
            ax.attr("plot")(py::make_tuple(from[py::int_(i)], to[py::int_(i)]),
                            py::make_tuple(quartiles[py::int_(i)], quartiles[py::int_(i)]),
                            py::arg("color") = look.outline, py::arg("linewidth") = lw,
                            py::arg("dashes") = py::make_tuple(dashes[i][0], dashes[i][1]));
    } else if (starts("box")) {
        py::object stats = py::module_::import("matplotlib.cbook").attr("boxplot_stats")(v.values)[py::int_(0)];
        const double box_width = lw * 4.5;
        py::tuple at = py::make_tuple(v.position, v.position);
        ax.attr("plot")(at, py::make_tuple(stats["whislo"], stats["whishi"]), py::arg("color") = look.outline,
                        py::arg("linewidth") = box_width / 3);
        ax.attr("plot")(at, py::make_tuple(stats["q1"], stats["q3"]), py::arg("color") = look.outline,
                        py::arg("linewidth") = box_width);
        ax.attr("plot")(py::make_tuple(v.position), py::make_tuple(stats["med"]), py::arg("marker") = "_",
                        py::arg("markersize") = box_width / 1.2, py::arg("markeredgewidth") = box_width / 5,
                        py::arg("markeredgecolor") = "w", py::arg("markerfacecolor") = "w",
                        py::arg("color") = look.outline);
    }
}

}  // namespace

// seaborn's automatic outline: a grey at 60 % of the darkest fill's lightness.
py::tuple outline_grey(const py::list& colors) {
    py::object to_rgb = py::module_::import("matplotlib.colors").attr("to_rgb");
    double lightness = 1.0;
    for (py::handle color : colors) {
        py::tuple rgb = to_rgb(color);
        const double r = as_double(rgb[0]), g = as_double(rgb[1]), b = as_double(rgb[2]);
        lightness = std::min(lightness, (std::max({r, g, b}) + std::min({r, g, b})) / 2.0);
    }
    const double grey = lightness * 0.6;
    return py::make_tuple(grey, grey, grey);
}

// One panel's violins. Widths follow seaborn's density_norm across the panel:
// "width" gives every violin the full width, "area" keeps areas comparable
// (one scale for all densities), "count" scales each full-width violin by its
// group's share of the largest group.
void draw_violins(const py::object& ax, const std::vector<Violin>& violins, const ViolinLook& look) {
    py::module_ np = py::module_::import("numpy");
    double top_density = 0, top_count = 0;
    for (const Violin& v : violins) {
        top_count = std::max(top_count, static_cast<double>(py::len(v.values)));
        if (v.shape.density) top_density = std::max(top_density, as_double(v.shape.density.attr("max")()));
    }
    for (const Violin& v : violins) {
        if (!v.shape.density) {  // no outline: a line at the mean, as wide as the violin
            const double mean = as_double(np.attr("mean")(v.values));
            ax.attr("plot")(py::make_tuple(v.position - look.half_width, v.position + look.half_width),
                            py::make_tuple(mean, mean), py::arg("color") = look.outline,
                            py::arg("linewidth") = look.linewidth);
            continue;
        }
        const double peak = as_double(v.shape.density.attr("max")());
        double scale = look.half_width / peak;
        if (look.norm == "area") scale = look.half_width / top_density;
        if (look.norm == "count") scale *= static_cast<double>(py::len(v.values)) / top_count;
        py::object span = v.shape.density * py::float_(scale);
        py::object left = py::float_(v.position) - span;
        py::object right = py::float_(v.position) + span;
        ax.attr("fill_betweenx")(v.shape.support, left, right, py::arg("facecolor") = v.color,
                                 py::arg("edgecolor") = look.outline, py::arg("linewidth") = look.linewidth);
        if (!look.inner.is_none()) draw_inner(ax, v, left, right, look);
    }
}

}  // namespace tulvek::pl
