// The history buffer: answered requests kept newest first, up to a capacity.
// It holds the caller's record objects themselves, never copies, so later
// explanations written into a record are seen through `buf`.
#include <string>
#include <utility>
#include <vector>

#include "common.hpp"
#include "txlog.hpp"

namespace tulvek::txlog {

namespace cm = tulvek::common;

namespace {

py::object history_init(const cm::Args& a) {
    py::object self = a["self"];
    self.attr("buf") = py::list();
    self.attr("max_buf_len") = a["max_buf_len"];
    return py::none();
}

py::object history_len(const cm::Args& a) { return py::int_(py::len(a["self"].attr("buf"))); }

py::object history_add(const cm::Args& a) {
    py::object self = a["self"];
    py::dict record = a["res_to_user"];
    if (!record.contains("query") || !record.contains("router_res"))
        throw py::value_error("res_to_user must contain at least 'query' and 'router_res'.");
    // The object itself, whatever its type (a deque, a list subclass): a list made
    // from it would take the record and be thrown away.
    py::object buf = self.attr("buf");
    buf.attr("insert")(0, record);
    bool removed = false;
    // The capacity is compared as stored: callers may lower or replace it.
    if (py_gt(py::int_(py::len(buf)), self.attr("max_buf_len"))) {
        buf.attr("pop")();
        removed = true;
    }
    if (cm::truthy(a["verbose"])) {
        const std::string count = py::str(py::int_(py::len(self)));
        cm::print(std::string(cm::kHistory) +
                  (removed ? "one added, one removed -> " : "item added -> ") + count);
    }
    return py::none();
}

py::object history_pop(const cm::Args& a) {
    py::object self = a["self"];
    py::object record = self.attr("buf").attr("pop")(a["tx_id"]);
    if (cm::truthy(a["verbose"]))
        cm::print(std::string(cm::kHistory) + "one popped -> " +
                  std::string(py::str(py::int_(py::len(self)))));
    return record;
}

}  // namespace

void init_history(py::module_& m) {
    using cm::arg;
    using cm::Check;
    std::vector<cm::MethodDef> methods = {
        {"__init__",
         {arg("self"), arg("max_buf_len", py::int_(40), Check::Int)},
         history_init,
         "Create an empty buffer holding at most ``max_buf_len`` records."},
        {"__len__", {arg("self")}, history_len, "Number of records held."},
        {"add",
         {arg("self"), arg("res_to_user", Check::Dict), arg("verbose", py::bool_(false))},
         history_add,
         "Insert the record at the front; drop the oldest one when over capacity."},
        {"pop",
         {arg("self"), arg("tx_id", Check::Int), arg("verbose", py::bool_(false))},
         history_pop,
         "Remove and return the record at position ``tx_id`` (0 is the newest)."},
    };
    methods.push_back(fetch_best_method());
    for (auto& method : lookup_methods()) methods.push_back(std::move(method));
    methods.push_back(select_best_previous_method());
    methods.push_back(fetch_best_item_with_payload_method());
    cm::make_class(m, "transaction_history",
                   "Newest-first buffer of transaction records with a capacity.\n\n"
                   "A transaction's identifier is its position in ``buf`` (0 is the newest).\n"
                   "The retrieval methods only read the buffer and return the stored records\n"
                   "themselves.",
                   std::move(methods));
}

}  // namespace tulvek::txlog
