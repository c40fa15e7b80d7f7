// Scratch folders of the unpackers. An archive is extracted into a folder of the
// call's own, from which its entry is moved into the working folder; that folder is
// removed on every way out, success or failure. Whatever already carries the scratch
// name (the user's own folder, a file, a link to a folder elsewhere) is the user's: it
// is never written into, emptied or removed.
#include "common.hpp"
#include "intake.hpp"

namespace tulvek::intake {

namespace cm = tulvek::common;

namespace {

// The missing folders of `folder`'s absolute path, outermost first (none when it
// exists).
py::list missing_folders(const py::object& path, py::handle folder) {
    py::list missing;
    py::object current = path.attr("abspath")(folder);
    while (!cm::truthy(path.attr("lexists")(current))) {
        missing.insert(0, current);
        py::object parent = path.attr("dirname")(current);
        if (parent.equal(current)) break;
        current = parent;
    }
    return missing;
}

}  // namespace

void with_scratch_folder(py::handle folder, const std::function<void(const py::object&)>& body) {
    py::object os = py::module_::import("os");
    py::object path = os.attr("path");
    py::list missing = missing_folders(path, folder);
    // mkdir, not makedirs: a folder that appears meanwhile is someone else's, and the
    // outermost folder made is the one to remove.
    py::object removed;
    if (missing.empty()) {
        // Beside the name, not inside it: a link would lead inside to another file
        // system (and the move out would be a copy), and a file has no inside.
        py::object taken = path.attr("abspath")(folder);
        removed = cm::import_attr("tempfile", "mkdtemp")(
            py::arg("prefix") = py::str("{}_").format(path.attr("basename")(taken)),
            py::arg("dir") = path.attr("dirname")(taken));
    } else {
        removed = missing[0];
        os.attr("mkdir")(removed);
    }
    cm::try_finally(
        [&] {
            for (std::size_t i = 1; i < missing.size(); ++i) os.attr("mkdir")(missing[i]);
            body(missing.empty() ? removed : py::object(missing[missing.size() - 1]));
        },
        [&] { cm::import_attr("shutil", "rmtree")(removed); });
}

}  // namespace tulvek::intake
