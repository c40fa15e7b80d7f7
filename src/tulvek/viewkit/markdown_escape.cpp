// Escaping model text and dataset labels for the notebook's Markdown renderer.
//
// Renderers disagree about where code spans, fences, raw HTML and maths begin and end,
// so safety never rests on how one of them parses. No '<' of the text reaches the
// output raw, no '>' other than a quote marker, and no '"' (a notebook puts maths back
// into the rendered HTML unescaped, attribute values included). Code spans and fenced
// code become <code> and <pre><code> elements whose content has every ASCII
// punctuation character as an entity, so no renderer reads Markdown, maths or tags in
// it: these are the only raw tags in the output. Maths (markdown_spans.cpp) stays as
// written for the notebook's maths step, which cuts it out before Markdown and escapes
// it itself; only '<' and '>' become the TeX macros \lt and \gt. A '$' that is not
// maths is written "\\$": the renderer makes it "\$", which MathJax shows as a dollar.
// Links stay when their target is http(s); every other bracket is escaped, so no
// javascript: link and no image. Quote markers, emphasis, lists, headings and tables
// pass as they are.
#include <algorithm>
#include <string>
#include <vector>

#include "viewkit.hpp"

namespace tulvek::viewkit {

namespace {

constexpr int kAnyDepth = 1 << 20;

bool is_blank_char(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

void append_entity(std::string& out, char c) {
    switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += "&#" + std::to_string(static_cast<int>(static_cast<unsigned char>(c))) + ";";
    }
}

// Code as element content: punctuation as entities, so that nothing in it is markup,
// and a carriage return (a line end for the renderer) as a line feed.
void append_code(std::string& out, std::string_view code) {
    for (const char c : code) {
        if (c == '\r')
            out += "&#10;";
        else if (is_ascii_punct(c))
            append_entity(out, c);
        else
            out += c;
    }
}

// Quote markers as the renderer reads them: up to three spaces, '>' and one optional
// space, at most `limit` times. Returns the prefix length; `count` gets the markers.
std::size_t quote_prefix(std::string_view line, int limit, int& count) {
    std::size_t pos = 0;
    count = 0;
    while (count < limit) {
        std::size_t p = pos;
        int spaces = 0;
        while (p < line.size() && line[p] == ' ' && spaces < 3) ++p, ++spaces;
        if (p >= line.size() || line[p] != '>') break;
        ++p;
        if (p < line.size() && line[p] == ' ') ++p;
        pos = p;
        ++count;
    }
    return pos;
}

struct Fence {
    char ch = 0;
    std::size_t len = 0;
    int depth = 0;           // quote markers before it
    std::size_t indent = 0;  // spaces before it, taken off its content lines
};

// A fence run at `pos` (three or more backticks or tildes; a backtick fence's info
// string holds no backtick).
bool fence_at(std::string_view line, std::size_t pos, Fence& fence) {
    if (pos >= line.size() || (line[pos] != '`' && line[pos] != '~')) return false;
    const char c = line[pos];
    const std::size_t len = run_length(line, pos, c);
    if (len < 3) return false;
    if (c == '`' && line.find('`', pos + len) != std::string_view::npos) return false;
    fence.ch = c;
    fence.len = len;
    return true;
}

bool closes(std::string_view content, const Fence& fence) {
    std::size_t pos = 0;
    while (pos < content.size() && content[pos] == ' ') ++pos;
    if (pos > 3) return false;
    const std::size_t run = run_length(content, pos, fence.ch);
    if (run < fence.len) return false;
    for (std::size_t i = pos + run; i < content.size(); ++i)
        if (!is_blank_char(content[i])) return false;
    return true;
}

// The block's opening tags, with the info string's language as a class when it is a
// plain word.
std::string code_block_tag(std::string_view info) {
    const std::size_t begin = info.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return "<pre><code>";
    std::string_view word = info.substr(begin, info.find_first_of(" \t\r", begin) - begin);
    bool plain = !word.empty() && word.size() <= 40;
    for (const char c : word)
        plain = plain && (is_letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '+' || c == '-');
    return plain ? "<pre><code class=\"language-" + std::string(word) + "\">" : "<pre><code>";
}

std::string_view drop_indent(std::string_view line, std::size_t indent) {
    std::size_t k = 0;
    while (k < indent && k < line.size() && line[k] == ' ') ++k;
    return line.substr(k);
}

// What one input line becomes.
struct LineOut {
    bool text = true;        // Markdown text, escaped with its paragraph
    bool dropped = false;    // part of a code block written on an earlier line
    std::string code;        // a code block, written out already
    std::size_t prefix = 0;  // text: quote markers, kept as written
    std::size_t begin = 0;   // text: its range in the paragraphs' text
    std::size_t end = 0;
};

// One line of a code block's content; "&#10;" separates the lines, and a carriage
// return ending a line belongs to its line end.
void append_code_line(std::string& out, std::string_view line, bool first) {
    if (!first) out += "&#10;";
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    append_code(out, line);
}

// Fenced code blocks as <pre><code> elements, each written on its opening line (with
// its indentation, so that a block inside a list item stays there): a block on one
// line cannot lose its end to a quote or list the renderer sees differently. A block
// that is not closed runs to the end of the text or of its quote.
std::vector<LineOut> lay_out_code_blocks(const std::vector<std::string_view>& lines) {
    std::vector<LineOut> out(lines.size());
    bool open = false, has_content = false;
    Fence fence;
    std::size_t opener = 0;
    auto end_block = [&] {
        out[opener].code += "</code></pre>";
        open = false;
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        LineOut& here = out[i];
        if (open) {
            int count = 0;
            const std::size_t prefix = quote_prefix(line, fence.depth, count);
            if (count == fence.depth) {
                std::string_view rest = line.substr(prefix);
                here.text = false;
                here.dropped = true;
                if (closes(rest, fence)) {
                    end_block();
                } else {
                    append_code_line(out[opener].code, drop_indent(rest, fence.indent), !has_content);
                    has_content = true;
                }
                continue;
            }
            end_block();  // the quote that held the block has ended
        }
        int count = 0;
        here.prefix = quote_prefix(line, kAnyDepth, count);
        std::size_t pos = here.prefix;
        while (pos < line.size() && line[pos] == ' ' && pos - here.prefix < 3) ++pos;
        if (fence_at(line, pos, fence)) {
            fence.depth = count;
            fence.indent = pos - here.prefix;
            open = true;
            has_content = false;
            opener = i;
            here.text = false;
            std::string_view info = line.substr(pos + fence.len);
            // A carriage return ends the line for the renderer: what follows is content.
            const std::size_t cr = info.find('\r');
            here.code = std::string(line.substr(0, pos)) + code_block_tag(info.substr(0, cr));
            if (cr != std::string_view::npos && cr + 1 < info.size()) {
                append_code_line(here.code, info.substr(cr + 1), true);
                has_content = true;
            }
        }
    }
    if (open) end_block();
    return out;
}

void append_maths(std::string& out, std::string_view formula) {
    for (std::size_t k = 0; k < formula.size(); ++k) {
        const char c = formula[k];
        if (c == '<' || c == '>') {
            out += c == '<' ? "\\lt" : "\\gt";
            if (k + 1 < formula.size() && is_letter(formula[k + 1])) out += ' ';
        } else {
            out += c == '\n' || c == '\r' ? ' ' : c;  // a display formula's lines, joined
        }
    }
}

void append_code_span(std::string& out, std::string_view content) {
    // One space on each side is padding, as in CommonMark, unless it is all spaces.
    if (content.size() >= 2 && content.front() == ' ' && content.back() == ' ' &&
        content.find_first_not_of(' ') != std::string_view::npos)
        content = content.substr(1, content.size() - 2);
    out += "<code>";
    append_code(out, content);
    out += "</code>";
}

void append_span(std::string& out, std::string_view text, const MdSpan& span) {
    const std::string_view inner = text.substr(span.inner_begin, span.inner_end - span.inner_begin);
    switch (span.kind) {
        case MdSpan::Kind::Code: append_code_span(out, inner); break;
        case MdSpan::Kind::Maths: append_maths(out, inner); break;
        case MdSpan::Kind::LinkOpen: out += '['; break;
        case MdSpan::Kind::LinkClose:
            out += "](";
            out += inner;
            out += ')';
            break;
    }
}

// A backslash escape: the character stays literal, in the form that keeps it so.
void append_escaped(std::string& out, char c) {
    if (c == '&' || c == '<' || c == '>' || c == '"')
        append_entity(out, c);
    else if (c == '`')
        out += "&#96;";
    else if (c == '$')
        out += "\\\\$";
    else
        out += {'\\', c};
}

// Writes text[from, to) and the spans starting there. Returns where it stopped: past
// `to` when a display formula runs on into later lines.
std::size_t write_inline(std::string& out, std::string_view text, const std::vector<MdSpan>& spans,
                         std::size_t& next, std::size_t from, std::size_t to) {
    std::size_t pos = from;
    while (pos < to) {
        if (next < spans.size() && spans[next].begin == pos) {
            append_span(out, text, spans[next]);
            pos = spans[next++].end;
            continue;
        }
        const bool span_follows = next < spans.size() && spans[next].begin == pos + 1;
        const char c = text[pos];
        if (c == '\\' && pos + 1 < to && is_ascii_punct(text[pos + 1]) && !span_follows) {
            append_escaped(out, text[pos + 1]);
            pos += 2;
            continue;
        }
        if (c == '~') {  // three tildes could open a fence
            const std::size_t run = run_length(text.substr(0, to), pos, '~');
            for (std::size_t k = 0; k < run; ++k) out += run >= 3 ? "&#126;" : "~";
            pos += run;
            continue;
        }
        switch (c) {
            case '$': out += "\\\\$"; break;
            case '`': out += "&#96;"; break;
            case '&': case '<': case '>': case '"': append_entity(out, c); break;
            case '[': out += "\\["; break;
            case ']': out += "\\]"; break;
            case '!':  // "!" before a link would make it an image
                out += span_follows && spans[next].kind == MdSpan::Kind::LinkOpen ? "\\!" : "!";
                break;
            default: out += c;
        }
        ++pos;
    }
    return pos;
}

}  // namespace

std::string escape_markdown(std::string_view text, MdContext context) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string_view::npos ? text.npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    const bool block = context == MdContext::Block;
    std::vector<LineOut> layout = block ? lay_out_code_blocks(lines) : std::vector<LineOut>(lines.size());

