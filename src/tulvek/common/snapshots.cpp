// Private copies of a caller's containers, to walk while calls back into Python run.
#include "common.hpp"

namespace tulvek::common {

py::list list_snapshot(py::handle iterable) {
    PyObject* copy = PySequence_List(iterable.ptr());
    if (copy == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(copy);
}

py::object snapshot_if_list(py::handle value) {
    if (PyList_Check(value.ptr())) return list_snapshot(value);
    return py::reinterpret_borrow<py::object>(value);
}

py::list items_snapshot(py::handle mapping) {
    if (PyDict_Check(mapping.ptr())) {
        // PyDict_Items copies under the interpreter lock, without calling back into Python.
        PyObject* items = PyDict_Items(mapping.ptr());
        if (items == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::list>(items);
    }
    return list_snapshot(mapping.attr("items")());
}

}  // namespace tulvek::common
