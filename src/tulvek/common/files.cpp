// Writing a file without ever leaving a damaged one: the new content goes to a
// temporary file next to the target and replaces it only once it is complete.
#include <cerrno>

#include "common.hpp"

namespace tulvek::common {

namespace {

[[noreturn]] void raise_permission_denied(py::handle path) {
    py::object os = py::module_::import("os");
    py::object error = py::reinterpret_borrow<py::object>(PyExc_PermissionError)(
        EACCES, os.attr("strerror")(EACCES), path);
    PyErr_SetObject(PyExc_PermissionError, error.ptr());
    throw py::error_already_set();
}

}  // namespace

void write_replacing(py::handle path, const std::function<void(const py::str& temporary)>& write) {
    py::object os = py::module_::import("os");
    py::object os_path = os.attr("path");
    // The file a symbolic link names is the one replaced; the link stays.
    py::str target = os_path.attr("realpath")(os.attr("fsdecode")(path));
    const bool exists = truthy(os_path.attr("exists")(target));
    if (exists && !truthy(os.attr("access")(target, os.attr("W_OK")))) raise_permission_denied(path);
    // A device or pipe cannot be replaced by a file (and must not be): it is written itself.
    if (exists && !truthy(os_path.attr("isfile")(target))) {
        write(target);
        return;
    }

    // Same folder, so that the final rename never crosses file systems.
    py::str temporary = os_path.attr("join")(
        os_path.attr("dirname")(target),
        py::str(".{}.{}.tmp").format(os_path.attr("basename")(target),
                                     import_attr("secrets", "token_hex")(8)));
    try {
        write(temporary);
        if (exists) import_attr("shutil", "copymode")(target, temporary);
        os.attr("replace")(temporary, target);
    } catch (...) {
        cleanup_noexcept([&] {
            if (truthy(os_path.attr("lexists")(temporary))) os.attr("remove")(temporary);
        });
        throw;
    }
}

}  // namespace tulvek::common
