// getattr/hasattr as Python has them: only AttributeError means "absent".
#include "common.hpp"

namespace tulvek::common {

py::object getattr_or(py::handle obj, py::handle name, py::handle fallback) {
    PyObject* value = PyObject_GetAttr(obj.ptr(), name.ptr());
    // PyObject_GetAttr returns a new reference, so it is stolen; borrowing would leak one.
    if (value != nullptr) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    // Left set, the AttributeError would surface in a later, unrelated interpreter call.
    PyErr_Clear();
    // Borrowing adds a reference, so the caller keeps its own.
    return py::reinterpret_borrow<py::object>(fallback);
}

py::object getattr_or(py::handle obj, const char* name, py::handle fallback) {
    return getattr_or(obj, py::str(name), fallback);
}

bool has_attr(py::handle obj, py::handle name) {
    PyObject* value = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (value != nullptr) {
        Py_DECREF(value);
        return true;
    }
    // A property that raises ValueError, say, propagates here instead of reading as false.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

bool has_attr(py::handle obj, const char* name) { return has_attr(obj, py::str(name)); }

}  // namespace tulvek::common
