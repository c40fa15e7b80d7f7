// Module set-up and `from ... import ...` bindings.
#include <string>

#include "common.hpp"

namespace tulvek::common {

void register_function_type(py::module_& m);  // function.cpp

void init_module(py::module_& m) {
    // Multi-phase initialisation already lists the module in sys.modules; make
    // sure of it, since dataclasses look their module up there while they are made.
    py::dict modules = py::module_::import("sys").attr("modules");
    if (!modules.contains(m.attr("__name__"))) modules[m.attr("__name__")] = m;
    register_function_type(m);
}

void bind_from(py::module_& m, const char* module, const std::vector<const char*>& names) {
    py::module_ source = py::module_::import(module);
    for (const char* name : names) {
        if (!has_attr(source, name)) {
            PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
            throw py::error_already_set();
        }
        m.attr(name) = source.attr(name);
    }
}

void bind_module(py::module_& m, const char* module, const char* alias) {
    m.attr(alias) = py::module_::import(module);
}

py::object import_attr(const char* module, const char* name) {
    py::module_ source = py::module_::import(module);
    if (name == nullptr || *name == '\0') return std::move(source);
    return source.attr(name);
}

}  // namespace tulvek::common
