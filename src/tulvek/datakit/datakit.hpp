// tulvek.datakit: data-access and statistics helpers over the data matrix and the
// result tables stored in it.
#pragma once

#include <pybind11/pybind11.h>

namespace tulvek::datakit {

namespace py = pybind11;

// Module load, in the order the public names are defined.
void init_setup(py::module_& m);          // required and optional packages, flags
void init_groups(py::module_& m);         // sample-to-group maps
void init_population(py::module_& m);     // per-sample cell-type counts
void init_expression(py::module_& m);     // per-group detection fractions
void init_cci_means(py::module_& m);      // interaction mean table (+ alias)
void init_cci_tests(py::module_& m);      // group tests of per-sample values (+ alias)
void init_cci_counts(py::module_& m);     // common-interaction removal, count matrices
void init_cci_plot(py::module_& m);       // identifier split, dot-plot tables
void init_markers(py::module_& m);        // marker genes from DEG tables
void init_gene_sets(py::module_& m);      // gene-set result filter
void init_abbreviations(py::module_& m);  // cell-type abbreviation tables
void init_split_text(py::module_& m);     // label wrapping
void init_metrics(py::module_& m);        // classifier metrics
void init_diversity(py::module_& m);      // sample-diversity index
void init_axes(py::module_& m);           // subplot panel lookup
void init_tree_view(py::module_& m);      // text tree of a data matrix; `show_tree`

// ---------------------------------------------------------------- shared helpers

// Distinct values of a column-like sequence, sorted by value with the interpreter's
// ordering (so labels that cannot be ordered raise TypeError), and every element's
// position in that sorted list. One hashing pass; no per-element Python work.
struct SortedCodes {
    py::object codes;   // numpy intp array, one code per element
    py::list levels;    // the sorted distinct values
};
SortedCodes sorted_codes(py::handle values);

// getattr that treats only AttributeError as "absent", like the built-in hasattr.
bool has_attr(py::handle obj, const char* name);

// An attribute of tulvek.datakit looked up when called, as a module global would be.
py::object module_attr(const char* name);

// operator.<name>(a, b): elementwise for arrays and tables, reflected as Python does.
py::object binary_op(const char* name, py::handle a, py::handle b);

// While alive, silences the warnings numpy and SciPy emit for empty or constant
// groups; the statistics still come out as NaN where they are undefined.
class QuietNumerics {
public:
    QuietNumerics();
    ~QuietNumerics();
    QuietNumerics(const QuietNumerics&) = delete;
    QuietNumerics& operator=(const QuietNumerics&) = delete;

private:
    py::object warnings_ctx_;
    py::object errstate_ctx_;
};

}  // namespace tulvek::datakit
