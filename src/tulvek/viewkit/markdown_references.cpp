// Reference links in model text: "[text][label]", "[label][]" and "[label]", with a
// definition line "[label]: https://... 'title'" anywhere in the text. Footnotes as
// models write them, "[^1]" and "[^1]: https://...", are references like any other.
//
// References stay references, so that every renderer resolves them as it resolves the
// raw text, a definition that it reads as a line of text included. A definition line
// is kept when its target is http(s) and its title plain, as inline links are, and is
// written in one form that stays a definition: the title in single quotes, nothing
// else on the line. Any other definition line is text. A reference keeps its brackets
// when its label's first definition is a kept one and the label is plain (written as
// is, it matches the definition as the renderer compares them); every other bracket is
// escaped, so a renderer only ever finds the kept definitions. A reference followed by
// '(' is text, since a renderer would take it for an inline link with whatever target
// follows, and so is "[label]" followed by ':', which could start a definition.
#include <map>
#include <string>
#include <vector>

#include "viewkit.hpp"

namespace tulvek::viewkit {

namespace {

constexpr std::size_t npos = std::string_view::npos;
constexpr std::size_t kLabelMaxChars = 999;  // longer ones are no labels to renderers

// A label as renderers match it.
std::string normalize_label(std::string_view label) {
    std::string out;
    bool space = false;
    for (const char c : label) {
        if (c == ' ' || c == '\t') {
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

bool label_char(char c) {
    return c == ' ' || static_cast<unsigned char>(c) >= 0x80 || (c >= '0' && c <= '9') ||
           (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || std::string_view("-_.:/#+,;=%'!?*^").find(c) != npos;
}

bool plain_label(std::string_view label) {
    return !label.empty() && label.size() <= kLabelMaxChars && label.find_first_not_of(' ') != npos &&
           run_length_if(label, 0, label_char) == label.size();
}

bool blank_rest(std::string_view text, std::size_t pos) {
    return pos >= text.size() || text.find_first_not_of(" \t\r", pos) == npos;
}

struct Definition {
    std::string label;    // as renderers match it
    std::string written;  // the line as it is kept, or empty when it stays text
};

// A definition line (without its quote markers): up to three spaces, "[label]:", then
// for a kept one spaces, an http(s) address and an optional plain title.
bool read_definition(std::string_view line, Definition& definition) {
    const std::size_t indent = run_length(line, 0, ' ');
    if (indent > 3 || indent >= line.size() || line[indent] != '[') return false;
    const std::size_t close = line.find_first_of("[]", indent + 1);
    if (close == npos || line[close] != ']' || close + 1 >= line.size() || line[close + 1] != ':') return false;
    const std::string_view label = line.substr(indent + 1, close - indent - 1);
    if (label.find_first_not_of(" \t") == npos || label.size() > kLabelMaxChars) return false;
    definition.label = normalize_label(label);
    definition.written.clear();

    const std::size_t target = close + 2 + run_length(line, close + 2, ' ');
    const std::size_t address = address_end(line, target, true);
    if (!plain_label(label) || address == npos) return true;
    MdSpan span{MdSpan::Kind::LinkClose, close, npos, target, address};
    const std::size_t end = title_end(line, address, span);
    if (end == npos || !blank_rest(line, end)) return true;
    definition.written = std::string(line.substr(0, close + 1)) + ": ";
    append_link_target(definition.written, line, span);
    if (line.back() == '\r') definition.written += '\r';  // the line end, as text lines keep it
    return true;
}

}  // namespace

MdLabels take_link_definitions(const std::vector<std::string_view>& lines, std::vector<MdLine>& layout) {
    std::map<std::string, bool> first;  // label: whether its first definition is kept
    for (std::size_t i = 0; i < lines.size(); ++i) {
        MdLine& line = layout[i];
        Definition definition;
        if (!line.text || line.task_box != npos || !read_definition(lines[i].substr(line.prefix), definition))
            continue;
        first.emplace(definition.label, !definition.written.empty());
        if (definition.written.empty()) continue;
        line.text = false;
        line.code = std::string(lines[i].substr(0, line.prefix)) + definition.written;
    }
    MdLabels labels;
    for (const auto& [label, kept] : first)
        if (kept) labels.insert(label);
    return labels;
}

std::size_t reference_end(std::string_view text, std::size_t open, std::size_t close, const MdLabels& labels,
                          std::size_t& label_open) {
    label_open = npos;
    std::string_view label = text.substr(open + 1, close - open - 1);
    std::size_t end = close + 1;
    if (end < text.size() && text[end] == '[') {
        const std::size_t second = end + 1 + run_length_if(text, end + 1, label_char);
        if (second >= text.size() || text[second] != ']') return npos;
        if (second > end + 1) {
            label_open = end;
            label = text.substr(end + 1, second - end - 1);
        }
        end = second + 1;
    }
    if (!plain_label(label) || labels.count(normalize_label(label)) == 0) return npos;
    if (end < text.size() && (text[end] == '(' || (text[end] == ':' && end == close + 1))) return npos;
    return end;
}

}  // namespace tulvek::viewkit
