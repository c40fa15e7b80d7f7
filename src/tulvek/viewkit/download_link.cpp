// A notebook download link that carries the document itself as a data URL.
// The file name and label may come from the user's question: both are escaped
// for HTML, and the file name loses path separators and control characters so
// that it names one plain file.
#include "common.hpp"
#include "viewkit.hpp"

namespace tulvek::viewkit {

namespace cm = tulvek::common;

namespace {

constexpr const char* kLinkStart =
    "<a href=\"data:application/vnd.openxmlformats-officedocument.wordprocessingml.document;base64,";
constexpr const char* kDownloadAttribute = "\"              download=\"";
constexpr const char* kLabelStart = "\">📂 Click here to download the ";
// Path separators and every control character (Unicode category Cc).
constexpr const char* kUnsafeInFileName = "[/\\\\\\x00-\\x1f\\x7f-\\x9f]";

py::str escape(py::handle text) {
    return cm::import_attr("html", "escape")(text, py::arg("quote") = true);
}

py::str download_link(const cm::Args& a) {
    const py::object& doc_name = a["doc_name"];
    py::object content = a["buffer"].attr("read")();
    py::str encoded = cm::import_attr("base64", "b64encode")(content).attr("decode")("ascii");
    py::object file_name =
        cm::import_attr("re", "sub")(kUnsafeInFileName, "", py::str(a["filename"]));
    py::str link = py::str(kLinkStart) + encoded + py::str(kDownloadAttribute) + escape(file_name) +
                   py::str(kLabelStart) + escape(doc_name) + py::str("</a>");
    return link;
}

}  // namespace

void init_download_link(py::module_& m) {
    cm::def(m, "creat_download_link",
            {cm::arg("buffer"), cm::arg("filename"), cm::arg("doc_name", py::str("report"), cm::Check::Str)},
            [](const cm::Args& a) -> py::object { return download_link(a); },
            "HTML link that downloads a document held in memory.\n\n"
            "Parameters\n----------\n"
            "buffer : io.BytesIO\n"
            "    The document, read from its current position to its end (the stream is\n"
            "    left at its end: rewind it before linking it again).\n"
            "filename : object\n"
            "    File name offered for the download (its text form, without path\n"
            "    separators or control characters).\n"
            "doc_name : str, default 'report'\n"
            "    Last words of the label \"📂 Click here to download the <doc_name>\".\n\n"
            "Returns\n-------\n"
            "str\n"
            "    One ``<a>`` element with a base64 data URL; nothing is displayed.\n");
}

}  // namespace tulvek::viewkit
