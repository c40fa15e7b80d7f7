// The dataset insight report: the model's answer to a question about the dataset,
// shown as Markdown, either as a narrative under a title or built from the sections
// of a structured insight. The model's text is escaped for display only.
#include <string>
#include <vector>

#include "common.hpp"
#include "viewkit.hpp"

namespace tulvek::viewkit {

namespace cm = tulvek::common;

namespace {

// The interpreter's literal reader gets bounded input: a report is a few pages at most.
constexpr py::ssize_t kLiteralMaxChars = 100000;

const char* const kReportTitle = "# 📊 BRENX Dataset Insight Report";
// The closing line feed, together with the one show_markdown puts between entries, makes an empty
// line that ends the quote.
const char* const kIntro = "> 해당 데이터셋에 대해 AI가 분석한 요약 및 활용 가이드입니다.\n";
// The leading line feed leaves an empty line before the dashes; in Markdown, dashes directly below
// a paragraph turn it into a heading.
const char* const kSeparator = "\n------------------------------";

// One part of the structured report; `key` is looked up in the insight and `bullet` is put before
// each of its values.
struct Section {
    const char* key;
    const char* heading_main;   // for the language the renderer singles out
    const char* heading_other;  // for every other language
    const char* bullet;
};

// Inline context, because the result follows a bullet or a table bar on the same line.
std::string inline_text(py::handle value) {
    return escape_markdown(cm::shown_text(value), MdContext::Inline);
}

// Joins with a single line feed, so an entry ending in one yields an empty line: "a\n" and "b"
// become "a\n\nb". The whole report goes out in one display call.
void show_markdown(const std::vector<std::string>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines[i];
    }
    name("display")(name("Markdown")(text));
}

// This is Python's `in`: on a dict it tests the keys, on a list the elements. A value without such
// a test, a number for example, raises TypeError, which is passed on.
bool has_key(py::handle insight, const char* key) {
    const int result = PySequence_Contains(insight.ptr(), py::str(key).ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// `values` should be a list or similar: iterating over a bare str would give one bullet per
// character.
void bullets(std::vector<std::string>& lines, py::handle values, const char* bullet) {
    for (py::handle element : values) lines.push_back(bullet + inline_text(element));
}

void render_structured(py::handle insight, bool english) {
    // The order of the rows is the order on the page, whatever the order of the keys in the
    // insight.
    static const Section sections[] = {
        {"summary", "### 💡 Dataset Summary", "### 💡 데이터셋 요약", "- "},
        {"functions", "### 🛠️ Functions / Tools", "### 🛠️ 제공되는 분석 함수", "- "},
        {"capabilities", "### 🚀 Capabilities", "### 🚀 분석 가능 범위", "- ✅ "},
        {"example_questions", "### ❓ Example Questions", "### ❓ 질문 예시", "- "},
    };
    std::vector<std::string> lines{kReportTitle, kIntro};
    for (const Section& s : sections) {
        // A missing key leaves out the whole part, heading and separator included; a key with an
        // empty list still shows both.
        if (!has_key(insight, s.key)) continue;
        lines.emplace_back(english ? s.heading_main : s.heading_other);
        bullets(lines, insight[py::str(s.key)], s.bullet);
        lines.emplace_back(kSeparator);
    }
    show_markdown(lines);
}

py::object render_brenx_info(const cm::Args& a) {
    py::object data = a["input_data"];
    // The comparison is exact, so "EN" gets the Korean headings.
    const bool english = cm::utf8(a["lang"]) == "en";
    if (PyDict_Check(data.ptr())) {
        render_structured(data, english);
        return py::none();
    }
    if (!PyUnicode_Check(data.ptr())) {
        cm::print("❌ Unsupported data type: " + cm::shown_text(py::type::of(data)));
        return py::none();
    }
    py::str trimmed = data.attr("strip")();
    // JSON text that starts with '{' parses to a dict, so this test keeps lists and plain numbers
    // out of the structured path and in the narrative one.
    if (cm::truthy(trimmed.attr("startswith")("{")) && cm::truthy(trimmed.attr("endswith")("}"))) {
        py::object parsed;
        if (cm::run_guarded([&] { parsed = name("json").attr("loads")(trimmed); },
                            cm::ignore_failure)) {
            // Rendering stays outside the guard, so an error while showing the report is not
            // mistaken for text that is no JSON. When parsing fails, control falls through to the
            // narrative.
            render_structured(parsed, english);
            return py::none();
        }
    }
    const std::string subtitle = english
        ? "> AI-generated overview of the dataset and its capabilities.\n"
        : "> 해당 데이터셋에 대한 AI 기반 요약 및 활용 가이드입니다.\n";
    show_markdown({"# 📊 BRENX Dataset Insight", subtitle,
                   escape_markdown(cm::shown_text(data), MdContext::Block)});
    return py::none();
}

// JSON first; text that is not JSON may be the interpreter's literal notation of a
// dict (single quotes, True/False/None). Literals are read, never evaluated.
bool parse_insight(const py::object& text, py::object& parsed) {
    py::object json = name("json");
    try {
        parsed = json.attr("loads")(text);
        return true;
    } catch (py::error_already_set& error) {
        // Only malformed JSON leads on to the literal reader; other errors go to the caller.
        if (!error.matches(json.attr("JSONDecodeError"))) throw;
    }
    bool ok = false;
    cm::run_guarded(
        [&] {
            // The limit applies to the literal reader alone; JSON of any length was already tried
            // above. Exactly 100000 characters still pass.
            if (static_cast<py::ssize_t>(py::len(text)) > kLiteralMaxChars)
                throw py::value_error("text too long for a literal");
            parsed = py::module_::import("ast").attr("literal_eval")(text);
            // Set last, so a failure at an earlier step leaves the result false.
            ok = true;
        },
        cm::ignore_failure);
    return ok;
}

void function_rows(std::vector<std::string>& lines, py::handle functions) {
    for (py::handle element : functions) {
        if (PyUnicode_Check(element.ptr()) &&
            cm::truthy(py::reinterpret_borrow<py::str>(element).attr("__contains__")(":"))) {
            // Splits at the first colon only: "load: mode: fast" gives "load" and "mode: fast".
            // The test above guarantees the colon, so both parts exist.
            py::list parts = element.attr("split")(":", 1);
            lines.push_back("| **" + inline_text(parts[0].attr("strip")()) + "** | " +
                            inline_text(parts[1].attr("strip")()) + " |");
        } else {
            lines.push_back("| - | " + inline_text(element) + " |");
        }
    }
}

py::object render_brenx_info_260128(const cm::Args& a) {
    py::object input = a["json_input"];
    // The fallback is the reverse of render_brenx_info: there anything but "en" means Korean, here
    // anything but "ko" means English.
    const bool korean = cm::utf8(a["lang"]) == "ko";
    py::object insight;
    if (PyUnicode_Check(input.ptr())) {
        // Parsed text need not be a dict: a JSON list is accepted too, and the key tests below
        // then look at its elements.
        if (!parse_insight(input, insight)) {
            cm::print("❌ 데이터 형식에 오류가 있어 리포트를 생성할 수 없습니다.");
            return py::none();
        }
    } else if (PyDict_Check(input.ptr())) {
        insight = input;
    } else {
        cm::print("❌ 지원하지 않는 데이터 타입입니다: " +
                  cm::shown_text(py::type::of(input)));
        return py::none();
    }

    std::vector<std::string> lines{kReportTitle, kIntro};
    if (has_key(insight, "summary")) {
        lines.emplace_back(korean ? "### 💡 데이터셋 요약" : "### 💡 Dataset summary");
        bullets(lines, insight[py::str("summary")], "- ");
        lines.emplace_back(kSeparator);
    }
    if (has_key(insight, "functions")) {
        lines.emplace_back(korean ? "### 🛠️ 제공되는 분석 함수" : "### 🛠️ Functions/Tools provided");
        lines.emplace_back(korean ? "| 분석 도구 | 상세 설명 |" : "| Tool | Description |");
        // Markdown needs this row to see a table at all; its two columns must match the header
        // above and the rows of function_rows.
        lines.emplace_back("| :--- | :--- |");
        function_rows(lines, insight[py::str("functions")]);
        lines.emplace_back(kSeparator);
    }
    if (has_key(insight, "capabilities")) {
        lines.emplace_back(korean ? "### 🚀 분석 가능 범위" : "### 🚀 Capabilities");
        bullets(lines, insight[py::str("capabilities")], "- ✅ ");
        lines.emplace_back(kSeparator);
    }
    // The key with the underscore wins when both spellings are present. The other one is merely
    // assumed here, so the next line still has to check that it exists.
    const char* questions = has_key(insight, "example_questions") ? "example_questions"
                                                                 : "example questions";
    if (has_key(insight, questions)) {
        lines.emplace_back(korean ? "### ❓ 질문 예시 (Copy & Paste)"
                                  : "### ❓ Example Questions (Copy & Paste)");
        lines.emplace_back(korean ? "AI에게 아래와 같이 질문하여 즉시 분석을 시작할 수 있습니다.\n"
                                  : "You can start your analysis immediately by asking the AI the "
                                    "following questions.\n");
        bullets(lines, insight[py::str(questions)], "- ");
        lines.emplace_back(kSeparator);
    }
    show_markdown(lines);
    return py::none();
}

}  // namespace

void init_reports(py::module_& m) {
    using cm::arg;
    using cm::Check;
    cm::def(m, "render_brenx_info", {arg("input_data"), arg("lang", py::str("ko"), Check::Str)},
            render_brenx_info,
            "Show the dataset insight report as Markdown.\n\n"
            "Parameters\n----------\n"
            "input_data : str or dict\n    Free text (shown as a narrative), text holding a JSON object or a\n"
            "    dict with the keys summary, functions, capabilities and example_questions.\n"
            "lang : str\n    'en' for English headings; any other value gives Korean ones.");
    cm::def(m, "render_brenx_info_260128",
            {arg("json_input"), arg("lang", py::str("ko"), Check::Str)}, render_brenx_info_260128,
            "Show a structured dataset insight report as Markdown.\n\n"
            "Parameters\n----------\n"
            "json_input : str or dict\n    A dict, JSON text or the interpreter's literal notation of a dict.\n"
            "    Functions written 'name: description' become rows of a two-column table.\n"
            "lang : str\n    'ko' for Korean headings; any other value gives English ones.");
}

}  // namespace tulvek::viewkit
