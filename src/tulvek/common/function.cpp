// Function objects that look and bind like Python functions.
//
// pybind11's own functions are builtins: `inspect.signature` cannot read their
// keyword-only parameters and defaults, and their argument errors are pybind11's.
// This type binds arguments by a parameter table with the interpreter's rules (and
// the system's argument messages), and carries what `inspect`, `help()` and pickle read.
#include <memory>
#include <string>
#include <utility>

#include "common.hpp"

namespace tulvek::common {

namespace {

// Makes callables and classes for Python out of C++ implementations and parameter tables.
// make_function derives the counts and name kept here from the table, wraps them in a Python
// object and attaches the metadata that inspect reads; def and make_class put the results on a
// module. On a call, call_function binds the arguments to table slots, fills in defaults, checks
// values and passes an Args to the implementation. register_function_type has to run before the
// first make_function, because the cast to Python needs the registered type.
struct Function {
    FunctionDef def;
    std::string name;              // the last part of the qualified name
    std::size_t n_positional = 0;  // parameters that take positional arguments
    // Index of the parameter that collects surplus positional arguments, or -1 when there is none
    // and a surplus is an error.
    int var_positional = -1;
    // Index of the parameter that collects unknown keywords, or -1 when an unknown keyword is an
    // error.
    int var_keyword = -1;
};

// Argument errors use the compiled-extension wording that the system's messages
// follow: "f() takes exactly 2 positional arguments (1 given)".
[[noreturn]] void raise_positional_count(const Function& f, std::size_t given) {
    std::size_t required = 0;
    for (std::size_t i = 0; i < f.n_positional; ++i)
        if (!f.def.params[i].default_value) ++required;
    const bool unbounded = f.var_positional >= 0;
    const char* bound = "exactly";
    std::size_t expected = required;
    // For f(a, b=1), required is 1 and n_positional is 2: no arguments gives "at least 1
    // positional argument (0 given)", three give "at most 2 positional arguments (3 given)".
    // "exactly" is left for functions with neither defaults nor a collecting parameter.
    if (required != f.n_positional || unbounded) {
        const bool too_few = given < required;
        bound = too_few ? "at least" : "at most";
        expected = too_few ? required : f.n_positional;
    }
    throw py::type_error(f.name + "() takes " + bound + " " + std::to_string(expected) +
                         " positional argument" + (expected == 1 ? "" : "s") + " (" +
                         std::to_string(given) + " given)");
}

// Binds in a fixed order: positional arguments, keywords, defaults, then value checks. That order
// decides which error is reported when a call has several.
py::object call_function(const Function& f, const py::args& args, const py::kwargs& kwargs) {
    const auto& params = f.def.params;
    // One slot for each parameter, in table order. A null object means "not given", which is
    // different from a Python None that was passed.
    std::vector<py::object> values(params.size());
    const std::size_t n_args = args.size();

    if (n_args > f.n_positional && f.var_positional < 0) raise_positional_count(f, n_args);
    // The argument index doubles as the table index, so the positional parameters have to come
    // first in the table.
    for (std::size_t i = 0; i < n_args && i < f.n_positional; ++i) values[i] = args[i];
    // Reached with a surplus only if a parameter collects it. With two positional parameters, a
    // call with (1, 2, 3, 4) puts (3, 4) here.
    py::tuple extra_pos = n_args > f.n_positional
                              ? py::tuple(args[py::slice(static_cast<py::ssize_t>(f.n_positional),
                                                         static_cast<py::ssize_t>(n_args), 1)])
                              : py::tuple();

    py::dict extra_kw;
    for (auto item : kwargs) {
        const std::string key = utf8(item.first);
        std::size_t index = params.size();
        for (std::size_t i = 0; i < params.size(); ++i) {
            // Collecting parameters cannot be set by their own name; a keyword spelled like one of
            // them is treated as unknown.
            if (params[i].name == key && (params[i].kind == Kind::Positional ||
                                          params[i].kind == Kind::KeywordOnly)) {
                index = i;
                break;
            }
        }
        if (index == params.size()) {
            if (f.var_keyword < 0)
                throw py::type_error(f.name + "() got an unexpected keyword argument '" + key +
                                     "'");
            extra_kw[item.first] = item.second;
            continue;
        }
        // The slot may have been filled by position already: for f(a), the call f(1, a=2) ends
        // here.
        if (values[index])
            throw py::type_error(f.name + "() got multiple values for keyword argument '" + key +
                                 "'");
        values[index] = py::reinterpret_borrow<py::object>(item.second);
    }

    for (std::size_t i = 0; i < params.size(); ++i) {
        const Param& p = params[i];
        if (p.kind != Kind::Positional || values[i]) continue;
        // The count reported covers positional arguments only, so f(a, b) called as f(b=1) says
        // "(0 given)".
        if (!p.default_value) raise_positional_count(f, n_args);
        // The stored default object itself is passed on each call, so a change made to a mutable
        // default is seen by later calls, as in Python.
        values[i] = p.default_value;
    }
    // A second pass, so that a missing positional argument is reported before a missing
    // keyword-only one.
    for (std::size_t i = 0; i < params.size(); ++i) {
        const Param& p = params[i];
        if (p.kind != Kind::KeywordOnly || values[i]) continue;
        if (!p.default_value)
            throw py::type_error(f.name + "() needs keyword-only argument " + p.name);
        values[i] = p.default_value;
    }

    for (std::size_t i = 0; i < params.size(); ++i) {
        const Param& p = params[i];
        if (p.check == Check::Any || !values[i]) continue;
        // A parameter whose default is None also accepts an explicit None, whatever its check.
        // Defaults have been filled in by now and go through the check as well.
        const bool none_ok = p.default_value && p.default_value.is_none();
        // The result replaces the argument, so the implementation sees what check_argument returns
        // and not necessarily the object that was passed.
        values[i] = check_argument(p.name, values[i], p.check, none_ok);
    }

    Args bound(params, std::move(values), std::move(extra_pos), std::move(extra_kw));
    return f.def.impl(bound);
}

py::object parameter_kind(const py::object& inspect, Kind kind) {
    py::object parameter = inspect.attr("Parameter");
    switch (kind) {
        case Kind::Positional: return parameter.attr("POSITIONAL_OR_KEYWORD");
        case Kind::KeywordOnly: return parameter.attr("KEYWORD_ONLY");
        case Kind::VarPositional: return parameter.attr("VAR_POSITIONAL");
        default: return parameter.attr("VAR_KEYWORD");
    }
}

// Copies the parameter table into the attributes that Python tools read. Binding does not use
// them: call_function works from the table alone, so changing __defaults__ from Python does not
// change a call.
void set_introspection(py::object& fn, const py::module_& m, const Function& f) {
    const auto& def = f.def;
    const std::string& name = f.name;

    py::module_ inspect = py::module_::import("inspect");
    py::list parameters;
    py::list positional_defaults;
    py::dict keyword_defaults;
    py::dict annotations;
    for (const Param& p : def.params) {
        py::dict options;
        // Left out when there is no default, so that inspect marks the parameter as required; a
        // None default is a real default and is passed on.
        if (p.default_value) options["default"] = p.default_value;
        if (!p.annotation.empty()) {
            options["annotation"] = p.annotation;
            annotations[py::str(p.name)] = p.annotation;
        }
        parameters.append(inspect.attr("Parameter")(p.name, parameter_kind(inspect, p.kind), **options));
        // Python matches __defaults__ to the last positional parameters, which works because
        // defaults may not be followed by a required positional parameter.
        if (p.default_value && p.kind == Kind::Positional) positional_defaults.append(p.default_value);
        if (p.default_value && p.kind == Kind::KeywordOnly) keyword_defaults[py::str(p.name)] = p.default_value;
    }
    py::dict signature_options;
    if (!def.return_annotation.empty()) {
        signature_options["return_annotation"] = def.return_annotation;
        annotations["return"] = def.return_annotation;
    }

    // Signature refuses duplicate names, kinds in the wrong order and a required positional
    // parameter after one with a default. A bad table therefore fails when the function is made,
    // and call_function can rely on the order.
    fn.attr("__signature__") = inspect.attr("Signature")(parameters, **signature_options);
    fn.attr("__name__") = name;
    fn.attr("__qualname__") = def.qualname;
    fn.attr("__module__") = m.attr("__name__");
    fn.attr("__doc__") = def.doc.empty() ? py::none() : py::object(py::str(def.doc));
    fn.attr("__defaults__") = positional_defaults.empty() ? py::object(py::none())
                                                          : py::object(py::tuple(positional_defaults));
    fn.attr("__kwdefaults__") = keyword_defaults.empty() ? py::object(py::none())
                                                         : py::object(keyword_defaults);
    fn.attr("__annotations__") = annotations;
}

}  // namespace

Args::Args(const std::vector<Param>& params, std::vector<py::object> values, py::tuple extra_pos,
           py::dict extra_kw)
    : params_(params), values_(std::move(values)), extra_pos_(std::move(extra_pos)),
      extra_kw_(std::move(extra_kw)) {}

// Throws std::out_of_range for an index beyond the table.
const py::object& Args::operator[](std::size_t index) const { return values_.at(index); }

// Searches the table by name, so a misspelt name shows up as an exception when the line runs. For
// a collecting parameter the slot found is null, since surplus arguments are kept in extra_pos_
// and extra_kw_.
const py::object& Args::operator[](std::string_view name) const {
    for (std::size_t i = 0; i < params_.size(); ++i)
        if (params_[i].name == name) return values_[i];
    throw std::out_of_range("no parameter named " + std::string(name));
}

// A null default marks the parameter as required. To make None the default, pass py::none() to the
// overload that takes one.
Param arg(const char* name, Check check, const char* annotation) {
    return Param{name, Kind::Positional, py::object(), check, annotation};
}
Param arg(const char* name, py::object default_value, Check check, const char* annotation) {
    return Param{name, Kind::Positional, std::move(default_value), check, annotation};
}
// Keyword-only, so it adds nothing to n_positional and can never be filled by position.
Param kwarg(const char* name, Check check, const char* annotation) {
    return Param{name, Kind::KeywordOnly, py::object(), check, annotation};
}
Param kwarg(const char* name, py::object default_value, Check check, const char* annotation) {
    return Param{name, Kind::KeywordOnly, std::move(default_value), check, annotation};
}
Param varargs(const char* name) { return Param{name, Kind::VarPositional, py::object(), Check::Any, ""}; }
Param varkw(const char* name) { return Param{name, Kind::VarKeyword, py::object(), Check::Any, ""}; }

// Registers the type behind every function made here. Its dynamic attributes are needed because
// set_introspection assigns __signature__, __name__ and others on each instance.
void register_function_type(py::module_& m) {
    auto type = py::class_<Function, std::shared_ptr<Function>>(m, "_function", py::module_local(),
                                                                py::dynamic_attr());
    type
        .def("__call__",
             [](const Function& f, const py::args& args, const py::kwargs& kwargs) {
                 return call_function(f, args, kwargs);
             })
        .def("__get__",
             [](py::object self, py::object instance, py::object /*owner*/) -> py::object {
                 // Looked up on a class, the function comes back as it is; looked up on an
                 // instance, it becomes a bound method that passes the instance first. A method's
                 // table therefore needs a leading parameter for the instance.
                 if (instance.is_none()) return self;
                 return py::module_::import("types").attr("MethodType")(self, instance);
             },
             py::arg("instance"), py::arg("owner") = py::none())
        .def("__repr__",
             [](const Function& f) { return "<function " + f.def.qualname + ">"; })
        // Functions are shared, never copied; pickle finds them by name.
        .def("__copy__", [](py::object self) { return self; })
        .def("__deepcopy__", [](py::object self, py::object) { return self; })
        .def("__reduce__", [](const Function& f) { return f.def.qualname; });
    // The type lives as long as the interpreter (pybind11 forgets a type once it is
    // freed), but it is not part of the module's namespace.
    type.inc_ref();
    py::delattr(m, "_function");
}

py::object make_function(const py::module_& m, FunctionDef def) {
    auto f = std::make_shared<Function>();
    for (std::size_t i = 0; i < def.params.size(); ++i) {
        switch (def.params[i].kind) {
            case Kind::Positional: ++f->n_positional; break;
            case Kind::VarPositional: f->var_positional = static_cast<int>(i); break;
            case Kind::VarKeyword: f->var_keyword = static_cast<int>(i); break;
            default: break;
        }
    }
    const auto dot = def.qualname.rfind('.');
    // "Model.fit" gives "fit" for error messages, and a name without a dot is used whole.
    f->name = dot == std::string::npos ? def.qualname : def.qualname.substr(dot + 1);
    // The table is moved only now, after the counts and the name have been read from it; def must
    // not be used below this line.
    f->def = std::move(def);
    // The Python object shares ownership of f, so the table lives as long as the function does.
    py::object fn = py::cast(f);
    set_introspection(fn, m, *f);
    return fn;
}

py::object def(py::module_& m, const char* name, std::vector<Param> params, Impl impl,
               const char* doc, const char* return_annotation) {
    py::object fn = make_function(
        m, FunctionDef{name, std::move(params), std::move(impl), doc, return_annotation});
    // The name serves as qualified name and module attribute alike, which is what lets pickle find
    // the function again. An existing attribute of that name is replaced.
    m.attr(name) = fn;
    return fn;
}

// Builds an ordinary Python class by calling type() with a namespace of attributes and methods, so
// its instances and subclasses behave like those of a class written in Python.
py::object make_class(py::module_& m, const char* name, const char* doc,
                      std::vector<MethodDef> methods, py::dict attributes) {
    // Moving the handle does not copy the dict: a caller that still holds it will see the entries
    // added below.
    py::dict ns = std::move(attributes);
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = name;
    ns["__doc__"] = doc;
    for (auto& method : methods) {
        // Methods are stored after the attributes, so a method replaces an attribute of the same
        // name. The qualified name, such as "Model.fit", gives pickle the path from the module
        // through the class.
        ns[method.name] = make_function(
            m, FunctionDef{std::string(name) + "." + method.name, std::move(method.params),
                           std::move(method.impl), method.doc, ""});
    }
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    py::object cls = type(name, py::make_tuple(py::reinterpret_borrow<py::object>(
                                    reinterpret_cast<PyObject*>(&PyBaseObject_Type))),
                          ns);
    m.attr(name) = cls;
    return cls;
}

}  // namespace tulvek::common
