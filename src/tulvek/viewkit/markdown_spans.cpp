// The parts of a paragraph's text that the Markdown escaper does not escape character
// by character: code spans, maths for the notebook's maths step, http(s) links and
// references to them.
//
// Maths is paired conservatively, close to how notebooks cut it out of the source:
// - "$...$" is inline maths when the opening '$' is followed by a non-space and the
//   closing one, the next unescaped '$' on the same line, follows a non-space and is
//   followed by neither a digit nor another '$', and the opening one is not followed
//   by an amount of money ("$10," "$1,000.50 "). So "costs $5", "$5 and $10" and
//   "$10, or US$ 20" are text, and their dollars are shown as dollars.
// - "$$...$$" is display maths when it holds more than spaces and no single '$'. It may
//   run over the line feeds the caller allows, never over a blank line, and then holds
//   no TeX comment ('%'), since its lines are joined into one.
// - "\begin{name}...\end{name}" (a name of ASCII letters, with or without a '*') is
//   a LaTeX environment, which notebooks take out whole, like display maths: it ends
//   at the first "\end" of the same name, holds dollars as written and follows the
//   display rules on line feeds and comments.
// - Each holds balanced braces, no code span, no backtick and no '"' (notebooks put
//   maths back into the rendered HTML unescaped, attribute values included). A '$'
//   right after a backslash never opens or closes maths; the maths that comes first
//   takes the rest of its text, whatever other maths signs it holds.
//
// Addresses are taken out before maths, since the renderer links them as written: one
// in angle brackets that holds a '$' or other than plain URL characters, and a bare
// http(s) or "www." address (as far as a notebook's renderer, marked, links it) that
// holds a '$', '[' or ']', which the escaper would otherwise write with a backslash
// that the renderer keeps in the link, or that ends in a '&'. Their dollars belong to
// the address, never to a formula. So does the target of a link that holds a dollar.
#include <algorithm>
#include <string>
#include <vector>

#include "viewkit.hpp"

namespace tulvek::viewkit {

bool is_ascii_punct(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x21 && u <= 0x7e && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                                       (c >= 'A' && c <= 'Z'));
}

std::size_t run_length(std::string_view text, std::size_t pos, char c) {
    std::size_t end = pos;
    while (end < text.size() && text[end] == c) ++end;
    return end - pos;
}

bool environment_sign(std::string_view text, std::size_t pos) {
    for (const std::string_view word : {std::string_view("\\begin{"), std::string_view("\\end{")}) {
        if (text.size() - pos < word.size()) continue;
        bool same = true;
        for (std::size_t k = 0; k < word.size() && same; ++k) {
            const char c = text[pos + k];
            same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == word[k];
        }
        if (same) return true;
    }
    return false;
}

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool escape_pair(std::string_view text, std::size_t pos) {
    return text[pos] == '\\' && pos + 1 < text.size() && is_ascii_punct(text[pos + 1]);
}

void mark(std::vector<bool>& taken, std::size_t begin, std::size_t end) {
    std::fill(taken.begin() + static_cast<std::ptrdiff_t>(begin),
              taken.begin() + static_cast<std::ptrdiff_t>(end), true);
}

// A run of backticks and the next run of the same length. Only spans within one line
// are kept; a pair across lines stays text.
void find_code(std::string_view text, std::vector<MdSpan>& spans, std::vector<bool>& taken) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (escape_pair(text, i)) {
            i += 2;
            continue;
        }
        if (text[i] != '`') {
            ++i;
            continue;
        }
        const std::size_t len = run_length(text, i, '`');
        std::size_t j = i + len;
        std::size_t close = npos;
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
        if (close == npos) {
            i += len;
            continue;
        }
        const std::size_t end = close + len;
        if (text.substr(i, end - i).find_first_of("\n\r") == npos) {
            spans.push_back({MdSpan::Kind::Code, i, end, i + len, close});
            mark(taken, i, end);
        }
        i = end;
    }
}

bool blank_line_after(std::string_view text, std::size_t feed) {
    for (std::size_t k = feed + 1; k < text.size() && text[k] != '\n'; ++k)
        if (!is_space(text[k])) return false;
    return true;
}

