// The block structure of a Markdown text as far as escaping needs it: which lines are
// code, and the boxes of task list items.
//
// Code is written as the text has it, since the renderer escapes code content itself,
// but only where it provably stays code under every renderer a notebook uses:
// - A fenced block becomes a backtick fence longer than any backtick run inside it,
//   always closed, with a plain language word at most. Its opening line stands where
//   the renderer takes it as a fence whatever container it is in: at most three spaces
//   into its quote, or within three spaces of the content of a list item that is
//   provably open. Every line of the block, the closing one included, repeats the
//   opening line's quote markers and indentation, so it stays in that container.
// - An indented code line stays as written when it follows a blank line (or another
//   such line), with four spaces more than any list item that may still be open.
// Everything else is text for the escaper.
#include <algorithm>
#include <string>
#include <vector>

#include "viewkit.hpp"

namespace tulvek::viewkit {

namespace {

constexpr int kAnyDepth = 1 << 20;
constexpr std::size_t kAnyWidth = std::size_t{1} << 20;
constexpr std::size_t kNone = std::string_view::npos;

bool is_blank_char(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

bool is_blank(std::string_view s) { return std::all_of(s.begin(), s.end(), is_blank_char); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A carriage return inside a line ends a line for the renderer; one at its end belongs
// to the line feed.
bool one_line(std::string_view line) {
    const std::size_t cr = line.find('\r');
    return cr == kNone || cr + 1 == line.size();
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
};

// A fence run at `pos` (three or more backticks or tildes; a backtick fence's info
// string holds no backtick).
bool fence_at(std::string_view line, std::size_t pos, Fence& fence) {
    if (pos >= line.size() || (line[pos] != '`' && line[pos] != '~')) return false;
    const char c = line[pos];
    const std::size_t len = run_length(line, pos, c);
    if (len < 3) return false;
    if (c == '`' && line.find('`', pos + len) != kNone) return false;
    fence = {c, len};
    return true;
}

bool closes(std::string_view content, const Fence& fence) {
    const std::size_t pos = run_length(content, 0, ' ');
    if (pos > 3) return false;
    const std::size_t run = run_length(content, pos, fence.ch);
    return run >= fence.len && is_blank(content.substr(pos + run));
}

// The info string's language when it is one plain word, else nothing.
std::string language(std::string_view info) {
    const std::size_t begin = info.find_first_not_of(" \t");
    if (begin == kNone) return {};
    const std::string_view word = info.substr(begin, info.find_first_of(" \t", begin) - begin);
    bool plain = word.size() <= 40;
    for (const char c : word)
        plain = plain && (is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          c == '_' || c == '+' || c == '-');
    return plain ? std::string(word) : std::string();
}

// Whether code holds something a notebook's maths step takes for the start or end of a
// formula: a dollar, "\\(" and the like, "\begin{" or "\end{". That step runs before
// Markdown and pairs such signs across code blocks, so their content could end up
// outside its block.
bool maths_sign(std::string_view code) {
    for (std::size_t k = 0; k < code.size(); ++k) {
        if (code[k] == '$') return true;
        if (code[k] != '\\' || k + 2 >= code.size()) continue;
        if (code[k + 1] == '\\' && std::string_view("()[]").find(code[k + 2]) != kNone) return true;
        if (environment_sign(code, k)) return true;
    }
    return false;
}

// Code as one <pre><code> element on one line, for code that cannot stay as written.
std::string code_element(const std::vector<std::string>& lines, const std::string& language) {
    std::string out = language.empty() ? "<pre><code>" : "<pre><code class=\"language-" + language + "\">";
    for (const std::string& line : lines) {
        append_code(out, line);
        out += "&#10;";
    }
    return out + "</code></pre>";
}

// A line that could underline a heading: '-' or '=' alone, however indented.
bool underline(std::string_view line) {
    line.remove_prefix(std::min(line.size(), run_length_if(line, 0, is_blank_char)));
    if (line.empty() || (line[0] != '-' && line[0] != '=')) return false;
    return is_blank(line.substr(run_length(line, 0, line[0])));
}

struct Marker {
    std::size_t width = 0;  // where the item's content starts
    char kind = 0;          // the bullet, or '.' / ')' after a number
    bool interrupts = false;  // may start a list inside a paragraph
};

// A list item's marker at `pos`, with spaces and some content after it.
bool list_marker(std::string_view rest, std::size_t pos, Marker& marker) {
    std::size_t k = pos;
    bool one = false;
    if (k < rest.size() && (rest[k] == '-' || rest[k] == '*' || rest[k] == '+')) {
        marker.kind = rest[k++];
    } else {
        const std::size_t digits = std::min<std::size_t>(run_length_if(rest, k, is_digit), 10);
        if (digits == 0 || digits > 9 || k + digits >= rest.size()) return false;
        if (rest[k + digits] != '.' && rest[k + digits] != ')') return false;
        one = rest.substr(k, digits) == "1";
        marker.kind = rest[k + digits];
        k += digits + 1;
    }
    const std::size_t spaces = run_length(rest, k, ' ');
    if (spaces == 0 || is_blank(rest.substr(k + spaces)) || rest[k + spaces] == '\t') return false;
    marker.width = spaces > 4 ? k + 1 : k + spaces;
    marker.interrupts = marker.kind != '.' && marker.kind != ')' ? true : one;
    return true;
}

bool thematic_break(std::string_view rest) {
    char mark = 0;
    int count = 0;
    for (const char c : rest) {
        if (is_blank_char(c)) continue;
        if (mark == 0 && (c == '-' || c == '*' || c == '_')) mark = c;
        if (c != mark) return false;
        ++count;
    }
    return count >= 3;
}

// The widest list item a line may open, counted loosely: any marker-like start,
// nested ones on the line added up, the widest spacing assumed; a quote inside an
// item leaves the width unknown.
std::size_t loose_width(std::string_view rest) {
    std::size_t pos = 0, column = 0, width = 0;
    for (;;) {
        while (pos < rest.size() && (rest[pos] == ' ' || rest[pos] == '\t'))
            column += rest[pos++] == '\t' ? std::size_t{4} : std::size_t{1};
        std::size_t end = pos;
        if (end < rest.size() && (rest[end] == '-' || rest[end] == '*' || rest[end] == '+')) {
            ++end;
        } else {
            end += run_length_if(rest, end, is_digit);
            if (end == pos || end >= rest.size() || (rest[end] != '.' && rest[end] != ')')) break;
            ++end;
        }
        if (end < rest.size() && !is_blank_char(rest[end])) break;
        column += end - pos;
        pos = end;
        width = column + 5;
    }
    return width > 0 && pos < rest.size() && rest[pos] == '>' ? kAnyWidth : width;
}

class Layout {
public:
    explicit Layout(const std::vector<std::string_view>& lines) : lines_(lines), out_(lines.size()) {}

    std::vector<MdLine> run() {
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            if (open_ && continue_block(i)) continue;
            if (open_) end_block();
            take_line(i);
        }
        if (open_) end_block();
        if (indented_) end_indented();
        return std::move(out_);
    }

private:
    const std::vector<std::string_view>& lines_;
    std::vector<MdLine> out_;

    // A list item known to be open after the previous line.
    std::size_t item_width_ = 0;
    char item_kind_ = 0;
    int item_depth_ = 0;
    // The widest list item that may still be open, for indented code.
    std::size_t open_width_ = 0;
    // The previous line: blank, its quote depth, and whether it was indented code.
    bool prev_blank_ = true;
    int prev_depth_ = 0;
    bool prev_indented_ = false;
    bool prev_code_ = false;

    // The indented code block being read: its first and last non-blank lines.
    bool indented_ = false;
    bool indented_top_ = false;  // in no quote and no list item that may be open
    std::size_t indented_first_ = 0;
    std::size_t indented_last_ = 0;
    std::size_t indented_strip_ = 0;

    // The fenced block being read.
    bool open_ = false;
    Fence fence_;
    int depth_ = 0;
    std::size_t strip_ = 0;   // indentation taken off its content lines
    std::size_t opener_ = 0;  // its opening line
    std::string head_;        // the opening line up to its fence
    std::string prefix_;      // what its other lines start with
    std::string language_;
    std::vector<std::string> content_;
    bool after_text_ = false;   // its opening line follows a line of text
    bool after_table_ = false;  // which may be a table's row
    std::size_t item_after_ = 0;  // the list item open after the block

    void take_line(std::size_t i) {
        const std::string_view line = lines_[i];
        MdLine& here = out_[i];
        int depth = 0;
        here.prefix = quote_prefix(line, kAnyDepth, depth);
        const std::string_view rest = line.substr(here.prefix);
        const bool blank = is_blank(rest);
        const bool plain = one_line(line);
        const std::size_t indent = run_length(rest, 0, ' ');
        const bool tab = indent < rest.size() && rest[indent] == '\t';
        const bool after_blank = prev_blank_ && prev_depth_ == depth;
        const bool in_item = item_width_ > 0 && item_depth_ == depth;

        if (blank) {
            if (!in_item || prev_blank_) item_width_ = 0;
            if (indented_ && prev_depth_ != depth) end_indented();
            remember(true, depth, false, false);
            prev_indented_ = indented_;
            return;
        }

        // Indented code.
        if (plain && !tab && indent >= 4 + open_width_ && (after_blank || (prev_indented_ && prev_depth_ == depth))) {
            if (!indented_) {
                indented_ = true;
                indented_top_ = depth == 0 && !in_item && open_width_ == 0;
                indented_first_ = i;
                indented_strip_ = 4 + (in_item ? item_width_ : 0);
            }
            indented_last_ = i;
            if (in_item && indent < item_width_) item_width_ = 0;
            remember(false, depth, true, true);
            return;
        }
        if (indented_) end_indented();

        Marker marker;
        const bool relative = indent <= 3 || (in_item && indent <= item_width_ + 3);
        const bool item = plain && !tab && relative && list_marker(rest, indent, marker) && !thematic_break(rest) &&
                          (after_blank || marker.interrupts ||
                           (in_item && indent < item_width_ && marker.kind == item_kind_));
        if (plain) {
            const std::size_t loose = loose_width(rest);
            if (loose == 0 && indent == 0 && after_blank) open_width_ = 0;
            open_width_ = std::max(open_width_, loose);
        } else {
            open_width_ = kAnyWidth;
        }

        // A fence: where the renderer takes it as one, in whatever container.
        std::size_t at = kNone;
        if (!tab && indent <= 3 && fence_at(rest, indent, fence_))
            at = indent;
        else if (!tab && in_item && indent >= item_width_ && indent <= item_width_ + 3 && fence_at(rest, indent, fence_))
            at = indent;
        else if (item && fence_at(rest, marker.width, fence_))
            at = marker.width;
        if (at != kNone) {
            open_block(i, depth, at, item ? marker.width : in_item && at >= item_width_ ? item_width_ : 0);
            if (item) item_kind_ = marker.kind;
            return;
        }

        if (item) {
            item_width_ = marker.width;
            item_kind_ = marker.kind;
            item_depth_ = depth;
            const std::string_view box = rest.substr(marker.width, 4);
            if (box.size() == 4 && box[0] == '[' && (box[1] == ' ' || box[1] == 'x' || box[1] == 'X') &&
                box[2] == ']' && (box[3] == ' ' || box[3] == '\t'))
                here.task_box = marker.width;
        } else if (!(in_item && plain && !tab && indent >= item_width_)) {
            item_width_ = 0;
        }
        remember(false, depth, false, false);
    }

    void remember(bool blank, int depth, bool indented, bool code) {
        prev_blank_ = blank;
        prev_depth_ = depth;
        prev_indented_ = indented;
        prev_code_ = code;
    }

    // Whether a line that could underline a heading follows. A blank line would end the
    // heading, but the blank lines of code blocks are written with their indentation,
    // which one renderer does not take for blank.
    bool underline_ahead(std::size_t from) const {
        for (std::size_t j = from; j < lines_.size(); ++j) {
            std::string_view rest = lines_[j];
            while (!rest.empty() && (rest[0] == '>' || is_blank_char(rest[0]))) rest.remove_prefix(1);
            if (underline(rest)) return true;
        }
        return false;
    }

    void end_indented() {
        indented_ = false;
        bool signs = false;
        for (std::size_t j = indented_first_; j <= indented_last_; ++j) signs = signs || maths_sign(lines_[j]);
        if (!signs) {
            for (std::size_t j = indented_first_; j <= indented_last_; ++j) {
                out_[j].text = false;
                out_[j].code = std::string(lines_[j]);
            }
            out_[indented_last_].ends_top_code = indented_top_;
            return;
        }
        std::vector<std::string> content;
        for (std::size_t j = indented_first_; j <= indented_last_; ++j) {
            std::string_view rest = lines_[j].substr(out_[j].prefix);
            if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
            content.emplace_back(rest.substr(std::min(run_length(rest, 0, ' '), indented_strip_)));
            out_[j].text = false;
            out_[j].dropped = j > indented_first_;
        }
        out_[indented_first_].code = std::string(lines_[indented_first_].substr(0, out_[indented_first_].prefix)) +
                                     code_element(content, {});
        out_[indented_first_].ends_top_code = indented_top_;
    }

    void open_block(std::size_t i, int depth, std::size_t at, std::size_t item_after) {
        const std::string_view line = lines_[i];
        const std::size_t quote = out_[i].prefix;
        open_ = true;
        depth_ = depth;
        strip_ = at;
        opener_ = i;
        item_after_ = item_after;
        after_text_ = i > 0 && !is_blank(lines_[i - 1]) && !prev_code_;
        after_table_ = after_text_ && lines_[i - 1].find('|') != kNone;
        out_[i].text = false;
        std::string markers(line.substr(0, quote));
        if (!markers.empty() && markers.back() != ' ') markers += ' ';
        head_ = markers + std::string(line.substr(quote, at));
        prefix_ = markers + std::string(at, ' ');
        content_.clear();
        std::string_view info = line.substr(quote + at + fence_.len);
        // A carriage return ends the line for the renderer: what follows is content.
        const std::size_t cr = info.find('\r');
        language_ = language(info.substr(0, cr));
        if (cr != kNone) add_content(info.substr(cr + 1), false);
    }

    // Takes line i into the open block; false when the block's quote has ended.
    bool continue_block(std::size_t i) {
        const std::string_view line = lines_[i];
        int count = 0;
        const std::size_t prefix = quote_prefix(line, depth_, count);
        if (count != depth_) return false;
        std::string_view rest = line.substr(prefix);
        out_[i].text = false;
        out_[i].dropped = true;
        if (closes(rest.substr(std::min(run_length(rest, 0, ' '), item_after_)), fence_)) {
            end_block();
            return true;
        }
        std::size_t k = 0;
        while (k < strip_ && k < rest.size() && rest[k] == ' ') ++k;
        add_content(rest.substr(k), true);
        return true;
    }

    void add_content(std::string_view text, bool whole_line) {
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        if (text.empty() && !whole_line) return;
        for (std::size_t start = 0;;) {
            const std::size_t cr = text.find('\r', start);
            content_.emplace_back(text.substr(start, cr == kNone ? kNone : cr - start));
            if (cr == kNone) break;
            start = cr + 1;
        }
    }

    void end_block() {
        std::size_t longest = 0;
        for (const std::string& piece : content_)
            for (std::size_t k = 0; k < piece.size(); k += std::max<std::size_t>(1, run_length(piece, k, '`')))
                longest = std::max(longest, run_length(piece, k, '`'));
        const std::string fence(std::max<std::size_t>(3, longest + 1), '`');
        std::string& code = out_[opener_].code;
        // After a line of text, a blank line first where a renderer could take the fence
        // for a row of the table before it, or take the paragraph before it and every
        // line up to a "-" or "=" line for a heading, fences and all.
        if (after_table_ || (after_text_ && underline_ahead(opener_)))
            code += prefix_.substr(0, prefix_.find_last_not_of(' ') + 1) + "\n";
        if (std::any_of(content_.begin(), content_.end(), [](const std::string& piece) { return maths_sign(piece); })) {
            code += head_ + code_element(content_, language_);
        } else {
            code += head_ + fence + language_;
            for (const std::string& piece : content_) code += "\n" + prefix_ + piece;
            code += "\n" + prefix_ + fence;
        }
        out_[opener_].ends_top_code = depth_ == 0 && item_after_ == 0;
        open_ = false;
        item_width_ = item_after_;
        item_depth_ = depth_;
        remember(false, depth_, false, true);
    }
};

}  // namespace

std::size_t run_length_if(std::string_view text, std::size_t pos, bool (*keep)(char)) {
    std::size_t end = pos;
    while (end < text.size() && keep(text[end])) ++end;
    return end - pos;
}

std::vector<MdLine> lay_out_markdown_blocks(const std::vector<std::string_view>& lines) {
    return Layout(lines).run();
}

}  // namespace tulvek::viewkit
