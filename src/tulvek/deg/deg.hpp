// tulvek.deg: differential expression between groups of samples, per-sample
// expression means, DEG summaries and the volcano and multi-panel DEG plots.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "common.hpp"

namespace tulvek::deg {

namespace py = pybind11;

// Required libraries and the optional label de-overlap package (setup.cpp).
void init_setup(py::module_& m);
// The public functions, in definition order.
void init_pair_test(py::module_& m);       // simple_DEG_pair
void init_multi_group(py::module_& m);     // simple_DEG
void init_summary(py::module_& m);         // get_deg_summary, sample-to-group maps
void init_expression_mean(py::module_& m); // get_gene_expression_mean
void init_deg_plot(py::module_& m);        // plot_deg
void init_volcano(py::module_& m);         // plot_volcano

// Text a comparison produces when every sample outside the tested group is pooled.
inline constexpr const char* kRestLabel = "others";

// Condition labels as a pandas Series: a Series is copied (its index is not used
// for matching), any other sequence is indexed by the table's column labels.
py::object condition_series(const py::object& conditions, const py::object& table);
// Distinct labels in order of first appearance, as plain Python values.
py::list distinct_labels(const py::object& conditions);
// Shared helpers (shared.cpp).
//
// Parameters of the two-group test and of the multi-group driver; only the
// test lets `corr_method` be None (no correction), so it checks that one itself.
std::vector<tulvek::common::Param> comparison_params(bool corr_method_checked);

// Boolean numpy mask of the entries of `labels` (a pandas Series) equal to `label`;
// a missing label (None or NaN) matches the missing entries, so it is a group too.
py::object label_mask(const py::object& labels, const py::handle& label);

// np.errstate(divide="ignore", invalid="ignore") until close() (or the end of the
// scope on an error): a log of a negative ratio or a 0/0 mean is NaN by definition,
// not a warning.
class QuietNumpy : public tulvek::common::ContextScope {
public:
    QuietNumpy();
};

}  // namespace tulvek::deg
