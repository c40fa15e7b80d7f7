// tulvek.viewkit: notebook display and image composition, report documents,
// spreadsheets and reproducible code snippets.
#pragma once

#include <pybind11/pybind11.h>

namespace tulvek::viewkit {

namespace py = pybind11;

void init_imports(py::module_& m);
void init_pending(py::module_& m);
void init_report_document(py::module_& m);
void init_docx_merge(py::module_& m);
void init_download_link(py::module_& m);
void init_literal_printer(py::module_& m);
void init_code_snippet(py::module_& m);
void init_excel(py::module_& m);

// The snippet's literal printer (literal_printer.cpp).
py::str py_literal(py::handle value, long indent);
// A str that is an identifier and not a keyword.
bool is_python_identifier(py::handle name);

}  // namespace tulvek::viewkit
