// Helpers shared by the significance box, violin and marker tools: names looked
// up in the module at call time, the cell selection by one obs value, and the
// normalised expression of a few genes without copying the data matrix.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "common.hpp"

namespace tulvek::plotkit {

namespace py = pybind11;

// A name of this module as it is bound now (a later binding, or a test's
// replacement, wins over the one seen at load).
inline constexpr common::ModuleAttrs module_attr{"tulvek.plotkit"};

// `value`, or a new instance of the module's class `cls` with its defaults when
// `value` is false by truth value (None, an empty dict).
py::object config_or_default(const py::object& value, const char* cls);

// The text of any value for a message, as str() gives it with lone surrogates
// replaced (common::shown_text).
std::string text_of(py::handle value);

// The values in their order, each at its first position only.
py::list distinct_values(const py::handle& values);

// {"error": True, "error_message": message, "warnings": [message]}: the tools'
// own failure form.
py::dict failure_with_warning(const std::string& message);

// The box tools' selection policy for the engine: with no policy, the target
// genes as keywords matched by `keyword_match`; a policy without items or
// keywords gets the genes as keywords in a new object (the caller's is never
// changed); any other policy as given. `target_genes`: a list, or None.
py::object box_selection_policy(const py::object& select_cfg, const py::object& target_genes,
                                const char* keyword_match);

// `left <op> right` as the interpreter evaluates it (element-wise for tables).
py::object rich_compare(py::handle left, py::handle right, int op);

// (a, b) = value, with the interpreter's unpacking errors.
using tulvek::common::unpack_pair;

// ------------------------------------------------------------ samples without a group (ungrouped_samples.cpp)

// The samples a group test may count: `keep` marks (numpy boolean mask, in the order of
// `groups`, a pandas Series of each sample's group indexed by sample) those with a
// group; `warning` names the others ("Samples without a group are left out of the
// tests: [...]"), empty when every sample has one.
struct LabelledSamples {
    py::object keep;
    std::string warning;
};
LabelledSamples samples_with_group(const py::object& groups);

// ------------------------------------------------------------ features left out (left_out.cpp)

// One group test as a tool ran it: `values` (samples x features) and `groups` (each
// sample's group, a pandas Series in the same order) as the test took them; `tested`,
// simple_DEG's tables of every feature it could test (its second result); and what
// made a feature significant there: `pval_col` at most `pval_cutoff` and |log2_FC| at
// least `log_fc_cutoff`.
struct GroupTest {
    py::object values;
    py::object groups;
    py::object tested;
    py::object pval_col;
    py::object pval_cutoff;
    double log_fc_cutoff;
};

// The names a selection policy asked for, each once, in their order: each name stands
// for the features equal to it, or, with `substring`, for those whose text contains it.
// `items`: the engine's explicit item list, whose warnings keep that list's own wording.
struct NamedFeatures {
    py::list names;
    bool substring = false;
    bool items = false;
};

// The names of a selection policy: its explicit list `list_field` when not empty (the
// engine's items when `list_is_items`), else its target keywords, matched as its
// keyword_match says; none when both are empty (the first features are drawn then).
NamedFeatures named_features(const py::object& select_cfg, const char* list_field, bool list_is_items);

// The reason given for a name that matches no feature of the test.
inline constexpr const char* kNotInData = "not in the data";

// The warning for one name left out: "'<name>' not drawn: <reason>.", or for an item
// "item '<name>' not found in test results: <reason>.".
std::string left_out_warning(const NamedFeatures& named, py::handle name, const std::string& reason);

// One warning per name, for a table that holds no feature at all: none is in the data.
py::list unmatched_warnings(const NamedFeatures& named);

// One warning per name that no feature in `drawn` answers, in the order of the names:
// it matches no feature (kNotInData, or the reason `absent` gives for it; a name that
// `absent` maps to None was warned about already and is skipped), the test could not
// take its features (and why), or none of them was significant (the p-value against
// the cut-off).
py::list left_out_warnings(const GroupTest& test, const NamedFeatures& named, const py::list& drawn,
                           const py::dict& absent);

// For the gene tools, whose per-sample table leaves genes out before any test: the
// named genes that are var names but not columns of `table`, each with why: it was not
// among the genes asked for (`asked`, empty for every gene), too few cells express it
// (under `min_nz_pct` in every condition), or no sample has a condition to judge it by
// (`conditions`: each sample's condition, as the table was built with them).
py::dict genes_left_out_of_table(const NamedFeatures& named, const py::object& var_names, const py::list& asked,
                                 const py::object& table, const py::object& conditions, py::handle min_nz_pct);

// In `warnings` (the engine's), the generic "not in the data" warning of each name in
// `absent` becomes the warning with the reason `absent` gives.
void explain_absent(py::handle warnings, const NamedFeatures& named, const py::dict& absent);

// ------------------------------------------------------------ cell selection (subsetting.cpp)

// The cells whose obs column equals `value`, as a numpy boolean mask; None when
// the column is absent or no cell carries the value. `plain_values` lists the
// column's distinct values as plain interpreter values (pandas `tolist`) before
// the membership test, otherwise as they come.
py::object obs_equality_mask(py::handle adata, py::handle obs_col, py::handle value, bool plain_values);

// `targets` dict -> ObsFilter(obs_col=str(targets["obs_col"]), value=targets["value"]),
// with the class bound last; None when `targets` is None. The caller has checked the keys.
py::object obs_filter_from(py::handle targets);
// True when `targets` is a dict holding both "obs_col" and "value".
bool has_selector_keys(py::handle targets);
// {"obs_col": filter.obs_col, "value": filter.value}, or None.
py::object subset_record(py::handle obs_filter);

// The annotations of the cells in `mask` (numpy boolean mask, or None for all
// cells) without their expression: a new AnnData holding a copy of those cells'
// obs, a copy of var and a new dict of uns's entries (the entries themselves are
// shared, for reading). X, layers, obsm, obsp and raw are left out, so tools that
// count cells or read stored tables never copy the expression matrix.
py::object cell_annotations(py::handle adata, py::handle mask);
// As `_subset_adata` (the same None when the filter fits no cell), with
// cell_annotations in place of the copy.
py::object cell_annotations_by_filter(py::handle adata, py::handle obs_filter);

// ------------------------------------------------------------ normalised expression (expression_view.cpp)

// What the tools need of a copy of the data matrix restricted to some cells and
// normalised (scanpy normalize_total to 1e4 per cell, then log1p), without
// making that copy: per-cell totals are taken once from X, detection fractions
// come from X itself (normalising non-negative totals keeps zero and sign), and
// only the genes asked for are scaled and logged. When some cell's total is
// negative or not a number the shortcut would not be exact, and the view falls
// back to the straightforward copy normalised by scanpy.
class ExpressionView {
public:
    // `mask`: numpy boolean mask over the cells, or None for all cells.
    ExpressionView(py::object adata, py::object mask);

