// Samples without a group in the group tests. The test's one-versus-rest mode counts
// every sample outside the tested group among the "others", and a missing label is
// outside every group: such a sample was pooled into the reference side of each
// comparison. The tools leave these samples out before testing and name them once.
#include <string>

#include "common.hpp"
#include "signif_tools.hpp"

namespace tulvek::plotkit {

LabelledSamples samples_with_group(const py::object& groups) {
    py::object missing = py::module_::import("pandas").attr("isna")(groups).attr("to_numpy")(py::arg("dtype") = "bool");
    LabelledSamples out;
    out.keep = missing.attr("__invert__")();
    if (!common::truthy(missing.attr("any")())) return out;
    py::list names = groups.attr("index")[missing].attr("tolist")();
    out.warning = "Samples without a group are left out of the tests: " + text_of(names);
    return out;
}

}  // namespace tulvek::plotkit
