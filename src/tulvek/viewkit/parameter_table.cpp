// A tool call's complete arguments as a three-column table (Category, Parameter,
// Value): nested dicts and dataclasses become dotted categories, values become
// bounded texts, and the styled view escapes every cell and its caption.
#include <string>

#include "common.hpp"
#include "viewkit.hpp"

namespace tulvek::viewkit {

namespace cm = tulvek::common;

namespace {

// Decides whether a value becomes a category of its own or stays a single row. Dict subclasses
// count as dicts; a list stays one value even when it holds dicts.
bool expands(py::handle value) {
    return cm::truthy(name("is_dataclass")(value)) || PyDict_Check(value.ptr());
}

// A key that names a category by itself must be text (or None).
py::object category_key(py::handle key) {
    // The exact check also turns away subclasses of str. None passes and is kept as None, not
    // turned into text.
    if (!key.is_none() && !PyUnicode_CheckExact(key.ptr()))
        throw py::type_error("Expected str, got " + std::string(Py_TYPE(key.ptr())->tp_name).substr(0, 200));
    return py::reinterpret_borrow<py::object>(key);
}

// Collects rows depth first, in the order items() yields them, with values still raw. With root
// "General" and sep ".", {"a": 1, "m": {"x": 2, "o": {"y": 3}}} gives ("General", "a", 1), ("m",
// "x", 2), ("m.o", "y", 3).
struct Flattener {
    py::object root;
    py::str sep;
    py::list rows;

    // Adds the entries of obj under category and calls itself for entries that expand. An empty
    // dict adds no row, so its key does not show up in the table.
    void walk(py::object obj, const py::object& category) {
        // Depth is set by the caller's data, and a dict that holds itself has no bottom, so each
        // level takes the guard before it goes deeper.
        cm::RecursionGuard guard(" while flattening arguments");
        // asdict also converts dataclasses nested inside this one, so those reach the loop below
        // as plain dicts.
        if (cm::truthy(name("is_dataclass")(obj))) obj = name("asdict")(obj);
        for (py::handle item : obj.attr("items")()) {
            py::object key = py::reinterpret_borrow<py::object>(item[py::int_(0)]);
            py::object value = item[py::int_(1)];
            if (!expands(value)) {
                rows.append(py::make_tuple(category, key, value));
                continue;
            }
            // A category equal to the root adds no prefix, so a nested key then stands alone and
            // must pass category_key. Under another category the key is joined as text, whatever
            // its type: {"m": {1: {"x": 2}}} gives "m.1".
            const bool at_root = category.equal(root);
            walk(value, at_root ? category_key(key)
                                : py::object(py::str(category) + sep + py::str(key)));
        }
    }

    // Differs from walk in where entries land: plain values go under root, while a nested one
    // starts a category from its bare key, "m" and not "General.m".
    void top(const py::object& args) {
        for (py::handle item : args.attr("items")()) {
            py::object key = py::reinterpret_borrow<py::object>(item[py::int_(0)]);
            py::object value = item[py::int_(1)];
            if (expands(value)) walk(value, category_key(key));
            else rows.append(py::make_tuple(root, key, value));
        }
    }
};

py::list flatten_args(const py::object& args, const py::object& root, const py::str& sep) {
    Flattener f{root, sep, py::list()};
    f.top(args);
    return f.rows;
}

// The dataclass test comes before the container test, so a dataclass derived from list keeps its
// own text. A tuple (1, 2) reads "[1, 2]" and a set {1} reads "[1]", but a frozenset keeps
// Python's own form, "frozenset({1})".
py::str val_to_str(py::handle v, const py::object& maxlen) {
    py::str text;
    if (v.is_none()) {
        text = py::str("None");
    } else if (cm::truthy(name("is_dataclass")(v))) {
        text = py::str(v);
    } else if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()) || PyAnySet_Check(v.ptr())) {
        text = PyFrozenSet_Check(v.ptr()) ? py::str(v)
                                         : py::str(cm::list_snapshot(v));
    } else {
        text = py::str(v);
    }
    // Length is counted in characters, not bytes, and a text of exactly maxlen stays whole. With
    // maxlen 10, a text of 12 characters keeps its first 7 and gains "...", which makes 10 again.
    if (static_cast<py::ssize_t>(py::len(text)) <= cm::index_value(maxlen)) return text;
    // Python slicing: a negative cut counts back from the end. The bound stays a
    // Python int, so `maxlen - 3` cannot overflow.
    py::object head = text[py::slice(py::none(), maxlen - py::int_(3), py::none())];
    return py::str(head + py::str("..."));
}

// Builds the list that Styler.set_table_styles takes: one dict per CSS selector, whose "props" is
// a list of (property, value) pairs.
py::object table_styles() {
    auto rule = [](const char* selector, std::initializer_list<std::pair<const char*, const char*>> props) {
        py::list list;
        for (const auto& [property, value] : props) list.append(py::make_tuple(property, value));
        py::dict d;
        d["selector"] = selector;
        d["props"] = list;
        return d;
    };
    py::list styles;
    styles.append(rule("caption", {{"font-size", "16px"}, {"font-weight", "600"},
                                   {"text-align", "left"}, {"margin-bottom", "2px"}}));
    styles.append(rule("th", {{"font-size", "14px"}, {"text-align", "left"},
                              {"border-bottom", "1px solid #ddd"}}));
    styles.append(rule("td", {{"font-size", "14px"}, {"border-bottom", "1px solid #f0f0f0"},
                              {"vertical-align", "top"}}));
    return styles;
}

