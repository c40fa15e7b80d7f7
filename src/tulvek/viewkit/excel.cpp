// Excel export and import through pandas and openpyxl.
//
// Table text is data, never a formula: openpyxl turns any text that starts with
// "=" into a formula cell, so such cells are set back to text cells after each
// sheet is written (text starting with "+", "-" or "@" is stored as text anyway).
// Sheet names are made valid and unique, so that no table overwrites another, and
// text XML cannot hold (stray control characters) is written with U+FFFD in its place.
#include <algorithm>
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

py::str cut(const py::str& text, py::ssize_t length) {
    return text[py::slice(0, std::min(length, static_cast<py::ssize_t>(py::len(text))), 1)];
}

py::str casefold(const py::str& text) { return text.attr("casefold")(); }

// The key's text form with the forbidden characters replaced, cut to 31
// characters, not empty and neither starting nor ending with an apostrophe.
py::str valid_sheet_name(const py::str& text) {
    py::str name = cut(cm::import_attr("re", "sub")(kForbiddenInSheetName, "_", cm::xml_text(text)), kMaxSheetName);
    if (py::len(name) == 0) return py::str("Sheet");
    const auto length = static_cast<py::ssize_t>(py::len(name));
    if (cm::truthy(name.attr("startswith")("'")))
        name = py::str("_") + py::object(name[py::slice(1, length, 1)]);
    if (cm::truthy(name.attr("endswith")("'")))
        name = py::object(name[py::slice(0, length - 1, 1)]) + py::str("_");
    return name;
}

// Sheet names for the given key texts, in order. A key that is already a valid,
// distinct name keeps it; the others get their valid form, numbered " (2)",
// " (3)", ... within 31 characters when it is taken (names compare ignoring case).
std::vector<py::str> sheet_names(const std::vector<py::str>& texts) {
    std::vector<py::str> names;
    std::vector<bool> kept;
    py::set used;
    for (const py::str& text : texts) {
        names.push_back(valid_sheet_name(text));
        const bool keep = names.back().equal(text) && !used.contains(casefold(text));
        kept.push_back(keep);
        if (keep) used.add(casefold(text));
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (kept[i]) continue;
        const py::str base = names[i];
        for (long number = 2; used.contains(casefold(names[i])); ++number) {
            const py::str suffix(" (" + std::to_string(number) + ")");
            names[i] = cut(base, kMaxSheetName - static_cast<py::ssize_t>(py::len(suffix))) + suffix;
        }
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
            "    made valid and unique within Excel's 31 characters.\n"
            "pv_cutoff : float, default 0.1\n"
            "    Accepted for the callers' sake; the tables are written whole.\n\n"
            "Returns\n-------\n"
            "io.BytesIO\n"
            "    The .xlsx workbook, positioned at its start; a single sheet \"Summary\"\n"
            "    when no table was written. Text cells stay text, formulas are never made.\n\n"
            "Examples\n--------\n"
            ">>> buffer = save_to_excel_buffer({\"markers\": df})\n"
            ">>> html = creat_download_link(buffer, \"markers.xlsx\", doc_name=\"table\")\n");

    cm::def(m, "save_to_excel", {arg("df_res_all"), arg("file_out"), arg("pv_cutoff", py::float_(0.1))},
            save_file,
            "Write per-group differential-expression tables into an .xlsx file.\n\n"
            "Parameters\n----------\n"
            "df_res_all : dict\n"
            "    Group -> DataFrame with a numeric column \"pval\"; one sheet per group, named\n"
            "    after the group (made valid and unique within 31 characters).\n"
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
