// What loading tulvek.datakit does: bind the required packages, then try the
// optional ones. A missing optional package prints one warning line and clears
// its flag; nothing is ever installed.
#include <functional>

#include "common.hpp"
#include "datakit.hpp"

namespace tulvek::datakit {

namespace cm = tulvek::common;

namespace {

// Runs one optional block: sets the flag, runs the imports; an ImportError prints
// the block's message and clears the flag. Any other error fails the load.
void optional_block(py::module_& m, const char* flag, const char* message,
                    const std::function<void()>& imports) {
    if (flag != nullptr) m.attr(flag) = true;
    try {
        imports();
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ImportError)) throw;
        cm::print(message);
        if (flag != nullptr) m.attr(flag) = false;
    }
}

}  // namespace

void init_setup(py::module_& m) {
    cm::bind_module(m, "numpy", "np");
    cm::bind_module(m, "pandas", "pd");
    cm::bind_from(m, "scipy", {"stats", "signal"});
    cm::bind_from(m, "IPython.display", {"display"});
    cm::bind_module(m, "matplotlib.pyplot", "plt");
    cm::bind_module(m, "matplotlib", "mpl");
    cm::bind_from(m, "matplotlib", {"cm", "colormaps"});
    cm::bind_from(m, "matplotlib.pyplot", {"figure"});
    cm::bind_from(m, "matplotlib.patches", {"Rectangle"});
    cm::bind_from(m, "sklearn", {"cluster", "mixture"});
    cm::bind_module(m, "sklearn.linear_model", "lm");
    cm::bind_module(m, "sklearn.metrics", "met");
    cm::bind_from(m, "importlib_resources", {"files"});
    for (const char* name : {"time", "os", "copy", "datetime", "math", "random", "warnings"})
        cm::bind_module(m, name, name);

    optional_block(m, "SCANVPY", "WARNING: scanpy not installed.", [&] {
        cm::bind_module(m, "scanpy", "sc");
        cm::bind_module(m, "anndata", "anndata");
    });
    optional_block(m, "STATANNOT", "WARNING: statannotations not installed or not available. ",
                   [&] { cm::bind_from(m, "statannotations.Annotator", {"Annotator"}); });
    optional_block(m, "SEABORN", "WARNING: seaborn not installed or not available. ",
                   [&] { cm::bind_module(m, "seaborn", "sns"); });
    optional_block(m, nullptr, "WARNING: plotly not installed.",
                   [&] { cm::bind_module(m, "plotly.graph_objects", "go"); });
}

}  // namespace tulvek::datakit
