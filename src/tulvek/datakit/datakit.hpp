// tulvek.datakit: data-access and statistics helpers over the data matrix and the
// result tables stored in it.
#pragma once

#include <pybind11/pybind11.h>

#include "common.hpp"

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
// ordering (so labels that cannot be ordered, missing values among text included,
// raise TypeError). A categorical column is read through its own codes, with no
// per-element hashing; other input is factorized once.
struct SortedCodes {
    py::object raw;     // per-element integer codes (compact for categoricals); -1 is missing
    py::object lookup;  // raw code -> position in `levels`; index -1 reads its last slot
    py::list levels;    // the sorted distinct values that occur
    py::object codes() const;  // per-element positions in `levels` (numpy intp)
};
SortedCodes sorted_codes(py::handle values);

// Adds to `counts` (C-contiguous int64, groups × output columns), for a CSR
// (`by_rows`) or CSC matrix, the stored entries above 0 per row group
// (`group_codes`, intp, one per row) and per output column (`slots`, intp, one per
// matrix column, -1 to skip; None: every column is its own output column).
void count_positive_entries(const py::object& matrix, bool by_rows, const py::object& group_codes,
                            const py::object& slots, const py::object& counts);

// An attribute of tulvek.datakit looked up when called, as a module global would be.
inline constexpr common::ModuleAttrs module_attr{"tulvek.datakit"};

// operator.<name>(a, b): elementwise for arrays and tables, reflected as Python does.
py::object binary_op(const char* name, py::handle a, py::handle b);

// Until close() (or the end of the scope on an error), silences the warnings numpy
// and SciPy emit for empty or constant groups; the statistics still come out as NaN
// where they are undefined.
class QuietNumerics {
public:
    QuietNumerics();
    void close();

private:
    tulvek::common::QuietWarnings warnings_ctx_;
    tulvek::common::ContextScope errstate_ctx_;  // left first, as the inner `with`
};

}  // namespace tulvek::datakit
