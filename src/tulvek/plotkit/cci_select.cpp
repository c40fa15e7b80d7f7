// Which stored interaction results the dot-plot tool draws: the per-condition store
// (whole, or one condition's table) or the per-sample store relabelled by condition.
// Always deep copies, so the tool may filter and drop tables freely.
#include "common.hpp"
#include "plotkit.hpp"
#include "stored.hpp"

namespace tulvek::plotkit {

namespace cm = tulvek::common;

namespace {

py::str sample_label(py::handle sample, py::handle condition) {
    return py::str(sample) + py::str(" (") + py::str(condition) + py::str(")");
}

py::object per_condition(py::handle uns, py::handle condition) {
    py::object copy = cm::deepcopy(uns.attr("get")(py::str("CCI"), py::none()));
    if (is_dict(copy) && !condition.is_none() && copy.contains(condition)) return copy[condition];
    return copy;
}

// Samples in the order of `lut_sample_to_cond`; a sample the map lacks is left out.
py::object per_sample(py::handle uns, py::handle condition) {
    py::object lut = uns[py::str("lut_sample_to_cond")];
    py::object copy = cm::deepcopy(uns.attr("get")(py::str("CCI_sample"), py::none()));
    if (!is_dict(copy)) return copy;  // None when absent; a single table stays as it is
    py::dict out;
    for (py::handle sample : lut.attr("keys")()) {
        py::object sample_condition = lut[sample];
        if (!condition.is_none() && !sample_condition.equal(condition)) continue;
        py::object table = copy[sample];
        out[sample_label(sample, condition.is_none() ? sample_condition : py::reinterpret_borrow<py::object>(condition))] = table;
    }
    return std::move(out);
}

py::object select_cci_object(const cm::Args& a) {
    py::object uns = a["adata"].attr("uns");
    if (a["aggregation_level"].equal(py::str("condition"))) return per_condition(uns, a["condition"]);
    return per_sample(uns, a["condition"]);
}

}  // namespace

void register_cci_selection(py::module_& m) {
    cm::def(m, "_select_cci_object",
            {cm::arg("adata"), cm::arg("condition", cm::Check::Any, "Optional[str]"),
             cm::arg("aggregation_level", cm::Check::Any, "Optional[str]")},
            select_cci_object,
            "The stored cell-cell interaction results to plot, as a deep copy.\n\n"
            "Parameters\n----------\n"
            "adata : AnnData\n    Reads ``uns['CCI']``, or ``uns['CCI_sample']`` with\n"
            "    ``uns['lut_sample_to_cond']``.\n"
            "condition : str or None\n    A condition label.\n"
            "aggregation_level : str or None\n    \"condition\" uses the per-condition store; any\n"
            "    other value the per-sample store.\n\n"
            "Returns\n-------\nNone, DataFrame or dict\n"
            "    Per condition: the condition's table when ``uns['CCI']`` is a dict holding it,\n"
            "    else the whole store (None when absent). Per sample: a dict\n"
            "    \"<sample> (<condition>)\" -> table for the samples of the map (only those of\n"
            "    ``condition`` when given); the store itself when it is not a dict; None when\n"
            "    absent.\n\n"
            "Raises\n------\nKeyError\n"
            "    Per sample: no ``lut_sample_to_cond``, or the map lists a sample that\n"
            "    ``CCI_sample`` lacks.",
            "Any");
}

}  // namespace tulvek::plotkit
