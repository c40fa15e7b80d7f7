// Idioms shared by the catalogue sections: Literal aliases, the selector class,
// the module's embedded texts and schemas, and the parameters most tools share.
#include <string>

#include "common.hpp"
#include "plotkit.hpp"

namespace tulvek::plotkit {

namespace cm = tulvek::common;

// Subscripting Literal with a tuple is the same as listing its values: {"a", "b"} yields
// Literal["a", "b"].
void bind_literal(py::module_& m, const char* name, std::initializer_list<const char*> values) {
    py::tuple args(values.size());
    std::size_t i = 0;
    for (const char* value : values) args[i++] = py::str(value);
    m.attr(name) = py::module_::import("typing").attr("Literal")[args];
}

// Only the docstring varies between callers. The gene box tool reads attributes named obs_col and
// value from its filter, so these field names matter beyond this function.
void bind_obs_filter(py::module_& m, const char* doc) {
    cm::make_dataclass(m, "ObsFilter", doc, {{"obs_col", "str", py::object()},
                                             {"value", "Any", py::object()}});
}

// Takes a path relative to plotkit/resources/, as json_resource does; the directory is prefixed
// here and must not be passed in.
py::str text_resource(const char* file) {
    return cm::resource_text(std::string("plotkit/resources/") + file);
}

py::object json_resource(const char* file) {
    return cm::resource_json(std::string("plotkit/resources/") + file);
}

void bind_text(py::module_& m, const char* name, const char* file) {
    m.attr(name) = text_resource(file);
}

void bind_schema(py::module_& m, const char* name, const char* file) {
    m.attr(name) = json_resource(file);
}

cm::Param show_param() { return cm::kwarg("show", py::bool_(true), cm::Check::Bool, "bool"); }

// The default is None, and the caller picks the check because tools differ in how strictly they
// validate the argument up front.
cm::Param targets_param(cm::Check check) {
    return cm::kwarg("targets", py::none(), check, "Optional[Dict[str, Any]]");
}

}  // namespace tulvek::plotkit
