// The reproducible code snippet kept with every tool run: text that repeats the
// call on the user's data matrix. It is only ever shown or placed into the next
// cell, never run here. Names spliced into it must be identifiers; values reach
// it only through the literal printer.
#include <string>
#include <vector>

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
    if (!cm::is_identifier(name)) raise_not_identifier(what, name);
    return py::reinterpret_borrow<py::str>(name);
}

// A package path: identifiers joined by dots.
py::str package_path(py::handle name) {
    for (py::handle part : name.attr("split")("."))
        if (!cm::is_identifier(part)) raise_not_identifier("tulvek_pkg_name", name);
    return py::reinterpret_borrow<py::str>(name);
}

// A configuration argument whose instance carries attributes beyond its fields (a
// planner's `test_cfg.min_nz_pct`): a constructor call alone would lose them, so the
// instance is built in a variable of its own, they are set on it, and the call
// passes the variable.
struct Hoisted {
    py::str name;
    py::object instance;
    py::list extras;
};

std::vector<Hoisted> hoisted_configs(const py::dict& exec_args, py::set taken) {
    py::object is_dataclass = cm::import_attr("dataclasses", "is_dataclass");
    std::vector<Hoisted> out;
    for (auto item : exec_args) {
        py::handle value = item.second;
        if (PyType_Check(value.ptr()) || !cm::truthy(is_dataclass(value))) continue;
        // One instance under two keys is one variable.
        bool seen = false;
        for (const Hoisted& h : out) seen = seen || h.instance.is(value);
        if (seen) continue;
        py::list extras = cm::extra_instance_attributes(value);
        if (extras.empty()) continue;
        py::str name = cm::free_variable_name(item.first, taken);
        out.push_back({name, py::reinterpret_borrow<py::object>(value), extras});
    }
    return out;
}

// `name = Config(...)` and one line per extra attribute, then an empty line.
py::str hoisted_lines(const std::vector<Hoisted>& hoisted) {
    auto literal = [](py::handle value) { return py_literal(value, py::int_(0)); };
    py::str text("");
    for (const Hoisted& h : hoisted)
        text = py::str(text + h.name + py::str(" = ") + literal(h.instance) + py::str("\n") +
                       cm::attribute_lines(h.name, h.extras, literal));
    return hoisted.empty() ? text : py::str(text + py::str("\n"));
}

py::object build_snippet(const cm::Args& a) {
    py::dict exec_args = a["exec_args"];
    py::list class_names = a["data_class_names"];
    // Names the snippet uses otherwise, builtins of its literals included.
    py::set taken;
    for (const char* name : {"float", "setattr"}) taken.add(py::str(name));
    for (const char* name : {"func_name", "adata_var_name", "result_var_name"}) taken.add(a[name]);
    for (py::handle name : class_names)
        if (PyUnicode_Check(name.ptr())) taken.add(name);
    const std::vector<Hoisted> hoisted = hoisted_configs(exec_args, taken);
    py::list named;
    for (const Hoisted& h : hoisted) named.append(py::make_tuple(h.instance, h.name));

    // Printing comes first: a value the printer refuses ends the call before anything else.
    py::str arguments = py_literal(exec_args, py::int_(4), named);
    py::str prelude = hoisted_lines(hoisted);
    py::str function = identifier("func_name", a["func_name"]);
    py::str data_variable = identifier("adata_var_name", a["adata_var_name"]);
    py::str result_variable = identifier("result_var_name", a["result_var_name"]);

    py::object import_line = py::str("from ") + package_path(a["tulvek_pkg_name"]) +
                             py::str(" import ") + function;
    for (py::size_t i = 0; i < class_names.size(); ++i) {
        py::str text(class_names[i]);
        if (!cm::is_identifier(text))
            raise_not_identifier("data_class_names[" + std::to_string(i) + "]", class_names[i]);
        import_line = import_line + py::str(", ") + text;
    }

    py::str header(cm::truthy(a["assume_imported"]) ? kNote : "");
    return header + import_line + py::str("\n\n") + prelude + result_variable + py::str(" = ") +
           function + py::str("(\n    ") + data_variable + py::str(",\n    **") + arguments +
           py::str("\n)");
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
            "A configuration instance that carries attributes beyond its fields is built in\n"
            "a variable named after its keyword before the call, with those attributes set\n"
            "on it, so that the snippet repeats the run exactly.\n\n"
            "Returns\n-------\n"
            "str\n    The snippet; it is never run here.\n\n"
            "Raises\n------\n"
            "ValueError\n    When a name to splice in is not an identifier.\n");
}

}  // namespace tulvek::viewkit