    // The text of all text lines, for pairing spans. A blank line stands in for code
    // blocks, so nothing pairs across them; a display formula may cross a line feed
    // only between lines without quote markers.
    std::string paragraphs;
    std::vector<bool> crossable;
    std::size_t previous = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        LineOut& line = layout[i];
        if (!line.text) continue;
        if (previous != lines.size()) {
            const bool adjacent = previous + 1 == i;
            paragraphs += adjacent ? "\n" : "\n\n";
            crossable.resize(paragraphs.size(), false);
            crossable.back() = adjacent && (!block || (layout[previous].prefix == 0 && line.prefix == 0));
        }
        line.begin = paragraphs.size();
        paragraphs += lines[i].substr(line.prefix);
        line.end = paragraphs.size();
        crossable.resize(paragraphs.size(), false);
        previous = i;
    }
    const std::vector<MdSpan> spans = find_markdown_spans(paragraphs, crossable);

    std::string out;
    bool first = true;
    std::size_t reached = 0, next = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const LineOut& line = layout[i];
        if (line.dropped) continue;
        if (line.text && reached > line.begin) {  // a formula from an earlier line ran into it
            reached = std::max(reached, write_inline(out, paragraphs, spans, next, reached, line.end));
            continue;
        }
        if (!first) out += '\n';
        first = false;
        if (!line.text) {
            out += line.code;
            continue;
        }
        out += lines[i].substr(0, line.prefix);
        reached = write_inline(out, paragraphs, spans, next, line.begin, line.end);
    }
    return out;
}

}  // namespace tulvek::viewkit
