// Names that sibling modules import from txlog.
#include "common.hpp"
#include "txlog.hpp"

namespace tulvek::txlog {

void init_pending(py::module_& m) { tulvek::common::def_unavailable(m, "transaction_history"); }

}  // namespace tulvek::txlog
