// Unpacking of gzip files, zip archives and gzip-compressed tar archives in the
// working folder. gz, zip and tar.gz fail silently (None); the zip-and-move
// operation says what went wrong. Only ordinary failures (the Exception family) are
// absorbed: an interrupt, a cancelled task or an exit request reaches the caller.
#include <cerrno>
#include <functional>

#include "common.hpp"
#include "intake.hpp"

namespace tulvek::intake {

namespace cm = tulvek::common;

namespace {

constexpr const char* kTarScratch = "extract_tmp";
constexpr const char* kZipScratch = "temp_extract";
constexpr long kChunk = 1L << 20;

py::object os_path() { return cm::import_attr("os", "path"); }

py::str with_prefix(const char* prefix, py::handle value) {
    return py::reinterpret_steal<py::str>(
        PyUnicode_Concat(py::str(prefix).ptr(), py::str(value).ptr()));
}

// Runs `body` with an ExitStack that is closed (last entered first) on every way out.
void with_exit_stack(const std::function<void(const py::object&)>& body) {
    py::object stack = cm::import_attr("contextlib", "ExitStack")();
    cm::try_finally([&] { body(stack); }, [&] { stack.attr("close")(); });
}

py::object open_zip(const py::object& stack, py::handle file_in) {
    return stack.attr("enter_context")(cm::import_attr("zipfile", "ZipFile")(file_in, "r"));
}

[[noreturn]] void raise_value_error(const py::str& message) {
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw py::error_already_set();
}

// A scratch folder holds the extraction until the move; the working folder, where
// the file goes, or one above it is none, and naming one is refused as a mistake.
void refuse_scratch_holding_working_folder(py::handle extract_dir) {
    if (path_within(cm::import_attr("os", "getcwd")(), extract_dir)) {
        raise_value_error(py::str("extract_dir {!r} is or contains the working folder")
                              .format(extract_dir));
    }
}

py::object decompress_gz(const cm::Args& a) {
    return unpack_gz(a["file_in"], a["file_out"], cm::truthy(a["remove_gz"]));
}

py::object decompress_zip(const cm::Args& a) {
    const py::object& file_in = a["file_in"];
    const py::object& extract_dir = a["extract_dir"];
    const bool remove = cm::truthy(a["remove_zip"]);
    return cm::guarded_value([&]() -> py::object {
        bool extracted = false;
        with_exit_stack([&](const py::object& stack) {
            extracted = extract_zip_members(open_zip(stack, file_in), file_in, extract_dir);
            if (!extracted) return;
            if (remove) cm::import_attr("os", "remove")(file_in);
            cm::print(with_prefix("Files extracted to: ", extract_dir));
        });
        return extracted ? extract_dir : py::none();
    }, py::none());
}

py::object decompress_zip_and_move(const cm::Args& a) {
    return unpack_zip_and_move(a["file_in"], a["extract_dir"], cm::truthy(a["remove_zip"]));
}

py::object decompress_tar_gz(const cm::Args& a) {
    return unpack_tar_gz(a["file_in"], cm::truthy(a["remove_org"]));
}

py::object first_listed(py::handle folder) {
    py::list names = cm::import_attr("os", "listdir")(folder);
    if (names.empty()) {
        PyErr_Format(PyExc_IndexError, "%R is empty", folder.ptr());
        throw py::error_already_set();
    }
    return names[0];
}

// The name in the working folder of an archive's single member: the last component
// of its stored name. A folder entry ("d/") or a "." / ".." tail names no file.
py::str single_member_target(const py::object& member) {
    py::str target = member.attr("rsplit")("/", 1).attr("__getitem__")(-1);
    if (target.equal(py::str("")) || target.equal(py::str(".")) || target.equal(py::str(".."))) {
        raise_value_error(py::str("the archive's only member {!r} is not a file").format(member));
    }
    return target;
}

// Moves the extracted `source` to `entry` in the working folder, which holds the
// scratch folder, so the move is a rename. A file of that name is replaced by the
// rename itself, so that an interrupt leaves the old file or the new one, never
// neither; only a folder, which a rename cannot put in a file's place, has that file
// removed first. A folder of that name (or a link to one) is not replaced: the move
// fails.
void move_into_working_folder(const py::str& source, const py::str& entry) {
    py::object os = py::module_::import("os");
    if (cm::truthy(os_path().attr("isdir")(entry))) {
        errno = EEXIST;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, entry.ptr());
        throw py::error_already_set();
    }
    if (cm::truthy(os_path().attr("isdir")(source)) && cm::truthy(os_path().attr("isfile")(entry)))
        os.attr("remove")(entry);
    os.attr("replace")(source, entry);
}

}  // namespace

