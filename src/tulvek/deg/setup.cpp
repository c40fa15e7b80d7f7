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

    // A missing or broken adjustText only turns the flag off; an interrupt during the
    // import still stops the load.
    m.attr("ADJUST_TEXT") = true;
    try {
        m.attr("adjust_text") = cm::import_attr("adjustText", "adjust_text");
    } catch (py::error_already_set& error) {
        if (!cm::is_ordinary(error)) throw;
        m.attr("ADJUST_TEXT") = false;
    }
}

}  // namespace tulvek::deg
