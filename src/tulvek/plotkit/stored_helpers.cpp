// Small idioms of the stored-result tools: table and dict tests, new lists, and the
// wording of what their filters left out.
#include <algorithm>

#include "common.hpp"
#include "plotkit.hpp"
#include "stored.hpp"

namespace tulvek::plotkit {

namespace cm = tulvek::common;

bool is_table(py::handle value) {
    return py::isinstance(value, py::module_::import("pandas").attr("DataFrame"));
}

bool is_dict(py::handle value) { return PyDict_Check(value.ptr()) != 0; }

py::list new_list(py::handle iterable) {
    PyObject* list = PySequence_List(iterable.ptr());
    if (list == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(list);
}

std::string grouped_reasons(const LeftOut& left_out) {
    std::vector<std::pair<std::string, std::string>> groups;  // (why, quoted names)
    for (const auto& [name, why] : left_out) {
        auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == why; });
        if (group == groups.end()) {
            groups.emplace_back(why, "'" + name + "'");
        } else {
            group->second += ", '" + name + "'";
        }
    }
    std::string text;
    for (const auto& [why, names] : groups) text += (text.empty() ? "for " : "; for ") + names + ": " + why;
    return text;
}

}  // namespace tulvek::plotkit
