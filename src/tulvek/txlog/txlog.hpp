// tulvek.txlog: the newest-first history of answered requests and its lookups.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <vector>

#include "common.hpp"

namespace tulvek::txlog {

namespace py = pybind11;

// ------------------------------------------------ module functions, load order

// `_get`, `_norm`, `_sim`, `_as_set`, `_cap_intersection` (primitives.cpp).
void init_primitives(py::module_& m);
// `has_artifact` (artifacts.cpp).
void init_artifact_test(py::module_& m);
// `summarize_table_from_plot_res` (table_preview.cpp).
void init_table_preview(py::module_& m);
// `score_and_report` (scoring.cpp).
void init_scoring(py::module_& m);
// `infer_prefer_order_from_query` (artifacts.cpp).
void init_prefer_order(py::module_& m);
// The class `transaction_history` (history.cpp).
void init_history(py::module_& m);

// ------------------------------------------------ methods of transaction_history

// `fetch_best` (best_lookup.cpp).
tulvek::common::MethodDef fetch_best_method();
// `fetch_last_any`, `fetch_last`, `fetch_last_by_target_analysis` (lookups.cpp).
std::vector<tulvek::common::MethodDef> lookup_methods();
// `select_best_previous` (decision_tree.cpp).
tulvek::common::MethodDef select_best_previous_method();
// `fetch_best_item_with_payload` (best_match.cpp).
tulvek::common::MethodDef fetch_best_item_with_payload_method();

// ------------------------------------------------ shared helpers

// A binding of tulvek.txlog read when used, as a module global is (`re`,
// `SequenceMatcher`, and the functions a caller may replace).
inline constexpr common::ModuleAttrs module_attr{"tulvek.txlog"};

// `value or {}`: a missing, empty or otherwise false group reads as an empty dict.
py::object or_empty(py::object value);
// `mapping.get(key) or {}`.
py::object group(py::handle mapping, const char* key);
// `item in container`.
using common::contains;
// Interpreter comparisons (`a != b`, `a < b`, `a > b`) taken by the truth of their
// result, as an `if` would; `a == b` is common::equal.
bool py_ne(py::handle a, py::handle b);
bool py_lt(py::handle a, py::handle b);
bool py_gt(py::handle a, py::handle b);
// `seq[:stop]`, with the interpreter's slice rules for any int `stop`.
py::object head(py::handle seq, py::handle stop);
// `text if isinstance(text, str) else str(text)`.
py::str as_text(py::handle value);

// `_get(d, *keys, default=fallback)`.
py::object get_path(py::handle d, std::initializer_list<const char*> keys,
                    py::object fallback = py::none());
// `_sim(a, b)`, with its argument checks.
double similarity(py::handle a, py::handle b);
// `_as_set(x)`.
py::set as_set(py::handle x);
// `_cap_intersection(a, b, cap)`.
double cap_intersection(py::handle a, py::handle b, py::handle cap);

// `has_artifact(record, kind)`, with its argument checks.
bool has_artifact(py::handle record, py::handle kind);
// `infer_prefer_order_from_query(q)`, with its argument check.
py::tuple prefer_order_for(py::handle query);

// `score_and_report(curr, past, idx)` for a validated dict, dict and int.
py::tuple score_record(const py::dict& curr, const py::dict& past, py::handle idx);

// Adds the artifact of `record` of kind `wanted` to `payload` ("table_summary",
// "plot" or "explanation"); column keywords come from the current request.
void attach_artifact(py::dict& payload, py::handle record, py::handle wanted,
                     py::handle curr_res, py::handle router_res, py::handle max_rows,
                     py::handle max_cols);

}  // namespace tulvek::txlog
