/*
 * Builds the viewkit Python module by passing one module object through a chain of init functions;
 * pybind11's generated signatures stay off while the local options object lives, so docstrings
 * hold only their written text.
 */
#include "common.hpp"
#include "viewkit.hpp"

PYBIND11_MODULE(viewkit, m) {
    pybind11::options options;
    options.disable_function_signatures();
    tulvek::common::init_module(m);
    tulvek::viewkit::init_names(m);
    tulvek::viewkit::init_payloads(m);
    tulvek::viewkit::init_display(m);
    tulvek::viewkit::init_grid(m);
    tulvek::viewkit::init_flow(m);
    tulvek::viewkit::init_parameter_table(m);
    tulvek::viewkit::init_reports(m);
    tulvek::viewkit::init_explanations(m);
    tulvek::viewkit::init_report_document(m);
    tulvek::viewkit::init_docx_merge(m);
    tulvek::viewkit::init_download_link(m);
    tulvek::viewkit::init_literal_printer(m);
    tulvek::viewkit::init_code_snippet(m);
    tulvek::viewkit::init_excel(m);
}
