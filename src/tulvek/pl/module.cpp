/*
 * Builds the Python extension module pl by letting the shared layer, then each plotting part in
 * turn, register its functions on the same module object.
 */
#include "common.hpp"
#include "pl.hpp"

PYBIND11_MODULE(pl, m) {
    // The setting lasts only as long as this object, so it has to be alive while the functions
    // below are registered.
    pybind11::options options;
    options.disable_function_signatures();
    tulvek::common::init_module(m);
    tulvek::pl::init_stats(m);
    tulvek::pl::init_pct_box(m);
    tulvek::pl::init_violin(m);
    tulvek::pl::init_markers(m);
    tulvek::pl::init_marker_plot(m);
    tulvek::pl::init_population(m);
    tulvek::pl::init_cci(m);
    tulvek::pl::init_gsa(m);
    tulvek::pl::init_deg_plot(m);
    tulvek::pl::init_cnv(m);
    tulvek::pl::init_cnv_summary(m);
    tulvek::pl::init_imported(m);
}
