// Text on its way to the screen, and names on their way into C++.
#include <string>

#include "common.hpp"

namespace tulvek::common {

py::str shown_str(py::handle value) {
    return py::reinterpret_borrow<py::str>(without_lone_surrogates(py::str(value)));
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
