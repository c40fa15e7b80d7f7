// The public reader of the saved transactions: each entry as it was saved, whichever
// form its store was written in (store_format.cpp).
#include "agentcore.hpp"
#include "common.hpp"

namespace tulvek::agentcore {

namespace cm = tulvek::common;

namespace {

// Restoring the saved form is left to `saved_entry_pairs`, which the Word report reads through as
// well; a change there reaches both. This function only turns the pairs into a dict. Nothing is
// caught here, so an object without `uns` raises to the caller.
py::object get_saved_transactions(const cm::Args& a) {
    // A new dict for each call: adding or removing a question in it leaves `adata.uns` as it was.
    // Python dicts keep insertion order, so the questions come out in the order of the pairs.
    py::dict entries;
    // Item 0 of a pair is the question and item 1 its entry. Assignment keeps one entry per
    // question: were a question to come twice, the later entry would replace the earlier one, so
    // distinct names have to be settled before this loop. The loop variable is only a borrowed
    // handle, but storing into the dict takes references of its own, so the entries outlive the
    // pairs.
    for (py::handle pair : saved_entry_pairs(a["adata"].attr("uns"))) entries[pair[py::int_(0)]] = pair[py::int_(1)];
    // The function returns `py::object`, not `py::dict`; the move hands the dict's reference over
    // instead of counting a second one.
    return std::move(entries);
}

}  // namespace

void init_saved_entries(py::module_& m) {
    // `adata` has no type check, and the code above reads nothing but its `uns`. The text below is
    // what callers rely on when they read entries back, so a change to how values are stored or
    // restored has to be reflected in it.
    cm::def(m, "get_saved_transactions", {cm::arg("adata")}, get_saved_transactions,
            "The transactions saved in ``adata``, keyed by their questions, as they were saved.\n\n"
            "``adata.uns[\"tulvek_tx\"]`` holds them in the form the .h5ad writer accepts:\n"
            "keys, column labels and index names escaped (\"NK/T\" as \"NK%2FT\"), text holding\n"
            "NUL escaped (table cells, categories and index values included), lists it cannot\n"
            "make one array of as mappings of their items under their positions. Here each\n"
            "reads as it was given, whether ``adata`` holds the saves or was read back from a\n"
            "file. A store written before ``uns[\"tulvek_tx_format\"]`` existed reads as it did\n"
            "then; one whose keys were written as they were given (with \"%\" not escaped, such\n"
            "as \"pct%25\") reads as written; one of format 2 keeps its tables' texts as written.\n\n"
            "What comes back in another form: whatever ``to_h5_safe`` converts (tuples and sets\n"
            "as lists, numpy scalars as native values, configuration objects as dicts of their\n"
            "fields, a Series as a one-column table, an in-memory file as a uint8 array, other\n"
            "objects as their type name); dates, times, complex numbers, bytes (\"b'\\\\xff'\", also\n"
            "in tables) and integers beyond 64 bits as their text; record arrays and masked\n"
            "arrays as lists (None where masked), sparse table columns and indexes dense; what\n"
            "lies more than 100 levels of mappings and lists deep in an entry as its text (the\n"
            "file's reader and writer go no deeper); lone surrogates in text, tables and keys as U+FFFD\n"
            "(when a key, column label or question then reads as another, that one keeps its\n"
            "name and the changed one takes the first unused \"key (2)\", \"key (3)\", ...;\n"
            "every value is kept); object arrays holding anything but text as\n"
            "lists. Table column labels and index labels that are not text come back as text,\n"
            "repeated labels numbered, nested labels joined with \" | \" (each part as ``str()``\n"
            "gives it), and cells of mixed kinds as text (numbers held as objects as numbers). After a file, numbers and booleans come back as numpy scalars, and lists\n"
            "whose items are all text, all booleans or all numbers as numpy arrays.\n\n"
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
