// One Word report of every saved transaction: a section per entry of uns["tulvek_tx"],
// in store order, merged with page breaks and offered as "tulvek_report.docx". Entries
// read back from an .h5ad file hold arrays where lists were saved, and may hold no
// explanation; both still make a section.
#include <string>

#include "agentcore.hpp"
#include "common.hpp"

namespace tulvek::agentcore {

namespace cm = tulvek::common;

namespace {

constexpr const char* kStore = "tulvek_tx";
constexpr const char* kNoTransactions = "No transaction(s) found.";
constexpr const char* kReportFile = "tulvek_report.docx";
constexpr const char* kNoExplanation = "(No explanation was saved for this transaction.)";

py::object as_list_if_array(const py::object& value) {
    if (py::isinstance(value, cm::import_attr("numpy", "ndarray"))) return value.attr("tolist")();
    return value;
}

py::object section_images(py::handle entry) {
    if (!entry.contains("plot_result")) return py::none();
    py::object plot_result = entry[py::str("plot_result")];
    if (!py::isinstance(plot_result, cm::import_attr("collections.abc", "Mapping")) ||
        !plot_result.contains("img_base64"))
        return py::none();
    return as_list_if_array(plot_result[py::str("img_base64")]);
}

py::object section_text(py::handle entry) {
    py::object text = entry.attr("get")("explanation");
    if (PyUnicode_Check(text.ptr())) return text;
    return py::str(kNoExplanation);
}

py::object generate_tulvek_report(const cm::Args& a) {
    py::object uns = a["adata"].attr("uns");
    if (!uns.contains(kStore) || py::len(uns[py::str(kStore)]) == 0) {
        cm::print(std::string(cm::kInfo) + kNoTransactions);
        return py::none();
    }
    py::object create_doc = viewkit_attr("create_doc_with_style");
    py::list sections;
    long number = 0;
    // Each entry as it was saved (text holding NUL is stored escaped).
    for (py::handle pair : saved_entry_pairs(uns)) {
        py::object entry = pair[py::int_(1)];
        py::str title = py::str("Section {}").format(++number);
        sections.append(create_doc(section_text(entry), section_images(entry), py::arg("title") = title));
    }
    py::object report = viewkit_attr("merge_docx_buffers_docxcompose")(sections, py::arg("add_page_break") = true);
    show_html(viewkit_attr("creat_download_link")(report, kReportFile));
    return py::none();
}

}  // namespace

void init_saved_report(py::module_& m) {
    cm::def(m, "generate_tulvek_report", {cm::arg("adata")}, generate_tulvek_report,
            "Offer one Word report of the saved transactions of ``adata``.\n\n"
            "Each entry of ``adata.uns[\"tulvek_tx\"]`` becomes a section titled \"Section N\" with\n"
            "its explanation (a placeholder line when none was saved) and its images merged\n"
            "into one picture; sections are joined with page breaks and the document is\n"
            "offered as \"tulvek_report.docx\". Prints an information line when nothing is\n"
            "saved.\n");
}

}  // namespace tulvek::agentcore
