// Libraries bound when the module loads. gdown and anndata must be present: the
// tool module imports this module, so the package does not load without them.
#include "common.hpp"
#include "intake.hpp"

namespace tulvek::intake {

namespace cm = tulvek::common;

void init_imports(py::module_& m) {
    cm::bind_module(m, "gdown", "gdown");
    cm::bind_module(m, "anndata", "ad");
    cm::bind_module(m, "gzip", "gzip");
    cm::bind_module(m, "tarfile", "tarfile");
    cm::bind_module(m, "zipfile", "zipfile");
    cm::bind_module(m, "os", "os");
    cm::bind_module(m, "shutil", "shutil");
}

}  // namespace tulvek::intake
