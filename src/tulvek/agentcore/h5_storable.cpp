// The form in which a converted record goes into `uns`, so that writing the data
// matrix to .h5ad and reading it back keeps it. The writer refuses some values that
// to_h5_safe leaves as they are: keys with "/" (and empty, "." or NUL keys), lists it
// cannot make one array of (None, dicts or mixed kinds among the items; kept as a
// mapping marked with kSavedListKey), object arrays holding anything but text (None
// included), record arrays, array subclasses (a matrix, a masked array), text or
// number subclasses, integers beyond 64 bits, dates, times and complex numbers, NUL
// characters (escaped by h5_text) and lone surrogates (U+FFFD) in text and keys,
// tables' texts included (table_texts.cpp), and tables with non-text, repeated or
// nested column labels, a column labelled "_index" (its own name for the index,
// escaped by h5_key), cells of mixed kinds, text with missing values among it, sparse
// columns and indexes, indexes of dates or times or of nullable floats, or of a table
// type of the user's own; and a value nested deeper than its recursive writer (and
// reader) go, which fails every later write of the data matrix.
// Each is given the nearest form the writer accepts, values without one their text
// (bytes as "b'...'", never decoded); nothing is dropped. Keys that meet once
// converted keep every value (distinct_names).
#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "agentcore.hpp"
#include "common.hpp"

