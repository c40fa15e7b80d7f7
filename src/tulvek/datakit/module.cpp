/*
 * Builds the Python extension by passing one module object through a chain of init functions; the
 * options object lives until the end, so pybind11 adds no generated signatures to functions it
 * defines meanwhile.
 */
#include "common.hpp"
#include "datakit.hpp"

PYBIND11_MODULE(datakit, m) {
    pybind11::options options;
    options.disable_function_signatures();
    tulvek::common::init_module(m);
    namespace dk = tulvek::datakit;
    dk::init_setup(m);
    // Public names in their documented order.
    dk::init_groups(m);
    dk::init_population(m);
    dk::init_expression(m);
    dk::init_cci_means(m);
    dk::init_cci_tests(m);
    dk::init_cci_counts(m);
    dk::init_cci_plot(m);
    dk::init_markers(m);
    dk::init_gene_sets(m);
    dk::init_abbreviations(m);
    dk::init_split_text(m);
    dk::init_metrics(m);
    dk::init_diversity(m);
    dk::init_axes(m);
    dk::init_tree_view(m);
}
