// Converting a transaction record for the .h5ad writer.
//
// to_h5_safe keeps plain values, turns numpy scalars into native ones, containers into
// lists and text-keyed dicts, and configuration dataclasses into the mapping of their
// fields. Other objects are not walked: an arbitrary object's attributes could hold a
// provider client and with it the API key, so only an allow-list is converted (tables
// stay tables, an in-memory file becomes its bytes) and any other object with
// attributes is stored as its type name. Objects without attributes keep their text form.
#include <utility>

#include "agentcore.hpp"
#include "common.hpp"

namespace tulvek::agentcore {

namespace cm = tulvek::common;

namespace {

bool is_plain_scalar(py::handle x) {
    return x.is_none() || PyBool_Check(x.ptr()) || PyLong_Check(x.ptr()) || PyFloat_Check(x.ptr()) ||
           PyUnicode_Check(x.ptr());
}

py::list converted_items(py::handle items) {
    py::list out;
    for (py::handle item : items) out.append(h5_safe(item));
    return out;
}

// Allow-listed objects; an empty handle when `x` is none of them.
py::object allowed_object(py::handle x) {
    py::module_ dataclasses = py::module_::import("dataclasses");
    if (cm::truthy(dataclasses.attr("is_dataclass")(x)) && !PyType_Check(x.ptr())) {
        py::dict fields;
        for (py::handle field : dataclasses.attr("fields")(x)) {
            py::object name = field.attr("name");
            fields[name] = h5_safe(x.attr(name));
        }
        return std::move(fields);
    }
    py::module_ pandas = py::module_::import("pandas");
    if (py::isinstance(x, pandas.attr("DataFrame"))) return py::reinterpret_borrow<py::object>(x);
    if (py::isinstance(x, pandas.attr("Series"))) return x.attr("to_frame")();
    if (py::isinstance(x, cm::import_attr("io", "BytesIO"))) {
        // getvalue() holds the whole file wherever the stream stands (a download link
        // leaves it at its end).
        return py::module_::import("numpy").attr("frombuffer")(x.attr("getvalue")(),
                                                              py::arg("dtype") = "uint8").attr("copy")();
    }
    return py::object();
}

}  // namespace

py::object h5_safe(py::handle x) {
    // Deep or cyclic input ends in RecursionError instead of exhausting the C stack.
    cm::RecursionGuard guard(" while converting a value for the .h5ad file");
    if (is_plain_scalar(x)) return py::reinterpret_borrow<py::object>(x);
    py::module_ numpy = py::module_::import("numpy");
    if (py::isinstance(x, numpy.attr("generic"))) return x.attr("item")();
    if (py::isinstance(x, numpy.attr("ndarray"))) return py::reinterpret_borrow<py::object>(x);
    if (PyTuple_Check(x.ptr()) || PySet_Check(x.ptr()) || PyList_Check(x.ptr()))
        return converted_items(x);
    if (PyDict_Check(x.ptr())) {
        // A key that is not exactly text becomes its text form, which may be another
        // key's (1 and "1"): with_distinct_keys keeps every value.
        return with_distinct_keys(
            x,
            [](py::handle key) {
                const bool text = Py_TYPE(key.ptr()) == &PyUnicode_Type;
                return std::make_pair(text ? py::reinterpret_borrow<py::object>(key) : py::object(py::str(key)), !text);
            },
            [](py::handle value) { return h5_safe(value); });
    }
    if (py::object allowed = allowed_object(x)) return allowed;
    if (cm::has_attr(x, "__dict__")) {
        // A class is named by itself; any other object by its type.
        if (PyType_Check(x.ptr())) return x.attr("__qualname__");
        return py::str(py::type::handle_of(x).attr("__name__"));
    }
    return py::str(x);
}

void init_h5_safe(py::module_& m) {
    cm::def(m, "to_h5_safe", {cm::arg("x")}, [](const cm::Args& a) { return h5_safe(a["x"]); },
            "A value converted for storage in an .h5ad file's ``uns``.\n\n"
            "None, booleans, numbers and text stay; numpy scalars become native values; numpy\n"
            "arrays stay; tuples, sets and lists become lists and dicts become dicts with text\n"
            "keys, converted at every depth (a key that becomes another key's text, such as 1\n"
            "beside \"1\", takes the first unused \"1 (2)\", \"1 (3)\", ...: every value is kept);\n"
            "a dataclass becomes the dict of its fields; a\n"
            "DataFrame stays a table (a Series becomes one); an in-memory file (BytesIO) becomes\n"
            "a uint8 array of its bytes. Any other object with attributes is stored as its type\n"
            "name, never walked (it could hold a client and its key); the rest as its text.\n"
            "The input is not modified.\n\n"
            "Examples\n--------\n"
            ">>> to_h5_safe({1: (1, 2), \"s\": {3}})\n"
            "{'1': [1, 2], 's': [3]}\n");
}

}  // namespace tulvek::agentcore
