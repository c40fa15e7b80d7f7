// A JSON schema as prompt text: the whole schema as indented JSON when it is short
// enough, otherwise a compact outline of its required keys and property types.
#include <string>

#include "agentcore.hpp"
#include "common.hpp"

namespace tulvek::agentcore {

namespace cm = tulvek::common;

namespace {

// With 33 properties the outline lists the first 30 and closes with "(+3 more)". The docstring
// below repeats this number by hand, so change both together.
constexpr std::size_t kShownProperties = 30;

// The outline is deliberately not JSON: values appear in their display form.
py::str schema_outline(py::handle schema) {
    py::list lines;
    lines.append("{");
    lines.append("  \"type\": \"object\",");
    // The default covers only a missing key; a null or empty "required" is falsy and leaves the
    // line out.
    py::object required = schema.attr("get")("required", py::list());
    if (cm::truthy(required))
        lines.append(py::str("  \"required\": ") + py::str(required) + py::str(","));
    lines.append("  \"properties\": {");
    py::object properties = schema.attr("get")("properties");
    // A missing or non-dict "properties" becomes an empty dict, which keeps the unchecked cast in
    // the loop valid and the count at zero.
    if (!PyDict_Check(properties.ptr())) properties = py::dict();
    const std::size_t count = py::len(properties);
    std::size_t shown = 0;
    for (auto item : py::reinterpret_borrow<py::dict>(properties)) {
        // The old value is compared, so indexes 0 to 29 are written and the 31st item ends the
        // loop.
        if (shown++ == kShownProperties) break;
        // A property's schema may be a bare true or false, which has no "get".
        py::object type = PyDict_Check(item.second.ptr())
                              ? item.second.attr("get")("type", "any")
                              : py::object(py::str("any"));
        lines.append(py::str("    \"") + py::str(item.first) + py::str("\": {\"type\": ") +
                     py::str(type) + py::str("},"));
    }
    if (count > kShownProperties)
        lines.append("    \"...\": \"(+" + std::to_string(count - kShownProperties) + " more)\"");
    lines.append("  }");
    lines.append("}");
    return py::str("\n").attr("join")(lines);
}

py::object schema_dict_to_prompt_text(const cm::Args& a) {
    py::object schema = a["schema"];
    py::object pretty;
    // A schema that JSON cannot express is no error here: the failure is dropped and the outline
    // is used.
    const bool serialised = cm::run_guarded([&] { pretty = cm::json_dumps(schema, 2); },
                                            cm::ignore_failure);
    // The flag is tested first because pretty is unset after a failure. A text of exactly max_len
    // characters is still returned whole.
    if (serialised && static_cast<py::ssize_t>(py::len(pretty)) <= cm::index_value(a["max_len"])) return pretty;
    // The outline is not measured against max_len; only the property cap limits it.
    return schema_outline(schema);
}

}  // namespace

void init_schema_rendering(py::module_& m) {
    cm::def(m, "schema_dict_to_prompt_text",
            {cm::arg("schema", cm::Check::Any, "Dict[str, Any]"),
             cm::kwarg("max_len", py::int_(2000), cm::Check::Int, "int")},
            schema_dict_to_prompt_text,
            "A JSON schema as text for a prompt.\n\n"
            "Parameters\n----------\nschema : dict\n    The JSON schema.\nmax_len : int\n"
            "    Longest indented JSON returned whole (default 2000 characters).\n\n"
            "Returns\n-------\nstr\n    The schema as JSON indented by two spaces when it fits, "
            "otherwise an outline\n    naming the required keys and the types of the first 30 "
            "properties.",
            "str");
}

}  // namespace tulvek::agentcore
