// How well an earlier record matches the current request: a weighted sum of
// fifteen fixed parts, with a report that lists every part so a caller can show
// why a record was chosen.
#include <utility>

#include "common.hpp"
#include "txlog.hpp"

namespace tulvek::txlog {

namespace cm = tulvek::common;

namespace {

// Flag agreements and their weights, in report order.
constexpr std::pair<const char*, double> kFlagWeights[] = {
    {"plot", 1.0}, {"table_summary", 1.0}, {"explain_data", 1.0}, {"specific_pathway", 0.5}};

// `a.get(key) == b.get(key)`.
bool same_field(const py::object& a, const py::object& b, const char* key) {
    // A key missing on both sides reads as None twice and counts as equal, so two records without
    // a "plot_type" still earn that part's 5.0.
    return cm::equal(a.attr("get")(key), b.attr("get")(key));
}

// A missing key reads as "", which `similarity` rates 0.0. The argument order is passed on
// unchanged and matters, because the ratio need not be symmetric.
double text_similarity(const py::object& a, const py::object& b, const char* key) {
    return similarity(a.attr("get")(key, ""), b.attr("get")(key, ""));
}

// The cap of 6 bounds what long lists can add: seven shared genes count as 6, which at a weight of
// 0.8 makes 4.8.
double overlap(const py::object& a, const py::object& b) {
    return cap_intersection(as_set(a), as_set(b), py::int_(6));
}

}  // namespace

py::tuple score_record(const py::dict& curr, const py::dict& past, py::handle idx) {
    const py::object cr = group(curr, "router_res");
    const py::object pr = group(past, "router_res");

    py::dict parts;
    py::dict report;
    // "total" is entered now to hold the first place in the dict, and overwritten once the sum is
    // known. `parts` is shared with the report, so entries added later show up there.
    report["total"] = 0.0;
    report["parts"] = parts;
    double score = 0.0;
    // Every part goes through here, zero or not, so the report and the score agree.
    auto add = [&](const char* name, double value) {
        score += value;
        parts[name] = value;
    };

    add("target_analysis_match", same_field(pr, cr, "target_analysis") ? 5.0 : 0.0);
    add("plot_type_match", same_field(pr, cr, "plot_type") ? 5.0 : 0.0);
    add("tool_match", same_field(pr, cr, "selected_tool") ? 3.0 : 0.0);

    const py::object cf = group(cr, "flags");
    const py::object pf = group(pr, "flags");
    for (const auto& [flag, weight] : kFlagWeights) {
        const py::str key(flag);
        // Stricter than `same_field`: a flag absent from both records earns nothing, while one
        // that is False in both counts as agreement.
        const bool agree = contains(cf, key) && contains(pf, key) && cm::equal(cf[key], pf[key]);
        // The joined name is a temporary that lives until the end of this statement, long enough
        // for `add` to copy it into a Python key.
        add(("flag_" + std::string(flag) + "_match").c_str(), agree ? weight : 0.0);
    }

    add("pathway_phrase_sim", 1.0 * text_similarity(cr, pr, "pathway_phrase"));
    add("query_sim", 1.5 * text_similarity(curr, past, "query"));
    add("reason_sim", 0.5 * text_similarity(cr, pr, "reason"));

    const py::object cp = group(curr, "plot_params");
    const py::object pp = group(past, "plot_params");
    // With parameters on one side alone there is nothing to compare. The other branch still enters
    // the three parts as zero, so the report has the same fifteen keys either way.
    if (cm::truthy(cp) && cm::truthy(pp)) {
        add("target_cells_overlap",
            0.8 * overlap(cp.attr("get")("target_cells"), pp.attr("get")("target_cells")));
        add("target_genes_overlap",
            0.8 * overlap(cp.attr("get")("target_genes"), pp.attr("get")("target_genes")));
        // A missing level gives None, which `as_set` turns into an empty set, so the part becomes
        // 0.0 without a test here.
        add("keywords_overlap", 0.5 * overlap(get_path(cp, {"select_cfg", "target_keywords"}),
                                              get_path(pp, {"select_cfg", "target_keywords"})));
    } else {
        add("target_cells_overlap", 0.0);
        add("target_genes_overlap", 0.0);
        add("keywords_overlap", 0.0);
    }

    // Interpreter arithmetic: an index of -1 fails as the division would.
    const py::object recency = py::float_(0.8) / (py::int_(1) + py::reinterpret_borrow<py::object>(idx));
    // Index 0 gives 0.8, index 1 gives 0.4 and index 3 gives 0.2.
    add("recency_bonus", py::cast<double>(py::float_(recency)));
    // A missing confidence counts as 0; one of 0.9 adds 0.045, enough to separate near ties but
    // little else.
    const double confidence = py::cast<double>(py::float_(pr.attr("get")("confidence", 0)));
    add("confidence_bonus", confidence * 0.05);

    report["total"] = score;
    return py::make_tuple(score, report);
}

void init_scoring(py::module_& m) {
    using cm::arg;
    using cm::Check;
    cm::def(m, "score_and_report",
            {arg("curr", Check::Dict), arg("past", Check::Dict), arg("idx_from_latest", Check::Int)},
            [](const cm::Args& a) -> py::object {
                return score_record(a["curr"], a["past"], a["idx_from_latest"]);
            },
            "Score how well the earlier record ``past`` matches the current request.\n\n"
            "Parameters\n----------\ncurr : dict\n    The current request in record form.\n"
            "past : dict\n    An earlier transaction record.\n"
            "idx_from_latest : int\n    Position of ``past`` in the history (0 = newest).\n\n"
            "Returns\n-------\ntuple\n    ``(score, report)``; the report holds \"total\" and the fifteen\n"
            "    part values under \"parts\".");
}

}  // namespace tulvek::txlog