// An amount of money after a '$' at `pos`: digits with ',' or '.' between them, then
// the end of the text, a space or a punctuation mark that ends a clause.
bool money_at(std::string_view text, std::size_t pos) {
    std::size_t k = pos;
    if (k >= text.size() || text[k] < '0' || text[k] > '9') return false;
    while (k < text.size() && ((text[k] >= '0' && text[k] <= '9') ||
                               ((text[k] == ',' || text[k] == '.') && k + 1 < text.size() &&
                                text[k + 1] >= '0' && text[k + 1] <= '9')))
        ++k;
    if (k < text.size() && std::string_view(",.;:!?)").find(text[k]) != npos) ++k;
    return k >= text.size() || is_space(text[k]);
}

enum class Formula { Inline, Display, Environment };

constexpr std::string_view kBegin = "\\begin{";

// "\end{name}" for an environment opened at `open`, with `body` set past its opening;
// empty when no environment opens there.
std::string environment_closer(std::string_view text, std::size_t open, std::size_t& body) {
    if (text.substr(open, kBegin.size()) != kBegin) return {};
    std::size_t k = open + kBegin.size();
    while (k < text.size() && ((text[k] >= 'a' && text[k] <= 'z') || (text[k] >= 'A' && text[k] <= 'Z'))) ++k;
    if (k < text.size() && text[k] == '*') ++k;
    if (k >= text.size() || text[k] != '}') return {};
    body = k + 1;
    return "\\end" + std::string(text.substr(open + kBegin.size() - 1, body - open - kBegin.size() + 1));
}

// The end of a formula opened at `open`, or npos when it is not one.
std::size_t formula_end(std::string_view text, std::size_t open, Formula kind,
                        const std::vector<bool>& taken, const std::vector<bool>& crossable) {
    const std::size_t n = text.size();
    std::size_t k = open + (kind == Formula::Display ? 2 : 1);
    std::string closer;
    if (kind == Formula::Environment && (closer = environment_closer(text, open, k)).empty()) return npos;
    if (kind == Formula::Inline && (k >= n || is_space(text[k]) || money_at(text, k))) return npos;
    int depth = 0;
    bool filled = false, comment = false, lines = false;
    for (; k < n; ++k) {
        const char c = text[k];
        if (taken[k] || c == '"' || c == '`') return npos;
        if (!closer.empty() && text.substr(k, closer.size()) == closer)
            return depth == 0 && !(lines && comment) ? k + closer.size() : npos;
        if (c == '\\' && k + 1 < n && (text[k + 1] == '{' || text[k + 1] == '}' || text[k + 1] == '$')) {
            filled = true;
            ++k;
            continue;
        }
        if (c == '\r' && !(kind != Formula::Inline && k + 1 < n && text[k + 1] == '\n')) return npos;
        if (c == '\n') {
            if (kind == Formula::Inline || !crossable[k] || blank_line_after(text, k)) return npos;
            lines = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}') {
            if (--depth < 0) return npos;
        } else if (c == '%' && text[k - 1] != '\\') {
            comment = true;
        } else if (c == '$' && kind == Formula::Display) {
            const bool closed = k + 1 < n && text[k + 1] == '$';
            return closed && depth == 0 && filled && !(lines && comment) ? k + 2 : npos;
        } else if (c == '$' && kind == Formula::Inline) {
            if (is_space(text[k - 1]) || depth != 0) return npos;
            if (k + 1 < n && ((text[k + 1] >= '0' && text[k + 1] <= '9') || text[k + 1] == '$'))
                return npos;
            return k + 1;
        }
        filled = filled || !is_space(c);
    }
    return npos;
}

void find_maths(std::string_view text, std::vector<MdSpan>& spans, std::vector<bool>& taken,
                const std::vector<bool>& crossable) {
    std::vector<MdSpan> found;
    std::size_t i = 0;
    while (i < text.size()) {
        const bool dollar = text[i] == '$' && !(i > 0 && text[i - 1] == '\\');
        if (taken[i] || !(dollar || text[i] == '\\')) {
            ++i;
            continue;
        }
        const bool display = dollar && i + 1 < text.size() && text[i + 1] == '$' && !taken[i + 1];
        const Formula kind = !dollar ? Formula::Environment : display ? Formula::Display : Formula::Inline;
        const std::size_t end = formula_end(text, i, kind, taken, crossable);
        if (end == npos) {
            i += display ? 2 : 1;
            continue;
        }
        found.push_back({MdSpan::Kind::Maths, i, end, i, end});
        i = end;
    }
    for (const MdSpan& span : found) mark(taken, span.begin, span.end);
    spans.insert(spans.end(), found.begin(), found.end());
}

