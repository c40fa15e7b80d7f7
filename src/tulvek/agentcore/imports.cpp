// Loading the agent module loads the data helpers, then the tool module (with pl,
// the loaders, deg and the display module), then the history module.
#include "agentcore.hpp"
#include "common.hpp"

namespace tulvek::agentcore {

namespace cm = tulvek::common;

void init_imports(py::module_& m) {
    for (const char* name : {"traceback", "copy", "os"}) cm::bind_module(m, name, name);
    cm::bind_module(m, "scanpy", "sc");
    cm::bind_module(m, "anndata", "anndata");
    cm::bind_module(m, "pandas", "pd");
    cm::bind_from(m, "tulvek.datakit", {"show_tree"});
    cm::import_attr("tulvek.plotkit");
    cm::bind_from(m, "tulvek.txlog", {"transaction_history"});
}

}  // namespace tulvek::agentcore
