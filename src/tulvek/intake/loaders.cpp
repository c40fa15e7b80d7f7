// Dataset loaders. The tool module imports these names when it loads.
#include "common.hpp"
#include "intake.hpp"

namespace tulvek::intake {

void init_loaders(py::module_& m) {
    tulvek::common::def_unavailable(m, "load_brenx_processed_sample_data");
    tulvek::common::def_unavailable(m, "decompress_tar_gz");
}

}  // namespace tulvek::intake
