// Statistics of the copy-number matrix (cells x spots, a numpy array or a scipy sparse
// matrix) read a block of rows at a time, in the matrix's own floating dtype: at
// hundreds of thousands of cells a converted copy of the whole matrix, or numpy's
// temporaries over it, would take several times its size. Missing values (NaN) are
// left out of every mean and of the standard deviation.
#include <algorithm>
#include <cmath>

#include "common.hpp"
#include "pl.hpp"

namespace tulvek::pl {

namespace cm = tulvek::common;

namespace {

// About 4 MiB of float32 per block: large enough for numpy to run at full speed,
// small beside any matrix worth the care.
constexpr py::ssize_t kBlockValues = py::ssize_t{1} << 20;

py::ssize_t rows_per_block(py::ssize_t n_columns) {
    return std::max<py::ssize_t>(1, cm::floor_div(kBlockValues, std::max<py::ssize_t>(1, n_columns)));
}

// The dtype the blocks are read in: float32 and float64 stay; half floats, integers
// and booleans become the float type that holds them.
py::object working_dtype(py::handle x) {
    py::object np = py::module_::import("numpy");
    py::object dtype = np.attr("result_type")(x.attr("dtype"), np.attr("float32"));
    if (!cm::truthy(np.attr("issubdtype")(dtype, np.attr("floating")))) dtype = np.attr("dtype")("float64");
    return dtype;
}

// Count, mean and centred sum of squares of the values seen so far; two of them
// combine exactly (Chan, Golub and LeVeque), so blocks can be added one by one
// without the cancellation of a sum of squares minus a squared sum.
struct Moments {
    double count = 0, mean = 0, m2 = 0;

