// Configuration classes are genuine dataclasses, made with the interpreter's
// `dataclasses.make_dataclass`, so `fields`, `asdict`, `replace` and repr work.
#include "common.hpp"

namespace tulvek::common {

py::object make_dataclass(py::module_& m, const char* name, const char* doc,
                          const std::vector<Field>& fields, py::dict attributes) {
    py::module_ dataclasses = py::module_::import("dataclasses");
    py::list spec;
    for (const Field& field : fields) {
        if (field.default_value) {
            spec.append(py::make_tuple(field.name, field.annotation,
                                       dataclasses.attr("field")(py::arg("default") = field.default_value)));
        } else {
            spec.append(py::make_tuple(field.name, field.annotation));
        }
    }
    attributes["__doc__"] = doc;
    // Text annotations are resolved against the defining module while the class is
    // processed, so the module must already be importable (see init_module).
    py::object cls = dataclasses.attr("make_dataclass")(name, spec, py::arg("namespace") = attributes,
                                                        py::arg("module") = m.attr("__name__"));
    m.attr(name) = cls;
    return cls;
}

py::list extra_instance_attributes(py::handle instance) {
    py::list extras;
    py::object state = getattr_or(instance, "__dict__", py::none());
    if (!PyDict_Check(state.ptr())) return extras;  // a slotted class holds fields only
    py::set field_names;
    for (py::handle field : import_attr("dataclasses", "fields")(instance)) field_names.add(field.attr("name"));
    for (auto item : py::reinterpret_borrow<py::dict>(state)) {
        if (field_names.contains(item.first)) continue;
        // Private names are the class's own business; a key that is no text is no attribute.
        if (!PyUnicode_Check(item.first.ptr()) || truthy(item.first.attr("startswith")("_"))) continue;
        extras.append(py::make_tuple(item.first, item.second));
    }
    return extras;
}

}  // namespace tulvek::common
