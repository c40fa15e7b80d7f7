// Values written as source text for the user to run again.
#include <cmath>
#include <string>

#include "common.hpp"

namespace tulvek::common {

std::string float_source(py::handle value) {
    const double x = PyFloat_AsDouble(value.ptr());
    // -1.0 is both a legal value and the failure marker, so the error flag decides.
    if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    // The repr of these values, `nan` or `inf`, is a bare name that Python would not find when the
    // text is run.
    if (std::isnan(x)) return "float(\"nan\")";
    if (std::isinf(x)) return x > 0 ? "float(\"inf\")" : "float(\"-inf\")";
    return py::cast<std::string>(py::repr(value));
}

// The str test comes first because the other two need one; "class" passes isidentifier but is a
// keyword.
bool is_identifier(py::handle name) {
    return PyUnicode_Check(name.ptr()) && truthy(name.attr("isidentifier")()) &&
           !truthy(import_attr("keyword", "iskeyword")(name));
}

// Records the chosen name in `taken`, so later calls avoid it: with "a" and "a_" taken, "a"
// becomes "a__".
py::str free_variable_name(py::handle wanted, py::set& taken) {
    py::str name = is_identifier(wanted) ? py::str(wanted) : py::str("config");
    while (taken.contains(name)) name = py::str(name + py::str("_"));
    taken.add(name);
    return name;
}

py::str attribute_lines(const py::str& variable, py::handle extras,
                        const std::function<py::str(py::handle)>& source) {
    py::str lines("");
    for (py::handle extra : extras) {
        py::object attribute = extra[py::int_(0)];
        py::str value = source(extra[py::int_(1)]);
        // A name such as "class" or "my key" cannot follow a dot, so it goes through setattr as a
        // quoted value.
        py::str line = is_identifier(attribute)
                           ? py::str("{}.{} = {}\n").format(variable, attribute, value)
                           : py::str("setattr({}, {}, {})\n").format(variable, source(attribute), value);
        lines = py::str(lines + line);
    }
    return lines;
}

}  // namespace tulvek::common
