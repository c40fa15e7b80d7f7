// tulvek.agentcore: the agent class `tulvek`, the language-model gateway, the
// prompt and schema catalogue, the request flows and the result handling.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace tulvek::common {
struct MethodDef;
}

namespace tulvek::agentcore {

namespace py = pybind11;

// ---------------------------------------------------------------- module load
// module.cpp calls these in binding order; each names the names it binds.

// Packages and sibling modules: traceback, copy, os, sc, anndata, pd; show_tree;
// the tool module's 40 names; the display module's 15; transaction_history.
void init_imports(py::module_& m);
// find_tumor_origin_celltype, get_data_description_str, get_data_context.
void init_data_context(py::module_& m);
// ROUTER_PROMPT ... EXTRA_CONTEXT_FOR_TARGET_GENES (the router, planner, pathway and
// explanation texts).
void init_prompts(py::module_& m);
// asdict, is_dataclass.
void init_dataclass_imports(py::module_& m);
// base64, json, re, time, OpenAI, genai, types, IPython display names, typing, inspect.
void init_provider_imports(py::module_& m);
// jsonschema_validate, JSONSchemaValidationError (None and Exception without jsonschema).
void init_validator(py::module_& m);
// dataclass.
void init_dataclass_decorator_import(py::module_& m);
// _detect_output_language.
void init_language_detection(py::module_& m);
// _drop_nones, _extract_json_object, _ensure_required_defaults.
void init_json_repair(py::module_& m);
// _html.
void init_html_import(py::module_& m);
// datetime.
void init_datetime_import(py::module_& m);
// schema_dict_to_prompt_text.
void init_schema_rendering(py::module_& m);
// PREV_TX_SELECTION_SCHEMA_DICT, PREV_TX_SELECTION_PROMPT.
void init_selector_prompts(py::module_& m);
// _drop_nones_keep_required.
void init_required_aware_cleaning(py::module_& m);
// _safe_int.
void init_safe_int(py::module_& m);
// PATCH_SCHEMA, PATCH_PROMPT.
void init_patch_prompts(py::module_& m);
// np.
void init_numpy_import(py::module_& m);
// LLMResult.
void init_llm_result(py::module_& m);

// ---------------------------------------------------------------- the agent class
// The class `tulvek` is assembled in agent_class.cpp from the methods that each
// subsystem provides (gateway_methods here; flow_methods and result_methods join it);
// a method that no provider defines yet is simply absent.
using MethodList = std::vector<tulvek::common::MethodDef>;

// Set-up and the language-model gateway: __init__, set_api_key (setup.cpp);
// _combine_role, _build_prompt, _normalize_images, _normalize_text_parts, ask_inner
// (gateway.cpp); _norm_usage_openai, _ask_gpt (openai_path.cpp); _norm_usage_gemini,
// _ask_gemini (gemini_path.cpp); _json_enforced_call (json_call.cpp).
void gateway_methods(MethodList& out);
// The per-file parts of gateway_methods.
void setup_methods(MethodList& out);
void openai_methods(MethodList& out);
void gemini_methods(MethodList& out);
void json_call_methods(MethodList& out);

// Orders the collected methods as the class body lists them and binds `tulvek`.
void init_agent_class(py::module_& m);

// ---------------------------------------------------------------- shared helpers

// The agent module itself, for names looked up at call time (later binding wins).
py::object module_attr(const char* name);

// Builds an LLMResult(content, usage, raw, provider, model).
py::object make_llm_result(py::handle content, py::handle usage, py::handle raw,
                           const char* provider, py::handle model);

// Replaces the API key (and anything shaped like a provider key) in diagnostic text.
py::str mask_secrets(py::handle text, py::handle api_key);

}  // namespace tulvek::agentcore
