// One box-tool call written out as source text for the user to copy. Values are
// written as their repr (see `source_repr`); the names in the call (tool, data
// variable, keywords) must be identifiers, so that no text handed in can add code
// to the snippet.
#include <functional>
#include <string>

#include "common.hpp"
#include "plotkit.hpp"
#include "signif_tools.hpp"

namespace tulvek::plotkit {

namespace cm = tulvek::common;

namespace {

// A name, or a dotted path of names for the tool ("tulvek.plot_box_...").
void require_name(const char* argument, const py::str& text, bool dotted) {
    bool valid = true;
    if (dotted) {
        for (py::handle part : text.attr("split")(".")) valid = valid && cm::is_identifier(part);
    } else {
        valid = cm::is_identifier(text);
    }
    if (!valid)
        throw py::value_error(std::string(argument) + " must be a Python name, got " + std::string(py::repr(text)));
}

bool is_dataclass_instance(py::handle x) {
    return !PyType_Check(x.ptr()) && cm::truthy(cm::import_attr("dataclasses", "is_dataclass")(x));
}

std::string joined(py::handle items, const std::function<std::string(py::handle)>& write) {
    std::string text;
    for (py::handle item : items) text += (text.empty() ? "" : ", ") + write(item);
    return text;
}

// The value's repr, written out so that it reads back in a fresh cell: NaN and the
// infinities, which repr writes as undefined names, become float("nan"), and so on,
// also inside dicts, lists, tuples and dataclass instances (all fields, by name).
std::string source_repr(py::handle x) {
    cm::RecursionGuard guard(" while writing a box-tool snippet");
    if (is_dataclass_instance(x)) {
        py::str class_name = py::type::handle_of(x).attr("__name__");
        require_name("a dataclass name", class_name, false);
        return std::string(class_name) + "(" + joined(cm::import_attr("dataclasses", "fields")(x), [&](py::handle f) {
                   py::str name = f.attr("name");
                   require_name("a dataclass field name", name, false);
                   return std::string(name) + "=" + source_repr(py::getattr(x, name));
               }) + ")";
    }
    if (PyDict_CheckExact(x.ptr()))
        return "{" + joined(x.attr("items")(), [](py::handle item) {
                   return source_repr(item[py::int_(0)]) + ": " + source_repr(item[py::int_(1)]);
               }) + "}";
    if (PyList_CheckExact(x.ptr())) return "[" + joined(x, source_repr) + "]";
    if (PyTuple_CheckExact(x.ptr())) return "(" + joined(x, source_repr) + (py::len(x) == 1 ? ",)" : ")");
    if (PyFloat_Check(x.ptr())) return cm::float_source(x);
    return py::repr(x);
}

}  // namespace

py::object make_code_snippet_plot_box_impl(const cm::Args& a) {
    const py::str tool_name(a["tool_name"]);
    const py::dict args_used = a["args_used"];
    const py::str adata_var_name(a["adata_var_name"]);
    require_name("tool_name", tool_name, true);
    require_name("adata_var_name", adata_var_name, false);

    // A configuration carrying attributes beyond its fields (a planner's
    // `test_cfg.min_nz_pct`) is built in a variable first and they are set on it;
    // a constructor call alone would lose them.
    std::string prelude;
    py::set taken;
    for (const char* name : {"out", "float", "setattr"}) taken.add(py::str(name));
    taken.add(tool_name.attr("split")(".")[py::int_(0)]);
    taken.add(adata_var_name);
    std::string text;
    for (auto item : args_used) {
        py::str key(item.first);
        require_name("every key of args_used", key, false);
        py::list extras = is_dataclass_instance(item.second) ? cm::extra_instance_attributes(item.second) : py::list();
        if (extras.empty()) {
            text += "\n    " + std::string(key) + "=" + source_repr(item.second) + ",";
            continue;
        }
        py::str name = cm::free_variable_name(key, taken);
        prelude += std::string(name) + " = " + source_repr(item.second) + "\n" +
                   py::cast<std::string>(cm::attribute_lines(
                       name, extras, [](py::handle value) { return py::str(source_repr(value)); }));
        text += "\n    " + std::string(key) + "=" + std::string(name) + ",";
    }
    return py::str(prelude + "out = " + std::string(tool_name) + "(\n    " + std::string(adata_var_name) + "," + text +
                   "\n)");
}

}  // namespace tulvek::plotkit
