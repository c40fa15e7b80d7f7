// Small idioms shared by the display and composition functions.
#include <string>

#include "common.hpp"
#include "viewkit.hpp"

namespace tulvek::viewkit {

namespace cm = tulvek::common;

// A split without arguments cuts at runs of whitespace and drops them at both ends, so " ab\n cd "
// becomes "abcd".
py::str without_whitespace(py::handle text) {
    return py::str("").attr("join")(text.attr("split")());
}

std::string describe_exception(const py::object& error) {
    return cm::shown_text(py::type::of(error).attr("__name__")) + ": " +
           cm::shown_text(error);
}

// One pass from left to right: inserted values are not scanned again, and braces around an unknown
// key stay as written. With a = "{b}" and b = "x", "{a}{b}" gives "{b}x". For duplicate keys the
// first pair wins.
std::string fill(std::string_view text,
                 const std::vector<std::pair<std::string, std::string>>& values) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        bool replaced = false;
        if (text[i] == '{') {
            for (const auto& [key, value] : values) {
                if (text.compare(i, key.size() + 2, "{" + key + "}") == 0) {
                    out += value;
                    i += key.size() + 2;
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

// Each pair is a count of leading spaces, which must not be negative, and the line's text. No line
// feed follows the last line.
std::string indented_lines(const std::vector<std::pair<int, const char*>>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out.append(static_cast<std::size_t>(lines[i].first), ' ');
        out += lines[i].second;
    }
    return out;
}

}  // namespace tulvek::viewkit
