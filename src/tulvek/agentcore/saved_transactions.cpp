// Saved transactions: a chosen history record, explained when it has no explanation
// yet, copied and converted into the data matrix's uns under "tulvek_tx", keyed by its
// question; the listing of saved entries; and writing the data matrix to .h5ad.
#include <string>

#include "agentcore.hpp"
#include "common.hpp"

namespace tulvek::agentcore {

namespace cm = tulvek::common;

namespace {

constexpr const char* kNothingToStore = "No transaction(s) to store.";
constexpr const char* kSelectionFailed = "Failed to produce valid response while saving. Please try again.";
constexpr const char* kNoRecord = "Failed to produce valid response while saving.";
constexpr const char* kNoSaved = "No saved queries found";
constexpr const char* kSavedHeader = "saved queries";
constexpr const long kListedQueryLength = 50;

// Lets the transaction selector name the record; None after a printed failure.
bool select_record(const py::object& self, const cm::Args& a, py::object& selected) {
    py::object outcome;
    const bool ran = cm::run_guarded(
        [&] {
            py::object result = self.attr("processing_recurrent_request")(
                a["spec"], a["res_to_save"], py::arg("total_usage") = 0,
                py::arg("verbose") = !cm::truthy(self.attr("rem_router")),
                py::arg("select_tx_only") = true);
            if (cm::truthy(result[py::str("error")]))
                outcome = result[py::str("error_message")];
            else
                selected = result[py::str("selected_tx_id")];
        },
        [](const py::object&) { cm::print(std::string(cm::kError) + kSelectionFailed); });
    if (!ran) return false;
    if (outcome) {
        cm::print(outcome);
        return false;
    }
    return true;
}

// Step 4 of saving: a record without an explanation gets one, written into the
// history's own record. A failed model call leaves None in both, and saving goes on.
void explain_if_missing(const py::object& self, py::object& record) {
    if (record.contains("explanation")) return;
    py::object plot_result = record.attr("get")("plot_result");
    if (!py::isinstance(plot_result, cm::import_attr("collections.abc", "Mapping"))) return;
    py::object query = record[py::str("query")];
    py::object tool = record[py::str("plot_func")];
    py::object arguments = record[py::str("plot_params")];
    py::object explanation = py::none();
    py::object report = py::none();
    cm::run_guarded(
        [&] {
            py::tuple triple = self.attr("generate_and_display_explanation")(
                query, tool, arguments, plot_result, 0, py::arg("show") = false);
            explanation = triple[0];
            report = triple[1];
        },
        [&](const py::object& error) {
            // Ends the progress line; the message never carries the key.
            py::object message = mask_secrets(py::str(error), agent_keys(self));
            cm::print(py::str("\n{}Explanation not available ({}: {})")
                          .format(py::str(cm::kError), py::type::handle_of(error).attr("__name__"),
                                  message));
        });
    record[py::str("explanation")] = explanation;
    record[py::str("report")] = report;
}

py::object save_transaction(const cm::Args& a) {
    py::object self = a["self"];
    py::object history = self.attr("t_hist");
    if (py::len(history) == 0) {
        cm::print(std::string(cm::kInfo) + kNothingToStore);
        return py::none();
    }
    py::object tx_id = a["selected_tx_id"];
    if (tx_id.is_none() && !select_record(self, a, tx_id)) return py::none();

    py::object record = module_attr("_get_tx_by_id")(history.attr("buf"), tx_id);
    if (record.is_none()) {
        cm::print(std::string(cm::kError) + kNoRecord);
        return py::none();
    }
    explain_if_missing(self, record);

    // Converted before it is copied: the conversion never walks objects outside its
    // allow-list (a client cannot even be copied), and the copy then shares nothing
    // with the history.
    py::object entry = cm::deepcopy(h5_safe(record));
    if (cm::truthy(self.attr("rem_router")) && entry.contains("router_res"))
        entry.attr("pop")("router_res");
    py::object question = entry[py::str("query")];
    entry = h5_storable(entry);

    py::object store = current_store(self.attr("adata").attr("uns"));
    store[question_key(question)] = entry;
    self.attr("check_saved")();
    return py::none();
}

py::object check_saved_queries(const cm::Args& a) {
    py::object uns = a["self"].attr("adata").attr("uns");
    if (!uns.contains(cm::kSavedTransactions)) {
        cm::print(std::string(cm::kInfo) + kNoSaved);
        return py::none();
    }
    cm::print(std::string(cm::kInfo) + kSavedHeader);
    long number = 0;
    for (py::handle pair : saved_entry_pairs(uns)) {
        py::object entry = pair[py::int_(1)];
        py::object shown = py::str(pair[py::int_(0)])[py::slice(0, kListedQueryLength, 1)];
        cm::print(py::str("   {}: {}, {} .. ")
                      .format(++number, entry.attr("get")("plot_func"), shown));
    }
    return py::none();
}

// anndata's writer re-points a backed data matrix at the file it wrote, here the
// temporary file that the rename then takes away. Closing the handle (which may still
// read the file just replaced) and naming `path` keeps the matrix backed by a file
// that exists; X is opened again, in the matrix's own mode, when it is next read.
void back_by(const py::object& adata, const py::object& path) {
    py::object file = adata.attr("file");
    file.attr("close")();
    file.attr("filename") = path;
}

// HDF5 lists a group's members by name unless the group tracks creation order; the
// saved transactions (and every other mapping) are written tracking it, so that they
// read back in the order they were saved. The writer truncates its file first, so it
// writes a temporary file that replaces the earlier one only when it is complete. A
// backed matrix is then backed by the new file, or, when writing failed, by its own.
py::object write_h5ad(const cm::Args& a) {
    py::object adata = a["self"].attr("adata");
    const bool backed = cm::truthy(adata.attr("isbacked")) && !cm::truthy(adata.attr("is_view"));
    py::object backing = backed ? py::object(adata.attr("filename")) : py::none();
    py::object config = cm::import_attr("h5py", "get_config")();
    py::object previous = config.attr("track_order");
    config.attr("track_order") = true;
    cm::try_finally(
        [&] {
            try {
                cm::write_replacing(a["file_name"],
                                    [&](const py::str& temporary) { adata.attr("write")(temporary); });
            } catch (...) {
                if (backed) cm::cleanup_noexcept([&] { back_by(adata, backing); });
                throw;
            }
            if (backed) back_by(adata, a["file_name"]);
        },
        [&] { config.attr("track_order") = previous; });
    return py::none();
}

}  // namespace

void saved_transaction_methods(MethodList& out) {
    using cm::arg;
    using cm::Check;
    out.push_back({"write_h5ad", {arg("self"), arg("file_name", Check::Str, "str")}, write_h5ad,
                   "Write the data matrix, saved transactions included, to an .h5ad file.\n\n"
                   "Mappings are written in their order, so the saved transactions read back in\n"
                   "the order they were saved. An existing file is replaced only once the new one\n"
                   "is complete: when writing fails, the writer's error is raised and the earlier\n"
                   "file stays as it was. A data matrix read in backed mode is backed by the new\n"
                   "file afterwards (as anndata's own writer leaves it), or by its earlier file when\n"
                   "writing failed.\n"});
    out.push_back({"check_saved_queries", {arg("self")}, check_saved_queries,
                   "Print the saved transactions: number, tool and the question's first 50 "
                   "characters.\n"});
    out.push_back({"check_saved", {arg("self")},
                   [](const cm::Args& a) {
                       a["self"].attr("check_saved_queries")();
                       return py::none();
                   },
                   "Same as ``check_saved_queries``.\n"});
    out.push_back(
        {"save_transaction",
         {arg("self"), arg("spec"), arg("res_to_save"), arg("verbose", py::bool_(false), Check::Bool, "bool"),
          arg("selected_tx_id", py::none(), Check::Int, "Optional[int]")},
         save_transaction,
         "Save a history transaction into ``adata.uns[\"tulvek_tx\"]`` under its question.\n\n"
         "Parameters\n----------\n"
         "spec : dict\n    The current request's router result.\n"
         "res_to_save : dict\n    The current request's record (it must hold ``router_res``).\n"
         "verbose : bool\n    Accepted; no effect.\n"
         "selected_tx_id : int, optional\n"
         "    History position to save (0 = newest); None lets the transaction selector\n"
         "    choose from ``spec`` and ``res_to_save``.\n\n"
         "A record without an explanation is explained first (the history keeps it). The\n"
         "entry is a deep copy, without ``router_res`` while ``rem_router`` is on, converted\n"
         "with ``to_h5_safe`` into a form that survives ``write_h5ad`` and ``read_h5ad``:\n"
         "tables stay tables, the Word report is kept as its bytes (uint8 array). Saving the\n"
         "same question again replaces its entry in place. A question with \"/\" (or one\n"
         "that reads as escaped text, such as \"%2F\") is stored under an escaped key, and so\n"
         "are such keys inside the entry; text holding NUL is escaped too, tables' texts\n"
         "included, lone surrogates in text and keys become U+FFFD, and\n"
         "``uns[\"tulvek_tx_format\"]`` names this form. Questions that differ only in lone\n"
         "surrogates keep entries of their own (their keys hold the surrogates as codes).\n"
         "``get_saved_transactions`` reads every entry back as it was saved.\n"});
}

}  // namespace tulvek::agentcore
