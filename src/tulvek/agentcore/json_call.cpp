// Every structured question goes through `_json_enforced_call`: the schema travels as
// JSON text inside the system message, the answer is cut out, cleaned, completed and
// validated, and a failed answer is sent back with the error for repair.
#include <string>

#include "agentcore.hpp"
#include "common.hpp"

namespace tulvek::agentcore {

namespace cm = tulvek::common;

namespace {

constexpr const char* kOutputContract =
    "\n\n=== OUTPUT CONTRACT (VERY IMPORTANT) ===\n"
    "You MUST return ONLY valid JSON.\n"
    "Do NOT include markdown, explanations, or extra keys.\n"
    "The JSON must conform EXACTLY to the provided JSON schema.\n"
    "If you cannot comply, internally fix your output and return only corrected JSON.\n"
    "=== END CONTRACT ===\n"
    "JSON_SCHEMA:\n";

const char* const kUsageKeys[] = {"input_tokens", "output_tokens", "total_tokens"};

// "<class name>: <message>" of the latest failure.
struct Failure {
    py::object name = py::str("RuntimeError");
    py::object message = py::str("no answer was received");

    void record(const py::object& exception) {
        name = py::type::handle_of(exception).attr("__name__");
        // Some messages cannot be built: jsonschema pretty-prints the failing part of
        // the answer, and an answer nested hundreds deep goes past the recursion limit.
        // A short note stands in, so the attempt still fails like any other.
        message = py::none();
        cm::run_guarded([&] { message = py::str(exception); }, [&](const py::object& error) {
            message = py::str("(the message could not be built: ") +
                      py::str(py::type::handle_of(error).attr("__name__")) + py::str(")");
        });
    }
    py::object text() const { return py::str(name) + py::str(": ") + message; }
};

// No schema of the agent nests more than a few levels, yet the parser takes answers
// over a thousand deep, and whatever then walks them (the copies of the records that
// keep them, their display) would go past the interpreter's recursion limit. An
// answer deeper than this fails its attempt like one that does not parse.
constexpr int kMaxAnswerDepth = 100;

// Whether a parsed answer holds lists or objects more than `levels` deep (the answer
// itself is the first level); stops looking one level past the limit.
bool nested_deeper_than(py::handle value, int levels) {
    const bool is_dict = PyDict_Check(value.ptr()), is_list = PyList_Check(value.ptr());
    if (!is_dict && !is_list) return false;
    if (levels == 0) return true;
    // The parser's own lists and dicts, walked before anything else sees them.
    if (is_dict) {
        for (auto item : py::reinterpret_borrow<py::dict>(value))
            if (nested_deeper_than(item.second, levels - 1)) return true;
        return false;
    }
    for (auto item : py::reinterpret_borrow<py::list>(value))
        if (nested_deeper_than(item, levels - 1)) return true;
    return false;
}

py::object retry_text(const Failure& failure, const py::object& previous) {
    return py::str("Your previous output did not conform to the schema.\n\n[VALIDATION_ERROR]\n") +
           failure.text() + py::str("\n\n[YOUR_PREVIOUS_OUTPUT]\n") + previous +
           py::str("\n\nNow regenerate ONLY the corrected JSON that conforms EXACTLY to the schema. "
                   "No markdown, no extra keys.");
}

// Runs one repair step; an ordinary exception is recorded instead of raised.
bool attempt(Failure& failure, const std::function<void()>& step) {
    return cm::run_guarded(step, [&](const py::object& error) { failure.record(error); });
}

py::object json_enforced_call(const cm::Args& a) {
    py::object self = a["self"];
    py::object schema = a["schema"];
    py::object data_context = a["data_context"];
    // A count beyond any C++ integer still means "retry until an answer passes";
    // below zero it means no attempt at all.
    const py::ssize_t max_retries = cm::index_value(a["max_retries"]);

    // Without a validator no answer could ever pass; refuse before spending tokens.
    py::object validate = module_attr("jsonschema_validate");
    if (validate.is_none())
        throw py::import_error("schema-validated answers need the jsonschema package");

    py::object base_system =
        a["system_message"] + py::str(kOutputContract) + cm::json_dumps(schema) + py::str("\n");
    py::object user_text = a["user_query"];
    py::dict usage;
    for (const char* key : kUsageKeys) usage[key] = py::int_(0);
    Failure failure;
    py::object previous = py::str("");
    if (max_retries < 0) failure.message = py::str("no attempt was made (max_retries < 0)");

    for (py::ssize_t number = 0; number <= max_retries; ++number) {
        py::object answer = self.attr("ask_inner")(
            user_text, py::arg("schema") = py::none(), py::arg("system_message") = base_system,
            py::arg("data_context") = data_context);
        py::object answer_usage = answer.attr("usage");
        for (const char* key : kUsageKeys)
            usage[key] = py::object(usage[key]) + py::int_(answer_usage.attr("get")(key, 0));

        py::object content = answer.attr("content");
        previous = content.is_none() ? py::object(py::str("")) : py::str(content).attr("strip")();
        py::object parsed;
        const bool decoded = attempt(failure, [&] {
            parsed = cm::json_loads(module_attr("_extract_json_object")(previous));
            if (nested_deeper_than(parsed, kMaxAnswerDepth))
                throw py::value_error("the answer is nested deeper than " + std::to_string(kMaxAnswerDepth) +
                                      " levels");
        });
        if (decoded && parsed.is_none()) {
            failure.name = py::str("ValueError");
            failure.message = py::str("the answer was the JSON literal null, not an object");
        } else if (decoded) {
            py::object filled;
            const bool valid = attempt(failure, [&] {
                py::object cleaned = module_attr("_drop_nones_keep_required")(parsed, schema);
                filled = module_attr("_ensure_required_defaults")(cleaned, schema);
                module_attr("jsonschema_validate")(py::arg("instance") = filled,
                                                   py::arg("schema") = schema);
            });
            if (valid) {
                py::dict raw;
                raw["attempts"] = py::int_(number + 1);
                return module_attr("LLMResult")(filled, usage, raw, answer.attr("provider"),
                                                answer.attr("model"));
            }
        }
        user_text = retry_text(failure, previous);
    }
    py::object message = py::str("Failed to produce schema-valid JSON after retries. Last error: ") +
                         failure.text() + py::str("\nLast output: ") +
                         cm::shown_str(previous[py::slice(0, 800, 1)]);
    PyErr_SetObject(PyExc_RuntimeError, message.ptr());
    throw py::error_already_set();
}

}  // namespace

void json_call_methods(MethodList& out) {
    using cm::arg;
    using cm::Check;
    using cm::kwarg;
    out.push_back(
        {"_json_enforced_call",
         {arg("self"), arg("user_query", Check::Str, "str"), kwarg("schema", Check::Dict, "dict"),
          kwarg("system_message", py::str(""), Check::Str, "str"),
          kwarg("data_context", py::str(""), Check::Str, "str"),
          kwarg("max_retries", py::int_(2), Check::Int, "int")},
         json_enforced_call,
         "Ask for a JSON object that validates against ``schema``.\n\n"
         "The schema is sent as JSON text inside the system message. Each answer is cut out\n"
         "of fences and prose, cleaned of nulls the schema does not require, completed with\n"
         "empty values for missing required keys and validated; a failed answer is sent\n"
         "back with the error, up to ``max_retries`` more times.\n\n"
         "Returns\n-------\nLLMResult\n    ``content`` the validated object, ``usage`` summed "
         "over all attempts, ``raw``\n    {\"attempts\": n}.\n\n"
         "Raises\n------\nRuntimeError\n    When no attempt produced a valid object. Errors of "
         "the model call itself\n    propagate at once."});
}

}  // namespace tulvek::agentcore
