// Marker expression of a cell type's groups (conditions) as a dot plot: which
// cells, which groups, which markers, and the per-group expression summaries.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "common.hpp"
#include "pl.hpp"

namespace tulvek::pl {

namespace cm = tulvek::common;

namespace {

// Narrows an AnnData object step by step to two small tables, groups by marker genes, and hands
// them to the drawing code. A boolean mask over the cells comes first; groups are counted within
// it, and the marker lists are cut down against those groups. X is sliced only once the groups are
// settled, because the marker search and the averages both work on that slice. Marker blocks hold
// positions in one shared gene list, so list and blocks must be built together. Runs that cannot
// draw the dots leave early with an empty dict.
constexpr double kTargetSum = 1e4;

// Where a cell type name is looked for, in this order.
py::list celltype_columns(py::handle adata) {
    // The result holds only columns that obs really has, so callers can index obs with each of
    // them without a further check. It can be empty, in which case their loops simply do not run.
    py::object obs_columns = adata.attr("obs").attr("columns");
    py::list candidates;
    candidates.append("celltype_for_deg");
    py::object params = adata.attr("uns").attr("get")("analysis_parameters");
    // The get call above yields None when uns has no such entry, and the dict test then skips it.
    if (py::isinstance<py::dict>(params) && params.contains("CCI_DEG_BASE"))
        candidates.append(params["CCI_DEG_BASE"]);
    for (const char* name : {"celltype_minor", "celltype_major", "celltype_subset"}) candidates.append(name);
    py::list out;
    // The first mention of a column fixes its place. If CCI_DEG_BASE is "celltype_major", the
    // order becomes celltype_for_deg, celltype_major, celltype_minor, celltype_subset, and the
    // later repeat is passed over.
    for (py::handle column : candidates)
        if (obs_columns.contains(column) && !out.contains(column)) out.append(column);
    return out;
}

// Carries the grouping from eligible_groups to group_cells, which reads the labels again from the
// same column and keeps the cells whose label is in levels. The order of levels is also the row
// order of the summary tables, so it must not change between those steps.
struct Groups {
    py::object column = py::none();  // obs column, None when every cell is one group
    py::list levels;
    py::list dropped;  // "label (n)" texts of groups with too few cells
};

// Gives one text label per cell on the index of obs, so that a cell mask can be applied to it.
// Without a column each cell gets the label "all", which lets the later steps treat ungrouped data
// as a single ordinary group.
py::object column_labels(py::handle obs, py::handle column) {
    if (column.is_none())
        return py::module_::import("pandas").attr("Series")("all", py::arg("index") = obs.attr("index"));
    return obs[column].attr("astype")("str");
}

// Counts labels inside the mask only, so a condition that is large overall can still be dropped
// for one cell type. Each label found ends up in either levels or dropped, and the dropped texts
// are later shown to the user in notes and warnings.
Groups eligible_groups(py::handle obs, py::handle mask, py::handle column, py::ssize_t n_min) {
    Groups out;
    out.column = py::reinterpret_borrow<py::object>(column);
    py::object labels = column_labels(obs, column)[mask];
    py::object counts = labels.attr("value_counts")();
    for (py::handle level : ordered_levels(labels, py::none())) {
        const py::ssize_t n = cm::index_value(counts[level]);
        // The limit is inclusive: with n_min = 40, a group of 40 cells is kept, while one of 39 is
        // listed as "Tumor (39)".
        if (n >= n_min)
            out.levels.append(level);
        else
            out.dropped.append(py::str("{} ({})").attr("format")(level, n));
    }
    return out;
}

// Given markers as group -> genes; a flat sequence is one block.
py::dict given_markers(py::handle markers) {
    py::dict out;
    // An empty result is a normal outcome: it leaves tidy_markers without blocks, which makes
    // plot_marker_exp_impl search for markers itself.
    if (markers.is_none()) return out;
    if (py::isinstance<py::dict>(markers)) {
        for (auto item : py::reinterpret_borrow<py::dict>(markers)) {
            // A bare string is kept as one gene name, because Python would otherwise iterate over
            // its letters.
            py::list genes = py::isinstance<py::str>(item.second) ? py::list() : to_list(item.second);
            if (py::isinstance<py::str>(item.second)) genes.append(item.second);
            // Keys become text because the group levels are text too; a numeric key 1 would
            // otherwise not match the level "1" in tidy_markers.
            out[py::str(item.first)] = genes;
        }
        return out;
    }
    if (py::isinstance<py::str>(markers)) {
        py::list one;
        one.append(markers);
        out["markers"] = one;
        return out;
    }
    out["markers"] = to_list(markers);
    return out;
}

// Present genes only, each once, without genes shared by `common_n` or more groups,
// at most `per_group` per group and `total` overall; blocks follow `levels` first.
std::vector<MarkerBlock> tidy_markers(py::dict raw, py::handle var_names, py::list levels, py::ssize_t per_group,
                                      py::ssize_t total, py::ssize_t common_n, py::list& genes) {
    // Counts in how many groups each gene is listed. The set makes a gene repeated within one
    // group count once, and the whole lists are counted, so a gene beyond the per_group cut still
    // counts for its group.
    py::dict count;
    for (auto item : raw)
        for (py::handle gene : py::set(to_list(item.second)))
            count[gene] = count.attr("get")(gene, 0) + py::int_(1);
    // Known groups come first, in level order, so the blocks run in the same order as the groups
    // on the other axis. Keys that match no level follow in their own order and are still drawn.
    py::list keys;
    for (py::handle level : levels)
        if (raw.contains(level)) keys.append(level);
    for (auto item : raw)
        if (!keys.contains(item.first)) keys.append(item.first);

    std::vector<std::vector<py::object>> chosen;
    std::vector<py::object> labels;
    // Shared by all blocks: a gene listed for several groups goes to the first one in key order
    // that takes it.
    py::set seen;
    for (py::handle key : keys) {
        std::vector<py::object> block;
        for (py::handle gene : to_list(raw[key])) {
            // Tested before each gene, so skipped genes do not use up the limit: with per_group =
            // 2 and a first gene that is absent, the second and third are taken. A limit of 0 or
            // less leaves every block empty.
            if (static_cast<py::ssize_t>(block.size()) >= per_group) break;
            py::str name(gene);
            if (seen.contains(name) || !var_names.contains(name)) continue;
            // With common_n = 3, a gene listed for three groups is dropped everywhere, while one
            // listed for two stays in its first block. Values below 2 switch the rule off, since 1
            // would remove every gene.
            if (common_n >= 2 && cm::index_value(count.attr("get")(gene, 0)) >= common_n) continue;
            seen.add(name);
            block.push_back(name);
        }
        // Blocks and labels are pushed together so that the same index fits both when the result
        // is built below.
        if (!block.empty()) {
            chosen.push_back(block);
            labels.push_back(py::reinterpret_borrow<py::object>(key));
        }
    }
    // Over the total: trim the longest block, one gene at a time, to keep them balanced.
    auto size = [&] {
        size_t n = 0;
        for (auto& b : chosen) n += b.size();
        return static_cast<py::ssize_t>(n);
    };
    // A negative total is treated as 0, so the loop stops once no gene is left. While it runs at
    // least one block has a gene, so the longest block exists and pop_back never meets an empty
    // vector.
    while (size() > std::max<py::ssize_t>(total, 0)) {
        auto longest = std::max_element(chosen.begin(), chosen.end(),
                                        [](const auto& l, const auto& r) { return l.size() < r.size(); });
        // Drops the last gene of the block, which is the weakest when the list is ordered best
        // first. Blocks of 5, 3 and 2 genes with a total of 8 go to 4, 3, 2 and then to 3, 3, 2.
        longest->pop_back();
    }
    std::vector<MarkerBlock> blocks;
    for (size_t i = 0; i < chosen.size(); ++i) {
        // Trimming can empty a block, for instance when the total is smaller than the number of
        // blocks.
        if (chosen[i].empty()) continue;
        MarkerBlock block;
        block.label = labels[i];
        // Start and end are positions in genes, with end inclusive: blocks of 3 and 2 genes in a
        // fresh list get 0 to 2 and 3 to 4.
        block.start = py::len(genes);
        for (auto& gene : chosen[i]) genes.append(gene);
        block.end = py::len(genes) - 1;
        blocks.push_back(block);
    }
    return blocks;
}

// log1p of counts scaled to 10,000 per cell, for the columns `cols` (None: all);
// the matrix is used as it is when the data matrix says it is already log-normalised.
py::object normalised(py::handle x, py::handle factor, py::handle cols, bool already_log) {
    py::object sp = py::module_::import("scipy.sparse");
    py::object np = py::module_::import("numpy");
    // Picking columns here does not disturb the scaling, because factor was computed by
    // group_cells from all genes of each cell.
    py::object sub = cols.is_none() ? py::reinterpret_borrow<py::object>(x)
                                    : x[py::make_tuple(py::slice(py::none(), py::none(), py::none()), cols)];
    const bool sparse = cm::truthy(sp.attr("issparse")(sub));
    if (already_log) return sparse ? sub.attr("astype")("float32") : np.attr("asarray")(sub, "float32");
    // Multiplying by a diagonal matrix from the left scales each row by its cell's factor without
    // making the matrix dense. log1p maps 0 to 0, so the zeros need no storage either. A count of
    // 3 in a cell with 5,000 counts becomes log1p(3 * 2), about 1.95.
    if (sparse) return (sp.attr("diags")(factor).attr("__matmul__")(sub)).attr("tocsr")().attr("log1p")();
    // Reshapes the factors to one column, so that numpy multiplies each row by its own cell's
    // factor.
    py::object per_row = factor[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::none())];
    return np.attr("log1p")(np.attr("asarray")(sub, "float64") * per_row);
}

// Products with a sparse matrix may come back sparse or as an array, depending on the other
// operand; the min, max and where calls in scaled need a plain array.
py::object dense(py::handle value) {
    py::object sp = py::module_::import("scipy.sparse");
    if (cm::truthy(sp.attr("issparse")(value))) return value.attr("toarray")();
    return py::module_::import("numpy").attr("asarray")(value);
}

// Min-max scaling of the table of groups (rows) by genes (columns). Mode "var" gives each gene the
// range 0 to 1 across groups, so means of 1, 2 and 3 become 0, 0.5 and 1; "obs" does the same
// across the genes of each group.
py::object scaled(py::handle mean, py::handle how) {
    py::object np = py::module_::import("numpy");
    if (how.is_none()) return py::reinterpret_borrow<py::object>(mean);
    const std::string mode = py::str(how);
    if (mode != "var" && mode != "obs")
        throw py::value_error("standard_scale must be 'var', 'obs' or None, got '" + mode + "'");
    const int axis = mode == "var" ? 0 : 1;
    // keepdims leaves the reduced axis with length 1, so the subtraction and division below
    // broadcast along the right axis.
    py::object low = mean.attr("min")(py::arg("axis") = axis, py::arg("keepdims") = true);
    py::object high = mean.attr("max")(py::arg("axis") = axis, py::arg("keepdims") = true);
    py::object range = high - low;
    // A gene with the same mean in each group has a range of 0. Dividing by 1 instead turns its
    // row or column into zeros rather than NaN, and this also applies when there is only one
    // group.
    py::object safe = np.attr("where")(range.attr("__gt__")(0), range, 1.0);
    return (py::reinterpret_borrow<py::object>(mean) - low) / safe;
}

void warn(const std::string& text) { cm::print(std::string(cm::kWarning) + text); }

// The cells of the selected cell type, looked for in the cell-type columns in turn;
// all cells when none is selected. Adds the note on which cells were used. None
// when the cell type is no value of any column (after warning).
py::object selected_cells(py::handle adata, py::handle selection, std::vector<std::string>& notes) {
    py::object obs = adata.attr("obs");
    if (selection.is_none()) {
        notes.push_back("Cells: all cells given (n = " + std::to_string(py::len(obs)) + ")");
        // A Series that is true for each cell, on the index of obs, so later code can index and
        // combine it just like the comparison result returned below.
        return py::module_::import("pandas").attr("Series")(true, py::arg("index") = obs.attr("index"));
    }
    py::list columns = celltype_columns(adata);
    for (py::handle column : columns) {
        // Compared as text, so a numeric or categorical column can match as well.
        py::object hit = cm::eq(obs[column].attr("astype")("str"), py::str(selection));
        // The first column holding the name wins and the others are not consulted, so cells are
        // never pooled from two annotation levels.
        if (cm::truthy(hit.attr("any")())) {
            notes.push_back("Cells: " + cm::shown_text(selection) + " (obs['" + cm::shown_text(column) +
                            "'], n = " + str_of(hit.attr("sum")()) + ")");
            return hit;
        }
    }
    warn("cell type '" + cm::shown_text(selection) + "' is no value of the obs columns " + cm::shown_text(columns) +
         "; no marker plot drawn.");
    return py::none();
}

// When markers are to be found over all cells and fewer than two conditions have
// enough cells: the first cell-type column with two such groups, else `groups`.
Groups cell_type_groups(py::handle adata, py::handle mask, py::ssize_t n_min, Groups groups,
                        std::vector<std::string>& notes) {
    for (py::handle column : celltype_columns(adata)) {
        // Counted with the same mask and the same minimum as the conditions were, so the new
        // groups meet the same size rule.
        Groups other = eligible_groups(adata.attr("obs"), mask, column, n_min);
        if (py::len(other.levels) >= 2) {
            notes.push_back("Groups: obs['" + cm::shown_text(column) +
                            "'] (fewer than two conditions with enough cells)");
            return other;
        }
    }
    // Returned unchanged, with its dropped list, so the caller's own check on the number of groups
    // can report which ones were too small.
    return groups;
}

// The kept groups' cells, their labels and their per-cell scale factors.
struct GroupCells {
    // All three have one entry per kept cell in the same order. x keeps every gene, since the
    // marker search needs them all.
    py::object x, labels, factor;
    bool already_log = false;
};

// Cells of dropped groups are removed here, so they count neither towards a group's mean nor
// towards the "rest" in the marker test.
GroupCells group_cells(py::handle adata, py::handle mask, const Groups& groups) {
    py::object np = py::module_::import("numpy");
    py::object labels_all = column_labels(adata.attr("obs"), groups.column);
    py::object keep = mask & labels_all.attr("isin")(groups.levels);
    // Row positions rather than labels: iloc and the indexing of X then pick the same cells in the
    // same order.
    py::object rows = np.attr("flatnonzero")(keep.attr("to_numpy")(py::arg("dtype") = "bool"));
    GroupCells out;
    out.labels = labels_all.attr("iloc")[rows].attr("to_numpy")();
    // Before scipy slices it: indexing a damaged matrix can crash.
    cm::check_sparse_structure(adata.attr("X"), "adata.X");
    out.x = adata.attr("X")[rows];
    // When set, normalised takes the values as they are and does not use factor.
    out.already_log = adata.attr("uns").contains("log1p");
    // Summing a scipy sparse matrix can give a matrix of one column; ravel makes it
    // one-dimensional so it can serve as a diagonal.
    py::object totals = np.attr("asarray")(out.x.attr("sum")(py::arg("axis") = 1), "float64").attr("ravel")();
    // A cell with 2,500 counts gets the factor 4. np.where evaluates both branches, so the maximum
    // keeps an empty cell from causing a division by zero, and the outer test then gives that cell
    // the factor 0.
    out.factor = np.attr("where")(totals.attr("__gt__")(0),
                                  np.attr("divide")(kTargetSum, np.attr("maximum")(totals, 1e-12)), 0.0);
    return out;
}

// Per-group mean expression and share of cells detecting each marker gene.
std::pair<py::object, py::object> group_summaries(const GroupCells& cells, py::handle cols, py::list levels) {
    py::object np = py::module_::import("numpy");
    py::object pd = py::module_::import("pandas");
    py::object sp = py::module_::import("scipy.sparse");
    py::object expr = normalised(cells.x, cells.factor, cols, cells.already_log);
    // Each cell's position in levels. pandas would use -1 for a label outside levels, but
    // group_cells has already removed such cells, so the codes can be used as indices.
    py::object codes = pd.attr("Categorical")(cells.labels, py::arg("categories") = levels).attr("codes");
    py::object sizes = np.attr("bincount")(codes, py::arg("minlength") = py::len(levels)).attr("astype")("float64");
    // Each cell weighs one divided by its group's size, so the weights of a group add up to 1.
    py::object weights = np.attr("divide")(1.0, sizes[codes]);
    // One row per group and one column per cell, with the weight where the cell belongs to the
    // group. Multiplying by cells times genes therefore averages within groups: four cells with
    // the values 0, 2, 0, 2 weigh 0.25 each and give a mean of 1.
    py::object indicator = sp.attr("csr_matrix")(
        py::make_tuple(weights, py::make_tuple(codes, np.attr("arange")(py::len(codes)))),
        py::arg("shape") = py::make_tuple(py::len(levels), py::len(codes)));
    py::object mean = dense(indicator.attr("__matmul__")(expr));
    // Turning "above zero" into 0 or 1 lets the same product give the share of detecting cells: 0,
    // 1, 0, 1 gives 0.5.
    py::object detected = sp.attr("issparse")(expr).cast<bool>()
                              ? expr.attr("__gt__")(0).attr("astype")("float32")
                              : np.attr("asarray")(expr.attr("__gt__")(0), "float32");
    return {mean, dense(indicator.attr("__matmul__")(detected))};
}

// The dot plot's drawing options, as the caller gave them.
void style_spec(DotPlotSpec& spec, const cm::Args& a) {
    // Runs after scaled, which throws for other modes, so the last label below is reached only for
    // None.
    const std::string scale = a["standard_scale"].is_none() ? "" : std::string(py::str(a["standard_scale"]));
    spec.color_label = std::string("Mean expression") + (scale == "var"   ? "\n(scaled per gene)"
                                                         : scale == "obs" ? "\n(scaled per group)"
                                                                          : "\nlog1p(norm.)");
    spec.title = a["title"];
    spec.figsize = a["figsize"];
    spec.cmap = a["cmap"];
    spec.linecolor = a["linecolor"];
    spec.dpi = py::int_(100);
    spec.title_y_pos = as_double(a["title_y_pos"]);
    spec.title_fs = as_double(a["title_fs"]);
    spec.text_fs = as_double(a["text_fs"]);
    spec.var_group_height = as_double(a["var_group_height"]);
    spec.var_group_rotation = as_double(a["var_group_rotation"]);
    spec.nz_frac_max = as_double(a["nz_frac_max"]);
    spec.nz_frac_cutoff = as_double(a["nz_frac_cutoff"]);
    spec.linewidth = as_double(a["linewidth"]);
    spec.legend = cm::truthy(a["legend"]);
    spec.swap = cm::truthy(a["swap_ax"]);
    spec.add_rect = cm::truthy(a["add_rect"]);
}

// Python's join accepts strings only; the "label (n)" texts passed in are already strings.
std::string joined(py::handle items) { return str_of(py::str(", ").attr("join")(items)); }

// Runs the numbered steps in order and returns a pair on each normal path, so callers can always
// unpack it. Options are converted up front, before cells are selected or X is sliced.
py::object plot_marker_exp_impl(const cm::Args& a) {
    py::object adata = a["adata"];
    cm::check_unique_names(adata, "var");  // genes are looked up by name
    cm::check_drawing_sizes(a, {{"title_fs", cm::DrawingSize::Points}, {"text_fs", cm::DrawingSize::Points},
                                {"linewidth", cm::DrawingSize::Points}});
    const py::ssize_t n_min = cm::index_value(a["N_cells_per_group_min"]);
    const std::string n_min_text = str_of(a["N_cells_per_group_min"]);
    py::object selection = a["celltype_selection"];
    std::vector<std::string> notes;
    // The result for runs that draw nothing; a warning has been printed before it is returned.
    const auto nothing = [] { return py::make_tuple(py::dict(), py::none()); };

    // 1. cells of the cell type
    py::object mask = selected_cells(adata, selection, notes);
    if (mask.is_none()) return nothing();

    // 2. markers as given (present genes only)
    py::object var_names = adata.attr("var_names").attr("astype")("str");
    py::dict raw = given_markers(a["markers"]);
    py::list genes;
    const py::ssize_t per_group = cm::index_value(a["N_markers_per_group_max"]);
    const py::ssize_t total = cm::index_value(a["N_markers_total"]);
    const py::ssize_t common_n = cm::index_value(a["rem_mkrs_common_in_N_groups_or_more"]);

    // 3. groups: conditions, or cell types when a search over all cells finds one condition
    py::object obs = adata.attr("obs");
    // Without a condition column the value is None, and eligible_groups then puts all selected
    // cells into the single group "all".
    py::object condition = obs.attr("columns").contains("condition") ? py::object(py::str("condition"))
                                                                     : py::object(py::none());
    Groups groups = eligible_groups(obs, mask, condition, n_min);
    std::vector<MarkerBlock> blocks = tidy_markers(raw, var_names, groups.levels, per_group, total, common_n, genes);
    // True when no markers were given and also when none of those given survived the filters.
    const bool discover = blocks.empty();
    if (discover && py::len(groups.levels) < 2 && selection.is_none())
        groups = cell_type_groups(adata, mask, n_min, groups, notes);
    // The marker test compares a group with the rest, so it needs two groups; given markers can be
    // drawn for one.
    const py::ssize_t need = discover ? 2 : 1;
    if (static_cast<py::ssize_t>(py::len(groups.levels)) < need) {
        warn("fewer than " + std::to_string(need) + " group(s) with at least " + n_min_text +
             " cells; no marker plot drawn." + (py::len(groups.dropped) ? " Groups: " + joined(groups.dropped) : ""));
        return nothing();
    }
    if (!discover && py::len(groups.levels) < 2 && py::len(groups.dropped) > 0) {
        // Markers tell groups apart: the one group left after the size cut has nothing
        // to be compared with (and a per-gene scale would paint all its dots white).
        const std::string cells = selection.is_none() ? "the cells" : "cells of " + str_of(selection);
        const std::string text = "Nothing to compare: only " + str_of(groups.levels[0]) + " has at least " +
                                 n_min_text + " " + cells + "; left out: " + joined(groups.dropped) +
                                 ". Lower N_cells_per_group_min to draw the groups side by side.";
        warn(text);
        return py::make_tuple(py::dict(), message_png(text, py::int_(100), cm::truthy(a["show"])));
    }
    if (groups.column.is_none() && notes.size() < 2) notes.push_back("Groups: one group (obs has no 'condition')");
    if (py::len(groups.dropped))
        notes.push_back("Left out, fewer than " + n_min_text + " cells: " + joined(groups.dropped));

    // 4. the cells of the kept groups, and their per-cell scale factors
    GroupCells cells = group_cells(adata, mask, groups);
    if (discover) {
        // All columns are normalised here because the test runs over every gene; step 5 later
        // normalises only the chosen ones.
        py::object expr = normalised(cells.x, cells.factor, py::none(), cells.already_log);
        py::dict found = discover_markers(expr, cells.labels, groups.levels, var_names);
        // Starts a new list so that the positions in the new blocks count from 0.
        genes = py::list();
        blocks = tidy_markers(found, var_names, groups.levels, per_group, total, common_n, genes);
        if (blocks.empty()) {
            warn("no marker gene distinguishes the groups of these cells; no marker plot drawn.");
            return nothing();
        }
        notes.push_back("Markers found from these cells: Wilcoxon rank-sum test (scanpy rank_genes_groups), "
                        "each group vs the rest; BH-adjusted p <= 0.05, log2 fold change >= 0.5, "
                        "detected in >= 10% of the group's cells");
    } else {
        notes.push_back("Markers: as given");
    }

    // 5. per-group mean expression and detection of the marker genes
    auto [mean, frac] = group_summaries(cells, var_names.attr("get_indexer")(genes), groups.levels);
    DotPlotSpec spec;
    // Rows of mean and frac follow levels and columns follow genes, so these must be the very
    // lists passed to group_summaries.
    spec.levels = groups.levels;
    spec.genes = genes;
    spec.blocks = blocks;
    spec.mean = scaled(mean, a["standard_scale"]);
    spec.frac = frac;
    style_spec(spec, a);
    for (size_t i = 0; i < notes.size(); ++i) spec.note += (i ? "\n" : "") + notes[i];
    py::str image = draw_marker_dotplot(spec, cm::truthy(a["show"]));

    py::dict used;
    // Built from the final blocks, so it reports the genes drawn rather than those asked for. The
    // end is inclusive, hence the + 1: a block from 0 to 2 is the slice 0 to 3.
    for (const MarkerBlock& block : blocks) used[block.label] = genes[py::slice(block.start, block.end + 1, 1)];
    return py::make_tuple(used, image);
}

}  // namespace

