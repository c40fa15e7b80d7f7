// The names the tool module imports from pl.
#include "common.hpp"
#include "pl.hpp"

namespace tulvek::pl {

// Registers every listed name on the module through the same call, so a name is added or taken
// away by editing the list alone. The entries are string literals, which live as long as the
// program does.
void init_pending(py::module_& m) {
    for (const char* name :
         {"plot_population", "plot_population_grouped", "plot_cci_dot", "plot_cci_circ_group",
          "plot_gsa_bar", "plot_gsa_dot", "add_to_subset_markers", "plot_deg", "plot_marker_exp",
          "plot_cnv_hit", "plot_cnv", "plot_violin", "plot_pct_box", "get_sample_to_group_map",
          "plot_sankey", "get_population_per_sample", "get_cci_means", "get_markers_from_deg",
          "test_group_diff", "filter_gsa_result", "find_condition_specific_markers",
          "find_genomic_spots_of_cnv_peaks", "get_amp_regions_for_known_markers", "plot_cnv_stat"})
        tulvek::common::def_unavailable(m, name);
}

}  // namespace tulvek::pl
