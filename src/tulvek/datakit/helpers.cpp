// Small idioms shared by the helpers of this module.
#include "common.hpp"
#include "datakit.hpp"

namespace tulvek::datakit {

SortedCodes sorted_codes(py::handle values) {
    py::module_ pd = py::module_::import("pandas");
    py::module_ np = py::module_::import("numpy");
    py::object column = py::reinterpret_borrow<py::object>(values);
    // factorize wants an array-like; plain sequences keep their Python objects so
    // that mixed labels still refuse to sort.
    if (!has_attr(values, "dtype")) column = pd.attr("Series")(column, py::arg("dtype") = "object");
    py::tuple factorized = pd.attr("factorize")(column, py::arg("use_na_sentinel") = false);
    py::list uniques(factorized[1]);
    py::object order = py::module_::import("builtins")
                           .attr("sorted")(py::module_::import("builtins").attr("range")(py::len(uniques)),
                                           py::arg("key") = uniques.attr("__getitem__"));
    SortedCodes result;
    for (py::handle position : order) result.levels.append(uniques[position]);
    // Inverse permutation: the sorted position of each first-seen code.
    py::object rank = np.attr("argsort")(np.attr("asarray")(order, py::arg("dtype") = np.attr("intp")));
    result.codes = rank.attr("take")(factorized[0]);
    return result;
}

bool has_attr(py::handle obj, const char* name) {
    PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
    if (value != nullptr) {
        Py_DECREF(value);
        return true;
    }
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return false;
    }
    throw py::error_already_set();
}

py::object module_attr(const char* name) {
    return py::module_::import("tulvek.datakit").attr(name);
}

py::object binary_op(const char* name, py::handle a, py::handle b) {
    return py::module_::import("operator").attr(name)(a, b);
}

QuietNumerics::QuietNumerics() {
    py::module_ warnings = py::module_::import("warnings");
    warnings_ctx_ = warnings.attr("catch_warnings")();
    warnings_ctx_.attr("__enter__")();
    warnings.attr("simplefilter")("ignore");
    errstate_ctx_ = py::module_::import("numpy").attr("errstate")(py::arg("all") = "ignore");
    errstate_ctx_.attr("__enter__")();
}

QuietNumerics::~QuietNumerics() {
    try {
        py::object none = py::none();
        errstate_ctx_.attr("__exit__")(none, none, none);
        warnings_ctx_.attr("__exit__")(none, none, none);
    } catch (py::error_already_set& error) {
        error.discard_as_unraisable("restoring warning filters");
    }
}

}  // namespace tulvek::datakit
