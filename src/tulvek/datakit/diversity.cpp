// Sample-diversity index of copy-number clusters: one grouped pass over the cells.
#include <string>

#include "common.hpp"
#include "datakit.hpp"

namespace tulvek::datakit {

namespace cm = tulvek::common;

namespace {

// Turns every cell into an integer cluster code and gets each per-cluster figure from a bincount
// over those codes, so position i in the sizes, shares, entropies and table rows refers to
// coded.levels[i]. The sample counts take a second route, through a cluster-by-sample count
// matrix. The only write to obs is the last step before the return, so an error in the reads or in
// the arithmetic leaves obs as it was.
py::object compute_sample_div_index(const cm::Args& a) {
    // Each names one obs column: a list would select several (and pandas walks it).
    for (const char* name : {"sample_col", "cluster_col", "tumor_dec", "ref_ind_col", "sdi_col"})
        if (PyObject_Hash(a[name].ptr()) == -1) {
            // Only the TypeError of an unhashable argument is reworded below; another error raised
            // while hashing passes through unchanged.
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();
            throw py::type_error(std::string("compute_sample_div_index: ") + name + " must name one obs column, got " +
                                 std::string(cm::type_name(a[name])));
        }
    py::module_ np = py::module_::import("numpy");
    py::module_ pd = py::module_::import("pandas");
    py::object obs = a["adata"].attr("obs");
    const std::string cluster_col = py::str(a["cluster_col"]);

    // Every column is read before anything is written.
    py::object clusters = obs[a["cluster_col"]];
    py::object samples = obs[a["sample_col"]];
    py::object tumour = binary_op("eq", obs[a["tumor_dec"]], a["tumor_name"]).attr("to_numpy")(py::arg("dtype") = "float64");
    // Flags become numeric weights, with a missing flag counted as 0. A NaN left in would make the
    // whole cluster's weighted sum NaN, which has no integer value for Ref_pct.
    py::object reference = obs[a["ref_ind_col"]]
                               .attr("astype")("float64")
                               .attr("fillna")(0.0)
                               .attr("to_numpy")();
    // sorted_codes gives missing labels a level of their own, so without this check the unlabelled
    // cells would show up as a NaN cluster in the table.
    if (cm::truthy(clusters.attr("isna")().attr("any")()))
        throw py::value_error("compute_sample_div_index: every cell needs a label in obs column '" +
                              cluster_col + "'");

    SortedCodes coded = sorted_codes(clusters);
    const auto n_clusters = static_cast<py::ssize_t>(py::len(coded.levels));
    py::object codes = coded.codes();
    py::object index = pd.attr("Index")(coded.levels);

    // Each level occurs in at least one cell, so no size is 0 and the divisions by sizes below are
    // defined.
    py::object sizes = np.attr("bincount")(codes, py::arg("minlength") = n_clusters);
    py::object tumour_cells = np.attr("bincount")(codes, py::arg("weights") = tumour, py::arg("minlength") = n_clusters);
    py::object reference_cells =
        np.attr("bincount")(codes, py::arg("weights") = reference, py::arg("minlength") = n_clusters);

    // Cells per (cluster, sample); cells without a sample are not counted.
    py::tuple sample_codes = pd.attr("factorize")(samples);
    // factorize gives a missing sample the code -1 and leaves it out of the uniques, so this
    // counts real samples only.
    const auto n_samples = static_cast<py::ssize_t>(py::len(sample_codes[1]));
    py::object labelled = binary_op("ge", sample_codes[0], py::int_(0));
    py::object sample_of_cell = sample_codes[0];
    // Numbers each (cluster, sample) pair as cluster * n_samples + sample. With 3 samples, cluster
    // 2 and sample 1 give 7, which the reshape puts in row 2, column 1. A code of -1 must be
    // masked out first: in cluster 2 it would give 5, the last sample of cluster 1.
    py::object pairs = py::object(codes[labelled]) * py::int_(n_samples) + py::object(sample_of_cell[labelled]);
    // minlength fills in the pairs that have no cell after the last one seen; without it the array
    // could be too short to reshape.
    py::object per_sample = np.attr("bincount")(pairs, py::arg("minlength") = n_clusters * n_samples)
                                .attr("reshape")(n_clusters, n_samples)
                                .attr("astype")("float64");
    py::object entropy, present;
    {
        // A cluster whose cells all lack a sample has a row sum of 0, and its proportions are 0/0.
        // The NaN fails the "gt" test below, so that cluster ends with 0 samples and an entropy of
        // 0.
        QuietNumerics quiet;
        py::object proportions = per_sample / per_sample.attr("sum")(py::arg("axis") = 1, py::arg("keepdims") = true);
        present = binary_op("gt", proportions, py::int_(0));
        // The inner where swaps absent shares for 1, so log2 is not taken of 0, and the outer one
        // sets their terms to 0. Cells split 3 to 1 give 0.75 * 0.415 + 0.25 * 2, about 0.81 bits.
        py::object terms = np.attr("where")(present, -proportions * np.attr("log2")(np.attr("where")(present, proportions, 1.0)), 0.0);
        entropy = terms.attr("sum")(py::arg("axis") = 1);
        quiet.close();
    }

    py::dict columns;
    // Shares are cut, not rounded: 2 tumour cells of 3 give 66.
    columns["Tumor_pct"] = np.attr("trunc")(py::int_(100) * tumour_cells / sizes).attr("astype")("int64");
    columns["N_samples"] = present.attr("sum")(py::arg("axis") = 1).attr("astype")("int64");
    columns["sample_diversity_index"] = entropy;
    // With no cluster there is no row to give a reference share to.
    if (n_clusters > 0)
        columns["Ref_pct"] = np.attr("trunc")(py::int_(100) * reference_cells / sizes).attr("astype")("int64");
    py::object table = pd.attr("DataFrame")(columns, py::arg("index") = index);
    // Testing the truncated share gives the same answer as testing the exact one, because the
    // threshold is a whole number: 49.9 becomes 49 and stays below it.
    table["Tumor"] = binary_op("ge", table["Tumor_pct"], py::int_(50));

    // Each cell gets its cluster's index rounded to a whole number (halves to even), as text.
    py::object per_cell = np.attr("round")(entropy, 0).attr("astype")("int64").attr("take")(codes);
    // per_cell is in the row order of obs, so it takes the index of obs for the assignment to line
    // up. A cluster at 0.81 bits gives its cells the text "1".
    obs[a["sdi_col"]] = pd.attr("Series")(per_cell, py::arg("index") = obs.attr("index"))
                            .attr("astype")(py::module_::import("builtins").attr("str"));
    return table;
}

}  // namespace

void init_diversity(py::module_& m) {
    using cm::arg;
    // The argument names are the keys that compute_sample_div_index reads from its Args, so a
    // rename has to be made in both places.
    cm::def(m, "compute_sample_div_index",
            {arg("adata"), arg("sample_col", py::str("sample")), arg("cluster_col", py::str("cnv_cluster")),
             arg("tumor_dec", py::str("ploidy_dec")), arg("ref_ind_col", py::str("cnv_ref_ind")),
             arg("sdi_col", py::str("sample_diversity_index")), arg("tumor_name", py::str("Aneuploid"))},
            compute_sample_div_index,
            "Per-cluster sample-diversity index, tumour and reference shares.\n\n"
            "Parameters\n----------\n"
            "adata : anndata.AnnData\n    Data matrix; its obs is read, and ``sdi_col`` is written.\n"
            "sample_col, cluster_col, tumor_dec, ref_ind_col : str\n"
            "    obs columns of the sample, the cluster, the tumour call and the\n"
            "    reference flag of every cell.\n"
            "sdi_col : str\n    obs column that receives each cell's rounded index, as text.\n"
            "tumor_name : str\n    Value of ``tumor_dec`` that marks a tumour cell.\n\n"
            "Returns\n-------\npandas.DataFrame\n    One row per cluster label (sorted): ``Tumor_pct``, ``N_samples``,\n"
            "    ``sample_diversity_index`` (Shannon entropy in bits of the cluster's cells\n"
            "    over samples), ``Ref_pct`` and ``Tumor`` (``Tumor_pct`` >= 50).\n\n"
            "Raises\n------\nKeyError\n    If a named column is missing (obs is then unchanged).\n"
            "ValueError\n    If a cell has no cluster label.");
}

}  // namespace tulvek::datakit
