// tulvek.agentcore: the agent class `tulvek`, the language-model gateway, the
// prompt and schema catalogue, the request flows and the result handling.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "common.hpp"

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
// _drop_nones, _extract_json_object.
void init_json_repair(py::module_& m);
// _ensure_required_defaults.
void init_required_defaults(py::module_& m);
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

// ---------------------------------------------------------------- results and saved transactions
// Methods: write_h5ad, explain_analysis_result, explain_in_general_sense,
// display_table_summaries, display_explanation, display_plot_img_base64,
// generate_and_display_explanation, check_saved_queries, check_saved, save_transaction,
// show_tree_partial.
void result_methods(MethodList& out);
// The per-file parts of result_methods.
void explanation_methods(MethodList& out);       // explanations.cpp
void result_display_methods(MethodList& out);    // result_display.cpp
void saved_transaction_methods(MethodList& out); // saved_transactions.cpp
void stored_tree_methods(MethodList& out);       // stored_tree.cpp

// Module functions, in load order.
// show_code_snippet.
void init_code_snippet_display(py::module_& m);
// _detect_base64_type, display_base64_auto (the agent module's own, forwarding to viewkit's).
void init_base64_display(py::module_& m);
// generate_tulvek_report.
void init_saved_report(py::module_& m);
// _get_any, _to_iso, _shorten, summarize_transactions, format_tx_summaries_for_llm.
void init_tx_summaries(py::module_& m);
// _get_tx_by_id.
void init_tx_lookup(py::module_& m);
// to_h5_safe.
void init_h5_safe(py::module_& m);
// get_saved_transactions.
void init_saved_entries(py::module_& m);

// Display and document services of viewkit, looked up when called (later binding wins).
inline constexpr common::ModuleAttrs viewkit_attr{"tulvek.viewkit"};
// Shows an HTML fragment as notebook output.
void show_html(py::handle html);

// The conversion of to_h5_safe.
py::object h5_safe(py::handle value);
// A converted value in the form the .h5ad writer stores and reads back: tables it can
// write, lists it can write as arrays (others as index-keyed mappings), keys it accepts.
py::object h5_storable(py::handle value);
// Distinct names for keys that may meet once converted: `names[i]` is key i's converted
// form and `changed[i]` whether converting changed it (more than a reversible escape).
// Unchanged keys keep their names; a changed key (or a repeat of a name already kept)
// takes its name if unused, else the first unused "name (n)".
py::list distinct_names(const py::list& names, const std::vector<bool>& changed);
// A new dict of `mapping`'s items in their order: each key under the name `key_name`
// gives it (with whether that changed the key), made distinct by distinct_names, and
// each value through `value`.
py::dict with_distinct_keys(py::handle mapping,
                            const std::function<std::pair<py::object, bool>(py::handle)>& key_name,
                            const std::function<py::object(py::handle)>& value);
// Every text a table holds as data (text cells, categories, index values) through
// `text`; column labels and the index name are keys and stay. The same table when
// nothing changes, else a shallow copy. A nested index must be flattened first.
py::object with_table_texts(py::handle table, py::object (*text)(py::handle));
// The store's key for a question: the question escaped by h5_key, lone surrogates
// included as codes. Questions that differ only there share their entries' texts
// (U+FFFD) but never a key, and saving a question again finds its own entry.
py::str question_key(py::handle question);
// The store of saved transactions in uns, in the current format (marked): created
// when missing; a store written by an earlier version is rewritten in place first.
py::object current_store(py::handle uns);
// The saved entries as (question, entry) pairs in store order, each as it was saved,
// whatever the store's format; empty when uns has no store.
py::list saved_entry_pairs(py::handle uns);

// ---------------------------------------------------------------- request flows
// Module functions, bound at their steps of module.cpp.

// _asdict_safe, _deep_merge, _coerce_tool_configs, _materialize_tool_args.
void init_tool_args(py::module_& m);
// _filter_kwargs_for_fn.
void init_kwarg_filter(py::module_& m);
// _check_any_valid.
void init_router_checks(py::module_& m);
// _normalize_user_request.
void init_user_request_normalizer(py::module_& m);
// _default_user_request_for_reuse.
void init_reuse_default(py::module_& m);
// _build_patch_payload.
void init_patch_payload(py::module_& m);
// pick_keys.
void init_pick_keys(py::module_& m);

