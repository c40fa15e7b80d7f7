// A small preview of the first result table of a stored tool result: its shape,
// the columns that match the caller's keywords first, the first rows, and a note
// on what was prioritised or cut. Neither the result nor the table is changed.
#include <string>

#include "common.hpp"
#include "txlog.hpp"

namespace tulvek::txlog {

namespace cm = tulvek::common;

namespace {

// The exits of `preview_table` that return a result come through here, so a caller finds the same
// five keys whether or not a table was found.
py::dict make_preview(py::object which_df, py::object shape, py::list columns_shown,
                      py::object head_rows, py::object note) {
    py::dict preview;
    preview["which_df"] = std::move(which_df);
    preview["shape"] = std::move(shape);
    preview["columns_shown"] = std::move(columns_shown);
    preview["head"] = std::move(head_rows);
    preview["note"] = std::move(note);
    return preview;
}

// `rows, cols = shape`: exactly two values.
py::tuple unpack_pair(const py::object& shape) {
    // Accepts whatever can be iterated; a shape that cannot be raises here, and the caller's
    // handler takes that the same way as a wrong length.
    py::tuple values(shape);
    if (py::len(values) != 2) {
        // Set as a Python error and thrown as error_already_set, because that is the type
        // `preview_table` catches; a py::value_error would pass its handler by.
        PyErr_Format(PyExc_ValueError, "expected 2 values to unpack, got %zd",
                     static_cast<Py_ssize_t>(py::len(values)));
        throw py::error_already_set();
    }
    return values;
}

// The bare `:` slice. In `crop` it stands for all columns as well as all rows, depending on its
// place in the index pair.
py::object all_rows() { return py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr)); }

py::object first_rows(py::handle stop) {
    return py::reinterpret_steal<py::object>(PySlice_New(nullptr, stop.ptr(), nullptr));
}

// The selected columns by label and the first `max_rows` rows by position, in
// either order; None when neither works.
py::object crop(const py::object& table, const py::list& selection, py::handle max_rows) {
    // Label selection needs the original column objects, not their text, and row positions need
    // `iloc`, hence two steps. An ordinary failure leads on to the reverse order; other errors are
    // passed on.
    try {
        py::object by_label = table.attr("loc")[py::make_tuple(all_rows(), selection)];
        return by_label.attr("iloc")[py::make_tuple(first_rows(max_rows), all_rows())];
    } catch (py::error_already_set& error) {
        if (!cm::is_ordinary(error)) throw;
    }
    try {
        py::object by_position = table.attr("iloc")[py::make_tuple(first_rows(max_rows), all_rows())];
        return by_position.attr("loc")[py::make_tuple(all_rows(), selection)];
    } catch (py::error_already_set& error) {
        if (!cm::is_ordinary(error)) throw;
    }
    // The preview then has None under "head" but still reports shape and columns.
    return py::none();
}

std::string decimal(py::handle number) { return py::str(number); }

