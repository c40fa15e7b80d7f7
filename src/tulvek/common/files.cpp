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

// A new, empty file with a short unused name in `folder`, made exclusively (a file or
// link already there is never opened), with the mode a plain open would give. The name
// is short so that any target name the file system takes can be replaced this way.
py::str reserve_temporary(const py::object& os, const py::object& folder) {
    for (int attempt = 0;; ++attempt) {
        py::str name = os.attr("path").attr("join")(
            folder, py::str(".tv{}.tmp").format(import_attr("secrets", "token_hex")(4)));
        try {
            py::object flags = os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL") |
                               os.attr("O_CLOEXEC");
            os.attr("close")(os.attr("open")(name, flags, 0666));
            return name;
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_FileExistsError) || attempt >= 99) throw;
        }
    }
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
    py::str temporary = reserve_temporary(os, os_path.attr("dirname")(target));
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
