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

// "<where> holds repeated names ('A', 'B', 'C' and 2 more); make them unique first
// with <fix>", listing the distinct names of `repeated`.
[[noreturn]] void refuse_repeated(const std::string& where, const py::object& repeated, const std::string& fix) {
    const auto count = static_cast<py::ssize_t>(py::len(repeated));
    std::string listed;
    for (py::ssize_t i = 0; i < count && i < kNamesShown; ++i)
        listed += (i ? ", " : "") + shown_name(py::object(repeated[py::int_(i)]));
    if (count > kNamesShown) listed += " and " + std::to_string(count - kNamesShown) + " more";
    throw py::value_error(where + " holds repeated names (" + listed + "); make them unique first with " + fix);
}

bool is_index(const py::object& names) { return py::isinstance(names, import_attr("pandas", "Index")); }

}  // namespace

void check_unique_names(py::handle adata, std::string_view axis) {
    const std::string attribute = std::string(axis) + "_names";
    py::object names = getattr_or(adata, attribute.c_str(), py::none());
    // Not a data matrix: the caller's own checks tell what is wrong.
    if (!is_index(names) || truthy(names.attr("is_unique"))) return;
    refuse_repeated("adata." + attribute, names[names.attr("duplicated")()].attr("unique")(),
                    "adata." + attribute + "_make_unique()");
}

void check_unique_raw_names(py::handle adata, py::handle names) {
    py::object raw = getattr_or(adata, "raw", py::none());  // None when there is none
    py::object raw_names = raw.is_none() ? py::none() : getattr_or(raw, "var_names", py::none());
    if (!is_index(raw_names) || truthy(raw_names.attr("is_unique"))) return;
    py::object repeated = raw_names[raw_names.attr("duplicated")()].attr("unique")();
    py::object looked_up = repeated[repeated.attr("isin")(py::reinterpret_borrow<py::object>(names))];
    if (py::len(looked_up) == 0) return;
    // A Raw object has no var_names_make_unique of its own.
    refuse_repeated("adata.raw.var_names", looked_up,
                    "raw = adata.raw.to_adata(); raw.var_names_make_unique(); adata.raw = raw");
}

}  // namespace tulvek::common
