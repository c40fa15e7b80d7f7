// Explanations by the language model: of a tool result (its images, the tool, its
// arguments and the question) or of a general question. The answer is rendered in the
// notebook, where the display escapes it; the returned text and the Word document keep
// the model's raw text.
#include <chrono>
#include <cstdio>
#include <string>

#include "agentcore.hpp"
#include "common.hpp"

namespace tulvek::agentcore {

namespace cm = tulvek::common;

namespace {

// Gathers the images of a tool result, sends them with a filled-in prompt through ask_inner, and
// turns the answer into notebook output and a Word document. generate_and_display_explanation is
// the full path: it reads the stored images, calls explain_analysis_result, adds the tokens to the
// running total and returns a three-part tuple at each exit. explain_in_general_sense sends a
// question without images, and display_explanation shows a finished text without a model call.
// start_progress and finish_progress must bracket the call, as the first leaves its line open for
// the second to complete.
constexpr const char* kProgress = "Generating an explanation .. ";
constexpr const char* kNoContents = "Contents not available.";

using Clock = std::chrono::steady_clock;

// The payload's image texts: the text itself, the text items of a list or the text
// values of a dict (nothing nested is searched); anything else holds no image.
py::list collect_images(py::handle payload) {
    // Stays empty when nothing matches, which the caller reads as "no image". A dict with the
    // values "abc", None and ["x"] yields just "abc"; the order of the payload is kept.
    py::list images;
    if (PyUnicode_Check(payload.ptr())) {
        images.append(payload);
    } else if (PyList_Check(payload.ptr()) || PyDict_Check(payload.ptr())) {
        py::object items = PyDict_Check(payload.ptr()) ? payload.attr("values")()
                                                       : py::reinterpret_borrow<py::object>(payload);
        for (py::handle item : items)
            if (PyUnicode_Check(item.ptr())) images.append(item);
    }
    return images;
}

// Uses a steady clock, so a change of the system time cannot distort the elapsed seconds.
Clock::time_point start_progress() {
    const Clock::time_point started = Clock::now();
    cm::print_inline(std::string(cm::kStep) + kProgress);
    return started;
}

// "done (seconds, tokens)": the tokens are the usage's last entry, its total.
void finish_progress(Clock::time_point started, const py::object& answer) {
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    char elapsed[64];
    std::snprintf(elapsed, sizeof elapsed, "%.2f", seconds);
    // Relies on the usage mapping keeping its total as the last entry. Values 400, 56, 456 after
    // 1.234 seconds print "done (1.23, 456)"; an empty usage prints None in place of the count.
    py::list counts(answer.attr("usage").attr("values")());
    py::object total = counts.empty() ? py::object(py::none()) : py::object(counts[counts.size() - 1]);
    cm::print(py::str("done ({}, {})").format(py::str(elapsed), total));
}

// Looks the prompt up by name at call time and fills it with str.format. Braces inside the
// inserted values are left as they are, but a literal brace in the prompt must be doubled, and a
// placeholder without a value raises KeyError. The strip runs after filling, so it also trims
// blanks that a value brings to either end.
py::object fill(const char* prompt_name, py::dict values) {
    return module_attr(prompt_name).attr("format")(**values).attr("strip")();
}

py::object explain_analysis_result(const cm::Args& a) {
    py::object self = a["self"];
    py::list images = collect_images(a["result_data"]);
    // Returns before the progress line is printed, so a result without images leaves no unfinished
    // line and costs no tokens.
    if (images.empty()) return py::none();

    py::dict values;
    // Converting to text here lets None or a dict be passed to the prompt; a dict appears in its
    // Python text form.
    values["data_context"] = py::str(self.attr("data_context"));
    values["user_query"] = py::str(a["user_query"]);
    values["target_tool"] = py::str(a["target_tool"]);
    values["ai_args"] = py::str(a["ai_args"]);
    py::object prompt = fill("EXPLAIN_RESULT_PROMPT", values);

    const Clock::time_point started = start_progress();
    // The dataset description is already supplied to the prompt as a value, so data_context is
    // passed empty here. The None schema asks for free text instead of enforced JSON.
    py::object answer = self.attr("ask_inner")(
        prompt, py::arg("schema") = py::none(), py::arg("system_message") = "",
        py::arg("data_context") = "", py::arg("images_base64") = images,
        py::arg("extra_text_parts") = py::none(), py::arg("image_mime") = "image/png");
    finish_progress(started, answer);
    return answer;
}

py::object explain_in_general_sense(const cm::Args& a) {
    py::object self = a["self"];
    py::dict values;
    values["user_query"] = py::str(a["user_query"]);
    values["data_context"] = py::str(self.attr("data_context"));
    py::object prompt = fill("EXPLAIN_GENERAL_PROMPT", values);

    const Clock::time_point started = start_progress();
    // No images are passed, and the remaining settings of ask_inner keep their defaults.
    py::object answer = self.attr("ask_inner")(prompt, py::arg("schema") = py::none());
    finish_progress(started, answer);
    return answer;
}

// The Word document's download link, offered under the given file name.
void offer_document(const py::object& document, const py::object& file_name) {
    show_html(viewkit_attr("creat_download_link")(document, file_name));
    cm::print(" ");
}

py::object generate_and_display_explanation(const cm::Args& a) {
    py::object self = a["self"];
    const py::object& user_query = a["user_query"];
    const py::object& total_usage = a["total_usage"];
    const bool show = cm::truthy(a["show"]);
    // The early exits differ just in the total they report, which the caller must take over in
    // each case. Starting from 1000, a payload without images returns 1000, while an answer of 456
    // tokens with no content returns 1456.
    auto nothing = [&](const py::object& total) {
        return py::make_tuple(py::none(), py::none(), total);
    };

    py::object payload;
    // The guard covers a plot_result that has no `get`, such as None, and prints a message for it.
    // A dict that merely lacks img_base64 gives None and ends quietly below.
    const bool readable = cm::run_guarded(
        [&] { payload = a["plot_result"].attr("get")("img_base64"); },
        [](const py::object&) { cm::print(std::string(cm::kError) + kNoContents); });
    if (!readable || payload.is_none()) return nothing(total_usage);

    // Called through the Python attribute, so an override in a subclass takes effect. It returns
    // None when the payload holds no image text.
    py::object answer = self.attr("explain_analysis_result")(
        a["target_function_name"], a["ai_generated_args"], payload, user_query);
    if (answer.is_none()) return nothing(total_usage);

    py::object explanation = answer.attr("content");
    // Added before the content is tested, because an answer without text has still used tokens.
    py::object total = total_usage + py::object(answer.attr("usage")[py::str("total_tokens")]);
    if (explanation.is_none()) return nothing(total);

    if (show) viewkit_attr("render_brenx_explanation")(explanation);
    // Receives the original payload, not the filtered image list. It is built even when `show` is
    // false, since the caller gets the document back in the tuple.
    py::object document = viewkit_attr("create_doc_with_style")(explanation, payload, user_query);
    // The question is converted to text first, so the file name can be formed even when it is not
    // a str.
    if (show) offer_document(document, py::str(user_query) + py::str(".docx"));
    return py::make_tuple(explanation, document, total);
}

py::object display_explanation(const cm::Args& a) {
    const py::object& text = a["explanation_text"];
    const py::object& images = a["img_b64"];
    const py::object& title = a["title"];
    viewkit_attr("render_brenx_explanation")(text);
    // The text has already been rendered by now; without both an image and a title there is no
    // document and no download link.
    if (!images.is_none() && !title.is_none()) {
        py::object document = viewkit_attr("create_doc_with_style")(text, images, title);
        // Plain concatenation is enough for the name, because the argument table restricts title
        // to a str or None.
        offer_document(document, title + py::str(".docx"));
    }
    return py::none();
}

}  // namespace

// The names given here must also appear in kMethodOrder, which sets their place in the class; the
// order of these entries has no effect on it.
void explanation_methods(MethodList& out) {
    using cm::arg;
    using cm::Check;
    out.push_back(
        {"explain_analysis_result",
         {arg("self"), arg("target_tool"), arg("ai_args"), arg("result_data"), arg("user_query")},
         explain_analysis_result,
         "Ask the model to interpret a tool result from its images.\n\n"
         "Parameters\n----------\n"
         "target_tool : str\n    The tool's name.\n"
         "ai_args : dict\n    The arguments the tool ran with (sent in Python's text form).\n"
         "result_data : str, list or dict\n"
         "    The result's ``img_base64``: one base64 image, the text items of a list or the\n"
         "    text values of a dict; nothing nested is searched.\n"
         "user_query : str\n    The question.\n\n"
         "Returns\n-------\n"
         "LLMResult or None\n"
         "    The model's answer; None, without a model call, when there is no image.\n"});
    out.push_back(
        {"explain_in_general_sense", {arg("self"), arg("user_query")}, explain_in_general_sense,
         "Ask the model a general biological or medical question about the dataset.\n\n"
         "Returns\n-------\nLLMResult\n    The answer (free text) and its token usage.\n"});
    out.push_back(
        {"generate_and_display_explanation",
         {arg("self"), arg("user_query"), arg("target_function_name"), arg("ai_generated_args"),
          arg("plot_result"), arg("total_usage"), arg("show", py::bool_(true), Check::Bool, "bool")},
         generate_and_display_explanation,
         "Explain a stored tool result, show the answer and build its Word document.\n\n"
         "Parameters\n----------\n"
         "user_query : str\n    The question; also the document's title and file name.\n"
         "target_function_name, ai_generated_args\n    The tool's name and arguments.\n"
         "plot_result : dict\n    The kept tool result; only its ``img_base64`` is read.\n"
         "total_usage : int\n    The request's running token total.\n"
         "show : bool, default True\n"
         "    Render the answer and offer the document for download (the document is\n"
         "    built either way).\n\n"
         "Returns\n-------\n"
         "tuple\n"
         "    (explanation text or None, Word document buffer or None, new token total).\n"});
    out.push_back(
        {"display_explanation",
         {arg("self"), arg("explanation_text"), arg("img_b64", py::none()),
          arg("title", py::none(), Check::Str, "Optional[str]")},
         display_explanation,
         "Render an explanation text; with both an image and a title, also offer it as a\n"
         "Word document named after the title.\n"});
}

}  // namespace tulvek::agentcore
