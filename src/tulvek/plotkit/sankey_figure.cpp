// The Sankey tool's figure: size from the level texts, the plotly Sankey trace with
// its title and level names, and the page carried as base64 HTML.
//
// plotly.js renders node labels and annotation texts as its own small HTML
// dialect (<b>, <a href>, <span style>, ...). Labels come from the data (obs
// values and names chosen by the user or the model), so every shown text is
// escaped; only the title's own <b> wrapper is markup. plotly's JSON embedding of
// the figure escapes "<", ">" and "/" by itself.
#include <algorithm>
#include <cstddef>

#include "common.hpp"
#include "plotkit.hpp"
#include "population.hpp"

namespace tulvek::plotkit {

namespace cm = tulvek::common;

namespace {

py::str escape_text(py::handle text) {
    return py::module_::import("html").attr("escape")(py::str(text), py::arg("quote") = false);
}

py::dict paper_annotation(py::handle text, py::handle x, double y, py::handle font_size) {
    py::dict font;
    font["size"] = font_size;
    py::dict ann;
    ann["text"] = text;
    ann["x"] = x;
    ann["y"] = y;
    ann["xref"] = "paper";
    ann["yref"] = "paper";
    ann["showarrow"] = false;
    ann["font"] = font;
    ann["xanchor"] = "center";
    ann["yanchor"] = "bottom";
    return ann;
}

// Level k sits at (k - 1) / (n - 1) across the plot; a single level in the middle.
py::dict level_positions(std::size_t n_levels) {
    py::dict x_pos;
    if (n_levels < 2) {
        x_pos[py::int_(1)] = 0.5;
        return x_pos;
    }
    for (std::size_t k = 1; k <= n_levels; ++k)
        x_pos[py::int_(k)] = static_cast<double>(k - 1) / static_cast<double>(n_levels - 1);
    return x_pos;
}

// A node's level is read back from its label ("L<k>_..."); unreadable means level 1.
py::list node_positions(const py::list& labels, const py::dict& x_pos) {
    py::list node_x;
    for (auto label : labels) {
        py::object head = py::str(label).attr("partition")("_")[py::int_(0)].attr("replace")("L", "");
        py::object level;
        try {
            level = py::int_(head);
        } catch (py::error_already_set& error) {
            if (!cm::is_ordinary(error)) throw;
            level = py::int_(1);
        }
        node_x.append(x_pos.attr("get")(level, 0.5));
    }
    return node_x;
}

// int(fs * factor), with the interpreter's float product and truncation.
py::object scaled_font(const py::object& fs, double factor) {
    return py::int_(fs * py::float_(factor));
}

}  // namespace

SankeyGeometry sankey_geometry(const py::list& level_texts) {
    const auto n_levels = static_cast<long long>(py::len(level_texts));
    long long n_max = 1;
    for (auto texts : level_texts) {
        py::object distinct = py::reinterpret_steal<py::object>(PySet_New(texts.ptr()));
        if (!distinct) throw py::error_already_set();
        n_max = std::max(n_max, static_cast<long long>(py::len(distinct)));
    }
    SankeyGeometry g;
    g.width = std::max(500LL, 300 + 100 * n_levels);
    g.height = std::max(250LL, 100 + 20 * n_max);
    g.level_y = 1.0 + 0.5 / static_cast<double>(std::max(n_max, 1LL));
    g.title_y = 1.0 + 2.0 / static_cast<double>(std::max(n_max, 1LL));
    return g;
}

py::str sankey_to_base64_html(py::handle fig) {
    py::object page = fig.attr("to_html")(py::arg("include_plotlyjs") = "cdn");
    py::object encoded = py::module_::import("base64").attr("b64encode")(page.attr("encode")("utf-8"));
    return encoded.attr("decode")("ascii");
}

py::dict sankey_success(const SankeyCall& call, const SankeyGeometry& geometry,
                        const SankeyFlow& flow, std::size_t n_levels) {
    py::object go = module_attr("go");

    py::list shown_labels;
    for (auto label : flow.labels) shown_labels.append(escape_text(label));
    py::dict link;
    link["source"] = flow.sources;
    link["target"] = flow.targets;
    link["value"] = flow.values;
    py::dict node;
    node["label"] = shown_labels;
    node["pad"] = 50;
    node["thickness"] = 5;
    py::list data;
    data.append(go.attr("Sankey")(py::arg("link") = link, py::arg("node") = node));
    py::object layout = go.attr("Layout")(py::arg("height") = geometry.height,
                                          py::arg("width") = geometry.width);
    py::object fig = go.attr("Figure")(py::arg("data") = data, py::arg("layout") = layout);

    py::object title = call.title;
    if (title.is_none())
        title = py::str("Sankey: ") + py::str(" \u2192 ").attr("join")(call.obs_columns);
    py::str title_text = py::str("<b>{}</b>").format(escape_text(title));
    fig.attr("add_annotation")(**paper_annotation(title_text, py::float_(0.5), geometry.title_y,
                                                  scaled_font(call.fs, 1.2)));

    py::dict x_pos = level_positions(n_levels);
    py::dict node_x;
    node_x["x"] = node_positions(flow.labels, x_pos);
    fig.attr("update_traces")(py::arg("node") = node_x);

    py::object level_font = scaled_font(call.fs, 1.1);
    std::size_t k = 0;
    for (auto name : call.level_names) {
        ++k;
        fig.attr("add_annotation")(**paper_annotation(escape_text(name), x_pos.attr("get")(py::int_(k), 0.5),
                                                      geometry.level_y, level_font));
    }
    py::dict margin;
    margin["t"] = 90;
    fig.attr("update_layout")(py::arg("margin") = margin);

    py::str payload = sankey_to_base64_html(fig);
    py::tuple frame = py::make_tuple(static_cast<double>(geometry.width) * 1.05,
                                     static_cast<double>(geometry.height) * 1.05);
    py::dict meta;
    meta["obs_columns"] = new_list(call.obs_columns);
    meta["level_names"] = new_list(call.level_names);
    meta["min_th"] = call.th;
    py::dict result;
    result["data"] = "Sankey diagram";
    result["html_base64"] = payload;
    result["img_base64"] = py::none();
    result["WH"] = frame;
    result["warnings"] = call.warnings;
    result["meta"] = meta;
    if (call.show)
        py::module_::import("tulvek.viewkit").attr("display_base64_auto")(payload, py::arg("iframe_size") = frame);
    return result;
}

void init_sankey_helpers(py::module_& m) {
    cm::def(m, "sankey_to_base64_html", {cm::arg("fig")},
            [](const cm::Args& a) -> py::object { return sankey_to_base64_html(a["fig"]); },
            "The figure as a complete HTML page, base64-encoded.\n\n"
            "The page loads plotly.js from its public CDN instead of embedding it.\n\n"
            "Parameters\n----------\nfig : plotly.graph_objects.Figure\n\n"
            "Returns\n-------\nstr\n    Standard base64 of the UTF-8 page text.",
            "str");
}

}  // namespace tulvek::plotkit