py::dict preview_table(py::handle plot_res_arg, py::handle prefer, py::handle max_rows_arg,
                       py::handle max_cols_arg, py::handle keywords) {
    // The two limits are checked before `plot_res`, which decides the error a caller sees when
    // several arguments are wrong. They stay Python ints, so very large limits work.
    const py::object max_rows = cm::check_argument("max_rows", max_rows_arg, cm::Check::Int, false);
    const py::object max_cols = cm::check_argument("max_cols", max_cols_arg, cm::Check::Int, false);
    const py::dict plot_res = cm::check_argument("plot_res", plot_res_arg, cm::Check::Dict, false);

    py::object chosen;
    py::object table;
    // The first key with a value other than None wins: {"df_res": None, "df_matrix": t} selects
    // "df_matrix". The value is compared with None and not tested for truth, since a pandas
    // DataFrame refuses a truth test.
    for (py::handle key : prefer) {
        PyObject* value = PyDict_GetItemWithError(plot_res.ptr(), key.ptr());
        // A null result has two meanings: the key is absent, or the lookup itself failed, for
        // example on an unhashable key. A pending exception marks the second.
        if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (value != nullptr && value != Py_None) {
            chosen = py::reinterpret_borrow<py::object>(key);
            // The dict lookup returns a borrowed reference, so the table takes one of its own
            // before being used further.
            table = py::reinterpret_borrow<py::object>(value);
            break;
        }
    }
    if (!chosen)
        return make_preview(py::none(), py::none(), py::list(), py::none(),
                            py::str("No table found in plot_res."));

    py::tuple shape;
    py::list columns;
    // Both reads share one handler: a value without a two-part shape or without columns ends in a
    // note, not an exception.
    try {
        shape = unpack_pair(table.attr("shape"));
        columns = py::list(table.attr("columns"));
    } catch (py::error_already_set& error) {
        if (!cm::is_ordinary(error)) throw;
        return make_preview(chosen, py::none(), py::list(), py::none(),
                            as_text(chosen) + py::str(" is not a DataFrame-like object."));
    }

    py::list notes;
    py::list selection;
    if (cm::truthy(keywords)) {
        py::list words;
        // Empty keywords are dropped because an empty string is contained in every label and would
        // make every column a hit.
        for (py::handle word : keywords)
            if (cm::truthy(word)) words.append(as_text(word).attr("lower")());
        py::list hits;
        py::list others;
        // Splits the columns while keeping their order within both groups. With columns gene,
        // cell, Score and the keyword "sc", the selection becomes Score, gene, cell.
        for (py::handle column : columns) {
            py::object label = as_text(column).attr("lower")();
            bool hit = false;
            for (py::handle word : words)
                if (contains(label, word)) { hit = true; break; }
            (hit ? hits : others).append(column);
        }
        // The original labels are appended, not the lower-cased text, because `crop` looks the
        // columns up by them.
        for (py::handle column : hits) selection.append(column);
        for (py::handle column : others) selection.append(column);
        if (py::len(hits) > 0)
            notes.append("Columns prioritized by keywords: " + std::to_string(py::len(hits)) +
                         " matched.");
    } else {
        for (py::handle column : columns) selection.append(column);
    }

    // Cutting comes after the reordering, so matching columns are the last to be lost. The note on
    // matches above counts hits before the cut and can exceed the number of columns shown.
    if (py_gt(py::int_(py::len(selection)), max_cols)) {
        selection = head(selection, max_cols);
        notes.append("Columns truncated to max_cols=" + decimal(max_cols) + ".");
    }
    py::object head_rows = crop(table, selection, max_rows);
    // Compares the full table's row count: 50 rows with a limit of 20 get the note, exactly 20
    // rows do not.
    if (py_gt(shape[0], max_rows))
        notes.append("Rows truncated to max_rows=" + decimal(max_rows) + ".");
    if (py::len(notes) == 0) notes.append("No truncation applied.");

    // Labels are turned into text for the report only now that the selection by label is done.
    py::list shown;
    for (py::handle column : selection) shown.append(as_text(column));
    // The shape given is that of the whole table, not of the cropped head, so a caller can tell
    // how much was left out.
    return make_preview(chosen, py::make_tuple(shape[0], shape[1]), shown, head_rows,
                        py::str(" ").attr("join")(notes));
}

}  // namespace

void init_table_preview(py::module_& m) {
    using cm::kwarg;
    cm::def(m, "summarize_table_from_plot_res",
            {cm::arg("plot_res"), kwarg("prefer", py::make_tuple("df_res", "df_matrix", "df_raw")),
             kwarg("max_rows", py::int_(20)), kwarg("max_cols", py::int_(12)),
             kwarg("col_priority_keywords", py::none())},
            [](const cm::Args& a) -> py::object {
                return preview_table(a["plot_res"], a["prefer"], a["max_rows"], a["max_cols"],
                                     a["col_priority_keywords"]);
            },
            "Preview the first result table of a stored tool result.\n\n"
            "Parameters\n----------\nplot_res : dict\n    The stored tool result.\n"
            "prefer : iterable\n    Entries to try, in order.\n"
            "max_rows, max_cols : int\n    Rows and columns kept in ``head``.\n"
            "col_priority_keywords : iterable or None\n"
            "    Columns whose lower-cased label contains a keyword come first.\n\n"
            "Returns\n-------\ndict\n    ``which_df``, ``shape``, ``columns_shown``, ``head`` and ``note``.");
}

}  // namespace tulvek::txlog
