// Box-plot section: the first section of the catalogue. It opens with no imports of
// its own and declares the three significance box tools, their configuration
// classes, their model-facing texts and their argument schemas.
#include <string>

#include "common.hpp"
#include "plotkit.hpp"

namespace tulvek::plotkit {

namespace cm = tulvek::common;
using cm::Check;
using cm::kwarg;

namespace {

// Declares the four small classes that callers use to describe a box-plot run. In the calls to
// `make_dataclass` every row holds a field name, its annotation as text and its default as a
// Python object. The defaults therefore live here, and the docstrings, the preamble text in
// `bind_texts` and the schema resources have to be kept in step with them by hand.
void bind_config_classes(py::module_& m) {
    // Only the docstring is passed here, since the shared helper supplies the fields.
    // `_subset_adata` below takes an object of this kind, while the plotting tools take `targets`
    // as a plain dict with the same two keys, `obs_col` and `value`.
    bind_obs_filter(m,
                    "Subset selector: the cells whose obs column equals a value.\n\n"
                    "Example: ``ObsFilter(obs_col=\"condition\", value=\"Tumor\")``.");
    // The trailing dict sets attributes on the class itself, so `min_nz_pct` is shared by
    // instances until one of them overrides it, and the field rows do not include it. A run that
    // needs another value sets the attribute on its instance after building it, which is why
    // `make_code_snippet_plot_box` documents a form that builds the configuration in a variable
    // first.
    cm::make_dataclass(
        m, "SignifTestConfig",
        "Configuration of group-difference significance testing.\n\n"
        "``ref_group`` and ``pval_cutoff`` are passed on to ``test_group_diff``;\n"
        "``log2_FC_cutoff`` is not read by the box tools (their fold-change cut-off is 0.1).",
        {{"ref_group", "Optional[str]", py::none()},
         {"pval_cutoff", "float", py::float_(0.1)},
         {"log2_FC_cutoff", "float", py::float_(0.1)}},
        // Read by the gene-expression box tool; a class attribute, not a field.
        py::dict(py::arg("min_nz_pct") = py::float_(0.2)));
    // The two sequence defaults are empty tuples, which cannot be changed in place, so instances
    // can share them without one run's selection leaking into another. Empty also has a meaning
    // here: with both left empty, the documented order falls through to the first N significant
    // features, 8 by default. Because `keyword_match` starts as "contains", a gene or cell-type
    // caller who wants whole-name matching has to pass "exact".
    cm::make_dataclass(
        m, "FeatureSelectConfig",
        "Which features (table columns) the box plots show.\n\n"
        "Only significant features are plotted. Priority:\n"
        "1. ``items`` not empty: plot those items that are significant features.\n"
        "2. else ``target_keywords`` given: select significant features by keyword\n"
        "   matching (\"contains\" or \"exact\").\n"
        "3. else, or when no keyword matches, plot the first N significant features in\n"
        "   the order of the test result.\n\n"
        "Gene expression and cell-type proportions usually want \"exact\" matching,\n"
        "interaction identifiers \"contains\".",
        {{"max_n_items_to_plot", "int", py::int_(8)},
         {"items_to_plot", "Sequence[str]", py::tuple()},
         {"target_keywords", "Sequence[str]", py::tuple()},
         {"keyword_match", "Literal['contains', 'exact']", py::str("contains")}});
    // The three fields that default to None, apart from `title`, leave the choice to the code that
    // receives the style: `group_order` and `annot_ref` have no fixed group name because the names
    // depend on the data. In Matplotlib terms a `figsize` of 3.5 by 3.5 at 100 dpi is 350 by 350
    // pixels, so changing `dpi` alone changes the pixel size as well as the sharpness.
    cm::make_dataclass(
        m, "BoxPlotStyle",
        "Plot style handed on to ``plot_pct_box``.\n\n"
        "Keep this class small for tool calling; prefer presets over exposing every\n"
        "plotting option.",
        {{"ncols", "int", py::int_(3)},
         {"figsize", "Tuple[float, float]", py::make_tuple(3.5, 3.5)},
         {"dpi", "int", py::int_(100)},
         {"group_order", "Optional[Sequence[str]]", py::none()},
         {"title", "Optional[str]", py::none()},
         {"title_y_pos", "float", py::float_(1.05)},
         {"title_fontsize", "int", py::int_(12)},
         {"label_fontsize", "int", py::int_(11)},
         {"tick_fontsize", "int", py::int_(10)},
         {"xtick_rotation", "int", py::int_(15)},
         {"xtick_ha", "str", py::str("center")},
         {"annot_ref", "Optional[str]", py::none()},
         {"annot_fmt", "Literal['simple', 'star']", py::str("simple")},
         {"annot_fontsize", "int", py::int_(10)},
         {"wspace", "float", py::float_(0.3)},
         {"hspace", "float", py::float_(0.3)},
         {"stripplot", "bool", py::bool_(true)},
         {"stripplot_markersize", "int", py::int_(5)},
         {"cmap", "str", py::str("tab10")}});
}

// The option groups every box tool ends with, before `rename_dict` and `show`.
std::vector<cm::Param> box_tail() {
    // Builds a new vector on each call, which lets `with_tail` move the entries out of it. An
    // option added here reaches the gene, interaction and population tools together, but their
    // docstrings spell out the shared options one by one and need the same edit.
    // `plot_box_with_signif_from_df` does not use this list and has to be changed separately.
    return {kwarg("test_cfg", py::none(), Check::Any, "Optional[SignifTestConfig]"),
            kwarg("select_cfg", py::none(), Check::Any, "Optional[FeatureSelectConfig]"),
            kwarg("style", py::none(), Check::Any, "Optional[BoxPlotStyle]"),
            kwarg("rename_dict", py::none(), Check::Dict, "Optional[dict]"),
            show_param()};
}

// Takes the tool's own parameters by value and appends the shared ones behind them, keeping both
// orders. The gene tool has 6 entries of its own and ends up with 11 parameters, the interaction
// tool goes from 4 to 9 and the population tool from 3 to 8. The required `adata_t` stays in front
// because it opens the head, and everything appended carries a default, as Python signatures
// demand.
std::vector<cm::Param> with_tail(std::vector<cm::Param> head) {
    // The range-for keeps the temporary vector alive until the loop ends, so binding to its
    // elements by reference and moving from them is valid.
    for (auto& p : box_tail()) head.push_back(std::move(p));
    return head;
}

// Registers the shared table-based box plot, the cell subsetting helper, the three significance
// tools and the snippet writer. A registration ties together a public name, an ordered parameter
// list, an implementation function, a docstring and the return annotation. Entries made with `arg`
// carry no default and those made with `kwarg` do, so the required ones must come first.
void bind_tools(py::module_& m) {
    // The list is written out instead of going through `with_tail` because its order differs:
    // `ylabel` stands between `style` and `rename_dict`, `rename_key` follows `rename_dict`, and
    // `pval_col` comes after `show`. Moving it to the shared tail would change the signature. The
    // default group column "Group" is the same name that the gene tool uses as the default of
    // `group_col_out`, so the two have to change together.
    cm::def(m, "plot_box_with_signif_from_df",
            {cm::arg("df", Check::Any, "pd.DataFrame"),
             kwarg("group_col", py::str("Group"), Check::Str, "str"),
             kwarg("test_cfg", py::none(), Check::Any, "Optional[SignifTestConfig]"),
             kwarg("select_cfg", py::none(), Check::Any, "Optional[FeatureSelectConfig]"),
             kwarg("style", py::none(), Check::Any, "Optional[BoxPlotStyle]"),
             kwarg("ylabel", py::str("Value"), Check::Str, "str"),
             kwarg("rename_dict", py::none(), Check::Dict, "Optional[dict]"),
             kwarg("rename_key", py::str("celltype_minor"), Check::Str, "str"),
             show_param(),
             kwarg("pval_col", py::str("pval_adj"), Check::Str, "str")},
            plot_box_with_signif_from_df_impl,
            cm::resource("plotkit/resources/doc_box_engine.txt").data(),
            "Dict[str, Any]");
    // `targets` has no default, so a caller who wants all cells must pass None explicitly. By the
    // documented contract None as a result means that nothing matched, which differs from the full
    // copy returned when no filter is given, so callers have to test the result before using it.
    cm::def(m, "_subset_adata", {cm::arg("adata_t"), cm::arg("targets", Check::Any, "Optional[ObsFilter]")},
            subset_adata_impl,
            "A new data matrix of the cells whose obs column ``targets.obs_col`` equals\n"
            "``targets.value`` (all genes); a full copy when ``targets`` is None; None when the\n"
            "column is absent or no cell carries the value. The input is never modified.",
            "Optional[Any]");
    // Of the three tools that use the shared tail, this is the one with parameters for the group
    // column. They work as a pair: leaving `group_col_out` at "Group" makes `obs_group_col`
    // irrelevant, so a caller who wants to group by another obs column must change both.
    cm::def(m, "plot_box_for_gene_expression_with_signif_difference",
            with_tail({cm::arg("adata_t"),
                       kwarg("target_cells", py::tuple(), Check::Any, "Sequence[str]"),
                       kwarg("target_genes", py::tuple(), Check::Any, "Sequence[str]"),
                       targets_param(Check::Dict),
                       kwarg("obs_group_col", py::str("condition"), Check::Str, "str"),
                       kwarg("group_col_out", py::str("Group"), Check::Str, "str")}),
            plot_box_for_gene_expression_with_signif_difference_impl,
            "Box plots of per-sample gene detection (the fraction of a sample's cells with\n"
            "expression > 0), compared between groups of samples.\n\n"
            "Parameters\n----------\n"
            "adata_t : AnnData\n    The processed data matrix.\n"
            "target_cells : sequence of str\n"
            "    Not read (a warning says so when given): the cells are chosen by ``targets``.\n"
            "target_genes : sequence of str\n    Genes to test; empty means every gene.\n"
            "targets : dict, optional\n    ``{\"obs_col\": ..., \"value\": ...}``; None uses all cells.\n"
            "obs_group_col : str\n"
            "    obs column that gives the groups, read only when ``group_col_out`` is not a\n"
            "    column of the per-sample table (any name but \"Group\"); default \"condition\".\n"
            "group_col_out : str\n"
            "    Name of the group column; the default \"Group\" holds the samples' conditions.\n"
            "test_cfg : SignifTestConfig, optional\n"
            "    Reference group and p-value cut-off of the test; its ``log2_FC_cutoff`` is not read.\n"
            "select_cfg : FeatureSelectConfig, optional\n    Which significant features are drawn.\n"
            "style : BoxPlotStyle, optional\n    Figure style.\n"
            "rename_dict : dict, optional\n    Not read (a warning says so when given).\n"
            "show : bool\n    Draw into the notebook.\n\n"
            "Returns\n-------\ndict\n    The tool result (``data`` is \"gene expression box\").",
            "Dict[str, Any]");
    // The first four parameters match the start of the gene tool's list, but they act differently.
    // Here `target_cells` selects interactions by sender or receiver, while the gene tool only
    // warns about it. `targets` restricts which samples are compared and does not recompute their
    // stored means.
    cm::def(m, "plot_box_for_cci_with_signif_difference",
            with_tail({cm::arg("adata_t"),
                       kwarg("target_cells", py::tuple(), Check::Any, "Sequence[str]"),
                       kwarg("target_genes", py::tuple(), Check::Any, "Sequence[str]"),
                       targets_param(Check::Dict)}),
            plot_box_for_cci_with_signif_difference_impl,
            "Box plots of per-sample cell-cell interaction means, compared between groups.\n\n"
            "Parameters\n----------\n"
            "adata_t : AnnData\n    The processed data matrix with per-sample interaction results.\n"
            "target_cells : sequence of str\n    Cell types of the interactions to keep (sender or receiver).\n"
            "target_genes : sequence of str\n    Ligand/receptor genes of the interactions to keep.\n"
            "targets : dict, optional\n"
            "    ``{\"obs_col\": ..., \"value\": ...}``: only the samples that have such cells are\n"
            "    compared, each with its stored means over all its cells; None uses all.\n"
            "test_cfg : SignifTestConfig, optional\n"
            "    Reference group and p-value cut-off of the test; its ``log2_FC_cutoff`` is not read.\n"
            "select_cfg : FeatureSelectConfig, optional\n    Which significant features are drawn.\n"
            "style : BoxPlotStyle, optional\n    Figure style.\n"
            "rename_dict : dict, optional\n    Not read (a warning says so when given).\n"
            "show : bool\n    Draw into the notebook.\n\n"
            "Returns\n-------\ndict\n    The tool result (``data`` is \"cci box\").",
            "Dict[str, Any]");
    // The features here are the cell types themselves, so `taxo_level` takes the place of the cell
    // and gene lists. The registration names the three accepted levels in the annotation and the
    // docstring, and both need editing if a level is added.
    cm::def(m, "plot_box_for_celltype_population_with_signif_difference",
            with_tail({cm::arg("adata_t"),
                       kwarg("taxo_level", py::str("minor"), Check::Any,
                             "Literal['major', 'minor', 'subset']"),
                       targets_param(Check::Dict)}),
            plot_box_for_celltype_population_with_signif_difference_impl,
            "Box plots of per-sample cell-type proportions, compared between groups.\n\n"
            "Parameters\n----------\n"
            "adata_t : AnnData\n    The processed data matrix.\n"
            "taxo_level : {\"major\", \"minor\", \"subset\"}\n    Cell-type level of the proportions.\n"
            "targets : dict, optional\n    ``{\"obs_col\": ..., \"value\": ...}``; None uses all cells.\n"
            "test_cfg : SignifTestConfig, optional\n"
            "    Reference group and p-value cut-off of the test; its ``log2_FC_cutoff`` is not read.\n"
            "select_cfg : FeatureSelectConfig, optional\n    Which significant features are drawn.\n"
            "style : BoxPlotStyle, optional\n    Figure style.\n"
            "rename_dict : dict, optional\n    Not read (a warning says so when given).\n"
            "show : bool\n    Draw into the notebook.\n\n"
            "Returns\n-------\ndict\n    The tool result (``data`` is \"population box\").",
            "Dict[str, Any]");
    // `args_used` is a dict because Python dicts keep insertion order, which fixes the order of
    // the written lines: for {"taxo_level": "major", "show": True} the `taxo_level` line comes
    // before the `show` line. The docstring lists the accepted tools by name, so renaming a tool
    // above means changing it here too.
    cm::def(m, "make_code_snippet_plot_box",
            {cm::arg("tool_name", Check::Str, "str"), cm::arg("args_used", Check::Dict, "dict"),
             kwarg("adata_var_name", py::str("adata"), Check::Str, "str")},
            make_code_snippet_plot_box_impl,
            "One call of a box-plot tool written out as copy-pastable source text.\n\n"
            "Parameters\n----------\n"
            "tool_name : str\n"
            "    The tool's function name: ``plot_box_for_gene_expression_with_signif_difference``,\n"
            "    ``plot_box_for_cci_with_signif_difference`` or\n"
            "    ``plot_box_for_celltype_population_with_signif_difference``.\n"
            "args_used : dict\n    The run's keyword arguments, written in this order as their repr.\n"
            "adata_var_name : str\n    The notebook variable holding the data matrix.\n\n"
            "Returns\n-------\nstr\n"
            "    ``out = tool(`` / the data matrix / one ``key=value,`` line per argument / ``)``.\n"
            "    A configuration carrying attributes beyond its fields is first built in a\n"
            "    variable named after its keyword, with those attributes set on it; NaN and\n"
            "    the infinities are written ``float(\"nan\")``, ``float(\"inf\")``, ``float(\"-inf\")``.\n\n"
            "Raises\n------\nValueError\n"
            "    When the tool name, the variable name or a keyword is not a Python name.",
            "str");
}

// The shared preamble and one section per tool; the population text's preamble
// also shows the fold-change cut-off and `min_nz_pct`.
void bind_texts(py::module_& m) {
    // The pieces are read once and then joined in different combinations, so an edit to a resource
    // reaches all the texts that include it.
    const std::string head = text_resource("box_preamble_head.txt");
    const std::string tail = text_resource("box_preamble_tail.txt");
    const std::string gene = text_resource("box_section_gene.txt");
    const std::string cci = text_resource("box_section_cci.txt");
    const std::string population = text_resource("box_section_population.txt");
    // The head and tail are kept apart because the population variant has to insert lines between
    // them.
    const std::string preamble = head + tail;
    // The inserted lines are indented by four spaces so that they continue the class body left
    // open by the head, and the final newline lets the tail start on its own line. The numbers
    // repeat the `SignifTestConfig` defaults, 0.1 and 0.2, and must be changed with them.
    // `min_nz_pct` is written without an annotation because an annotated name would become a
    // dataclass field.
    const std::string population_preamble =
        head + "    log2_FC_cutoff: float = 0.1\n    min_nz_pct = 0.2\n" + tail;
    // The combined text carries the plain preamble once, followed by the three tool sections. The
    // single-tool texts repeat the preamble so that they can be read alone, which means that
    // joining them would declare the configuration classes several times.
    m.attr("def_plot_box") = py::str(preamble + gene + cci + population);
    m.attr("def_plot_box_for_gene_expression_with_signif_difference") = py::str(preamble + gene);
    m.attr("def_plot_box_for_cci_with_signif_difference") = py::str(preamble + cci);
    m.attr("def_plot_box_for_celltype_population_with_signif_difference") =
        py::str(population_preamble + population);
}

// Each box schema: its own properties, then the two shared entries of
// BOXPLOT_COMMON_PROPS by reference (a shallow merge, nothing copied).
void bind_schemas(py::module_& m) {
    // The module attribute and the loop below use the same dict object, so the merged entries and
    // the published `BOXPLOT_COMMON_PROPS` refer to the same values.
    py::dict common = json_resource("box_common_props.json");
    m.attr("BOXPLOT_COMMON_PROPS") = common;
    // `std::pair` deduces `const char*` for both members, so literals of different lengths still
    // give one element type and the braced list can be looped over directly.
    for (const auto& [name, file] :
         {std::pair{"ACTION_SCHEMA_BOX_GENE", "schema_box_gene.json"},
          std::pair{"ACTION_SCHEMA_BOX_CCI", "schema_box_cci.json"},
          std::pair{"ACTION_SCHEMA_BOX_POPULATION", "schema_box_population.json"}}) {
        py::dict properties = json_resource(file);
        // Runs after the tool's own properties are loaded, so a shared entry replaces one of the
        // same name and a new one goes to the end. The values are shared between the three
        // schemas: changing a shared entry in place shows in all of them, while adding a key to
        // the common dict later reaches none.
        for (auto item : common) properties[item.first] = item.second;
        py::dict schema;
        schema["type"] = "object";
        // The resource holds only the property map, and the enclosing object is built here. No
        // `required` list is set at this level, so under JSON Schema rules a call may leave out
        // any property.
        schema["properties"] = properties;
        m.attr(name) = schema;
    }
}

}  // namespace

// Entry point of the section and the only function here with external linkage. It publishes the
// classes first, then the tools whose annotations name them, and last the texts and schemas that
// describe those tools to a model.
void init_section_box(py::module_& m) {
    bind_config_classes(m);
    bind_tools(m);
    bind_texts(m);
    bind_schemas(m);
}

}  // namespace tulvek::plotkit
