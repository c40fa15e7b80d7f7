// The results subsystem's share of the agent class, and the few services its files share.
#include "agentcore.hpp"
#include "common.hpp"

namespace tulvek::agentcore {

namespace cm = tulvek::common;

void result_methods(MethodList& out) {
    explanation_methods(out);
    result_display_methods(out);
    saved_transaction_methods(out);
    stored_tree_methods(out);
}

void show_html(py::handle html) {
    cm::import_attr("IPython.display", "display")(cm::import_attr("IPython.display", "HTML")(html));
}

}  // namespace tulvek::agentcore
