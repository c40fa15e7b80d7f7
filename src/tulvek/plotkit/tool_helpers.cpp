// Small idioms of the significance tools: late-bound module names, text forms,
// the tools' failure dict and pair unpacking.
#include <string>
#include <utility>

#include "common.hpp"
#include "signif_tools.hpp"

namespace tulvek::plotkit {

namespace cm = tulvek::common;

// Any falsy value, not just None, is replaced by a default instance; the class is looked up and
// called only in that case.
py::object config_or_default(const py::object& value, const char* cls) {
    return cm::truthy(value) ? value : module_attr(cls)();
}

std::string text_of(py::handle value) { return cm::shown_text(value); }

// Membership is tested by Python equality on a list, so unhashable values work and the first of
// equal values stays in its place: 2, 1, 2.0 gives [2, 1]. The cost grows with the square of the
// distinct count.
py::list distinct_values(const py::handle& values) {
    py::list out;
    for (py::handle value : values)
        if (!out.contains(value)) out.append(value);
    return out;
}

py::dict failure_with_warning(const std::string& message) {
    py::dict result;
    result["error"] = true;
    result["error_message"] = message;
    py::list warnings;
    warnings.append(message);
    result["warnings"] = warnings;
    return result;
}

// The result stays a Python object because comparing a pandas column yields one value per row,
// which has no single truth value.
py::object rich_compare(py::handle left, py::handle right, int op) {
    PyObject* result = PyObject_RichCompare(left.ptr(), right.ptr(), op);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

py::object box_selection_policy(const py::object& select_cfg, const py::object& target_genes,
                                const char* keyword_match) {
    py::object cls = module_attr("FeatureSelectConfig");
    if (select_cfg.is_none())
        return cls(py::arg("max_n_items_to_plot") = 8, py::arg("items_to_plot") = py::tuple(),
                   py::arg("target_keywords") = py::list(target_genes), py::arg("keyword_match") = keyword_match);
    // Genes stand in as keywords only when the config names neither items nor keywords. A new
    // config is built, so the caller's stays unchanged, and its own keyword_match outranks the
    // argument.
    if (!cm::truthy(select_cfg.attr("items_to_plot")) && !cm::truthy(select_cfg.attr("target_keywords")) &&
        !target_genes.is_none() && py::len(target_genes) > 0)
        return cls(py::arg("max_n_items_to_plot") = select_cfg.attr("max_n_items_to_plot"),
                   py::arg("items_to_plot") = select_cfg.attr("items_to_plot"),
                   py::arg("target_keywords") = py::list(target_genes),
                   py::arg("keyword_match") = select_cfg.attr("keyword_match"));
    return select_cfg;
}

}  // namespace tulvek::plotkit
