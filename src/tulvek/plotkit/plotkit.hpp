// tulvek.plotkit: the tool catalogue (configuration classes, argument schemas,
// model-facing descriptions, registries, defaults) and the twelve analysis tools.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <initializer_list>
#include <utility>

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

// ------------------------------------------------------------ population and Sankey tools

// Section helpers, registered at their marked spots in the section files:
// `_category_col_from_taxo`, `_normalize_targets`, `_subset_adata_pop` and
// `_pick_most_abundant_category` (population_helpers.cpp); `sankey_to_base64_html`
// (sankey_figure.cpp).
void init_population_helpers(py::module_& m);
void init_sankey_helpers(py::module_& m);

// The helpers' bodies, for the tools to call directly.
py::str category_col_from_taxo(py::handle taxo_level);
py::object normalize_targets(py::handle targets);
py::object subset_adata_pop(py::handle adata, py::handle targets);
py::object pick_most_abundant_category(py::handle df_pct);
// A name of this module looked up when called, as a Python function reads its
// globals: a later rebinding (or a test's stand-in) is what gets called.
py::object module_attr(const char* name);
// list(value): always a new list, also for a list or a list subclass.
py::list new_list(py::handle value);
// `a, b = value` with the interpreter's unpacking errors.
std::pair<py::object, py::object> unpack_pair(py::handle value);

// The Sankey tool's two halves (sankey_table.cpp, sankey_figure.cpp).
struct SankeyGeometry {
    long long width = 0;
    long long height = 0;
    double level_y = 0.0;
    double title_y = 0.0;
};
// Nodes (labels in index order) and links (source, target, cell count).
struct SankeyFlow {
    py::list labels;
    py::list sources;
    py::list targets;
    py::list values;
};
struct SankeyCall {
    py::object obs_columns;
    py::object level_names;
    py::object title;
    py::object fs;  // integer font size
    py::object th;  // integer link threshold
    bool show = false;
};
// Size and annotation heights from the per-level value texts, before any threshold.
SankeyGeometry sankey_geometry(const py::list& level_texts);
// Builds the figure and its HTML payload, shows it when asked, returns the result.
py::dict sankey_success(const SankeyCall& call, const SankeyGeometry& geometry,
                        const SankeyFlow& flow, std::size_t n_levels);

}  // namespace tulvek::plotkit
