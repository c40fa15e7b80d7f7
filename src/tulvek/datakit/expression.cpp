// Per-group detection fractions of genes, computed block by block from X as it is
// stored: a sparse X stays sparse and is never copied whole, a dense X is read in
// row blocks. Each block's "value > 0" pattern is summed per group by one sparse
// product with the group-indicator matrix of the block's cells.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common.hpp"
#include "datakit.hpp"

namespace tulvek::datakit {

namespace cm = tulvek::common;

namespace {

// Stored entries (or dense elements) handled per block: bounds the extra memory.
constexpr std::int64_t kBlockEntries = std::int64_t{1} << 23;

struct Span {
    py::ssize_t begin, end;
    py::slice slice() const { return py::slice(begin, end, 1); }
};

py::object all_and(const py::object& columns) {
    return py::make_tuple(py::module_::import("builtins").attr("slice")(py::none()), columns);
}

class DetectionCounter {
public:
    DetectionCounter(py::object codes, py::ssize_t n_groups, py::object columns, py::ssize_t n_columns)
        : np_(py::module_::import("numpy")),
          sparse_(py::module_::import("scipy.sparse")),
          codes_(std::move(codes)),
          n_groups_(n_groups),
          columns_(std::move(columns)),
          counts_(np_.attr("zeros")(py::make_tuple(n_groups, n_columns))) {}

    // Groups × selected columns: the number of cells with a value above 0.
    py::object count(py::object X) {
        if (!cm::truthy(sparse_.attr("issparse")(X))) {
            count_dense(X);
            return counts_;
        }
        std::string format = py::str(X.attr("format"));
        if (format != "csr" && format != "csc") {
            X = X.attr("tocsr")();
            format = "csr";
        }
        // Duplicate entries would be counted twice; a dense view would sum them first.
        if (!cm::truthy(X.attr("has_canonical_format"))) {
            X = X.attr("copy")();
            X.attr("sum_duplicates")();
        }
        if (format == "csr") {
            count_csr(X);
        } else {
            count_csc(X);
        }
        return counts_;
    }

private:
    // Splits the major axis of a compressed matrix into spans of about
    // kBlockEntries stored entries (at least one row or column each).
    std::vector<Span> spans(const py::object& indptr) const {
        const auto n_major = static_cast<py::ssize_t>(py::len(indptr)) - 1;
        std::vector<Span> result;
        for (py::ssize_t begin = 0; begin < n_major;) {
            const auto start = py::cast<std::int64_t>(indptr[py::int_(begin)]);
            auto end = py::cast<py::ssize_t>(
                np_.attr("searchsorted")(indptr, start + kBlockEntries, py::arg("side") = "right"));
            end = std::clamp<py::ssize_t>(end - 1, begin + 1, n_major);
            result.push_back({begin, end});
            begin = end;
        }
        return result;
    }

    // Rows (csr) or columns (csc) of a span, as a matrix over views of X's arrays.
    py::object major_block(const py::object& X, const py::object& indptr, const Span& span,
                           bool by_rows) const {
        const auto lo = py::cast<std::int64_t>(indptr[py::int_(span.begin)]);
        const auto hi = py::cast<std::int64_t>(indptr[py::int_(span.end)]);
        py::slice entries(static_cast<py::ssize_t>(lo), static_cast<py::ssize_t>(hi), 1);
        py::object pointers = py::object(indptr[py::slice(span.begin, span.end + 1, 1)]) - py::int_(lo);
        py::object shape = X.attr("shape");
        py::object span_length = py::int_(span.end - span.begin);
        py::object block_shape = by_rows ? py::object(py::make_tuple(span_length, shape[py::int_(1)]))
                                         : py::object(py::make_tuple(shape[py::int_(0)], span_length));
        return sparse_.attr(by_rows ? "csr_matrix" : "csc_matrix")(
            py::make_tuple(X.attr("data")[entries], X.attr("indices")[entries], pointers),
            py::arg("shape") = block_shape, py::arg("copy") = false);
    }

    // 1.0 where a stored value is above 0, sharing the block's index arrays.
    py::object positive_pattern(const py::object& block) const {
        py::object data = binary_op("gt", block.attr("data"), py::int_(0)).attr("astype")("float32");
        const bool csc = py::str(block.attr("format")).cast<std::string>() == "csc";
        return sparse_.attr(csc ? "csc_matrix" : "csr_matrix")(
            py::make_tuple(data, block.attr("indices"), block.attr("indptr")),
            py::arg("shape") = block.attr("shape"), py::arg("copy") = false);
    }

