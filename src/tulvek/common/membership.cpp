// Module names looked up at call time, membership tests and truth-valued equality.
#include "common.hpp"

namespace tulvek::common {

// Nothing is cached, so an attribute replaced in the module is seen by the next call.
py::object ModuleAttrs::operator()(const char* name) const {
    return py::module_::import(module).attr(name);
}

bool contains(py::handle container, py::handle item) {
    const int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// Without the mapping test, a str would answer by substring: "b" would count as a key of "abc".
bool has_key(py::handle mapping, py::handle key, std::string_view what) {
    if (!PyDict_Check(mapping.ptr()) && !has_attr(mapping, "keys")) raise_argument_type(what, "mapping", mapping);
    return contains(mapping, key);
}

bool has_column(py::handle table, py::handle column) { return contains(table.attr("columns"), column); }

// A comparison with no single truth value, such as a NumPy array of several elements, raises in
// truthy.
bool equal(py::handle a, py::handle b) { return truthy(eq(a, b)); }

}  // namespace tulvek::common
