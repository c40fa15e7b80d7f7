// Download of one shared file by its identifier, through gdown.
#include "common.hpp"
#include "intake.hpp"

namespace tulvek::intake {

namespace cm = tulvek::common;

namespace {

constexpr const char* kEndpoint = "https://drive.google.com/uc";

py::object download(const cm::Args& a) { return download_file(a["file_id"], a["out_path"]); }

}  // namespace

py::object download_file(py::handle file_id, py::handle out_path) {
    // Read at call time: the endpoint is a setting a notebook (or a test) may change.
    py::str endpoint = py::module_::import("tulvek.intake").attr("DOWNLOAD_ENDPOINT");
    // Percent-escaping leaves a real identifier (letters, digits, '-', '_') as it is
    // and keeps any other text from adding query keys or changing the address.
    py::str id = cm::import_attr("urllib.parse", "quote")(py::str(file_id), py::arg("safe") = "");
    py::str url = py::str("{}?export=download&id={}").format(endpoint, id);
    cm::import_attr("gdown", "download")(url, out_path, py::arg("quiet") = false);
    // gdown's own result is not used: the caller's object comes back.
    return py::reinterpret_borrow<py::object>(out_path);
}

void init_download(py::module_& m) {
    m.attr("DOWNLOAD_ENDPOINT") = kEndpoint;
    cm::def(m, "download_from_google_drive",
            {cm::arg("file_id"), cm::arg("out_path", py::str(kDownloaded))}, download,
            "Download one shared file by its identifier.\n\n"
            "The address is ``DOWNLOAD_ENDPOINT`` with the query\n"
            "``export=download&id=<file_id>``; gdown fetches it and shows its progress.\n\n"
            "Parameters\n----------\n"
            "file_id : object\n"
            "    The shared-file identifier; its text form is used.\n"
            "out_path : str, default \"downloaded\"\n"
            "    Where the file is saved, relative to the working folder.\n\n"
            "Returns\n-------\n"
            "object\n"
            "    ``out_path`` itself, whatever the downloader saved.\n\n"
            "Raises\n------\n"
            "Exception\n"
            "    Any error of the downloader (an unknown identifier, no network) reaches\n"
            "    the caller unchanged.\n");
}

}  // namespace tulvek::intake
