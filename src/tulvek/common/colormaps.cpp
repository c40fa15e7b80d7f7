// The number of colours of a colormap object, checked before anything divides by it.
#include <string>

#include "common.hpp"

namespace tulvek::common {

namespace {

// More entries than any colour table needs; matplotlib would try to allocate them all.
constexpr long long kMostColours = 1LL << 24;

}  // namespace

py::ssize_t colormap_size(py::handle cmap, const char* what) {
    py::object n = cmap.attr("N");
    if (PyBool_Check(n.ptr()) || !PyIndex_Check(n.ptr()))
        throw py::type_error(std::string(what) + ": a colormap's N must be a whole number of colours, got " +
                             std::string(type_name(n)) + " " + std::string(py::repr(n)));
    py::int_ count = py::reinterpret_steal<py::int_>(PyNumber_Index(n.ptr()));
    if (!count) throw py::error_already_set();
    if (count < py::int_(1))
        throw py::value_error(std::string(what) + ": the colormap has no colours (N=" + std::string(py::str(count)) +
                              "); give a colormap name such as 'tab10' or a list of colours");
    if (count > py::int_(kMostColours))
        throw py::value_error(std::string(what) + ": the colormap has N=" + std::string(py::str(count)) +
                              " colours, more than " + std::to_string(kMostColours) + " cannot be drawn");
    return py::cast<py::ssize_t>(count);
}

}  // namespace tulvek::common
