// The Gemini path: one generate-content request whose contents are the prompt text,
// the extra text parts and one bytes part per image. A failed request prints what
// helps to diagnose it (with the key masked) and re-raises the client's exception.
#include <initializer_list>

#include "agentcore.hpp"
#include "common.hpp"

namespace tulvek::agentcore {

namespace cm = tulvek::common;

namespace {

// The first of `names` that `metadata` holds with a value other than None, as int.
// A count of 0 is a value; only None and absence move on to the next name.
py::object usage_count(py::handle metadata, std::initializer_list<const char*> names,
                       py::object fallback) {
    if (metadata.is_none()) return fallback;
    // Decided once for all names: a dict is read by key, any other object by attribute. Both ways
    // give None for an absent name, so the loop needs a single test.
    const bool mapping = PyDict_Check(metadata.ptr());
    for (const char* name : names) {
        py::object value = mapping ? metadata.attr("get")(name) : cm::getattr_or(metadata, name, py::none());
        // With prompt_token_count 0 and input_token_count 7 the answer is 0, as the earlier name
        // has a value.
        if (!value.is_none()) return py::int_(value);
    }
    return fallback;
}

py::object norm_usage_gemini(const cm::Args& a) {
    py::object response = a["resp"];
    py::object metadata = py::none();
    for (const char* name : {"usage_metadata", "usageMetadata"}) {
        py::object value = cm::getattr_or(response, name, py::none());
        // An empty metadata value does not count as found, so the second spelling still gets its
        // turn.
        if (cm::truthy(value)) {
            metadata = value;
            break;
        }
    }
    // Attribute lookup does not see the keys of a dict response, so those are read here. The
    // result may still be None, which usage_count answers with its fallback.
    if (metadata.is_none() && PyDict_Check(response.ptr())) {
        metadata = response.attr("get")("usage_metadata");
        if (!cm::truthy(metadata)) metadata = response.attr("get")("usageMetadata");
    }
    py::object input = usage_count(metadata, {"prompt_token_count", "promptTokenCount",
                                              "input_token_count", "inputTokenCount"}, py::int_(0));
    py::object output = usage_count(metadata, {"candidates_token_count", "candidatesTokenCount",
                                               "output_token_count", "outputTokenCount"}, py::int_(0));
    // The service's own total wins even where it differs from the sum; the sum is used only when
    // no total is given, so 12 in and 5 out then give 17.
    py::object total = usage_count(metadata, {"total_token_count", "totalTokenCount"}, input + output);
    py::dict usage;
    // The insertion order matters: done_text prints the last value of this mapping as the token
    // count, so total_tokens has to stay last.
    usage["input_tokens"] = py::int_(input);
    usage["output_tokens"] = py::int_(output);
    usage["total_tokens"] = py::int_(total);
    return std::move(usage);
}

void print_diagnostics(const py::object& self, const py::object& failure, const py::object& schema,
                       const py::object& response) {
    // Fetched once for both texts below: the traceback repeats the exception's message, so masking
    // the message alone would leave the key readable in the traceback.
    const std::vector<py::object> keys = agent_keys(self);
    cm::print(py::str("❌ _ask_gemini error: ") + py::str(py::type::handle_of(failure).attr("__name__")) +
              py::str(" ") + mask_secrets(py::str(failure), keys));
    py::object lines = py::module_::import("traceback").attr("format_exception")(failure);
    py::object stderr_ = py::module_::import("sys").attr("stderr");
    // The pieces are joined before masking, so that the whole traceback is searched as one text.
    stderr_.attr("write")(cm::shown_str(mask_secrets(py::str("").attr("join")(lines), keys)));
    stderr_.attr("flush")();
    cm::print("---- schema keys ----");
    // Only the top-level names are printed, not the schema itself; a call without a schema leaves
    // the heading with nothing under it.
    if (PyDict_Check(schema.ptr())) cm::print(py::list(schema.attr("keys")()));
    cm::print("---- resp.text (if any) ----");
    // Still None when the failure came before the service answered, for example from
    // generate_content itself.
    if (response.is_none()) return;
    cm::run_guarded(
        [&] {
            // Reading the text can raise too; the guard keeps such a second failure from replacing
            // the one being reported.
            py::object text = response.attr("text");
            // At most the first 500 characters, to keep a long answer from flooding the output.
            if (!text.is_none()) cm::print(text[py::slice(0, 500, 1)]);
        },
        cm::ignore_failure);
}

py::object ask_gemini(const cm::Args& a) {
    py::object self = a["self"];
    py::object schema = a["schema"];
    py::object image_mime = a["image_mime"];
    py::object types = module_attr("types");

    // Texts go out as valid UTF-8: a lone surrogate (from the data, or from the model's
    // own earlier answer sent back for repair) becomes U+FFFD.
    py::list contents;
    // The prompt comes first, then the extra texts, then the images; the request keeps the order
    // in which they are appended.
    contents.append(cm::shown_str(self.attr("_build_prompt")(a["user_query"], a["role"])));
    py::object texts = self.attr("_normalize_text_parts")(a["extra_text_parts"]);
    py::object images = self.attr("_normalize_images")(a["images_base64"]);
    if (!texts.is_none()) {
        // The normalizer drops only None, so empty and blank texts are filtered out here.
        for (auto text : texts)
            if (cm::truthy(text) && cm::truthy(py::str(text).attr("strip")())) contents.append(cm::shown_str(text));
    }
    if (!images.is_none()) {
        // The client's from_bytes takes raw bytes, so each image is decoded first. Text with
        // broken base64 padding raises here, outside the guarded block, and reaches the caller
        // without the diagnostics.
        py::object b64decode = py::module_::import("base64").attr("b64decode");
        py::object from_bytes = types.attr("Part").attr("from_bytes");
        for (auto image : images) {
            if (!cm::truthy(image)) continue;
            contents.append(from_bytes(py::arg("data") = b64decode(image),
                                       py::arg("mime_type") = image_mime));
        }
    }

    // Both are declared outside the guarded call: the failure handler needs the response to show
    // how far the request got, and the result has to outlive the lambda.
    py::object response = py::none();
    py::object result;
    cm::run_guarded(
        [&] {
            py::object config_type = types.attr("GenerateContentConfig");
            // Without a schema the config stays at the client's defaults. With one the service is
            // asked for JSON, but the answer is still handled as text from here on.
            py::object config = schema.is_none()
                                    ? config_type()
                                    : config_type(py::arg("response_mime_type") = "application/json",
                                                  py::arg("response_schema") = schema);
            py::str model = py::str(self.attr("model_name"));
            // Stored before its text and usage are read, so that a failure in those steps can
            // still show the answer that arrived.
            response = self.attr("client").attr("models").attr("generate_content")(
                py::arg("model") = model, py::arg("contents") = contents, py::arg("config") = config);
            // A response without text, or whose text is None, is represented by its str() form, so
            // the content is not None.
            py::object text = cm::getattr_or(response, "text", py::none());
            if (text.is_none()) text = py::str(response);
            py::object usage = self.attr("_norm_usage_gemini")(response);
            result = make_llm_result(text, usage, response, "gemini", model);
        },
        [&](const py::object& failure) {
            // Must come before the error is set again: the printing calls into Python, which
            // should not run with an exception pending.
            print_diagnostics(self, failure, schema, response);
            // The same exception object, with its traceback, goes on to the caller.
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(failure.ptr())), failure.ptr());
            // The constructor takes over the Python error that is currently set, so
            // PyErr_SetObject has to come directly before it.
            throw py::error_already_set();
        });
    // Filled whenever this line is reached, since the failure handler ends by throwing.
    return result;
}

}  // namespace

