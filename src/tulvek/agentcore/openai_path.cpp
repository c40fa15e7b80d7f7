// The OpenAI path: one user message of the Responses API holding one input text and
// the images as data URLs. A schema is never sent; it only asks for the answer to be
// parsed as JSON.
#include <string>

#include "agentcore.hpp"
#include "common.hpp"

namespace tulvek::agentcore {

namespace cm = tulvek::common;

namespace {

// The order matters: usage_dict pairs slot 0 with input, 1 with output and 2 with total, so
// reordering this array would file counts under the wrong names.
const char* const kUsageKeys[] = {"input_tokens", "output_tokens", "total_tokens"};

py::dict usage_dict(py::handle input, py::handle output, py::handle total) {
    py::dict usage;
    usage[kUsageKeys[0]] = input;
    usage[kUsageKeys[1]] = output;
    usage[kUsageKeys[2]] = total;
    return usage;
}

// Reduces a usage report, either a dict or an object with attributes, to three integers. The two
// shapes treat a zero differently: with input_tokens 0 and prompt_tokens 12, a dict gives 12 and
// an object gives 0.
py::object norm_usage_openai(const cm::Args& a) {
    py::object usage = a["usage_obj"];
    // A response without a usage report still yields all three keys, so callers can add up tokens
    // without testing for None.
    if (usage.is_none()) return usage_dict(py::int_(0), py::int_(0), py::int_(0));
    py::object input, output, total;
    if (PyDict_Check(usage.ptr())) {
        // A count of 0 counts as missing here, so the older key names are tried next.
        auto first = [&](const char* key, const char* fallback) -> py::object {
            py::object value = usage.attr("get")(key);
            if (!cm::truthy(value)) value = usage.attr("get")(fallback);
            return cm::truthy(value) ? value : py::object(py::int_(0));
        };
        // For {"prompt_tokens": 12, "completion_tokens": 5} the newer names find nothing, so input
        // becomes 12, output 5, and the missing total is later filled in as 17.
        input = py::int_(first("input_tokens", "prompt_tokens"));
        output = py::int_(first("output_tokens", "completion_tokens"));
        total = usage.attr("get")("total_tokens");
    } else {
        // On an object the older name is consulted only when the newer is absent.
        auto read = [&](const char* name, const char* fallback) -> py::object {
            py::object value = py::int_(0);
            if (cm::has_attr(usage, name)) value = usage.attr(name);
            else if (cm::has_attr(usage, fallback)) value = usage.attr(fallback);
            return cm::truthy(value) ? value : py::object(py::int_(0));
        };
        input = py::int_(read("input_tokens", "prompt_tokens"));
        output = py::int_(read("output_tokens", "completion_tokens"));
        total = cm::has_attr(usage, "total_tokens") ? usage.attr("total_tokens") : py::object(py::none());
    }
    // A total that is None or 0 is replaced by the sum; a non-zero total is kept as reported, even
    // when it differs from input plus output.
    if (!cm::truthy(total)) total = input + output;
    return usage_dict(input, output, py::int_(total));
}

// Builds the single text block from labelled sections in a fixed order, separated by blank lines.
// A system message "Be brief. ", no role and the query " Hi " give "Be brief.\n\n[USER]\nHi".
py::str input_text(const cm::Args& a) {
    py::list parts;
    parts.append(a["system_message"].attr("strip")());
    if (cm::truthy(a["data_context"]))
        parts.append(py::str("[DATA CONTEXT]\n") + a["data_context"].attr("strip")());
    if (cm::truthy(a["role"])) parts.append(py::str("[ROLE]\n") + a["role"].attr("strip")());
    parts.append(py::str("[USER]\n") + a["user_query"].attr("strip")());
    py::object extra = a["extra_text_parts"];
    if (cm::truthy(extra)) {
        // A plain string is one part. Iterating it like a list would add each character as a
        // section of its own.
        if (PyUnicode_Check(extra.ptr())) parts.append(extra);
        else for (auto item : extra) parts.append(py::str(item));
    }
    // Drops parts that ended up empty, such as a blank system message, so the join leaves no stray
    // blank lines. The [USER] part survives even for an empty query because its label is text.
    py::list kept;
    for (auto part : parts)
        if (cm::truthy(part)) kept.append(part);
    return py::str("\n\n").attr("join")(kept);
}

// Sends one request and wraps the answer with its normalized usage, the raw response and the model
// name. Errors from the client call are not caught here and reach the caller.
py::object ask_gpt(const cm::Args& a) {
    py::object self = a["self"];
    py::list content;
    py::dict text_item;
    text_item["type"] = "input_text";
    // What goes out must be valid UTF-8: a lone surrogate (from the data, or from the
    // model's own earlier answer sent back for repair) becomes U+FFFD.
    text_item["text"] = cm::shown_str(input_text(a));
    content.append(text_item);
    py::object images = a["images_base64"];
    if (cm::truthy(images)) {
        // With the image_mime default this is "data:image/png;base64,", and each image's base64
        // text is appended to it. One MIME type covers all images of a call.
        const py::str prefix = py::str("data:") + a["image_mime"] + py::str(";base64,");
        for (auto image : images) {
            if (!cm::truthy(image)) continue;
            py::dict item;
            item["type"] = "input_image";
            item["image_url"] = cm::shown_str(prefix + py::str(image));
            content.append(item);
        }
    }
    py::dict message;
    message["role"] = "user";
    message["content"] = content;

    py::str model = py::str(self.attr("model_name"));
    py::list input;
    input.append(message);
    py::object response = self.attr("client").attr("responses").attr("create")(
        py::arg("model") = model, py::arg("input") = input);

    py::object answer = cm::getattr_or(response, "output_text", py::none());
    // A missing or None output_text becomes an empty string, so the strip below has a string to
    // work on.
    if (!cm::truthy(answer)) answer = py::str("");
    answer = answer.attr("strip")();
    // Going through self rather than calling the C++ function directly lets an override on the
    // Python object take effect.
    py::object usage = self.attr("_norm_usage_openai")(cm::getattr_or(response, "usage", py::none()));

    py::object result = answer;
    // The test is for None, not for truth, so an empty schema dict also asks for JSON parsing.
    if (!a["schema"].is_none()) {
        try {
            result = cm::json_loads(answer);
        } catch (py::error_already_set& error) {
            py::object decode_error = py::module_::import("json").attr("JSONDecodeError");
            // Only a JSON syntax error is turned into the RuntimeError below; anything else passes
            // on unchanged.
            if (!error.matches(decode_error)) throw;
            py::object message = py::str("GPT did not return valid JSON.\nerror=") +
                                 py::str(error.value()) + py::str("\nfirst500=") +
                                 cm::shown_str(answer[py::slice(0, 500, 1)]);
            // The exception is created as an instance first because a cause can be attached only
            // to an instance, not to the class.
            py::object failure = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(message);
            // PyException_SetCause steals a reference, hence the inc_ref; without it the decode
            // error would be released once too often.
            PyException_SetCause(failure.ptr(), error.value().inc_ref().ptr());
            PyErr_SetObject(PyExc_RuntimeError, failure.ptr());
            // The error_already_set constructor picks up the pending Python error, so
            // PyErr_SetObject has to come first.
            throw py::error_already_set();
        }
    }
    return make_llm_result(result, usage, response, "openai", model);
}

}  // namespace

// The argument names listed here are the keys the functions read through a["..."], so a rename has
// to be made in both places.
void openai_methods(MethodList& out) {
    using cm::arg;
    using cm::Check;
    using cm::kwarg;
    out.push_back({"_norm_usage_openai", {arg("self"), arg("usage_obj")}, norm_usage_openai,
                   "Token counts of an OpenAI usage report (object or dict) as\n"
                   "{\"input_tokens\", \"output_tokens\", \"total_tokens\"}; zeros when absent."});
    out.push_back(
        {"_ask_gpt",
         {arg("self"), arg("user_query", Check::Str, "str"), arg("role", py::str(""), Check::Str, "str"),
          arg("schema", py::none(), Check::Dict, "Optional[dict]"),
          kwarg("images_base64", py::none(), Check::Any, "Optional[List[str]]"),
          kwarg("extra_text_parts", py::none(), Check::Any, "Optional[Union[str, List[str]]]"),
          kwarg("system_message", py::str(""), Check::Str, "str"),
          kwarg("data_context", py::str(""), Check::Str, "str"),
          kwarg("image_mime", py::str("image/png"), Check::Str, "str")},
         ask_gpt,
         "Ask through OpenAI's Responses API: one input text in sections (system message,\n"
         "[DATA CONTEXT], [ROLE], [USER], extra parts) and one data-URL image per picture.\n"
         "With a schema the answer is parsed as JSON (RuntimeError when it is not JSON)."});
}

}  // namespace tulvek::agentcore
