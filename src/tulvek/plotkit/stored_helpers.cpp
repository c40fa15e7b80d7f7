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

}  // namespace tulvek::plotkit
