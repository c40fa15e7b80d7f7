// The class `tulvek`. Its methods come from three subsystems, each with its own
// provider; this file only puts them in the order of the class body and binds the
// class. A method that no provider defines yet is simply absent.
#include <algorithm>
#include <iterator>
#include <string>

#include "agentcore.hpp"
#include "common.hpp"

namespace tulvek::agentcore {

namespace cm = tulvek::common;

namespace {

// The class body, in order. Set-up and gateway (gateway_methods), request flows
// (flow_methods) and results and saved transactions (result_methods).
constexpr const char* kMethodOrder[] = {
    "__init__",
    "set_api_key",
    "write_h5ad",
    "_combine_role",
    "_build_prompt",
    "_normalize_images",
    "_normalize_text_parts",
    "_norm_usage_gemini",
    "_ask_gemini",
    "_norm_usage_openai",
    "_ask_gpt",
    "ask_inner",
    "_json_enforced_call",
    "explain_analysis_result",
    "explain_in_general_sense",
    "generate_parameters",
    "display_table_summaries",
    "display_explanation",
    "display_plot_img_base64",
    "gene_selection_from_pathway_db",
    "generate_and_display_explanation",
    "rerun_with_changes_flow",
    "processing_initial_request",
    "check_router_res_validity",
    "check_router_res_flags",
    "processing_recurrent_request",
    "check_saved_queries",
    "check_saved",
    "save_transaction",
    "show_tree_partial",
    "ask",
};

}  // namespace

void init_agent_class(py::module_& m) {
    // One provider per subsystem.
    MethodList provided;
    gateway_methods(provided);
    flow_methods(provided);
    result_methods(provided);

    MethodList ordered;
    for (const char* name : kMethodOrder) {
        auto found = std::find_if(provided.begin(), provided.end(), [&](const cm::MethodDef& method) {
            return std::string(method.name) == name;
        });
        if (found == provided.end()) continue;
        ordered.push_back(std::move(*found));
        provided.erase(found);
    }
    if (!provided.empty())
        throw std::logic_error(std::string("tulvek: method outside the class body: ") +
                               provided.front().name);

    // No exception leaves the agent with its API key in the clear.
    mask_key_in_method_errors(ordered);
    cm::make_class(m, "tulvek",
                   "The single-cell analysis assistant.\n\n"
                   "``tulvek(api_key, model_to_use=\"gpt-5\", adata=..., tool_funcs=None,\n"
                   "tool_defaults=None, tool_config_map=None, max_retries=1, rem_router=True)``\n"
                   "attaches a language-model key, a model and a processed AnnData (or the path "
                   "of an\n.h5ad file); questions are then asked with ``ask``.",
                   std::move(ordered));
}

}  // namespace tulvek::agentcore
