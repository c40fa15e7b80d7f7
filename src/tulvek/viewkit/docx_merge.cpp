// Joining Word documents held in memory. docxcompose works on files, so each
// input goes through a named temporary file; every file made is removed when the
// merge ends, whether it returned or raised.
#include <vector>

#include "common.hpp"
#include "viewkit.hpp"

namespace tulvek::viewkit {

namespace cm = tulvek::common;

namespace {

// Used for the blank document that merge_docx returns when it has nothing to merge.
py::object saved_to_memory(const py::object& document) {
    py::object stream = cm::import_attr("io", "BytesIO")();
    document.attr("save")(stream);
    // Saving leaves the position at the end, so without the rewind a caller's read() would return
    // no bytes.
    stream.attr("seek")(0);
    return stream;
}

void remove_files(const std::vector<py::object>& paths) {
    py::object remove = cm::import_attr("os", "remove");
    for (const py::object& path : paths) {
        // A file that cannot be removed does not change the merge's outcome.
        cm::run_guarded([&] { remove(path); }, cm::ignore_failure);
    }
}

// The first path is opened as the base and the rest are appended to it in order. Three paths with
// page_breaks set give two appends and two breaks, with none after the last document.
py::object compose(const std::vector<py::object>& paths, bool page_breaks) {
    // An exhausted generator is truthy, so it passes the check in merge_docx yet yields no paths.
    // Raising here keeps paths[0] from indexing an empty vector.
    if (paths.empty()) throw py::index_error("list index out of range");
    py::object open_document = cm::import_attr("docx", "Document");
    py::object composer = cm::import_attr("docxcompose.composer", "Composer")(open_document(paths[0]));
    for (std::size_t i = 1; i < paths.size(); ++i) {
        py::object document = open_document(paths[i]);
        // The break goes at the end of what is merged so far, so it must come before the append.
        if (page_breaks) composer.attr("doc").attr("add_page_break")();
        composer.attr("append")(document);
    }
    py::object stream = cm::import_attr("io", "BytesIO")();
    composer.attr("save")(stream);
    stream.attr("seek")(0);
    return stream;
}

py::object merge_docx(const cm::Args& a) {
    const py::object& buffers = a["buffers"];
    if (!cm::truthy(buffers)) return saved_to_memory(cm::import_attr("docx", "Document")());

    const bool page_breaks = cm::truthy(a["add_page_break"]);
    py::object temporary_file = cm::import_attr("tempfile", "NamedTemporaryFile");
    std::vector<py::object> paths;
    py::object merged;
    cm::try_finally(
        [&] {
            for (py::handle buffer : buffers) {
                // getvalue() returns the whole content wherever the stream stands, and does not
                // move it.
                py::object content = buffer.attr("getvalue")();
                // With delete left at its default, close() would remove the file before compose
                // could open it by name.
                py::object file = temporary_file(py::arg("suffix") = ".docx", py::arg("delete") = false);
                // Recorded before the write, so a file whose write fails is still removed.
                paths.push_back(file.attr("name"));
                // Closing flushes the bytes to disk, which compose needs when it reopens the path.
                cm::try_finally([&] { file.attr("write")(content); }, [&] { file.attr("close")(); });
            }
            merged = compose(paths, page_breaks);
        },
        [&] { remove_files(paths); });
    return merged;
}

}  // namespace

void init_docx_merge(py::module_& m) {
    cm::def(m, "merge_docx_buffers_docxcompose",
            {cm::arg("buffers"), cm::arg("add_page_break", py::bool_(true))}, merge_docx,
            "Concatenate Word documents held in memory into one.\n\n"
            "Parameters\n----------\n"
            "buffers : iterable of io.BytesIO\n"
            "    Complete .docx files; the first is the base document. Their positions are\n"
            "    left unchanged.\n"
            "add_page_break : bool, default True\n"
            "    Start every further document on a new page.\n\n"
            "Returns\n-------\n"
            "io.BytesIO\n"
            "    The merged .docx (a blank document when ``buffers`` is empty), positioned\n"
            "    at its start. The temporary files used on the way are always removed.\n");
}

}  // namespace tulvek::viewkit
