// tulvek.viewkit: notebook display and image composition, report documents,
// spreadsheets and reproducible code snippets.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common.hpp"

namespace tulvek::viewkit {

namespace py = pybind11;

// ------------------------------------------------------------ module set-up

void init_names(py::module_& m);            // module-level library names
void init_payloads(py::module_& m);         // base64 payload reading and detection
void init_display(py::module_& m);          // notebook display and the warning banner
void init_grid(py::module_& m);             // column choice and grid composition
void init_flow(py::module_& m);             // flow composition
void init_parameter_table(py::module_& m);  // tool arguments as a styled table
void init_reports(py::module_& m);          // dataset insight reports
void init_explanations(py::module_& m);     // explanation and question blocks
void init_report_document(py::module_& m);
void init_docx_merge(py::module_& m);
void init_download_link(py::module_& m);
void init_literal_printer(py::module_& m);
void init_code_snippet(py::module_& m);
void init_excel(py::module_& m);

// The snippet's literal printer (literal_printer.cpp). `named` lists (object, name)
// pairs: those very objects are written as the bare name of a variable.
py::str py_literal(py::handle value, const py::object& indent, py::handle named = py::tuple());

// ------------------------------------------------------------ shared helpers

// A module-level name of viewkit, looked up when called so that a later binding wins.
inline constexpr common::ModuleAttrs name{"tulvek.viewkit"};


// The text with every whitespace character removed (the interpreter's notion of it).
py::str without_whitespace(py::handle text);

// Decodes one payload: standard alphabet first, URL-safe alphabet when that fails.
py::bytes decode_b64_any(py::handle text);

// "png", "jpeg", "gif", "webp", "html" or "unknown".
std::string detect_base64_type(py::handle text);

// "ClassName: message" of an exception object.
std::string describe_exception(const py::object& error);

// Fills "{name}" placeholders of a template in one pass; the values are not rescanned.
std::string fill(std::string_view text, const std::vector<std::pair<std::string, std::string>>& values);

// A template given as (indent, text) lines, joined by line feeds.
std::string indented_lines(const std::vector<std::pair<int, const char*>>& lines);

// ------------------------------------------------------------ image composition

struct Picture {
    py::object image;  // RGBA Pillow image
    long long width = 0;
    long long height = 0;
};

// Decodes one payload and opens it as an RGBA image (the whole image is decoded).
Picture open_rgba(py::handle text);
// A canvas of the given size (Python ints, so no size overflows before Pillow sees
// it) filled with `bg` extended by the alpha value 255.
py::object new_canvas(const py::object& width, const py::object& height, py::handle bg);
// Pastes `picture` at (x, y), blended over the canvas through its own alpha channel.
void paste(const py::object& canvas, const Picture& picture, long long x, long long y);
// The canvas as an RGB PNG, in standard base64 without line breaks.
py::str encode_png(const py::object& canvas);
// A pixel count given as a number that must be an integer (`name` for the message).
long long pixels(py::handle value, const char* name);

// ------------------------------------------------------------ markdown escaping

// Where escaped text lands. Block: whole lines of a Markdown document (quote markers
// and fenced code are recognised). QuoteFrame: whole lines that will sit in a block
// quote of their own, where notebooks give a code block no margin: one at the text's
// top level that something follows gets an empty paragraph after it, whose margin is
// the gap. Inline: text that follows other text on its line.
enum class MdContext { Block, QuoteFrame, Inline };

// Model text or a data label as Markdown that no renderer can turn into live HTML:
// outside code blocks none of its '<', '>' (quote markers aside) or '"' reaches the
// output raw. Code blocks stay as written where they provably stay code, code spans
// become <code> elements with escaped content, maths is kept for the notebook's maths
// step, entities, http(s) links and references to them and the rest of Markdown keep
// working.
std::string escape_markdown(std::string_view text, MdContext context);

// A part of a paragraph's text that is not escaped character by character.
struct MdSpan {
    // Reference: "[label]" or "[label][]", written as is. ReferenceClose: the "][label]"
    // that ends a reference opened by a LinkOpen, written as is. Autolink: an address
    // written as a link to itself ("<http://...>", or a bare one that the renderer
    // would link otherwise than written once escaped, such as one holding a '$').
    enum class Kind { Code, Maths, LinkOpen, LinkClose, Autolink, Reference, ReferenceClose };
    Kind kind = Kind::Code;
    std::size_t begin = 0;  // its first character: a backtick, '$', '\', '[', ']', '<' or an address's
    std::size_t end = 0;    // one past its last character
    std::size_t inner_begin = 0;  // code: the content; link close, autolink: the target
    std::size_t inner_end = 0;
    std::size_t title_begin = 0;  // link close: the title, without its quotes
    std::size_t title_end = 0;
};

// Link labels as renderers match them: ASCII letters in lower case, runs of spaces as
// one, no spaces around them.
using MdLabels = std::set<std::string>;

// The code spans, maths, http(s) links and references to `labels` of a paragraph's
// text, sorted and apart. A display formula or an environment may run over the line
// feeds marked in `crossable`.
std::vector<MdSpan> find_markdown_spans(std::string_view text, const std::vector<bool>& crossable,
                                        const MdLabels& labels);

// The end of "http://" or "https://" and an address at `pos`, or npos; `parentheses`:
// it may hold balanced parentheses.
std::size_t address_end(std::string_view text, std::size_t pos, bool parentheses);
// Spaces after an address at `pos` and an optional plain title in quotes: where they
// end, or npos when quotes there open a title that is not plain. `span` gets the title.
std::size_t title_end(std::string_view text, std::size_t pos, MdSpan& span);
// A link's target and title, the title in single quotes so that no '"' reaches the
// output, a dollar as a reference (markdown_escape.cpp).
void append_link_target(std::string& out, std::string_view text, const MdSpan& span);

// ASCII punctuation, which Markdown lets a backslash escape.
bool is_ascii_punct(char c);
// How many times `c` repeats from `pos` on.
std::size_t run_length(std::string_view text, std::size_t pos, char c);
// Whether "\begin{" or "\end{" starts at `pos`, in any case, as a notebook's maths step
// reads them.
bool environment_sign(std::string_view text, std::size_t pos);
// How many characters from `pos` on pass `keep`.
std::size_t run_length_if(std::string_view text, std::size_t pos, bool (*keep)(char));

// What one line of a Block text becomes.
struct MdLine {
    bool text = true;        // Markdown text, escaped with its paragraph
    bool dropped = false;    // part of a code block written on an earlier line
    std::string code;        // code, written as is (a fenced block: all its lines)
    std::size_t prefix = 0;  // text: the quote markers, kept as written
    std::size_t task_box = std::string_view::npos;  // text: where a task item's "[ ]" starts,
                                                    // counted from the end of `prefix`
    std::size_t begin = 0;   // text: its range in the paragraphs' text
    std::size_t end = 0;
    bool ends_top_code = false;  // the last line written of a code block at the text's
                                 // top level (in no quote and no list item)
};

// Code as element content: punctuation as entities, so that nothing in it is markup,
// and a carriage return (a line end for the renderer) as a line feed.
void append_code(std::string& out, std::string_view code);

// The lines of a Block text: code where it provably stays code, text elsewhere.
std::vector<MdLine> lay_out_markdown_blocks(const std::vector<std::string_view>& lines);

// ------------------------------------------------------------ reference links

// Takes the link definition lines out of the text of a Block text: one that points to
// an http(s) address, with at most a plain title, becomes a line written as is (in a
// form that stays one definition); any other stays text. Returns the labels whose
// first definition is such a line.
MdLabels take_link_definitions(const std::vector<std::string_view>& lines, std::vector<MdLine>& layout);

// The end of a reference to one of `labels` whose text runs from the '[' at `open` to
// the ']' at `close`: "[text][label]", "[label][]" or "[label]"; npos when there is
// none. `label_open` gets where "[label]" of the first form starts, npos for the others.
std::size_t reference_end(std::string_view text, std::size_t open, std::size_t close, const MdLabels& labels,
                          std::size_t& label_open);

}  // namespace tulvek::viewkit
