// From the planner's JSON answer to a tool call: merge over the tool's defaults, turn
// option groups into their configuration classes, keep only the keywords the tool
// takes, and pick what a transaction keeps of the result.
//
// Every function returns a new top-level dict and leaves its arguments alone; values
// that are not rebuilt are shared, not copied.
#include <string>

#include "agentcore.hpp"
#include "common.hpp"

namespace tulvek::agentcore {

namespace cm = tulvek::common;

namespace {

// The configuration map's own key for extra keyword names; never a parameter.
constexpr const char* kAllowedKwargs = "__allowed_kwargs__";

py::dict deep_merge(const py::dict& defaults, const py::dict& patch) {
    cm::RecursionGuard guard(" while merging arguments");
    py::dict out = py::reinterpret_steal<py::dict>(PyDict_Copy(defaults.ptr()));
    for (auto item : patch) {
        py::handle key = item.first;
        py::handle value = item.second;
        // A null from the model leaves the default in force.
        if (value.is_none()) continue;
        if (PyDict_Check(value.ptr()) && out.contains(key) && PyDict_Check(out[key].ptr())) {
            out[key] = deep_merge(py::reinterpret_borrow<py::dict>(out[key]),
                                  py::reinterpret_borrow<py::dict>(value));
        } else {
            out[key] = value;
        }
    }
    return out;
}

bool is_dataclass_instance(py::handle value) {
    if (PyType_Check(value.ptr())) return false;
    return cm::truthy(module_attr("is_dataclass")(value));
}

// A plain data attribute of the class (such as a threshold kept as a class constant)
// that an instance may carry its own value of. Methods, descriptors and private
// names do not count.
bool is_plain_class_attribute(py::handle cls, py::handle name) {
    if (cm::truthy(name.attr("startswith")("_"))) return false;
    py::object missing = py::module_::import("builtins").attr("object")();
    py::object value =
        py::module_::import("inspect").attr("getattr_static")(cls, name, missing);
    if (value.is(missing)) return false;
    if (PyCallable_Check(value.ptr())) return false;
    return !cm::has_attr(py::type::handle_of(value), "__get__");
}

// class(**fields) for a configuration dataclass. Keys that are not constructor fields
// are set on the instance afterwards when they name a non-init field or a plain class
// attribute, so the planner's value is the one used; any other key is dropped with a
// warning, so that one stray key does not stop the analysis.
py::object build_config(py::handle cls, const py::dict& value, py::handle param) {
    py::module_ dataclasses = py::module_::import("dataclasses");
    const bool is_dataclass_type = PyType_Check(cls.ptr()) && cm::truthy(dataclasses.attr("is_dataclass")(cls));
    if (!is_dataclass_type) return cls(**value);

    py::set init_fields;
    py::set other_fields;
    for (auto field : dataclasses.attr("fields")(cls)) {
        if (cm::truthy(field.attr("init"))) init_fields.add(field.attr("name"));
        else other_fields.add(field.attr("name"));
    }
    const bool frozen = cm::truthy(cls.attr("__dataclass_params__").attr("frozen"));

    py::dict init_kwargs;
    py::dict set_after;
    py::list dropped;
    for (auto item : value) {
        py::handle key = item.first;
        if (init_fields.contains(key)) {
            init_kwargs[key] = item.second;
        } else if (!frozen && PyUnicode_Check(key.ptr()) &&
                   (other_fields.contains(key) || is_plain_class_attribute(cls, key))) {
            set_after[key] = item.second;
        } else {
            dropped.append(key);
        }
    }
    if (!dropped.empty()) {
        cm::print(py::str(cm::kWarning) + py::str(param) + py::str(": ") +
                  py::str(cls.attr("__name__")) + py::str(" takes no ") + py::repr(dropped) +
                  py::str("; ignored."));
    }
    py::object instance = cls(**init_kwargs);
    for (auto item : set_after) py::setattr(instance, item.first, item.second);
    return instance;
}

py::dict coerce_tool_configs(py::handle tool_name, const py::dict& args, const py::dict& config_map) {
    py::object entry = config_map.attr("get")(tool_name, py::dict());
    py::dict out = py::reinterpret_steal<py::dict>(PyDict_Copy(args.ptr()));
    if (!cm::truthy(entry)) return out;
    for (auto item : entry.attr("items")()) {
        py::object key = item[py::int_(0)];
        py::object cls = item[py::int_(1)];
        if (key.equal(py::str(kAllowedKwargs)) || !out.contains(key)) continue;
        py::object value = out[key];
        if (is_dataclass_instance(value)) continue;
        if (PyDict_Check(value.ptr())) {
            out[key] = build_config(cls, py::reinterpret_borrow<py::dict>(value), key);
        } else {
            // None or a value that is no configuration: the tool applies its own default.
            PyDict_DelItem(out.ptr(), key.ptr());
        }
    }
    return out;
}

py::object materialize_tool_args(const cm::Args& a) {
    py::object tool_name = a["tool_name"];
    py::dict ai_args = a["ai_args"];
    py::dict tool_defaults = a["tool_defaults"];
    py::dict config_map = a["Tool_config_map"];
    // The same argument check as a call of _deep_merge with the defaults entry.
    py::object base = cm::check_argument("defaults", tool_defaults.attr("get")(tool_name, py::dict()),
                                         cm::Check::Dict, false);
    py::dict patch = ai_args.empty() ? py::dict() : ai_args;
    py::dict full_args = deep_merge(py::reinterpret_borrow<py::dict>(base), patch);
    py::dict exec_args = coerce_tool_configs(tool_name, full_args, config_map);
    return py::make_tuple(full_args, exec_args);
}

py::object asdict_safe(const cm::Args& a) {
    py::object x = a["x"];
    if (is_dataclass_instance(x)) return module_attr("asdict")(x);
    return x;
}

// ---------------------------------------------------------------- keyword filter

bool is_type_or_value_error(const py::error_already_set& error) {
    return error.matches(PyExc_TypeError) || error.matches(PyExc_ValueError);
}

py::dict select_keys(const py::dict& kwargs, const py::set& allowed) {
    py::dict out;
    for (auto item : kwargs)
        if (allowed.contains(item.first)) out[item.first] = item.second;
    return out;
}

// The names a call with one positional argument (the data matrix) can pass by
// keyword: every parameter but the positional-only ones and the first positional
// parameter, which the data matrix fills.
py::set keyword_names(py::handle fn) {
    py::module_ inspect = py::module_::import("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::object positional_only = parameter.attr("POSITIONAL_ONLY");
    py::object positional_or_keyword = parameter.attr("POSITIONAL_OR_KEYWORD");
    py::set names;
    bool data_slot_filled = false;
    for (auto param : inspect.attr("signature")(fn).attr("parameters").attr("values")()) {
        py::object kind = param.attr("kind");
        if (kind.equal(positional_only)) {
            data_slot_filled = true;
            continue;
        }
        if (kind.equal(positional_or_keyword) && !data_slot_filled) {
            data_slot_filled = true;
            continue;
        }
        names.add(param.attr("name"));
    }
    return names;
}

// Without a readable signature the data matrix's usual names are still kept out.
py::dict without_data_matrix(py::dict kwargs) {
    for (const char* name : {"adata", "adata_t"})
        if (kwargs.contains(name)) PyDict_DelItemString(kwargs.ptr(), name);
    return kwargs;
}

py::object filter_kwargs_for_fn(const cm::Args& a) {
    py::object fn = a["fn"];
    py::dict kwargs = a["kwargs"];
    py::object tool_name = a["tool_name"];
    py::object config_map = a["Tool_config_map"];
    try {
        return select_keys(kwargs, keyword_names(fn));
    } catch (py::error_already_set& error) {
        if (!is_type_or_value_error(error)) throw;
    }
    py::dict copy = py::reinterpret_steal<py::dict>(PyDict_Copy(kwargs.ptr()));
    if (tool_name.is_none() || config_map.is_none()) return without_data_matrix(copy);
    py::object entry = config_map.attr("get")(tool_name, py::dict());
    py::set allowed;
    for (auto key : entry) {
        if (!py::str(kAllowedKwargs).equal(key)) allowed.add(key);
    }
    py::object extra = entry.attr("get")(kAllowedKwargs);
    if (cm::truthy(extra))
        for (auto name : extra) allowed.add(name);
    if (allowed.empty()) return without_data_matrix(copy);
    return without_data_matrix(select_keys(kwargs, allowed));
}

py::object pick_keys(const cm::Args& a) {
    py::object src = a["src"];
    py::dict out;
    for (auto key : a["keys"])
        if (cm::has_key(src, key, "src")) out[key] = src[key];
    return std::move(out);
}

}  // namespace

void init_tool_args(py::module_& m) {
    using cm::arg;
    using cm::Check;
    cm::def(m, "_asdict_safe", {arg("x")}, asdict_safe,
            "``asdict(x)`` for a dataclass instance, ``x`` itself for anything else.");
    cm::def(m, "_deep_merge",
            {arg("defaults", Check::Dict, "dict"), arg("patch", Check::Dict, "dict")},
            [](const cm::Args& a) -> py::object {
                return deep_merge(a["defaults"], a["patch"]);
            },
            "Merge ``patch`` over ``defaults`` into a new dict.\n\n"
            "A None in the patch leaves the default; a dict merges into a dict under the same\n"
            "key, recursively (each merged level is a new dict); any other value replaces the\n"
            "default whole or is appended. Neither input is changed; values are shared.",
            "dict");
    cm::def(m, "_coerce_tool_configs",
            {arg("tool_name", Check::Str, "str"), arg("args", Check::Dict, "dict"),
             arg("Tool_config_map", Check::Dict, "dict")},
            [](const cm::Args& a) -> py::object {
                return coerce_tool_configs(a["tool_name"], a["args"], a["Tool_config_map"]);
            },
            "Turn a tool's option groups into their configuration classes.\n\n"
            "For each configuration parameter of the tool's map entry present in ``args``: a\n"
            "dict becomes ``cls(**fields)``, a dataclass instance stays, anything else (None\n"
            "included) is removed so the tool applies its own default.\n\n"
            "A key that is no constructor field but names a non-init field or a plain class\n"
            "attribute (``test_cfg.min_nz_pct``) is set on the instance after construction;\n"
            "any other unknown key is dropped with a warning naming it.",
            "dict");
    cm::def(m, "_materialize_tool_args",
            {arg("tool_name", Check::Str, "str"), arg("ai_args", Check::Dict, "dict"),
             arg("tool_defaults", Check::Dict, "dict"), arg("Tool_config_map", Check::Dict, "dict")},
            materialize_tool_args,
            "Full and executable arguments of a tool call.\n\n"
            "Returns\n-------\ntuple\n    ``(full_args_dict, exec_args)``: the tool's defaults "
            "entry with the planner's\n    arguments merged in (option groups as plain dicts), "
            "and the same with the\n    option groups turned into configuration instances.");
}

void init_kwarg_filter(py::module_& m) {
    using cm::Check;
    cm::def(m, "_filter_kwargs_for_fn",
            {cm::arg("fn"), cm::arg("kwargs", Check::Dict, "dict"),
             cm::kwarg("tool_name", py::none(), Check::Str, "str | None"),
             cm::kwarg("Tool_config_map", py::none(), Check::Dict, "dict | None")},
            filter_kwargs_for_fn,
            "Keep the keywords that ``fn`` takes, in ``kwargs`` order.\n\n"
            "The names come from ``inspect.signature(fn)``; the parameter that the data matrix\n"
            "fills positionally is never passed as a keyword. When the signature cannot be\n"
            "read, the tool's entry of ``Tool_config_map`` (plus its ``__allowed_kwargs__``)\n"
            "names them; without such names every keyword but ``adata``/``adata_t`` is kept.",
            "dict");
}

void init_pick_keys(py::module_& m) {
    cm::def(m, "pick_keys", {cm::arg("src"), cm::arg("keys")}, pick_keys,
            "A new dict of those ``keys`` that ``src`` holds, in the order of ``keys``.\n\n"
            "``src`` is a mapping (a dict, or any object with ``keys()``); anything else raises\n"
            "TypeError when the first key is looked up.",
            "dict");
}

}  // namespace tulvek::agentcore
