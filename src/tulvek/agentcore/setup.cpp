// Agent construction and set-up: the key, the model identifier, the dataset and its
// description, the provider client and the tool maps and defaults. The key is kept
// on the agent and handed to the client only; nothing here prints or stores it.
#include <string>

#include "agentcore.hpp"
#include "common.hpp"

namespace tulvek::agentcore {

namespace cm = tulvek::common;

namespace {

constexpr const char* kInMemoryFile = "tulvek_processed_anndata.h5ad";
constexpr const char* kNoDataset =
    "❌ ERROR: adata must be a valid path to a H5AD file or AnnData object.";

// A key travels in a request header, which holds visible ASCII only. Another key (one
// read from a file keeps its line feed) is refused here, before anything changes,
// rather than failing inside the transport on the first request, whose error would
// show the key's parts around the character. The message names the position only,
// never the character: it is part of the key.
void check_key_sendable(const py::object& api_key) {
    if (!PyUnicode_Check(api_key.ptr())) return;
    const Py_ssize_t length = PyUnicode_GetLength(api_key.ptr());
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_ReadChar(api_key.ptr(), i);
        const char* what = c > 0x7F ? "a character that is not ASCII"
                           : c <= 0x20 || c == 0x7F ? "a space or a control character"
                                                    : nullptr;
        if (what != nullptr)
            throw py::value_error("api_key holds " + std::string(what) + " (at position " + std::to_string(i) +
                                  "); an API key is ASCII text, sent in a request header. Copy the key "
                                  "again, without stray letters, quotes or spaces.");
    }
}

// Set-up reads module names at call time, as the module's own code would.
py::object set_api_key(const cm::Args& a) {
    py::object self = a["self"];
    py::object api_key = a["api_key"];
    py::object model = a["model_to_use"];
    py::object adata = a["adata"];
    check_key_sendable(api_key);
    self.attr("api_key") = api_key;
    self.attr("model_name") = model;

    if (PyUnicode_Check(adata.ptr())) {
        self.attr("file_h5ad") = adata;
        self.attr("adata") = module_attr("sc").attr("read_h5ad")(adata);
    } else if (py::isinstance(adata, module_attr("anndata").attr("AnnData"))) {
        self.attr("adata") = adata;
        self.attr("file_h5ad") = py::str(kInMemoryFile);
    } else {
        cm::print(kNoDataset);
        return py::none();
    }
    py::object matrix = self.attr("adata");
    for (const char* table : {"obs", "var"}) {
        py::object frame = matrix.attr(table);
        frame.attr("index") = frame.attr("index").attr("astype")(
            py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type)));
    }
    matrix.attr("obs_names_make_unique")();
    matrix.attr("var_names_make_unique")();

    // The prefix test is made on the identifier as passed in (not its text form).
    if (cm::truthy(model.attr("startswith")("gemini")))
        self.attr("client") = module_attr("genai").attr("Client")(py::arg("api_key") = api_key);
    else
        self.attr("client") = module_attr("OpenAI")(py::arg("api_key") = api_key);

    self.attr("data_context") = module_attr("get_data_context")(matrix);

    // Only None counts as absent: an empty map passed in stays the caller's.
    py::object config_map = a["tool_config_map"];
    self.attr("Tool_config_map") = config_map.is_none() ? module_attr("TOOL_CONFIG_MAP") : config_map;
    py::object funcs = a["tool_funcs"];
    self.attr("Tool_funcs") = funcs.is_none() ? module_attr("TOOL_FUNCS") : funcs;
    py::object defaults = a["tool_defaults"];
    self.attr("Tool_defaults") = defaults;
    if (defaults.is_none()) {
        self.attr("Tool_defaults") = module_attr("build_tool_defaults_v3")(
            self.attr("Tool_funcs"), self.attr("Tool_config_map"));
    }
    self.attr("max_retries") = a["max_retries"];
    self.attr("rem_router") = a["rem_router"];
    return py::none();
}

py::object construct(const cm::Args& a) {
    py::object self = a["self"];
    self.attr("set_api_key")(a["api_key"], a["model_to_use"], a["adata"], a["tool_funcs"],
                             a["tool_defaults"], a["tool_config_map"], a["max_retries"],
                             a["rem_router"]);
    self.attr("t_hist") = module_attr("transaction_history")(py::arg("max_buf_len") = 40);
    self.attr("last_tx") = py::none();
    return py::none();
}

// Both operations take the same eight values; only the default model differs.
std::vector<cm::Param> setup_params(const char* default_model, bool key_required) {
    using cm::arg;
    using cm::Check;
    return {arg("self"),
            key_required ? arg("api_key") : arg("api_key", py::none()),
            arg("model_to_use", py::str(default_model), Check::Any, "str"),
            arg("adata", py::none(), Check::Any, "Union[str, anndata.AnnData]"),
            arg("tool_funcs", py::none(), Check::Dict, "Optional[dict]"),
            arg("tool_defaults", py::none(), Check::Dict, "Optional[dict]"),
            arg("tool_config_map", py::none(), Check::Dict, "Optional[dict]"),
            arg("max_retries", py::int_(1), Check::Int, "int"),
            arg("rem_router", py::bool_(true), Check::Any, "bool")};
}

}  // namespace

void setup_methods(MethodList& out) {
    out.push_back(
        {"__init__", setup_params("gpt-5", false), construct,
         "Create the agent on a dataset.\n\n"
         "Parameters\n----------\napi_key : str\n    The language-model API key; kept on the "
         "agent and handed to the client only.\n    A key that is not ASCII text, or holds "
         "a space or a line feed,\n    raises ValueError before anything is set.\n"
         "model_to_use : str\n    Model identifier; one beginning with \"gemini\" uses "
         "Google's client, any\n    other OpenAI's.\n"
         "adata : str or AnnData\n    Path of an .h5ad file or a processed AnnData (used "
         "directly, not copied).\ntool_funcs, tool_defaults, tool_config_map : dict, optional\n"
         "    Tool maps; the tool module's registries and derived defaults when None.\n"
         "max_retries : int\n    Repair attempts of every structured model call.\n"
         "rem_router : bool\n    Keep router details hidden and the output quiet."});
    out.push_back(
        {"set_api_key", setup_params("gemini-2.5-flash", true), set_api_key,
         "Attach a key, a model and a dataset (again).\n\n"
         "The dataset must be given on every call: without a valid path or AnnData an error\n"
         "line is printed and only the key and model identifier change. Otherwise the client,\n"
         "the dataset description and the tool maps are set anew; maps, max_retries and\n"
         "rem_router not given return to their defaults. The history is kept. A key that is\n"
         "not ASCII text, or holds a space or a line feed, raises ValueError before anything\n"
         "changes."});
}

}  // namespace tulvek::agentcore
