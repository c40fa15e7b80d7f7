// Lookup of the module's embedded prompts, schemas and other data files.
#include <string>

#include "common.hpp"
#include "resources.hpp"

namespace tulvek::common {

std::string_view resource(std::string_view path) {
    for (std::size_t i = 0; i < kResourceCount; ++i) {
        if (path == kResources[i].path) return {kResources[i].data, kResources[i].size};
    }
    throw py::key_error("no embedded resource " + std::string(path));
}

py::str resource_text(std::string_view path) {
    const std::string_view bytes = resource(path);
    return py::str(bytes.data(), bytes.size());
}

py::object resource_json(std::string_view path) { return json_loads(resource_text(path)); }

}  // namespace tulvek::common
