// Cell-type abbreviation tables. They are data (resources/), parsed afresh on
// every call so that a caller may edit the returned dicts freely.
#include "common.hpp"
#include "datakit.hpp"

namespace tulvek::datakit {

namespace cm = tulvek::common;

void init_abbreviations(py::module_& m) {
    cm::def(m, "get_abbreviations", {},
            [](const cm::Args&) { return cm::resource_json("datakit/resources/abbreviations_by_level.json"); },
            "get_abbreviations()");
    cm::def(m, "get_abbreviations_uni", {},
            [](const cm::Args&) { return cm::resource_json("datakit/resources/abbreviations_unified.json"); },
            "get_abbreviations_uni()");
}

}  // namespace tulvek::datakit
