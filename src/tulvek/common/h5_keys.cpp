// Mapping keys for the .h5ad writer, which refuses empty keys, "." and keys holding
// "/" or NUL, refuses "_index" as a table's column label (its name for the table's own
// index), and whose UTF-8 cannot hold a lone surrogate. Those are percent-escaped (a
// lone surrogate as "%u" and its four upper-case hex digits, "_index" as "%5Findex");
// so is every key that would otherwise read as escaped text ("NK%2FT", "%", "%uDC80",
// "%5Findex"), so that no two keys share a stored form and every stored key unescapes
// to the key it came from. Text values holding NUL get the same kind of escape
// (h5_text), so that they too come back exactly.
#include <vector>

#include "common.hpp"

namespace tulvek::common {

namespace {

py::str nul() { return py::str("\0", 1); }

bool is_lone_surrogate(Py_UCS4 c) { return c >= 0xD800 && c < 0xE000; }

bool has_lone_surrogate(const py::str& text) {
    PyObject* source = text.ptr();
    const int kind = PyUnicode_KIND(source);
    const void* data = PyUnicode_DATA(source);
    for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(source); ++i)
        if (is_lone_surrogate(PyUnicode_READ(kind, data, i))) return true;
    return false;
}

constexpr const char* kHexDigits = "0123456789ABCDEF";

int hex_value(Py_UCS4 c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A') + 10;
    return -1;
}

py::str surrogates_as_codes(const py::str& text) {
    PyObject* source = text.ptr();
    const int kind = PyUnicode_KIND(source);
    const void* data = PyUnicode_DATA(source);
    std::vector<Py_UCS4> out;
    for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(source); ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (!is_lone_surrogate(c)) {
            out.push_back(c);
            continue;
        }
        out.push_back('%');
        out.push_back('u');
        for (int shift = 12; shift >= 0; shift -= 4)
            out.push_back(static_cast<Py_UCS4>(kHexDigits[(c >> shift) & 0xF]));
    }
    return from_code_points(out);
}

// The code point of a "%uD800".."%uDFFF" code at `i`, or 0 when there is none.
Py_UCS4 surrogate_code_at(int kind, const void* data, Py_ssize_t length, Py_ssize_t i) {
    if (i + 6 > length || PyUnicode_READ(kind, data, i) != '%') return 0;
    if (PyUnicode_READ(kind, data, i + 1) != 'u') return 0;
    Py_UCS4 value = 0;
    for (Py_ssize_t k = i + 2; k < i + 6; ++k) {
        const int digit = hex_value(PyUnicode_READ(kind, data, k));
        if (digit < 0) return 0;
        value = value * 16 + static_cast<Py_UCS4>(digit);
    }
    return is_lone_surrogate(value) ? value : 0;
}

py::str codes_as_surrogates(const py::str& text) {
    PyObject* source = text.ptr();
    const Py_ssize_t length = PyUnicode_GET_LENGTH(source);
    const int kind = PyUnicode_KIND(source);
    const void* data = PyUnicode_DATA(source);
    std::vector<Py_UCS4> out;
    for (Py_ssize_t i = 0; i < length; ++i) {
        if (const Py_UCS4 surrogate = surrogate_code_at(kind, data, length, i)) {
            out.push_back(surrogate);
            i += 5;
        } else {
            out.push_back(PyUnicode_READ(kind, data, i));
        }
    }
    return from_code_points(out);
}

// The codes each version of the escape has beyond "%25", "%2F", "%2E" and "%00".
bool has_surrogate_codes(long version) { return version >= 3; }
bool has_underscore_code(long version) { return version >= 4; }

constexpr const char* kReservedColumn = "_index";

bool refused_by_writer(const py::str& text, long version) {
    return py::len(text) == 0 || text.equal(py::str(".")) || text.contains("/") ||
           text.contains(nul()) || (has_surrogate_codes(version) && has_lone_surrogate(text)) ||
           (has_underscore_code(version) && text.equal(py::str(kReservedColumn)));
}

py::str unescaped_key(py::handle key, long version) {
    py::str text(key);
    if (text.equal(py::str("%"))) return py::str("");
    if (!text.contains("%")) return text;
    // Every "%" of an escaped key starts a code and "%25" is the only code for "%":
    // splitting at it first leaves pieces whose codes can be replaced independently.
    py::list pieces;
    for (py::handle item : text.attr("split")("%25")) {
        py::str piece = py::reinterpret_borrow<py::str>(item);
        if (has_surrogate_codes(version)) piece = codes_as_surrogates(piece);
        if (has_underscore_code(version)) piece = piece.attr("replace")("%5F", "_");
        pieces.append(
            piece.attr("replace")("%2F", "/").attr("replace")("%2E", ".").attr("replace")("%00", nul()));
    }
    return py::str("%").attr("join")(pieces);
}

py::str escaped_key(py::handle key, long version) {
    py::str text(key);
    if (!refused_by_writer(text, version) && unescaped_key(text, version).equal(text)) return text;
    if (py::len(text) == 0) return py::str("%");
    if (text.equal(py::str("."))) return py::str("%2E");
    if (text.equal(py::str(kReservedColumn))) return py::str("%5Findex");
    py::str escaped =
        text.attr("replace")("%", "%25").attr("replace")("/", "%2F").attr("replace")(nul(), "%00");
    return has_surrogate_codes(version) ? surrogates_as_codes(escaped) : escaped;
}

}  // namespace

py::str h5_key_unescape(py::handle key, long version) { return unescaped_key(key, version); }

py::str h5_key(py::handle key) { return escaped_key(key, kSavedTransactionsVersion); }

bool h5_key_is_canonical(py::handle key) {
    // Stores without a format marker predate the codes for lone surrogates and "_".
    py::str text(key);
    return escaped_key(unescaped_key(text, 2), 2).equal(text);
}

// Text values take the same codes for "%" and NUL only; "/", "." and "" are text the
// writer stores. As with keys, text that would read as escaped is escaped itself.
py::str h5_text_unescape(py::handle text) {
    py::str value(text);
    if (!value.contains("%")) return value;
    py::list pieces;
    for (py::handle piece : value.attr("split")("%25")) pieces.append(piece.attr("replace")("%00", nul()));
    return py::str("%").attr("join")(pieces);
}

py::str h5_text(py::handle text) {
    py::str value(text);
    if (!value.contains(nul()) && h5_text_unescape(value).equal(value)) return value;
    return value.attr("replace")("%", "%25").attr("replace")(nul(), "%00");
}

}  // namespace tulvek::common
