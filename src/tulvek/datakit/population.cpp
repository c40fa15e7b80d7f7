// Per-sample cell-type counts and percentages: one counting pass over the cells.
#include <algorithm>
#include <string>

#include "common.hpp"
#include "datakit.hpp"

namespace tulvek::datakit {

namespace cm = tulvek::common;

namespace {

// Cells handled per counting step: bounds the temporary per-cell arrays.
constexpr py::ssize_t kChunk = 8192;

// Turns both label sequences into integer codes, counts the code pairs in a flat histogram and
// reshapes that into a sample by type table, from which the percentages follow.
py::object get_population(const cm::Args& a) {
    py::module_ np = py::module_::import("numpy");
    py::module_ pd = py::module_::import("pandas");
    SortedCodes samples = sorted_codes(a["pids"]);
    SortedCodes types = sorted_codes(a["cts"]);
    const auto n_cells = static_cast<py::ssize_t>(py::len(samples.raw));
    if (n_cells != static_cast<py::ssize_t>(py::len(types.raw)))
        throw py::value_error("pids and cts must have the same length (got " + std::to_string(n_cells) +
                              " and " + std::to_string(py::len(types.raw)) + ")");
    const auto n_samples = static_cast<py::ssize_t>(py::len(samples.levels));
    const auto n_types = static_cast<py::ssize_t>(py::len(types.levels));

    // A (sample, type) pair is one bin of a flat histogram, filled chunk by chunk.
    py::object flat = np.attr("zeros")(n_samples * n_types, py::arg("dtype") = "int64");
    for (py::ssize_t begin = 0; begin < n_cells; begin += kChunk) {
        py::slice cells(begin, std::min(n_cells, begin + kChunk), 1);
        py::object sample = samples.lookup[samples.raw[cells]];
        py::object type = types.lookup[types.raw[cells]];
        // Row-major bin number: with 3 types, sample 1 and type 2 fall in bin 1 * 3 + 2 = 5, which
        // the reshape below puts at row 1, column 2.
        py::object bins = sample * py::int_(n_types) + type;
        // Without minlength, bincount would stop at the highest bin seen in this chunk and its
        // result would not match the shape of flat.
        np.attr("add")(flat, np.attr("bincount")(bins, py::arg("minlength") = n_samples * n_types),
                       py::arg("out") = flat);
    }
    py::object counts = flat.attr("reshape")(n_samples, n_types);
    py::object index = pd.attr("Index")(samples.levels);
    py::object columns = pd.attr("Index")(types.levels);
    py::object count_table = pd.attr("DataFrame")(counts, py::arg("index") = index,
                                                  py::arg("columns") = columns);

    // keepdims gives one total per row as a column, so the division runs along each sample. Counts
    // of 3 and 1 have the total 4 and become 75 and 25 percent.
    py::object totals = counts.attr("sum")(py::arg("axis") = 1, py::arg("keepdims") = true);
    py::object percent = (counts / totals * py::int_(100)).attr("astype")("float64");
    py::object percent_table = pd.attr("DataFrame")(percent, py::arg("index") = index,
                                                    py::arg("columns") = columns);
    py::object sort_by = a["sort_by"];
    // Only the percentage table is reordered. The count table keeps the level order, so rows of
    // the two must be matched by index label, not by position.
    if (py::len(sort_by) > 0) percent_table = percent_table.attr("sort_values")(py::arg("by") = sort_by);
    return py::make_tuple(count_table, percent_table);
}

}  // namespace

void init_population(py::module_& m) {
    cm::def(m, "get_population",
            {cm::arg("pids"), cm::arg("cts"), cm::arg("sort_by", py::list())}, get_population,
            "get_population(pids, cts, sort_by=[])");
}

}  // namespace tulvek::datakit
