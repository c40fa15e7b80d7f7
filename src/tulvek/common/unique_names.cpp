// Repeated obs or var names, refused before anything looks a name up. Gene symbols
// repeat in many count files; a lookup by a repeated name gives several columns, and a
// merge on such names grows with the square of the repeats (every name equal: gigabytes).
#include <string>

#include "common.hpp"

namespace tulvek::common {

namespace {

constexpr py::ssize_t kNamesShown = 3;
constexpr py::ssize_t kNameChars = 40;

// repr() of a name for the message, at most kNameChars characters, as shown text.
std::string shown_name(py::handle name) {
    py::str text = py::repr(name);
    if (py::len(text) > static_cast<std::size_t>(kNameChars))
        text = py::str(text[py::slice(0, kNameChars - 3, 1)]) + py::str("...");
    return shown_text(text);
}

}  // namespace

void check_unique_names(py::handle adata, std::string_view axis) {
    const std::string attribute = std::string(axis) + "_names";
    py::object names = getattr_or(adata, attribute.c_str(), py::none());
    // Not a data matrix: the caller's own checks tell what is wrong.
    if (!py::isinstance(names, import_attr("pandas", "Index")) || truthy(names.attr("is_unique"))) return;
    py::object repeated = names[names.attr("duplicated")()].attr("unique")();
    const auto count = static_cast<py::ssize_t>(py::len(repeated));
    std::string listed;
    for (py::ssize_t i = 0; i < count && i < kNamesShown; ++i)
        listed += (i ? ", " : "") + shown_name(py::object(repeated[py::int_(i)]));
    if (count > kNamesShown) listed += " and " + std::to_string(count - kNamesShown) + " more";
    throw py::value_error("adata." + attribute + " holds repeated names (" + listed +
                          "); make them unique first with adata." + attribute + "_make_unique()");
}

}  // namespace tulvek::common
