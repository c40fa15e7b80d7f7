// The Sankey tool's entry and flow table: argument checks, the per-level value
// texts, and the nodes and links between neighbouring levels. Links are counted
// in one pass over the cells per column pair; everything after that scales with
// the number of distinct value pairs, not with the cells.
#include <cstddef>
#include <string>
#include <vector>

#include "common.hpp"
#include "plotkit.hpp"
#include "population.hpp"

namespace tulvek::plotkit {

namespace cm = tulvek::common;

namespace {

// Input problems: no figure, the message under "warnings" and as the error, so that
// a caller (the agent) takes the result for the failure it is.
py::dict sankey_failure(const py::str& message) {
    py::dict out;
    out["data"] = "Sankey diagram";
    out["img_base64"] = py::none();
    out["WH"] = py::none();
    py::list warnings;
    warnings.append(message);
    out["warnings"] = warnings;
    out["error"] = true;
    out["error_message"] = message;
    return out;
}

// One text per cell, in row order; missing values read "N/A". The column is not changed.
py::list level_texts(py::handle obs, py::handle column) {
    py::object values = obs[column].attr("astype")("object");
    py::object present = values.attr("isna")().attr("__invert__")();
    py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    return values.attr("where")(present, "N/A").attr("astype")(str_type).attr("tolist")();
}

py::str level_label(std::size_t level, py::handle text) {
    py::str prefix("L" + std::to_string(level) + "_");
    return py::reinterpret_steal<py::str>(PyUnicode_Concat(prefix.ptr(), text.ptr()));
}

struct PairLinks {
    py::list sources;  // distinct source labels, ascending
    py::list targets;  // target labels in the order of their first link
    std::vector<std::size_t> source_pos;
    std::vector<std::size_t> target_pos;  // position in `targets`
    py::list counts;
};

// Links between level `pair + 1` and level `pair + 2`: every (source, target) label
// pair that some cell carries, without those below a positive threshold, ordered by
// source label, then target label. Dropping a pair below the threshold removes its
// cells, so the surviving pairs keep their full counts.
PairLinks count_pair(const py::list& lst, std::size_t pair, const py::object& th) {
    py::object counter = py::module_::import("collections").attr("Counter")(
        py::module_::import("builtins").attr("zip")(lst[pair], lst[pair + 1]));
    const bool threshold = th > py::int_(0);
    py::list kept;
    for (auto item : py::dict(counter)) {
        py::tuple key = py::reinterpret_borrow<py::tuple>(item.first);
        py::object count = py::reinterpret_borrow<py::object>(item.second);
        if (threshold && count < th) continue;
        kept.append(py::make_tuple(level_label(pair + 1, key[0]), level_label(pair + 2, key[1]), count));
    }
    // Labels are unique per pair, so the counts never take part in the ordering.
    kept.attr("sort")();

    PairLinks links;
    py::dict source_index, target_index;
    for (auto item : kept) {
        py::tuple link = py::reinterpret_borrow<py::tuple>(item);
        py::object source = link[0], target = link[1];
        if (!source_index.contains(source)) {
            source_index[source] = py::len(links.sources);
            links.sources.append(source);
        }
        if (!target_index.contains(target)) {
            target_index[target] = py::len(links.targets);
            links.targets.append(target);
        }
        links.source_pos.push_back(py::cast<std::size_t>(source_index[source]));
        links.target_pos.push_back(py::cast<std::size_t>(target_index[target]));
        links.counts.append(link[2]);
    }
    return links;
}

// Joins the pairs into one node list. A later pair's source must already be a node
// (a target of the pair before); a threshold can break that, which is reported by
// returning the label.
py::object build_flow(const py::list& lst, const py::object& th, SankeyFlow& flow) {
    py::dict node_index;
    for (std::size_t pair = 0; pair + 1 < py::len(lst); ++pair) {
        PairLinks links = count_pair(lst, pair, th);
        const std::size_t offset =
            pair == 0 ? py::len(links.sources) : py::len(flow.labels);
        if (pair == 0) {
            for (auto label : links.sources) {
                node_index[label] = py::len(flow.labels);
                flow.labels.append(label);
            }
        }
        for (std::size_t i = 0; i < links.source_pos.size(); ++i) {
            py::object label = links.sources[links.source_pos[i]];
            if (!node_index.contains(label)) return label;
            flow.sources.append(node_index[label]);
            flow.targets.append(py::int_(offset + links.target_pos[i]));
        }
        for (auto label : links.targets) {
            node_index[label] = py::len(flow.labels);
            flow.labels.append(label);
        }
        for (auto count : links.counts) flow.values.append(count);
    }
    return py::none();
}

// The largest flow of any column pair before the threshold, as "<n> cells (a → b)";
// empty when no cell carries values at all.
std::string largest_flow(const py::list& lst) {
    py::object best_count = py::none();
    std::string best;
    for (std::size_t pair = 0; pair + 1 < py::len(lst); ++pair) {
        PairLinks links = count_pair(lst, pair, py::int_(0));
        for (std::size_t i = 0; i < links.source_pos.size(); ++i) {
            py::object count = links.counts[i];
            if (!best_count.is_none() && !(count > best_count)) continue;
            best_count = count;
            best = cm::shown_text(count) + " cells (" + cm::shown_text(links.sources[links.source_pos[i]]) +
                   " \u2192 " + cm::shown_text(links.targets[links.target_pos[i]]) + ")";
        }
    }
    return best;
}

// The figure's size follows from the data; `WH` is accepted and not read.
bool size_requested(const py::object& wh) {
    if (wh.is_none()) return false;
    try {
        return !py::tuple(wh).equal(py::make_tuple(600, 800));
    } catch (py::error_already_set& error) {
        if (!cm::is_ordinary(error)) throw;
        return true;
    }
}

}  // namespace

py::object plot_sankey_impl(const cm::Args& a) {
    py::object adata = a["adata_t"];
    if (adata.is_none()) {
        PyErr_SetString(PyExc_RuntimeError, "adata_t is None.");
        throw py::error_already_set();
    }
    py::object obs_columns = a["obs_columns"];
    if (!PyList_Check(obs_columns.ptr()) || py::len(obs_columns) < 2)
        return sankey_failure(py::str("obs_columns must be a list with length >= 2."));

    py::object obs = adata.attr("obs");
    py::object columns = obs.attr("columns");
    py::list missing;
    for (auto entry : obs_columns)
        if (!columns.contains(entry)) missing.append(entry);
    if (py::len(missing) > 0)
        return sankey_failure(py::str("obs_columns not found in adata.obs: {!r}").format(missing));

    py::list lst;
    for (auto entry : obs_columns) lst.append(level_texts(obs, entry));

    SankeyCall call;
    call.obs_columns = obs_columns;
    call.title = a["title"];
    call.fs = py::int_(a["text_fs"]);
    call.th = py::int_(a["min_th"]);
    call.show = cm::truthy(a["show"]);
    call.level_names = a["level_names"].is_none() ? py::object(new_list(obs_columns)) : a["level_names"];
    if (py::len(call.level_names) != py::len(lst))
        return sankey_failure(py::str("level_names length must match len(obs_columns)={}").format(py::len(lst)));

    const SankeyGeometry geometry = sankey_geometry(lst);
    SankeyFlow flow;
    py::object unmapped = build_flow(lst, call.th, flow);
    if (!unmapped.is_none())
        return sankey_failure(py::str("Label mapping error for source label: {}").format(cm::shown_str(unmapped)));
    if (py::len(flow.values) == 0 && call.th > py::int_(0)) {
        const std::string largest = largest_flow(lst);
        if (!largest.empty())
            call.warnings.append("No flow reaches min_th=" + cm::shown_text(call.th) + ": the diagram is empty; " +
                                 "the largest flow holds " + largest + ".");
    }
    if (size_requested(a["WH"]))
        call.warnings.append("WH is not read: the figure's size follows from the data (" +
                             std::to_string(geometry.width) + " x " + std::to_string(geometry.height) +
                             " pixels here).");
    return sankey_success(call, geometry, flow, py::len(lst));
}

}  // namespace tulvek::plotkit
