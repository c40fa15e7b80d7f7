// `ask`, the agent's one request entry point: route the question, answer the tree
// and dataset-information shortcuts, and hand everything else to the new-analysis or
// the follow-up flow. Errors of a new analysis reach the caller; those of the
// follow-up flow are reported and end the request (interrupts always get through).
#include <string>

#include "agentcore.hpp"
#include "common.hpp"

namespace tulvek::agentcore {

namespace cm = tulvek::common;

namespace {

// A request runs through ask, then ask_body, then one of two branches. ask_body sends the question
// to the router, and the returned spec decides what follows: the tree and information shortcuts
// return None straight away, a new analysis goes to processing_initial_request, and the rest goes
// to follow_up. The record and the token total are replaced by what a flow returns, so later steps
// must use the new values. Both branches close through finish_request, which gets the start time
// taken before routing.
constexpr const char* kRouterFields[] = {"query_item",          "target_analysis",
                                         "target_celltype",     "plot_type_to_draw",
                                         "reference_plot_type", "selected_tool"};


// The router's fields as plain-text outputs (never HTML: the values are model text).
void show_router_fields(const py::object& spec) {
    py::object display = module_attr("display");
    display(spec["flags"]);
    auto show_text = [&](const char* label, py::handle value) {
        py::dict bundle;
        bundle["text/plain"] = py::str(label) + py::str(": ") + cm::shown_str(value);
        display(bundle, py::arg("raw") = true);
    };
    // Indexing raises when one of these six fields is missing from the spec, whereas tree_target
    // below falls back to a default text.
    for (const char* key : kRouterFields) show_text(key, spec[key]);
    // `tree_target` is optional in the router's schema.
    show_text("tree_target", spec.attr("get")("tree_target", "not_specified"));
}

// Makes the routing call and returns its parsed content. `total` is an in-out parameter: it is
// rebound to a new Python int, so a caller that passed 0 holds 456 after a call that used 456
// tokens. An exception from the call leaves through here with the progress line still open and the
// total unchanged.
py::object route(const py::object& self, const py::object& user_query, py::object& total) {
    const double start = clock_seconds();
    cm::print_inline(std::string(cm::kStep) + "Analyzing query .. ");
    py::object answer = self.attr("_json_enforced_call")(
        user_query, py::arg("schema") = module_attr("ROUTER_SCHEMA"),
        py::arg("system_message") = module_attr("ROUTER_PROMPT"),
        py::arg("data_context") = self.attr("data_context"),
        py::arg("max_retries") = self.attr("max_retries"));
    const double seconds = clock_seconds() - start;
    total = total + usage_total(answer.attr("usage"));
    print_done(seconds, answer.attr("usage"));
    return answer.attr("content");
}

// `record` and `total` are taken by value, so rebinding them here leaves the caller's variables
// alone; the caller uses just the returned object.
py::object follow_up(const py::object& self, const py::object& user_query, const py::object& spec,
                     py::object record, py::object total, double start) {
    if (py::len(self.attr("t_hist")) == 0) {
        cm::print(std::string(cm::kWarning) + "No transaction history found.");
        return py::none();
    }
    // A false answer from the flag check skips the flow but still finishes the request, with a
    // record that so far holds the query and the router's result.
    if (!cm::truthy(self.attr("check_router_res_flags")(spec)))
        return finish_request(self, spec, record, start);

    py::object tx_id;
    py::object user_req;
    // The return inside the guarded lambda leaves the lambda alone, and the guard then counts as
    // completed. This flag carries the "flow reported an error" case out, separately from an
    // exception.
    bool ended = false;
    const bool completed = cm::run_guarded(
        [&] {
            py::object processed = self.attr("processing_recurrent_request")(
                spec, record, py::arg("total_usage") = total, py::arg("verbose") = diagnostics(self),
                py::arg("select_tx_only") = false);
            if (cm::truthy(processed["error"])) {
                cm::print(py::str(cm::kWarning) + processed["error_message"]);
                ended = true;
                return;
            }
            // These lookups stay inside the guard so that a result lacking one of the keys is
            // reported like a failed flow. The variables are declared outside because the
            // presentation needs them afterwards.
            record = processed["res"];
            total = processed["total_usage"];
            tx_id = processed["selected_tx_id"];
            user_req = processed["user_req"];
        },
        [](const py::object&) {
            cm::print(std::string(cm::kError) + "Failed to produce valid response. Please try again.");
        });
    if (!completed || ended) return py::none();
    // The record and the total go in by reference, so finish_request below receives whatever
    // record the presentation leaves behind.
    if (!present_follow_up(self, user_query, spec, record, tx_id, user_req, total)) return py::none();
    return finish_request(self, spec, record, start);
}

py::object ask_body(const py::object& self, const py::object& user_query) {
    // Taken before routing, so the time handed to finish_request covers the routing call too.
    const double start = clock_seconds();
    py::object lang = module_attr("_detect_output_language")(user_query);
    py::object record = py::dict();
    record["query"] = user_query;
    py::object total = py::int_(0);

    py::object spec = route(self, user_query, total);
    if (!cm::truthy(self.attr("rem_router"))) show_router_fields(spec);
    if (contains(spec, py::str("user_warning"))) {
        py::object warning = model_warning(spec["user_warning"]);
        if (!warning.is_none()) cm::print(py::str(cm::kRouterWarning) + warning);
    }

    // Two separate deep copies: later changes to the spec, which the flows receive directly, reach
    // neither the record nor last_tx, and changing one copy does not alter the other.
    record["router_res"] = cm::deepcopy(spec);
    self.attr("last_tx") = cm::deepcopy(spec);

    py::object flags = spec["flags"];
    // `tree` is optional in the router's schema.
    if (cm::truthy(flags.attr("get")("tree", false))) {
        // The tree flag is tested before the information flag, so a spec with both set shows the
        // tree.
        self.attr("show_tree_partial")(spec);
        return py::none();
    }
    const bool info = cm::truthy(flags["info"]);
    const bool has_answer = contains(spec, py::str("info_answer"));
    // Both conditions are needed. An information flag without an info_answer entry falls through
    // and is treated as an ordinary request.
    if (info && has_answer) {
        module_attr("render_brenx_info")(spec["info_answer"], py::arg("lang") = lang);
        return py::none();
    }

    // The order matters through short-circuiting: a recurrent query never reaches the validity
    // check. With recurrent_query false and a valid spec, selected_tool "none" still makes this
    // false, so the request goes to follow_up.
    const bool new_analysis = !cm::truthy(flags["recurrent_query"]) &&
                              cm::truthy(self.attr("check_router_res_validity")(spec)) &&
                              !py::object(spec["selected_tool"]).equal(py::str("none"));
    if (!new_analysis) return follow_up(self, user_query, spec, record, total, start);

    py::object processed = self.attr("processing_initial_request")(
        spec, record, py::arg("total_usage") = total, py::arg("verbose") = diagnostics(self));
    // An error reported in the result becomes a printed warning and None; an exception thrown by
    // the flow is not caught here.
    if (cm::truthy(processed["error"])) {
        cm::print(py::str(cm::kWarning) + processed["error_message"]);
        return py::none();
    }
    record = processed["res"];
    total = processed["total_usage"];
    present_new_analysis(self, user_query, spec, record, total);
    return finish_request(self, spec, record, start);
}

py::object ask(const cm::Args& a) {
    cm::truthy(a["auto_render"]);
    // The argument table declares this argument as Any, so the type check happens here, before a
    // model call is made.
    py::object user_query = cm::check_argument("user_query", a["user_query"], cm::Check::Str, false);
    return ask_body(a["self"], user_query);
}

}  // namespace

void ask_methods(MethodList& out) {
    using cm::arg;
    out.push_back(
        {"ask",
         {arg("self"), arg("user_query", cm::Check::Any, "str"),
          arg("auto_render", py::bool_(true), cm::Check::Any, "bool"), arg("verbose", py::bool_(false))},
         ask,
         "Answer a question about the attached dataset.\n\n"
         "The question is routed by the language model: a tree or dataset-information\n"
         "request is answered at once; a new analysis plans and runs a tool and shows\n"
         "what the question asks for; a follow-up shows, explains or re-runs an earlier\n"
         "transaction. How much is printed follows ``rem_router``; ``auto_render`` and\n"
         "``verbose`` are accepted for compatibility and change nothing.\n\n"
         "Returns\n-------\ndict or None\n    A deep copy of the request's transaction record "
         "(without ``router_res``\n    while ``rem_router`` is on), or None when the request "
         "ended early.\n\n"
         "Raises\n------\nTypeError\n    When ``user_query`` is not a str.\n"
         "Exception\n    Errors of the routing call and of a new analysis propagate; errors of "
         "the\n    follow-up flow are reported and give None."});
}

// The order of these calls does not affect the class, because init_agent_class sorts the methods
// by kMethodOrder. A method added to one of these providers must also be listed there, or loading
// the module throws.
void flow_methods(MethodList& out) {
    planner_methods(out);
    pathway_methods(out);
    rerun_methods(out);
    initial_flow_methods(out);
    router_check_methods(out);
    recurrent_flow_methods(out);
    ask_methods(out);
}

}  // namespace tulvek::agentcore
