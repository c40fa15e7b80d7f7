// Per-sample detection fractions or means of genes, read from the cells × genes
// matrix without ever densifying it: the requested genes are sliced first and
// each block of stored values is reduced by a sample-indicator sparse product,
// so time is O(nnz) and extra memory is one block plus the samples × genes table.
#include <algorithm>
#include <string>
#include <utility>

#include "common.hpp"
#include "deg.hpp"

namespace tulvek::deg {

namespace cm = tulvek::common;

namespace {

// Stored values per block: bounds the float64 copies a block product makes. The
// module attribute _BLOCK_VALUES holds it, read at each call (tests shrink it).
constexpr py::ssize_t kBlockValues = py::ssize_t{1} << 23;
constexpr const char* kBlockAttr = "_BLOCK_VALUES";

py::object full_slice() { return py::slice(py::none(), py::none(), py::none()); }

py::object dense(const py::object& value) {
    if (cm::truthy(py::module_::import("scipy.sparse").attr("issparse")(value)))
        return value.attr("toarray")();
    return py::module_::import("numpy").attr("asarray")(value);
}

// Sums, per sample, of the rows of each block handed to `add`. Detection counts
// run in float32, exact while a block holds fewer than 2**24 values, which halves
// the copy the sparse product makes; sums of values run in float64.
class SampleSums {
public:
    SampleSums(py::object codes, py::ssize_t n_samples, py::ssize_t n_genes, bool detection)
        : np_(py::module_::import("numpy")), sp_(py::module_::import("scipy.sparse")),
          codes_(std::move(codes)), n_samples_(n_samples), n_genes_(n_genes), detection_(detection),
          totals_(np_.attr("zeros")(py::make_tuple(n_samples, n_genes))) {}

    // `block` holds the rows `rows` (None: all) and the gene columns `cols` of the matrix.
    void add(const py::object& rows, const py::object& cols, const py::object& block) {
        py::object indicator = indicator_for(rows);
        if (detection_) {
            const char* dtype = stored_values(block) < kExactFloat32 ? "float32" : "float64";
            accumulate(totals_, cols, indicator, map_values(block, [&](const py::object& v) {
                return np_.attr("greater")(v, 0).attr("astype")(dtype);
            }));
            return;
        }
        // Means skip missing values, as a table's mean does: count them apart.
        if (has_missing(block)) {
            accumulate(missing(), cols, indicator, map_values(block, [&](const py::object& v) {
                return np_.attr("isnan")(v);
            }));
            accumulate(totals_, cols, indicator, map_values(block, [&](const py::object& v) {
                return np_.attr("where")(np_.attr("isnan")(v), 0.0, v);
            }));
            return;
        }
        accumulate(totals_, cols, indicator, block);
    }

    // Fractions of detecting cells, or means over the non-missing values.
    py::object result(const py::object& cells_per_sample) {
        py::object denominator = cells_per_sample[py::make_tuple(full_slice(), py::none())];
        if (!missing_.is_none()) denominator = denominator - missing_;
        QuietNumpy quiet;  // a sample whose values are all missing has mean NaN
        py::object values = totals_ / denominator;
        quiet.close();
        return values;
    }

private:
    static constexpr py::ssize_t kExactFloat32 = py::ssize_t{1} << 24;

    py::object indicator_for(const py::object& rows) {
        const bool all_rows = rows.is_none();
        if (all_rows && !all_rows_indicator_.is_none()) return all_rows_indicator_;
        py::object codes = all_rows ? codes_ : py::object(codes_[rows]);
        py::object cells = np_.attr("flatnonzero")(codes.attr("__ge__")(0));
        py::object ones = np_.attr("ones")(py::len(cells), py::arg("dtype") = detection_ ? "float32" : "float64");
        py::object indicator = sp_.attr("csr_matrix")(
            py::make_tuple(ones, py::make_tuple(codes[cells], cells)),
            py::arg("shape") = py::make_tuple(n_samples_, py::len(codes)));
        if (all_rows) all_rows_indicator_ = indicator;
        return indicator;
    }

    void accumulate(py::object& target, const py::object& cols, const py::object& indicator,
                    const py::object& values) {
        py::object view = target[py::make_tuple(full_slice(), cols)];
        view.attr("__iadd__")(dense(py::module_::import("operator").attr("matmul")(indicator, values)));
    }

    bool is_sparse(const py::object& block) const { return cm::truthy(sp_.attr("issparse")(block)); }

    py::ssize_t stored_values(const py::object& block) const {
        return is_sparse(block) ? py::cast<py::ssize_t>(block.attr("nnz"))
                                : py::cast<py::ssize_t>(block.attr("shape")[py::int_(0)]);
    }

