// The normalised expression of selected cells without a copy of the data matrix.
//
// scanpy's normalize_total divides each cell by (its total / 1e4), a zero total
// by 1, and log1p keeps zero at zero and the sign of every value. So, when no
// selected cell has a negative total, a value is above zero after normalisation
// exactly when it is above zero before: detection fractions can be read from X
// as it is, and the normalised values of a few genes need only the per-cell
// totals, summed once from X. Time O(stored values), extra memory O(cells).
#include "common.hpp"
#include "signif_tools.hpp"

namespace tulvek::plotkit {

namespace cm = tulvek::common;

namespace {

constexpr double kTargetSum = 10000.0;

py::object all_rows() { return py::slice(py::none(), py::none(), py::none()); }

bool is_sparse(const py::object& matrix) {
    return cm::truthy(py::module_::import("scipy.sparse").attr("issparse")(matrix));
}

// The float type scanpy normalises in: X's own, or float32 for integer counts.
py::object float_type(const py::object& matrix) {
    py::module_ np = py::module_::import("numpy");
    py::object dtype = matrix.attr("dtype");
    if (cm::truthy(np.attr("issubdtype")(dtype, np.attr("floating")))) return dtype;
    return np.attr("dtype")("float32");
}

// Positions of `genes` among the var names (the first one where a name repeats).
py::object var_positions(const py::object& names, const py::list& genes) {
    py::module_ np = py::module_::import("numpy");
    py::object wanted = py::module_::import("pandas").attr("Index")(genes, py::arg("dtype") = "object");
    py::object positions;
    if (cm::truthy(names.attr("is_unique"))) {
        positions = names.attr("get_indexer")(wanted);
    } else {
        py::object first = names.attr("duplicated")().attr("__invert__")();
        positions = np.attr("flatnonzero")(first)[names[first].attr("get_indexer")(wanted)];
    }
    if (cm::truthy(positions.attr("__lt__")(0).attr("any")()))
        throw py::key_error("genes not among the var names: " + text_of(genes));
    return positions;
}

}  // namespace

ExpressionView::ExpressionView(py::object adata, py::object mask) : adata_(std::move(adata)), mask_(std::move(mask)) {
    // Every read below (totals, slices) lets scipy index X: a damaged matrix must stop here.
    cm::check_sparse_structure(adata_.attr("X"), "adata.X");
}

py::object ExpressionView::obs_column(py::handle column) const {
    py::object series = adata_.attr("obs")[column];
    if (mask_.is_none()) return series.attr("copy")();
    return series[mask_];
}

bool ExpressionView::has_obs_column(py::handle column) const {
    return adata_.attr("obs").attr("columns").contains(column);
}

py::object ExpressionView::var_names() const { return adata_.attr("var_names"); }

py::object ExpressionView::cell_positions() const {
    return py::module_::import("numpy").attr("flatnonzero")(mask_);
}

py::object ExpressionView::totals() {
    if (totals_.is_none()) {
        py::module_ np = py::module_::import("numpy");
        totals_ = np.attr("asarray")(adata_.attr("X").attr("sum")(py::arg("axis") = 1)).attr("ravel")();
    }
    return totals_;
}

bool ExpressionView::use_copy() {
    if (exact_ < 0) {
        py::object cell_totals = totals();
        if (!mask_.is_none()) cell_totals = cell_totals[mask_];
        // A total that is negative, infinite or NaN would not keep the signs.
        py::object usable = py::module_::import("numpy").attr("isfinite")(cell_totals) & cell_totals.attr("__ge__")(0);
        exact_ = cm::truthy(usable.attr("all")()) ? 1 : 0;
    }
    return exact_ == 0;
}

py::object ExpressionView::normalised_copy() {
    if (copy_.is_none()) {
        py::object rows = mask_.is_none() ? all_rows() : mask_;
        copy_ = adata_[py::make_tuple(rows, all_rows())].attr("copy")();
        py::module_ pp = py::module_::import("scanpy").attr("pp");
        pp.attr("normalize_total")(copy_, py::arg("target_sum") = kTargetSum);
        pp.attr("log1p")(copy_);
    }
    return copy_;
}

void ExpressionView::restrict_genes(const py::list& genes) {
    if (py::len(genes) == 0 || use_copy()) return;
    py::object positions = var_positions(adata_.attr("var_names"), distinct_values(genes));
    genes_x_ = adata_.attr("X")[py::make_tuple(all_rows(), positions)];
    gene_names_ = adata_.attr("var_names")[positions];  // the var names as they are typed
}

py::object ExpressionView::detection_source() {
    if (use_copy()) return normalised_copy();
    const bool restricted = !genes_x_.is_none();
    py::module_ pd = py::module_::import("pandas");
    py::object obs = adata_.attr("obs");
    py::object sample = obs["sample"];
    py::object condition = obs["condition"];
    // Cells outside the selection carry no sample, so they belong to no row.
    if (!mask_.is_none()) sample = sample.attr("where")(mask_);
    py::dict columns;
    columns["sample"] = sample.attr("array");
    columns["condition"] = condition.attr("array");
    py::object light_obs = pd.attr("DataFrame")(columns, py::arg("index") = obs.attr("index"));
    py::object var = pd.attr("DataFrame")(py::arg("index") = restricted ? gene_names_ : adata_.attr("var_names"));
    // The index is the caller's own; anndata's notes about it (names not unique,
    // not text) are not news to them.
    cm::QuietWarnings quiet;
    py::object source = py::module_::import("anndata").attr("AnnData")(
        py::arg("X") = restricted ? genes_x_ : adata_.attr("X"), py::arg("obs") = light_obs, py::arg("var") = var);
    quiet.close();
    return source;
}

py::object ExpressionView::log_table(const py::list& genes) {
    py::module_ np = py::module_::import("numpy");
    py::list columns = distinct_values(genes);
    py::object values;
    py::object index;
    if (use_copy()) {
        py::object copy = normalised_copy();
        py::object selected = copy.attr("X")[py::make_tuple(all_rows(), var_positions(copy.attr("var_names"), columns))];
        values = is_sparse(selected) ? selected.attr("toarray")() : np.attr("asarray")(selected);
        index = copy.attr("obs_names");
    } else {
        py::object matrix = adata_.attr("X");
        const bool restricted = !genes_x_.is_none();
        py::object source = restricted ? genes_x_ : matrix;
        py::object names = restricted ? gene_names_ : adata_.attr("var_names");
        py::object selected = source[py::make_tuple(all_rows(), var_positions(names, columns))];
        py::object scale = totals();
        index = adata_.attr("obs_names");
        if (!mask_.is_none()) {
            py::object rows = cell_positions();
            selected = selected[rows];
            scale = scale[rows];
            index = index[rows];
        }
        py::object dtype = float_type(matrix);
        py::object dense = is_sparse(selected) ? selected.attr("toarray")() : np.attr("asarray")(selected);
        dense = dense.attr("astype")(dtype, py::arg("copy") = false);
        scale = scale.attr("astype")(dtype) / py::float_(kTargetSum);
        scale = scale + cm::eq(scale, py::int_(0));  // a zero total divides by 1
        values = np.attr("log1p")(dense / scale[py::make_tuple(all_rows(), py::none())]);
    }
    return py::module_::import("pandas").attr("DataFrame")(values, py::arg("index") = index,
                                                           py::arg("columns") = columns);
}

}  // namespace tulvek::plotkit