    void add(const Moments& other) {
        if (other.count == 0) return;
        const double total = count + other.count;
        const double delta = other.mean - mean;
        mean += delta * other.count / total;
        m2 += other.m2 + delta * delta * count * other.count / total;
        count = total;
    }
};

// One block's moments; `values` is the block with its missing values set to 0, a
// new array that this may overwrite.
Moments block_moments(const py::object& values, double n_present, const py::object& missing, bool has_missing) {
    py::object np = py::module_::import("numpy");
    Moments block;
    if (n_present == 0) return block;
    // An infinite value gives NaN here, which is the answer, not a warning's cause.
    cm::ContextScope quiet(np.attr("errstate")(py::arg("invalid") = "ignore"));
    block.count = n_present;
    block.mean = as_double(values.attr("sum")(py::arg("dtype") = np.attr("float64"))) / n_present;
    // Centred in place, in the block's own dtype; the squares are summed in float64.
    values.attr("__isub__")(values.attr("dtype").attr("type")(block.mean));
    if (has_missing) np.attr("copyto")(values, 0, py::arg("where") = missing);
    np.attr("square")(values, py::arg("out") = values);
    block.m2 = as_double(values.attr("sum")(py::arg("dtype") = np.attr("float64")));
    quiet.close();
    return block;
}

}  // namespace

py::object cnv_dense(py::handle x, py::handle index, py::handle dtype) {
    py::object part = x[index];
    if (cm::truthy(py::module_::import("scipy.sparse").attr("issparse")(part))) part = part.attr("toarray")();
    return py::module_::import("numpy").attr("asarray")(part, dtype);
}

CnvProfile cnv_profile(py::handle x, py::handle codes, py::ssize_t n_groups) {
    py::object np = py::module_::import("numpy");
    py::object sp = py::module_::import("scipy.sparse");
    const py::ssize_t n_cells = py::cast<py::ssize_t>(x.attr("shape")[py::int_(0)]);
    const py::ssize_t n_spots = py::cast<py::ssize_t>(x.attr("shape")[py::int_(1)]);
    py::object dtype = working_dtype(x);
    py::object code_array = np.attr("asarray")(codes, "int64");
    py::object shape = py::make_tuple(n_groups, n_spots);
    py::object sums = np.attr("zeros")(shape);
    py::object present = np.attr("zeros")(shape);  // values per group and spot
    Moments all;

    const py::ssize_t step = rows_per_block(n_spots);
    for (py::ssize_t lo = 0; lo < n_cells; lo += step) {
        const py::ssize_t hi = std::min(n_cells, lo + step);
        // A new array: the block may be changed below without touching the matrix.
        py::object values = np.attr("array")(cnv_dense(x, py::slice(lo, hi, 1), dtype), py::arg("dtype") = dtype);
        py::object missing = np.attr("isnan")(values);
        const double n_missing = as_double(missing.attr("sum")());
        const bool has_missing = n_missing > 0;
        if (has_missing) np.attr("copyto")(values, 0, py::arg("where") = missing);

        // Each cell's row added into its group's sums (a one-hot matrix times the block).
        py::object block_codes = code_array[py::slice(lo, hi, 1)];
        py::object rows = np.attr("arange")(hi - lo);
        py::object one_hot = sp.attr("csr_matrix")(
            py::make_tuple(np.attr("ones")(hi - lo), py::make_tuple(block_codes, rows)),
            py::arg("shape") = py::make_tuple(n_groups, hi - lo));
        sums.attr("__iadd__")(one_hot.attr("__matmul__")(values));
        if (has_missing)
            present.attr("__iadd__")(one_hot.attr("__matmul__")(np.attr("logical_not")(missing)));
        else
            present.attr("__iadd__")(
                np.attr("bincount")(block_codes, py::arg("minlength") = n_groups).attr("reshape")(-1, 1));

        all.add(block_moments(values, static_cast<double>((hi - lo) * n_spots) - n_missing, missing, has_missing));
    }

    CnvProfile profile;
    py::object means = np.attr("full")(shape, np.attr("nan"));
    np.attr("divide")(sums, present, py::arg("out") = means, py::arg("where") = present.attr("__gt__")(0));
    profile.means = means;
    profile.sizes = np.attr("bincount")(code_array, py::arg("minlength") = n_groups);
    // The sum of squares is never below 0; an infinite value makes it NaN, and the
    // deviation stays NaN (as np.nanstd gives) instead of passing for 0.
    profile.sd = all.count > 0 ? std::sqrt(all.m2 / all.count) : std::nan("");
    return profile;
}

double cnv_altered_share(py::handle x, py::handle rows, py::ssize_t start, py::ssize_t end, double sign,
                         double threshold) {
    py::object np = py::module_::import("numpy");
    py::object dtype = working_dtype(x);
    const py::ssize_t n_rows = static_cast<py::ssize_t>(py::len(rows));
    if (n_rows == 0) return std::nan("");
    py::object spots = py::slice(start, end + 1, 1);
    const py::ssize_t step = rows_per_block(end - start + 1);
    double altered = 0;
    for (py::ssize_t lo = 0; lo < n_rows; lo += step) {
        py::object part = rows[py::slice(lo, std::min(n_rows, lo + step), 1)];
        py::object values =
            np.attr("array")(cnv_dense(x, py::make_tuple(part, spots), dtype), py::arg("dtype") = dtype);
        py::object missing = np.attr("isnan")(values);
        np.attr("copyto")(values, 0, py::arg("where") = missing);
        py::object counts = np.attr("logical_not")(missing).attr("sum")(py::arg("axis") = 1);
        py::object totals = values.attr("sum")(py::arg("axis") = 1, py::arg("dtype") = np.attr("float64"));
        // mean * sign >= threshold and > 0, for the cells that have a value in the run.
        py::object signed_totals = totals.attr("__mul__")(sign);
        py::object beyond = np.attr("logical_and")(
            np.attr("greater_equal")(signed_totals, counts.attr("__mul__")(threshold)), signed_totals.attr("__gt__")(0));
        altered += as_double(np.attr("logical_and")(beyond, counts.attr("__gt__")(0)).attr("sum")());
    }
    return altered / static_cast<double>(n_rows);
}

}  // namespace tulvek::pl
