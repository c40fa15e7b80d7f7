// Per-group detection fractions of genes, computed from X as it is stored. A
// sparse X is counted in one pass over its stored entries, in place; a dense X is
// read in row blocks whose "value > 0" pattern is summed per group by one sparse
// product with the group-indicator matrix of the block's cells.
#include <algorithm>
#include <cstdint>
#include <string>

#include "common.hpp"
#include "datakit.hpp"

namespace tulvek::datakit {

namespace cm = tulvek::common;

namespace {

// Dense elements handled per block: bounds the extra memory.
constexpr std::int64_t kBlockElements = std::int64_t{1} << 23;

py::object all_rows_and(const py::object& columns) {
    return py::make_tuple(py::module_::import("builtins").attr("slice")(py::none()), columns);
}

// Adds, per group and selected column, the cells whose value is above 0.
class DetectionCounter {
public:
    DetectionCounter(py::object codes, py::ssize_t n_groups, py::object positions, py::ssize_t n_vars)
        : np_(py::module_::import("numpy")),
          sparse_(py::module_::import("scipy.sparse")),
          codes_(std::move(codes)),
          n_groups_(n_groups),
          positions_(std::move(positions)) {
        const auto n_out = positions_.is_none() ? n_vars : static_cast<py::ssize_t>(py::len(positions_));
        counts_ = np_.attr("zeros")(py::make_tuple(n_groups, n_out), py::arg("dtype") = "int64");
        if (!positions_.is_none()) {
            slots_ = np_.attr("full")(n_vars, -1, py::arg("dtype") = np_.attr("intp"));
            slots_[positions_] = np_.attr("arange")(n_out);
        }
    }

    py::object count(py::object X) {
        if (cm::truthy(sparse_.attr("issparse")(X))) {
            count_sparse(X, codes_);
        } else {
            count_dense(X);
        }
        return counts_;
    }

private:
    void count_sparse(py::object X, const py::object& codes) {
        // Before scipy touches it: copying or summing a damaged matrix can crash.
        cm::check_sparse_structure(X, "adata.X");
        std::string format = py::str(X.attr("format"));
        if (format != "csr" && format != "csc") {
            X = X.attr("tocsr")();
            format = "csr";
        }
        // Duplicate entries would be counted twice where a dense view sums them.
        if (!cm::truthy(X.attr("has_canonical_format"))) {
            X = X.attr("copy")();
            X.attr("sum_duplicates")();
        }
        count_positive_entries(X, format == "csr", codes, slots_, counts_);
    }

    // Group-indicator matrix: one 1 per cell, in the row of the cell's group.
    py::object indicator(const py::object& cell_codes) const {
        const auto n = static_cast<py::ssize_t>(py::len(cell_codes));
        py::object ones = np_.attr("ones")(n, py::arg("dtype") = "float32");
        py::object cells = np_.attr("arange")(n);
        return sparse_.attr("csr_matrix")(py::make_tuple(ones, py::make_tuple(cell_codes, cells)),
                                          py::arg("shape") = py::make_tuple(n_groups_, n));
    }

    void count_dense(const py::object& X) {
        const auto n_rows = py::cast<py::ssize_t>(X.attr("shape")[py::int_(0)]);
        const auto width = std::max<py::ssize_t>(1, py::cast<py::ssize_t>(X.attr("shape")[py::int_(1)]));
        const auto step = std::max<py::ssize_t>(1, cm::floor_div(static_cast<py::ssize_t>(kBlockElements), width));
        for (py::ssize_t begin = 0; begin < n_rows; begin += step) {
            py::slice rows(begin, std::min(n_rows, begin + step), 1);
            py::object block = X[rows];
            py::object cell_codes = codes_[rows];
            // Row blocks of array-likes that store sparse data (backed matrices).
            if (cm::truthy(sparse_.attr("issparse")(block))) {
                count_sparse(block, cell_codes);
                continue;
            }
            block = np_.attr("asarray")(block);
            if (!positions_.is_none()) block = block[all_rows_and(positions_)];
            py::object pattern = binary_op("gt", block, py::int_(0)).attr("astype")("float32");
            py::object product = indicator(cell_codes).attr("__matmul__")(pattern);
            np_.attr("add")(counts_, np_.attr("rint")(product).attr("astype")("int64"), py::arg("out") = counts_);
        }
    }

    py::module_ np_;
    py::module_ sparse_;
    py::object codes_;
    py::ssize_t n_groups_;
    py::object positions_;        // sorted var positions of the listed genes, or None for all
    py::object slots_ = py::none();  // var position -> output column (-1: not listed)
    py::object counts_;
};

py::object get_gene_expression(const cm::Args& a) {
    py::module_ np = py::module_::import("numpy");
    py::module_ pd = py::module_::import("pandas");
    py::object adata = a["adata"];
    cm::check_unique_names(adata, "var");  // genes are looked up by name
    py::object items = a["items_to_plot"];

    SortedCodes groups = sorted_codes(adata.attr("obs")[a["group_col"]]);
    const auto n_groups = static_cast<py::ssize_t>(py::len(groups.levels));
    py::object codes = groups.codes();
    py::object var_names = adata.attr("var_names");

    py::object columns = var_names;
    py::object positions = py::none();
    py::object expand = py::none();  // maps the unique positions back to the listed genes
    if (!items.is_none() && py::len(items) > 0) {
        py::object wanted = pd.attr("Index")(items);
        py::object found = var_names.attr("get_indexer")(wanted);
        py::object missing = wanted[binary_op("lt", found, py::int_(0))];
        if (py::len(missing) > 0)
            throw py::key_error(cm::shown_text(py::list(missing)) + " not in var_names");
        py::tuple unique = np.attr("unique")(found, py::arg("return_inverse") = true);
        positions = unique[0];
        expand = unique[1];
        columns = items;
    }

    DetectionCounter counter(codes, n_groups, positions, static_cast<py::ssize_t>(py::len(var_names)));
    py::object counts = counter.count(adata.attr("X"));
    py::object sizes = np.attr("bincount")(codes, py::arg("minlength") = n_groups);
    py::object fractions = counts / sizes.attr("reshape")(-1, 1);
    // A missing group value (NaN of a numeric column) equals no cell, not the
    // unlabelled ones: its row has no fractions.
    const auto missing_row = py::cast<py::ssize_t>(groups.lookup[py::int_(-1)]);
    if (missing_row >= 0) fractions[py::int_(missing_row)] = np.attr("nan");
    if (!expand.is_none()) fractions = fractions.attr("take")(expand, py::arg("axis") = 1);
    return pd.attr("DataFrame")(fractions, py::arg("index") = pd.attr("Index")(groups.levels),
                                py::arg("columns") = columns)
        .attr("astype")("float64");
}

}  // namespace

void init_expression(py::module_& m) {
    cm::def(m, "get_gene_expression",
            {cm::arg("adata"), cm::arg("items_to_plot", py::list()), cm::arg("group_col", py::str("sample"))},
            get_gene_expression, "get_gene_expression(adata, items_to_plot=[], group_col='sample')");
}

}  // namespace tulvek::datakit
