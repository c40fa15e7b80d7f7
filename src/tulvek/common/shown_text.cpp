// Text on its way to the screen, and names on their way into C++.
#include <string>
#include <vector>

#include "common.hpp"

namespace tulvek::common {

namespace {

constexpr Py_UCS4 kReplacement = 0xFFFD;

bool is_surrogate(Py_UCS4 c) { return c >= 0xD800 && c < 0xE000; }

}  // namespace

py::str shown_str(py::handle value) {
    py::str text = py::str(value);
    PyObject* source = text.ptr();
    const Py_ssize_t length = PyUnicode_GET_LENGTH(source);
    const int kind = PyUnicode_KIND(source);
    const void* data = PyUnicode_DATA(source);
    bool clean = true;
    for (Py_ssize_t i = 0; i < length && clean; ++i) clean = !is_surrogate(PyUnicode_READ(kind, data, i));
    if (clean) return text;
    std::vector<Py_UCS4> replaced(static_cast<std::size_t>(length));
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        replaced[static_cast<std::size_t>(i)] = is_surrogate(c) ? kReplacement : c;
    }
    PyObject* result = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, replaced.data(), length);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(result);
}

std::string shown_text(py::handle value) { return utf8(shown_str(value)); }

std::string utf8(py::handle text) {
    if (!PyUnicode_Check(text.ptr()))
        throw py::type_error("expected str, got " + std::string(type_name(text)));
    Py_ssize_t size = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (bytes == nullptr) throw py::error_already_set();  // UnicodeEncodeError, as Python gives it
    return std::string(bytes, static_cast<std::size_t>(size));
}

}  // namespace tulvek::common
