// Python integers as C++ positions and counts, without casts that fail on big values,
// and integer division with Python's rules.
#include <string>

#include "common.hpp"

namespace tulvek::common {

namespace {

// An int object (a new reference, or null with an error set) as a Py_ssize_t; with no
// exception type given, CPython clips an out-of-range value to the bounds.
py::ssize_t clipped(PyObject* integer) {
    if (integer == nullptr) throw py::error_already_set();
    const Py_ssize_t result = PyNumber_AsSsize_t(integer, nullptr);
    Py_DECREF(integer);
    if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
    return result;
}

[[noreturn]] void raise_zero_division(const char* message) {
    PyErr_SetString(PyExc_ZeroDivisionError, message);
    throw py::error_already_set();
}

// The one quotient C++ cannot hold: the most negative value divided by -1.
void check_quotient(py::ssize_t a, py::ssize_t b) {
    if (a == PY_SSIZE_T_MIN && b == -1) {
        PyErr_SetString(PyExc_OverflowError, "integer division result too large for a C ssize_t");
        throw py::error_already_set();
    }
}

}  // namespace

py::ssize_t floor_div(py::ssize_t a, py::ssize_t b) {
    if (b == 0) raise_zero_division("integer division or modulo by zero");
    check_quotient(a, b);
    const py::ssize_t quotient = a / b;
    // C++ truncates toward zero; Python floors, which differs when the signs differ.
    return (a % b != 0 && (a < 0) != (b < 0)) ? quotient - 1 : quotient;
}

py::ssize_t floor_mod(py::ssize_t a, py::ssize_t b) {
    if (b == 0) raise_zero_division("integer modulo by zero");
    if (b == -1) return 0;  // C++ may trap on PY_SSIZE_T_MIN % -1
    const py::ssize_t remainder = a % b;
    return (remainder != 0 && (remainder < 0) != (b < 0)) ? remainder + b : remainder;
}

py::ssize_t ceil_div(py::ssize_t a, py::ssize_t b) {
    if (b == 0) raise_zero_division("integer division or modulo by zero");
    check_quotient(a, b);
    const py::ssize_t quotient = a / b;
    return (a % b != 0 && (a < 0) == (b < 0)) ? quotient + 1 : quotient;
}

py::ssize_t index_value(py::handle value) { return clipped(PyNumber_Index(value.ptr())); }

py::ssize_t int_value(py::handle value) { return clipped(PyNumber_Long(value.ptr())); }

py::ssize_t size_value(py::handle value, py::ssize_t most, const char* what) {
    PyObject* index = PyNumber_Index(value.ptr());
    if (index == nullptr) throw py::error_already_set();
    // With OverflowError given, CPython raises its own "cannot fit 'int' into an
    // index-sized integer", as `text * n` does.
    const Py_ssize_t result = PyNumber_AsSsize_t(index, PyExc_OverflowError);
    Py_DECREF(index);
    if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (result > most) {
        const std::string message = std::string(what) + " of " + std::to_string(result) +
                                    " is more than can be built here (at most " +
                                    std::to_string(most) + ")";
        PyErr_SetString(PyExc_MemoryError, message.c_str());
        throw py::error_already_set();
    }
    return result;
}

py::str repeat(py::handle text, py::handle n) {
    PyObject* result = PyNumber_Multiply(text.ptr(), n.ptr());
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(result);
}

}  // namespace tulvek::common