// The flows' methods of the class: check_router_res_validity, check_router_res_flags
// (router_checks.cpp); generate_parameters (planner.cpp); gene_selection_from_pathway_db
// (pathway_genes.cpp); rerun_with_changes_flow (rerun.cpp); processing_initial_request
// (initial_flow.cpp); processing_recurrent_request (recurrent_flow.cpp); ask (ask.cpp).
void flow_methods(MethodList& out);
void router_check_methods(MethodList& out);
void planner_methods(MethodList& out);
void pathway_methods(MethodList& out);
void rerun_methods(MethodList& out);
void initial_flow_methods(MethodList& out);
void recurrent_flow_methods(MethodList& out);
void ask_methods(MethodList& out);

// Shared by the flows (flow_support.cpp).

// Seconds since an arbitrary start, for the "done (...)" lines.
double clock_seconds();
// "1.23": seconds with two decimals, as the progress lines show them.
std::string two_decimals(double seconds);
// "done (1.23, 456)": the seconds and the last value of a TokenUsage (its total).
py::str done_text(double seconds, py::handle usage);
void print_done(double seconds, py::handle usage);
// The verbose setting of everything below `ask`: not rem_router, read afresh.
py::bool_ diagnostics(py::handle self);
// The "total_tokens" entry of a TokenUsage, as an int.
py::object usage_total(py::handle usage);
// A ProcessingResult: error, [error_message], res, total_usage.
py::dict processing_result(bool error, py::handle message, py::handle res, py::handle total);
// The tool failure message of a result (None, a text, or a dict with error_message),
// or None when the run counts as done; the result's warnings are printed then.
py::object judge_tool_result(py::handle result, py::handle tool);
// Prints "🛠️ Generating plots .. ", filters the call arguments to the tool, calls it on
// the agent's data matrix with show off and completes the line. Returns (result,
// filtered arguments).
std::pair<py::object, py::object> run_tool(py::handle self, py::handle tool, py::handle exec_args);
// The kept part of a tool result (deep copy of the six kept keys).
py::object kept_result(py::handle result);
// The reproducible snippet of a run, with show on in the printed arguments.
py::object run_snippet(py::handle tool, py::handle exec_args);
// A model's warning to the user as it is shown: the text without the blanks and line
// breaks around it, or None when it is no text or blank (the warning's prefix would
// stand alone on its line).
py::object model_warning(py::handle warning);
// What a flow returns when the planner gave no result.
py::str planner_failed_message(py::handle tool);
// The follow-up's chosen record: the history entry at the selector's identifier, or
// None. Only a position inside the buffer counts; `chosen_index` gives it, or -1.
py::object chosen_record(py::handle history, py::handle tx_id);
py::ssize_t chosen_index(py::handle history, py::handle tx_id);
// The stages of `ask` after a flow has returned (presentation.cpp). Each works on the
// request's record and running token total; the follow-up presentation returns false
// when the request ends there (with None).
void present_new_analysis(py::handle self, py::handle user_query, py::handle spec,
                          py::handle record, py::object& total);
bool present_follow_up(py::handle self, py::handle user_query, py::handle spec, py::object& record,
                       py::handle tx_id, py::handle user_req, py::object& total);
// Saving, the report, the returned copy and the timing line.
py::object finish_request(py::handle self, py::handle spec, py::handle record, double start);
// Membership test of any container (`key in container`); raises like Python.
using common::contains;

// ---------------------------------------------------------------- shared helpers

// The agent module itself, for names looked up at call time (later binding wins).
inline constexpr common::ModuleAttrs module_attr{"tulvek.agentcore"};

// Builds an LLMResult(content, usage, raw, provider, model).
py::object make_llm_result(py::handle content, py::handle usage, py::handle raw,
                           const char* provider, py::handle model);

// Replaces the keys, in the clear, percent-encoded or JSON-escaped, and anything shaped
// like a provider key, in diagnostic text (key_masking.cpp).
py::str mask_secrets(py::handle text, const std::vector<py::object>& keys);
// The keys an agent may send: the one it was given and the one its client holds (which
// the client library took from the environment when it was given None).
std::vector<py::object> agent_keys(py::handle self);
// Masks the keys, as mask_secrets does, in the exception's arguments and attributes and
// in every exception chained to it (cause, context, group members); the exception
// keeps its type and traceback.
void mask_key_in_exception(py::handle exception, const std::vector<py::object>& keys);
// Wraps every method so that an exception leaving it has the agent's key (and an
// `api_key` argument) masked.
void mask_key_in_method_errors(MethodList& methods);

}  // namespace tulvek::agentcore
