// The prompt texts and answer schemas that the agent sends to the language model.
// Each lives verbatim in resources/ (Korean text, trailing spaces and key order are
// part of what the model reads); placeholders are filled with str.format by keyword.
#include <string>

#include "agentcore.hpp"
#include "common.hpp"

namespace tulvek::agentcore {

namespace cm = tulvek::common;

namespace {

void bind_text(py::module_& m, const char* name, const char* file) {
    m.attr(name) = cm::resource_text(std::string("agentcore/resources/") + file);
}

void bind_schema(py::module_& m, const char* name, const char* file) {
    m.attr(name) = cm::resource_json(std::string("agentcore/resources/") + file);
}

}  // namespace

void init_prompts(py::module_& m) {
    bind_text(m, "ROUTER_PROMPT", "router_prompt.txt");
    bind_schema(m, "ROUTER_SCHEMA", "router_schema.json");
    bind_text(m, "FUNC_ARGS_FETCH_PROMPT", "planner_prompt.txt");
    bind_text(m, "EXPLAIN_RESULT_PROMPT", "explain_result_prompt.txt");
    bind_text(m, "EXPLAIN_GENERAL_PROMPT", "explain_general_prompt.txt");
    bind_schema(m, "PATHWAY_RESOLVER_SCHEMA_MIN", "pathway_resolver_schema.json");
    // The resolver prompt is kept without surrounding line breaks.
    m.attr("PATHWAY_RESOLVER_PROMPT_MIN") =
        cm::resource_text("agentcore/resources/pathway_resolver_prompt.txt").attr("strip")();
    bind_text(m, "EXTRA_CONTEXT_FOR_TARGET_GENES", "resolved_pathway_context.txt");
}

void init_selector_prompts(py::module_& m) {
    bind_schema(m, "PREV_TX_SELECTION_SCHEMA_DICT", "tx_selector_schema.json");
    bind_text(m, "PREV_TX_SELECTION_PROMPT", "tx_selector_prompt.txt");
}

void init_patch_prompts(py::module_& m) {
    bind_schema(m, "PATCH_SCHEMA", "rerun_patch_schema.json");
    bind_text(m, "PATCH_PROMPT", "rerun_patch_prompt.txt");
}

}  // namespace tulvek::agentcore
