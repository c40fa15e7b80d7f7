// The library names the display functions use, bound at module level when viewkit
// loads. The functions look them up each time they run, so a later binding wins.
#include "common.hpp"
#include "viewkit.hpp"

namespace tulvek::viewkit {

namespace cm = tulvek::common;

void init_names(py::module_& m) {
    for (const char* module : {"base64", "binascii", "uuid", "io", "json"})
        cm::bind_module(m, module, module);
    cm::bind_module(m, "html", "_html");
    cm::bind_module(m, "pandas", "pd");
    m.attr("PILImage") = cm::import_attr("PIL.Image");
    cm::bind_from(m, "dataclasses", {"is_dataclass", "asdict", "fields"});
    cm::bind_from(m, "IPython.display", {"display", "HTML", "Image", "Markdown"});
}

}  // namespace tulvek::viewkit
