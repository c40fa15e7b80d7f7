// The outline of one violin: a Gaussian kernel density of one group's values,
// computed from binned data so that its cost does not grow with the cell count
// beyond one pass over the values.
//
// Method. The density is wanted on kGridSize points from the minimum to the
// maximum (no cut), with the bandwidth h of scipy's gaussian_kde on the full data
// (Scott's rule by default). The values are spread over a finer grid of nodes with
// spacing d <= h / kNodesPerBandwidth that contains every drawn point (linear
// binning: a value between two nodes gives each a share by its distance), and the
// node weights are convolved with the kernel by FFT. Linear binning replaces the
// kernel, over each gap between nodes, by its chord; the chord error is at most
// d^2/8 * max|K''|, and |K_h''| <= 1.62/h^2 * K_{h*sqrt(2)}, whose estimate never
// exceeds the density's peak. So the binned density differs from the exact one by at
// most 0.21 (d/h)^2 of the peak, to leading order in d/h: with d <= h/20, about
// 5e-4 of the peak, well under a pixel of a violin's half-width (0.06 px at 60 px).
// FFT rounding adds ~1e-16 of the kernel's height.
#include <algorithm>
#include <cmath>

#include "common.hpp"
#include "pl.hpp"

namespace tulvek::pl {

namespace {

constexpr double kNodesPerBandwidth = 20.0;
constexpr double kSqrtTwoPi = 2.5066282746310002;
// Beyond this many nodes (a range of more than ~50 000 bandwidths) the exact
// density is cheaper than the grid.
constexpr double kMaxNodes = 1 << 20;

// scipy's gaussian_kde factor for `bw` and `n` values: its two rules and a plain
// number are read here without building the estimator over every value; any other
// form (a callable, an unknown name) goes to gaussian_kde, which also raises its
// own error for a bad one.
double bandwidth_factor(const py::object& values, py::handle bw, double n) {
    py::module_ np = py::module_::import("numpy");
    if (bw.is_none() || (PyUnicode_Check(bw.ptr()) && py::str(bw).equal(py::str("scott"))))
        return std::pow(n, -0.2);
    if (PyUnicode_Check(bw.ptr()) && py::str(bw).equal(py::str("silverman")))
        return std::pow(n * 0.75, -0.2);
    if (!PyUnicode_Check(bw.ptr()) && tulvek::common::truthy(np.attr("isscalar")(bw)))
        return as_double(bw);
    py::object kde = py::module_::import("scipy.stats").attr("gaussian_kde")(values, py::arg("bw_method") = bw);
    return as_double(kde.attr("factor"));
}

}  // namespace

ViolinDensity violin_density(const py::object& values, py::handle bw) {
    py::module_ np = py::module_::import("numpy");
    const auto n = static_cast<double>(py::len(values));
    ViolinDensity out;
    if (n < 2) return out;  // nothing to smooth: drawn as a line
    const double factor = bandwidth_factor(values, bw, n);
    const double h = factor * as_double(np.attr("std")(values, py::arg("ddof") = 1));
    // No spread (or a bandwidth of zero or below): gaussian_kde cannot be built or
    // evaluated there, and seaborn draws a line.
    if (!(h > 0) || !std::isfinite(h)) return out;

    const double lo = as_double(values.attr("min")());
    const double hi = as_double(values.attr("max")());
    out.support = np.attr("linspace")(lo, hi, kGridSize);
    const double steps = static_cast<double>(kGridSize - 1);
    const double per_point = std::max(1.0, std::ceil(kNodesPerBandwidth * (hi - lo) / (steps * h)));
    const double nodes = steps * per_point + 1;
    if (nodes > kMaxNodes) {
        py::object kde = py::module_::import("scipy.stats").attr("gaussian_kde")(values, py::arg("bw_method") = factor);
        out.density = kde(out.support);
        return out;
    }

    // Linear binning onto nodes lo + i*d, i = 0 .. nodes-1; the drawn points are
    // every `per_point`-th node.
    const double d = (hi - lo) / (steps * per_point);
    const auto last = static_cast<py::ssize_t>(nodes) - 1;
    py::object position = (values - py::float_(lo)) / py::float_(d);
    py::object left = np.attr("minimum")(np.attr("floor")(position), last - 1).attr("astype")("int64");
    py::object share = position - left;
    py::object weights = np.attr("bincount")(left, py::arg("weights") = py::float_(1.0) - share,
                                             py::arg("minlength") = last + 1) +
                         np.attr("bincount")(left + py::int_(1), py::arg("weights") = share,
                                             py::arg("minlength") = last + 1);

    // The kernel at every node offset the grid can hold, so nothing is cut off.
    py::object offsets = np.attr("arange")(-last, last + 1) * py::float_(d / h);
    py::object kernel = np.attr("exp")(offsets * offsets * py::float_(-0.5)) /
                        py::float_(h * kSqrtTwoPi * n);
    py::object smoothed = py::module_::import("scipy.signal").attr("fftconvolve")(weights, kernel,
                                                                                  py::arg("mode") = "same");
    py::object drawn = smoothed[py::slice(py::none(), py::none(), py::int_(static_cast<py::ssize_t>(per_point)))];
    out.density = np.attr("maximum")(drawn, 0.0);  // FFT rounding can dip below zero
    return out;
}

}  // namespace tulvek::pl
