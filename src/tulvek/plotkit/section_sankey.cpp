// Sankey section: the catalogue entry of `plot_sankey`. The tool replaces the name
// that the import block bound to pl's function; it has no configuration class.
#include "common.hpp"
#include "plotkit.hpp"

namespace tulvek::plotkit {

namespace cm = tulvek::common;
using cm::Check;
using cm::kwarg;

// Binds plotly, the data libraries and `base64`, registers the Sankey helpers, and then defines
// the tool with its text and schema. The options are plain parameters of the tool, so defaults and
// type checks sit in the signature. `cm::def` has to come after the import block mentioned above,
// or pl's function would take the name `plot_sankey` back.
void init_section_sankey(py::module_& m) {
    cm::bind_module(m, "plotly.graph_objects", "go");
    cm::bind_module(m, "pandas", "pd");
    cm::bind_module(m, "numpy", "np");
    cm::bind_module(m, "copy", "copy");
    cm::bind_module(m, "base64", "base64");
    cm::bind_from(m, "typing", {"Any", "Dict", "List", "Tuple", "Optional"});

    init_sankey_helpers(m);

    // `obs_columns` has no default, so it must be supplied, unlike the options after it. With
    // `text_fs` at 12 the title is drawn at 14.4 and the level names at 13.2. `min_th` is an
    // inclusive lower bound: at 10 a flow of 10 cells stays and one of 9 goes, while the default 0
    // drops nothing.
    cm::def(m, "plot_sankey",
            {cm::arg("adata_t"),
             kwarg("obs_columns", Check::Any, "List[str]"),
             kwarg("text_fs", py::int_(12), Check::Int, "int"),
             kwarg("min_th", py::int_(0), Check::Int, "int"),
             kwarg("WH", py::make_tuple(600, 800), Check::Any, "Tuple[int, int]"),
             kwarg("title", py::none(), Check::Any, "Optional[str]"),
             kwarg("level_names", py::none(), Check::Any, "Optional[List[str]]"),
             show_param()},
            plot_sankey_impl,
            "Sankey diagram of cells flowing across obs columns (annotation levels).\n\n"
            "Parameters\n----------\n"
            "adata_t : AnnData\n    The data matrix.\n"
            "obs_columns : list of str\n    Ordered obs columns, one level each, left to right.\n"
            "text_fs : int\n    Base font size of the title (x 1.2) and the level names (x 1.1).\n"
            "min_th : int\n    Flows with fewer cells are left out.\n"
            "WH : (int, int)\n"
            "    Not read: the figure's size follows from the data (a warning says so when given).\n"
            "title : str, optional\n    Figure title.\n"
            "level_names : list of str, optional\n    Labels shown above the levels.\n"
            "show : bool\n    Show the HTML figure in the notebook.\n\n"
            "Returns\n-------\ndict\n    The tool result; the figure is base64 HTML in\n"
            "    ``html_base64`` and ``img_base64`` is None.",
            "Dict[str, Any]");

    bind_text(m, "def_plot_sankey", "def_plot_sankey.txt");
    bind_schema(m, "ACTION_SCHEMA_SANKEY", "schema_sankey.json");
}

}  // namespace tulvek::plotkit
