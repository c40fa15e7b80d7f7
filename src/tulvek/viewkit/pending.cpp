// Names that sibling modules import from viewkit.
#include "common.hpp"
#include "viewkit.hpp"

namespace tulvek::viewkit {

void init_pending(py::module_& m) {
    for (const char* name :
         {"display_analysis_parameters", "render_brenx_info", "render_brenx_explanation",
          "render_gemini_questions", "show_user_warning_big",
          "merge_base64_pngs_flow_nostretch_no_clip", "auto_ncols_from_imgs",
          "merge_base64_pngs_grid_nostretch", "display_img_base64", "display_base64_auto"})
        tulvek::common::def_unavailable(m, name);
}

}  // namespace tulvek::viewkit
