// Interactions shared by every table, and per-sample sender × receiver counts.
#include "common.hpp"
#include "datakit.hpp"

namespace tulvek::datakit {

namespace cm = tulvek::common;

namespace {

// Finds the interactions that all tables share and drops them, and turns each table into a square
// sender by receiver count. The counting looks up the removal step as a module attribute, runs it
// first when asked, and then makes two passes. The first pass gathers the cell types of all
// remaining tables; the second encodes each table against that one sorted list, so the results
// share the same rows and columns and can be compared cell by cell. The init function only
// registers the functions and their alias.
py::object cci_remove_common(const cm::Args& a) {
    py::object tables = a["df_dct"];
    py::list keys(tables.attr("keys")());
    py::list indexes;
    for (py::handle key : keys) indexes.append(tables[key].attr("index"));
    py::dict result;
    // With no tables there is no first index to start the intersection from.
    if (py::len(keys) == 0) return std::move(result);
    py::object common = indexes[0];
    // Narrows step by step: indexes (a, b, c), (b, c) and (c, d) leave only c. A single table
    // shares its whole index with itself, so it comes back with no rows.
    for (std::size_t i = 1; i < py::len(indexes); ++i) common = common.attr("intersection")(indexes[i]);
    // A mask keeps each table's own row order (and every row of a repeated label).
    for (std::size_t i = 0; i < py::len(keys); ++i) {
        py::object table = tables[keys[i]];
        result[keys[i]] = table.attr("loc")[~indexes[i].attr("isin")(common)];
    }
    return std::move(result);
}

py::object cci_get_ni_mat(const cm::Args& a) {
    py::module_ np = py::module_::import("numpy");
    py::module_ pd = py::module_::import("pandas");
    py::module_ builtins = py::module_::import("builtins");
    // Cell types are gathered after this removal, so a type found only in shared interactions gets
    // no row or column.
    py::object tables = cm::truthy(a["remove_common"]) ? module_attr("cci_remove_common")(a["df_dct"])
                                                       : a["df_dct"];
    py::list keys(tables.attr("keys")());

    py::dict seen;  // distinct cell types, in the order met
    py::list senders, receivers;
    for (py::handle key : keys) {
        py::object table = tables[key];
        py::object sender = table["cell_A"];
        py::object receiver = table["cell_B"];
        senders.append(sender);
        receivers.append(receiver);
        for (const py::object& column : {sender, receiver})
            for (py::handle cell : pd.attr("unique")(column)) seen[cell] = py::none();
    }
    py::object cell_types = pd.attr("Index")(builtins.attr("sorted")(seen), py::arg("dtype") = "object");
    const auto n = static_cast<py::ssize_t>(py::len(cell_types));

    // Codes are positions in cell_types. pandas stores them in the smallest integer type that
    // fits, so they are widened before the multiplication below: with 20 types, 19 * 20 = 380
    // would overflow 8 bits.
    auto codes = [&](const py::object& column) {
        return np.attr("asarray")(pd.attr("Categorical")(column, py::arg("categories") = cell_types).attr("codes"),
                                  py::arg("dtype") = np.attr("intp"));
    };
    py::dict result;
    for (std::size_t i = 0; i < py::len(keys); ++i) {
        // One number per pair: with n = 3, sender 2 and receiver 1 give 2 * 3 + 1 = 7, which the
        // reshape puts at row 2, column 1.
        py::object pairs = codes(senders[i]) * py::int_(n) + codes(receivers[i]);
        // minlength fills in zeros for pairs that do not occur; without it the array could be
        // shorter than n * n and the reshape would fail.
        py::object counts = np.attr("bincount")(pairs, py::arg("minlength") = n * n).attr("reshape")(n, n);
        result[keys[i]] = pd.attr("DataFrame")(counts, py::arg("index") = cell_types,
                                               py::arg("columns") = cell_types);
    }
    return std::move(result);
}

}  // namespace

void init_cci_counts(py::module_& m) {
    using cm::arg;
    cm::def(m, "cci_remove_common", {arg("df_dct")}, cci_remove_common,
            "Drop from every interaction table the interactions that all tables hold.\n\n"
            "Parameters\n----------\n"
            "df_dct : mapping\n    Sample to interaction table, indexed by interaction id.\n\n"
            "Returns\n-------\ndict\n    The same keys in order; each table keeps its other rows in its own\n"
            "    order. The input is not changed.");
    const char* doc =
        "Per-sample sender × receiver interaction counts.\n\n"
        "Parameters\n----------\n"
        "df_dct : mapping\n    Sample to interaction table with ``cell_A`` (sender) and ``cell_B``\n"
        "    (receiver) columns.\n"
        "remove_common : bool\n    First drop the interactions every table holds.\n\n"
        "Returns\n-------\ndict\n    Sample to a square count table over the sorted cell types of all\n"
        "    tables: row A, column B counts the interactions from A to B.";
    cm::def(m, "cci_get_ni_mat", {arg("df_dct"), arg("remove_common", py::bool_(true))}, cci_get_ni_mat, doc);
    cm::def(m, "get_cci_ni_mat", {arg("df_dct"), arg("remove_common", py::bool_(true))},
            [](const cm::Args& a) -> py::object {
                return module_attr("cci_get_ni_mat")(a["df_dct"], a["remove_common"]);
            },
            "Same as :func:`cci_get_ni_mat`.");
}

}  // namespace tulvek::datakit
