// One box-tool call written out as source text for the user to copy. Values are
// written as their repr; the names in the call (tool, data variable, keywords)
// must be identifiers, so that no text handed in can add code to the snippet.
#include <string>

#include "common.hpp"
#include "plotkit.hpp"
#include "signif_tools.hpp"

namespace tulvek::plotkit {

namespace cm = tulvek::common;

namespace {

bool is_name(const py::handle& text) {
    return cm::truthy(text.attr("isidentifier")()) &&
           !cm::truthy(py::module_::import("keyword").attr("iskeyword")(text));
}

// A name, or a dotted path of names for the tool ("tulvek.plot_box_...").
void require_name(const char* argument, const py::str& text, bool dotted) {
    bool valid = true;
    if (dotted) {
        for (py::handle part : text.attr("split")(".")) valid = valid && is_name(part);
    } else {
        valid = is_name(text);
    }
    if (!valid)
        throw py::value_error(std::string(argument) + " must be a Python name, got " + std::string(py::repr(text)));
}

}  // namespace

py::object make_code_snippet_plot_box_impl(const cm::Args& a) {
    const py::str tool_name(a["tool_name"]);
    const py::dict args_used = a["args_used"];
    const py::str adata_var_name(a["adata_var_name"]);
    require_name("tool_name", tool_name, true);
    require_name("adata_var_name", adata_var_name, false);

    std::string text = "out = " + std::string(tool_name) + "(\n    " + std::string(adata_var_name) + ",";
    for (auto item : args_used) {
        py::str key(item.first);
        require_name("every key of args_used", key, false);
        text += "\n    " + std::string(key) + "=" + std::string(py::repr(item.second)) + ",";
    }
    text += "\n)";
    return py::str(text);
}

}  // namespace tulvek::plotkit
