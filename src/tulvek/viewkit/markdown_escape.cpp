// Escaping model text and dataset labels for the notebook's Markdown renderer.
//
// Renderers disagree about where code spans, raw HTML and maths begin and end, so
// safety never rests on how one of them parses. Outside code blocks no '<' of the text
// reaches the output raw, no '>' other than a quote marker, and no '"' (a notebook puts
// maths back into the rendered HTML unescaped, attribute values included). Code blocks
// (markdown_blocks.cpp) are written as the text has them where they provably stay code,
// since the renderer escapes their content itself. Code spans become <code> elements
// whose content has every ASCII punctuation character as an entity, so no renderer
// reads Markdown, maths or tags in it. Maths (markdown_spans.cpp), LaTeX environments
// included, stays as written for the notebook's maths step, which cuts it out before
// Markdown and escapes it itself; only '<' and '>' become the TeX macros \lt and \gt,
// and an empty group parts "](" and "![" so that a renderer without that step makes
// no link or image of it. A '$' that is not maths is written "\\$": the renderer makes
// it "\$", which MathJax shows as a dollar. Named and numeric character references
// pass: they only ever show a character. Links stay when their target is http(s), and
// so do references whose definition's target is (markdown_references.cpp); every
// other bracket is escaped, so no javascript: link and no image, and the colon of
// "ftp://" is, so that the renderer links no ftp address. An address that the renderer
// would link with an escape in it (of a dollar, a bracket) is written as a link to
// itself (markdown_spans.cpp). Quote markers, emphasis, lists and their task boxes,
// headings and tables pass as they are.
#include <algorithm>
#include <string>
#include <vector>

#include "viewkit.hpp"

