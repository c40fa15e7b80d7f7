// The texts a saved table holds as data, walked once for saving and once for reading
// back: text cells, the categories of categorical columns and the index values. The
// .h5ad writer stores each as an HDF5 string, which ends at a NUL and is UTF-8, so all
// of them take the rule of text values (h5_storable.cpp, store_format.cpp).
#include <string>

#include "agentcore.hpp"
#include "common.hpp"

namespace tulvek::agentcore {

namespace cm = tulvek::common;

namespace {

using TextRule = py::object (*)(py::handle);

py::object pandas_attr(const char* name) { return cm::import_attr("pandas", name); }

// An array of objects or of pandas strings with its text items through `text`; the
// same array when none changes.
py::object with_texts(const py::object& values, TextRule text) {
    py::list items = values.attr("tolist")();
    py::list converted;
    bool changed = false;
    for (py::handle item : items) {
        py::object value =
            PyUnicode_Check(item.ptr()) ? text(item) : py::reinterpret_borrow<py::object>(item);
        changed = changed || !value.is(item);
        converted.append(value);
    }
    if (!changed) return values;
    return pandas_attr("array")(converted, py::arg("dtype") = values.attr("dtype"));
}

// A categorical array with its categories through `text`. Categories that become one
// text (lone surrogates replaced) are merged: each cell still reads as its text.
py::object with_category_texts(const py::object& categorical, TextRule text) {
    py::object categories = categorical.attr("categories").attr("array");
    py::object renamed = with_texts(categories, text);
    if (renamed.is(categories)) return categorical;
    py::object names = pandas_attr("Index")(renamed);
    if (cm::truthy(names.attr("is_unique"))) return categorical.attr("rename_categories")(names);
    py::object numpy = py::module_::import("numpy");
    py::object merged = names.attr("drop_duplicates")();
    py::object codes = categorical.attr("codes");
    py::object new_codes = merged.attr("get_indexer")(names).attr("take")(codes);
    new_codes = numpy.attr("where")(codes.attr("__lt__")(0), -1, new_codes);
    return pandas_attr("Categorical")
        .attr("from_codes")(new_codes, py::arg("categories") = merged,
                            py::arg("ordered") = categorical.attr("ordered"));
}

// The array of a column or an index with its texts converted, or itself.
py::object with_array_texts(const py::object& values, TextRule text) {
    py::object dtype = values.attr("dtype");
    if (py::isinstance(dtype, pandas_attr("CategoricalDtype"))) return with_category_texts(values, text);
    if (py::cast<std::string>(dtype.attr("kind")) == "O") return with_texts(values, text);
    return values;
}

}  // namespace

py::object with_table_texts(py::handle table, TextRule text) {
    py::object frame = py::reinterpret_borrow<py::object>(table);
    bool copied = false;
    auto writable = [&] {
        if (!copied) frame = frame.attr("copy")(py::arg("deep") = false);
        copied = true;
        return frame;
    };
    const auto width = static_cast<long>(py::len(frame.attr("columns")));
    for (long i = 0; i < width; ++i) {
        py::object column = frame.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
        py::object values = column.attr("array");
        py::object converted = with_array_texts(values, text);
        if (!converted.is(values)) writable().attr("isetitem")(i, converted);
    }
    py::object index = frame.attr("index");
    py::object values = index.attr("array");
    py::object converted = with_array_texts(values, text);
    if (!converted.is(values))
        writable().attr("index") = pandas_attr("Index")(converted, py::arg("name") = index.attr("name"));
    return frame;
}

}  // namespace tulvek::agentcore
