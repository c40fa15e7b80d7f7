// Python integers as C++ positions and counts, without casts that fail on big values.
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

}  // namespace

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
