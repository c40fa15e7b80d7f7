// Text for XML documents (Word, Excel). XML 1.0 cannot hold most control characters,
// lone surrogates, U+FFFE or U+FFFF, and python-docx and openpyxl refuse text holding
// one: a single stray character from a model answer or a table would fail the whole
// document. Each such character is replaced by U+FFFD, so the reader can see where.
// The .h5ad writer's UTF-8 refuses lone surrogates alone; they are replaced the same way.
#include <vector>

#include "common.hpp"

namespace tulvek::common {

namespace {

constexpr Py_UCS4 kReplacement = 0xFFFD;

bool allowed_in_xml(Py_UCS4 c) {
    if (c < 0x20) return c == 0x09 || c == 0x0A || c == 0x0D;
    if (c < 0xD800) return true;
    if (c < 0xE000) return false;  // surrogates
    return c != 0xFFFE && c != 0xFFFF;
}

bool not_a_surrogate(Py_UCS4 c) { return c < 0xD800 || c >= 0xE000; }

// `text` with every character `allowed` refuses replaced by U+FFFD.
py::object replaced_unless(py::handle text, bool (*allowed)(Py_UCS4)) {
    if (!PyUnicode_Check(text.ptr())) return py::reinterpret_borrow<py::object>(text);
    PyObject* source = text.ptr();
    const Py_ssize_t length = PyUnicode_GET_LENGTH(source);
    const int kind = PyUnicode_KIND(source);
    const void* data = PyUnicode_DATA(source);
    bool clean = true;
    for (Py_ssize_t i = 0; i < length && clean; ++i) clean = allowed(PyUnicode_READ(kind, data, i));
    if (clean) return py::reinterpret_borrow<py::object>(text);

    std::vector<Py_UCS4> cleaned(static_cast<std::size_t>(length));
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        cleaned[static_cast<std::size_t>(i)] = allowed(c) ? c : kReplacement;
    }
    return from_code_points(cleaned);
}

}  // namespace

py::object xml_text(py::handle text) { return replaced_unless(text, allowed_in_xml); }

py::str from_code_points(const std::vector<Py_UCS4>& points) {
    const auto length = static_cast<Py_ssize_t>(points.size());
    PyObject* result = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, points.data(), length);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(result);
}

py::object without_lone_surrogates(py::handle text) { return replaced_unless(text, not_a_surrogate); }

}  // namespace tulvek::common
