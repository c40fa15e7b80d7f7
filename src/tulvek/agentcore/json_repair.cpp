// Turning a model's answer text into the object its schema asks for: cut the JSON
// out of fences and prose, drop nulls the schema does not require, and give missing
// required keys the empty value of their type.
#include "agentcore.hpp"
#include "common.hpp"

namespace tulvek::agentcore {

namespace cm = tulvek::common;

namespace {

// The answer's JSON part. The closing fence and the stretch that the pattern
// "(\{.*\}|\[.*\])" (dot matching line feeds) finds are located with plain string
// searches: a regular-expression search tries again from every opening, and from
// every blank before a closing fence, which takes minutes on a long answer cut off in
// the middle or indented deep.
py::object extract_json_object(const cm::Args& a) {
    py::object text = a["text"].attr("strip")();
    if (cm::truthy(text.attr("startswith")("```"))) {
        // The opening fence with its language tag and the blanks after it (a match
        // at the start only).
        text = py::module_::import("re").attr("sub")(R"(^```[A-Za-z0-9_\-]*\s*)", "", text);
        // The text already ends without blanks, so a closing fence is its last three
        // characters; the blanks before it go with it.
        if (cm::truthy(text.attr("endswith")("```"))) text = text[py::slice(0, py::len(text) - 3, 1)];
        text = text.attr("strip")();
    }
    auto framed = [&](const char* open, const char* close) {
        return cm::truthy(text.attr("startswith")(open)) && cm::truthy(text.attr("endswith")(close));
    };
    if (framed("{", "}") || framed("[", "]")) return text;
    // The stretch starts at the first opening that has its kind of closing somewhere
    // after it, and runs to the last such closing of the text.
    const py::ssize_t last_brace = py::cast<py::ssize_t>(text.attr("rfind")("}"));
    const py::ssize_t last_bracket = py::cast<py::ssize_t>(text.attr("rfind")("]"));
    const py::ssize_t first_brace = py::cast<py::ssize_t>(text.attr("find")("{"));
    const py::ssize_t first_bracket = py::cast<py::ssize_t>(text.attr("find")("["));
    const bool brace = first_brace >= 0 && first_brace < last_brace;
    const bool bracket = first_bracket >= 0 && first_bracket < last_bracket;
    if (!brace && !bracket) return text;
    const bool from_brace = brace && (!bracket || first_brace < first_bracket);
    const py::ssize_t start = from_brace ? first_brace : first_bracket;
    const py::ssize_t end = from_brace ? last_brace : last_bracket;
    return text[py::slice(start, end + 1, 1)].attr("strip")();
}

py::object drop_nones(py::handle value) {
    cm::RecursionGuard guard(" while dropping None values");
    if (PyDict_Check(value.ptr())) {
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(value))
            if (!item.second.is_none()) out[item.first] = drop_nones(item.second);
        return std::move(out);
    }
    if (PyList_Check(value.ptr())) {
        py::list out;
        for (auto item : py::reinterpret_borrow<py::list>(value)) out.append(drop_nones(item));
        return std::move(out);
    }
    return py::reinterpret_borrow<py::object>(value);
}

// Follows "properties", "required" and "items" only; anything the schema describes
// in other words is cleaned as if nothing there were required.
py::object drop_nones_keep_required(py::handle data, py::handle schema) {
    cm::check_argument("schema", schema, cm::Check::Dict, false);
    cm::RecursionGuard guard(" while dropping None values");
    if (PyList_Check(data.ptr())) {
        py::object items = schema.attr("get")("items", py::dict());
        py::list out;
        for (auto element : py::reinterpret_borrow<py::list>(data))
            out.append(drop_nones_keep_required(element, items));
        return std::move(out);
    }
    if (!PyDict_Check(data.ptr())) return py::reinterpret_borrow<py::object>(data);
    py::object required = schema.attr("get")("required", py::list());
    py::object properties = schema.attr("get")("properties");
    if (!PyDict_Check(properties.ptr())) properties = py::dict();
    py::dict out;
    for (auto item : py::reinterpret_borrow<py::dict>(data)) {
        if (item.second.is_none()) {
            if (cm::truthy(required.attr("__contains__")(item.first))) out[item.first] = py::none();
            continue;
        }
        out[item.first] =
            drop_nones_keep_required(item.second, properties.attr("get")(item.first, py::dict()));
    }
    return std::move(out);
}

py::object empty_value_for(py::handle property_schema) {
    if (!PyDict_Check(property_schema.ptr())) return py::none();
    py::object type = property_schema.attr("get")("type");
    // A type list (nullable or not) gets None, as does an unknown or missing type.
    if (!PyUnicode_Check(type.ptr())) return py::none();
    // Compared only: a name holding a lone surrogate is no known type.
    const std::string name = cm::shown_text(type);
    if (name == "array") return py::list();
    if (name == "object") return py::dict();
    if (name == "string") return py::str("");
    if (name == "boolean") return py::bool_(false);
    if (name == "number") return py::float_(0.0);
    if (name == "integer") return py::int_(0);
    return py::none();
}

py::object ensure_required_defaults(const cm::Args& a) {
    py::dict data = a["data"];
    py::dict schema = a["schema"];
    py::object properties = schema.attr("get")("properties", py::dict());
    for (auto key : schema.attr("get")("required", py::list())) {
        if (data.contains(key)) continue;
        py::object property_schema =
            PyDict_Check(properties.ptr()) ? properties.attr("get")(key) : py::object(py::none());
        data[key] = empty_value_for(property_schema);
    }
    return std::move(data);
}

}  // namespace

void init_json_repair(py::module_& m) {
    using cm::arg;
    using cm::Check;
    cm::def(m, "_drop_nones", {arg("obj")}, [](const cm::Args& a) { return drop_nones(a["obj"]); },
            "A copy without None values in dicts at any depth (None list elements stay).");
    cm::def(m, "_extract_json_object", {arg("text", Check::Str, "str")}, extract_json_object,
            "The part of a model's answer that should hold the JSON: the answer without a\n"
            "surrounding code fence, or the stretch from the first opening brace or bracket\n"
            "to the last matching closing one.",
            "str");
}

void init_required_defaults(py::module_& m) {
    using cm::arg;
    using cm::Check;
    cm::def(m, "_ensure_required_defaults",
            {arg("data", Check::Dict, "dict"), arg("schema", Check::Dict, "dict")},
            ensure_required_defaults,
            "Adds each missing top-level required key with the empty value of its type\n"
            "(list, dict, None for a nullable type, \"\", False, 0.0 or 0); in place, returns "
            "``data``.",
            "dict");
}

void init_required_aware_cleaning(py::module_& m) {
    cm::def(m, "_drop_nones_keep_required",
            {cm::arg("data"), cm::arg("schema", cm::Check::Dict, "dict")},
            [](const cm::Args& a) { return drop_nones_keep_required(a["data"], a["schema"]); },
            "Drop None values recursively, but keep keys that are required by the schema,\n"
            "following nested schemas.");
}

}  // namespace tulvek::agentcore
