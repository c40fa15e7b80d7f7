// The saved transactions as they were saved: the store keeps every mapping key, table
// column label and index name in the escaped form the .h5ad writer accepts ("NK/T" is
// stored as "NK%2FT"); reading an entry back undoes it, in memory and after a file
// was read back, also for files written before "%" was escaped.
#include "agentcore.hpp"
#include "common.hpp"

namespace tulvek::agentcore {

namespace cm = tulvek::common;

namespace {

py::object unescaped(py::handle value);

py::object unescaped_table(py::handle table) {
    py::list labels;
    for (py::handle label : table.attr("columns")) labels.append(cm::h5_key_unescape(label));
    py::object name = table.attr("index").attr("name");
    py::object index_name = name.is_none() ? name : py::object(cm::h5_key_unescape(name));
    if (py::list(table.attr("columns")).equal(labels) && index_name.equal(name))
        return py::reinterpret_borrow<py::object>(table);
    py::object frame = table.attr("copy")(py::arg("deep") = false);
    frame.attr("columns") = labels;
    frame.attr("index") = frame.attr("index").attr("rename")(index_name);
    return frame;
}

py::object unescaped(py::handle value) {
    cm::RecursionGuard guard(" while reading a saved transaction");
    if (PyDict_Check(value.ptr())) {
        py::dict out;
        for (py::handle key : value) out[cm::h5_key_unescape(key)] = unescaped(value[key]);
        return std::move(out);
    }
    if (py::isinstance(value, cm::import_attr("pandas", "DataFrame"))) return unescaped_table(value);
    return py::reinterpret_borrow<py::object>(value);
}

py::object get_saved_transactions(const cm::Args& a) {
    py::object uns = a["adata"].attr("uns");
    py::dict entries;
    if (!uns.contains(cm::kSavedTransactions)) return std::move(entries);
    py::object store = uns[py::str(cm::kSavedTransactions)];
    for (py::handle key : store) {
        py::object entry = unescaped(store[key]);
        // The entry's own question is the text as asked; the key may be numbered.
        py::object question = PyDict_Check(entry.ptr()) ? entry.attr("get")("query") : py::none();
        if (!PyUnicode_Check(question.ptr())) question = cm::h5_key_unescape(key);
        entries[question] = entry;
    }
    return std::move(entries);
}

}  // namespace

void init_saved_entries(py::module_& m) {
    cm::def(m, "get_saved_transactions", {cm::arg("adata")}, get_saved_transactions,
            "The transactions saved in ``adata``, keyed by their questions, as they were saved.\n\n"
            "``adata.uns[\"tulvek_tx\"]`` keeps keys, column labels and index names that the\n"
            ".h5ad writer refuses (\"/\", an empty text, ...) in an escaped form; here they read\n"
            "as they were given, whether ``adata`` holds the saves or was read back from a file.\n\n"
            "Parameters\n----------\n"
            "adata : AnnData\n    A data matrix, in memory or read from an .h5ad file.\n\n"
            "Returns\n-------\n"
            "dict\n    Question -> saved entry, in the order of saving; empty when nothing is\n"
            "    saved. Tables whose labels change are shallow copies; the store is not changed.\n\n"
            "Examples\n--------\n"
            ">>> adata = anndata.read_h5ad(\"saved.h5ad\")\n"
            ">>> get_saved_transactions(adata)[\"CD4/CD8 ratio?\"][\"plot_params\"]\n");
}

}  // namespace tulvek::agentcore
