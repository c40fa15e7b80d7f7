// What loading tulvek.deg does: bind the required libraries and record whether
// adjustText is importable (volcano labels are repelled only when it is).
#include "common.hpp"
#include "deg.hpp"

namespace tulvek::deg {

namespace cm = tulvek::common;

void init_setup(py::module_& m) {
    cm::bind_module(m, "pandas", "pd");
    cm::bind_module(m, "numpy", "np");
    cm::bind_module(m, "statsmodels.api", "sm");
    cm::bind_from(m, "statsmodels.stats.multitest", {"multipletests"});
    cm::bind_from(m, "scipy", {"stats"});
    cm::bind_module(m, "matplotlib.pyplot", "plt");

    // A missing or broken adjustText, whatever the failure, only turns the flag off.
    m.attr("ADJUST_TEXT") = true;
    try {
        m.attr("adjust_text") = cm::import_attr("adjustText", "adjust_text");
    } catch (py::error_already_set&) {
        m.attr("ADJUST_TEXT") = false;
    }
}

}  // namespace tulvek::deg
