// The features a user named that a significance tool did not draw. The tools draw only
// significant features and the test drops the features it cannot test; each name left
// out gets one warning that says why, so no requested gene disappears without a word.
#include <string>

#include "common.hpp"
#include "signif_tools.hpp"

namespace tulvek::plotkit {

namespace cm = tulvek::common;

namespace {

// Three significant digits: p-values span many orders of magnitude.
std::string short_number(py::handle value) {
    return py::str(py::module_::import("builtins").attr("format")(value, ".3g"));
}

std::string quoted(py::handle value) { return "'" + text_of(value) + "'"; }

bool answers(const NamedFeatures& named, py::handle name, py::handle feature) {
    if (named.substring) return py::str(feature).contains(py::str(name));
    return feature.equal(name);
}

// The features `name` stands for, in the table's column order; a column that the
// table holds twice (a gene asked for twice) is one feature.
py::list features_of(const NamedFeatures& named, py::handle name, const py::object& columns) {
    py::list found;
    for (py::handle column : columns)
        if (answers(named, name, column) && !found.contains(column)) found.append(column);
    return found;
}

bool drawn_for(const NamedFeatures& named, py::handle name, const py::list& drawn) {
    for (py::handle feature : drawn)
        if (answers(named, name, feature)) return true;
    return false;
}

// Why the test could not take `feature`, by the test's own rule (each side needs two
// values that vary), told for the first group that breaks it.
std::string untestable_detail(const GroupTest& test, py::handle feature) {
    py::list labels = test.groups.attr("unique")().attr("tolist")();
    if (py::len(labels) == 0) return "no sample has a group";
    if (py::len(labels) < 2) return "all samples are in group " + quoted(labels[0]);
    py::list column;
    column.append(feature);
    for (py::handle label : labels) {
        py::object in_group = rich_compare(test.groups, label, Py_EQ).attr("to_numpy")(py::arg("dtype") = "bool");
        py::object values = test.values.attr("loc")[py::make_tuple(in_group, column)].attr("astype")("float64");
        const cm::WelchGroupCheck check = cm::welch_group_check(values.attr("T"));
        if (!cm::truthy(check.has_values[py::int_(0)]))
            return "group " + quoted(label) + " has fewer than two samples with a value";
        if (!cm::truthy(check.varies[py::int_(0)])) return "its values do not vary within group " + quoted(label);
    }
    return "the test gave no p-value";
}

// A feature's row with the smallest p-value over the comparisons that tested it.
struct TestedRow {
    bool found = false;
    py::object feature, pval, log2_fc;
};

TestedRow best_row(const GroupTest& test, const py::list& features) {
    TestedRow best;
    for (py::handle table : cm::list_snapshot(test.tested.attr("values")())) {
        py::object index = table.attr("index");
        for (py::handle feature : features) {
            if (!index.contains(feature)) continue;
            py::object at = table.attr("at");
            py::object pval = at[py::make_tuple(feature, test.pval_col)];
            if (best.found && !cm::truthy(rich_compare(pval, best.pval, Py_LT))) continue;
            best = {true, py::reinterpret_borrow<py::object>(feature), pval,
                    at[py::make_tuple(feature, py::str("log2_FC"))]};
        }
    }
    return best;
}

// Why a tested row is not significant; empty when it is.
std::string not_significant_detail(const GroupTest& test, const TestedRow& row) {
    const std::string pval = text_of(test.pval_col) + " " + short_number(row.pval);
    if (cm::truthy(rich_compare(row.pval, test.pval_cutoff, Py_GT)))
        return pval + " > cutoff " + short_number(test.pval_cutoff);
    py::object change = py::module_::import("builtins").attr("abs")(row.log2_fc);
    py::float_ change_cutoff(test.log_fc_cutoff);
    if (cm::truthy(rich_compare(change, change_cutoff, Py_LT)))
        return "|log2 fold change| " + short_number(change) + " < " + short_number(change_cutoff) + "; " + pval;
    return "";
}

// The reason for a name whose features are in the table but none was drawn. A name
// that stands for several features (a substring) is judged by its closest one.
std::string tested_reason(const GroupTest& test, py::handle name, const py::list& features) {
    const bool itself = py::len(features) == 1 && py::object(features[0]).equal(name);
    const std::string several = "none of the " + std::to_string(py::len(features)) + " features containing it";
    const TestedRow best = best_row(test, features);
    if (!best.found) {
        py::object first = features[0];
        const std::string detail = untestable_detail(test, first);
        if (itself) return "could not be tested (" + detail + ")";
        if (py::len(features) == 1) return "its feature " + quoted(first) + " could not be tested (" + detail + ")";
        return several + " could be tested (" + quoted(first) + ": " + detail + ")";
    }
    const std::string detail = not_significant_detail(test, best);
    if (detail.empty()) return "significant, but not selected for drawing";
    if (itself) return "not significant (" + detail + ")";
    if (py::len(features) == 1) return "its feature " + quoted(best.feature) + " is not significant (" + detail + ")";
    return several + " is significant (closest " + quoted(best.feature) + ": " + detail + ")";
}

}  // namespace

NamedFeatures named_features(const py::object& select_cfg, const char* list_field, bool list_is_items) {
    NamedFeatures named;
    py::object source = select_cfg.attr(list_field);
    if (cm::truthy(source)) {
        named.items = list_is_items;
    } else {
        source = select_cfg.attr("target_keywords");
        if (!cm::truthy(source)) return named;
        named.substring = !py::str(select_cfg.attr("keyword_match")).equal(py::str("exact"));
    }
    named.names = distinct_values(source);
    return named;
}

std::string left_out_warning(const NamedFeatures& named, py::handle name, const std::string& reason) {
    if (named.items) return "item " + quoted(name) + " not found in test results: " + reason + ".";
    return quoted(name) + " not drawn: " + reason + ".";
}

py::list unmatched_warnings(const NamedFeatures& named) {
    py::list warnings;
    for (py::handle name : named.names) warnings.append(left_out_warning(named, name, kNotInData));
    return warnings;
}

py::list left_out_warnings(const GroupTest& test, const NamedFeatures& named, const py::list& drawn,
                           const py::dict& absent) {
    py::list warnings;
    py::object columns = test.values.attr("columns");
    for (py::handle name : named.names) {
        if (drawn_for(named, name, drawn)) continue;
        py::list features = features_of(named, name, columns);
        std::string reason = kNotInData;
        if (py::len(features) > 0) {
            reason = tested_reason(test, name, features);
        } else if (py::len(absent) > 0 && absent.contains(name)) {
            py::object given = absent[name];
            if (given.is_none()) continue;
            reason = text_of(given);
        }
        warnings.append(left_out_warning(named, name, reason));
    }
    return warnings;
}

py::dict genes_left_out_of_table(const NamedFeatures& named, const py::object& var_names, const py::list& asked,
                                 const py::object& table, const py::object& conditions, py::handle min_nz_pct) {
    py::dict absent;
    if (named.substring) return absent;  // a keyword is not a gene name
    py::object columns = table.attr("columns");
    // Without any condition no gene can reach the threshold: rarity is not the reason.
    const bool judged = cm::truthy(conditions.attr("notna")().attr("any")());
    for (py::handle name : named.names) {
        if (!var_names.contains(name) || columns.contains(name)) continue;
        if (py::len(asked) > 0 && !asked.contains(name)) {
            absent[name] = "not among the target genes tested";
        } else if (!judged) {
            absent[name] = "no sample has a condition (detection is judged per condition)";
        } else {
            py::object percent = py::module_::import("builtins").attr("float")(min_nz_pct) * py::int_(100);
            absent[name] = "detected in too few cells (under " + short_number(percent) + "% in every condition)";
        }
    }
    return absent;
}

void explain_absent(py::handle warnings, const NamedFeatures& named, const py::dict& absent) {
    if (!PyList_Check(warnings.ptr())) return;
    py::list list = py::reinterpret_borrow<py::list>(warnings);
    for (auto [name, reason] : absent) {
        if (reason.is_none()) continue;
        py::str generic(left_out_warning(named, name, kNotInData));
        for (py::size_t i = 0; i < py::len(list); ++i)
            if (py::object(list[i]).equal(generic)) list[i] = left_out_warning(named, name, text_of(reason));
    }
}

}  // namespace tulvek::plotkit
