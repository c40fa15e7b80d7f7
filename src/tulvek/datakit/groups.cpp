// Sample-to-group maps: each sample's condition, read from per-cell columns (the
// first cell that has one; see common's first_present_conditions).
#include <string>

#include "common.hpp"
#include "datakit.hpp"

namespace tulvek::datakit {

namespace cm = tulvek::common;

namespace {

// Reduces the samples to sorted integer codes, lets first_present_conditions pick one condition
// per code, and pairs the picks with the sample labels by position. The dict is filled in level
// order, which makes its iteration order the sorted sample order. Cells with a missing sample
// label share one level, so they add a single NaN key.
py::object sample_to_group_dict(const cm::Args& a) {
    py::module_ np = py::module_::import("numpy");
    SortedCodes samples = sorted_codes(a["samples"]);
    py::object codes = samples.codes();
    // The object dtype keeps each condition as its own Python value; numpy's default would turn a
    // mix such as 1 and "a" into text.
    py::object conditions = np.attr("asarray")(a["conditions"], py::arg("dtype") = "object");
    const auto n_samples = py::len(codes);
    const auto n_conditions = py::len(conditions);
    // Cells and conditions are matched purely by position, so unequal lengths have to be refused
    // before the two arrays are used together.
    if (n_samples != n_conditions)
        throw py::value_error("samples and conditions must have the same length (got " +
                              std::to_string(n_samples) + " and " +
                              std::to_string(n_conditions) + ")");
    // Codes follow the sorted sample order: the n-th condition is the n-th sample's.
    py::list firsts = cm::first_present_conditions(codes, conditions, samples.levels);
    py::dict result;
    // Each level is distinct, so no assignment here overwrites an earlier one.
    for (std::size_t i = 0; i < py::len(samples.levels); ++i)
        result[samples.levels[i]] = firsts[i];
    return std::move(result);
}

}  // namespace

void init_groups(py::module_& m) {
    using cm::arg;
    // This docstring is the fuller description of the mapping; the second function registered
    // below only refers to it.
    cm::def(m, "get_sample_to_group_dict", {arg("samples"), arg("conditions")}, sample_to_group_dict,
            "Map each distinct sample to the condition of its first cell that has one.\n\n"
            "Cells with a missing condition (NaN, None) are skipped; a sample whose cells all\n"
            "lack one maps to its first cell's value.\n\n"
            "Parameters\n----------\n"
            "samples : sequence\n    Sample label of every cell.\n"
            "conditions : sequence\n    Condition of every cell, aligned with ``samples``.\n\n"
            "Returns\n-------\ndict\n    Samples in sorted order mapped to their condition.\n\n"
            "Warns\n-----\nUserWarning\n    Naming the samples whose cells hold more than one condition.\n\n"
            "Raises\n------\nValueError\n    If the two sequences differ in length.\n"
            "TypeError\n    If the sample labels cannot be ordered against each other.");
    cm::def(m, "get_sample_to_group_map", {arg("samples"), arg("conditions")},
            [](const cm::Args& a) -> py::object {
                // Fetches the other function by its Python name when called and hands over both
                // arguments by position, so the name and the argument order must stay in step with
                // the registration above.
                return module_attr("get_sample_to_group_dict")(a["samples"], a["conditions"]);
            },
            "Same as :func:`get_sample_to_group_dict` of this module.\n\n"
            "Parameters\n----------\n"
            "samples : sequence\n    Sample label of every cell.\n"
            "conditions : sequence\n    Condition of every cell.\n\n"
            "Returns\n-------\ndict\n    Sample to condition, samples in sorted order.");
}

}  // namespace tulvek::datakit
