// Excel export and import through pandas and openpyxl.
//
// Table text is data, never a formula: openpyxl turns any text that starts with
// "=" into a formula cell, so such cells are set back to text cells after each
// sheet is written (text starting with "+", "-" or "@" is stored as text anyway).
// Sheet names are made valid and unique, so that no table overwrites another; a key
// too long for a sheet name keeps its end, the comparison that tells its table from
// the others. Text XML cannot hold (stray control characters) is written with U+FFFD
// in its place, and every column is made wide enough to read.
#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "common.hpp"
#include "viewkit.hpp"

namespace tulvek::viewkit {

namespace cm = tulvek::common;

namespace {

constexpr py::ssize_t kMaxSheetName = 31;
// Characters a sheet name may not hold, with the control characters.
constexpr const char* kForbiddenInSheetName = R"re([\\/?*\[\]:\x00-\x1f\x7f-\x9f])re";
constexpr const char* kEmptyInfo = "No tables to export (empty after filtering).";

py::object pandas() { return py::module_::import("pandas"); }

py::str slice(const py::str& text, py::ssize_t start, py::ssize_t stop) {
    return text[py::slice(start, stop, 1)];
}

py::str casefold(const py::str& text) { return text.attr("casefold")(); }

// The key's text form with the characters a sheet name may not hold replaced; never
// empty.
py::str cleaned_sheet_text(const py::str& text) {
    py::str name = cm::import_attr("re", "sub")(kForbiddenInSheetName, "_", cm::xml_text(text));
    return py::len(name) == 0 ? py::str("Sheet") : name;
}

// A text of at most `limit` characters. A longer one keeps its end, which tells the
// tables of one workbook apart, and shortens its front, marked by "…". The end kept is
// the longest one after a "-" that fits: the whole comparison of a key such as
// "CD8+ CD45RA+ Naive Cytotoxic-Pre-treatment_vs_rest", even when the comparison holds
// a "-" of its own; without such a "-", the text's last half.
py::str shortened(const py::str& text, py::ssize_t limit) {
    const auto length = static_cast<py::ssize_t>(py::len(text));
    if (length <= limit) return text;
    // At least one character of the front stays before the "…".
    const py::ssize_t first_fitting = std::max<py::ssize_t>(1, length - (limit - 2));
    const auto separator = py::cast<py::ssize_t>(text.attr("find")("-", first_fitting));
    py::ssize_t tail = length - separator;
    if (separator < 0) tail = (limit - 1) - (limit - 1) / 2;
    py::str head = slice(text, 0, limit - 1 - tail).attr("rstrip")();
    return head + py::str("…") + slice(text, length - tail, length);
}

// Neither starting nor ending with an apostrophe, which Excel refuses there.
py::str without_edge_apostrophes(py::str name) {
    const auto length = static_cast<py::ssize_t>(py::len(name));
    if (cm::truthy(name.attr("startswith")("'"))) name = py::str("_") + slice(name, 1, length);
    if (cm::truthy(name.attr("endswith")("'"))) name = slice(name, 0, length - 1) + py::str("_");
    return name;
}

py::str sheet_name(const py::str& cleaned, const std::string& suffix = "") {
    const py::str end(suffix);
    return without_edge_apostrophes(
        shortened(cleaned, kMaxSheetName - static_cast<py::ssize_t>(py::len(end))) + end);
}

// Sheet names for the given key texts, in order. A key that is already a valid,
// distinct name keeps it; the others get their valid form, numbered " (2)",
// " (3)", ... within 31 characters when it is taken (names compare ignoring case).
std::vector<py::str> sheet_names(const std::vector<py::str>& texts) {
    std::vector<py::str> cleaned;
    std::vector<py::str> names;
    std::vector<bool> kept;
    py::set used;
    for (const py::str& text : texts) {
        cleaned.push_back(cleaned_sheet_text(text));
        names.push_back(sheet_name(cleaned.back()));
        const bool keep = names.back().equal(text) && !used.contains(casefold(text));
        kept.push_back(keep);
        if (keep) used.add(casefold(text));
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (kept[i]) continue;
        for (long number = 2; used.contains(casefold(names[i])); ++number)
            names[i] = sheet_name(cleaned[i], " (" + std::to_string(number) + ")");
        used.add(casefold(names[i]));
    }
    return names;
}

// Everything of a table that becomes cell text, as arrays of values: the label names
// and labels of every level of both axes, and the cells of the columns that are not
// numbers or booleans (whole-column reads, so the common case costs no cell-by-cell
// pass in Python).
std::vector<py::object> written_values(py::handle table) {
    py::module_ np = py::module_::import("numpy");
    std::vector<py::object> values;
    for (const char* axis : {"index", "columns"}) {
        py::object labels = table.attr(axis);
        values.push_back(np.attr("asarray")(py::list(labels.attr("names")), py::arg("dtype") = "object"));
        const auto levels = py::cast<long>(labels.attr("nlevels"));
        for (long level = 0; level < levels; ++level)
            values.push_back(np.attr("asarray")(labels.attr("get_level_values")(level), py::arg("dtype") = "object"));
    }
    py::list exclude;
    exclude.append("number");
    exclude.append("bool");
    py::object text_columns = table.attr("select_dtypes")(py::arg("exclude") = exclude);
    values.push_back(text_columns.attr("to_numpy")(py::arg("dtype") = py::str("object")).attr("ravel")());
    return values;
}

// Whether any text the table writes starts with "=". Objects other than DataFrames
// are always checked on the sheet.
bool may_hold_formula_text(py::handle table) {
    if (!py::isinstance(table, pandas().attr("DataFrame"))) return true;
    py::module_ np = py::module_::import("numpy");
    py::object string_dtype = np.attr("dtypes").attr("StringDType")();
    for (const py::object& values : written_values(table)) {
        py::object texts = values.attr("astype")(string_dtype);
        if (cm::truthy(np.attr("strings").attr("startswith")(texts, "=").attr("any")())) return true;
    }
    return false;
}

// openpyxl refuses text holding a character XML cannot hold (a stray control
// character), and with it the whole workbook; such text is written with the
// character replaced. A clean table is written as it is.
py::object xml_safe_table(py::handle table) {
    py::object given = py::reinterpret_borrow<py::object>(table);
    // A Series is written as its one-column frame.
    py::object frame = py::isinstance(table, pandas().attr("Series")) ? given.attr("to_frame")() : given;
    if (!py::isinstance(frame, pandas().attr("DataFrame"))) return given;
    auto clean = [&] {
        for (const py::object& values : written_values(frame))
            for (py::handle value : values)
                if (!cm::xml_text(value).is(value)) return false;
        return true;
    };
    if (clean()) return given;

    py::object fix = py::cpp_function([](py::handle value) { return cm::xml_text(value); });
    frame = frame.attr("rename")(py::arg("index") = fix, py::arg("columns") = fix);
    py::object is_number = pandas().attr("api").attr("types").attr("is_numeric_dtype");
    const auto width = static_cast<long>(py::len(frame.attr("columns")));
    for (long i = 0; i < width; ++i) {
        py::object column = frame.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
        if (!cm::truthy(is_number(column.attr("dtype")))) frame.attr("isetitem")(i, column.attr("map")(fix));
    }
    for (const char* axis : {"index", "columns"}) {
        py::list names;
        for (py::handle name : frame.attr(axis).attr("names")) names.append(cm::xml_text(name));
        frame.attr(axis) = frame.attr(axis).attr("set_names")(names);
    }
    return frame;
}

// How many character places a text takes on screen: its longest line, East Asian
// wide letters (Hangul, CJK) counting two.
std::size_t text_width(const py::str& text) {
    std::size_t longest = 0;
    for (py::handle part : text.attr("splitlines")()) {
        std::size_t line = 0;
        const py::ssize_t length = PyUnicode_GetLength(part.ptr());
        for (py::ssize_t i = 0; i < length; ++i) {
            const Py_UCS4 c = PyUnicode_ReadChar(part.ptr(), i);
            const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
                              (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
                              (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
                              (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
            line += wide ? 2 : 1;
        }
        longest = std::max(longest, line);
    }
    return longest;
}

// The same for any cell value; a number as Excel's General format shows it (about
// ten significant digits).
std::size_t shown_width(py::handle value) {
    if (value.is_none()) return 0;
    if (PyBool_Check(value.ptr())) return value.ptr() == Py_True ? 4 : 5;  // TRUE, FALSE
    if (PyFloat_Check(value.ptr())) {
        char text[64];
        const int written = std::snprintf(text, sizeof text, "%.10g", PyFloat_AsDouble(value.ptr()));
        return written > 0 ? static_cast<std::size_t>(written) : 0;
    }
    if (PyUnicode_Check(value.ptr())) return text_width(py::reinterpret_borrow<py::str>(value));
    return text_width(py::str(value));
}

// Each column as wide as its header and values, as a double click on its border
// makes it, within sensible bounds; a column without content keeps the default.
void fit_column_widths(const py::object& sheet) {
    constexpr std::size_t kMargin = 2;
    constexpr std::size_t kNarrowest = 6;
    constexpr std::size_t kWidest = 60;
    py::object letter = cm::import_attr("openpyxl.utils", "get_column_letter");
    py::object dimensions = sheet.attr("column_dimensions");
    long index = 0;
    for (py::handle column : sheet.attr("iter_cols")(py::arg("values_only") = true)) {
        ++index;
        std::size_t widest = 0;
        for (py::handle value : column) widest = std::max(widest, shown_width(value));
        if (widest == 0) continue;
        const std::size_t width = std::clamp(widest + kMargin, kNarrowest, kWidest);
        dimensions[letter(index)].attr("width") = py::int_(width);
    }
}

void keep_text_cells(const py::object& writer, const py::str& sheet, py::handle table) {
    if (!may_hold_formula_text(table)) return;
    const py::str formula("f");
    for (py::handle row : writer.attr("sheets")[sheet].attr("iter_rows")())
        for (py::handle cell : row)
            if (py::object(cell.attr("data_type")).equal(formula)) cell.attr("data_type") = "s";
}

// Runs `body` inside the writer's context. On failure the writer is still
// closed, and the body's error (not a follow-up error of closing) propagates.
template <class Body>
void with_writer(const py::object& writer, Body body) {
    cm::ContextScope scope(writer);
    body();
    scope.close();
}

void write_table(const py::object& writer, const py::str& sheet, py::handle table, bool index) {
    py::object written = xml_safe_table(table);
    written.attr("to_excel")(writer, py::arg("sheet_name") = sheet, py::arg("index") = index);
    keep_text_cells(writer, sheet, written);
    fit_column_widths(writer.attr("sheets")[sheet]);
}

py::object save_buffer(const cm::Args& a) {
    const py::object& tables = a["tbl_dct"];
    py::object buffer = cm::import_attr("io", "BytesIO")();
    py::object writer = pandas().attr("ExcelWriter")(buffer, py::arg("engine") = "openpyxl");
    with_writer(writer, [&] {
        std::vector<py::str> keys;
        std::vector<py::object> accepted;
        if (cm::truthy(tables)) {
            for (py::handle item : tables.attr("items")()) {
                py::object value = item[py::int_(1)];
                if (value.is_none()) continue;
                if (cm::has_attr(value, "empty") && cm::truthy(value.attr("empty"))) continue;
                keys.emplace_back(item[py::int_(0)]);
                accepted.push_back(std::move(value));
            }
        }
        const std::vector<py::str> names = sheet_names(keys);
        for (std::size_t i = 0; i < accepted.size(); ++i) write_table(writer, names[i], accepted[i], true);
        if (accepted.empty()) {
            py::dict info;
            py::list rows;
            rows.append(kEmptyInfo);
            info["info"] = rows;
            write_table(writer, py::str("Summary"), pandas().attr("DataFrame")(info), false);
        }
    });
    buffer.attr("seek")(0);
    return buffer;
}

// The workbook is built whole in memory and only then replaces the file, so a table
// that cannot be written (one without "pval") leaves an earlier file as it was.
py::object save_file(const cm::Args& a) {
    const py::object& tables = a["df_res_all"];
    const py::object& file_out = a["file_out"];
    py::list keys(tables.attr("keys")());
    if (keys.empty()) return py::none();
    std::vector<py::str> texts;
    for (py::handle key : keys) texts.emplace_back(key);
    const std::vector<py::str> names = sheet_names(texts);
    py::object buffer = cm::import_attr("io", "BytesIO")();
    py::object writer = pandas().attr("ExcelWriter")(buffer, py::arg("engine") = "openpyxl");
    with_writer(writer, [&] {
        for (std::size_t i = 0; i < names.size(); ++i) {
            py::object table = tables[keys[i]];
            py::object mask = table[py::str("pval")].attr("le")(a["pv_cutoff"]);
            py::object rows = table.attr("loc")[py::make_tuple(mask, py::slice(py::none(), py::none(), py::none()))];
            write_table(writer, names[i], rows, true);
        }
    });
    py::object content = buffer.attr("getvalue")();
    if (cm::has_attr(file_out, "write")) {
        file_out.attr("write")(content);
        return py::none();
    }
    cm::write_replacing(file_out, [&](const py::str& temporary) {
        py::object file = cm::import_attr("builtins", "open")(temporary, "wb");
        cm::try_finally([&] { file.attr("write")(content); }, [&] { file.attr("close")(); });
    });
    return py::none();
}

py::object load_file(const cm::Args& a) {
    py::object workbook = pandas().attr("ExcelFile")(a["file"]);
    py::dict tables;
    cm::try_finally(
        [&] {
            py::object read_excel = pandas().attr("read_excel");
            for (py::handle name : workbook.attr("sheet_names"))
                tables[name] = read_excel(workbook, name, py::arg("index_col") = a["index_col"]);
        },
        [&] { workbook.attr("close")(); });
    return tables;
}

}  // namespace

void init_excel(py::module_& m) {
    using cm::arg;
    cm::def(m, "save_to_excel_buffer", {arg("tbl_dct"), arg("pv_cutoff", py::float_(0.1))}, save_buffer,
            "Write a dict of tables into an Excel workbook held in memory.\n\n"
            "Parameters\n----------\n"
            "tbl_dct : dict\n"
            "    Sheet name -> DataFrame, written in the dict's order with the row labels.\n"
            "    None and empty tables are passed over. Sheet names are the keys' text,\n"
            "    made valid and unique within Excel's 31 characters; a longer key keeps\n"
            "    its end (the comparison) and is shortened in front.\n"
            "pv_cutoff : float, default 0.1\n"
            "    Accepted for the callers' sake; the tables are written whole.\n\n"
            "Returns\n-------\n"
            "io.BytesIO\n"
            "    The .xlsx workbook, positioned at its start; a single sheet \"Summary\"\n"
            "    when no table was written. Text cells stay text, formulas are never made;\n"
            "    columns are as wide as their header and values (up to 60 characters).\n\n"
            "Examples\n--------\n"
            ">>> buffer = save_to_excel_buffer({\"markers\": df})\n"
            ">>> html = creat_download_link(buffer, \"markers.xlsx\", doc_name=\"table\")\n");

    cm::def(m, "save_to_excel", {arg("df_res_all"), arg("file_out"), arg("pv_cutoff", py::float_(0.1))},
            save_file,
            "Write per-group differential-expression tables into an .xlsx file.\n\n"
            "Parameters\n----------\n"
            "df_res_all : dict\n"
            "    Group -> DataFrame with a numeric column \"pval\"; one sheet per group, named\n"
            "    after the group (made valid and unique within 31 characters, a longer\n"
            "    name keeping its end).\n"
            "file_out : str or path\n"
            "    The .xlsx file; an existing file is replaced once the whole workbook is\n"
            "    built, so a failure leaves it as it was.\n"
            "pv_cutoff : float, default 0.1\n"
            "    Only rows whose \"pval\" is at most this value are written.\n\n"
            "Returns\n-------\n"
            "None\n\n"
            "Examples\n--------\n"
            ">>> save_to_excel(deg_tables, \"deg_results.xlsx\", pv_cutoff=0.05)\n");

    cm::def(m, "load_excel", {arg("file"), arg("index_col", py::int_(0))}, load_file,
            "Read every sheet of a workbook file.\n\n"
            "Parameters\n----------\n"
            "file : str or path\n    The workbook.\n"
            "index_col : int or None, default 0\n    Column that becomes the row labels.\n\n"
            "Returns\n-------\n"
            "dict\n    Sheet name -> DataFrame, in the workbook's sheet order.\n\n"
            "Examples\n--------\n"
            ">>> tables = load_excel(\"deg_results.xlsx\")\n"
            ">>> tables[\"Tumor\"].head()\n");
}

}  // namespace tulvek::viewkit
