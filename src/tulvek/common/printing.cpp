// Printing through the interpreter's `print`, so that notebook cells and test
// captures receive every line in order with what Python code prints.
#include "common.hpp"

namespace tulvek::common {

namespace {
py::object builtin_print() { return py::module_::import("builtins").attr("print"); }
}  // namespace

void print(std::string_view text) { builtin_print()(py::str(text.data(), text.size())); }

void print(py::handle value) { builtin_print()(shown_str(value)); }

void print_inline(std::string_view text) {
    builtin_print()(py::str(text.data(), text.size()), py::arg("end") = "", py::arg("flush") = true);
}

}  // namespace tulvek::common