py::object unpack_gz(py::handle file_in, py::handle file_out, bool remove_gz) {
    return cm::guarded_value([&]() -> py::object {
        if (refuse_own_name(file_in, file_out)) return py::none();
        with_exit_stack([&](const py::object& stack) {
            // The first chunk is read before the output is opened, so a missing input or
            // one that is not gzip fails without creating or truncating the output.
            py::object source =
                stack.attr("enter_context")(cm::import_attr("gzip", "open")(file_in, "rb"));
            py::object first = source.attr("read")(kChunk);
            // An earlier output stays as it was until the new one is complete.
            cm::write_replacing(file_out, [&](const py::str& temporary) {
                with_exit_stack([&](const py::object& inner) {
                    py::object target = inner.attr("enter_context")(
                        cm::import_attr("builtins", "open")(temporary, "wb"));
                    target.attr("write")(first);
                    cm::import_attr("shutil", "copyfileobj")(source, target, kChunk);
                    // Closing writes what is still buffered: a full disk fails here,
                    // while the input still exists.
                    target.attr("close")();
                });
            });
        });
        if (remove_gz) cm::import_attr("os", "remove")(file_in);
        cm::print(with_prefix("File saved to: ", file_out));
        return py::reinterpret_borrow<py::object>(file_out);
    }, py::none());
}

py::object unpack_zip_and_move(py::handle file_in, py::handle extract_dir, bool remove_zip) {
    try {
        refuse_scratch_holding_working_folder(extract_dir);
        py::object moved = py::none();
        with_exit_stack([&](const py::object& stack) {
            py::object archive = open_zip(stack, file_in);
            py::list names = archive.attr("namelist")();
            // Where the single member would go is checked before anything is written.
            py::object target = names.size() == 1 ? py::object(single_member_target(names[0])) : py::none();
            if (!target.is_none() && (refuse_own_name(file_in, target) || refuse_folder_in_the_way(target)))
                return;
            with_scratch_folder(extract_dir, [&](const py::object& scratch) {
                if (!extract_zip_members(archive, file_in, scratch)) return;
                if (target.is_none()) {
                    cm::print("Zip 파일에 하나 이상의 파일이 포함되어 있습니다.");
                    return;
                }
                py::object source = os_path().attr("join")(scratch, relative_member_name(names[0]));
                cm::import_attr("shutil", "move")(source, target);
                moved = target;
            });
        });
        if (!moved.is_none() && remove_zip) cm::import_attr("os", "remove")(file_in);
        return moved;
    } catch (py::error_already_set& error) {
        if (!cm::is_ordinary(error)) throw;
        cm::print(with_prefix("오류 발생: ", error.value()));
        return py::none();
    }
}

py::object unpack_tar_gz(py::handle file_in, bool remove_org) {
    return cm::guarded_value([&]() -> py::object {
        py::object name = py::none();
        with_scratch_folder(py::str(kTarScratch), [&](const py::object& scratch) {
            with_exit_stack([&](const py::object& stack) {
                py::object archive = stack.attr("enter_context")(
                    // A name, never a file number: tarfile would open (and close) stdout for True.
                    cm::import_attr("tarfile", "open")(cm::import_attr("os", "fspath")(file_in), "r:gz"));
                archive.attr("extractall")(scratch, py::arg("filter") = tar_member_filter());
            });
            // One file, at the top level or inside one top-level folder.
            py::str entry = first_listed(scratch);
            py::str path = py::str("{}/{}").format(scratch, entry);
            if (cm::truthy(os_path().attr("isdir")(path))) {
                entry = first_listed(path);
                path = py::str("{}/{}").format(path, entry);
            }
            if (refuse_own_name(file_in, entry)) return;
            move_into_working_folder(path, entry);
            name = entry;
        });
        if (name.is_none()) return name;
        if (remove_org) cm::import_attr("os", "remove")(file_in);
        cm::print(with_prefix("File saved to: ", name));
        return name;
    }, py::none());
}