namespace tulvek::agentcore {

namespace cm = tulvek::common;

namespace {

// Levels of mappings (a list it cannot make one array of is one, a table one) that an
// entry keeps as such; below that depth a value is kept as its text. The writer and
// the reader walk a level with a few frames of Python each, and well before the
// interpreter's recursion limit, even when called from deep in a notebook's stack.
constexpr int kMaxStoredDepth = 100;

py::object pandas_attr(const char* name) { return cm::import_attr("pandas", name); }

py::object storable(py::handle x, int depth);

// A key in its stored form: lone surrogates replaced by U+FFFD, then escaped by h5_key.
py::str stored_key(py::handle key) { return cm::h5_key(cm::without_lone_surrogates(py::str(key))); }

// `base`, or the first of "base (2)", "base (3)", ... that `used` does not contain.
py::str first_unused_key(const py::str& base, py::handle used) {
    py::str name = base;
    for (long number = 2; used.contains(name); ++number) name = py::str("{} ({})").format(base, number);
    return name;
}

// pandas' verdict on the values' kind: "string" when all are text, "empty" when there
// are none; with `skip_missing`, missing values are left out first.
bool inferred_as(py::handle values, const char* kind, bool skip_missing) {
    return pandas_attr("api").attr("types").attr("infer_dtype")(values, py::arg("skipna") = skip_missing)
        .equal(py::str(kind));
}

bool is_text_data(py::handle values) {
    return inferred_as(values, "string", true) || inferred_as(values, "empty", true);
}

// Only text throughout (no missing value) is written as the text it is.
bool is_text_only(py::handle values) { return inferred_as(values, "string", false); }

bool is_missing(py::handle value) {
    py::object types = pandas_attr("api").attr("types");
    return cm::truthy(types.attr("is_scalar")(value)) && cm::truthy(pandas_attr("isna")(value));
}

// Values (a Series or an Index) as their text, item by item as str() gives it, so
// that bytes keep their text form ("b'\\xff'"), as everywhere else in an entry, where
// pandas' own conversion would decode them (and fail on bytes that are not UTF-8).
// Missing values stay missing, in pandas' text type that the writer takes with them.
py::object as_text(const py::object& values) {
    py::list texts;
    for (py::handle item : py::list(values.attr("tolist")())) {
        if (PyUnicode_Check(item.ptr())) texts.append(item);
        else if (is_missing(item)) texts.append(py::none());
        else texts.append(py::str(item));
    }
    py::object object_values =
        py::isinstance(values, pandas_attr("Index"))
            ? pandas_attr("Index")(texts, py::arg("dtype") = "object", py::arg("name") = values.attr("name"))
            : pandas_attr("Series")(texts, py::arg("index") = values.attr("index"),
                                    py::arg("name") = values.attr("name"), py::arg("dtype") = "object");
    return object_values.attr("astype")("str");
}

enum class ItemKind { Text, Bool, Number, Other };

ItemKind item_kind(py::handle x) {
    if (PyUnicode_Check(x.ptr())) return ItemKind::Text;
    if (PyBool_Check(x.ptr())) return ItemKind::Bool;
    if (PyLong_Check(x.ptr()) || PyFloat_Check(x.ptr())) return ItemKind::Number;
    return ItemKind::Other;
}

// A text value as stored: a lone surrogate (model JSON can carry one) becomes U+FFFD,
// which the file's UTF-8 can hold, and NUL, at which its strings end, is escaped
// reversibly.
py::object stored_text(py::handle text) { return cm::h5_text(cm::without_lone_surrogates(text)); }

py::object storable_scalar(py::handle x) {
    if (PyUnicode_Check(x.ptr())) return stored_text(x);
    if (PyLong_Check(x.ptr()) && !PyBool_Check(x.ptr())) {
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(x.ptr(), &overflow);
        if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow != 0) return py::str(x);
        return py::int_(value);
    }
    if (PyFloat_Check(x.ptr()) && Py_TYPE(x.ptr()) != &PyFloat_Type)
        return py::float_(PyFloat_AsDouble(x.ptr()));
    return py::reinterpret_borrow<py::object>(x);
}

// A list the writer turns into one array: all text, all booleans or all numbers.
bool is_array_like(const py::list& items) {
    if (items.empty()) return true;
    const ItemKind first = item_kind(items[0]);
    if (first == ItemKind::Other) return false;
    for (py::handle item : items)
        if (item_kind(item) != first) return false;
    if (first == ItemKind::Number) {
        for (py::handle item : items) {
            if (!PyLong_Check(item.ptr())) continue;
            int overflow = 0;
            PyLong_AsLongLongAndOverflow(item.ptr(), &overflow);
            if (overflow != 0) return false;
        }
    }
    return true;
}

py::object storable_list(py::handle items, int depth) {
    py::list converted;
    for (py::handle item : items) converted.append(storable(item, depth + 1));
    if (is_array_like(converted)) return std::move(converted);
    // Kept item by item under their positions, marked as a list so that it reads back
    // as one.
    py::dict by_position;
    by_position[py::str(cm::kSavedListKey)] = py::int_(converted.size());
    for (std::size_t i = 0; i < converted.size(); ++i) by_position[py::str(std::to_string(i))] = converted[i];
    return std::move(by_position);
}

// Text arrays hold their items in the form of text values; an array whose items
// all stay is kept itself.
py::object storable_text_array(py::handle array) {
    py::list items = array.attr("ravel")().attr("tolist")();
    py::list stored;
    bool changed = false;
    for (py::handle item : items) {
        py::object value = storable_scalar(item);
        changed = changed || !value.is(item);
        stored.append(value);
    }
    if (!changed) return py::reinterpret_borrow<py::object>(array);
    return cm::import_attr("numpy", "array")(stored, py::arg("dtype") = "object").attr("reshape")(array.attr("shape"));
}

py::object storable_array(py::handle array, int depth) {
    py::object numpy = py::module_::import("numpy");
    if (Py_TYPE(array.ptr()) != reinterpret_cast<PyTypeObject*>(numpy.attr("ndarray").ptr())) {
        // The writer takes plain arrays only. A masked array's items, None where masked,
        // are converted like a list's; any other kind (a matrix) is kept as its array.
        if (py::isinstance(array, numpy.attr("ma").attr("MaskedArray")))
            return storable(h5_safe(array.attr("tolist")()), depth);
        return storable_array(numpy.attr("asarray")(array), depth);
    }
    const std::string kind = py::cast<std::string>(array.attr("dtype").attr("kind"));
    if (kind == "O") {
        // Only text throughout makes a text array; any other item (None, a number, an
        // arbitrary object) is converted like the items of a list.
        py::object items = array.attr("ravel")();
        if (inferred_as(items, "string", false) || inferred_as(items, "empty", false))
            return storable_text_array(array);
        return storable(h5_safe(array.attr("tolist")()), depth);
    }
    if (kind == "U") return storable_text_array(array);
    if (kind == "M" || kind == "m") return array.attr("astype")("str");
    // Records (a tuple each) and raw bytes (their text), as a list's items are.
    if (kind == "V") return storable(h5_safe(array.attr("tolist")()), depth);
    return py::reinterpret_borrow<py::object>(array);
}

// Labels of a nested index joined into one text per entry (whole-index operations),
// each part as str() gives it: bytes keep their text form and a missing part reads
// "nan", where pandas' own conversion would decode the bytes (and fail on bytes that
// are not UTF-8) and leave the whole label missing.
py::object flat_labels(const py::object& index) {
    if (!py::isinstance(index, pandas_attr("MultiIndex"))) return index;
    py::list joined;
    for (py::handle label : index) {
        py::list parts;
        for (py::handle part : label) parts.append(py::str(part));
        joined.append(py::str(" | ").attr("join")(parts));
    }
    return pandas_attr("Index")(joined, py::arg("dtype") = "object");
}

// Whether storing changes the key beyond its reversible escape: a key that is not text
// (a number, a tuple of nested labels) or that holds lone surrogates.
bool changed_by_storing(py::handle key) {
    return !PyUnicode_Check(key.ptr()) || !cm::without_lone_surrogates(key).is(key);
}

// Column labels as distinct keys the writer accepts; text labels keep their names.
py::list column_labels(const py::object& columns) {
    py::list names;
    std::vector<bool> changed;
    const bool nested = py::isinstance(columns, pandas_attr("MultiIndex"));
    for (py::handle label : flat_labels(columns)) {
        names.append(stored_key(label));
        changed.push_back(nested || changed_by_storing(label));
    }
    return distinct_names(names, changed);
}

bool is_number_kind(const std::string& kind) {
    return kind == "b" || kind == "i" || kind == "u" || kind == "f" || kind == "c";
}

// A column's values in a form the writer takes: numbers, booleans, text, categories
// of text or numbers and the nullable integer and boolean arrays stay; a sparse column
// is made dense; other values are written as their text, missing values kept missing.
py::object storable_column(const py::object& column) {
    py::object dtype = column.attr("dtype");
    if (py::isinstance(dtype, pandas_attr("SparseDtype")))
        return storable_column(column.attr("sparse").attr("to_dense")());
    py::object types = pandas_attr("api").attr("types");
    if (py::isinstance(dtype, pandas_attr("CategoricalDtype"))) {
        py::object categories = dtype.attr("categories");
        if (is_text_data(categories) || cm::truthy(types.attr("is_numeric_dtype")(categories)))
            return column;
        return as_text(column.attr("astype")("object"));
    }
    if (py::isinstance(dtype, pandas_attr("StringDtype"))) return column;
    const std::string kind = py::cast<std::string>(dtype.attr("kind"));
    const bool extension = cm::truthy(types.attr("is_extension_array_dtype")(dtype));
    if (extension) {
        if (kind == "i" || kind == "u" || kind == "b") return column;
        if (kind == "f") return column.attr("astype")("float64");
        return column.attr("astype")("str");
    }
    if (is_number_kind(kind)) return column;
    if (kind == "O") {
        if (is_text_only(column)) return column;
        // Numbers or booleans held as objects (a table built with dtype=object) stay
        // numbers; only values of mixed kinds become text.
        py::object inferred = column.attr("infer_objects")();
        if (is_number_kind(py::cast<std::string>(inferred.attr("dtype").attr("kind")))) return inferred;
        return as_text(column);
    }
    return column.attr("astype")("str");
}

// The index in the form its values would take as a column: a sparse index made dense,
// nullable floats as floats, dates and times, and objects of mixed kinds, as text.
py::object storable_index(const py::object& index) {
    py::object values = pandas_attr("Series")(index);
    py::object fixed = storable_column(values);
    if (fixed.is(values)) return index;
    return pandas_attr("Index")(fixed, py::arg("name") = index.attr("name"));
}

// Whether the labels are, one by one, exactly these texts. Compared label by label, as
// `==` on a missing label (pd.NA) has no truth value.
bool labelled_as(py::handle labels, const py::list& texts) {
    py::list given(py::reinterpret_borrow<py::object>(labels));
    if (given.size() != texts.size()) return false;
    for (std::size_t i = 0; i < given.size(); ++i)
        if (Py_TYPE(given[i].ptr()) != &PyUnicode_Type || !given[i].equal(texts[i])) return false;
    return true;
}

py::object storable_table(py::handle table) {
    // A plain table: the writer knows no subclass.
    py::object frame = pandas_attr("DataFrame")(table).attr("copy")();
    const auto width = static_cast<long>(py::len(frame.attr("columns")));
    for (long i = 0; i < width; ++i) {
        py::object column = frame.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
        py::object fixed = storable_column(column);
        if (!fixed.is(column)) frame.attr("isetitem")(i, fixed);
    }
    py::list labels = column_labels(frame.attr("columns"));
    if (!labelled_as(frame.attr("columns"), labels)) frame.attr("columns") = labels;

    py::object index = storable_index(flat_labels(frame.attr("index")));
    py::object name = frame.attr("index").attr("name");
    if (!name.is_none()) {
        py::str text = stored_key(name);
        // The writer keeps the index under its name, which must not be a column's.
        if (labels.contains(text)) text = py::str("{} (index)").format(text);
        index = index.attr("rename")(text);
    }
    if (!index.is(frame.attr("index"))) frame.attr("index") = index;
    return with_table_texts(frame, stored_text);
}

py::object storable(py::handle x, int depth) {
    cm::RecursionGuard guard(" while preparing a value for the .h5ad file");
    if (x.is_none() || PyBool_Check(x.ptr()) || PyLong_Check(x.ptr()) || PyFloat_Check(x.ptr()) ||
        PyUnicode_Check(x.ptr()))
        return storable_scalar(x);
    const bool table = py::isinstance(x, pandas_attr("DataFrame"));
    if (depth >= kMaxStoredDepth && (PyDict_Check(x.ptr()) || PyList_Check(x.ptr()) || table))
        return stored_text(py::str(x));
    if (PyDict_Check(x.ptr())) {
        // A key that differs from another only in lone surrogates becomes the same text;
        // with_distinct_keys keeps both values.
        return with_distinct_keys(
            x, [](py::handle key) { return std::make_pair(py::object(stored_key(key)), changed_by_storing(key)); },
            [depth](py::handle value) { return storable(value, depth + 1); });
    }
    if (PyList_Check(x.ptr())) return storable_list(x, depth);
    if (py::isinstance(x, cm::import_attr("numpy", "ndarray"))) return storable_array(x, depth);
    if (table) return storable_table(x);
    // Native values the writer has no form for (dates and times, complex numbers,
    // bytes: numpy scalars become these) keep their text, as to_h5_safe keeps the
    // text of values it has no rule for.
    return py::str(x);
}

}  // namespace

