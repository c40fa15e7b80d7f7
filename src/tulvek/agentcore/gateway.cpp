// The one door to the language models: `ask_inner` folds the system message and the
// dataset description into one role text and hands the call to the OpenAI or the
// Gemini path, chosen by the model identifier. Also the result type `LLMResult`.
#include "agentcore.hpp"
#include "common.hpp"

namespace tulvek::agentcore {

namespace cm = tulvek::common;

namespace {

py::object combine_role(const cm::Args& a) {
    // Nothing is put between the two texts, so a separator has to be part of one of them: "Be
    // brief." and "[DATA CONTEXT]\ncells" give "Be brief.[DATA CONTEXT]\ncells". Only the outer
    // ends are trimmed.
    return (a["system_message"] + a["data_context"]).attr("strip")();
}

py::object build_prompt(const cm::Args& a) {
    py::object prompt = py::str("");
    // The blank line belongs to the role part, so a question without a role starts the prompt
    // directly: role " A " and question " B? " give "A\n\nB?", an empty role gives just "B?".
    if (cm::truthy(a["role"])) prompt = a["role"].attr("strip")() + py::str("\n\n");
    return prompt + a["user_query"].attr("strip")();
}

// Bare base64 stays as given (trimmed); a data URL gives its payload, since every
// image of a request is declared with one MIME type anyway.
py::object normalize_images(const cm::Args& a) {
    py::object images = a["images_base64"];
    // None and an empty list are treated alike.
    if (!cm::truthy(images)) return py::none();
    py::list out;
    for (auto item : images) {
        if (!cm::truthy(item)) continue;
        py::object text = py::str(item).attr("strip")();
        // Both marks are required before cutting, and the split stops at the first "base64,":
        // "data:image/png;base64,AAAA" becomes "AAAA". A data URL without that marker is passed on
        // whole.
        if (cm::truthy(text.attr("startswith")("data:")) && cm::truthy(text.attr("__contains__")("base64,")))
            text = text.attr("split")("base64,", 1)[py::int_(1)];
        out.append(text);
    }
    // An empty list is turned into None, so callers need only one test for "no images".
    if (out.empty()) return py::none();
    return std::move(out);
}

py::object normalize_text_parts(const cm::Args& a) {
    py::object parts = a["text_parts"];
    if (parts.is_none()) return py::none();
    // A text is itself iterable, so without this case "Gene" would go out as four parts of one
    // letter each. The text is kept untrimmed, even when empty; ask_gemini drops blank parts
    // later.
    if (PyUnicode_Check(parts.ptr())) {
        py::list single;
        single.append(parts);
        return std::move(single);
    }
    py::list out;
    for (auto item : parts)
        if (!item.is_none()) out.append(py::str(item));
    // Reached with nothing when the list was empty or held only None; an empty text is an item and
    // keeps the list alive.
    if (out.empty()) return py::none();
    return std::move(out);
}

py::object ask_inner(const cm::Args& a) {
    py::object self = a["self"];
    // The label is added even when there is no data context, so with both texts empty the role is
    // still "[DATA CONTEXT]" after trimming. The helpers are looked up on self, so an override in
    // a Python subclass takes effect here.
    py::object role = self.attr("_combine_role")(
        a["system_message"], py::str("[DATA CONTEXT]\n") + a["data_context"].attr("strip")());
    // Converted to text first, so that startswith works even if the attribute holds some other
    // kind of object.
    py::object model = py::str(self.attr("model_name"));
    // The test is case-sensitive and looks only at the start: "gemini-x" goes to the Gemini path,
    // while "Gemini-x" or "models/gemini-x" goes to the OpenAI path.
    if (cm::truthy(model.attr("startswith")("gemini"))) {
        // Here the system message and the data context travel only inside the role text, so
        // whatever _combine_role leaves out does not reach this path.
        return self.attr("_ask_gemini")(
            a["user_query"], role, py::arg("schema") = a["schema"],
            py::arg("images_base64") = a["images_base64"],
            py::arg("extra_text_parts") = a["extra_text_parts"], py::arg("image_mime") = a["image_mime"]);
    }
    // The OpenAI path lays the system message and the data context out as sections of
    // their own, so it gets them as given besides the role text.
    return self.attr("_ask_gpt")(
        a["user_query"], role, py::arg("schema") = a["schema"],
        py::arg("images_base64") = a["images_base64"],
        py::arg("extra_text_parts") = a["extra_text_parts"],
        py::arg("system_message") = a["system_message"], py::arg("data_context") = a["data_context"],
        py::arg("image_mime") = a["image_mime"]);
}

}  // namespace

void gateway_methods(MethodList& out) {
    using cm::arg;
    using cm::Check;
    using cm::kwarg;
    // Each entry appended below ties a Python name to its parameters, its C++ function and its
    // docstring. The functions read their arguments by name, as in a["role"], so renaming a
    // parameter here means renaming it in the function body too.
    setup_methods(out);
    out.push_back({"_combine_role",
                   {arg("self"), arg("system_message", py::str(""), Check::Str, "str"),
                    arg("data_context", py::str(""), Check::Str, "str")},
                   combine_role,
                   "The system message directly followed by the data context, trimmed."});
    out.push_back({"_build_prompt",
                   {arg("self"), arg("user_query", Check::Str, "str"),
                    arg("role", py::str(""), Check::Str, "str")},
                   build_prompt,
                   "The trimmed role, a blank line and the trimmed question (the role part only "
                   "when\nthe role is not empty)."});
    out.push_back({"_normalize_images", {arg("self"), arg("images_base64")}, normalize_images,
                   "Base64 image texts, trimmed, data URLs cut to their payload; empty items "
                   "dropped.\nNone when nothing remains."});
    out.push_back({"_normalize_text_parts", {arg("self"), arg("text_parts")}, normalize_text_parts,
                   "Extra text parts as a list of texts (None items dropped), or None."});
    // ask_inner finds _ask_gpt and _ask_gemini by name on self when it is called, so these groups
    // must supply those names, but their place before ask_inner in the list does not matter to the
    // call.
    openai_methods(out);
    gemini_methods(out);
    out.push_back(
        {"ask_inner",
         {arg("self"), arg("user_query", Check::Str, "str"),
          kwarg("schema", py::none(), Check::Dict, "Optional[dict]"),
          kwarg("system_message", py::str(""), Check::Str, "str"),
          kwarg("data_context", py::str(""), Check::Str, "str"),
          kwarg("images_base64", py::none(), Check::Any, "Optional[List[str]]"),
          kwarg("extra_text_parts", py::none(), Check::Any, "Optional[Union[str, List[str]]]"),
          kwarg("image_mime", py::str("image/png"), Check::Str, "str")},
         ask_inner,
         "Ask the agent's language model one question.\n\n"
         "Parameters\n----------\nuser_query : str\n    The question or fully formatted prompt.\n"
         "schema : dict, optional\n    JSON schema for a structured answer; None asks for free "
         "text.\nsystem_message : str\n    Instructions placed before the dataset description.\n"
         "data_context : str\n    The dataset description, sent after a \"[DATA CONTEXT]\" "
         "label.\nimages_base64 : list of str, optional\n    Images as base64 text or data URLs.\n"
         "extra_text_parts : str or list, optional\n    Further text blocks sent after the "
         "question.\nimage_mime : str\n    MIME type declared for every image.\n\n"
         "Returns\n-------\nLLMResult\n    The answer, its token usage and the provider's "
         "response.\n\n"
         "Models whose identifier begins with \"gemini\" are asked through Google's client,\n"
         "all others through OpenAI's Responses API. Provider errors propagate."});
    json_call_methods(out);
}

void init_llm_result(py::module_& m) {
    // The order of the fields is a contract with make_llm_result, which passes all five by
    // position. content and usage are given an empty handle instead of a default value, and a
    // Python dataclass needs such fields ahead of those with defaults.
    cm::make_dataclass(
        m, "LLMResult",
        "The result of one language-model call.\n\n"
        "content: the answer text, or the parsed JSON value of a structured call.\n"
        "usage: token counts {\"input_tokens\", \"output_tokens\", \"total_tokens\"}.\n"
        "raw: the provider's response object (a structured call keeps its attempt count).\n"
        "provider: \"openai\" or \"gemini\".\nmodel: the model identifier used.",
        {{"content", "Any", py::object()},
         {"usage", "Dict[str, int]", py::object()},
         {"raw", "Any", py::none()},
         {"provider", "str", py::str("")},
         {"model", "str", py::str("")}});
}

py::object make_llm_result(py::handle content, py::handle usage, py::handle raw,
                           const char* provider, py::handle model) {
    // Positional, in the field order of init_llm_result: swapping two fields there without
    // changing this call would silently store values under the wrong names.
    return module_attr("LLMResult")(content, usage, raw, provider, model);
}

}  // namespace tulvek::agentcore
