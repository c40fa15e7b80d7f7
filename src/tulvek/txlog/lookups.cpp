// Rule-based lookups: the newest of the few most recent records that holds a
// wanted artifact, any artifact, or a given analysis. They return the stored
// record objects with their position (0 = newest) and never change the buffer.
#include "common.hpp"
#include "txlog.hpp"

namespace tulvek::txlog {

namespace cm = tulvek::common;

namespace {

// The caller picks the fallback because it decides how a record without an analysis compares: as
// None it differs from any named analysis, as the text "none" it can be matched on purpose.
py::object analysis_of(py::handle record, py::object fallback) {
    return get_path(record, {"router_res", "target_analysis"}, std::move(fallback));
}

// Walks the window from the newest record and stops at the first one that passes the analysis
// guard and holds the kind. Only the position is counted, so the result index is also the record's
// position in `buf`.
py::object fetch_last(const cm::Args& a) {
    const py::object query_item = a["query_item"];
    const py::object curr_res = a["curr_res"];
    const bool same_analysis = cm::truthy(a["require_same_analysis"]);
    // Without a current request there is nothing to compare with, and the None set here switches
    // the guard off below.
    const py::object current = curr_res.is_none() ? py::none() : analysis_of(curr_res, py::none());
    // The guard needs both the option and a non-empty analysis in the request. The text "none" is
    // not empty, so it is compared like any other name.
    const bool guarded = same_analysis && cm::truthy(current);

    py::ssize_t index = 0;
    for (py::handle record : head(a["self"].attr("buf"), a["max_lookback"])) {
        const bool skip = guarded && py_ne(analysis_of(record, py::none()), current);
        // The cheap field comparison comes first, so records of another analysis never reach the
        // artifact test.
        if (!skip && has_artifact(record, query_item))
            return py::make_tuple(py::reinterpret_borrow<py::object>(record), index);
        // Reached for skipped records too; otherwise the returned index would count only the
        // candidates and point at the wrong record.
        ++index;
    }
    return py::make_tuple(py::none(), py::none());
}

// Recency outweighs preference: if record 0 holds only an explanation and record 1 holds a plot,
// record 0 is returned even when plots are preferred. The order only chooses among the kinds held
// by one record.
py::object fetch_last_any(const cm::Args& a) {
    const py::object curr_res = a["curr_res"];
    py::object prefer_order = a["prefer_order"];
    // Only None triggers this; an order given by the caller is used as it stands, and a kind
    // missing from it is not looked for.
    if (prefer_order.is_none()) prefer_order = prefer_order_for(curr_res.attr("get")("query", ""));
    const py::object current = analysis_of(curr_res, py::none());
    const bool same_analysis = cm::truthy(a["require_same_analysis"]);

    py::ssize_t index = 0;
    for (py::handle record : head(a["self"].attr("buf"), a["max_lookback"])) {
        // Taken and advanced at once, because the `continue` below would otherwise skip the
        // increment.
        const py::ssize_t position = index++;
        if (same_analysis) {
            py::object stored = analysis_of(record, py::none());
            // A request that names no analysis lets each record through, even with
            // require_same_analysis set.
            if (cm::truthy(current) && py_ne(stored, current)) continue;
        }
        // Every kind is tested; the first one held, in preference order, is picked.
        py::list held;
        for (py::handle kind : prefer_order)
            if (has_artifact(record, kind)) held.append(kind);
        // With the order (table, plot, explanation) and a record holding a plot and an
        // explanation, `held` is [plot, explanation] and its first entry, plot, is picked. An
        // empty list moves on to the next older record.
        if (py::len(held) > 0)
            return py::make_tuple(py::reinterpret_borrow<py::object>(record), held[0], position);
    }
    return py::make_tuple(py::none(), py::none(), py::none());
}

py::object fetch_last_by_target_analysis(const cm::Args& a) {
    const py::object wanted = a["target_analysis"];
    py::ssize_t index = 0;
    for (py::handle record : head(a["self"].attr("buf"), a["max_lookback"])) {
        // The fallback is the text "none", unlike in the lookups above, so asking for "none" finds
        // records that name no analysis as well as those that store that text.
        if (cm::equal(analysis_of(record, py::str("none")), wanted))
            return py::make_tuple(py::reinterpret_borrow<py::object>(record), index);
        ++index;
    }
    return py::make_tuple(py::none(), py::none());
}

}  // namespace

std::vector<cm::MethodDef> lookup_methods() {
    using cm::arg;
    using cm::Check;
    using cm::kwarg;
    // fetch_best_item_with_payload leaves out max_lookback and require_same_analysis when it calls
    // fetch_last_any, so changing those defaults also changes which kind it picks. fetch_last_any
    // requires curr_res because it reads the question from it; fetch_last can do without, at the
    // price of the analysis guard.
    return {
        {"fetch_last_any",
         {arg("self"), arg("curr_res", Check::Dict), kwarg("prefer_order", py::none()),
          kwarg("max_lookback", py::int_(3), Check::Int),
          kwarg("require_same_analysis", py::bool_(true), Check::Bool)},
         fetch_last_any,
         "Newest of the last ``max_lookback`` records holding any artifact.\n\n"
         "Kinds are tried in ``prefer_order`` (read from the request's question when\n"
         "None). With ``require_same_analysis``, only records naming the request's\n"
         "analysis qualify.\n\n"
         "Returns\n-------\ntuple\n    ``(record, kind, index)``, or three Nones."},
        {"fetch_last",
         {arg("self"), arg("query_item", Check::Str), kwarg("curr_res", py::none(), Check::Dict),
          kwarg("max_lookback", py::int_(3), Check::Int),
          kwarg("require_same_analysis", py::bool_(true), Check::Bool)},
         fetch_last,
         "Newest of the last ``max_lookback`` records holding an artifact of kind\n"
         "``query_item``.\n\n"
         "Returns\n-------\ntuple\n    ``(record, index)``, or ``(None, None)``."},
        {"fetch_last_by_target_analysis",
         {arg("self"), arg("target_analysis", Check::Str),
          kwarg("max_lookback", py::int_(3), Check::Int)},
         fetch_last_by_target_analysis,
         "Newest of the last ``max_lookback`` records whose router result names\n"
         "``target_analysis`` (a record naming none counts as \"none\").\n\n"
         "Returns\n-------\ntuple\n    ``(record, index)``, or ``(None, None)``."},
    };
}

}  // namespace tulvek::txlog
