// Escaping model text and dataset labels for the notebook's Markdown renderer.
//
// `&`, `<` and `>` become entities so that no text turns into live HTML, while
// Markdown keeps working: quote markers stay, and code spans and fenced code blocks
// stay verbatim (their content is shown literally anyway); backticks outside them
// become entities too. Code is left alone only where the renderer surely reads it as
// code; wherever the structure is uncertain the text is escaped, which at worst shows
// an entity inside code. The notebook pulls math ($...$, \begin{...}, \\( and \\[)
// out of the source before rendering Markdown, which can move code boundaries, so text
// holding math gets no exceptions; nor do fences in text with a carriage return inside
// a line, which the renderer reads as a line end.
#include <string>
#include <vector>

#include "viewkit.hpp"

namespace tulvek::viewkit {

namespace {

bool is_blank_char(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

bool is_ascii_punct(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x21 && u <= 0x7e && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                                       (c >= 'A' && c <= 'Z'));
}

bool has_math(std::string_view text) {
    for (const char* token : {"$", "\\begin{", "\\\\(", "\\\\["})
        if (text.find(token) != std::string_view::npos) return true;
    return false;
}

std::string entity(char c) {
    switch (c) {
        case '&': return "&amp;";
        case '<': return "&lt;";
        case '>': return "&gt;";
        case '`': return "&#96;";
        default: return std::string(1, c);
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

// Markers written plainly: '>' at the very start, each followed by at most one space.
std::size_t strict_quote_prefix(std::string_view line, int& count) {
    std::size_t pos = 0;
    count = 0;
    while (pos < line.size() && line[pos] == '>') {
        ++pos;
        if (pos < line.size() && line[pos] == ' ') ++pos;
        ++count;
    }
    return pos;
}

std::size_t run_length(std::string_view text, std::size_t pos, char c) {
    std::size_t end = pos;
    while (end < text.size() && text[end] == c) ++end;
    return end - pos;
}

struct Fence {
    char ch = 0;
    std::size_t len = 0;
    int depth = 0;
};

// A fence run at `pos` of `content` (three or more backticks or tildes; a backtick
// fence's info string holds no backtick).
bool fence_at(std::string_view content, std::size_t pos, Fence& fence) {
    if (pos >= content.size() || (content[pos] != '`' && content[pos] != '~')) return false;
    const char c = content[pos];
    const std::size_t len = run_length(content, pos, c);
    if (len < 3) return false;
    if (c == '`' && content.find('`', pos + len) != std::string_view::npos) return false;
    fence.ch = c;
    fence.len = len;
    return true;
}

// Anything the renderer might read as a fence line, however indented.
bool fence_like(std::string_view line) {
    int count = 0;
    std::size_t pos = quote_prefix(line, 1 << 20, count);
    while (pos < line.size() && is_blank_char(line[pos])) ++pos;
    Fence ignored;
    return fence_at(line, pos, ignored);
}

enum class Closer { No, Yes, Uncertain };

Closer closes(std::string_view content, const Fence& fence) {
    std::size_t pos = 0;
    int spaces = 0;
    bool tab = false;
    while (pos < content.size() && (content[pos] == ' ' || content[pos] == '\t')) {
        if (content[pos] == '\t') tab = true;
        ++spaces;
        ++pos;
    }
    if (run_length(content, pos, fence.ch) < fence.len) return Closer::No;
    for (std::size_t i = pos + run_length(content, pos, fence.ch); i < content.size(); ++i)
        if (!is_blank_char(content[i])) return Closer::No;
    if (tab) return Closer::Uncertain;
    return spaces <= 3 ? Closer::Yes : Closer::No;
}

enum class Kind { Text, Verbatim, Opener };

struct Line {
    Kind kind = Kind::Text;
    std::size_t prefix = 0;  // quote markers kept as they are (Text and Opener)
    std::size_t info = 0;    // where an opener's info string starts
};

// Which lines are surely fenced code. Fences are trusted only while every fence so far
// had a plain shape: opened at the start of its line (after plain quote markers) and
// closed by a plain closing line, the end of its quote or the end of the text.
std::vector<Line> classify(const std::vector<std::string>& lines, bool trust_code) {
    std::vector<Line> out(lines.size());
    bool trusted = trust_code;
    bool open = false;
    Fence fence;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        Line& info = out[i];
        if (open) {
            int count = 0;
            const std::size_t prefix = quote_prefix(line, fence.depth, count);
            if (count == fence.depth) {
                const Closer closer = closes(line.substr(prefix), fence);
                if (closer == Closer::No) {
                    info.kind = Kind::Verbatim;
                    continue;
                }
                open = false;
                if (closer == Closer::Yes) {
                    info.kind = Kind::Verbatim;
                    continue;
                }
                trusted = false;  // a tab before the closing run: the renderer may differ
            } else {
                open = false;  // the quote that held the fence has ended
            }
        }
        int count = 0;
        info.prefix = quote_prefix(line, 1 << 20, count);
        if (!trusted) continue;
        int strict_count = 0;
        const std::size_t strict = strict_quote_prefix(line, strict_count);
        // A '|' may make the line a table row for some renderers instead of a fence.
        if (fence_at(line, strict, fence) && line.find('|') == std::string_view::npos) {
            fence.depth = strict_count;
            open = true;
            info.kind = Kind::Opener;
            info.prefix = strict;
            info.info = strict + fence.len;
        } else if (fence_like(line)) {
            trusted = false;
        }
    }
    return out;
}

// Marks the characters of code spans that are surely read as code spans: spans that
// start and end on one line and hold no '|' (a table cell ends there) and no carriage
// return. Every other backtick is written as an entity, so no stray backtick (from this
// text or a neighbouring one) can pair with a kept span's backticks differently.
std::vector<bool> trusted_spans(std::string_view text) {
    std::vector<bool> keep(text.size(), false);
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '\\' && i + 1 < text.size() && is_ascii_punct(text[i + 1])) {
            i += 2;
            continue;
        }
        if (text[i] != '`') {
            ++i;
            continue;
        }
        const std::size_t len = run_length(text, i, '`');
        std::size_t j = i + len;
        std::size_t close = std::string_view::npos;
        while (j < text.size()) {
            if (text[j] != '`') {
                ++j;
                continue;
            }
            const std::size_t other = run_length(text, j, '`');
            if (other == len) {
                close = j;
                break;
            }
            j += other;
        }
        if (close == std::string_view::npos) {
            i += len;
            continue;
        }
        const std::size_t end = close + len;
        if (text.substr(i, end - i).find_first_of("\n\r|") == std::string_view::npos)
            for (std::size_t k = i; k < end; ++k) keep[k] = true;
        i = end;
    }
    return keep;
}

void append_escaped(std::string& out, std::string_view text, const std::vector<bool>& keep,
                    std::size_t offset) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (keep[offset + i]) {
            out += c;
        } else if (c == '\\' && i + 1 < text.size() && is_ascii_punct(text[i + 1])) {
            const char next = text[i + 1];
            if (next == '&' || next == '<' || next == '>') {
                out += entity(next);  // "\<" already meant a literal "<"
            } else {
                out += c;
                out += next;
            }
            ++i;
        } else {
            out += entity(c);
        }
    }
}

