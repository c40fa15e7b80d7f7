// Rich comparisons whose result is an object, not a C++ bool.
#include "common.hpp"

namespace tulvek::common {

py::object eq(py::handle a, py::handle b) {
    PyObject* result = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

}  // namespace tulvek::common