void init_decompress(py::module_& m) {
    cm::def(m, "decompress_gz",
            {cm::arg("file_in"), cm::arg("file_out"), cm::arg("remove_gz", py::bool_(true))},
            decompress_gz,
            "Decompress a gzip file.\n\n"
            "The stream is copied in chunks, never held whole in memory.\n\n"
            "Parameters\n----------\n"
            "file_in : str or path-like\n"
            "    The gzip file.\n"
            "file_out : str or path-like\n"
            "    The output file, created or overwritten.\n"
            "remove_gz : bool, default True\n"
            "    Delete ``file_in`` once ``file_out`` is complete and closed.\n\n"
            "Returns\n-------\n"
            "object or None\n"
            "    ``file_out`` itself; None, silently, on any failure (a missing file, a\n"
            "    file that is not gzip, a full disk). ``file_in`` is kept then, and an\n"
            "    earlier ``file_out`` stays as it was: the output is written to a\n"
            "    temporary file beside it that replaces it once complete. When ``file_out``\n"
            "    is ``file_in`` itself (under any name), nothing is written, both stay and\n"
            "    a line saying so is printed.\n");

    cm::def(m, "decompress_zip",
            {cm::arg("file_in"), cm::arg("extract_dir", py::str("./")),
             cm::arg("remove_zip", py::bool_(true))},
            decompress_zip,
            "Extract every member of a zip archive into a folder.\n\n"
            "Member names are made relative (empty, \".\" and \"..\" components dropped),\n"
            "and a member that would still resolve outside ``extract_dir`` fails the call.\n\n"
            "Parameters\n----------\n"
            "file_in : str or path-like\n"
            "    The zip archive.\n"
            "extract_dir : str or path-like, default \"./\"\n"
            "    The target folder, created as needed; an existing file is replaced by its\n"
            "    member only once the member is written whole (a damaged member or an\n"
            "    interrupt leaves it as it was).\n"
            "remove_zip : bool, default True\n"
            "    Delete ``file_in`` after the extraction.\n\n"
            "Returns\n-------\n"
            "object or None\n"
            "    ``extract_dir`` itself; None, silently, on any failure. When a member would\n"
            "    replace the archive itself (its name made relative is the archive's),\n"
            "    nothing is extracted, the archive stays and a line says so.\n");

    cm::def(m, "decompress_zip_and_move",
            {cm::arg("file_in"), cm::arg("extract_dir", py::str(kZipScratch)),
             cm::arg("remove_zip", py::bool_(true))},
            decompress_zip_and_move,
            "Unpack a zip archive holding a single file into the working folder.\n\n"
            "The archive is extracted into a scratch folder of the call's own, its only\n"
            "member is moved into the working folder under the last component of its\n"
            "stored name, and the scratch folder is removed, on every way out. That folder is\n"
            "``extract_dir`` when it does not exist yet; whatever already has that name (a\n"
            "folder with the user's own files, a file, a link) is left as it is, and the call\n"
            "works in a new folder beside it (``<extract_dir>_...``) and removes only that one.\n\n"
            "Parameters\n----------\n"
            "file_in : str or path-like\n"
            "    The zip archive.\n"
            "extract_dir : str or path-like, default \"temp_extract\"\n"
            "    Where to extract. It must not be, or contain, the working folder.\n"
            "remove_zip : bool, default True\n"
            "    Delete ``file_in`` after the move.\n\n"
            "Returns\n-------\n"
            "str or None\n"
            "    The unpacked file's name. None when the archive does not list exactly\n"
            "    one member (after a notice) or after an error, whose message is printed\n"
            "    after \"오류 발생: \"; nothing extracted is left behind then. A member with\n"
            "    the archive's own name, or the name of a folder in the working folder, is\n"
            "    not unpacked at all: the archive stays, and a line says so.\n");

    cm::def(m, "decompress_tar_gz", {cm::arg("file_in"), cm::arg("remove_org", py::bool_(true))},
            decompress_tar_gz,
            "Unpack a gzip-compressed tar archive down to its single entry.\n\n"
            "The archive is extracted into a scratch folder of the call's own: \"extract_tmp\",\n"
            "or, when that name is taken (by a folder with the user's own files, a file, a\n"
            "link, all left as they are), a new folder beside it (\"extract_tmp_...\"), so\n"
            "that the move out stays a rename. The first entry listed\n"
            "there (or, when that is a folder, the first entry inside it) is moved into the\n"
            "working folder, replacing a regular file of that name, and the scratch folder\n"
            "is removed, on every way out. Members with absolute names or \"..\"\n"
            "components, symbolic links, hard links leading out and device files are\n"
            "refused, and no extracted file keeps an executable bit.\n\n"
            "Parameters\n----------\n"
            "file_in : str or path-like\n"
            "    The .tar.gz archive (no other compression, no plain tar).\n"
            "remove_org : bool, default True\n"
            "    Delete ``file_in`` after the move.\n\n"
            "Returns\n-------\n"
            "str or None\n"
            "    The name of the unpacked file or folder; None, silently, on any failure\n"
            "    (a refused member, an empty or wrong archive, a folder of that name\n"
            "    already in the working folder). An entry with the archive's own name is\n"
            "    not moved: the archive stays, and a line says so.\n");
}

}  // namespace tulvek::intake
