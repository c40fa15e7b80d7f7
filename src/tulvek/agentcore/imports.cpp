// The agent module's imports of packages and sibling modules. Loading the agent
// module loads the data helpers, then the tool module (with pl, the loaders, deg and
// the display module), then the history module.
#include "agentcore.hpp"
#include "common.hpp"

namespace tulvek::agentcore {

namespace cm = tulvek::common;

// Fills the agent module's namespace with the outside names that its other code later looks up by
// string, for instance through `module_attr`. The work is split into several functions that share
// no state except the module `m`, so the caller decides when each group of names appears. A group
// is bound either as whole modules, sometimes under a short alias, or as single names taken from a
// module. Only the validator group has a fallback for a failed import.
void init_imports(py::module_& m) {
    for (const char* name : {"traceback", "copy", "os"}) cm::bind_module(m, name, name);
    cm::bind_module(m, "scanpy", "sc");
    cm::bind_module(m, "anndata", "anndata");
    cm::bind_module(m, "pandas", "pd");

    cm::bind_from(m, "tulvek.datakit", {"show_tree"});

    const char* tools = "tulvek.plotkit";
    cm::bind_from(m, tools, {"plot_umap", "UMAPEmbedConfig", "UMAPPlotConfig"});
    cm::bind_from(m, tools, {"plot_celltype_population", "PopulationComputeConfig",
                             "PopulationPlotConfig"});
    cm::bind_from(m, tools, {"plot_degs_gene_ranking", "DEGComputeConfig", "DEGPlotConfig"});
    cm::bind_from(m, tools,
                  {"plot_gsea_go", "GSAComputeConfig", "GSABarPlotConfig", "GSADotPlotConfig"});
    cm::bind_from(m, tools, {"plot_cci_dots", "CCIComputeConfig", "CCIDotPlotConfig"});
    cm::bind_from(m, tools,
                  {"plot_cnv_heatmap", "CNVComputeConfig", "CNVHeatmapStyle", "CNVDataKeys"});
    cm::bind_from(m, tools,
                  {"plot_markers_and_expression_dot", "MarkerFindConfig", "MarkerPlotConfig"});
    cm::bind_from(m, tools, {"plot_violin_for_gene_expression_with_signif_difference"});
    cm::bind_from(m, tools, {"ViolinSignifTestConfig", "GeneSelectConfig", "ViolinPlotStyle"});
    cm::bind_from(m, tools, {"plot_box_for_celltype_population_with_signif_difference"});
    cm::bind_from(m, tools, {"plot_box_for_cci_with_signif_difference"});
    cm::bind_from(m, tools, {"plot_box_for_gene_expression_with_signif_difference"});
    cm::bind_from(m, tools, {"ObsFilter", "SignifTestConfig", "FeatureSelectConfig", "BoxPlotStyle"});
    cm::bind_from(m, tools, {"TOOL_FUNCS", "FUNCTION_DEF_REGISTRY", "Config_Name_to_Class_map"});
    // `processing_initial_request` indexes `FUNC_ARGS_SCHEMA_REGISTRY` with the selected tool, so
    // renaming it here breaks that lookup at run time, not at compile time.
    cm::bind_from(m, tools,
                  {"FUNC_ARGS_SCHEMA_REGISTRY", "TOOL_CONFIG_MAP", "build_tool_defaults_v3"});

    const char* view = "tulvek.viewkit";
    cm::bind_from(m, view, {"display_analysis_parameters", "render_brenx_info"});
    cm::bind_from(m, view, {"render_brenx_explanation", "render_gemini_questions"});
    // Names are matched as strings, so `creat_download_link` must keep the spelling that
    // `tulvek.viewkit` uses.
    cm::bind_from(m, view, {"create_doc_with_style", "creat_download_link"});
    cm::bind_from(m, view, {"build_repro_code_snippet_clean", "show_user_warning_big"});
    cm::bind_from(m, view, {"merge_base64_pngs_flow_nostretch_no_clip", "auto_ncols_from_imgs"});
    cm::bind_from(m, view,
                  {"merge_base64_pngs_grid_nostretch", "display_img_base64", "display_base64_auto"});
    cm::bind_from(m, view, {"merge_docx_buffers_docxcompose", "save_to_excel_buffer"});

    cm::bind_from(m, "tulvek.txlog", {"transaction_history"});
}

void init_dataclass_imports(py::module_& m) {
    cm::bind_from(m, "dataclasses", {"asdict", "is_dataclass"});
}

// Unlike `init_validator`, nothing is caught here: a failed import of `google.genai` leaves this
// function as an exception, before the bindings below it are made.
void init_provider_imports(py::module_& m) {
    for (const char* name : {"base64", "json", "re", "time"}) cm::bind_module(m, name, name);
    cm::bind_from(m, "openai", {"OpenAI"});
    // `from google import genai`: a submodule of a namespace package, imported first.
    py::module_::import("google.genai");
    // Importing the submodule has set `genai` as an attribute of the `google` package, which is
    // what this lookup by name relies on.
    cm::bind_from(m, "google", {"genai"});
    cm::bind_from(m, "google.genai", {"types"});
    cm::bind_from(m, "IPython.display", {"Image", "Markdown", "display", "HTML"});
    cm::bind_from(m, "typing", {"Any", "Dict", "List", "Optional", "Literal", "Tuple", "Union"});
    cm::bind_module(m, "inspect", "inspect");
    cm::bind_module(m, "IPython", "IPython");
}

// `None` in `jsonschema_validate` is the signal `_json_enforced_call` tests: it then raises
// ImportError before asking the model anything.
void init_validator(py::module_& m) {
    // jsonschema is optional at load; without it both names fall back together.
    try {
        // The attribute reads sit inside the try as well, so if `ValidationError` were missing,
        // the handler would replace the `validate` already bound with `None`.
        py::module_ jsonschema = py::module_::import("jsonschema");
        m.attr("jsonschema_validate") = jsonschema.attr("validate");
        m.attr("JSONSchemaValidationError") = jsonschema.attr("ValidationError");
    } catch (py::error_already_set& error) {
        // An error that `is_ordinary` rejects is passed on with no fallback set.
        if (!cm::is_ordinary(error)) throw;
        m.attr("jsonschema_validate") = py::none();
        // `PyExc_Exception` is a borrowed reference, so the object must take its own count;
        // stealing it would release one that is not owned here.
        m.attr("JSONSchemaValidationError") =
            py::reinterpret_borrow<py::object>(PyExc_Exception);
    }
}

void init_dataclass_decorator_import(py::module_& m) {
    cm::bind_from(m, "dataclasses", {"dataclass"});
}

void init_html_import(py::module_& m) { cm::bind_module(m, "html", "_html"); }

// Binds the class, not the module of the same name, so `datetime.now()` works on it but
// `datetime.timedelta` does not.
void init_datetime_import(py::module_& m) { cm::bind_from(m, "datetime", {"datetime"}); }

void init_numpy_import(py::module_& m) { cm::bind_module(m, "numpy", "np"); }

}  // namespace tulvek::agentcore