// The ']' that ends a link label opened at `open`: on the same line, with no other
// bracket of the text before it (code and maths inside the label are fine).
std::size_t label_end(std::string_view text, std::size_t open, const std::vector<bool>& taken) {
    for (std::size_t k = open + 1; k < text.size(); ++k) {
        if (taken[k]) continue;
        if (escape_pair(text, k) && !taken[k + 1]) {
            ++k;
            continue;
        }
        const char c = text[k];
        if (c == '\n' || c == '\r' || c == '[') return npos;
        if (c == ']') return k;
    }
    return npos;
}

bool url_char(char c) {
    return is_alnum(c) || std::string_view("-._~:/?#@!&'*+,;=%").find(c) != npos;
}

// How many letters and digits end at `pos` (exclusive).
std::size_t run_length_back(std::string_view text, std::size_t pos) {
    std::size_t k = pos;
    while (k > 0 && is_alnum(text[k - 1])) --k;
    return pos - k;
}

bool scheme_at(std::string_view text, std::size_t pos) {
    std::size_t k = pos;
    std::string scheme;
    while (k < text.size() && scheme.size() < 5 && text[k] != ':') {
        const char c = text[k++];
        scheme += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return (scheme == "http" || scheme == "https") && text.substr(k, 3) == "://";
}

// Where the host of an address at `pos` starts (after "http://", "https://" or
// "www."), or npos when no address starts there.
std::size_t host_start(std::string_view text, std::size_t pos) {
    std::size_t host = npos;
    if (scheme_at(text, pos))
        host = text.find("://", pos) + 3;
    else if (text.substr(pos, 4) == "www.")
        host = pos + 4;
    return host < text.size() && (is_alnum(text[host]) || text[host] == '-') ? host : npos;
}

// The length of a space at `pos` that is not ASCII but that the renderer's script
// takes for a space (no-break, ideographic and the like, in UTF-8), or 0.
std::size_t wide_space_length(std::string_view text, std::size_t pos) {
    constexpr std::string_view kSpaces[] = {"\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9",
                                            "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80", "\xEF\xBB\xBF"};
    for (const std::string_view space : kSpaces)
        if (text.substr(pos, space.size()) == space) return space.size();
    const bool en_to_hair = text.substr(pos, 2) == "\xE2\x80" && pos + 2 < text.size() &&
                            static_cast<unsigned char>(text[pos + 2]) <= 0x8A;  // U+2000 to U+200A
    return en_to_hair ? 3 : 0;
}

bool space_at(std::string_view text, std::size_t pos) {
    return is_space(text[pos]) || wide_space_length(text, pos) > 0;
}

// Where marked's automatic link of an address at `pos`, whose host starts at `host`,
// ends, at `limit` at the latest: everything up to a space or a '<', less what its
// "backpedal" gives back, round after round until nothing changes: from the first '('
// that opens no pair, and at the end trailing punctuation (a ')' that closes a pair
// aside) and an entity. Worked out in one pass each way, so that long runs cost no
// more than short.
std::size_t bare_address_end(std::string_view text, std::size_t pos, std::size_t host, std::size_t limit) {
    std::size_t end = host;
    while (end < limit && !space_at(text, end) && text[end] != '<') ++end;

    std::vector<bool> closes_pair(end - pos, false);
    for (std::size_t k = pos; k < end; ++k) {
        if (text[k] != '(') continue;
        const std::size_t close = text.substr(0, end).find(')', k + 1);
        if (close == npos) {
            end = k;
            break;
        }
        closes_pair[close - pos] = true;
        k = close;
    }
    constexpr std::string_view trailing = "?!.,:;*_'\"~)";
    const auto given_back = [&](std::size_t k) {
        return trailing.find(text[k]) != npos && !closes_pair[k - pos];
    };
    while (end > host && given_back(end - 1)) {
        std::size_t run = end - 1;
        while (run > host && given_back(run - 1)) --run;
        end = run;
        // A run that starts with the ';' of an entity takes the entity with it: the
        // rounds give the run back one character at a time, and the entity then ends it.
        if (text[run] != ';') continue;
        const std::size_t name = run - std::min(run - host, run_length_back(text, run));
        if (name < run && name > host && text[name - 1] == '&') end = name - 1;
    }
    return end;
}

// Whether a bracket of the text's own stands at `pos` (not escaped, not in a span).
bool bracket_at(std::string_view text, std::size_t pos, char bracket, const std::vector<bool>& taken) {
    return text[pos] == bracket && !taken[pos] && !(pos > 0 && text[pos - 1] == '\\');
}

// Whether `pos` lies in the label of a link or a reference ("[...](" or "[...]["),
// where the renderer links no address.
bool in_link_label(std::string_view text, std::size_t pos, const std::vector<bool>& taken) {
    int depth = 0;
    std::size_t open = pos;
    for (; open > 0 && text[open - 1] != '\n'; --open) {
        if (bracket_at(text, open - 1, ']', taken)) ++depth;
        if (bracket_at(text, open - 1, '[', taken) && depth-- == 0) break;
    }
    if (open == 0 || text[open - 1] != '[') return false;
    depth = 0;
    for (std::size_t k = pos; k < text.size() && text[k] != '\n'; ++k) {
        if (bracket_at(text, k, '[', taken)) ++depth;
        if (bracket_at(text, k, ']', taken) && depth-- == 0)
            return k + 1 < text.size() && (text[k + 1] == '(' || text[k + 1] == '[');
    }
    return false;
}

// Addresses written as links to themselves: in angle brackets (autolinks) holding a
// '$' or other than plain URL characters, and bare ones that the renderer would link
// otherwise than written once escaped: holding a character that the escaper writes
// with a backslash, or ending in '&'. One that is a link's target ("](" before it) goes
// to `targets` instead, for the link to take.
void find_addresses(std::string_view text, std::vector<MdSpan>& spans, std::vector<MdSpan>& targets,
                    std::vector<bool>& taken) {
    std::size_t i = 0;
    while (i < text.size()) {
        const bool angle = text[i] == '<';
        const std::size_t begin = angle ? i + 1 : i;
        const std::size_t host = taken[i] || begin >= text.size() ? npos : host_start(text, begin);
        if (host == npos || (angle && !scheme_at(text, begin))) {  // "<www." is no autolink
            ++i;
            continue;
        }
        const auto first_taken = std::find(taken.begin() + static_cast<std::ptrdiff_t>(begin), taken.end(), true);
        const auto limit = static_cast<std::size_t>(first_taken - taken.begin());
        std::size_t end = begin, after = npos;
        if (angle) {
            while (end < limit && !space_at(text, end) && text[end] != '<' && text[end] != '>') ++end;
            after = end < limit && text[end] == '>' ? end + 1 : npos;
        } else {
            end = after = bare_address_end(text, i, host, limit);
        }
        // In angle brackets, one holding a dollar or one that the links found after maths
        // do not take. Bare, one whose '&' at the end, written "&amp;", would otherwise be
        // given back as an entity.
        const std::string_view address = text.substr(begin, end - begin);
        const bool written = angle ? address.find('$') != npos || address_end(text, begin, true) != end
                                   : address.find_first_of("$[]") != npos || address.back() == '&';
        if (after == npos || !written || (!angle && in_link_label(text, i, taken))) {
            ++i;
            continue;
        }
        const bool target = !angle && i >= 2 && text.substr(i - 2, 2) == "](";
        (target ? targets : spans).push_back({MdSpan::Kind::Autolink, i, after, begin, end});
        mark(taken, i, after);
        i = after;
    }
}

bool title_char(char c) {
    return c == ' ' || static_cast<unsigned char>(c) >= 0x80 || is_alnum(c) ||
           std::string_view("-._~:/?#@!*+,;=%").find(c) != npos;
}

// "(http://...)" or "(https://...)" at `paren`, with an optional title. Returns the
// end, or npos; `span` gets the target and the title.
std::size_t target_end(std::string_view text, std::size_t paren, MdSpan& span) {
    if (paren >= text.size() || text[paren] != '(') return npos;
    const std::size_t address = address_end(text, paren + 1, true);
    if (address == npos) return npos;
    span.inner_begin = paren + 1;
    span.inner_end = address;
    const std::size_t k = title_end(text, address, span);
    return k < text.size() && text[k] == ')' ? k + 1 : npos;
}

void find_links(std::string_view text, std::vector<MdSpan>& spans, const std::vector<bool>& taken,
                const MdLabels& labels) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (taken[i]) {
            ++i;
            continue;
        }
        if (escape_pair(text, i) && !taken[i + 1]) {
            i += 2;
            continue;
        }
        if (text[i] == '<') {  // an autolink: "<http://...>"
            const std::size_t address = address_end(text, i + 1, true);
            if (address != npos && address < text.size() && text[address] == '>' &&
                std::none_of(taken.begin() + static_cast<std::ptrdiff_t>(i),
                             taken.begin() + static_cast<std::ptrdiff_t>(address + 1), [](bool t) { return t; })) {
                spans.push_back({MdSpan::Kind::Autolink, i, address + 1, i + 1, address});
                i = address + 1;
                continue;
            }
        }
        const std::size_t close = text[i] == '[' ? label_end(text, i, taken) : npos;
        if (close == npos) {
            ++i;
            continue;
        }
        MdSpan target{MdSpan::Kind::LinkClose, close, npos};
        std::size_t end = target_end(text, close + 1, target);
        std::size_t label_open = npos;
        if (end != npos) {
            target.end = end;
            spans.push_back({MdSpan::Kind::LinkOpen, i, i + 1, i + 1, i + 1});
            spans.push_back(target);
        } else if ((end = reference_end(text, i, close, labels, label_open)) == npos) {
            ++i;
            continue;
        } else if (label_open == npos) {
            spans.push_back({MdSpan::Kind::Reference, i, end});
        } else {
            spans.push_back({MdSpan::Kind::LinkOpen, i, i + 1, i + 1, i + 1});
            spans.push_back({MdSpan::Kind::ReferenceClose, close, end});
        }
        i = end;
    }
}

}  // namespace

