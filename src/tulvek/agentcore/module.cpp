// Loading binds the module's names in a fixed order; where a name is bound twice the
// later binding stays.
#include "agentcore.hpp"
#include "common.hpp"

PYBIND11_MODULE(agentcore, m) {
    namespace ag = tulvek::agentcore;
    pybind11::options options;
    options.disable_function_signatures();
    tulvek::common::init_module(m);

    ag::init_imports(m);                     // packages; datakit, plotkit, viewkit, txlog
    ag::init_data_context(m);                // dataset description
    ag::init_prompts(m);                     // router, planner, pathway and explanation texts
    ag::init_dataclass_imports(m);           // asdict, is_dataclass
    ag::init_tool_args(m);                   // _asdict_safe, _deep_merge, _coerce_tool_configs,
                                             // _materialize_tool_args
    ag::init_provider_imports(m);            // base64, json, re, time, clients, IPython, typing
    ag::init_validator(m);                   // jsonschema_validate, JSONSchemaValidationError
    ag::init_dataclass_decorator_import(m);  // dataclass
    ag::init_language_detection(m);          // _detect_output_language
    ag::init_kwarg_filter(m);                // _filter_kwargs_for_fn
    ag::init_json_repair(m);                 // _drop_nones, _extract_json_object
    ag::init_code_snippet_display(m);        // show_code_snippet
    ag::init_required_defaults(m);           // _ensure_required_defaults
    ag::init_html_import(m);                 // _html
    ag::init_base64_display(m);              // _detect_base64_type, display_base64_auto
                                             // (replaces viewkit's)
    ag::init_saved_report(m);                // generate_tulvek_report
    ag::init_datetime_import(m);             // datetime
    ag::init_router_checks(m);               // _check_any_valid
    ag::init_tx_summaries(m);                // _get_any, _to_iso, _shorten,
                                             // summarize_transactions, format_tx_summaries_for_llm
    ag::init_schema_rendering(m);            // schema_dict_to_prompt_text
    ag::init_selector_prompts(m);            // PREV_TX_SELECTION_SCHEMA_DICT, _PROMPT
    ag::init_required_aware_cleaning(m);     // _drop_nones_keep_required
    ag::init_safe_int(m);                    // _safe_int
    ag::init_user_request_normalizer(m);     // _normalize_user_request
    ag::init_tx_lookup(m);                   // _get_tx_by_id
    ag::init_reuse_default(m);               // _default_user_request_for_reuse
    ag::init_patch_prompts(m);               // PATCH_SCHEMA, PATCH_PROMPT
    ag::init_patch_payload(m);               // _build_patch_payload
    ag::init_numpy_import(m);                // np
    ag::init_pick_keys(m);                   // pick_keys
    ag::init_h5_safe(m);                     // to_h5_safe
    ag::init_saved_entries(m);               // get_saved_transactions
    ag::init_llm_result(m);                  // LLMResult
    ag::init_agent_class(m);                 // tulvek
}
