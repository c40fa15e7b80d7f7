// Figure text as shown text. Labels come from data and model answers, and a lone
// surrogate in one makes matplotlib's font code fail with the text of its C++ binding
// ("set_text(): incompatible function arguments ...") whichever backend measures or
// draws it. The text is replaced (U+FFFD) where the figure keeps it: in its text artists
// (titles, axis labels, tick labels, legends, annotations) and in the tick formatters
// that make tick labels each time the figure is drawn. The figure then draws in every
// backend and file format, and so do its copies, its pickle and a new canvas of it.
#include "common.hpp"

namespace tulvek::common {

namespace {

// The shown form of `text`; null when it is shown text already, or no text at all.
py::object replacement(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) return {};
    py::object shown = without_lone_surrogates(text);
    return shown.is(text) ? py::object() : shown;
}

void show_text_artist(py::handle text) {
    if (py::object shown = replacement(text.attr("get_text")())) text.attr("set_text")(shown);
}

// The values of a dict that is the formatter's own, replaced in place.
void show_values(py::handle mapping) {
    py::dict labels = py::reinterpret_borrow<py::dict>(mapping);
    for (py::handle item : py::list(labels.attr("items")())) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        if (py::object shown = replacement(pair[1])) labels[pair[0]] = shown;
    }
}

// A category axis's formatter names each tick by the axis's own mapping of category
// to position, which also converts the data and grows as categories are drawn. That
// mapping stays as it is; the formatter reads it through a ChainMap whose first map
// holds the shown names of the categories that need them, at their positions: the
// formatter takes the last name it meets for a position, and a ChainMap lists the
// names of its first map last.
void show_categories(py::handle formatter) {
    py::object chain_map = import_attr("collections", "ChainMap");
    py::object units = getattr_or(formatter, "_units", py::none());
    py::object shown = py::none();
    if (py::isinstance(units, chain_map) && py::len(units.attr("maps")) == 2) {  // shown before
        shown = units.attr("maps")[py::int_(0)];
        units = units.attr("maps")[py::int_(1)];
    }
    if (!PyDict_Check(units.ptr())) return;
    py::dict found;
    for (py::handle item : py::list(units.attr("items")())) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        if (py::object name = replacement(pair[0])) found[name] = pair[1];
    }
    if (found.empty()) return;
    if (!shown.is_none()) shown.attr("update")(found);
    else formatter.attr("_units") = chain_map(found, units);
}

// The labels a formatter holds: FixedFormatter's sequence, the tick-position dict of
// the formatter that set_ticklabels makes on fixed tick positions, and a category
// axis's category names.
void show_formatter(py::handle formatter) {
    py::module_ ticker = py::module_::import("matplotlib.ticker");
    if (py::isinstance(formatter, ticker.attr("FixedFormatter"))) {
        py::list seq(formatter.attr("seq"));
        bool changed = false;
        for (std::size_t i = 0; i < seq.size(); ++i)
            if (py::object shown = replacement(seq[i])) {
                seq[i] = shown;
                changed = true;
            }
        if (changed) formatter.attr("seq") = seq;
        if (py::object shown = replacement(formatter.attr("offset_string"))) formatter.attr("offset_string") = shown;
        return;
    }
    if (py::isinstance(formatter, ticker.attr("FuncFormatter"))) {
        py::object func = formatter.attr("func");
        if (!py::isinstance(func, import_attr("functools", "partial"))) return;
        py::tuple args(func.attr("args"));
        py::object name = getattr_or(func.attr("func"), "__name__", py::none());
        if (!name.equal(py::str("_format_with_dict")) || args.empty() || !PyDict_Check(args[0].ptr())) return;
        show_values(args[0]);
        return;
    }
    if (py::isinstance(formatter, import_attr("matplotlib.category", "StrCategoryFormatter"))) show_categories(formatter);
}

struct ArtistTypes {
    py::object text = import_attr("matplotlib.text", "Text");
    py::object axis = import_attr("matplotlib.axis", "Axis");
};

void show_artist_text(py::handle artist, const ArtistTypes& types) {
    if (py::isinstance(artist, types.text)) {
        show_text_artist(artist);
    } else if (py::isinstance(artist, types.axis)) {
        // Not its ticks: they take their labels from the formatters each time the
        // axis is drawn, and making them would apply tick settings early (an invalid
        // label size given with tick_params would fail here instead of at drawing).
        show_text_artist(artist.attr("label"));
        show_text_artist(artist.attr("offsetText"));
        show_formatter(artist.attr("get_major_formatter")());
        show_formatter(artist.attr("get_minor_formatter")());
        return;
    }
    for (py::handle child : py::list(artist.attr("get_children")())) show_artist_text(child, types);
}

}  // namespace

void draw_text_as_shown(py::handle figure) { show_artist_text(figure, ArtistTypes()); }

ShownTextScope::~ShownTextScope() {
    cleanup_noexcept([this] { draw_text_as_shown(figure_); });
}

}  // namespace tulvek::common
