// The names the tool module imports from pl without calling them. Where the data
// helpers have a function of the same name and purpose, pl's name is that function;
// the others are not implemented, since no tool calls them.
#include <string>

#include "common.hpp"
#include "pl.hpp"

namespace tulvek::pl {

namespace cm = tulvek::common;

namespace {

// Binds `name` to tulvek.datakit's function of that name.
void bind_namesake(py::module_& m, const char* name) {
    m.attr(name) = py::module_::import("tulvek.datakit").attr(name);
}

void def_not_implemented(py::module_& m, const char* name) {
    const std::string message = std::string("tulvek.pl.") + name +
                                " is not implemented: no tool of the package calls it";
    cm::def(m, name, {cm::varargs("args"), cm::varkw("kwargs")},
            [message](const cm::Args&) -> py::object {
                PyErr_SetString(PyExc_NotImplementedError, message.c_str());
                throw py::error_already_set();
            },
            "Not implemented: no tool of the package calls it.");
}

}  // namespace

void init_imported(py::module_& m) {
    for (const char* name : {"get_markers_from_deg", "test_group_diff", "filter_gsa_result"}) bind_namesake(m, name);
    for (const char* name : {"plot_population", "plot_cci_circ_group", "add_to_subset_markers", "plot_sankey",
                             "find_genomic_spots_of_cnv_peaks", "get_amp_regions_for_known_markers", "plot_cnv_stat"})
        def_not_implemented(m, name);
}

}  // namespace tulvek::pl
