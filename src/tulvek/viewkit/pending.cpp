// Names that sibling modules import from viewkit.
#include "common.hpp"
#include "viewkit.hpp"

namespace tulvek::viewkit {

void init_pending(py::module_& m) {
    for (const char* name :
         {"create_doc_with_style", "creat_download_link", "build_repro_code_snippet_clean",
          "merge_docx_buffers_docxcompose", "save_to_excel_buffer"})
        tulvek::common::def_unavailable(m, name);
}

}  // namespace tulvek::viewkit
