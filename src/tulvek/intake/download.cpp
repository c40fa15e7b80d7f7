// Download of one shared file by its identifier, through gdown. A failed attempt
// leaves no partial file behind, and an interrupted transfer says so.
#include <optional>
#include <string>
#include <utility>

#include "common.hpp"
#include "intake.hpp"

namespace tulvek::intake {

namespace cm = tulvek::common;

namespace {

constexpr const char* kEndpoint = "https://drive.google.com/uc";
// The downloader's partial file: a prefix, 8 random characters and a suffix. gdown
// before 7 takes the target's name and ".part"; gdown 7 takes ".gdown.part" and, for a
// name too long for the folder, a clipped name, "." and 16 hex digits of its hash.
constexpr const char* kPartPattern = R"((.*?)(\.[0-9a-f]{16})?[^/]{8}(\.gdown)?\.part)";

py::object download(const cm::Args& a) { return download_file(a["file_id"], a["out_path"]); }

// The folder and file name the downloader writes beside; none for a target it does
// not write through a partial file (a folder, an open file).
std::optional<std::pair<py::object, py::str>> partial_place(py::handle out_path) {
    std::optional<std::pair<py::object, py::str>> place;
    cm::run_guarded(
        [&] {
            py::object os_path = cm::import_attr("os", "path");
            py::object path = cm::import_attr("os", "fspath")(out_path);
            if (!PyUnicode_Check(path.ptr()) || cm::truthy(os_path.attr("isdir")(path))) return;
            py::object folder = os_path.attr("dirname")(path);
            if (!cm::truthy(folder)) folder = py::str(".");
            place.emplace(folder, py::str(os_path.attr("basename")(path)));
        },
        [](const py::object&) {});
    return place;
}

// Whether a file name is one of the downloader's partial files for `target`.
bool is_partial_file(const py::str& name, const py::str& target, py::handle pattern) {
    py::object match = pattern.attr("fullmatch")(name);
    if (match.is_none()) return false;
    py::str prefix = match.attr("group")(1);
    // A hashed prefix is the start of the name; a plain one is the whole name.
    return match.attr("group")(2).is_none() ? prefix.equal(target) : cm::truthy(target.attr("startswith")(prefix));
}

// The downloader's partial files now in the folder.
py::set partial_files(const std::pair<py::object, py::str>& place) {
    py::set found;
    py::object pattern = cm::import_attr("re", "compile")(kPartPattern, cm::import_attr("re", "DOTALL"));
    for (py::handle file : py::list(cm::import_attr("os", "listdir")(place.first))) {
        if (!PyUnicode_Check(file.ptr())) continue;
        py::str name = py::reinterpret_borrow<py::str>(file);
        if (is_partial_file(name, place.second, pattern)) found.add(name);
    }
    return found;
}

void remove_new_partial_files(const std::pair<py::object, py::str>& place, const py::set& before) {
    cm::cleanup_noexcept([&] {
        py::object os = py::module_::import("os");
        for (py::handle name : partial_files(place))
            if (!before.contains(name)) os.attr("remove")(os.attr("path").attr("join")(place.first, name));
    });
}

// Whether the transport failed: a dropped connection, a timeout or a body cut short,
// raised as it is or as the cause of the downloader's own error.
bool transport_failure(py::handle error) {
    py::object exceptions = py::module_::import("requests").attr("exceptions");
    py::tuple kinds = py::make_tuple(exceptions.attr("ConnectionError"), exceptions.attr("Timeout"),
                                     exceptions.attr("ChunkedEncodingError"));
    py::object current = py::reinterpret_borrow<py::object>(error);
    for (int depth = 0; depth < 8 && !current.is_none(); ++depth) {
        if (PyObject_IsInstance(current.ptr(), kinds.ptr()) == 1) return true;
        current = current.attr("__cause__");
    }
    return false;
}

py::object download_error() { return cm::import_attr("gdown.exceptions", "DownloadError"); }

// Raises gdown's DownloadError "The transfer was interrupted (<first line>); nothing was
// saved." with the downloader's error as its cause: its own text would say that a
// partial file is kept for resuming, and that file is gone.
[[noreturn]] void raise_interrupted(py::error_already_set& error) {
    py::list lines = py::str(error.value()).attr("splitlines")();
    py::object first = lines.empty() ? py::object(py::str(py::type::handle_of(error.value()).attr("__name__")))
                                     : py::object(lines[0].attr("rstrip")("."));
    py::object message = py::str("{} ({}); nothing was saved.").format(kInterrupted, first);
    py::object failure = download_error()(message);
    PyException_SetCause(failure.ptr(), error.value().inc_ref().ptr());
    PyErr_SetObject(py::type::handle_of(failure).ptr(), failure.ptr());
    throw py::error_already_set();
}

}  // namespace

py::object download_file(py::handle file_id, py::handle out_path) {
    // Read at call time: the endpoint is a setting a notebook (or a test) may change.
    py::str endpoint = py::module_::import("tulvek.intake").attr("DOWNLOAD_ENDPOINT");
    // Percent-escaping leaves a real identifier (letters, digits, '-', '_') as it is
    // and keeps any other text from adding query keys or changing the address.
    py::str id = cm::import_attr("urllib.parse", "quote")(py::str(file_id), py::arg("safe") = "");
    py::str url = py::str("{}?export=download&id={}").format(endpoint, id);
    // A partial file is this attempt's own only when it was not there before.
    const auto place = partial_place(out_path);
    const py::set before = place ? partial_files(*place) : py::set();
    try {
        cm::import_attr("gdown", "download")(url, out_path, py::arg("quiet") = false);
    } catch (py::error_already_set& error) {
        if (place) remove_new_partial_files(*place, before);
        if (error.matches(PyExc_Exception) && transport_failure(error.value())) raise_interrupted(error);
        throw;
    }
    // gdown's own result is not used: the caller's object comes back.
    return py::reinterpret_borrow<py::object>(out_path);
}

bool transfer_interrupted(py::handle error) {
    return PyObject_IsInstance(error.ptr(), download_error().ptr()) == 1 &&
           cm::truthy(py::str(error).attr("startswith")(kInterrupted));
}

void init_download(py::module_& m) {
    m.attr("DOWNLOAD_ENDPOINT") = kEndpoint;
    cm::def(m, "download_from_google_drive",
            {cm::arg("file_id"), cm::arg("out_path", py::str(kDownloaded))}, download,
            "Download one shared file by its identifier.\n\n"
            "The address is ``DOWNLOAD_ENDPOINT`` with the query\n"
            "``export=download&id=<file_id>``; gdown fetches it and shows its progress.\n"
            "A failed attempt leaves no partial file behind.\n\n"
            "Parameters\n----------\n"
            "file_id : object\n"
            "    The shared-file identifier; its text form is used.\n"
            "out_path : str, default \"downloaded\"\n"
            "    Where the file is saved, relative to the working folder.\n\n"
            "Returns\n-------\n"
            "object\n"
            "    ``out_path`` itself, whatever the downloader saved.\n\n"
            "Raises\n------\n"
            "gdown.exceptions.DownloadError\n"
            "    When the transfer was interrupted (a dropped connection, a timeout, a body\n"
            "    cut short): the message begins \"The transfer was interrupted\" and the\n"
            "    transport's error is its cause.\n"
            "Exception\n"
            "    Any other error of the downloader (an unknown identifier) reaches the\n"
            "    caller unchanged.\n");
}

}  // namespace tulvek::intake
