// Structure check of compressed sparse matrices, for data read from files.
#include <algorithm>
#include <string>

#include "common.hpp"

namespace tulvek::common {

namespace {

[[noreturn]] void damaged(const char* what, const std::string& format, py::handle shape,
                          const std::string& problem) {
    throw py::value_error(std::string(what) + " is a damaged " + format + " sparse matrix of shape " +
                          std::string(py::str(shape)) + ": " + problem +
                          ". The file it was read from may be corrupt.");
}

std::string text(py::handle value) { return py::str(value); }

}  // namespace

// Dense values and sparse formats other than CSR and CSC pass unchecked. The tests run in a fixed
// order because later ones index and slice by what earlier ones have established. A well-formed
// CSR matrix of shape (3, 4) may have index pointers [0, 2, 2, 5]: row 0 owns entries 0 and 1, row
// 1 is empty and row 2 owns entries 2 to 4.
void check_sparse_structure(py::handle matrix, const char* what) {
    if (!truthy(import_attr("scipy.sparse", "issparse")(matrix))) return;
    const std::string format = py::str(matrix.attr("format"));
    if (format != "csr" && format != "csc") return;
    const std::string label = format == "csr" ? "CSR" : "CSC";
    py::module_ np = py::module_::import("numpy");
    const py::tuple shape = matrix.attr("shape");
    // The compressed axis is the rows of a CSR matrix and the columns of a CSC one.
    const py::object n_major = shape[format == "csr" ? 0 : 1];
    const py::object n_minor = shape[format == "csr" ? 1 : 0];
    const char* minor_name = format == "csr" ? "column" : "row";

    const py::object indptr = np.attr("asarray")(matrix.attr("indptr"));
    const py::object indices = np.attr("asarray")(matrix.attr("indices"));
    const py::object data = np.attr("asarray")(matrix.attr("data"));
    for (const py::object* array : {&indptr, &indices, &data})
        if (py::cast<int>(array->attr("ndim")) != 1)
            damaged(what, label, shape, "its data, indices and index pointers must be 1-D arrays");
    // One pointer more than there are rows or columns, so even an empty axis has one and the reads
    // at 0 and -1 below cannot fail.
    if (!py::int_(py::len(indptr)).equal(n_major + py::int_(1)))
        damaged(what, label, shape, "it has " + std::to_string(py::len(indptr)) + " index pointers, not " +
                                        text(n_major + py::int_(1)));
    if (!py::object(indptr[py::int_(0)]).equal(py::int_(0)))
        damaged(what, label, shape, "its index pointers must start at 0");
    const py::object stored = indptr[py::int_(-1)];
    // An entry needs both an index and a value, so the shorter array sets the limit: 5 indices
    // with 4 values hold 4 entries.
    const py::object capacity = py::int_(std::min(py::len(indices), py::len(data)));
    if (truthy(stored.attr("__gt__")(capacity)))
        damaged(what, label, shape, "its index pointers end at entry " + text(stored) + " but only " +
                                        text(capacity) + " entries are stored");
    // Compared pairwise rather than by np.diff, which wraps around for unsigned types.
    const py::object heads = indptr[py::slice(py::int_(1), py::none(), py::none())];
    const py::object tails = indptr[py::slice(py::none(), py::int_(-1), py::none())];
    // Each pointer is compared with the one before it: [0, 3, 1] gives heads [3, 1] and tails [0,
    // 3], and 1 < 3 is reported. Equal neighbours are allowed, since they mark an empty row or
    // column.
    if (truthy(np.attr("any")(heads.attr("__lt__")(tails))))
        damaged(what, label, shape, "its index pointers decrease");
    // Arrays may be longer than the last pointer says; the spare tail belongs to no row or column,
    // so its contents are not judged.
    const py::object used = indices[py::slice(py::none(), stored, py::none())];
    // NumPy raises on the min of an empty array, and a matrix with no entries has no index to
    // check.
    if (py::len(used) == 0) return;
    const py::object low = used.attr("min")();
    const py::object high = used.attr("max")();
    // The two extremes bound all the indices between them. With 4 columns, 0 to 3 pass and 4 is
    // reported; if both ends are out of range, the negative one is named.
    if (truthy(low.attr("__lt__")(0)) || truthy(high.attr("__ge__")(n_minor)))
        damaged(what, label, shape, std::string(minor_name) + " indices must lie in [0, " + text(n_minor) +
                                        "), found " + text(truthy(low.attr("__lt__")(0)) ? low : high));
}

void check_stored_matrices(py::handle adata) {
    // Something that is no data matrix is left to the caller's own checks and messages.
    if (has_attr(adata, "X")) check_sparse_structure(adata.attr("X"), "adata.X");
    // A store the object lacks is skipped, and the first damaged matrix ends the walk with its
    // error.
    for (const char* store : {"layers", "obsm", "obsp"}) {
        if (!has_attr(adata, store)) continue;
        // Keys and matrices are held as our own references while each is checked.
        const py::object mapping = adata.attr(store);
        for (py::handle pair : items_snapshot(mapping)) {
            // The key's repr makes the label read like the Python expression for the matrix, as in
            // adata.layers['counts'].
            const std::string what = "adata." + std::string(store) + "[" + std::string(py::repr(pair[py::int_(0)])) + "]";
            check_sparse_structure(pair[py::int_(1)], what.c_str());
        }
    }
}

}  // namespace tulvek::common