std::string escape_plain(std::string_view text) {
    std::string out;
    for (const char c : text) out += entity(c);
    return out;
}

}  // namespace

std::vector<std::string> escape_markdown_lines(const std::vector<std::string>& lines,
                                               MdContext context) {
    bool math = false;
    bool lone_cr = false;  // a carriage return inside a line ends that line for the renderer
    for (const std::string& line : lines) {
        math = math || has_math(line);
        const std::size_t cr = line.find('\r');
        lone_cr = lone_cr || (cr != std::string::npos && cr + 1 < line.size());
    }
    const bool block = context == MdContext::Block;
    std::vector<Line> kinds =
        block ? classify(lines, !math && !lone_cr) : std::vector<Line>(lines.size());

    // The inline text of all non-code lines, joined, for code-span pairing.
    std::string joined;
    std::vector<std::size_t> offsets(lines.size(), 0);
    bool first = true;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (kinds[i].kind != Kind::Text) continue;
        if (!first) joined += '\n';
        first = false;
        offsets[i] = joined.size();
        joined += std::string_view(lines[i]).substr(kinds[i].prefix);
    }
    const std::vector<bool> keep = math ? std::vector<bool>(joined.size(), false)
                                        : trusted_spans(joined);

    std::vector<std::string> out(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        const Line& info = kinds[i];
        switch (info.kind) {
            case Kind::Verbatim: out[i] = std::string(line); break;
            case Kind::Opener:
                out[i] = std::string(line.substr(0, info.info)) + escape_plain(line.substr(info.info));
                break;
            case Kind::Text:
                out[i] = std::string(line.substr(0, info.prefix));
                append_escaped(out[i], line.substr(info.prefix), keep, offsets[i]);
                break;
        }
    }
    return out;
}

std::string escape_markdown(std::string_view text, MdContext context) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        lines.emplace_back(text.substr(start, end == std::string_view::npos ? text.npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    std::string out;
    const std::vector<std::string> escaped = escape_markdown_lines(lines, context);
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (i > 0) out += '\n';
        out += escaped[i];
    }
    return out;
}

}  // namespace tulvek::viewkit
