// The violin tool's gene selection from its test summary: an explicit gene list,
// else keywords (whole names or substrings), else the first rows.
#include <algorithm>

#include "common.hpp"
#include "plotkit.hpp"
#include "signif_tools.hpp"

namespace tulvek::plotkit {

namespace cm = tulvek::common;

namespace {

// A non-empty gene list settles the choice even when none of its names is in the table: the result
// is then empty, and neither the keywords nor the first rows are tried.
py::list select_features_from_dfres(const py::object& df_res, const py::object& select_cfg) {
    py::list candidates;
    // Labels are compared as text, so an index label 7 is matched by "7" but not by the integer 7.
    for (py::handle label : df_res.attr("index")) candidates.append(py::str(label));

    py::list selected;
    py::object genes = select_cfg.attr("genes_to_plot");
    if (cm::truthy(genes)) {
        // The user's order; a repeat stays a repeat.
        for (py::handle gene : genes)
            if (candidates.contains(gene)) selected.append(gene);
        return selected;
    }
    py::object keywords = select_cfg.attr("target_keywords");
    if (cm::truthy(keywords)) {
        if (py::str(select_cfg.attr("keyword_match")).equal(py::str("exact"))) {
            // Exact matches come out in keyword order, while the substring branch follows table
            // order.
            py::set names(candidates);
            for (py::handle keyword : keywords)
                if (names.contains(keyword)) selected.append(keyword);
        } else {
            py::list words(keywords);
            for (py::handle candidate : candidates) {
                for (py::handle word : words) {
                    if (candidate.cast<py::str>().contains(word)) {
                        selected.append(candidate);
                        // One matching word is enough; without the break a candidate containing
                        // two of the words would be added twice.
                        break;
                    }
                }
            }
        }
        return distinct_values(selected);
    }
    // With a limit of 20 and 8 rows, 8 names are returned; a limit of zero or less returns none.
    const auto limit = std::min<py::ssize_t>(cm::int_value(select_cfg.attr("max_n_genes_to_plot")),
                                             static_cast<py::ssize_t>(py::len(candidates)));
    for (py::ssize_t i = 0; i < limit; ++i) selected.append(candidates[static_cast<std::size_t>(i)]);
    return selected;
}

}  // namespace

py::object select_features_from_dfres_impl(const cm::Args& a) {
    return select_features_from_dfres(a["df_res"], a["select_cfg"]);
}

}  // namespace tulvek::plotkit
