// Showing a tool result in the notebook: its HTML figure in a frame or its images as
// one merged grid, its tables with an Excel download, and its code snippet placed into
// the next input cell (never run). Image and frame display, merging and the workbook
// are viewkit's; the two result views report their failures instead of raising.
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "agentcore.hpp"
#include "common.hpp"

namespace tulvek::agentcore {

namespace cm = tulvek::common;

namespace {

// Two different dead ends: this one is printed when the result carries neither HTML nor images,
// the next one when images were given but merging them produced nothing to show.
constexpr const char* kNoImages = "No img_base64 found.";
constexpr const char* kNoImage = "Image not found or none.";
constexpr const char* kNoSnippet = "Code snippet not available.";

// "❌ ERROR: ValueError : No valid images", then the traceback on the error stream.
void report_failure(const py::object& error) {
    // The name is read from the exception's type, since the instance itself has no `__name__`. The
    // text goes out before the traceback, so the short reason is shown even where the error stream
    // is displayed elsewhere.
    py::object name = py::type::handle_of(error).attr("__name__");
    cm::print(py::str("{}{} : {}").format(py::str(cm::kError), name, py::str(error)));
    cm::print_traceback(error);
}

// A `return` inside a body leaves only that lambda, so the methods below still reach their own
// `return py::none()`. The bodies capture the method's locals by reference and must therefore
// finish before the method returns; do not store them for later.
void guarded(const std::function<void()>& body) { cm::run_guarded(body, report_failure); }

// HTML wins: when `html_base64` is truthy the images are not looked at, even if the result holds
// both.
py::object display_plot_img_base64(const cm::Args& a) {
    const py::object& result = a["plot_result"];
    guarded([&] {
        py::object html = result.attr("get")("html_base64");
        if (cm::truthy(html)) {
            // The fallback is passed explicitly because `display_base64_auto` has a default of its
            // own: a result without `WH` gets a frame of (800, 600), not (900, 500). A stored `WH`
            // is handed on as it is.
            py::object size = result.contains("WH") ? py::object(result[py::str("WH")])
                                                    : py::object(py::make_tuple(800, 600));
            module_attr("display_base64_auto")(html, py::arg("iframe_size") = size);
            return;
        }
        // `get` turns a missing key into None, so an absent entry and an empty one take the same
        // path to the warning.
        py::object images = result.attr("get")("img_base64");
        if (!cm::truthy(images)) {
            cm::print(std::string(cm::kWarning) + kNoImages);
            return;
        }
        // The column count is worked out from the images themselves and must come first, because
        // the merge takes it as an argument.
        py::object ncols = viewkit_attr("auto_ncols_from_imgs")(images, py::arg("verbose") = true);
        py::object merged = viewkit_attr("merge_base64_pngs_grid_nostretch")(
            images, py::arg("ncols") = ncols, py::arg("pad") = 10, py::arg("verbose") = true);
        if (cm::truthy(merged))
            viewkit_attr("display_img_base64")(merged);
        else
            cm::print(std::string(cm::kWarning) + kNoImage);
    });
    return py::none();
}

// Every table that is shown is also put into `workbook`, and the download is built from that dict
// at the end, so screen and file hold the same tables. A `table_summaries` that is neither a
// DataFrame nor a dict, None included, shows nothing and offers nothing.
py::object display_table_summaries(const cm::Args& a) {
    const py::object& result = a["plot_result"];
    const py::object& table_name = a["table_name"];
    guarded([&] {
        py::object display = cm::import_attr("IPython.display", "display");
        py::object data_frame = cm::import_attr("pandas", "DataFrame");
        py::object tables = result.attr("get")("table_summaries");
        // Sheet name to table, in the order shown. A single table is filed under `table_name`, a
        // table of a flat dict under its own key, and a nested one under both keys joined.
        py::dict workbook;
        if (py::isinstance(tables, data_frame)) {
            display(tables);
            workbook[table_name] = tables;
        } else if (PyDict_Check(tables.ptr())) {
            for (py::handle key : tables) {
                // With `data` "marker" and key "B cell" this prints "=== Selected markers for B
                // cell ===". `data` is read by index, so a dict of tables without it fails here,
                // before the first table is shown; a single DataFrame does not need it.
                cm::print(py::str("=== Selected {}s for {} ===")
                              .format(py::str(result[py::str("data")]), py::str(key)));
                py::object value = tables[key];
                if (py::isinstance(value, data_frame)) {
                    display(value);
                    workbook[key] = value;
                } else if (PyDict_Check(value.ptr())) {
                    // Unlike the level above, the inner values are not checked for being
                    // DataFrames: each is displayed and filed as it is.
                    for (py::handle case_key : value) {
                        cm::print(case_key);
                        py::object table = value[case_key];
                        display(table);
                        // Both keys pass through `str`, so keys that are not text can be joined
                        // too: key "T cell" with case 1 gives the sheet "T cell-1".
                        workbook[py::str(key) + py::str("-") + py::str(case_key)] = table;
                    }
                }
            }
        }
        // Without this exit a result with no tables would still be offered as a download.
        if (workbook.empty()) return;
        py::object buffer = viewkit_attr("save_to_excel_buffer")(workbook);
        // `table_name` names the file for each shape of result, but a sheet only for a single
        // table. With the default the link offers "table.xlsx".
        show_html(viewkit_attr("creat_download_link")(buffer, table_name + py::str(".xlsx"),
                                                       py::arg("doc_name") = "table"));
    });
    return py::none();
}

// Not wrapped in `guarded`: a missing snippet is a printed message, while other failures reach the
// caller as exceptions.
py::object show_code_snippet(const cm::Args& a) {
    const py::object& record = a["spec_res"];
    py::object code = py::none();
    if (PyDict_Check(record.ptr())) {
        // The test before the lookup keeps a missing key from raising KeyError; it ends in the
        // same message as a stored None.
        if (record.contains(a["key"])) code = record[a["key"]];
    } else if (PyUnicode_Check(record.ptr())) {
        // Text is taken whole and `key` plays no part. An empty string is not None, so it passes
        // the check below and opens an empty cell.
        code = record;
    }
    if (code.is_none()) {
        cm::print(std::string(cm::kError) + kNoSnippet);
        return py::none();
    }
    // The snippet only becomes the text of a new cell; nothing here runs it.
    py::object shell = cm::import_attr("IPython", "get_ipython")();
    // Outside IPython `get_ipython()` returns None. The snippet is checked first, so a record
    // without one prints its message even when no shell is running; pybind11 raises this exception
    // as RuntimeError.
    if (shell.is_none())
        throw std::runtime_error("show_code_snippet needs a running IPython shell to open a new cell.");
    // `replace` is false so that the cell the user is working in keeps its text.
    shell.attr("set_next_input")(code, py::arg("replace") = false);
    return py::none();
}

// Each name serves twice, as the key into the arguments and as the keyword given to viewkit, so a
// parameter must be spelled the same in the `cm::def` registration and in viewkit's function.
py::object forward(const char* name, const cm::Args& a, std::initializer_list<const char*> names) {
    py::dict keywords;
    for (const char* parameter : names) keywords[parameter] = a[parameter];
    return viewkit_attr(name)(**keywords);
}

}  // namespace

void result_display_methods(MethodList& out) {
    using cm::arg;
    // The `Check::Str` on `table_name` belongs to the code above, which appends ".xlsx" to it.
    out.push_back(
        {"display_table_summaries",
         {arg("self"), arg("plot_result"), arg("table_name", py::str("table"), cm::Check::Str, "str")},
         display_table_summaries,
         "Show a result's tables and offer them as one Excel workbook.\n\n"
         "Parameters\n----------\n"
         "plot_result : dict\n"
         "    A tool result; its ``table_summaries`` is one DataFrame, a dict of DataFrames or\n"
         "    a dict of dicts of tables (headed by the result's ``data`` kind).\n"
         "table_name : str, default 'table'\n"
         "    Sheet name of a single table and file name of the workbook (``.xlsx`` added).\n\n"
         "Failures are printed with their traceback, not raised.\n"});
    out.push_back(
        {"display_plot_img_base64", {arg("self"), arg("plot_result")}, display_plot_img_base64,
         "Show a result's figure: its HTML page in a frame (``WH`` pixels, 800 x 600 by\n"
         "default), else its images merged into one grid. Failures are printed with their\n"
         "traceback, not raised.\n"});
}

void init_code_snippet_display(py::module_& m) {
    // `key` carries no type check, as it is only used to look into the record; a record with other
    // snippets can be read by naming another entry.
    cm::def(m, "show_code_snippet", {cm::arg("spec_res"), cm::arg("key", py::str("plot_code"))},
            show_code_snippet,
            "Place a code snippet into the notebook's next input cell (it is not run).\n\n"
            "Parameters\n----------\n"
            "spec_res : dict or str\n"
            "    A transaction record holding the snippet under ``key``, or the snippet text.\n"
            "key : object, default 'plot_code'\n    The record's entry to take.\n");
}

void init_base64_display(py::module_& m) {
    // The agent module's own function objects; one implementation (viewkit's) serves both.
    cm::def(m, "_detect_base64_type", {cm::arg("b64")},
            [](const cm::Args& a) { return forward("_detect_base64_type", a, {"b64"}); },
            "Kind of a base64 payload: \"png\", \"jpeg\", \"gif\", \"webp\", \"html\" or "
            "\"unknown\".\n");
    // Since `forward` passes each listed parameter explicitly, the defaults written here are the
    // ones that count, whatever viewkit's own are.
    cm::def(m, "display_base64_auto",
            {cm::arg("imgs"), cm::arg("use_html_img", py::bool_(true)),
             cm::arg("iframe_size", py::make_tuple(900, 500))},
            [](const cm::Args& a) {
                // A parameter added to the registration must be added to this list as well, or the
                // caller's value is dropped without a message.
                return forward("display_base64_auto", a, {"imgs", "use_html_img", "iframe_size"});
            },
            "Show base64 payloads by their kind: images inline, HTML pages in a frame of\n"
            "``iframe_size`` (width, height) pixels.\n");
}

}  // namespace tulvek::agentcore
