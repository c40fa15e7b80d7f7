// What the two request flows share: progress lines, token totals, the tool run with
// its result checks, the kept part of a result and the reproducible snippet.
#include <chrono>
#include <cstdio>
#include <string>

#include "agentcore.hpp"
#include "common.hpp"

namespace tulvek::agentcore {

namespace cm = tulvek::common;

namespace {

constexpr const char* kKeptResultKeys[] = {"data",         "img_base64",  "table_summaries",
                                           "images",       "html_base64", "warning_message"};

// `except` is a text not to print again (a failed result's own message, which the
// caller prints).
void print_warnings(py::handle warnings, py::handle except = py::none()) {
    // A lone text is compared whole with `except`, a list item by item; anything else prints
    // nothing.
    if (PyUnicode_Check(warnings.ptr())) {
        if (!warnings.equal(except)) cm::print(py::str(cm::kWarning) + py::reinterpret_borrow<py::str>(warnings));
    } else if (PyList_Check(warnings.ptr())) {
        // Empty items are skipped, and items that are not text are printed in their str() form.
        for (auto item : warnings)
            if (cm::truthy(item) && !item.equal(except)) cm::print(py::str(cm::kWarning) + py::str(item));
    }
}

}  // namespace

std::string two_decimals(double seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", seconds);
    return text;
}

double clock_seconds() {
    using clock = std::chrono::steady_clock;
    // A steady clock does not jump when the system time is set, but its value has no calendar
    // meaning: only the difference of two readings is useful.
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

py::str done_text(double seconds, py::handle usage) {
    // Takes the last value in insertion order instead of looking up a key, so the usage mapping
    // must list its total last: values 10, 5 and 15 after 1.5 seconds read "done (1.50, 15)". An
    // empty mapping shows None.
    py::list values(usage.attr("values")());
    py::object last = values.empty() ? py::object(py::none()) : py::object(values[values.size() - 1]);
    return py::str("done (" + two_decimals(seconds) + ", ") + py::str(last) + py::str(")");
}

void print_done(double seconds, py::handle usage) { cm::print(done_text(seconds, usage)); }

py::bool_ diagnostics(py::handle self) { return py::bool_(!cm::truthy(self.attr("rem_router"))); }

py::object usage_total(py::handle usage) { return py::int_(usage["total_tokens"]); }

py::dict processing_result(bool error, py::handle message, py::handle res, py::handle total) {
    py::dict out;
    out["error"] = py::bool_(error);
    // The key exists only on failure, so a reader must look at "error" before asking for it.
    if (error) out["error_message"] = message;
    out["res"] = res;
    out["total_usage"] = total;
    return out;
}

py::object model_warning(py::handle warning) {
    // The caller gets either a non-empty trimmed text or None; a text of blanks alone counts as no
    // warning.
    if (!PyUnicode_Check(warning.ptr())) return py::none();
    py::object text = warning.attr("strip")();
    return cm::truthy(text) ? text : py::none();
}

py::object judge_tool_result(py::handle result, py::handle tool) {
    // Returns a failure message, or None when the result passes. A tool reports failure by
    // returning None, a bare text, or a dict with "error_message"; a result of another type passes
    // unexamined.
    if (result.is_none()) return py::str("Returned None from ") + py::str(tool);
    if (PyUnicode_Check(result.ptr()))
        return py::reinterpret_borrow<py::str>(result) + py::str(" in ") + py::str(tool);
    if (!PyDict_Check(result.ptr())) return py::none();
    py::dict dict = py::reinterpret_borrow<py::dict>(result);
    // The key's presence alone decides, whatever its value, so a successful result must not carry
    // it.
    if (dict.contains("error_message")) {
        // A failure's warnings say why it failed (the cell type that matched nothing,
        // the cut-off that left nothing): shown before the caller prints the failure.
        if (dict.contains("warnings")) print_warnings(dict["warnings"], dict["error_message"]);
        return py::str(dict["error_message"]) + py::str(" in ") + py::str(tool);
    }
    if (dict.contains("warnings") && cm::truthy(dict["warnings"])) print_warnings(dict["warnings"]);
    return py::none();
}

std::pair<py::object, py::object> run_tool(py::handle self, py::handle tool, py::handle exec_args) {
    // Read before the arguments are filtered, so the printed time covers filtering and the tool
    // itself. If the tool raises, the exception leaves before the "done" text is printed.
    const double start = clock_seconds();
    cm::print_inline(std::string(cm::kTool) + "Generating plots .. ");
    py::object fn = self.attr("Tool_funcs")[tool];
    py::object call_args = module_attr("_filter_kwargs_for_fn")(
        fn, exec_args, py::arg("tool_name") = tool,
        py::arg("Tool_config_map") = self.attr("Tool_config_map"));
    // The agent shows results itself; a mapping that refuses the key is left as it is.
    cm::run_guarded([&] { call_args["show"] = py::bool_(false); }, cm::ignore_failure);
    // The filtered arguments are returned beside the result, so the caller sees what the tool was
    // really given, including show=False where it could be set.
    py::object result = fn(self.attr("adata"), **call_args);
    cm::print("done (" + two_decimals(clock_seconds() - start) + ")");
    return {result, call_args};
}

py::object kept_result(py::handle result) {
    py::list keys;
    for (const char* key : kKeptResultKeys) keys.append(key);
    // A deep copy, so that later changes to the tool's own result do not reach the kept part.
    return cm::deepcopy(module_attr("pick_keys")(result, keys));
}

py::object run_snippet(py::handle tool, py::handle exec_args) {
    // Writes into the caller's own mapping: after this call exec_args holds show=True, the
    // opposite of what run_tool sets for its call. Call this after the tool has run, or pass a
    // copy.
    exec_args[py::str("show")] = py::bool_(true);
    // A tool without an entry falls back to an empty dict and so to an empty list of class names.
    py::object classes =
        module_attr("Config_Name_to_Class_map").attr("get")(tool, py::dict()).attr("keys")();
    return module_attr("build_repro_code_snippet_clean")(
        tool, exec_args, py::arg("adata_var_name") = "adata_t", py::arg("result_var_name") = "result",
        py::arg("assume_imported") = true, py::arg("tulvek_pkg_name") = "tulvek",
        py::arg("data_class_names") = py::list(classes));
}

py::str planner_failed_message(py::handle tool) {
    return py::str("No arguments could be planned for ") + py::str(tool) +
           py::str(" (the planner gave no result; see the message above).");
}

}  // namespace tulvek::agentcore
