// Base64 payloads: cleaning, lenient decoding, flattening of the accepted container
// shapes and recognition of what a payload holds. Decoding itself is the standard
// library's non-validating base64, which skips characters outside the alphabet.
#include <string>

#include "common.hpp"
#include "viewkit.hpp"

namespace tulvek::viewkit {

namespace cm = tulvek::common;

namespace {

// Enough to see every signature; a large figure is never decoded whole here.
constexpr py::ssize_t kDetectChars = 2000;
// Only this many decoded bytes are searched for HTML markers, so a marker that starts later, or is
// cut at byte 200, goes unseen.
constexpr std::size_t kHtmlWindow = 200;

// The order of steps matters: the prefix goes first, then whitespace, then the length is counted
// for padding. "data:image/png;base64,QUJD RA" becomes "QUJD RA", then "QUJDRA" with 6 characters;
// 6 mod 4 is 2, so "==" is added and the result decodes to "ABCD".
py::str normalize_b64(py::handle s) {
    py::str text = s.attr("strip")();
    if (cm::truthy(text.attr("startswith")("data:"))) {
        const py::ssize_t comma = py::cast<py::ssize_t>(text.attr("find")(","));
        // Without a comma the text is kept whole, "data:" included.
        if (comma >= 0) text = text[py::slice(comma + 1, py::len(text), 1)];
    }
    text = without_whitespace(text);
    const py::ssize_t rest = cm::floor_mod(static_cast<py::ssize_t>(py::len(text)), 4);
    // The fill is 4 - rest, so a remainder of 1 gets three '='; this function reports no error and
    // leaves judging the text to the decoder.
    if (rest != 0) text = py::str(text + py::str(std::string(static_cast<std::size_t>(4 - rest), '=')));
    return text;
}

// compare() clamps the range to the string's end, so input shorter than the prefix, empty input
// included, gives false instead of reading past the end.
bool starts_with(const std::string& bytes, std::string_view prefix) {
    return bytes.compare(0, prefix.size(), prefix) == 0;
}

std::string kind_of(const std::string& bytes) {
    if (starts_with(bytes, "\x89PNG")) return "png";
    if (starts_with(bytes, "\xFF\xD8")) return "jpeg";
    if (starts_with(bytes, "GIF8")) return "gif";
    // RIFF is a container that other formats share, so the WEBP tag must also appear within the
    // first 16 bytes.
    if (starts_with(bytes, "RIFF") && bytes.substr(0, 16).find("WEBP") != std::string::npos)
        return "webp";
    // Lower-casing a copy by hand keeps it to ASCII and independent of the locale; "<!DOCTYPE"
    // then matches. The markers may stand anywhere in the window, so leading blanks or comments do
    // no harm.
    std::string head = bytes.substr(0, kHtmlWindow);
    for (char& c : head)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const char* marker : {"<html", "<!doctype", "<div", "<script"})
        if (head.find(marker) != std::string::npos) return "html";
    return "unknown";
}

py::list iter_b64(py::handle items) {
    if (PyUnicode_Check(items.ptr())) {
        py::list out;
        out.append(items);
        return out;
    }
    if (PyDict_Check(items.ptr())) return py::list(items.attr("values")());
    if (PyList_Check(items.ptr()) || PyTuple_Check(items.ptr())) return cm::list_snapshot(items);
    return py::list();
}

}  // namespace

py::bytes decode_b64_any(py::handle text) {
    py::str normalized = normalize_b64(text);
    py::object b64 = name("base64");
    try {
        return b64.attr("b64decode")(normalized);
    } catch (py::error_already_set& error) {
        // Only a format error leads to the second alphabet. "ab-_" shows the path: the standard
        // decoder skips '-' and '_', finds "ab" without padding and fails, and the URL-safe one
        // then yields three bytes. An error of that second attempt reaches the caller.
        if (!error.matches(name("binascii").attr("Error"))) throw;
    }
    return b64.attr("urlsafe_b64decode")(normalized);
}

std::string detect_base64_type(py::handle text) {
    // Whitespace goes before the cut, so the 2000 characters all count as payload. As 2000 is a
    // multiple of 4, the cut splits no group of four; a long clean payload gives 1500 bytes.
    py::str head = without_whitespace(text)[py::slice(0, kDetectChars, 1)];
    py::object decoded;
    const bool ok = cm::run_guarded([&] { decoded = name("base64").attr("b64decode")(head); },
                                    cm::ignore_failure);
    // After a failure `decoded` holds no object, so this test must come before the cast.
    if (!ok) return "unknown";
    return kind_of(py::cast<std::string>(decoded));
}

void init_payloads(py::module_& m) {
    using cm::arg;
    using cm::Check;
    cm::def(m, "_normalize_b64", {arg("s", Check::Str)},
            [](const cm::Args& a) -> py::object { return normalize_b64(a["s"]); },
            "Clean one base64 payload into decodable text.\n\n"
            "Trims the text, drops a data-URL prefix up to its first comma, removes all\n"
            "whitespace and pads with '=' to a multiple of four characters.");
    cm::def(m, "_decode_b64_any", {arg("s", Check::Str)},
            [](const cm::Args& a) -> py::object { return decode_b64_any(a["s"]); },
            "Decode one base64 payload to bytes.\n\n"
            "The cleaned text is decoded with the standard alphabet; only when that fails\n"
            "with a base64 format error is it decoded with the URL-safe alphabet.");
    cm::def(m, "_iter_b64", {arg("imgs_b64")},
            [](const cm::Args& a) -> py::object { return iter_b64(a["imgs_b64"]); },
            "Flatten a payload collection: a str, a dict (its values), a list or a tuple.\n\n"
            "Any other object gives an empty list; items are returned as they are.");
    cm::def(m, "_detect_base64_type", {arg("b64", Check::Str)},
            [](const cm::Args& a) -> py::object { return py::str(detect_base64_type(a["b64"])); },
            "Name what a base64 payload holds from its first decoded bytes.\n\n"
            "Returns 'png', 'jpeg', 'gif', 'webp', 'html' or 'unknown'; never raises for\n"
            "a str.");
}

}  // namespace tulvek::viewkit
