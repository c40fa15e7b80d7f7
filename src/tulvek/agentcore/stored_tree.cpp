// The agent's tree shortcut: the text tree of the whole data matrix, or of the stored
// result groups of one analysis domain. The tree text itself is datakit's.
#include <utility>
#include <vector>

#include "agentcore.hpp"
#include "common.hpp"

namespace tulvek::agentcore {

namespace cm = tulvek::common;

namespace {

constexpr const char* kWholeMatrix = "not_specified";

// Tree target -> the uns groups shown for it, in order.
const std::vector<std::pair<const char*, std::vector<const char*>>>& domain_groups() {
    static const std::vector<std::pair<const char*, std::vector<const char*>>> groups = {
        {"deg", {"DEG", "DEG_vs_ref"}},
        {"go", {"GSA_up", "GSA_vs_ref_up"}},
        {"gsea", {"GSEA"}},
        {"cci", {"CCI", "CCI_sample"}},
    };
    return groups;
}

py::object tree_text(py::handle value) {
    return py::module_::import("tulvek.datakit").attr("show_tree")(value);
}

// A router answer may leave the entry out (the schema does not require it): that asks
// for no particular group.
py::object tree_target(const py::object& spec) {
    try {
        return spec[py::str("tree_target")];
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_KeyError)) throw;
        return py::str(kWholeMatrix);
    }
}

py::object show_tree_partial(const cm::Args& a) {
    py::object self = a["self"];
    py::object target = tree_target(a["spec"]);
    py::object adata = self.attr("adata");
    if (target.equal(py::str(kWholeMatrix))) {
        cm::print(tree_text(adata));
        return py::none();
    }
    for (const auto& [name, groups] : domain_groups()) {
        if (!target.equal(py::str(name))) continue;
        py::object uns = adata.attr("uns");
        for (const char* group : groups) {
            if (!uns.contains(group)) continue;
            cm::print(py::str(group) + py::str(":"));
            cm::print(tree_text(uns[py::str(group)]));
        }
        break;
    }
    return py::none();
}

}  // namespace

void stored_tree_methods(MethodList& out) {
    out.push_back({"show_tree_partial", {cm::arg("self"), cm::arg("spec")}, show_tree_partial,
                   "Print the text tree the router asked for.\n\n"
                   "``spec[\"tree_target\"]``: \"not_specified\" (or no entry) prints the whole "
                   "data matrix;\n\"deg\", \"go\", \"gsea\" and \"cci\" print the stored result "
                   "groups of that domain\nthat the data matrix holds, each after its key; any "
                   "other value prints nothing.\n"});
}

}  // namespace tulvek::agentcore