    // obs column of the selected cells (a new Series).
    py::object obs_column(py::handle column) const;
    bool has_obs_column(py::handle column) const;
    py::object var_names() const;
    // Only these genes (var names) will be asked for: their columns are read from X
    // once, here, and detection_source and log_table use that slice. Reading columns
    // of a CSR matrix is a pass over all its stored values, so doing it once instead
    // of per table matters on large data. An empty list keeps every gene.
    void restrict_genes(const py::list& genes);
    // A data matrix for get_gene_expression_mean(..., group_col="sample"): its
    // per-sample tables equal those of the normalised copy.
    py::object detection_source();
    // Cells x genes table of normalised log values, cells in the matrix's order,
    // one column per distinct gene (each must be a var name, and one of the
    // restricted genes when restrict_genes was called).
    py::object log_table(const py::list& genes);

private:
    bool use_copy();
    py::object totals();
    py::object normalised_copy();
    py::object cell_positions() const;

    py::object adata_;
    py::object mask_;
    py::object totals_ = py::none();
    py::object copy_ = py::none();
    int exact_ = -1;  // -1: not decided yet
    py::object genes_x_ = py::none();      // X's columns of the restricted genes
    py::object gene_names_ = py::none();   // their names, in that order
};

}  // namespace tulvek::plotkit
