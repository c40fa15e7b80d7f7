// Tool defaults derived from the code: each tool's keyword defaults from its
// signature, and the field defaults of its configuration classes as plain dicts.
// The schemas' "default" values are shown to the model only and never used here.
#include "common.hpp"
#include "plotkit.hpp"

namespace tulvek::plotkit {

namespace cm = tulvek::common;

namespace {

py::object to_plain(py::handle value) {
    py::module_ dataclasses = py::module_::import("dataclasses");
    if (cm::truthy(dataclasses.attr("is_dataclass")(value))) return dataclasses.attr("asdict")(value);
    return cm::deepcopy(value);
}

bool is_instance_of(const py::error_already_set& error, PyObject* type) {
    return PyErr_GivenExceptionMatches(error.type().ptr(), type) != 0;
}

// A tool whose signature cannot be read keeps only its configuration groups; a
// class that cannot be built or converted gives an empty dict.
py::dict fallback_entry(const py::dict& configs) {
    py::dict entry;
    for (py::handle pair : cm::items_snapshot(configs)) {
        const py::object key = pair[py::int_(0)], config_class = pair[py::int_(1)];
        py::object plain = py::dict();
        cm::run_guarded([&] { plain = to_plain(config_class()); }, cm::ignore_failure);
        entry[key] = plain;
    }
    return entry;
}

py::object build_tool_defaults(const cm::Args& a) {
    py::dict tool_funcs = a["tool_funcs"];
    py::dict config_map = a["Tool_config_map"];
    py::module_ inspect = py::module_::import("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::object empty = parameter.attr("empty");
    py::object var_positional = parameter.attr("VAR_POSITIONAL");
    py::object var_keyword = parameter.attr("VAR_KEYWORD");

    py::dict table;
    // The caller's dicts are walked as snapshots: a key's __hash__ or __eq__ may change them.
    for (py::handle pair : cm::items_snapshot(tool_funcs)) {
        const py::object tool_name = pair[py::int_(0)], function = pair[py::int_(1)];
        py::dict configs = config_map.attr("get")(tool_name, py::dict());
        py::object signature;
        try {
            signature = inspect.attr("signature")(function);
        } catch (py::error_already_set& error) {
            if (!is_instance_of(error, PyExc_TypeError) && !is_instance_of(error, PyExc_ValueError))
                throw;
            table[tool_name] = fallback_entry(configs);
            continue;
        }
        py::dict entry;
        for (auto item : signature.attr("parameters").attr("values")()) {
            py::object kind = item.attr("kind");
            if (kind.equal(var_positional) || kind.equal(var_keyword)) continue;
            py::object name = item.attr("name");
            if (configs.contains(name)) {
                entry[name] = to_plain(configs[name]());
            } else {
                py::object default_value = item.attr("default");
                if (!default_value.is(empty)) entry[name] = to_plain(default_value);
            }
        }
        table[tool_name] = entry;
    }
    return std::move(table);
}

}  // namespace

void init_defaults(py::module_& m) {
    cm::bind_module(m, "inspect", "inspect");
    cm::bind_from(m, "dataclasses", {"asdict", "is_dataclass"});
    cm::bind_from(m, "copy", {"deepcopy"});

    cm::def(m, "_to_plain", {cm::arg("v")}, [](const cm::Args& a) { return to_plain(a["v"]); },
            "Plain form of a value: ``asdict`` of a dataclass instance, else a deep copy.");
    cm::def(m, "build_tool_defaults_v3",
            {cm::arg("tool_funcs", cm::Check::Dict, "dict"),
             cm::arg("Tool_config_map", cm::Check::Dict, "dict")},
            build_tool_defaults,
            "Default keyword arguments of every tool, derived from the code.\n\n"
            "Parameters\n----------\n"
            "tool_funcs : dict\n    Tool name -> tool function.\n"
            "Tool_config_map : dict\n    Tool name -> {parameter name: configuration class}.\n\n"
            "Returns\n-------\ndict\n"
            "    Tool name -> {parameter name: default}, in ``tool_funcs`` order. A plain\n"
            "    parameter gives its signature default; a configuration parameter gives\n"
            "    the field defaults of its class as a dict. Parameters without a default\n"
            "    and ``*args``/``**kwargs`` are left out. A tool whose signature cannot\n"
            "    be read gets only its configuration groups.",
            "dict");
}

}  // namespace tulvek::plotkit
