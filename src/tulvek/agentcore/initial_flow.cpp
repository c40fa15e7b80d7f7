// A new analysis: resolve a named pathway to genes when the router asks, plan the
// tool's arguments, run the tool on the data matrix and write the tool name, the
// arguments, the kept result and a reproducible snippet into the request's record.
// Nothing is caught here: errors of planning, coercion or the tool reach `ask`.
#include "agentcore.hpp"
#include "common.hpp"

namespace tulvek::agentcore {

namespace cm = tulvek::common;

namespace {

py::object processing_initial_request(const cm::Args& a) {
    py::object self = a["self"];
    py::object router = a["router_spec"];
    py::object record = a["res_to_save"];
    py::object total = a["total_usage"];

    py::object user_query = record["query"];
    py::object flags = router["flags"];
    if (!cm::truthy(flags["plot"]) && !cm::truthy(flags["table_summary"]))
        return processing_result(false, py::none(), record, total);

    py::object tool = router["selected_tool"];
    record["plot_func"] = tool;
    // A tool without an argument schema fails here, before any model call.
    py::object schema = module_attr("FUNC_ARGS_SCHEMA_REGISTRY")[tool];
    static_cast<void>(schema);

    py::object genes = py::list();
    py::object pathway = py::none();
    py::object phrase = router.attr("get")("pathway_phrase");
    // A pathway flag without a phrase has nothing to resolve.
    const bool has_phrase = !phrase.is_none() && !phrase.equal(py::str(""));
    if (cm::truthy(flags["specific_pathway"]) && has_phrase) {
        py::tuple found = self.attr("gene_selection_from_pathway_db")(user_query, phrase, total);
        genes = found[0];
        pathway = found[1];
        total = found[2];
    }

    py::object planned;
    if (cm::truthy(genes)) {
        py::object context = module_attr("EXTRA_CONTEXT_FOR_TARGET_GENES").attr("format")(
            py::arg("pathway_phrase") = phrase, py::arg("selected_pathway") = pathway,
            py::arg("selected_genes") = py::str(genes));
        py::dict overrides;
        overrides["target_genes"] = genes;
        planned = self.attr("generate_parameters")(tool, user_query,
                                                   py::arg("extra_overrides") = overrides,
                                                   py::arg("extra_context") = context);
    } else {
        planned = self.attr("generate_parameters")(tool, user_query);
    }
    if (planned.is_none()) return processing_result(true, planner_failed_message(tool), record, total);
    total = total + usage_total(planned.attr("usage"));

    py::tuple args = module_attr("_materialize_tool_args")(
        tool, planned.attr("content"), self.attr("Tool_defaults"), self.attr("Tool_config_map"));
    py::object plot_params = args[0];
    record["plot_params"] = plot_params;

    auto [result, call_args] = run_tool(self, tool, args[1]);
    py::object failure = judge_tool_result(result, tool);
    if (!failure.is_none()) return processing_result(true, failure, record, total);

    record["plot_result"] = kept_result(result);
    if (cm::truthy(tool) && cm::truthy(plot_params)) record["plot_code"] = run_snippet(tool, call_args);
    return processing_result(false, py::none(), record, total);
}

}  // namespace

void initial_flow_methods(MethodList& out) {
    using cm::arg;
    using cm::Check;
    out.push_back(
        {"processing_initial_request",
         {arg("self"), arg("router_spec"), arg("res_to_save"),
          arg("total_usage", py::int_(0), Check::Int, "int"), arg("verbose", py::bool_(false))},
         processing_initial_request,
         "Run a new analysis for a routed question.\n\n"
         "Nothing runs unless the router asks for a plot or a table. Otherwise the tool's\n"
         "arguments are planned (with the genes of a named pathway when the router flags\n"
         "one), merged over the tool's defaults and coerced, the tool runs on the data\n"
         "matrix with ``show`` off, and ``plot_func``, ``plot_params``, ``plot_result``\n"
         "and ``plot_code`` are written into ``res_to_save`` in place.\n\n"
         "Returns\n-------\ndict\n    ``error``, ``error_message`` (on error), ``res`` (the "
         "same record) and\n    ``total_usage`` (the given total plus this flow's tokens).\n\n"
         "Errors of planning, argument coercion and the tool itself propagate; a tool\n"
         "returning None, a text or an ``error_message`` gives an error result."});
}

}  // namespace tulvek::agentcore
