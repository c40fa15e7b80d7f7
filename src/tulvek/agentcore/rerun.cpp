// Re-running an earlier analysis with changes ("add two more genes", "change the
// cutoff"): the patch extractor turns the new question into a patch against the
// earlier arguments, the patch becomes planner overrides and context, and the planner
// is asked again with the base and the change request. Nothing here writes into the
// base record, and the tokens of these calls are not added to the request's total.
#include "agentcore.hpp"
#include "common.hpp"

namespace tulvek::agentcore {

namespace cm = tulvek::common;

namespace {

py::object or_empty_dict(const py::object& value) {
    return cm::truthy(value) ? value : py::object(py::dict());
}

py::object build_patch_payload(const cm::Args& a) {
    py::dict payload;
    payload["base_router"] = or_empty_dict(a["base_router"]);
    payload["base_user_query"] = cm::truthy(a["base_user_query"]) ? a["base_user_query"] : py::str("");
    payload["new_user_query"] = cm::truthy(a["new_user_query"]) ? a["new_user_query"] : py::str("");
    payload["selected_tool"] = cm::truthy(a["selected_tool"]) ? a["selected_tool"] : py::str("none");
    payload["base_plot_params"] = or_empty_dict(a["base_plot_params"]);
    return cm::json_dumps(payload, 2);
}

// A new list of the items (py::list(x) would hand back a list itself, not a copy).
py::list new_list(py::handle items) {
    PyObject* list = PySequence_List(items.ptr());
    if (list == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(list);
}

// The base arguments' target genes as a new list (empty when there are none).
py::list base_target_genes(const py::object& base_params) {
    py::object genes = base_params.attr("get")("target_genes");
    return cm::truthy(genes) ? new_list(genes) : py::list();
}

// Pathway genes replace the target genes, or follow the base's, each name once.
void apply_pathway_genes(py::dict& overrides, const py::object& request, const py::list& selected,
                         const py::object& base_params) {
    if (cm::truthy(request["replace_existing_target_genes"])) {
        overrides["target_genes"] = selected;
        return;
    }
    py::list combined = base_target_genes(base_params);
    for (auto gene : selected) combined.append(gene);
    overrides["target_genes"] =
        py::list(py::module_::import("builtins").attr("dict").attr("fromkeys")(combined));
}

void apply_gene_patch(py::dict& overrides, const py::object& gene_patch, const py::object& base_params) {
    py::object replace_all = gene_patch["replace_all"];
    if (!replace_all.is_none()) {
        overrides["target_genes"] = replace_all;
        return;
    }
    py::list genes = overrides.contains("target_genes") ? new_list(overrides["target_genes"])
                                                         : base_target_genes(base_params);
    for (auto name : gene_patch["add"])
        if (!contains(genes, name)) genes.append(name);
    py::object remove = gene_patch["remove"];
    py::list kept;
    for (auto gene : genes)
        if (!contains(remove, gene)) kept.append(gene);
    // An empty result leaves the overrides as they were.
    if (!kept.empty()) overrides["target_genes"] = kept;
}

// `param_patch.unset` names parameters (or "group.field") that go back to the tool's
// default: they are taken out of the planner's answer, unless the patch sets them
// explicitly as well.
py::object apply_unset(py::object content, const py::object& names, const py::dict& overrides) {
    if (!PyDict_Check(content.ptr()) || !cm::truthy(names)) return content;
    py::dict out = py::reinterpret_steal<py::dict>(PyDict_Copy(content.ptr()));
    for (auto name : names) {
        if (!PyUnicode_Check(name.ptr()) || overrides.contains(name)) continue;
        py::list parts = name.attr("split")(".", 1);
        if (parts.size() == 1) {
            if (out.contains(name)) PyDict_DelItem(out.ptr(), name.ptr());
            continue;
        }
        py::object group = parts[0];
        if (overrides.contains(group) && PyDict_Check(overrides[group].ptr()) &&
            contains(overrides[group], parts[1]))
            continue;
        if (!out.contains(group) || !PyDict_Check(out[group].ptr())) continue;
        py::dict nested = py::reinterpret_steal<py::dict>(PyDict_Copy(out[group].ptr()));
        if (nested.contains(parts[1])) PyDict_DelItem(nested.ptr(), py::object(parts[1]).ptr());
        out[group] = nested;
    }
    return std::move(out);
}

py::object rerun_with_changes_flow(const cm::Args& a) {
    py::object self = a["self"];
    py::object base = a["base_tx_full"];
    py::object new_query = a["new_user_query"];

    py::object base_router = or_empty_dict(base.attr("get")("router_res"));
    py::object base_query = base.attr("get")("query", "");
    py::object tool = base_router.attr("get")("selected_tool", "none");
    py::object base_params = or_empty_dict(base.attr("get")("plot_params"));

    py::object payload = module_attr("_build_patch_payload")(
        py::arg("base_router") = base_router, py::arg("base_user_query") = base_query,
        py::arg("new_user_query") = new_query, py::arg("selected_tool") = tool,
        py::arg("base_plot_params") = base_params);
    py::object patch = self.attr("_json_enforced_call")(
                               payload, py::arg("schema") = module_attr("PATCH_SCHEMA"),
                               py::arg("system_message") = module_attr("PATCH_PROMPT"),
                               py::arg("data_context") = self.attr("data_context"),
                               py::arg("max_retries") = self.attr("max_retries"))
                           .attr("content");

    py::dict result;
    result["needs_rerun"] = py::bool_(false);
    result["selected_tool"] = tool;
    if (!cm::truthy(patch["needs_rerun"])) {
        result["final_args"] = base_params;
        result["patch"] = patch;
        return std::move(result);
    }

    py::dict overrides;
    py::object extra_context = py::str("");
    py::object pathway = patch["pathway_request"];
    py::object phrase = pathway["pathway_phrase"];
    if (cm::truthy(pathway["requested"]) && cm::truthy(phrase)) {
        py::tuple found = self.attr("gene_selection_from_pathway_db")(new_query, phrase, 0);
        py::list selected(found[0]);
        // No genes (an unclear phrase, a name not in the database) change nothing, as
        // in a new analysis: the target genes are neither emptied nor fixed.
        if (!selected.empty()) {
            extra_context = module_attr("EXTRA_CONTEXT_FOR_TARGET_GENES").attr("format")(
                py::arg("pathway_phrase") = phrase, py::arg("selected_pathway") = found[1],
                py::arg("selected_genes") = py::str(selected));
            apply_pathway_genes(overrides, pathway, selected, base_params);
        }
    }
    apply_gene_patch(overrides, patch["gene_patch"], base_params);
    py::object settings = patch["param_patch"]["set"];
    if (cm::truthy(settings))
        for (auto item : settings.attr("items")()) overrides[item[py::int_(0)]] = item[py::int_(1)];

    py::object rerun_query =
        py::str("BASE_REQUEST (baseline context, keep unless explicitly changed):\n") + base_query +
        py::str("\n\nCHANGE_REQUEST (apply modifications to the base):\n") + new_query + py::str("\n");
    py::object planned = self.attr("generate_parameters")(
        tool, rerun_query, py::arg("extra_overrides") = overrides,
        py::arg("extra_context") = extra_context);
    result["needs_rerun"] = py::bool_(true);
    if (planned.is_none()) {
        result["error"] = py::bool_(true);
        result["error_message"] = planner_failed_message(tool);
        result["patch"] = patch;
        return std::move(result);
    }
    py::object ai_args = apply_unset(planned.attr("content"), patch["param_patch"]["unset"], overrides);
    py::tuple args = module_attr("_materialize_tool_args")(
        tool, ai_args, self.attr("Tool_defaults"), self.attr("Tool_config_map"));
    result["final_args"] = args[0];
    result["exec_args"] = args[1];
    result["patch"] = patch;
    return std::move(result);
}

}  // namespace

void init_patch_payload(py::module_& m) {
    using cm::Check;
    using cm::kwarg;
    cm::def(m, "_build_patch_payload",
            {kwarg("base_router", Check::Dict, "dict"), kwarg("base_user_query", Check::Str, "str"),
             kwarg("new_user_query", Check::Str, "str"), kwarg("selected_tool", Check::Str, "str"),
             kwarg("base_plot_params", py::none(), Check::Any, "Optional[Dict[str, Any]]")},
            build_patch_payload,
            "The patch extractor's input: JSON (indent 2, non-ASCII kept) of base_router,\n"
            "base_user_query, new_user_query, selected_tool and base_plot_params, in that\n"
            "order; empty values become {}, \"\" or \"none\" (selected_tool).",
            "str");
}

void rerun_methods(MethodList& out) {
    using cm::arg;
    using cm::Check;
    using cm::kwarg;
    out.push_back(
        {"rerun_with_changes_flow",
         {arg("self"), kwarg("base_tx_full", Check::Any, "Dict[str, Any]"),
          kwarg("new_user_query", Check::Str, "str"), kwarg("verbose", py::bool_(true))},
         rerun_with_changes_flow,
         "Prepare a re-run of an earlier transaction with the changes a question asks for.\n\n"
         "The patch extractor's answer decides: no re-run needed gives the base record's\n"
         "arguments back. Otherwise pathway, gene and parameter patches become overrides of\n"
         "the planner's answer (parameters over genes over pathway), names under\n"
         "``param_patch.unset`` go back to the tool's defaults, and the planner is asked\n"
         "with the base and the change request.\n\n"
         "Returns\n-------\ndict\n    ``needs_rerun``, ``selected_tool``, ``final_args``, "
         "``exec_args`` (re-run only)\n    and ``patch``; when planning fails, ``error`` and "
         "``error_message`` in place\n    of the arguments."});
}

}  // namespace tulvek::agentcore
