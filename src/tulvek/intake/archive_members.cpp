// Checks on archive members before they are written. Member names come from
// outside, so nothing an archive holds may land outside the extraction folder.
#include "common.hpp"
#include "intake.hpp"

namespace tulvek::intake {

namespace cm = tulvek::common;

namespace {

constexpr long kCopyChunk = 1L << 20;

[[noreturn]] void raise_instance(const py::object& exception) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
    throw py::error_already_set();
}

// tarfile's `data` filter (no device files, links kept inside, no set-id bits) made
// stricter: absolute names and `..` components are refused outright, and so are
// symbolic links, since the entry taken from the archive is moved out of the
// extraction folder and a relative link would then point elsewhere. Regular files
// lose their executable bits: downloaded data is never meant to run.
py::object filter_tar_member(py::object member, py::object dest) {
    py::module_ tarfile = py::module_::import("tarfile");
    py::object name = member.attr("name");
    if (name.attr("startswith")("/").cast<bool>() ||
        cm::truthy(cm::import_attr("os", "path").attr("isabs")(name))) {
        raise_instance(tarfile.attr("AbsolutePathError")(member));
    }
    if (name.attr("split")("/").contains("..")) {
        py::object target = cm::import_attr("os", "path").attr("join")(dest, name);
        raise_instance(tarfile.attr("OutsideDestinationError")(member, target));
    }
    if (cm::truthy(member.attr("issym")())) {
        raise_instance(tarfile.attr("FilterError")(
            py::str("{!r} is a symbolic link; archives may hold only files and folders")
                .format(name)));
    }
    py::object kept = tarfile.attr("data_filter")(member, dest);
    if (!kept.is_none() && cm::truthy(kept.attr("isreg")()) && !kept.attr("mode").is_none()) {
        const long mode = kept.attr("mode").cast<long>() & ~0111L;
        kept = kept.attr("replace")(py::arg("mode") = mode, py::arg("deep") = false);
    }
    return kept;
}

// Writes one member where zipfile's extract() would: under its stored name made
// relative, folders made as needed. A file is written to a temporary file beside its
// target that replaces the target only when complete, so that a damaged member or an
// interrupt never leaves a file of the user's of that name cut short.
void write_member(const py::object& archive, py::handle info, const py::object& folder) {
    py::object os = py::module_::import("os");
    py::object target = os.attr("path").attr("join")(folder, relative_member_name(info.attr("filename")));
    if (cm::truthy(info.attr("is_dir")())) {
        os.attr("makedirs")(target, py::arg("exist_ok") = true);
        return;
    }
    py::object parent = os.attr("path").attr("dirname")(target);
    if (cm::truthy(parent)) os.attr("makedirs")(parent, py::arg("exist_ok") = true);
    cm::write_replacing(target, [&](const py::str& temporary) {
        // Both are their own context managers; closing the output writes what is still
        // buffered, so a full disk fails here, before the replacement.
        py::object source = archive.attr("open")(info);
        cm::ContextScope reading(source);
        py::object output = cm::import_attr("builtins", "open")(temporary, "wb");
        cm::ContextScope writing(output);
        cm::import_attr("shutil", "copyfileobj")(source, output, kCopyChunk);
        writing.close();
        reading.close();
    });
}

}  // namespace

bool path_within(py::handle path, py::handle folder) {
    py::object os_path = cm::import_attr("os", "path");
    py::object real_folder = os_path.attr("realpath")(folder);
    py::list both;
    both.append(os_path.attr("realpath")(path));
    both.append(real_folder);
    return os_path.attr("commonpath")(both).equal(real_folder);
}

py::str relative_member_name(py::handle name) {
    py::list kept;
    for (py::handle part : name.attr("split")("/")) {
        py::str text = py::reinterpret_borrow<py::str>(part);
        if (text.equal(py::str("")) || text.equal(py::str(".")) || text.equal(py::str(".."))) continue;
        kept.append(text);
    }
    return py::str("/").attr("join")(kept);
}

bool refuse_own_name(py::handle archive, py::handle output) {
    py::object path = cm::import_attr("os", "path");
    if (!cm::truthy(path.attr("exists")(archive)) || !cm::truthy(path.attr("exists")(output)) ||
        !cm::truthy(path.attr("samefile")(archive, output))) {
        return false;
    }
    cm::print(py::str("Not unpacked: the output {!r} would replace the archive itself; the "
                      "archive is kept.")
                  .format(output));
    return true;
}

bool refuse_folder_in_the_way(py::handle output) {
    if (!cm::truthy(cm::import_attr("os", "path").attr("isdir")(output))) return false;
    cm::print(py::str("Not unpacked: the output {!r} is a folder in the working folder; the "
                      "archive is kept.")
                  .format(output));
    return true;
}

bool extract_zip_members(const py::object& archive, py::handle file_in, py::handle folder) {
    py::object folder_object = py::reinterpret_borrow<py::object>(folder);
    py::object join = cm::import_attr("os", "path").attr("join");
    py::list members = archive.attr("infolist")();
    // Every member is checked before the first is written.
    for (py::handle info : members) {
        py::object name = info.attr("filename");
        py::object output = join(folder_object, relative_member_name(name));
        // zipfile drops the same components; the resolved check also catches a
        // link already present in the folder that would lead the member out.
        if (!path_within(output, folder_object)) {
            PyErr_Format(PyExc_ValueError, "archive member %R would be written outside %R",
                         name.ptr(), folder_object.ptr());
            throw py::error_already_set();
        }
        if (refuse_own_name(file_in, output)) return false;
    }
    for (py::handle info : members) write_member(archive, info, folder_object);
    return true;
}

py::object tar_member_filter() { return py::cpp_function(&filter_tar_member); }

}  // namespace tulvek::intake