// The end of "http://" or "https://" and an address at `pos` (any case of the scheme),
// or npos. The address holds only plain URL characters and dollars (no quotes, angle
// brackets, spaces or backslashes) and, when `parentheses`, balanced parentheses.
std::size_t address_end(std::string_view text, std::size_t pos, bool parentheses) {
    std::size_t k = pos;
    std::string scheme;
    while (k < text.size() && scheme.size() < 8 && text[k] != ':') {
        const char c = text[k++];
        scheme += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if ((scheme != "http" && scheme != "https") || text.substr(k, 3) != "://") return npos;
    k += 3;
    const std::size_t start = k;
    int depth = 0;
    for (; k < text.size(); ++k) {
        const char c = text[k];
        if (parentheses && c == '(') {
            ++depth;
        } else if (parentheses && c == ')' && depth > 0) {
            --depth;
        } else if (!url_char(c) && c != '$') {
            break;
        }
    }
    return k > start && depth == 0 ? k : npos;
}

// Spaces after an address at `pos`, with a title after at least one of them: text in
// double or single quotes that holds only letters, digits, spaces and harmless
// punctuation. Returns where they end, or npos when quotes there open any other
// title; `span` gets the title, without its quotes.
std::size_t title_end(std::string_view text, std::size_t pos, MdSpan& span) {
    std::size_t k = pos + run_length(text, pos, ' ');
    if (k == pos || k >= text.size() || (text[k] != '"' && text[k] != '\'')) return k;
    const char quote = text[k];
    const std::size_t begin = k + 1;
    std::size_t end = begin;
    while (end < text.size() && title_char(text[end])) ++end;
    if (end >= text.size() || text[end] != quote) return npos;
    span.title_begin = begin;
    span.title_end = end;
    return end + 1 + run_length(text, end + 1, ' ');
}

std::vector<MdSpan> find_markdown_spans(std::string_view text, const std::vector<bool>& crossable,
                                        const MdLabels& labels) {
    std::vector<MdSpan> spans;
    std::vector<bool> taken(text.size(), false);
    std::vector<MdSpan> targets;
    find_code(text, spans, taken);
    find_addresses(text, spans, targets, taken);
    find_maths(text, spans, taken, crossable);
    find_links(text, spans, taken, labels);
    // A link's target that no link took is an address like any other.
    for (const MdSpan& target : targets) {
        const bool linked = std::any_of(spans.begin(), spans.end(), [&](const MdSpan& span) {
            return span.kind == MdSpan::Kind::LinkClose && span.begin < target.begin && target.begin < span.end;
        });
        if (!linked) spans.push_back(target);
    }
    std::sort(spans.begin(), spans.end(),
              [](const MdSpan& a, const MdSpan& b) { return a.begin < b.begin; });
    return spans;
}

}  // namespace tulvek::viewkit
