// Welch's t-test over whole tables with missing values.
//
// SciPy's ttest_ind with nan_policy="omit" falls back to one test per slice as soon
// as one NaN is present: 20 000 genes x 12 samples take ~0.1 s without NaN and
// half a minute or more with 1 % NaN. The same test from NaN-skipping means,
// variances and counts through ttest_ind_from_stats is one vectorised call and
// agrees with the per-slice results to rounding (~1e-15).
#include "common.hpp"

namespace tulvek::common {

namespace {

struct Summary {
    py::object mean, std, count;
};

// Mean, sample standard deviation (n - 1) and count of the non-missing values along
// `axis`, as numpy's nanmean/nanstd compute them but without their warnings: a slice
// with no value or one value simply gets NaN, which is the answer there. An infinity
// makes its slice's deviation inf - inf = NaN, as in the per-slice test.
Summary summarise(const py::module_& np, const py::object& values, int axis) {
    py::object observed = ~np.attr("isnan")(values);
    py::object count = observed.attr("sum")(py::arg("axis") = axis);
    py::object mean = np.attr("where")(observed, values, 0.0).attr("sum")(py::arg("axis") = axis) / count;
    py::object deviation = np.attr("where")(observed, values - np.attr("expand_dims")(mean, axis), 0.0);
    py::object variance = (deviation * deviation).attr("sum")(py::arg("axis") = axis) / (count - py::int_(1));
    return {mean, np.attr("sqrt")(variance), count};
}

}  // namespace

py::object welch_ttest(py::handle first, py::handle second, int axis) {
    py::module_ np = py::module_::import("numpy");
    py::module_ stats = py::module_::import("scipy.stats");
    py::object a = np.attr("asarray")(first, py::arg("dtype") = "float64");
    py::object b = np.attr("asarray")(second, py::arg("dtype") = "float64");
    const bool missing = truthy(np.attr("isnan")(a).attr("any")()) || truthy(np.attr("isnan")(b).attr("any")());
    if (!missing)  // SciPy's own vectorised path: exactly its result
        return stats.attr("ttest_ind")(a, b, py::arg("axis") = axis, py::arg("equal_var") = false,
                                       py::arg("nan_policy") = "omit", py::arg("alternative") = "two-sided",
                                       py::arg("trim") = 0);

    // 0/0 and x/0 on too-small slices are the NaN answers, not warnings.
    ContextScope quiet(np.attr("errstate")(py::arg("all") = "ignore"));
    const Summary x = summarise(np, a, axis);
    const Summary y = summarise(np, b, axis);
    py::object result = stats.attr("ttest_ind_from_stats")(x.mean, x.std, x.count, y.mean, y.std, y.count,
                                                           py::arg("equal_var") = false,
                                                           py::arg("alternative") = "two-sided");
    quiet.close();
    return result;
}

WelchGroupCheck welch_group_check(py::handle table) {
    py::object table_object = py::reinterpret_borrow<py::object>(table);
    py::object count = table_object.attr("count")(py::arg("axis") = 1);
    py::object spread = table_object.attr("std")(py::arg("axis") = 1);
    return {count.attr("gt")(1).attr("to_numpy")(py::arg("dtype") = "bool"),
            spread.attr("ge")(kWelchMinStd).attr("to_numpy")(py::arg("dtype") = "bool")};
}

}  // namespace tulvek::common