void gemini_methods(MethodList& out) {
    using cm::arg;
    using cm::Check;
    using cm::kwarg;
    out.push_back({"_norm_usage_gemini", {arg("self"), arg("resp")}, norm_usage_gemini,
                   "Token counts of a Gemini response's usage metadata as\n"
                   "{\"input_tokens\", \"output_tokens\", \"total_tokens\"}; zeros when absent."});
    // ask_inner passes user_query and role by position and the rest by keyword, so these two must
    // stay first after self, in this order.
    out.push_back(
        {"_ask_gemini",
         {arg("self"), arg("user_query", Check::Str, "str"), arg("role", py::str(""), Check::Str, "str"),
          arg("schema", py::none(), Check::Dict, "Optional[dict]"),
          kwarg("images_base64", py::none(), Check::Any, "Optional[List[str]]"),
          kwarg("extra_text_parts", py::none(), Check::Any, "Optional[Union[str, List[str]]]"),
          kwarg("image_mime", py::str("image/png"), Check::Str, "str")},
         ask_gemini,
         "Ask through Google's Gemini API: the role text and question as one prompt, then\n"
         "the extra text parts and one image part per picture. With a schema the service is\n"
         "asked for JSON; the answer text is returned unparsed."});
}

}  // namespace tulvek::agentcore
