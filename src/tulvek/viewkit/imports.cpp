// Module-level names bound when viewkit loads. The display functions look these
// up on the module each time they run; a missing library makes loading fail.
#include "common.hpp"
#include "viewkit.hpp"

namespace tulvek::viewkit {

namespace cm = tulvek::common;

void init_imports(py::module_& m) {
    cm::bind_module(m, "base64", "base64");
    cm::bind_module(m, "binascii", "binascii");
    cm::bind_module(m, "html", "_html");
    cm::bind_module(m, "uuid", "uuid");
    cm::bind_module(m, "io", "io");
    cm::bind_module(m, "json", "json");
    cm::bind_module(m, "pandas", "pd");
    cm::bind_module(m, "PIL.Image", "PILImage");
    cm::bind_from(m, "dataclasses", {"is_dataclass", "asdict", "fields"});
    cm::bind_from(m, "IPython.display", {"display", "HTML", "Image", "Markdown"});
}

}  // namespace tulvek::viewkit
