// Classifier scores of predicted against true labels, from elementwise comparisons.
#include <limits>
#include <string>

#include "common.hpp"
#include "datakit.hpp"

namespace tulvek::datakit {

namespace cm = tulvek::common;

namespace {

// Lists and tuples become arrays; arrays and Series keep their own comparison rules.
py::object as_labels(const py::object& labels) {
    if (cm::has_attr(labels, "dtype")) return labels;
    return py::module_::import("numpy").attr("asarray")(labels, py::arg("dtype") = "object");
}

py::object evaluate_performance(const cm::Args& a) {
    py::module_ np = py::module_::import("numpy");
    py::object y = as_labels(a["y"]);
    py::object y_pred = as_labels(a["y_pred"]);
    auto count = [&](const py::object& mask) { return np.attr("int64")(np.attr("sum")(mask)); };
    auto rounded = [&](const py::object& value) { return np.attr("round")(value, 3); };

    py::dict result;
    // numpy integers divide to NaN (with numpy's warning) where Python's would raise.
    result["Accuracy"] = rounded(count(binary_op("eq", y, y_pred)) / np.attr("int64")(py::len(y)));
    result["F1"] = 0;
    py::object weighted = np.attr("float64")(0.0);
    py::object total = np.attr("int64")(0);
    for (py::handle label : a["labels"]) {
        // Python text, so any class label (a lone surrogate too) names its entries exactly.
        const py::str name(label);
        py::object actual = binary_op("eq", y, label);
        py::object predicted = binary_op("eq", y_pred, label);
        py::object true_positive = count(actual & predicted);
        py::object size = count(actual);
        py::object false_positive = count(predicted & ~actual);
        py::object precision = true_positive / count(predicted);
        py::object recall = true_positive / size;
        py::object fpr = false_positive / count(~actual);
        py::object f1 = py::int_(2) * precision * recall / (precision + recall);
        // No true positive: F1 is 0 when the class was missed or wrongly called, and
        // undefined only when it is neither in `y` nor in `y_pred`.
        if (py::cast<long long>(true_positive) == 0)
            f1 = np.attr("float64")(py::cast<long long>(size) + py::cast<long long>(false_positive) > 0
                                        ? 0.0
                                        : std::numeric_limits<double>::quiet_NaN());
        result[py::str("F1 (") + name + py::str(")")] = rounded(f1);
        result[py::str("Precision (") + name + py::str(")")] = rounded(precision);
        result[py::str("Recall (") + name + py::str(")")] = rounded(recall);
        result[py::str("FPR (") + name + py::str(")")] = rounded(fpr);
        // A class absent from `y` weighs 0 and stays out of the weighted mean.
        if (py::cast<long long>(size) > 0) weighted = weighted + f1 * size;
        total = total + size;
    }
    result["F1"] = rounded(weighted / total);
    return std::move(result);
}

}  // namespace

void init_metrics(py::module_& m) {
    py::list default_labels;
    default_labels.append("Tumor");
    default_labels.append("Normal");
    cm::def(m, "evaluate_performance",
            {cm::arg("y"), cm::arg("y_pred"), cm::arg("labels", default_labels)}, evaluate_performance,
            "Accuracy and per-class scores of predicted against true labels.\n\n"
            "Parameters\n----------\n"
            "y, y_pred : array-like\n    True and predicted labels, aligned.\n"
            "labels : list\n    Classes to score, in the order of the result.\n\n"
            "Returns\n-------\ndict\n    ``Accuracy``, ``F1`` (weighted by the number of true instances), then\n"
            "    per class ``F1 (c)``, ``Precision (c)``, ``Recall (c)`` and ``FPR (c)``;\n"
            "    rounded to 3 decimals, NaN where a denominator is 0. A class's F1 is 0\n"
            "    when it has no true positive but false positives or negatives; classes\n"
            "    absent from ``y`` do not enter the weighted F1.");
}

}  // namespace tulvek::datakit
