// Small record and text primitives of the history lookups: nested field access
// that never fails on a missing level, text normalisation and similarity, and
// set overlaps of cell, gene and keyword lists.
#include <string>

#include "common.hpp"
#include "txlog.hpp"

namespace tulvek::txlog {

namespace cm = tulvek::common;

namespace {

// The comparison may yield an object other than a bool, so its truth is taken separately, and that
// step can raise too. A null result means that a Python exception is already pending.
bool compare(py::handle a, py::handle b, int op) {
    PyObject* result = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (result == nullptr) throw py::error_already_set();
    return cm::truthy(py::reinterpret_steal<py::object>(result));
}

// A template because `_get` passes its varargs and `get_path` a vector of strings. A stored None
// is a value, not a gap: with {"a": {"b": None}} the path a, b gives None, while a, b, c gives
// `fallback` because None is not a dict. With no keys the result is `d` itself, whatever its type.
template <typename Keys>
py::object walk(py::handle d, const Keys& keys, const py::object& fallback) {
    py::object current = py::reinterpret_borrow<py::object>(d);
    for (const auto& key : keys) {
        if (!PyDict_Check(current.ptr())) return fallback;
        // Tested before indexing, so a missing key ends in `fallback` and not in a KeyError.
        if (!contains(current, key)) return fallback;
        current = current[key];
    }
    return current;
}

// "  Foo \t BAR " becomes "foo bar". Stripping comes before the substitution, so no blank is left
// at either end, and a text of whitespace alone becomes empty.
py::str normalise(py::handle s) {
    py::str text = cm::check_argument("s", s, cm::Check::Str, false);
    if (PyUnicode_GetLength(text.ptr()) == 0) return text;
    py::object lowered = text.attr("lower")().attr("strip")();
    return module_attr("re").attr("sub")(R"(\s+)", " ", lowered);
}

}  // namespace

// A truthy value is passed on as the same object, not a copy, so writing to the result would
// change the stored record. Its type is not checked here.
py::object or_empty(py::object value) { return cm::truthy(value) ? value : py::dict(); }

py::object group(py::handle mapping, const char* key) { return or_empty(mapping.attr("get")(key)); }

bool py_ne(py::handle a, py::handle b) { return compare(a, b, Py_NE); }
bool py_lt(py::handle a, py::handle b) { return compare(a, b, Py_LT); }
bool py_gt(py::handle a, py::handle b) { return compare(a, b, Py_GT); }

// The null start and step stand for None. A negative `stop` counts from the end: -1 turns [a, b,
// c] into [a, b].
py::object head(py::handle seq, py::handle stop) {
    PyObject* slice = PySlice_New(nullptr, stop.ptr(), nullptr);
    if (slice == nullptr) throw py::error_already_set();
    return seq[py::reinterpret_steal<py::object>(slice)];
}

py::str as_text(py::handle value) {
    if (PyUnicode_Check(value.ptr())) return py::reinterpret_borrow<py::str>(value);
    return py::str(value);
}

// The keys become Python strings first, since `walk` looks them up in dicts.
py::object get_path(py::handle d, std::initializer_list<const char*> keys, py::object fallback) {
    std::vector<py::str> path;
    for (const char* key : keys) path.emplace_back(key);
    return walk(d, path, fallback);
}

// Both arguments are checked here, before `normalise`, so that an error names `a` or `b` and not
// the `s` of that helper.
double similarity(py::handle a, py::handle b) {
    cm::check_argument("a", a, cm::Check::Str, false);
    cm::check_argument("b", b, cm::Check::Str, false);
    py::str first = normalise(a);
    py::str second = normalise(b);
    // Needed for two empty texts, which SequenceMatcher would rate 1.0. Tested after normalising,
    // so texts of blanks count as empty too.
    if (PyUnicode_GetLength(first.ptr()) == 0 || PyUnicode_GetLength(second.ptr()) == 0) return 0.0;
    py::object matcher = module_attr("SequenceMatcher")(py::none(), first, second);
    return py::cast<double>(py::float_(matcher.attr("ratio")()));
}

// Elements are compared by their text from here on: [1, "1", None] gives {"1"}. A str or a dict
// counts as one value and is not split into characters or keys.
py::set as_set(py::handle x) {
    py::set result;
    if (x.is_none()) return result;
    if (PyList_Check(x.ptr()) || PyTuple_Check(x.ptr()) || PySet_Check(x.ptr())) {
        for (py::handle element : x)
            if (!element.is_none()) result.add(as_text(element));
        return result;
    }
    result.add(as_text(x));
    return result;
}

// Both operands must support `&`, otherwise the TypeError reaches the caller.
double cap_intersection(py::handle a, py::handle b, py::handle cap) {
    PyObject* common = PyNumber_And(a.ptr(), b.ptr());
    if (common == nullptr) throw py::error_already_set();
    py::int_ n(py::len(py::reinterpret_steal<py::object>(common)));
    // The smaller of the two: with a cap of 6, eight common members give 6.0 and four give 4.0.
    // The comparison runs on Python objects, so `cap` need not fit a C++ integer.
    return py::cast<double>(py::float_(py_lt(cap, n) ? py::reinterpret_borrow<py::object>(cap)
                                                     : py::object(n)));
}

void init_primitives(py::module_& m) {
    using cm::arg;
    cm::def(m, "_get", {arg("d"), cm::varargs("keys"), cm::kwarg("default", py::none())},
            [](const cm::Args& a) { return walk(a["d"], a.varargs(), a["default"]); },
            "Read ``d[k1][k2]...``; ``default`` when a level is missing or not a dict.\n\n"
            "Returns\n-------\nobject\n    The stored value itself, or ``default``.");
    cm::def(m, "_norm", {arg("s")},
            [](const cm::Args& a) -> py::object { return normalise(a["s"]); },
            "Lower-case ``s``, strip it and collapse whitespace runs to one blank.");
    cm::def(m, "_sim", {arg("a"), arg("b")},
            [](const cm::Args& a) -> py::object { return py::float_(similarity(a["a"], a["b"])); },
            "Similarity ratio (0..1) of the two normalised texts; 0.0 when either is empty.\n\n"
            "The ratio is ``difflib.SequenceMatcher(None, a, b).ratio()``, so it is not\n"
            "always symmetric.");
    cm::def(m, "_as_set", {arg("x")},
            [](const cm::Args& a) -> py::object { return as_set(a["x"]); },
            "Set of the text forms of a list, tuple or set (None elements skipped), of\n"
            "one other value, or empty for None.");
    cm::def(m, "_cap_intersection", {arg("a_set"), arg("b_set"), arg("cap", py::int_(6))},
            [](const cm::Args& a) -> py::object {
                return py::float_(cap_intersection(a["a_set"], a["b_set"], a["cap"]));
            },
            "Number of common members, at most ``cap``, as a float.");
}

}  // namespace tulvek::txlog
