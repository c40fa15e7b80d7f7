// One-call answer to a follow-up request: refuse when the request is not a
// follow-up, take the newest record holding any artifact when no kind is named,
// otherwise the best-scoring record through the scored lookup.
#include "common.hpp"
#include "txlog.hpp"

namespace tulvek::txlog {

namespace cm = tulvek::common;

namespace {

// A refusal has the same shape for each failed stage: "source" is the text "none" and "why" tells
// the stages apart. The caller may add more keys before returning it.
py::dict refusal(const char* why) {
    py::dict payload;
    payload["why"] = why;
    payload["source"] = "none";
    return payload;
}

// Works in stages that each return a (record, payload, score) triple: the follow-up test, the
// automatic pick when no kind is named, the scored lookup, and a last look at the newest records.
// The score stays None on paths that end before the scored lookup. The other lookups are called
// through `self`, so an override in a Python subclass takes effect here.
py::object fetch_best(const cm::Args& a) {
    const py::object self = a["self"];
    const py::dict curr_res = a["curr_res"];
    // Converted before any lookup, so a threshold that cannot become a float fails even for a
    // request that would have been refused.
    const py::object min_score = py::float_(a["min_score"]);
    const py::object max_rows = a["table_max_rows"];
    const py::object max_cols = a["table_max_cols"];
    const py::object max_lookback = a["max_lookback"];
    const py::object same_analysis = a["require_same_analysis"];

    const py::object flags = or_empty(get_path(curr_res, {"router_res", "flags"}, py::dict()));
    // A missing flag reads as False, so a request has to be marked as a follow-up explicitly to
    // get past this point.
    if (!cm::truthy(flags.attr("get")("recurrent_query", false)))
        return py::make_tuple(py::none(), refusal("recurrent_query=False"), py::none());

    const py::object wanted = get_path(curr_res, {"router_res", "query_item"}, py::str("none"));
    if (cm::equal(wanted, py::str("none"))) {
        // No prefer_order is passed, so fetch_last_any derives one from the question in curr_res.
        // It returns (record, kind, index), with None in all three places when nothing qualifies.
        const py::tuple picked = self.attr("fetch_last_any")(
            curr_res, py::arg("max_lookback") = max_lookback,
            py::arg("require_same_analysis") = same_analysis);
        if (picked[0].is_none())
            return py::make_tuple(py::none(), refusal("query_item=none but no artifacts found"),
                                  py::none());
        py::dict payload;
        payload["source"] = "auto_pick_last_any";
        payload["picked_item"] = picked[1];
        payload["picked_index"] = picked[2];
        payload["max_lookback"] = max_lookback;
        payload["require_same_analysis"] = same_analysis;
        // The picked kind is passed on, not `wanted`: that is still "none" here, which matches no
        // branch of attach_artifact and would leave the payload without its artifact.
        attach_artifact(payload, picked[0], picked[1], curr_res, group(curr_res, "router_res"),
                        max_rows, max_cols);
        return py::make_tuple(picked[0], payload, py::none());
    }

    // The whole buffer is handed over and max_lookback is not, so scoring can reach older records
    // than the window used by the automatic pick and by the last attempt below.
    const py::tuple found = self.attr("fetch_best_item_with_payload")(
        self.attr("buf"), curr_res, py::arg("min_score") = min_score,
        py::arg("table_max_rows") = max_rows, py::arg("table_max_cols") = max_cols);
    // Read before the record is tested because the later returns carry it too. It is -1e18 when no
    // record could be scored.
    const py::object score = found[2];
    if (!found[0].is_none()) {
        py::dict update;
        update["source"] = "scored_match";
        update["wanted"] = wanted;
        update["min_score"] = min_score;
        // Updated in place, so the artifact and the match report already attached to this payload
        // are kept.
        found[1].attr("update")(update);
        return py::make_tuple(found[0], found[1], score);
    }

    // The scored lookup already found no holder of the kind; the newest records
    // are asked once more before giving up.
    const py::tuple last = self.attr("fetch_last")(
        wanted, py::arg("curr_res") = curr_res, py::arg("max_lookback") = max_lookback,
        py::arg("require_same_analysis") = same_analysis);
    // This can succeed where the scored lookup did not: fetch_last calls the compiled
    // has_artifact, while the scored lookup uses whatever function the module has bound under that
    // name.
    if (!last[0].is_none()) {
        py::dict payload;
        payload["source"] = "fallback_last";
        payload["wanted"] = wanted;
        attach_artifact(payload, last[0], wanted, curr_res, group(curr_res, "router_res"),
                        max_rows, max_cols);
        return py::make_tuple(last[0], payload, score);
    }
    py::dict payload = refusal("score failed and no fallback_last");
    payload["wanted"] = wanted;
    return py::make_tuple(py::none(), payload, score);
}

}  // namespace

cm::MethodDef fetch_best_method() {
    using cm::arg;
    using cm::Check;
    using cm::kwarg;
    // The defaults of min_score and the two table limits repeat those of
    // fetch_best_item_with_payload. They are passed on explicitly, so changing them only there
    // affects direct calls but not calls made through this method.
    return {"fetch_best",
            {arg("self"), arg("curr_res", Check::Dict), kwarg("min_score", py::float_(6.0)),
             kwarg("table_max_rows", py::int_(20), Check::Int),
             kwarg("table_max_cols", py::int_(12), Check::Int),
             kwarg("max_lookback", py::int_(3), Check::Int),
             kwarg("require_same_analysis", py::bool_(true), Check::Bool)},
            fetch_best,
            "Earlier record to show again for a follow-up request, with a payload.\n\n"
            "A request that is not a follow-up is refused; one that names no artifact kind\n"
            "gets the newest of the last ``max_lookback`` records holding any artifact;\n"
            "otherwise the best-scoring record holding the named kind is returned.\n\n"
            "Returns\n-------\ntuple\n    ``(record, payload, score)``; the payload's \"source\" says how the\n"
            "    record was found, and \"why\" why nothing was."};
}

}  // namespace tulvek::txlog