    // Group-indicator matrix: one 1 per cell, in the row of the cell's group.
    py::object indicator(const py::object& cell_codes) const {
        const auto n = static_cast<py::ssize_t>(py::len(cell_codes));
        py::object ones = np_.attr("ones")(n, py::arg("dtype") = "float32");
        py::object cells = np_.attr("arange")(n);
        return sparse_.attr("csr_matrix")(py::make_tuple(ones, py::make_tuple(cell_codes, cells)),
                                          py::arg("shape") = py::make_tuple(n_groups_, n));
    }

    py::object dense(py::object product) const {
        if (cm::truthy(sparse_.attr("issparse")(product))) return product.attr("toarray")();
        return np_.attr("asarray")(product);
    }

    void add_rows(const Span& span, const py::object& pattern) {
        py::object product = indicator(codes_[span.slice()]).attr("__matmul__")(pattern);
        np_.attr("add")(counts_, dense(product), py::arg("out") = counts_);
    }

    void count_csr(const py::object& X) {
        py::object indptr = np_.attr("asarray")(X.attr("indptr"));
        for (const Span& span : spans(indptr)) {
            py::object block = major_block(X, indptr, span, true);
            if (!columns_.is_none()) block = block[all_and(columns_)];
            add_rows(span, positive_pattern(block));
        }
    }

    void count_csc(py::object X) {
        // Selecting whole columns of a csc matrix copies only those columns.
        if (!columns_.is_none()) X = X[all_and(columns_)];
        py::object all_cells = indicator(codes_);
        py::object indptr = np_.attr("asarray")(X.attr("indptr"));
        for (const Span& span : spans(indptr)) {
            py::object pattern = positive_pattern(major_block(X, indptr, span, false));
            counts_[all_and(span.slice())] = dense(all_cells.attr("__matmul__")(pattern));
        }
    }

    void count_dense(const py::object& X) {
        const auto n_rows = py::cast<py::ssize_t>(X.attr("shape")[py::int_(0)]);
        const auto width = std::max<py::ssize_t>(1, py::cast<py::ssize_t>(X.attr("shape")[py::int_(1)]));
        const auto step = std::max<py::ssize_t>(1, static_cast<py::ssize_t>(kBlockEntries / width));
        for (py::ssize_t begin = 0; begin < n_rows; begin += step) {
            const Span span{begin, std::min(n_rows, begin + step)};
            py::object block = np_.attr("asarray")(X[span.slice()]);
            if (!columns_.is_none()) block = block[all_and(columns_)];
            add_rows(span, binary_op("gt", block, py::int_(0)).attr("astype")("float32"));
        }
    }

    py::module_ np_;
    py::module_ sparse_;
    py::object codes_;
    py::ssize_t n_groups_;
    py::object columns_;  // sorted positions of the selected var columns, or None for all
    py::object counts_;
};

py::object get_gene_expression(const cm::Args& a) {
    py::module_ np = py::module_::import("numpy");
    py::module_ pd = py::module_::import("pandas");
    py::object adata = a["adata"];
    py::object items = a["items_to_plot"];

    SortedCodes groups = sorted_codes(adata.attr("obs")[a["group_col"]]);
    const auto n_groups = static_cast<py::ssize_t>(py::len(groups.levels));
    py::object var_names = adata.attr("var_names");

    py::object columns = var_names;
    py::object positions = py::none();
    py::object expand = py::none();  // maps the unique positions back to the listed genes
    if (!items.is_none() && py::len(items) > 0) {
        py::object wanted = pd.attr("Index")(items);
        py::object found = var_names.attr("get_indexer")(wanted);
        py::object missing = wanted[binary_op("lt", found, py::int_(0))];
        if (py::len(missing) > 0)
            throw py::key_error(std::string(py::str(py::list(missing))) + " not in var_names");
        py::tuple unique = np.attr("unique")(found, py::arg("return_inverse") = true);
        positions = unique[0];
        expand = unique[1];
        columns = items;
    }
    const auto n_columns = static_cast<py::ssize_t>(py::len(positions.is_none() ? var_names : positions));

    DetectionCounter counter(groups.codes, n_groups, positions, n_columns);
    py::object counts = counter.count(adata.attr("X"));
    py::object sizes = np.attr("bincount")(groups.codes, py::arg("minlength") = n_groups);
    py::object fractions = counts / sizes.attr("reshape")(-1, 1);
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
