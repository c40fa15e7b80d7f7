// Small idioms shared by the helpers of this module.
#include <cmath>

#include "common.hpp"
#include "datakit.hpp"

namespace tulvek::datakit {

namespace cm = tulvek::common;

// Gives every value the rank of its label among the sorted labels that occur. The pandas codes are
// kept in raw, and lookup translates them to ranks, so the labels are sorted once and not per
// cell. Labels are ordered by value, even for a categorical column whose categories have another
// order.
SortedCodes sorted_codes(py::handle values) {
    py::module_ pd = py::module_::import("pandas");
    py::module_ np = py::module_::import("numpy");
    py::module_ builtins = py::module_::import("builtins");
    py::object column = py::reinterpret_borrow<py::object>(values);

    SortedCodes result;
    py::list categories;
    const bool categorical = cm::has_attr(column, "dtype") &&
                             py::isinstance(column.attr("dtype"), pd.attr("CategoricalDtype"));
    if (categorical) {
        // A Series reaches its codes through `.cat`; Categorical and CategoricalIndex directly.
        py::object array = cm::has_attr(column, "cat") ? column.attr("cat") : column;
        result.raw = np.attr("asarray")(array.attr("codes"));
        categories = py::list(array.attr("categories"));
    } else {
        // Plain sequences keep their Python objects, so mixed labels refuse to sort.
        if (!cm::has_attr(column, "dtype")) column = pd.attr("Series")(column, py::arg("dtype") = "object");
        py::tuple factorized = pd.attr("factorize")(column);
        result.raw = factorized[0];
        categories = py::list(factorized[1]);
    }
    const auto n = py::len(categories);

    // Which codes occur; -1 (missing) lands in the extra last slot.
    py::object seen = np.attr("zeros")(n + 1, py::arg("dtype") = "bool");
    // numpy reads index -1 as the last element, which is why the array has n + 1 slots: missing
    // values mark slot n and leave the real categories alone.
    seen[result.raw] = true;
    py::object used = np.attr("flatnonzero")(seen);
    py::list occurring;
    for (py::handle code : used) {
        const auto position = py::cast<py::ssize_t>(code);
        occurring.append(position < static_cast<py::ssize_t>(n) ? py::object(categories[position])
                                                             : py::object(py::float_(std::nan(""))));
    }
    // Sorts positions, not labels, so the same order can rearrange both the labels and their
    // codes. Labels that Python cannot compare raise TypeError here.
    py::list order = builtins.attr("sorted")(builtins.attr("range")(py::len(occurring)),
                                             py::arg("key") = occurring.attr("__getitem__"));
    for (py::handle i : order) result.levels.append(occurring[i]);
    result.lookup = np.attr("full")(n + 1, -1, py::arg("dtype") = np.attr("intp"));
    // With categories b, z, a and raw codes 2, 0, 2, used is 0, 2 and order is 1, 0. The levels
    // become a, b, lookup becomes 1, -1, 0, -1, and codes() returns 0, 1, 0. Categories that do
    // not occur keep -1.
    result.lookup[used.attr("take")(order)] = np.attr("arange")(py::len(order));
    return result;
}

// A raw code of -1 picks the last slot, the rank of the missing level.
py::object SortedCodes::codes() const { return lookup[raw]; }

// Going through Python's operator module keeps the elementwise result of arrays and Series, where
// a C++ comparison would give a single bool.
py::object binary_op(const char* name, py::handle a, py::handle b) {
    return py::module_::import("operator").attr(name)(a, b);
}

QuietNumerics::QuietNumerics()
    : errstate_ctx_(py::module_::import("numpy").attr("errstate")(py::arg("all") = "ignore")) {}

// The warnings context is closed in the second step, so that an error while restoring numpy's
// state does not leave it open.
void QuietNumerics::close() {
    cm::try_finally([this] { errstate_ctx_.close(); }, [this] { warnings_ctx_.close(); });
}

}  // namespace tulvek::datakit