namespace tulvek::viewkit {

namespace {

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

bool is_alnum(char c) { return is_letter(c) || (c >= '0' && c <= '9'); }

// Whether the ':' at `pos` is an ftp address's, which the renderer would link: links
// stay for http(s) only.
bool ftp_colon(std::string_view text, std::size_t pos) {
    if (pos < 3 || text.substr(pos, 3) != "://") return false;
    std::string scheme(text.substr(pos - 3, 3));
    for (char& c : scheme) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    return scheme == "ftp";
}

void append_maths(std::string& out, std::string_view formula) {
    for (std::size_t k = 0; k < formula.size(); ++k) {
        const char c = formula[k];
        const char next = k + 1 < formula.size() ? formula[k + 1] : '\0';
        if (c == '<' || c == '>') {
            out += c == '<' ? "\\lt" : "\\gt";
            if (is_letter(next)) out += ' ';
        } else {
            out += c == '\n' || c == '\r' ? ' ' : c;  // a display formula's lines, joined
        }
        // An empty group changes nothing in TeX, and keeps a link or an image from forming.
        if ((c == ']' && next == '(') || (c == '!' && next == '[') || ftp_colon(formula, k + 1)) out += "{}";
    }
}

// The length of a character reference at `pos` ("&ge;", "&#8805;", "&#x2265;"), or 0.
std::size_t reference_length(std::string_view text, std::size_t pos) {
    std::size_t k = pos + 1;
    std::size_t most = 32;
    bool (*keep)(char) = is_alnum;
    if (k < text.size() && text[k] == '#') {
        ++k;
        most = 7;
        keep = [](char c) { return c >= '0' && c <= '9'; };
        if (k < text.size() && (text[k] == 'x' || text[k] == 'X')) {
            ++k;
            most = 6;
            keep = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
        }
    } else if (k >= text.size() || !is_letter(text[k])) {
        return 0;
    }
    const std::size_t run = run_length_if(text, k, keep);
    if (run == 0 || run > most || k + run >= text.size() || text[k + run] != ';') return 0;
    return k + run + 1 - pos;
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

// A backslash escape: the character stays literal, in the form that keeps it so. A
// backslash is written as a reference, so that the output never holds "\\(" and the
// like, which the notebook's maths step would pair with another one across code; so is
// '@': the renderer would drop the backslash of "\@\@1\@\@" and hand the notebook a
// "@@1@@", which it takes for one of its own placeholders of maths.
void append_escaped(std::string& out, char c) {
    if (c == '&' || c == '<' || c == '>' || c == '"' || c == '@')
        append_entity(out, c);
    else if (c == '`')
        out += "&#96;";
    else if (c == '$')
        out += "\\\\$";
    else if (c == '\\')
        out += "&#92;";
    else
        out += {'\\', c};
}

// An address as a link whose label shows it, every punctuation mark escaped and
// character references kept, which the target reads as characters too. A dollar is one
// in the label as elsewhere in text, and a reference in the target: the notebook's
// maths step sees no dollar in either. In the target, brackets, parentheses and '|' (a
// table's cell border) are escaped, a backslash is "%5C" (a browser would read it as a
// '/'), and a "www." address gets its http scheme: the target is the one the renderer
// gives the address it links.
void append_address_link(std::string& out, std::string_view address) {
    out += '[';
    for (std::size_t k = 0; k < address.size(); ++k) {
        const char c = address[k];
        const std::size_t reference = c == '&' ? reference_length(address, k) : 0;
        if (reference > 0) {
            out += address.substr(k, reference);
            k += reference - 1;
        } else if (is_ascii_punct(c) && c != ':' && c != '/' && c != '.') {
            append_escaped(out, c);
        } else {
            out += c;
        }
    }
    out += "](";
    if (address.substr(0, 4) == "www.") out += "http://";
    for (const char c : address) {
        if (c == '$')
            out += "&#36;";
        else if (std::string_view("()[]|").find(c) != std::string_view::npos)
            out += {'\\', c};
        else if (c == '\\')
            out += "%5C";
        else if (c == '<' || c == '>' || c == '"' || c == '`')
            append_escaped(out, c);
        else
            out += c;
    }
    out += ')';
}

void append_span(std::string& out, std::string_view text, const MdSpan& span) {
    const std::string_view inner = text.substr(span.inner_begin, span.inner_end - span.inner_begin);
    switch (span.kind) {
        case MdSpan::Kind::Code: append_code_span(out, inner); break;
        case MdSpan::Kind::Maths: append_maths(out, inner); break;
        case MdSpan::Kind::LinkOpen: out += '['; break;
        case MdSpan::Kind::LinkClose:
            out += "](";
            append_link_target(out, text, span);
            out += ')';
            break;
        case MdSpan::Kind::Reference:
        case MdSpan::Kind::ReferenceClose: out += text.substr(span.begin, span.end - span.begin); break;
        case MdSpan::Kind::Autolink: append_address_link(out, inner); break;
    }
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
        // An environment's sign outside maths: the notebook's maths step must not pair it
        // with one after a code block, whose content would then be put back unescaped.
        if (c == '\\' && environment_sign(text.substr(0, to), pos)) {
            out += "&#92;";
            ++pos;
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
            case '&': {
                const std::size_t reference = reference_length(text.substr(0, to), pos);
                if (reference > 0) {
                    out += text.substr(pos, reference);
                    pos += reference;
                    continue;
                }
                append_entity(out, c);
                break;
            }
            case '<': case '>': case '"': append_entity(out, c); break;
            case ':': out += ftp_colon(text.substr(0, to), pos) ? "\\:" : ":"; break;
            case '[': out += "\\["; break;
            case ']': out += "\\]"; break;
            case '!':  // "!" before a link would make it an image
                out += span_follows && (spans[next].kind == MdSpan::Kind::LinkOpen ||
                                        spans[next].kind == MdSpan::Kind::Autolink ||
                                        spans[next].kind == MdSpan::Kind::Reference) ? "\\!" : "!";
                break;
            default: out += c;
        }
        ++pos;
    }
    return pos;
}

}  // namespace

void append_link_target(std::string& out, std::string_view text, const MdSpan& span) {
    // A dollar as a reference, which the notebook's maths step does not see.
    for (const char c : text.substr(span.inner_begin, span.inner_end - span.inner_begin))
        out += c == '$' ? std::string_view("&#36;") : std::string_view(&c, 1);
    if (span.title_end > span.title_begin) {
        out += " '";
        out += text.substr(span.title_begin, span.title_end - span.title_begin);
        out += '\'';
    }
}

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

namespace {

// Whether a line after `from` shows anything.
bool content_after(const std::vector<std::string_view>& lines, const std::vector<MdLine>& layout, std::size_t from) {
    for (std::size_t j = from + 1; j < lines.size(); ++j) {
        if (layout[j].dropped) continue;
        if (!layout[j].text || lines[j].find_first_not_of(" \t\r\f\v>") != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace

std::string escape_markdown(std::string_view text, MdContext context) {
    const bool block = context != MdContext::Inline;
    // A block text's lines end where the renderer's do: at a line feed, or at a carriage
    // return without one (such a line is written with a line feed). A carriage return
    // before a line feed stays at the end of its line.
    std::vector<std::string_view> lines;
    for (std::size_t start = 0;;) {
        std::size_t end = text.find('\n', start);
        if (block) {
            for (std::size_t cr = text.find('\r', start); cr < end; cr = text.find('\r', cr + 1))
                if (cr + 1 != end) {
                    end = cr;
                    break;
                }
        }
        lines.push_back(text.substr(start, end == std::string_view::npos ? text.npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    std::vector<MdLine> layout = block ? lay_out_markdown_blocks(lines) : std::vector<MdLine>(lines.size());
    const MdLabels labels = block ? take_link_definitions(lines, layout) : MdLabels();

    // The text of all text lines, for pairing spans. A blank line stands in for code
    // blocks and kept link definitions, so nothing pairs across them; a display formula
    // or an environment may cross a line feed only between lines without quote markers.
    std::string paragraphs;
    std::vector<bool> crossable;
    std::size_t previous = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        MdLine& line = layout[i];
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
    const std::vector<MdSpan> spans = find_markdown_spans(paragraphs, crossable, labels);

    std::string out;
    bool first = true;
    std::size_t reached = 0, next = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const MdLine& line = layout[i];
        if (line.dropped) continue;
        if (line.text && reached > line.begin) {  // a formula from an earlier line ran into it
            reached = std::max(reached, write_inline(out, paragraphs, spans, next, reached, line.end));
            continue;
        }
        if (!first) out += '\n';
        first = false;
        if (!line.text) {
            out += line.code;
            // An empty paragraph, and a blank line that ends it.
            if (line.ends_top_code && context == MdContext::QuoteFrame && content_after(lines, layout, i))
                out += "\n<p></p>\n";
            continue;
        }
        out += lines[i].substr(0, line.prefix);
        std::size_t from = line.begin;
        if (line.task_box != std::string_view::npos) {  // "[ ]" or "[x]", as written
            const std::size_t box = line.begin + line.task_box;
            write_inline(out, paragraphs, spans, next, from, box);
            out += paragraphs.substr(box, 3);
            if (next < spans.size() && spans[next].begin == box) ++next;  // "[x]" read as a reference
            from = box + 3;
        }
        reached = write_inline(out, paragraphs, spans, next, from, line.end);
    }
    return out;
}

}  // namespace tulvek::viewkit
