// Each sample's condition, read from per-cell columns. A cell whose condition is
// missing says nothing about its sample: taking the first cell's value as it is gave
// a whole sample the condition NaN when that one cell had none, and the sample then
// fell among "others" in the group tests.
#include <string>

#include "common.hpp"

namespace tulvek::common {

namespace {

constexpr std::size_t kNamedConflicts = 5;

// "'S1' (Normal, Tumor), 'S4' (...)": the samples whose cells hold more than one
// condition, each with its conditions in order of appearance.
std::string conflicts_text(const py::object& codes, const py::object& conditions, const py::object& present,
                           py::handle labels) {
    py::module_ pd = py::module_::import("pandas");
    py::dict columns;
    columns["sample"] = codes[present];
    columns["condition"] = conditions[present];
    py::object pairs = pd.attr("DataFrame")(columns).attr("drop_duplicates")();
    py::object per_sample = pairs["sample"].attr("value_counts")();
    py::list repeated = py::module_::import("builtins").attr("sorted")(
        per_sample[per_sample.attr("__gt__")(1)].attr("index").attr("tolist")());
    std::string text;
    std::size_t named = 0;
    for (py::handle code : repeated) {
        if (named == kNamedConflicts) {
            text += ", ... (" + std::to_string(py::len(repeated)) + " samples)";
            break;
        }
        py::list values = pairs[pairs["sample"].attr("__eq__")(code)]["condition"].attr("tolist")();
        py::list shown;
        for (py::handle value : values) shown.append(shown_str(value));
        if (named++ > 0) text += ", ";
        text += shown_text(py::repr(py::object(labels[code]))) + " (" + shown_text(py::str(", ").attr("join")(shown)) +
                ")";
    }
    return text;
}

}  // namespace

py::list first_present_conditions(py::handle codes, py::handle conditions, py::handle labels) {
    py::module_ np = py::module_::import("numpy");
    py::object code_array = np.attr("asarray")(codes, py::arg("dtype") = "intp");
    py::object values = np.attr("asarray")(conditions, py::arg("dtype") = "object");
    py::object missing = np.attr("asarray")(py::module_::import("pandas").attr("isna")(values), py::arg("dtype") = "bool");
    // By sample, cells with a condition first, then by position (lexsort is stable).
    py::object order = np.attr("lexsort")(py::make_tuple(missing, code_array));
    py::tuple unique = np.attr("unique")(code_array[order], py::arg("return_index") = true);
    py::list firsts = values[order[unique[1]]].attr("tolist")();

    py::object present = missing.attr("__invert__")();
    std::string conflicts = conflicts_text(code_array, values, present, labels);
    if (!conflicts.empty()) {
        const std::string message = "samples whose cells hold more than one condition: " + conflicts +
                                    "; each sample takes the condition of its first cell that has one";
        if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) != 0) throw py::error_already_set();
    }
    return firsts;
}

}  // namespace tulvek::common
