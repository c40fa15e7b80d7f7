#include "common.hpp"
#include "plotkit.hpp"

// The module body runs in this order; a later binding of a name replaces an earlier one.
PYBIND11_MODULE(plotkit, m) {
    namespace pk = tulvek::plotkit;
    pybind11::options options;
    options.disable_function_signatures();
    tulvek::common::init_module(m);
    pk::init_imports(m);
    pk::init_section_box(m);
    pk::init_section_cci(m);
    pk::init_section_cnv(m);
    pk::init_section_deg(m);
    pk::init_section_gsa(m);
    pk::init_section_marker(m);
    pk::init_section_sankey(m);
    pk::init_section_population(m);
    pk::init_section_umap(m);
    pk::init_section_violin(m);
    pk::init_registries(m);
    pk::init_defaults(m);
}