py::object display_analysis_parameters(const cm::Args& a) {
    const py::object maxlen = a["max_value_len"];
    // The root name must stay the same as the "General" that the rank column compares with;
    // otherwise the root rows would be sorted in among the other categories.
    py::list rows = flatten_args(a["full_args"], py::str("General"), py::str("."));

    // Naming the columns gives even an empty argument dict a frame with all three, so the lookups
    // of "Value" and "Category" below still work.
    py::list columns;
    for (const char* column : {"Category", "Parameter", "Value"}) columns.append(column);
    py::object df = name("pd").attr("DataFrame")(rows, py::arg("columns") = columns);
    // Values are cut here, before the styler escapes them, so the bound counts characters as the
    // reader sees them and a cut cannot split an HTML entity.
    py::cpp_function format([maxlen](py::handle v) { return val_to_str(v, maxlen); });
    df["Value"] = df["Value"].attr("map")(format);

    // The root category first, whatever its name sorts as; a stable multi-key sort.
    df["__cat_rank"] = df["Category"].attr("__ne__")("General").attr("astype")("int64");
    // Rank is 0 for "General" and 1 for the rest, so "Alpha", "General", "model" come out as
    // "General", "Alpha", "model". The helper column is dropped afterwards, while the index keeps
    // each row's position from flattening.
    py::list keys;
    for (const char* key : {"__cat_rank", "Category", "Parameter"}) keys.append(key);
    df = df.attr("sort_values")(py::arg("by") = keys, py::arg("kind") = "stable")
             .attr("drop")(py::arg("columns") = "__cat_rank");

    // None and an empty title both fall back to the default, so the tool name "run" gives "run
    // parameters".
    py::object title = a["title"];
    const py::str caption = (!title.is_none() && py::len(title) > 0)
                                ? py::str(title)
                                : py::str(a["tool_name"] + py::str(" parameters"));
    py::dict bold;
    bold["font-weight"] = "600";
    py::list category;
    category.append("Category");
    // The escape option of format covers the cells only, so the caption is escaped separately. The
    // caption variable itself stays plain for the text fallback below.
    py::object styler = df.attr("style")
                            .attr("hide")(py::arg("axis") = "index")
                            .attr("format")(py::arg("escape") = "html")
                            .attr("set_caption")(name("_html").attr("escape")(caption))
                            .attr("set_table_styles")(table_styles())
                            .attr("set_properties")(py::arg("subset") = category, **bold);
    if (!cm::truthy(a["show"])) return py::make_tuple(df, styler);

    // Fetched from IPython.display on each call and not through name(), so rebinding the module's
    // own display has no effect here.
    py::object display = py::module_::import("IPython.display").attr("display");
    cm::run_guarded([&] { display(styler); },
                    [&](const py::object&) {
                        // The fallback writes the caption as plain text, since the unstyled frame
                        // has no place for it.
                        cm::print(caption);
                        display(df);
                    });
    return py::none();
}

}  // namespace

void init_parameter_table(py::module_& m) {
    using cm::arg;
    using cm::Check;
    using cm::kwarg;
    cm::def(m, "display_analysis_parameters",
            {arg("tool_name", Check::Str), arg("full_args", Check::Dict),
             kwarg("title", py::none(), Check::Str), kwarg("max_value_len", py::int_(160), Check::Int),
             kwarg("show", py::bool_(true), Check::Bool)},
            display_analysis_parameters,
            "Show a tool call's arguments as a Category / Parameter / Value table.\n\n"
            "Parameters\n----------\n"
            "tool_name : str\n    Names the default caption ('<tool_name> parameters').\n"
            "full_args : dict\n    The arguments; nested dicts and dataclasses become categories.\n"
            "title : str, optional\n    Caption; the default is used when empty.\n"
            "max_value_len : int\n    Longer value texts are cut and end in '...'.\n"
            "show : bool\n    Display the styled table (True) or return it.\n\n"
            "Returns\n-------\nNone or (DataFrame, Styler)\n    The table and its styled view when ``show`` is false.");
    cm::def(m, "_flatten_args",
            {arg("args", Check::Dict), kwarg("category_root", py::str("General"), Check::Str),
             kwarg("sep", py::str("."), Check::Str)},
            [](const cm::Args& a) -> py::object {
                return flatten_args(a["args"], a["category_root"], a["sep"]);
            },
            "Flatten nested arguments into (category, parameter, value) rows, in order.");
    // The default of 140 applies to direct calls only; the table passes its own max_value_len, 160
    // unless the caller sets it.
    cm::def(m, "_val_to_str", {arg("v"), arg("maxlen", py::int_(140), Check::Int)},
            [](const cm::Args& a) -> py::object {
                return val_to_str(a["v"], a["maxlen"]);
            },
            "One value as text of at most ``maxlen`` characters (cut texts end in '...').\n\n"
            "Lists, tuples and sets are written as lists.");
}

}  // namespace tulvek::viewkit
