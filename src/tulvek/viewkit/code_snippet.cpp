// The reproducible code snippet kept with every tool run: text that repeats the
// call on the user's data matrix. It is only ever shown or placed into the next
// cell, never run here. Names spliced into it must be identifiers; values reach
// it only through the literal printer.
#include <string>

#include "common.hpp"
#include "viewkit.hpp"

namespace tulvek::viewkit {

namespace cm = tulvek::common;

namespace {

constexpr const char* kNote =
    "# NOTE: Assumes the plot function and its config dataclasses\n"
    "# are already imported in this notebook.\n\n";

[[noreturn]] void raise_not_identifier(const std::string& what, py::handle value) {
    throw py::value_error(what + " must be a Python identifier, got " +
                          py::cast<std::string>(py::repr(value)) + ".");
}

py::str identifier(const char* what, py::handle name) {
    if (!is_python_identifier(name)) raise_not_identifier(what, name);
    return py::reinterpret_borrow<py::str>(name);
}

// A package path: identifiers joined by dots.
py::str package_path(py::handle name) {
    for (py::handle part : name.attr("split")("."))
        if (!is_python_identifier(part)) raise_not_identifier("tulvek_pkg_name", name);
    return py::reinterpret_borrow<py::str>(name);
}

py::object build_snippet(const cm::Args& a) {
    // Printing comes first: a value the printer refuses ends the call before anything else.
    py::str arguments = py_literal(a["exec_args"], py::int_(4));
    py::str function = identifier("func_name", a["func_name"]);
    py::str data_variable = identifier("adata_var_name", a["adata_var_name"]);
    py::str result_variable = identifier("result_var_name", a["result_var_name"]);

    py::object import_line = py::str("from ") + package_path(a["tulvek_pkg_name"]) +
                             py::str(" import ") + function;
    py::list class_names = a["data_class_names"];
    for (py::size_t i = 0; i < class_names.size(); ++i) {
        py::str text(class_names[i]);
        if (!is_python_identifier(text))
            raise_not_identifier("data_class_names[" + std::to_string(i) + "]", class_names[i]);
        import_line = import_line + py::str(", ") + text;
    }

    py::str header(cm::truthy(a["assume_imported"]) ? kNote : "");
    return header + import_line + py::str("\n\n") + result_variable + py::str(" = ") + function +
           py::str("(\n    ") + data_variable + py::str(",\n    **") + arguments + py::str("\n)");
}

}  // namespace

void init_code_snippet(py::module_& m) {
    using cm::Check;
    using cm::kwarg;
    cm::def(m, "build_repro_code_snippet_clean",
            {cm::arg("func_name", Check::Str), cm::arg("exec_args", Check::Dict),
             kwarg("adata_var_name", py::str("adata"), Check::Str),
             kwarg("result_var_name", py::str("result"), Check::Str),
             kwarg("assume_imported", py::bool_(true), Check::Bool),
             kwarg("tulvek_pkg_name", py::str("tulvek"), Check::Str),
             kwarg("data_class_names", py::list(), Check::List)},
            build_snippet,
            "Source text that repeats a tool call on the notebook's data matrix.\n\n"
            "Parameters\n----------\n"
            "func_name : str\n    The tool's name (an identifier).\n"
            "exec_args : dict\n    Keyword arguments of the call, written as one literal mapping.\n"
            "adata_var_name, result_var_name : str\n"
            "    Notebook variables of the data matrix and of the result.\n"
            "assume_imported : bool, default True\n    Start with a note that the names are imported.\n"
            "tulvek_pkg_name : str, default 'tulvek'\n    Package of the import line (dotted path).\n"
            "data_class_names : list of str\n    Configuration classes added to the import line.\n\n"
            "Returns\n-------\n"
            "str\n    The snippet; it is never run here.\n\n"
            "Raises\n------\n"
            "ValueError\n    When a name to splice in is not an identifier.\n");
}

}  // namespace tulvek::viewkit
