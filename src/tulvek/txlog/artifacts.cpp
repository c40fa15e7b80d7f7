// What an earlier transaction can offer (a plot, a table, an explanation), and
// the order in which a question's wording prefers those kinds.
#include <array>

#include "common.hpp"
#include "txlog.hpp"

namespace tulvek::txlog {

namespace cm = tulvek::common;

namespace {

// Plain substring tests on the lower-cased question; the first group with a hit wins.
constexpr std::array<const char*, 10> kPlotWords = {
    "그려", "plot", "umap", "heatmap", "dot", "violin", "box", "figure", "이미지", "그림"};
// Tried only after no plot word was found, so the order of these groups matters as much as their
// contents.
constexpr std::array<const char*, 8> kTableWords = {
    "테이블", "표", "리스트", "상위", "top", "rank", "행", "열"};
constexpr std::array<const char*, 5> kExplanationWords = {
    "해석", "설명", "요약", "의미", "interpret"};

// PyUnicode_CompareWithASCIIString needs a real str object on the left and plain ASCII on the
// right, so callers check the type first and the Korean words go through mentions() instead.
bool is(py::handle text, const char* word) {
    return PyUnicode_CompareWithASCIIString(text.ptr(), word) == 0;
}

// The array length is a template parameter so that groups of different sizes share one body. The
// caller lower-cases the text beforehand; the words are stored in lower case.
template <std::size_t N>
bool mentions(const py::str& text, const std::array<const char*, N>& words) {
    for (const char* word : words)
        if (contains(text, py::str(word))) return true;
    return false;
}

}  // namespace

bool has_artifact(py::handle record_arg, py::handle kind) {
    // Checked here as well as at the Python boundary, because the lookups call this function
    // directly with kinds taken from a caller's prefer_order.
    py::dict record = cm::check_argument("res_to_user", record_arg, cm::Check::Dict, false);
    cm::check_argument("query_item", kind, cm::Check::Str, false);
    if (is(kind, "plot")) {
        py::object get = group(record, "plot_res").attr("get");
        // Judged by truth, so an empty string or an empty list of images counts as no plot. Either
        // key alone is enough.
        return cm::truthy(get("img_base64")) || cm::truthy(get("images"));
    }
    if (is(kind, "table")) {
        py::object get = group(record, "plot_res").attr("get");
        // Tested against None rather than for truth: an empty table still counts as held, and a
        // value that refuses a truth test, as a pandas DataFrame does, raises nothing here.
        for (const char* key : {"df_res", "df_matrix", "df_raw"})
            if (!get(key).is_none()) return true;
        return false;
    }
    if (is(kind, "explanation")) {
        py::object text = record.attr("get")("explanation");
        // This test must come before strip(), which None does not have. Text made only of
        // whitespace is then rejected by the second test.
        if (!cm::truthy(text)) return false;
        return cm::truthy(text.attr("strip")());
    }
    return false;
}

py::tuple prefer_order_for(py::handle query) {
    py::str q = cm::check_argument("q", query, cm::Check::Str, false);
    py::str lowered = q.attr("lower")();
    // A question may hit several groups, and the first test decides: "top genes as a heatmap"
    // contains both "top" and "heatmap" and gets the plot order, not the table order.
    if (mentions(lowered, kPlotWords)) return py::make_tuple("plot", "table", "explanation");
    if (mentions(lowered, kTableWords)) return py::make_tuple("table", "plot", "explanation");
    if (mentions(lowered, kExplanationWords)) return py::make_tuple("explanation", "table", "plot");
    return py::make_tuple("plot", "table", "explanation");
}

void init_artifact_test(py::module_& m) {
    cm::def(m, "has_artifact", {cm::arg("res_to_user"), cm::arg("query_item")},
            [](const cm::Args& a) -> py::object {
                return py::bool_(has_artifact(a["res_to_user"], a["query_item"]));
            },
            "Whether a stored record holds an artifact of the kind ``query_item``.\n\n"
            "Parameters\n----------\nres_to_user : dict\n    A transaction record.\n"
            "query_item : str\n    \"plot\", \"table\" or \"explanation\"; any other text gives False.\n\n"
            "Returns\n-------\nbool");
}

void init_prefer_order(py::module_& m) {
    cm::def(m, "infer_prefer_order_from_query", {cm::arg("q")},
            [](const cm::Args& a) -> py::object { return prefer_order_for(a["q"]); },
            "Order in which to try the artifact kinds, read from the question's words.\n\n"
            "Returns\n-------\ntuple of str\n    A permutation of (\"plot\", \"table\", \"explanation\").");
}

}  // namespace tulvek::txlog
