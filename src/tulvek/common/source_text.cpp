// Values written as source text for the user to run again.
#include <cmath>

#include "common.hpp"

namespace tulvek::common {

std::string float_source(py::handle value) {
    const double x = PyFloat_AsDouble(value.ptr());
    if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (std::isnan(x)) return "float(\"nan\")";
    if (std::isinf(x)) return x > 0 ? "float(\"inf\")" : "float(\"-inf\")";
    return py::cast<std::string>(py::repr(value));
}

}  // namespace tulvek::common
