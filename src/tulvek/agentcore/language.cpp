// Small coercions the request flows rely on: the language a question should be
// answered in, and a lenient int for identifiers the model may give as text.
#include "agentcore.hpp"
#include "common.hpp"

namespace tulvek::agentcore {

namespace cm = tulvek::common;

namespace {

py::object detect_output_language(const cm::Args& a) {
    py::object search = py::module_::import("re").attr("search");
    py::object query = a["user_query"];
    py::object lowered = query.attr("lower")();
    // An explicit request for a language wins over the script the question is in.
    if (!search("(영어|english)", lowered).is_none()) return py::str("en");
    if (!search("(한글|한국어|korean)", lowered).is_none()) return py::str("ko");
    if (!search("[가-힣]", query).is_none()) return py::str("ko");
    return py::str("en");
}

py::object safe_int(const cm::Args& a) {
    py::handle x = a["x"];
    if (x.is_none() || Py_TYPE(x.ptr()) == &PyLong_Type) return py::reinterpret_borrow<py::object>(x);
    PyObject* converted = PyNumber_Long(x.ptr());
    if (converted == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    return py::reinterpret_steal<py::object>(converted);
}

}  // namespace

void init_language_detection(py::module_& m) {
    cm::def(m, "_detect_output_language", {cm::arg("user_query", cm::Check::Str, "str")},
            detect_output_language,
            "Language to answer a question in: \"en\" or \"ko\".\n\n"
            "An explicit request wins (\"english\"/\"영어\" before \"korean\"/\"한글\"/\"한국어\", "
            "case-insensitive);\notherwise any Hangul syllable means Korean.",
            "str");
}

void init_safe_int(py::module_& m) {
    cm::def(m, "_safe_int", {cm::arg("x")}, safe_int,
            "``int(x)``, or None when ``x`` is None or cannot be converted.");
}

}  // namespace tulvek::agentcore
