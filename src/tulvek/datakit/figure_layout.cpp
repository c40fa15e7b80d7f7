// Label wrapping and subplot panel lookup for figures.
#include <vector>

#include "common.hpp"
#include "datakit.hpp"

namespace tulvek::datakit {

namespace cm = tulvek::common;

namespace {

// Breaks after the blank that ends the last word fitting into N_max characters;
// the blank stays at the line end and words are never split. Only U+0020 counts.
py::object split_text(const cm::Args& a) {
    py::object text = a["s"];
    py::object n_max = a["N_max"];
    const auto length = static_cast<py::ssize_t>(py::len(text));
    // Text that fits comes back as the same object. This precedes the type check, so a short value
    // that has a length but is not a str is also returned as it is.
    if (!cm::truthy(binary_op("gt", py::int_(length), n_max))) return text;
    if (!PyUnicode_Check(text.ptr())) throw py::type_error("split_text() needs a str, got " + std::string(cm::type_name(text)));
    const double limit = py::cast<double>(py::float_(n_max));

    std::vector<py::ssize_t> candidates;
    for (py::ssize_t i = 0; i < length; ++i)
        if (PyUnicode_ReadChar(text.ptr(), i) == U' ') candidates.push_back(i);
    // The last character's position closes the list, so the final word is tested too although no
    // blank follows it.
    candidates.push_back(length - 1);

    std::vector<py::ssize_t> breaks;
    py::ssize_t line_start = 0;
    // Starts at the second candidate because a break goes after the one before it.
    for (std::size_t j = 1; j < candidates.size(); ++j) {
        // For "aaa bbb ccc" and a limit of 7 the candidates are 3, 7 and 10. 7 - 0 does not exceed
        // the limit but 10 - 0 does, so the next line starts at 8 and the result is "aaa bbb ", a
        // newline and "ccc".
        if (static_cast<double>(candidates[j] - line_start) > limit) {
            line_start = candidates[j - 1] + 1;
            breaks.push_back(line_start);
        }
    }

    py::list pieces;
    py::ssize_t from = 0;
    for (py::ssize_t at : breaks) {
        pieces.append(text[py::slice(from, at, 1)]);
        from = at;
    }
    pieces.append(text[py::slice(from, length, 1)]);
    return py::str("\n").attr("join")(pieces);
}

// Panels are numbered row by row. With nc = 3, panel 5 is row 1, column 2; with a single row, axes
// is indexed by j directly and nc is not used.
py::object get_axes(const cm::Args& a) {
    py::object axes = a["axes"];
    py::object nc = a["nc"];
    py::object j = a["j"];
    if (cm::truthy(binary_op("gt", a["nr"], py::int_(1)))) {
        py::object row = py::int_(py::module_::import("math").attr("floor")(binary_op("truediv", j, nc)));
        py::object column = binary_op("mod", j, nc);
        return axes[row][column];
    }
    return axes[j];
}

}  // namespace

void init_split_text(py::module_& m) {
    cm::def(m, "split_text", {cm::arg("s"), cm::arg("N_max", py::int_(20))}, split_text,
            "split_text(s, N_max=20)");
}

void init_axes(py::module_& m) {
    cm::def(m, "get_axes", {cm::arg("axes"), cm::arg("nr"), cm::arg("nc"), cm::arg("j")}, get_axes,
            "get_axes(axes, nr, nc, j)");
}

}  // namespace tulvek::datakit
