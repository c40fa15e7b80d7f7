// Small interpreter idioms shared by the modules.
#include "common.hpp"

namespace tulvek::common {

bool truthy(py::handle value) {
    const int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

py::object deepcopy(py::handle value) { return py::module_::import("copy").attr("deepcopy")(value); }

py::str type_name(py::handle value) { return py::str(Py_TYPE(value.ptr())->tp_name); }

py::str json_dumps(py::handle value, int indent) {
    py::object dumps = py::module_::import("json").attr("dumps");
    if (indent < 0) return dumps(value, py::arg("ensure_ascii") = false);
    return dumps(value, py::arg("ensure_ascii") = false, py::arg("indent") = indent);
}

py::object json_loads(py::handle text) { return py::module_::import("json").attr("loads")(text); }

}  // namespace tulvek::common
