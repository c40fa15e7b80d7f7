// The model's explanation of a result, and its suggested questions, as one Markdown
// block each. The model's text is escaped for display only: records and documents
// keep it as written.
#include <string>

#include "common.hpp"
#include "viewkit.hpp"

namespace tulvek::viewkit {

namespace cm = tulvek::common;

namespace {

void show_markdown(const std::string& text) {
    py::module_ ipd = py::module_::import("IPython.display");
    ipd.attr("display")(ipd.attr("Markdown")(text));
}

py::object render_brenx_explanation(const cm::Args& a) {
    // The text's own strip and split, so that a non-text argument fails as it always has.
    py::list pieces = a["ai_text"].attr("strip")().attr("split")("\n");
    std::string body;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) body += '\n';
        body += cm::shown_text(pieces[i]);
    }
    // Every line sits in one block quote; blank lines keep the quote going. The quote is
    // laid over the escaped text, which may have joined a formula's or a code block's
    // lines, and which keeps a gap below a code block in the quote.
    py::str escaped(escape_markdown(body, MdContext::QuoteFrame));
    std::string text = "### 💡 **Brenx AI Analysis Report**\n---\n\n";
    bool first = true;
    for (py::handle line : escaped.attr("split")("\n")) {
        if (!first) text += '\n';
        first = false;
        text += py::len(line.attr("strip")()) == 0 ? ">" : "> " + cm::shown_text(line);
    }
    show_markdown(text);
    return py::str(text);
}

py::object render_gemini_questions(const cm::Args& a) {
    py::object data = a["text_data"];
    if (data.is_none()) return py::none();
    py::object questions = data;
    if (PyUnicode_Check(data.ptr())) {
        py::list kept;
        for (py::handle chunk : data.attr("split")("\n")) {
            py::str question = chunk.attr("strip")();
            if (py::len(question) > 0) kept.append(question);
        }
        questions = kept;
    }
    if (py::len(questions) == 0) return py::none();

    std::string text = "### 🤖 **Brenx AI Assistant Question**\n---\n";
    if (PyList_Check(questions.ptr())) {
        std::size_t number = 0;
        for (py::handle question : questions) {
            text += "> **Q" + std::to_string(++number) + ".** " +
                    escape_markdown(cm::shown_text(question), MdContext::Inline) +
                    "\n>\n";
        }
    } else {
        text += "> " + escape_markdown(cm::shown_text(questions), MdContext::Inline);
    }
    text += "\n---";
    show_markdown(text);
    return py::none();
}

}  // namespace

void init_explanations(py::module_& m) {
    using cm::arg;
    cm::def(m, "render_brenx_explanation", {arg("ai_text")}, render_brenx_explanation,
            "Show the model's explanation as a Markdown report in one block quote.\n\n"
            "Returns\n-------\nstr\n    The Markdown text that was displayed.");
    cm::def(m, "render_gemini_questions", {arg("text_data")}, render_gemini_questions,
            "Show suggested questions as a numbered Markdown block.\n\n"
            "Parameters\n----------\n"
            "text_data : None, str, list or sized object\n"
            "    Questions one per line, or a list of them; nothing is shown when empty.",
            "None");
}

}  // namespace tulvek::viewkit