py::list distinct_names(const py::list& names, const std::vector<bool>& changed) {
    py::set used;
    std::vector<bool> renamed = changed;
    for (std::size_t i = 0; i < changed.size(); ++i) {
        if (changed[i]) continue;
        py::object name = names[i];
        // A repeated name (a table's repeated column label) is renamed after the first.
        if (used.contains(name))
            renamed[i] = true;
        else
            used.add(name);
    }
    py::list out;
    for (std::size_t i = 0; i < renamed.size(); ++i) {
        py::str name = names[i];
        if (renamed[i]) {
            name = first_unused_key(name, used);
            used.add(name);
        }
        out.append(name);
    }
    return out;
}

py::dict with_distinct_keys(py::handle mapping,
                            const std::function<std::pair<py::object, bool>(py::handle)>& key_name,
                            const std::function<py::object(py::handle)>& value) {
    py::list items(mapping.attr("items")());
    py::list names;
    std::vector<bool> changed;
    for (py::handle item : items) {
        auto [name, was_changed] = key_name(item[py::int_(0)]);
        names.append(name);
        changed.push_back(was_changed);
    }
    py::list keys = distinct_names(names, changed);
    py::dict out;
    for (std::size_t i = 0; i < keys.size(); ++i) out[keys[i]] = value(items[i][py::int_(1)]);
    return out;
}

py::object h5_storable(py::handle x) { return storable(x, 0); }

}  // namespace tulvek::agentcore
