// Mapping keys for the .h5ad writer, which refuses empty keys, "." and keys holding
// "/" or NUL. Those are percent-escaped; so is every key that would otherwise read
// as escaped text ("NK%2FT", "%"), so that no two keys share a stored form and every
// stored key unescapes to the key it came from. Text values holding NUL get the same
// kind of escape (h5_text), so that they too come back exactly.
#include "common.hpp"

namespace tulvek::common {

namespace {

py::str nul() { return py::str("\0", 1); }

bool refused_by_writer(const py::str& text) {
    return py::len(text) == 0 || text.equal(py::str(".")) || text.contains("/") || text.contains(nul());
}

}  // namespace

py::str h5_key_unescape(py::handle key) {
    py::str text(key);
    if (text.equal(py::str("%"))) return py::str("");
    if (!text.contains("%")) return text;
    // Every "%" of an escaped key starts a code and "%25" is the only code for "%":
    // splitting at it first leaves pieces whose codes can be replaced independently.
    py::list pieces;
    for (py::handle piece : text.attr("split")("%25"))
        pieces.append(piece.attr("replace")("%2F", "/").attr("replace")("%2E", ".").attr("replace")("%00", nul()));
    return py::str("%").attr("join")(pieces);
}

py::str h5_key(py::handle key) {
    py::str text(key);
    if (!refused_by_writer(text) && h5_key_unescape(text).equal(text)) return text;
    if (py::len(text) == 0) return py::str("%");
    if (text.equal(py::str("."))) return py::str("%2E");
    return text.attr("replace")("%", "%25").attr("replace")("/", "%2F").attr("replace")(nul(), "%00");
}

bool h5_key_is_canonical(py::handle key) {
    py::str text(key);
    return h5_key(h5_key_unescape(text)).equal(text);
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
