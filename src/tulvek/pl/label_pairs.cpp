// Two obs columns as integer codes over the rows where both hold a label, so that
// counting cells per pair of labels needs no per-cell Python object.
#include <algorithm>

#include "common.hpp"
#include "pl.hpp"

namespace tulvek::pl {

namespace cm = tulvek::common;

namespace {

// Up to this many possible pairs they are counted in a dense table even when there
// are fewer rows.
constexpr py::ssize_t kDenseTallyMin = 1 << 16;

// The distinct labels as astype(object) gives them (Python objects).
py::object as_objects(py::handle values) {
    return py::module_::import("pandas").attr("Series")(values).attr("astype")("object").attr("to_numpy")();
}

struct Coded {
    py::object codes, labels;
};

// A categorical column keeps its own (small) codes over its categories; any other
// column is factorized, its labels in order of first appearance.
Coded code_column(py::handle column, py::handle keep) {
    py::object pd = py::module_::import("pandas");
    if (py::isinstance(column.attr("dtype"), pd.attr("CategoricalDtype"))) {
        py::object codes = column.attr("cat").attr("codes").attr("to_numpy")();
        if (!keep.is_none()) codes = codes[keep];
        return {codes, as_objects(column.attr("cat").attr("categories"))};
    }
    py::object values = column.attr("array");
    if (!keep.is_none()) values = values[keep];
    py::tuple coded = pd.attr("factorize")(values);
    return {coded[0], as_objects(coded[1])};
}

}  // namespace

LabelPairs label_pairs(py::handle obs, py::handle first_col, py::handle second_col) {
    py::object np = py::module_::import("numpy");
    py::object first = obs[first_col], second = obs[second_col];
    LabelPairs out;
    out.keep = np.attr("logical_and")(first.attr("notna")().attr("to_numpy")(),
                                      second.attr("notna")().attr("to_numpy")());
    if (cm::truthy(out.keep.attr("all")())) out.keep = py::none();
    Coded a = code_column(first, out.keep), b = code_column(second, out.keep);
    out.first_labels = a.labels;
    out.second_labels = b.labels;
    out.n_first = static_cast<py::ssize_t>(py::len(a.labels));
    out.n_second = static_cast<py::ssize_t>(py::len(b.labels));
    out.pair = np.attr("multiply")(a.codes, py::int_(out.n_second), py::arg("dtype") = "int64");
    np.attr("add")(out.pair, b.codes, py::arg("out") = out.pair);
    return out;
}

// A dense table of every possible pair while it is no larger than the rows
// themselves; the sorted codes otherwise (many labels in both columns).
PairTally tally_pairs(const LabelPairs& pairs, bool with_first) {
    py::object np = py::module_::import("numpy");
    const auto n = static_cast<py::ssize_t>(py::len(pairs.pair));
    const py::ssize_t possible = pairs.n_first * pairs.n_second;
    PairTally out;
    if (possible > std::max(n, kDenseTallyMin)) {
        py::tuple found = np.attr("unique")(pairs.pair, py::arg("return_index") = true,
                                            py::arg("return_counts") = true);
        out.codes = found[0];
        out.first = found[1];
        out.counts = found[2];
        return out;
    }
    py::object counts = np.attr("bincount")(pairs.pair, py::arg("minlength") = possible);
    out.codes = np.attr("flatnonzero")(counts);
    out.counts = counts[out.codes];
    if (with_first) {
        py::object first = np.attr("full")(possible, n, py::arg("dtype") = "int64");
        np.attr("minimum").attr("at")(first, pairs.pair, np.attr("arange")(n));
        out.first = first[out.codes];
    }
    return out;
}

}  // namespace tulvek::pl
