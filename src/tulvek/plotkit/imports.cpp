// The import block that runs before any section of the catalogue. Loading the
// tool module therefore loads pl, datakit, intake, deg and viewkit, in this order.
#include "common.hpp"
#include "plotkit.hpp"

namespace tulvek::plotkit {

namespace cm = tulvek::common;

// Runs right after init_module and before the section initialisers, so a section, registry or
// default that binds one of these names later wins over the import made here.
void init_imports(py::module_& m) {
    cm::bind_from(m, "tulvek.pl", {"plot_population", "plot_population_grouped"});
    cm::bind_from(m, "tulvek.pl", {"plot_cci_dot", "plot_cci_circ_group"});
    cm::bind_from(m, "tulvek.pl", {"plot_gsa_bar", "plot_gsa_dot", "add_to_subset_markers"});
    // marker_tool asks for plot_marker_exp by this exact string and unpacks its result as a pair,
    // the markers used and the image; an image of None becomes an error dict.
    cm::bind_from(m, "tulvek.pl", {"plot_deg", "plot_marker_exp", "plot_cnv_hit"});
    cm::bind_from(m, "tulvek.pl", {"plot_cnv", "plot_violin", "plot_pct_box"});
    cm::bind_from(m, "tulvek.pl", {"get_sample_to_group_map", "plot_sankey"});
    cm::bind_from(m, "tulvek.pl", {"get_population_per_sample", "get_cci_means"});
    cm::bind_from(m, "tulvek.pl", {"get_markers_from_deg", "test_group_diff", "filter_gsa_result"});
    // marker_tool unpacks the result of find_condition_specific_markers as markers and tables, and
    // passes its fc_cutoff setting under the keyword nz_pct_fc_cutoff.
    cm::bind_from(m, "tulvek.pl",
                  {"find_condition_specific_markers", "find_genomic_spots_of_cnv_peaks"});
    cm::bind_from(m, "tulvek.pl", {"get_amp_regions_for_known_markers", "plot_cnv_stat"});
    cm::bind_from(m, "tulvek.datakit", {"show_tree", "get_abbreviations_uni", "get_abbreviations"});
    cm::bind_from(m, "tulvek.intake", {"load_brenx_processed_sample_data", "decompress_tar_gz"});
    cm::bind_from(m, "tulvek.deg", {"simple_DEG", "get_deg_summary", "get_gene_expression_mean"});
    cm::bind_from(m, "tulvek.viewkit", {"display_base64_auto"});
    // Repeats a name already bound from datakit above; that module is loaded by now, so the load
    // order stays the same.
    cm::bind_from(m, "tulvek.datakit", {"show_tree"});
    cm::bind_from(m, "dataclasses", {"dataclass"});
    cm::bind_from(m, "typing",
                  {"Any", "Dict", "List", "Optional", "Sequence", "Tuple", "Literal", "Union"});
    cm::bind_module(m, "pandas", "pd");
    cm::bind_module(m, "numpy", "np");
}

}  // namespace tulvek::plotkit
