// The planner: asks the model for one tool's arguments under the tool's JSON schema.
// A failure inside planning is printed (with the key masked) and gives None, so the
// flows decide what a missing plan means. Only a tool missing from the catalogue is
// reported as "not available"; a failed model call names its own error.
#include <string>

#include "agentcore.hpp"
#include "common.hpp"

namespace tulvek::agentcore {

namespace cm = tulvek::common;

namespace {

// Prints a one-line message and writes the full traceback to stderr. When the tool was not found,
// both the "not available" line and the general failure line appear. The exception text can
// contain an API key, so the message and the traceback each pass through mask_secrets before they
// are written.
void report_failure(const py::object& self, const py::object& tool, const py::object& failure,
                    bool tool_found) {
    const std::vector<py::object> keys = agent_keys(self);
    py::str kind = py::str(py::type::handle_of(failure).attr("__name__"));
    py::str message = mask_secrets(py::str(failure), keys);
    if (!tool_found)
        cm::print(py::str("Tool name ") + py::str(tool) + py::str(" not available. (") + kind +
                  py::str(": ") + message + py::str(")"));
    cm::print(py::str("❌ generate_parameters failed for tool=") + py::str(tool) + py::str(": ") +
              kind + py::str(": ") + message);
    py::object lines = py::module_::import("traceback").attr("format_exception")(failure);
    // The traceback is joined before masking, so the whole text is searched at once and not line
    // by line.
    py::module_::import("sys").attr("stderr").attr("write")(
        cm::shown_str(mask_secrets(py::str("").attr("join")(lines), keys)));
}

// Looks up the tool's schema and definition, has the model fill in the arguments through
// _json_enforced_call, and merges the caller's overrides into the answer. The work runs inside
// run_guarded; result stays None unless the last step is reached.
py::object generate_parameters(const cm::Args& a) {
    py::object self = a["self"];
    py::object tool = a["target_function_name"];
    py::object user_query = a["user_query"];
    py::object overrides = a["extra_overrides"];
    py::object extra_context = a["extra_context"];
    py::object data_context = self.attr("data_context");

    py::object result = py::none();
    // Both lambdas capture this by reference, so the failure handler sees how far the guarded body
    // got.
    bool tool_found = false;
    cm::run_guarded(
        [&] {
            // Both lookups come before tool_found is set, so a tool absent from either registry
            // counts as not available, while any later error does not.
            py::object schema = module_attr("FUNC_ARGS_SCHEMA_REGISTRY")[tool];
            py::object definition = module_attr("FUNCTION_DEF_REGISTRY")[tool];
            tool_found = true;
            py::object system_message = module_attr("FUNC_ARGS_FETCH_PROMPT").attr("format")(
                py::arg("function_definition") = definition);
            // A tool registered with a None schema is no exception: the message is printed and the
            // early return leaves the result None.
            if (schema.is_none()) {
                cm::print(py::str("❌ No schema for tool: ") + py::str(tool));
                return;
            }
            // The extra text goes into a new string for this call only; self.data_context keeps
            // its value. "PBMC" with " use T cells " gives "PBMC\n\nuse T cells\n".
            py::object context = data_context;
            if (cm::truthy(extra_context)) {
                py::object head = cm::truthy(data_context) ? data_context : py::str("");
                context = head + py::str("\n\n") + extra_context.attr("strip")() + py::str("\n");
            }
            const double start = clock_seconds();
            cm::print_inline(std::string(cm::kStep) + "Constructing parameters .. ");
            py::object answer = self.attr("_json_enforced_call")(
                user_query, py::arg("schema") = schema, py::arg("system_message") = system_message,
                py::arg("data_context") = context, py::arg("max_retries") = self.attr("max_retries"));
            print_done(clock_seconds() - start, answer.attr("usage"));
            py::object content = answer.attr("content");
            // The merge needs a dict on both sides; otherwise the model's content stays as it is.
            // The merged arguments are written back into the same answer object, so its usage
            // stays with them.
            if (PyDict_Check(overrides.ptr()) && PyDict_Check(content.ptr()))
                answer.attr("content") = module_attr("_deep_merge")(content, overrides);
            // Assigned last on purpose: if the call or the merge raises, the caller gets None and
            // not a half-finished plan.
            result = answer;
        },
        [&](const py::object& failure) { report_failure(self, tool, failure, tool_found); });
    return result;
}

}  // namespace

// Only the two context and override arguments have defaults, and None for either one skips its
// step in generate_parameters.
void planner_methods(MethodList& out) {
    using cm::arg;
    using cm::kwarg;
    out.push_back(
        {"generate_parameters",
         {arg("self"), arg("target_function_name"), arg("user_query"),
          kwarg("extra_overrides", py::none()), kwarg("extra_context", py::none())},
         generate_parameters,
         "Ask the model for a tool's arguments.\n\n"
         "The tool's description fills the planner prompt and its argument schema is\n"
         "enforced on the answer. ``extra_context`` is appended to the dataset description\n"
         "for this call; ``extra_overrides`` (a dict) is deep-merged over the answer, the\n"
         "overrides winning.\n\n"
         "Returns\n-------\nLLMResult or None\n    None when the tool has no schema or planning "
         "failed (the failure is printed)."});
}

}  // namespace tulvek::agentcore
