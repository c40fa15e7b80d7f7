// Choosing an earlier transaction by the router fields of the current request
// (analysis, cell type, wanted artifact) with a fixed decision tree over the
// newest records. The text "none" is how the router says a field is unset.
#include "common.hpp"
#include "txlog.hpp"

namespace tulvek::txlog {

namespace cm = tulvek::common;

namespace {

bool is_unset(py::handle field) { return PyUnicode_CompareWithASCIIString(field.ptr(), "none") == 0; }

struct Test {
    bool analysis;
    bool celltype;
    bool artifact;
};

struct Request {
    py::object analysis;
    py::object celltype;
    py::object query_item;
};

py::object stored_field(py::handle record, const char* field) {
    return get_path(record, {"router_res", field}, py::str("none"));
}

// One pass over the window, newest first: the first record that meets `test`.
// Fields are compared before the artifact test is made.
py::object scan(const py::object& window, const Request& request, Test test, py::ssize_t& index) {
    py::ssize_t position = 0;
    for (py::handle record : window) {
        const py::ssize_t here = position++;
        if (test.analysis && !cm::equal(stored_field(record, "target_analysis"), request.analysis))
            continue;
        if (test.celltype && !cm::equal(stored_field(record, "target_celltype"), request.celltype))
            continue;
        if (test.artifact && !has_artifact(record, request.query_item)) continue;
        index = here;
        return py::reinterpret_borrow<py::object>(record);
    }
    return py::object();
}

py::tuple nothing() { return py::make_tuple(py::none(), "none", py::none()); }

py::object select_best_previous(const cm::Args& a) {
    using cm::Check;
    const py::object max_lookback = cm::check_argument("max_lookback", a["max_lookback"], Check::Int, false);
    const Request request{cm::check_argument("target_analysis", a["target_analysis"], Check::Str, false),
                          cm::check_argument("target_celltype", a["target_celltype"], Check::Str, false),
                          cm::check_argument("query_item", a["query_item"], Check::Str, false)};
    cm::check_argument("curr_res", a["curr_res"], Check::Dict, true);

    const py::object buf = a["self"].attr("buf");
    if (!cm::truthy(buf)) return nothing();
    const bool analysis = !is_unset(request.analysis);
    const bool celltype = !is_unset(request.celltype);
    const bool artifact = !is_unset(request.query_item);
    const auto newest = [&] { return py::make_tuple(buf[py::int_(0)], "none", 0); };
    if (!analysis && !celltype && !artifact) return newest();

    // Each case runs its passes in order; a pass that tests the artifact reports
    // the requested kind, any other reports "none".
    std::vector<Test> passes;
    if (!celltype) {
        passes.push_back({analysis, false, artifact});
    } else if (analysis && artifact) {
        passes = {{true, true, true}, {false, true, true}, {true, true, false}};
    } else {
        passes.push_back({analysis, true, artifact});
    }
    const py::object window = head(buf, max_lookback);
    for (const Test& test : passes) {
        py::ssize_t index = 0;
        py::object found = scan(window, request, test, index);
        if (found)
            return py::make_tuple(found, test.artifact ? request.query_item : py::str("none"), index);
    }
    // Only a request that names nothing but the artifact falls back to the newest record.
    if (!analysis && !celltype) return newest();
    return nothing();
}

}  // namespace

cm::MethodDef select_best_previous_method() {
    using cm::kwarg;
    return {"select_best_previous",
            {cm::arg("self"), kwarg("target_analysis", py::str("none")),
             kwarg("target_celltype", py::str("none")), kwarg("query_item", py::str("none")),
             kwarg("curr_res", py::none()), kwarg("max_lookback", py::int_(3)),
             kwarg("prefer_order", py::none())},
            select_best_previous,
            "Pick an earlier record by analysis, cell type and wanted artifact.\n\n"
            "A field equal to \"none\" is unset. With a cell type, an analysis and an\n"
            "artifact all given, the analysis and then the artifact are dropped in turn\n"
            "when nothing matches. Only the last ``max_lookback`` records are examined.\n\n"
            "Returns\n-------\ntuple\n    ``(record, chosen_item, index)``, or ``(None, \"none\", None)``."};
}

}  // namespace tulvek::txlog
