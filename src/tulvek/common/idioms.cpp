// Small interpreter idioms shared by the modules.
#include <string>

#include "common.hpp"

namespace tulvek::common {

// PyObject_IsTrue may run the value's own `__bool__` or `__len__`, so a negative result carries a
// Python error on to the caller instead of counting as true.
bool truthy(py::handle value) {
    const int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

py::object deepcopy(py::handle value) { return py::module_::import("copy").attr("deepcopy")(value); }

py::str type_name(py::handle value) { return py::str(Py_TYPE(value.ptr())->tp_name); }

py::str json_dumps(py::handle value, int indent) {
    py::object dumps = py::module_::import("json").attr("dumps");
    // A negative indent leaves json's one-line form, whereas passing 0 would still break lines.
    if (indent < 0) return dumps(value, py::arg("ensure_ascii") = false);
    return dumps(value, py::arg("ensure_ascii") = false, py::arg("indent") = indent);
}

py::object json_loads(py::handle text) { return py::module_::import("json").attr("loads")(text); }

std::pair<py::object, py::object> unpack_pair(py::handle value) {
    PyObject* iterator = PyObject_GetIter(value.ptr());
    if (iterator == nullptr) {
        // A TypeError is reworded to match Python's unpacking message; other errors raised by
        // `__iter__` pass through unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        throw py::type_error("cannot unpack non-iterable " + std::string(type_name(value)) + " object");
    }
    py::iterator items = py::reinterpret_steal<py::iterator>(iterator);
    py::object parts[2];
    int got = 0;
    for (; got < 2 && items != py::iterator::sentinel(); ++got, ++items)
        parts[got] = py::reinterpret_borrow<py::object>(*items);
    if (got < 2)
        throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(got) + ")");
    // The loop's last `++items` has already fetched a third item if there is one, so [1, 2, 3]
    // fails here and an endless iterator is not drained.
    if (items != py::iterator::sentinel()) throw py::value_error("too many values to unpack (expected 2)");
    return {parts[0], parts[1]};
}

}  // namespace tulvek::common
