// What `ask` does once a flow has returned: show what the router's flags (new
// analysis) or the follow-up's UserRequest ask for, have results explained, keep the
// record in the history or put it in place of the record it was built on, save and
// report when asked, and hand back an independent copy.
#include <cstdio>
#include <string>

#include "agentcore.hpp"
#include "common.hpp"

namespace tulvek::agentcore {

namespace cm = tulvek::common;

namespace {


bool has(py::handle mapping, const char* key) { return contains(mapping, py::str(key)); }

// A result that carries a figure (its `img_base64` key, whatever its value).
bool has_image(py::handle result) { return PyDict_Check(result.ptr()) && has(result, "img_base64"); }

// The flags `args`, `code` and `save` are optional in the router's schema.
bool optional_flag(py::handle flags, const char* key) {
    return cm::truthy(flags.attr("get")(key, false));
}

void offer_code(py::handle code) { module_attr("show_code_snippet")(code); }

// A follow-up that names no cell type, plot type or tool is still about those of the
// record it re-ran or reused (a re-run keeps that record's subset and tool). The kept
// record says so, so that a later follow-up about the same cells passes the cell-type
// check, a later re-run runs the record's own tool, and the selector still sees which
// cells, plot and tool it holds. The follow-up's other router fields stay its own.
void keep_subject_of(py::handle record, py::handle base) {
    py::object router = record["router_res"];
    py::object base_router = base["router_res"];
    py::object given = module_attr("_check_any_valid");
    for (const char* key : {"target_celltype", "plot_type_to_draw", "selected_tool"}) {
        py::list keys;
        keys.append(key);
        if (!given(router, keys).is_none()) continue;
        py::object earlier = given(base_router, keys);
        if (!earlier.is_none()) router[key] = cm::deepcopy(earlier);
    }
}

void show_general_explanation(py::handle self, py::handle user_query, py::object& total) {
    py::object answer = self.attr("explain_in_general_sense")(user_query);
    py::object text = answer.attr("content");
    total = total + usage_total(answer.attr("usage"));
    if (text.is_none()) return;
    module_attr("render_brenx_explanation")(text);
    py::object document = module_attr("create_doc_with_style")(text, py::none(), user_query);
    py::object link = module_attr("creat_download_link")(document, py::str(user_query) + py::str(".docx"));
    module_attr("display")(module_attr("HTML")(link));
    cm::print(" ");
}

}  // namespace

void present_new_analysis(py::handle self, py::handle user_query, py::handle spec,
                          py::handle record, py::object& total) {
    py::object flags = spec["flags"];
    // Each step reads its flag and tests the record, both always, then combines them.
    auto wanted = [&](bool flag, const char* key) { return flag & has(record, key); };

    if (wanted(cm::truthy(flags["table_summary"]), "plot_result"))
        self.attr("display_table_summaries")(record["plot_result"]);
    if (wanted(cm::truthy(flags["plot"]), "plot_result")) {
        py::object result = record["plot_result"];
        if (has(result, "img_base64")) {
            self.attr("display_plot_img_base64")(result);
        } else {
            cm::print(std::string(cm::kWarning) + "Image not available.");
            if (has(record, "plot_code")) offer_code(record["plot_code"]);
        }
    }
    if (wanted(optional_flag(flags, "args"), "plot_params"))
        module_attr("display_analysis_parameters")(record["plot_func"], record["plot_params"]);
    if (wanted(optional_flag(flags, "code"), "plot_code")) offer_code(record["plot_code"]);

    const bool explain_data =
        cm::truthy(flags["explain_data"]) && wanted(cm::truthy(flags["plot"]), "plot_result");
    if (explain_data) {
        py::object result = record["plot_result"];
        if (!result.is_none() && !PyUnicode_Check(result.ptr())) {
            py::object out = self.attr("generate_and_display_explanation")(
                user_query, record["plot_func"], record["plot_params"], result, total);
            total = out[py::int_(2)];
            if (!py::object(out[py::int_(0)]).is_none()) {
                record["explanation"] = out[py::int_(0)];
                record["report"] = out[py::int_(1)];
                record["total_usage"] = total;
            }
        }
    } else if (cm::truthy(flags["explain_general"]) &&
               !(cm::truthy(flags["plot"]) || cm::truthy(flags["table_summary"]))) {
        // Answered from the model's own knowledge; the record keeps no trace of it.
        show_general_explanation(self, user_query, total);
    }

    bool keep = has(record, "explanation");
    if (!keep && has(record, "plot_result")) keep = has_image(record["plot_result"]);
    if (keep) self.attr("t_hist").attr("add")(record, py::arg("verbose") = diagnostics(self));
}

bool present_follow_up(py::handle self, py::handle user_query, py::handle spec, py::object& record,
                       py::handle tx_id, py::handle user_req, py::object& total) {
    py::object history = self.attr("t_hist").attr("buf");
    py::object base = chosen_record(history, tx_id);
    if (base.is_none()) return false;
    const py::ssize_t position = chosen_index(history, tx_id);

    py::object celltype_new = record["router_res"]["target_celltype"];
    if (!celltype_new.equal(py::str("none")) &&
        !celltype_new.equal(base["router_res"]["target_celltype"])) {
        cm::print(py::str(cm::kWarning) + py::str("No previous tx exists for the celltypes, ") +
                  py::str(celltype_new));
        return false;
    }

    // A re-run that produced a figure is shown; otherwise the chosen record is.
    const bool updated = has(record, "plot_result") && has_image(record["plot_result"]);
    py::object get = (updated ? record : base).attr("get");
    py::object plot_result = get("plot_result");
    py::object full_args = get("plot_params");
    py::object tool = get("plot_func");
    py::object code = get("plot_code");

    if (!cm::truthy(user_req)) return false;
    auto asked = [&](const char* key) { return cm::truthy(user_req[key]); };
    const bool result_dict = PyDict_Check(plot_result.ptr());
    if (asked("render_table") && result_dict && has(plot_result, "table_summaries"))
        self.attr("display_table_summaries")(plot_result);
    if (asked("render_plot") && has_image(plot_result)) self.attr("display_plot_img_base64")(plot_result);
    if (asked("render_code") && cm::truthy(code)) offer_code(code);
    if (asked("render_args") && cm::truthy(full_args) && cm::truthy(tool))
        module_attr("display_analysis_parameters")(tool, full_args);
    bool store = false;
    if ((asked("explain_more_detail") || asked("explain")) && has_image(plot_result)) {
        py::object out = self.attr("generate_and_display_explanation")(user_query, tool, full_args,
                                                                        plot_result, total);
        total = out[py::int_(2)];
        base["explanation"] = out[py::int_(0)];
        base["report"] = out[py::int_(1)];
        store = true;
    }

    if (updated) {
        record["query"] = base["query"];
        if (store) {
            record["explanation"] = base["explanation"];
            record["report"] = base["report"];
        }
    } else {
        record = cm::deepcopy(base);
        record["router_res"] = cm::deepcopy(spec);
    }

    if (!has(record, "plot_result")) {
        cm::print(std::string(cm::kError) + "plot_result not found in res_to_save");
        return false;
    }
    keep_subject_of(record, base);
    py::object t_hist = self.attr("t_hist");
    t_hist.attr("pop")(position, py::arg("verbose") = diagnostics(self));
    t_hist.attr("add")(record, py::arg("verbose") = diagnostics(self));
    return true;
}

py::object finish_request(py::handle self, py::handle spec, py::handle record, double start) {
    py::object flags = spec["flags"];
    if (optional_flag(flags, "save")) {
        self.attr("save_transaction")(spec, record, py::arg("verbose") = diagnostics(self),
                                      py::arg("selected_tx_id") = 0);
    }
    if (cm::truthy(flags["reportgen"])) module_attr("generate_tulvek_report")(self.attr("adata"));

    py::object tx = cm::deepcopy(record);
    if (cm::truthy(self.attr("rem_router")) && has(tx, "router_res"))
        PyDict_DelItemString(tx.ptr(), "router_res");
    char line[64];
    std::snprintf(line, sizeof line, "Processing time: %4.2f ", clock_seconds() - start);
    cm::print(line);
    return tx;
}

}  // namespace tulvek::agentcore
