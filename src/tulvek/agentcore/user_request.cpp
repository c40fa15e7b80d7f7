// The UserRequest of a follow-up: eight booleans saying what to do with the chosen
// earlier transaction. The normaliser makes any answer well formed; the reuse
// default stands in when the selector gave none.
#include "agentcore.hpp"
#include "common.hpp"

namespace tulvek::agentcore {

namespace cm = tulvek::common;

namespace {

constexpr const char* kUserRequestKeys[] = {"render_plot", "render_table", "render_code",
                                            "render_args", "explain",      "save",
                                            "explain_more_detail", "rerun_with_changes"};

py::object normalize_user_request(const cm::Args& a) {
    py::object user_req = a["user_req"];
    if (!cm::truthy(user_req)) user_req = py::dict();
    py::object get = user_req.attr("get");
    auto b = [&](const char* key) { return py::bool_(cm::truthy(get(key, false))); };
    py::dict out;
    for (const char* key : kUserRequestKeys) out[key] = b(key);
    return std::move(out);
}

// Reuse shows the figure and the arguments of a record that has a result, and its
// tables when the result carries any; explaining, saving and re-running are left to
// an explicit request, and the code snippet is not pushed into the notebook unasked.
py::object default_user_request_for_reuse(const cm::Args& a) {
    py::object record = a["base_tx_full"];
    const bool has_result = contains(record, py::str("plot_result"));
    bool has_tables = false;
    if (has_result) {
        py::object result = record["plot_result"];
        has_tables = PyDict_Check(result.ptr()) &&
                     !result.attr("get")("table_summaries").is_none();
    }
    py::dict out;
    out["render_plot"] = py::bool_(has_result);
    out["render_table"] = py::bool_(has_tables);
    out["render_code"] = py::bool_(false);
    out["render_args"] = py::bool_(has_result);
    out["explain"] = py::bool_(false);
    out["save"] = py::bool_(false);
    out["explain_more_detail"] = py::bool_(false);
    out["rerun_with_changes"] = py::bool_(false);
    return std::move(out);
}

}  // namespace

void init_user_request_normalizer(py::module_& m) {
    cm::def(m, "_normalize_user_request", {cm::arg("user_req", cm::Check::Any, "Dict[str, Any]")},
            normalize_user_request,
            "A well-formed UserRequest: the eight keys render_plot, render_table, render_code,\n"
            "render_args, explain, save, explain_more_detail and rerun_with_changes, each the\n"
            "truth value of the input's entry (False when missing); other keys are dropped.\n"
            "A falsy input counts as an empty mapping. The input is not changed.",
            "Dict[str, bool]");
}

void init_reuse_default(py::module_& m) {
    cm::def(m, "_default_user_request_for_reuse",
            {cm::arg("base_tx_full", cm::Check::Any, "Dict[str, Any]")},
            default_user_request_for_reuse,
            "The UserRequest for showing an earlier record again.\n\n"
            "render_plot and render_args are True when the record has a ``plot_result``;\n"
            "render_table when that result is a dict carrying ``table_summaries``; all other\n"
            "keys are False.",
            "Dict[str, bool]");
}

}  // namespace tulvek::agentcore