    bool has_missing(const py::object& block) const {
        py::object values = is_sparse(block) ? block.attr("data") : block;
        if (py::str(values.attr("dtype").attr("kind")).cast<std::string>() != "f") return false;
        return cm::truthy(np_.attr("isnan")(values).attr("any")());
    }

    // The block with its values mapped by `f`; a sparse block keeps (shares) its structure.
    template <typename F>
    py::object map_values(const py::object& block, F&& f) const {
        if (!is_sparse(block)) return f(block);
        return block.attr("__class__")(py::make_tuple(f(block.attr("data")), block.attr("indices"),
                                                      block.attr("indptr")),
                                       py::arg("shape") = block.attr("shape"));
    }

    py::object& missing() {
        if (missing_.is_none()) missing_ = np_.attr("zeros")(py::make_tuple(n_samples_, n_genes_));
        return missing_;
    }

    py::module_ np_;
    py::module_ sp_;
    py::object codes_;
    py::ssize_t n_samples_;
    py::ssize_t n_genes_;
    bool detection_;
    py::object totals_;
    py::object missing_ = py::none();
    py::object all_rows_indicator_ = py::none();
};

// Rows [lo, hi) of a CSR matrix, or columns [lo, hi) of a CSC one, sharing the
// matrix's arrays: only the block's pointer array is new.
py::object compressed_block(const py::object& matrix, py::ssize_t lo, py::ssize_t hi, bool by_rows) {
    py::object indptr = matrix.attr("indptr");
    py::object first = indptr[py::int_(lo)];
    py::object last = indptr[py::int_(hi)];
    py::object stored = py::slice(first, last, py::none());
    py::object pointers = py::object(indptr[py::slice(lo, hi + 1, 1)]) - first;
    py::tuple shape = matrix.attr("shape");
    py::object block_shape = by_rows ? py::object(py::make_tuple(hi - lo, shape[1]))
                                     : py::object(py::make_tuple(shape[0], hi - lo));
    py::module_ sp = py::module_::import("scipy.sparse");
    return sp.attr(by_rows ? "csr_matrix" : "csc_matrix")(
        py::make_tuple(matrix.attr("data")[stored], matrix.attr("indices")[stored], pointers),
        py::arg("shape") = block_shape);
}

// Hands the matrix to `sums` block by block: rows of a CSR or dense matrix,
// gene columns of a CSC matrix, each block holding about _BLOCK_VALUES values.
void reduce_blocks(py::object matrix, SampleSums& sums, bool detection) {
    const py::ssize_t block_values = std::max<py::ssize_t>(
        1, cm::index_value(py::module_::import("tulvek.deg").attr(kBlockAttr)));
    py::module_ np = py::module_::import("numpy");
    py::module_ sp = py::module_::import("scipy.sparse");
    if (!cm::truthy(sp.attr("issparse")(matrix))) {
        matrix = np.attr("asarray")(matrix);
        const py::ssize_t n_rows = py::cast<py::ssize_t>(matrix.attr("shape")[py::int_(0)]);
        const py::ssize_t n_cols = py::cast<py::ssize_t>(matrix.attr("shape")[py::int_(1)]);
        const py::ssize_t step =
            std::max<py::ssize_t>(1, cm::floor_div(block_values, std::max<py::ssize_t>(1, n_cols)));
        for (py::ssize_t lo = 0; lo < n_rows; lo += step) {
            py::object rows = py::slice(lo, std::min(n_rows, lo + step), 1);
            sums.add(rows, full_slice(), matrix[rows]);
        }
        return;
    }
    std::string format = py::str(matrix.attr("format"));
    if (format != "csr" && format != "csc") {
        matrix = matrix.attr("tocsr")();
        format = "csr";
    }
    if (detection && !cm::truthy(matrix.attr("has_canonical_format"))) {
        // Duplicate entries would count a cell twice.
        matrix = matrix.attr("copy")();
        matrix.attr("sum_duplicates")();
    }
    const bool by_rows = format == "csr";
    py::object indptr = matrix.attr("indptr");
    const py::ssize_t n_major = py::len(indptr) - 1;
    py::object starts = np.attr("searchsorted")(
        indptr, np.attr("arange")(0, indptr[py::int_(-1)], block_values), py::arg("side") = "right");
    py::object bounds = np.attr("unique")(np.attr("concatenate")(py::make_tuple(
        starts - py::int_(1), np.attr("array")(py::make_tuple(0, n_major)))));
    py::list edges = bounds.attr("tolist")();
    for (std::size_t k = 0; k + 1 < py::len(edges); ++k) {
        const auto lo = py::cast<py::ssize_t>(edges[k]);
        const auto hi = py::cast<py::ssize_t>(edges[k + 1]);
        py::object block = compressed_block(matrix, lo, hi, by_rows);
        if (by_rows)
            sums.add(py::slice(lo, hi, 1), full_slice(), block);
        else
            sums.add(py::none(), py::slice(lo, hi, 1), block);
    }
}

py::object get_gene_expression_mean(const cm::Args& a) {
    py::module_ np = py::module_::import("numpy");
    py::module_ pd = py::module_::import("pandas");
    const py::object adata = a["adata"];
    cm::check_unique_names(adata, "var");  // genes are looked up by name
    const py::object genes = cm::snapshot_if_list(a["genes"]);
    const bool detection = cm::truthy(a["nz_pct"]);
    // Before the genes are sliced: scipy indexing a damaged matrix can crash.
    cm::check_sparse_structure(adata.attr("X"), "adata.X");

    py::object obs = adata.attr("obs");
    py::object sample_of_cell = obs[a["group_col"]];
    // Observed samples only (a categorical column may list unused ones); cells
    // without a sample belong to no row.
    py::list samples = py::module_::import("builtins").attr("sorted")(
        sample_of_cell.attr("dropna")().attr("unique")().attr("tolist")());
    py::object has_sample = sample_of_cell.attr("notna")();
    py::dict condition_of = py::module_::import("tulvek.deg").attr("get_sample_to_group_map")(
        sample_of_cell[has_sample], obs["condition"][has_sample]);

    py::object matrix;
    py::object names;
    if (genes.is_none() || py::len(genes) == 0) {
        matrix = adata.attr("X");
        names = adata.attr("var_names");
    } else {
        py::object selected = adata[py::make_tuple(full_slice(), genes)];
        matrix = selected.attr("X");
        names = selected.attr("var_names");
    }

    py::object sample_index = pd.attr("Index")(samples);
    py::object codes = sample_index.attr("get_indexer")(sample_of_cell);
    py::object valid_codes = codes[codes.attr("__ge__")(0)];
    py::object cells_per_sample = np.attr("bincount")(valid_codes, py::arg("minlength") = py::len(samples));
    SampleSums sums(codes, py::len(samples), py::len(names), detection);
    reduce_blocks(matrix, sums, detection);

    if (!detection) sample_index = pd.attr("Index")(samples, py::arg("name") = "Group");
    py::object table = pd.attr("DataFrame")(sums.result(cells_per_sample), py::arg("index") = sample_index,
                                            py::arg("columns") = names);
    table.attr("insert")(0, "Group", pd.attr("Series")(samples).attr("map")(condition_of).attr("to_numpy")());
    if (!detection) return table;

    // Each condition averages its samples, whatever their cell counts; a gene stays
    // when its best condition reaches the threshold.
    py::object best = table.attr("groupby")("Group").attr("mean")(py::arg("numeric_only") = true)
                          .attr("max")(py::arg("axis") = 0);
    py::object keep = np.attr("concatenate")(py::make_tuple(
        np.attr("array")(py::make_tuple(true)),
        best.attr("ge")(a["min_nz_pct"]).attr("to_numpy")(py::arg("dtype") = "bool")));
    return table.attr("iloc")[py::make_tuple(full_slice(), keep)];
}

}  // namespace

void init_expression_mean(py::module_& m) {
    using cm::arg;
    m.attr(kBlockAttr) = py::int_(kBlockValues);
    cm::def(m, "get_gene_expression_mean",
            {arg("adata"), arg("genes", py::list()), arg("group_col", py::str("sample")),
             arg("nz_pct", py::bool_(true)), arg("min_nz_pct", py::float_(0.2))},
            get_gene_expression_mean,
            R"(Per-sample detection fractions (or means) of genes, with each sample's condition.

Parameters
----------
adata : anndata.AnnData
    The data matrix (dense or sparse ``X``); read only. Needs the obs columns
    ``group_col`` and ``"condition"``.
genes : list of str or None
    Variable names to take; empty or None takes every gene.
group_col : str
    Obs column naming each cell's sample.
nz_pct : bool
    True: fraction of the sample's cells with a value above 0, keeping only the
    genes whose best condition (average over its samples) reaches
    ``min_nz_pct``. False: mean value over the sample's cells, no filter.
min_nz_pct : float
    Detection threshold, a fraction of cells.

Returns
-------
pandas.DataFrame
    One row per observed sample (sorted), a first column ``Group`` with the
    sample's condition, then one float column per gene.

Notes
-----
The matrix is never densified: the genes are selected first and the values are
summed per sample on the stored entries, block by block.
)");
}

}  // namespace tulvek::deg
