// The best-scoring earlier record that holds the wanted artifact, returned with a
// payload that says how it was found and carries the artifact ready to show.
// When no record scores high enough, the newest holder of the kind is returned.
// The artifact test, the scoring, the preference order and the table preview are
// the module's functions as bound when called, so a caller may replace them.
#include "common.hpp"
#include "txlog.hpp"

namespace tulvek::txlog {

namespace cm = tulvek::common;

namespace {

// Writes into the caller's dict; a key present in both takes the value from `from`.
void merge(py::dict& into, const py::dict& from) {
    for (auto item : from) into[item.first] = item.second;
}

// The bound test may be a caller's replacement that returns something other than a bool, so its
// result is judged by truth.
bool holds(const py::object& has_artifact_fn, py::handle record, py::handle wanted) {
    return cm::truthy(has_artifact_fn(record, wanted));
}

// Relies on the records being ordered newest first: the first hit is then the newest holder. It
// applies neither a lookback window nor an analysis test. When nothing is held it returns a null
// handle, not Python's None, so the caller must test it before handing it to Python.
py::object first_holder(const py::object& records, py::handle wanted) {
    const py::object has_artifact_fn = module_attr("has_artifact");
    for (py::handle record : records)
        if (holds(has_artifact_fn, record, wanted)) return py::reinterpret_borrow<py::object>(record);
    return py::object();
}

// Settles the wanted kind first, then scores each record that holds it, and last decides between
// the best-scoring record and the newest holder. The payload is filled only once the record is
// fixed, since its artifact has to come from that same record.
py::object fetch_best_item_with_payload(const cm::Args& a) {
    const py::object history_buf = a["history_buf"];
    const py::dict curr_res = a["curr_res"];
    // A threshold that is not a real number fails as float() would.
    const py::object min_score = py::float_(a["min_score"]);
    const py::object max_rows = a["table_max_rows"];
    const py::object max_cols = a["table_max_cols"];

    const py::object cr = group(curr_res, "router_res");
    const py::object flags = group(cr, "flags");
    if (!cm::truthy(flags.attr("get")("recurrent_query", false))) {
        py::dict why;
        why["why"] = "recurrent_query=False";
        return py::make_tuple(py::none(), why, py::none());
    }

    py::object wanted = cr.attr("get")("query_item", "none");
    py::dict auto_pick;
    if (cm::equal(wanted, py::str("none"))) {
        // Worked out here rather than left to fetch_last_any, so that the order reported in the
        // payload is the one the pick really used, including one from a replaced function.
        const py::object prefer =
            module_attr("infer_prefer_order_from_query")(curr_res.attr("get")("query", ""));
        // This searches the object's own `buf` with the default lookback and analysis rule, not
        // `history_buf`. With a different list passed in, the kind can come from a record that is
        // not in that list.
        const py::tuple picked = a["self"].attr("fetch_last_any")(curr_res, py::arg("prefer_order") = prefer);
        if (picked[0].is_none()) {
            py::dict why;
            why["why"] = "query_item=none and no artifacts in history";
            return py::make_tuple(py::none(), why, py::none());
        }
        auto_pick["auto_picked"] = true;
        auto_pick["picked_item"] = picked[1];
        auto_pick["picked_index"] = picked[2];
        auto_pick["prefer_order"] = prefer;
        // The pick only decides the kind; the record is chosen by score below.
        wanted = picked[1];
    } else {
        auto_pick["auto_picked"] = false;
    }

    // `best` stays null until some score exceeds the starting value of -1e18. That value is also
    // what the caller gets as the score when no record holds the wanted kind.
    py::object best;
    py::object best_score = py::float_(-1e18);
    py::object best_report = py::none();
    const py::object has_artifact_fn = module_attr("has_artifact");
    const py::object score_fn = module_attr("score_and_report");
    py::ssize_t position = 0;
    for (py::handle record : history_buf) {
        // Advanced before the artifact test so that skipped records still count. If record 0 lacks
        // the kind, record 1 is scored with idx_from_latest = 1, its true distance from the
        // newest.
        const py::ssize_t index = position++;
        if (!holds(has_artifact_fn, record, wanted)) continue;
        auto [score, report] = cm::unpack_pair(score_fn(curr_res, record, py::arg("idx_from_latest") = index));
        // Strictly greater: on a tie the newer record stays.
        if (py_gt(score, best_score)) {
            best = py::reinterpret_borrow<py::object>(record);
            best_score = score;
            best_report = report;
        }
    }

    py::dict payload;
    py::object chosen;
    // The null test comes first and covers the case where nothing was scored. The threshold is
    // inclusive: with min_score 6.0, a best score of 6.0 is accepted and 5.5 goes to the fallback.
    if (!best || py_lt(best_score, min_score)) {
        // The fallback ignores scores. If position 2 scored 5.5 and position 0 scored 3.0 against
        // a threshold of 6.0, position 0 is returned.
        chosen = first_holder(history_buf, wanted);
        if (!chosen) {
            py::dict why;
            why["why"] = "no candidate and no fallback_last";
            return py::make_tuple(py::none(), why, best_score);
        }
        payload["source"] = "fallback_last";
        payload["wanted"] = wanted;
        // The report and score saved here belong to the best-scoring record, which may not be the
        // one returned. The report is None if nothing was scored.
        payload["match_report"] = best_report;
        payload["best_score_seen"] = best_score;
    } else {
        chosen = best;
        payload["source"] = "scored_match";
        payload["wanted"] = wanted;
        payload["best_score"] = best_score;
        payload["match_report"] = best_report;
    }
    // The pick's keys do not overlap those set above. "picked_index" is where the kind was found,
    // which can differ from the position of the record chosen by score.
    merge(payload, auto_pick);
    attach_artifact(payload, chosen, wanted, curr_res, cr, max_rows, max_cols);
    return py::make_tuple(chosen, payload, best_score);
}

}  // namespace

// Adds one key to the payload, named after the kind; any other text adds nothing. Shared with
// fetch_best, so both methods give artifacts the same layout. `router_res` is that of the current
// request, while `record` supplies the artifact itself.
void attach_artifact(py::dict& payload, py::handle record, py::handle wanted, py::handle curr_res,
                     py::handle router_res, py::handle max_rows, py::handle max_cols) {
    if (cm::equal(wanted, py::str("table"))) {
        // Columns are prioritised by what the current request names.
        py::list keywords;
        // Collected in a fixed order of fields: genes, cells, selection keywords, then the pathway
        // phrase. A word found in two fields is listed twice.
        for (py::object value : {get_path(curr_res, {"plot_params", "target_genes"}),
                                 get_path(curr_res, {"plot_params", "target_cells"}),
                                 get_path(curr_res, {"plot_params", "select_cfg", "target_keywords"})})
            for (py::handle word : as_set(value)) keywords.append(word);
        py::object phrase = router_res.attr("get")("pathway_phrase");
        if (cm::truthy(phrase)) keywords.append(phrase);
        // Looked up by name at call time, like the other replaceable functions. An empty keyword
        // list is passed as None, so the preview function sees "no priority" in one form only.
        payload["table_summary"] = module_attr("summarize_table_from_plot_res")(
            group(record, "plot_res"), py::arg("max_rows") = max_rows, py::arg("max_cols") = max_cols,
            py::arg("col_priority_keywords") = py::len(keywords) > 0 ? py::object(keywords) : py::object(py::none()));
    } else if (cm::equal(wanted, py::str("plot"))) {
        const py::object result = group(record, "plot_res");
        py::dict plot;
        // Both keys are always written, with None for an image form the record lacks, so a reader
        // of the payload need not test for their presence.
        plot["img_base64"] = result.attr("get")("img_base64");
        plot["images"] = result.attr("get")("images");
        payload["plot"] = plot;
    } else if (cm::equal(wanted, py::str("explanation"))) {
        payload["explanation"] = record.attr("get")("explanation");
    }
}

cm::MethodDef fetch_best_item_with_payload_method() {
    using cm::arg;
    using cm::Check;
    using cm::kwarg;
    // min_score carries no type check here because the body converts it itself, which lets an
    // integer such as 6 through.
    return {"fetch_best_item_with_payload",
            {arg("self"), arg("history_buf", Check::List), arg("curr_res", Check::Dict),
             kwarg("min_score", py::float_(6.0)), kwarg("table_max_rows", py::int_(20), Check::Int),
             kwarg("table_max_cols", py::int_(12), Check::Int)},
            fetch_best_item_with_payload,
            "Best-scoring record of ``history_buf`` holding the artifact the request wants.\n\n"
            "A request that names no kind gets one picked from its question and the newest\n"
            "records. Below ``min_score`` the newest holder of the kind is returned instead.\n\n"
            "Returns\n-------\ntuple\n    ``(record, payload, score)``; the payload says how the record was\n"
            "    found and holds its table preview, plot images or explanation."};
}

}  // namespace tulvek::txlog
