// Small idioms of the stored-result tools: table and dict tests, and the
// Exception-family fallback their helpers share.
#include "common.hpp"
#include "plotkit.hpp"
#include "stored.hpp"

namespace tulvek::plotkit {

namespace cm = tulvek::common;

bool is_table(py::handle value) {
    return py::isinstance(value, py::module_::import("pandas").attr("DataFrame"));
}

bool is_dict(py::handle value) { return PyDict_Check(value.ptr()) != 0; }

py::list new_list(py::handle iterable) {
    PyObject* list = PySequence_List(iterable.ptr());
    if (list == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(list);
}

py::object or_fallback(const std::function<py::object()>& body, py::object fallback) {
    try {
        return body();
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
    } catch (py::builtin_exception&) {
        // pybind11's own C++ errors stand for ordinary Python exceptions.
    }
    return fallback;
}

}  // namespace tulvek::plotkit
