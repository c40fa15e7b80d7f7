// A follow-up on earlier work: choose the earlier transaction the question is about
// (the newest one when the router names no target, otherwise the selector's pick),
// decide what to do with it, and re-run its tool with a patch when a change is asked.
// The history is read, never changed: `ask` moves the chosen record afterwards.
#include <string>

#include "agentcore.hpp"
#include "common.hpp"

namespace tulvek::agentcore {

namespace cm = tulvek::common;

namespace {

// Said when the selector names no usable record and gives no warning of its own.
constexpr const char* kNoMatchingRecord =
    "No earlier result matches this request. Please ask again and name the analysis.";

py::dict follow_up_result(bool error, py::handle message, py::handle record, py::handle total,
                          py::handle tx_id, py::handle user_req) {
    py::dict out = processing_result(error, message, record, total);
    out["selected_tx_id"] = tx_id;
    out["user_req"] = user_req;
    return out;
}

// With no target named the newest transaction is meant, and the router's own flags
// say what to show. `code`, `args` and `save` are optional in the router's schema.
py::dict user_request_from_flags(const py::object& flags) {
    py::object get = flags.attr("get");
    py::dict out;
    out["rerun_with_changes"] = py::bool_(false);
    out["render_plot"] = flags["plot"];
    out["render_table"] = flags["table_summary"];
    out["render_code"] = get("code", false);
    out["render_args"] = get("args", false);
    out["explain"] = flags["explain_data"];
    out["explain_more_detail"] = py::bool_(false);
    out["save"] = get("save", false);
    return out;
}

// The selector's question: the router result of the new request and the summaries
// of the recent history (never the question text itself).
py::object ask_selector(const py::object& self, const py::object& router, const py::object& history,
                        py::object& total) {
    py::object summaries = module_attr("summarize_transactions")(history, py::arg("max_items") = 30);
    py::object schema = module_attr("PREV_TX_SELECTION_SCHEMA_DICT");
    py::object system_message = module_attr("PREV_TX_SELECTION_PROMPT").attr("format")(
        py::arg("schema_text") = module_attr("schema_dict_to_prompt_text")(schema));
    py::object payload = module_attr("format_tx_summaries_for_llm")(
        py::arg("current_router_res") = router, py::arg("tx_summaries") = summaries,
        py::arg("selection_schema") = schema, py::arg("max_candidates") = 10);

    const double start = clock_seconds();
    cm::print_inline(std::string(cm::kStep) + "Looking up previous requests .. ");
    py::object answer = self.attr("_json_enforced_call")(
        payload, py::arg("schema") = schema, py::arg("system_message") = system_message,
        py::arg("data_context") = self.attr("data_context"),
        py::arg("max_retries") = self.attr("max_retries"));
    total = total + usage_total(answer.attr("usage"));
    print_done(clock_seconds() - start, answer.attr("usage"));
    return answer.attr("content");
}

py::object processing_recurrent_request(const cm::Args& a) {
    py::object self = a["self"];
    py::object record = a["res_to_save"];
    py::object total = a["total_usage"];
    const bool verbose = cm::truthy(a["verbose"]);
    py::object display = module_attr("display");

    py::object router = record["router_res"];
    if (!cm::truthy(self.attr("check_router_res_validity")(router))) {
        py::dict user_req = user_request_from_flags(router["flags"]);
        if (verbose) display(user_req);
        return follow_up_result(false, py::none(), record, total, py::int_(0), user_req);
    }

    py::object query = record["query"];
    py::object history = self.attr("t_hist").attr("buf");
    py::object selection = ask_selector(self, router, history, total);
    if (verbose) display(selection);

    py::object tx_id = selection.attr("get")("selected_tx_id");
    py::object base = chosen_record(history, tx_id);
    if (base.is_none()) {
        // The model's own warning is passed on in its words; without one the user would
        // read a warning prefix with nothing after it.
        py::object warning = model_warning(selection.attr("get")("user_warning", ""));
        if (warning.is_none()) warning = py::str(kNoMatchingRecord);
        module_attr("show_user_warning_big")(warning, py::arg("use_html") = true);
        return follow_up_result(true, warning, record, total, tx_id, py::none());
    }
    if (cm::truthy(a["select_tx_only"]))
        return follow_up_result(false, py::none(), record, total, tx_id, py::none());

    py::object requested = selection.attr("get")("user_request");
    if (!cm::truthy(requested)) requested = module_attr("_default_user_request_for_reuse")(base);
    py::object user_req =
        module_attr("_normalize_user_request")(cm::truthy(requested) ? requested : py::dict());

    py::dict reuse = follow_up_result(false, py::none(), record, total, tx_id, user_req);
    if (!cm::truthy(selection.attr("get")("need_new_compute", false)) ||
        !cm::truthy(user_req["rerun_with_changes"]))
        return std::move(reuse);
    py::object prepared = self.attr("rerun_with_changes_flow")(
        py::arg("base_tx_full") = base, py::arg("new_user_query") = query,
        py::arg("verbose") = a["verbose"]);
    if (!cm::truthy(prepared["needs_rerun"])) return std::move(reuse);
    if (cm::truthy(prepared.attr("get")("error", false)))
        return follow_up_result(true, prepared["error_message"], record, total, tx_id, user_req);

    py::object tool = prepared["selected_tool"];
    py::object final_args = prepared["final_args"];
    py::object exec_args = prepared["exec_args"];
    cm::print(py::str(cm::kRerun) + py::str(tool));
    auto [result, call_args] = run_tool(self, tool, exec_args);
    py::object failure = judge_tool_result(result, tool);
    if (!failure.is_none()) return follow_up_result(true, failure, record, total, tx_id, user_req);

    py::object kept = kept_result(result);
    // The re-run stands under the earlier transaction's question.
    record["query"] = base["query"];
    record["plot_func"] = tool;
    record["plot_params"] = final_args;
    record["plot_result"] = kept;
    if (cm::truthy(tool) && cm::truthy(final_args)) record["plot_code"] = run_snippet(tool, call_args);
    return follow_up_result(false, py::none(), record, total, tx_id, user_req);
}

}  // namespace

py::ssize_t chosen_index(py::handle history, py::handle tx_id) {
    py::object index = module_attr("_safe_int")(tx_id);
    if (index.is_none()) return -1;
    // The identifier is model output: only a position inside the buffer counts, so a
    // negative number never reaches back from the oldest record.
    if (index < py::int_(0) || !(index < py::int_(py::len(history)))) return -1;
    return py::cast<py::ssize_t>(index);
}

py::object chosen_record(py::handle history, py::handle tx_id) {
    py::object record = module_attr("_get_tx_by_id")(history, tx_id);
    if (record.is_none() || chosen_index(history, tx_id) < 0) return py::none();
    return record;
}

void recurrent_flow_methods(MethodList& out) {
    using cm::arg;
    using cm::Check;
    out.push_back(
        {"processing_recurrent_request",
         {arg("self"), arg("router_spec"), arg("res_to_save"),
          arg("total_usage", py::int_(0), Check::Int, "int"), arg("verbose", py::bool_(false)),
          arg("select_tx_only", py::bool_(false))},
         processing_recurrent_request,
         "Handle a follow-up on an earlier transaction.\n\n"
         "The router result is taken from ``res_to_save[\"router_res\"]``. Without a named\n"
         "target the newest transaction (id 0) is chosen and the UserRequest comes from\n"
         "the router's flags; otherwise the transaction selector picks one from the\n"
         "summaries of the recent history. When the selector asks for a new computation\n"
         "and the request for a re-run with changes, the tool runs again with the patched\n"
         "arguments and its result is written into ``res_to_save``.\n\n"
         "Returns\n-------\ndict\n    ``error``, ``error_message`` (on error), ``res``, "
         "``total_usage`` (plus the\n    selector's tokens), ``selected_tx_id`` and "
         "``user_req``."});
}

}  // namespace tulvek::agentcore
