// The names the tool module imports from pl without calling them. Where the data
// helpers have a function of the same name and purpose, pl's name is that function;
// the others are not implemented, since no tool calls them.
#include <string>

#include "common.hpp"
#include "pl.hpp"

namespace tulvek::pl {

namespace cm = tulvek::common;

namespace {

// Binds `name` to tulvek.datakit's function of that name. Should datakit not
// provide it (a build where it is still missing), the name forwards to it at call
// time, so that it is the same function once datakit has it.
void bind_namesake(py::module_& m, const char* name) {
    py::module_ source = py::module_::import("tulvek.datakit");
    if (py::hasattr(source, name)) {
        m.attr(name) = source.attr(name);
        return;
    }
    const std::string wanted = name;
    cm::def(m, name, {cm::varargs("args"), cm::varkw("kwargs")},
            [wanted](const cm::Args& a) -> py::object {
                py::module_ datakit = py::module_::import("tulvek.datakit");
                if (!py::hasattr(datakit, wanted.c_str())) {
                    const std::string message = "tulvek.pl." + wanted + " is tulvek.datakit." + wanted +
                                                ", which this build of tulvek.datakit does not provide";
                    PyErr_SetString(PyExc_NotImplementedError, message.c_str());
                    throw py::error_already_set();
                }
                return datakit.attr(wanted.c_str())(*a.varargs(), **a.kwargs());
            },
            "The function of the same name in tulvek.datakit.");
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
