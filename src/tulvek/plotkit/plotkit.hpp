// tulvek.plotkit: the tool catalogue (configuration classes, argument schemas,
// model-facing descriptions, registries, defaults) and the twelve analysis tools.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

#include "common.hpp"

namespace tulvek::plotkit {

namespace py = pybind11;

// ------------------------------------------------------------ module body
// Called from module.cpp in this order; later bindings of a name win.

// The module's import block: pl, datakit, intake, deg, viewkit (imports.cpp).
void init_imports(py::module_& m);
// One catalogue section per tool family (section_*.cpp).
void init_section_box(py::module_& m);
void init_section_cci(py::module_& m);
void init_section_cnv(py::module_& m);
void init_section_deg(py::module_& m);
void init_section_gsa(py::module_& m);
void init_section_marker(py::module_& m);
void init_section_sankey(py::module_& m);
void init_section_population(py::module_& m);
void init_section_umap(py::module_& m);
void init_section_violin(py::module_& m);
// Registries keyed by tool name (registries.cpp), then the defaults builder (defaults.cpp).
void init_registries(py::module_& m);
void init_defaults(py::module_& m);

// ------------------------------------------------------------ tool bodies
// One per tool. The section files register each tool with its parameter table;
// a body not built yet lives in tools_pending.cpp and raises NotImplementedError.
py::object plot_box_for_gene_expression_with_signif_difference_impl(const common::Args& a);
py::object plot_box_for_cci_with_signif_difference_impl(const common::Args& a);
py::object plot_box_for_celltype_population_with_signif_difference_impl(const common::Args& a);
py::object plot_cci_dots_impl(const common::Args& a);
py::object plot_cnv_heatmap_impl(const common::Args& a);
py::object plot_degs_gene_ranking_impl(const common::Args& a);
py::object plot_gsea_go_impl(const common::Args& a);
py::object plot_markers_and_expression_dot_impl(const common::Args& a);
py::object plot_sankey_impl(const common::Args& a);
py::object plot_celltype_population_impl(const common::Args& a);
py::object plot_umap_impl(const common::Args& a);
py::object plot_violin_for_gene_expression_with_signif_difference_impl(const common::Args& a);

// ------------------------------------------------------------ significance tools' helpers
// Registered by the box, marker and violin sections beside their tools.

// The box engine `plot_box_with_signif_from_df` (box_engine.cpp).
py::object plot_box_with_signif_from_df_impl(const common::Args& a);
// `_subset_adata` and `_subset_adata_mkr_exp` (adata_t, targets), and
// `_subset_by_obs_filter` (adata_t, obs_filter) (subsetting.cpp).
py::object subset_adata_impl(const common::Args& a);
py::object subset_by_obs_filter_impl(const common::Args& a);
// `make_code_snippet_plot_box` (box_snippet.cpp).
py::object make_code_snippet_plot_box_impl(const common::Args& a);
// `_coerce_test_cfg` (violin_tool.cpp) and `_select_features_from_dfres` (feature_selection.cpp).
py::object coerce_test_cfg_impl(const common::Args& a);
py::object select_features_from_dfres_impl(const common::Args& a);

// ------------------------------------------------------------ catalogue helpers (catalogue.cpp)

// Binds `name` to typing.Literal[values...].
void bind_literal(py::module_& m, const char* name, std::initializer_list<const char*> values);
// The selector dataclass (fields obs_col: str, value: Any); the module defines it
// three times with different documentation, and the last definition stays.
void bind_obs_filter(py::module_& m, const char* doc);
// Embedded data of this module, by file name below plotkit/resources/.
py::str text_resource(const char* file);
py::object json_resource(const char* file);
// Binds a fixed text or a schema loaded from the module's resources.
void bind_text(py::module_& m, const char* name, const char* file);
void bind_schema(py::module_& m, const char* name, const char* file);
// Parameters that most tools share: `show` (truth value) and the `targets`
// selector, type-tested as a dict (None passing) where the tool's entry test says so.
common::Param show_param();
common::Param targets_param(common::Check check);

}  // namespace tulvek::plotkit
