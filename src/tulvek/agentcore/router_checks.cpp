// Yes/no questions about a router answer: did it name any analysis target, and did
// it ask to show or explain anything of a result. A value counts as not given when
// it equals None, "", "none" or False (so 0 too); anything else is given.
#include <iterator>

#include "agentcore.hpp"
#include "common.hpp"

namespace tulvek::agentcore {

namespace cm = tulvek::common;

namespace {

// The order matters: the first given value decides the answer, and later fields are then not read.
constexpr const char* kTargetFields[] = {"plot_type_to_draw", "reference_plot_type",
                                         "target_analysis", "target_celltype", "selected_tool"};
constexpr const char* kOutputFlags[] = {"plot", "table_summary", "explain_data", "args", "code"};

// The comparison is exact, so "None" with a capital or " none" with a space counts as given. So
// does an empty list or dict, which equals none of the four blanks.
bool not_given(py::handle value) {
    // Equality, not identity, and in this order: 0 equals False and so is not given.
    for (py::object blank : {py::object(py::none()), py::object(py::str("")),
                             py::object(py::str("none")), py::object(py::bool_(false))}) {
        if (value.equal(blank)) return true;
    }
    return false;
}

// Returns the value rather than a yes or no, and the two checks below then test its truth. The
// difference shows with {"plot_type_to_draw": [], "selected_tool": "umap"}: the empty list is
// given, is returned first, and makes the answer False.
py::object check_any_valid(py::handle d, py::handle keys, py::handle default_value) {
    for (auto key : keys) {
        // Keys are tried in the caller's order, not in the order of `d`.
        if (!cm::has_key(d, key, "d")) continue;
        if (not_given(d[key])) continue;
        return d[key];
    }
    // Reached when nothing was given or `keys` is empty. The handle owns no reference, so
    // borrowing takes a new one for the returned object.
    return py::reinterpret_borrow<py::object>(default_value);
}

// `end` is one past the last name, as `std::end` gives it, which lets one helper serve arrays of
// different lengths.
py::list key_list(const char* const* begin, const char* const* end) {
    py::list keys;
    for (auto it = begin; it != end; ++it) keys.append(*it);
    return keys;
}

// The None default is what turns "nothing given" into False. {"target_celltype": "none",
// "selected_tool": "umap"} gives True, because "none" is skipped.
py::object check_router_res_validity(const cm::Args& a) {
    py::list keys = key_list(std::begin(kTargetFields), std::end(kTargetFields));
    return py::bool_(cm::truthy(check_any_valid(a["router_res"], keys, py::none())));
}

// A flag set to False is skipped rather than deciding: {"plot": False, "code": True} goes on to
// `code` and gives True.
py::object check_router_res_flags(const cm::Args& a) {
    py::object flags = a["router_res"]["flags"];
    py::list keys = key_list(std::begin(kOutputFlags), std::end(kOutputFlags));
    return py::bool_(cm::truthy(check_any_valid(flags, keys, py::none())));
}

}  // namespace

void init_router_checks(py::module_& m) {
    // The two methods call the C++ function directly, so replacing this module entry from Python
    // does not change their answers.
    cm::def(m, "_check_any_valid", {cm::arg("d"), cm::arg("keys"), cm::arg("default", py::none())},
            [](const cm::Args& a) { return check_any_valid(a["d"], a["keys"], a["default"]); },
            "The value of the first of ``keys`` that ``d`` holds with a given value.\n\n"
            "A value equal to None, \"\", \"none\" or False (0 included) counts as not given;\n"
            "missing keys are skipped. Returns the stored object itself, or ``default``.");
}

void router_check_methods(MethodList& out) {
    using cm::arg;
    using cm::Check;
    out.push_back({"check_router_res_validity",
                   {arg("self"), arg("router_res", Check::Dict, "dict")},
                   check_router_res_validity,
                   "True when the router named an analysis target.\n\n"
                   "Looks at plot_type_to_draw, reference_plot_type, target_analysis,\n"
                   "target_celltype and selected_tool; the first given value decides."});
    out.push_back({"check_router_res_flags",
                   {arg("self"), arg("router_res", Check::Dict, "dict")},
                   check_router_res_flags,
                   "True when the router asked to show or explain something of a result.\n\n"
                   "Looks at the flags plot, table_summary, explain_data, args and code; the\n"
                   "first given value decides. A result without ``flags`` raises KeyError."});
}

}  // namespace tulvek::agentcore
