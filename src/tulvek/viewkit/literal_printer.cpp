// The literal printer of the code snippet: writes a value as indented source
// text that reads back as an equal value (dicts, lists, tuples, text, numbers,
// None, booleans and dataclasses built from them). Every element of a non-empty
// container stands on a line of its own.
#include <string>
#include <unordered_set>

#include "common.hpp"
#include "viewkit.hpp"

namespace tulvek::viewkit {

namespace cm = tulvek::common;

namespace {

// Text crosses as UTF-8 with surrogates passed through, so that any str the
// interpreter holds survives the round trip unchanged.
std::string utf8(py::handle text) {
    py::object bytes = py::reinterpret_steal<py::object>(
        PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    if (!bytes) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

std::string repr_text(py::handle value) { return utf8(py::repr(value)); }

// An indent beyond a million columns lays nothing out; a few lines of it would
// already take gigabytes.
constexpr py::ssize_t kMaxIndent = 1 << 20;

// `" " * indent` as Python builds it (empty below zero, Python's OverflowError for
// an int beyond any index), refused before allocating when it is absurdly wide.
std::string pad_of(const py::object& indent) {
    const py::ssize_t width = cm::size_value(indent, kMaxIndent, "an indent");
    return std::string(static_cast<std::size_t>(width > 0 ? width : 0), ' ');
}

class Printer {
public:
    explicit Printer(py::handle named)
        : is_dataclass_(cm::import_attr("dataclasses", "is_dataclass")),
          fields_(cm::import_attr("dataclasses", "fields")),
          dumps_(cm::import_attr("json", "dumps")),
          named_(py::reinterpret_borrow<py::object>(named)) {}

    // `indent` stays a Python int: any size is accepted until a padding is built.
    std::string print(py::handle x, const py::object& indent) {
        for (py::handle pair : named_)
            if (py::object(pair[py::int_(0)]).is(x)) return utf8(pair[py::int_(1)]);
        const py::object deeper = indent + py::int_(4);
        if (cm::truthy(is_dataclass_(x)) && !PyType_Check(x.ptr())) {
            Nesting guard(*this, x);
            return dataclass(x, deeper, pad_of(indent), pad_of(deeper));
        }
        if (PyDict_Check(x.ptr())) {
            if (py::len(x) == 0) return "{}";
            Nesting guard(*this, x);
            const std::string pad = pad_of(indent), inner = pad_of(deeper);
            std::string text = "{\n";
            bool first = true;
            for (py::handle item : x.attr("items")()) {
                if (!first) text += ",\n";
                first = false;
                text += inner + print(item[py::int_(0)], py::int_(0)) + ": " + print(item[py::int_(1)], deeper);
            }
            return text + "\n" + pad + "}";
        }
        if (PyList_Check(x.ptr()) || PyTuple_Check(x.ptr())) {
            const bool is_list = PyList_Check(x.ptr());
            const auto size = py::len(x);
            if (size == 0) return is_list ? "[]" : "()";
            Nesting guard(*this, x);
            const std::string pad = pad_of(indent), inner = pad_of(deeper);
            std::string text = is_list ? "[\n" : "(\n";
            bool first = true;
            for (py::handle element : x) {
                if (!first) text += ",\n";
                first = false;
                text += inner + print(element, deeper);
            }
            if (!is_list && size == 1) text += ",";
            return text + "\n" + pad + (is_list ? "]" : ")");
        }
        if (PyUnicode_Check(x.ptr())) return utf8(dumps_(x, py::arg("ensure_ascii") = false));
        if (x.is_none()) return "None";
        if (PyBool_Check(x.ptr())) return x.ptr() == Py_True ? "True" : "False";
        if (PyFloat_Check(x.ptr())) return cm::float_source(x);
        return repr_text(x);  // integers and every other object
    }

private:
    // Tracks the containers being printed: a value that contains itself ends in
    // a ValueError, nesting deeper than the interpreter allows in a RecursionError.
    class Nesting {
    public:
        Nesting(Printer& printer, py::handle x)
            : printer_(printer), key_(x.ptr()), depth_(" while printing a literal") {
            if (printer_.open_.count(key_) != 0)
                throw py::value_error("Cannot print a value that contains itself.");
            printer_.open_.insert(key_);
        }
        ~Nesting() { printer_.open_.erase(key_); }
        Nesting(const Nesting&) = delete;
        Nesting& operator=(const Nesting&) = delete;

    private:
        Printer& printer_;
        PyObject* key_;
        cm::RecursionGuard depth_;
    };

    std::string dataclass(py::handle x, const py::object& deeper, const std::string& pad, const std::string& inner) {
        // Names are spliced into source text, so they must be plain identifiers.
        py::object class_name = py::type::handle_of(x).attr("__name__");
        if (!cm::is_identifier(class_name))
            throw py::value_error("Dataclass name " + repr_text(class_name) +
                                  " is not a Python identifier.");
        std::string text = utf8(class_name) + "(\n";
        bool first = true;
        for (py::handle field : fields_(x)) {
            py::object name = field.attr("name");
            if (!cm::is_identifier(name))
                throw py::value_error("Dataclass field name " + repr_text(name) +
                                      " is not a Python identifier.");
            if (!first) text += ",\n";
            first = false;
            text += inner + utf8(name) + "=" + print(py::getattr(x, name), deeper);
        }
        return text + "\n" + pad + ")";
    }

    py::object is_dataclass_;
    py::object fields_;
    py::object dumps_;
    py::object named_;
    std::unordered_set<PyObject*> open_;
};

}  // namespace

py::str py_literal(py::handle value, const py::object& indent, py::handle named) {
    const std::string text = Printer(named).print(value, indent);
    PyObject* result = PyUnicode_DecodeUTF8(text.data(), static_cast<py::ssize_t>(text.size()),
                                            "surrogatepass");
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(result);
}

void init_literal_printer(py::module_& m) {
    cm::def(m, "_py_literal_pretty", {cm::arg("x"), cm::arg("indent", py::int_(0), cm::Check::Int)},
            [](const cm::Args& a) -> py::object {
                return py_literal(a["x"], a["indent"]);
            },
            "Write ``x`` as indented Python literal text.\n\n"
            "Dicts (in their own order), lists and tuples put every element on a line of its\n"
            "own, four columns right of ``indent``, the column of the closing bracket;\n"
            "dataclass instances are written as ``Name(field=value, ...)``, text as JSON\n"
            "strings (non-ASCII kept), NaN and the infinities as ``float(\"nan\")``,\n"
            "``float(\"inf\")`` and ``float(\"-inf\")``, anything else by its repr.\n");
}

}  // namespace tulvek::viewkit