// The names registered here are the keys that plot_marker_exp_impl and style_spec read from their
// arguments, so a renamed option must change in both places. standard_scale has no Check here;
// scaled rejects unknown values.
void init_marker_plot(py::module_& m) {
    using cm::arg;
    using cm::Check;
    using cm::kwarg;
    cm::def(m, "plot_marker_exp",
            {arg("adata"), kwarg("markers", py::none()), kwarg("celltype_selection", py::none()),
             kwarg("N_cells_per_group_min", py::int_(40), Check::Int),
             kwarg("N_markers_per_group_max", py::int_(20), Check::Int),
             kwarg("N_markers_total", py::int_(140), Check::Int), kwarg("title", py::none()),
             kwarg("title_y_pos", py::float_(2.0), Check::Float), kwarg("title_fs", py::int_(24), Check::Float),
             kwarg("text_fs", py::int_(14), Check::Float), kwarg("var_group_height", py::float_(1.2), Check::Float),
             kwarg("var_group_rotation", py::int_(45), Check::Float), kwarg("standard_scale", py::str("var")),
             kwarg("nz_frac_max", py::float_(0.8), Check::Float),
             kwarg("nz_frac_cutoff", py::float_(0.05), Check::Float),
             kwarg("rem_mkrs_common_in_N_groups_or_more", py::int_(3), Check::Int),
             kwarg("legend", py::bool_(true), Check::Bool), kwarg("figsize", py::none()),
             kwarg("swap_ax", py::bool_(false), Check::Bool), kwarg("add_rect", py::bool_(true), Check::Bool),
             kwarg("cmap", py::str("Reds")), kwarg("linewidth", py::int_(2), Check::Float),
             kwarg("linecolor", py::str("firebrick")), kwarg("show", py::bool_(false), Check::Bool)},
            plot_marker_exp_impl,
            "Dot plot of marker-gene expression across the groups (conditions) of one cell type.\n\n"
            "Called by the condition-specific marker dot tool as ``plot_marker_exp(adata_plot,\n"
            "markers=mkr_dict, celltype_selection=target_cell, N_cells_per_group_min=...,\n"
            "N_markers_per_group_max=..., N_markers_total=..., title=..., title_y_pos=...,\n"
            "title_fs=..., text_fs=..., var_group_height=..., var_group_rotation=...,\n"
            "standard_scale=..., nz_frac_max=..., nz_frac_cutoff=...,\n"
            "rem_mkrs_common_in_N_groups_or_more=..., legend=..., figsize=..., swap_ax=...,\n"
            "add_rect=..., cmap=..., linewidth=..., linecolor=..., show=bool(show))``; the tool\n"
            "unpacks the pair and treats an image of None as a failure.\n\n"
            "Cells: those whose cell type (obs ``celltype_for_deg``, the DEG base column, then\n"
            "``celltype_minor``/``major``/``subset``) equals ``celltype_selection``, or all cells\n"
            "for None. Groups: obs ``condition``; groups with fewer than\n"
            "``N_cells_per_group_min`` cells are left out. Expression: log1p of counts scaled to\n"
            "10,000 per cell (X is used as it is when uns holds 'log1p'). The data matrix is not\n"
            "modified.\n\n"
            "Markers: ``markers`` maps a group to its genes (a flat list is one block); genes\n"
            "missing from the matrix are skipped, a gene is shown once, genes listed for\n"
            "``rem_mkrs_common_in_N_groups_or_more`` or more groups (2 or more) are dropped, at\n"
            "most ``N_markers_per_group_max`` per group and ``N_markers_total`` in all. With\n"
            "``markers`` None (or nothing usable) the markers are found from the selected cells:\n"
            "a Wilcoxon rank-sum test of each group against the rest (scanpy's\n"
            "rank_genes_groups), BH-adjusted p <= 0.05, log2 fold change >= 0.5, detected in at\n"
            "least 10% of the group's cells; over all cells with only one usable condition, the\n"
            "cell types are the groups instead.\n\n"
            "Drawing: dot size is the share of cells with expression above zero (full size at\n"
            "``nz_frac_max``, no dot below ``nz_frac_cutoff``), colour the mean expression,\n"
            "scaled per gene (``standard_scale='var'``), per group ('obs') or raw (None). Marker\n"
            "blocks are bracketed and labelled (``var_group_height`` in units of a dot cell,\n"
            "``var_group_rotation``); with ``add_rect`` each block is framed in its own group's\n"
            "row (``linewidth``, ``linecolor``). ``title_y_pos`` counts in bracket heights above\n"
            "the dots; ``swap_ax`` puts genes on the rows; ``figsize`` None sizes the figure to\n"
            "the grid. The figure notes cells, groups and where the markers come from.\n\n"
            "Returns\n-------\n"
            "(dict, str or None)\n"
            "    Group -> marker genes drawn, and the base64 PNG text; (``{}``, None) with a\n"
            "    printed warning when the cell type is not found, too few groups have enough\n"
            "    cells, or no marker remains; (``{}``, an image that says why) when markers are\n"
            "    given but groups were left out for too few cells and only one remains.\n");
}

}  // namespace tulvek::pl
