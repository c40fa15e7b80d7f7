// Small drawing helpers shared by the renderers: colours, label order and text.
#include <string>

#include "common.hpp"
#include "pl.hpp"

namespace tulvek::pl {

namespace cm = tulvek::common;

std::string str_of(py::handle value) { return cm::shown_text(value); }

// Always a copy: the caller's list may change while the renderer walks it.
py::list to_list(py::handle value) { return cm::list_snapshot(value); }

// Goes through Python's own float conversion, so numpy scalars and integers work as well as plain
// floats.
double as_double(py::handle value) {
    return py::cast<double>(py::float_(py::reinterpret_borrow<py::object>(value)));
}

// Turns None, a registered name, a colormap object or a sequence of colours into a colormap. The
// order of the tests matters: a string is also a sequence and must be looked up by name before the
// gradient case is reached.
py::object colormap(py::handle cmap, const char* fallback) {
    py::module_ mpl = py::module_::import("matplotlib");
    if (cmap.is_none()) return mpl.attr("colormaps")[py::str(fallback)];
    if (py::isinstance<py::str>(cmap)) return mpl.attr("colormaps")[cmap];
    if (cm::has_attr(cmap, "N") && cm::has_attr(cmap, "resampled")) {
        cm::colormap_size(cmap, "cmap");
        return py::reinterpret_borrow<py::object>(cmap);
    }
    // A sequence of colour names: a gradient through them.
    return py::module_::import("matplotlib.colors")
        .attr("LinearSegmentedColormap")
        .attr("from_list")("custom", to_list(cmap));
}

// Returns n colours, or an empty list when n is zero or less. Whatever the source, a colour
// depends only on its position, and short sources repeat.
py::list palette(py::handle cmap, py::ssize_t n, const char* fallback) {
    py::list colors;
    if (n <= 0) return colors;
    // A sequence is handed out as given here, whereas colormap would blend it into a gradient.
    // Three colours for n = 5 are used in the order 0, 1, 2, 0, 1.
    if (!cmap.is_none() && !py::isinstance<py::str>(cmap) && !cm::has_attr(cmap, "N")) {
        py::list given = to_list(cmap);
        const auto n_given = static_cast<py::ssize_t>(py::len(given));
        if (n_given == 0) throw py::value_error("cmap: an empty sequence of colours");
        for (py::ssize_t i = 0; i < n; ++i) colors.append(given[static_cast<size_t>(cm::floor_mod(i, n_given))]);
        return colors;
    }
    py::object map = colormap(cmap, fallback);
    const py::ssize_t size = cm::colormap_size(map, "cmap");
    // Qualitative maps hand out their own colours; continuous ones are sampled evenly.
    if (size <= 20) {
        // The index must stay an integer: matplotlib reads an integer as an entry of the map but a
        // float as a position from 0 to 1. With 10 entries, i = 12 takes entry 2.
        for (py::ssize_t i = 0; i < n; ++i) colors.append(map(py::int_(cm::floor_mod(i, size))));
        return colors;
    }
    for (py::ssize_t i = 0; i < n; ++i) {
        // Positions run from 0.15 to 0.90, leaving out both ends of the map: n = 4 gives 0.15,
        // 0.40, 0.65, 0.90. A single colour has its own position because n - 1 would be a zero
        // divisor.
        const double at = n == 1 ? 0.6 : 0.15 + 0.75 * static_cast<double>(i) / static_cast<double>(n - 1);
        colors.append(map(py::float_(at)));
    }
    return colors;
}

// The requested labels that occur come first, once each, then the remaining ones in text order.
// Labels b, a, c with the request c, x, c give c, a, b. Missing labels are dropped.
py::list ordered_levels(py::handle labels, py::handle requested) {
    py::object pd = py::module_::import("pandas");
    py::object series = pd.attr("Series")(to_list(labels), py::arg("dtype") = "object");
    py::list present = series.attr("dropna")().attr("unique")().attr("tolist")();
    py::list out;
    py::set seen;
    if (!requested.is_none()) {
        for (py::handle item : requested) {
            if (present.contains(item) && !seen.contains(item)) {
                out.append(item);
                seen.add(item);
            }
        }
    }
    py::list rest;
    for (py::handle item : present)
        if (!seen.contains(item)) rest.append(item);
    // Sorting by str keeps labels of mixed types comparable.
    py::object sorted = py::module_::import("builtins").attr("sorted");
    for (py::handle item : sorted(rest, py::arg("key") = py::module_::import("builtins").attr("str")))
        out.append(item);
    return out;
}

// Words are never split, so a long one may exceed width. Line breaks already in the label are
// treated as spaces.
py::str wrap_label(py::handle label, int width) {
    return py::str("\n").attr("join")(py::module_::import("textwrap").attr("wrap")(
        py::str(label), py::arg("width") = width, py::arg("break_long_words") = false,
        py::arg("break_on_hyphens") = false));
}

// An entry for the whole label wins; otherwise the cell types are renamed one by one. With {'T
// cell': 'T'}, 'g1--T cell|B cell' becomes 'g1--T|B cell'.
py::str short_cell_label(py::handle label, py::handle rename) {
    py::str text(label);
    if (rename.is_none() || !py::isinstance<py::dict>(rename)) return text;
    py::dict table = py::reinterpret_borrow<py::dict>(rename);
    if (table.contains(text)) return py::str(table[text]);
    // Interaction ids read "genes--sender|receiver": shorten the two cell types. The
    // label stays Python text, so any label (a lone surrogate too) is renamed exactly.
    py::str whole = text;
    py::str prefix("");
    // Searching from the right lets the gene part contain '--' itself. Without any '--' the result
    // is -1 and the prefix stays empty.
    const auto cut = py::cast<py::ssize_t>(text.attr("rfind")("--"));
    if (cut >= 0) {
        prefix = text[py::slice(0, cut + 2, 1)];
        whole = text[py::slice(cut + 2, static_cast<py::ssize_t>(py::len(text)), 1)];
    }
    py::list parts = whole.attr("split")("|");
    // A label with neither '|' nor a prefix was already looked up whole above.
    if (py::len(parts) < 2 && py::len(prefix) == 0) return text;
    py::list renamed;
    for (py::handle part : parts) renamed.append(table.contains(part) ? py::str(table[part]) : py::str(part));
    return prefix + py::str("|").attr("join")(renamed);
}

void require_frame(py::handle value, const char* what) {
    py::object frame = py::module_::import("pandas").attr("DataFrame");
    if (!py::isinstance(value, frame))
        throw py::type_error(std::string(what) + " must be a pandas DataFrame, got " +
                             std::string(cm::type_name(value)));
}

// squeeze=False keeps the axes in an array even for a single panel, so ravel works. The list runs
// row by row: in a 2 x 3 grid, index 3 starts the second row.
py::list axes_grid(py::handle fig, py::ssize_t nrows, py::ssize_t ncols) {
    py::object axes = fig.attr("subplots")(nrows, ncols, py::arg("squeeze") = false);
    return axes.attr("ravel")().attr("tolist")();
}

// Both counts must be at least 1, as they divide the spacing: wspace 0.3 over 3 columns passes
// 0.1.
py::list panel_grid(py::handle fig, py::ssize_t nrows, py::ssize_t ncols, double wspace, double hspace) {
    fig.attr("set_layout_engine")("constrained", py::arg("w_pad") = 0.04, py::arg("h_pad") = 0.04,
                                  py::arg("wspace") = wspace / static_cast<double>(ncols),
                                  py::arg("hspace") = hspace / static_cast<double>(nrows));
    return axes_grid(fig, nrows, ncols);
}

// Drawing once lets the layout engine place the panels; removing it afterwards keeps those
// positions. Anything that should influence the layout must be added before this call.
void freeze_layout(py::handle fig) {
    cm::draw_text_as_shown(fig);  // the layout engine measures every text
    fig.attr("draw_without_rendering")();
    fig.attr("set_layout_engine")("none");
}

// The layout is frozen first so that the title cannot push the panels down. With va='bottom', y is
// the lower edge of the title, and extra lines grow upwards.
void figure_title(py::handle fig, py::handle title, double y, py::handle fontsize) {
    freeze_layout(fig);
    fig.attr("suptitle")(title, py::arg("y") = y, py::arg("va") = "bottom", py::arg("fontsize") = fontsize);
}

}  // namespace tulvek::pl
