// The argument type test of the public functions. Text, dict and list
// parameters take exactly that type; integers take any number and truncate it.
#include <string>

#include "common.hpp"

namespace tulvek::common {

namespace {

const char* expected_name(Check check) {
    switch (check) {
        case Check::Str: return "str";
        case Check::Dict: return "dict";
        case Check::List: return "list";
        case Check::Int: return "int";
        case Check::Float: return "float";
        default: return "object";
    }
}

PyTypeObject* exact_type(Check check) {
    switch (check) {
        case Check::Str: return &PyUnicode_Type;
        case Check::Dict: return &PyDict_Type;
        case Check::List: return &PyList_Type;
        default: return nullptr;
    }
}

[[noreturn]] void raise_with_note(const std::string& message, const char* note) {
    py::object error = py::reinterpret_borrow<py::object>(PyExc_TypeError)(message);
    error.attr("add_note")(note);
    PyErr_SetObject(PyExc_TypeError, error.ptr());
    throw py::error_already_set();
}

std::string argument_message(std::string_view name, std::string_view expected, py::handle value) {
    std::string text = "Argument '";
    text += std::string(name.substr(0, 200));
    text += "' has incorrect type (expected ";
    text += std::string(expected.substr(0, 200));
    text += ", got ";
    text += std::string(Py_TYPE(value.ptr())->tp_name).substr(0, 200);
    text += ")";
    return text;
}

}  // namespace

void raise_argument_type(std::string_view name, std::string_view expected, py::handle value) {
    throw py::type_error(argument_message(name, expected, value));
}

py::object check_argument(std::string_view name, py::handle value, Check check, bool none_ok) {
    if (check == Check::Any) return py::reinterpret_borrow<py::object>(value);
    if (check == Check::Bool) return py::bool_(truthy(value));
    if (value.is_none()) {
        if (none_ok) return py::none();
        raise_argument_type(name, expected_name(check), value);
    }
    if (PyTypeObject* type = exact_type(check)) {
        if (Py_TYPE(value.ptr()) == type) return py::reinterpret_borrow<py::object>(value);
        if (PyObject_TypeCheck(value.ptr(), type)) {
            raise_with_note(argument_message(name, expected_name(check), value),
                            "Subclasses of built-in types are refused here: pass a plain value of "
                            "the expected type.");
        }
        raise_argument_type(name, expected_name(check), value);
    }
    // Numbers: anything with a numeric protocol except text and bytes.
    if (!PyNumber_Check(value.ptr())) raise_argument_type(name, expected_name(check), value);
    PyObject* converted = check == Check::Int ? PyNumber_Long(value.ptr())
                                              : PyNumber_Float(value.ptr());
    if (converted == nullptr) {
        // A number the conversion rejects (NaN, infinity) keeps the conversion's own
        // error; only a value without a numeric form is an argument type error.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        raise_argument_type(name, expected_name(check), value);
    }
    return py::reinterpret_steal<py::object>(converted);
}

}  // namespace tulvek::common
