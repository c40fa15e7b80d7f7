// What the transaction selector sees of the history: one compact summary per usable
// record, tagged with the record's position in the newest-first buffer, wrapped with
// the current router result and the answer schema into one JSON text. And the way
// back, from the selector's id to the stored record itself.
#include <string>

#include "agentcore.hpp"
#include "common.hpp"

namespace tulvek::agentcore {

namespace cm = tulvek::common;

namespace {

constexpr const char* kEllipsis = "\u2026";
// Anchored at the start only, so whatever follows the ten date characters goes unchecked.
constexpr const char* kIsoDatePrefix = R"(^\d{4}-\d{2}-\d{2})";
// Tried in this order, and strptime must consume the whole text. The last one is reached only by
// dates without zero padding, since to_iso returns padded ones earlier: "2024-1-5 09:30:00"
// becomes "2024-01-05T09:30:00", while "2024-01-05 09:30:00" keeps its space.
constexpr const char* kTimestampFormats[] = {"%Y%m%dT%H:%M:%S", "%Y%m%dT%H%M%S", "%Y-%m-%d %H:%M:%S"};
// Each name is both the key read from the router result and the key written to the summary; the
// order here is the order in the JSON text.
constexpr const char* kRouterFields[] = {"plot_type_to_draw", "reference_plot_type",
                                         "target_celltype", "selected_tool"};
// The first two literals have no comma between them and join into one entry, so the array holds
// five sentences.
constexpr const char* kGuidance[] = {
    "Match primarily on router fields "
    "(target_analysis/target_celltype/flags/intent/plot_type/selected_tool).",
    "If target_celltype is present in current_router, it must match.",
    "If key router fields mismatch, set need_new_compute=true.",
    "If multiple candidates match, choose the most recent created_at.",
    "If no good match exists, selected_tx_id=null and need_new_compute=true.",
};

// Walks the keys in order and treats None like a missing key, while other falsy values count as
// found: keys ["a", "b"] on {"a": None, "b": 0} give 0, not the fallback.
py::object get_any(py::handle d, py::handle keys, py::handle fallback) {
    for (py::handle key : keys) {
        if (!d.contains(key)) continue;
        py::object value = d[key];
        if (!value.is_none()) return value;
    }
    return py::reinterpret_borrow<py::object>(fallback);
}

// Length is measured after whitespace is collapsed, and the ellipsis counts towards it. With
// max_len 5, "a  b c d" becomes "a b c d" (7 characters), is cut to its first 4 and gets the
// ellipsis, 5 in all. A value that is not text goes through str() first.
py::object shorten(py::handle text, py::handle max_len) {
    if (text.is_none()) return py::none();
    // str.split() without arguments drops leading and trailing whitespace and splits
    // on every run of it, so the join leaves single spaces.
    py::str line = py::str(" ").attr("join")(py::str(text).attr("split")());
    if (static_cast<py::ssize_t>(py::len(line)) <= cm::index_value(max_len)) return std::move(line);
    // The bound stays a Python int, so `max_len - 1` cannot overflow.
    py::object stop = py::reinterpret_borrow<py::object>(max_len) - py::int_(1);
    return py::object(line[py::slice(py::none(), stop, py::none())]) + py::str(kEllipsis);
}

py::object datetime_class() { return cm::import_attr("datetime", "datetime"); }

// Tests the type from most to least specific, and only text goes on to the pattern and the
// formats. A plain date object is not a datetime, so it ends as None.
py::object to_iso(py::handle ts) {
    if (ts.is_none()) return py::none();
    py::object datetime = datetime_class();
    if (py::isinstance(ts, datetime)) return ts.attr("isoformat")();
    if (PyLong_Check(ts.ptr()) || PyFloat_Check(ts.ptr())) {
        // Assigned only when both calls succeed, so a number that fromtimestamp rejects, such as
        // NaN, leaves None.
        py::object iso = py::none();
        cm::run_guarded([&] { iso = datetime.attr("fromtimestamp")(ts).attr("isoformat")(); },
                        cm::ignore_failure);
        return iso;
    }
    if (!PyUnicode_Check(ts.ptr())) return py::none();

    py::object text = ts.attr("strip")();
    // Must come before the formats: text that already starts with a date keeps its own separator,
    // fraction and offset instead of being rewritten.
    if (!cm::import_attr("re", "match")(kIsoDatePrefix, text).is_none()) return text;
    for (const char* format : kTimestampFormats) {
        try {
            return datetime.attr("strptime")(text, format).attr("isoformat")();
        } catch (py::error_already_set& error) {
            // ValueError is how strptime reports a mismatch, so it moves on to the next format;
            // any other error reaches the caller.
            if (!error.matches(PyExc_ValueError)) throw;
        }
    }
    return text;
}

// Empty values are dropped from a summary; false and 0 stay.
bool is_empty_value(py::handle value) {
    // Compares by Python equality instead of truthiness, because 0 and False equal none of these
    // empties. That keeps tx_id 0, the newest record, and has_plot False in the summary.
    return value.is_none() || py::reinterpret_borrow<py::object>(value).equal(py::str("")) ||
           py::reinterpret_borrow<py::object>(value).equal(py::list()) ||
           py::reinterpret_borrow<py::object>(value).equal(py::dict());
}

// Returns None for a record that cannot be offered for reuse, which the caller skips.
py::object summarize(py::handle record, long tx_id, py::handle max_query_len) {
    py::object router = py::dict();
    if (PyDict_Check(record.ptr()) && record.contains("router_res"))
        router = record[py::str("router_res")];
    // A record that is not a dict still has the empty router here and leaves, so the lookups below
    // run on dicts only.
    if (!PyDict_Check(router.ptr()) || py::len(router) == 0) return py::none();
    // Tests for the key alone: a plot_result of None still yields a summary, with has_plot False.
    if (!record.contains("plot_result")) return py::none();

    py::dict summary;
    summary["tx_id"] = py::int_(tx_id);
    for (const char* field : kRouterFields) {
        // get_any iterates over its keys, and a bare string would be walked character by
        // character, hence the list of one.
        py::list keys;
        keys.append(field);
        summary[field] = get_any(router, keys, py::none());
    }
    py::list query_key;
    query_key.append("user_query");
    summary["user_query"] = shorten(get_any(router, query_key, py::none()), max_query_len);

    py::object plot_result = record[py::str("plot_result")];
    if (!cm::truthy(plot_result)) plot_result = py::dict();
    // Only the presence of an image is recorded, which keeps the encoded data itself out of the
    // selector's prompt.
    summary["has_plot"] = py::bool_(cm::truthy(plot_result.attr("get")("img_base64")));

    py::dict compact;
    for (auto item : summary)
        if (!is_empty_value(item.second)) compact[item.first] = item.second;
    return std::move(compact);
}

py::object summarize_transactions(const cm::Args& a) {
    // Python slicing takes a bound of any size, so the ints stay Python ints.
    py::object recent = a["tx_list_recent_first"][py::slice(py::none(), a["max_items"], py::none())];
    py::list summaries;
    long tx_id = 0;
    for (py::handle record : recent) {
        // The counter advances for skipped records too, so an id stays a position in the list. If
        // the second of three records has no plot_result, the ids are 0 and 2.
        py::object summary = summarize(record, tx_id++, a["max_query_len"]);
        if (!summary.is_none()) summaries.append(summary);
    }
    return std::move(summaries);
}

// Applies a second limit after summarize_transactions: with the defaults up to 30 records are
// examined and the first 12 summaries are sent. Cutting the tail leaves the ids of the others
// valid.
py::object format_tx_summaries(const cm::Args& a) {
    py::list guidance;
    for (const char* sentence : kGuidance) guidance.append(sentence);
    py::dict payload;
    payload["task"] = "select_best_previous_transaction";
    payload["current_router"] = a["current_router_res"];
    payload["candidates"] =
        py::list(a["tx_summaries"][py::slice(py::none(), a["max_candidates"], py::none())]);
    payload["output_schema"] = a["selection_schema"];
    payload["matching_guidance"] = guidance;
    return cm::json_dumps(payload, 2);
}

// Reverses the numbering of summarize_transactions, so it needs the list in the same state: a
// record put in front in between shifts each position by one.
py::object get_tx_by_id(const cm::Args& a) {
    const py::object& records = a["tx_list_recent_first"];
    py::object index = module_attr("_safe_int")(a["tx_id"]);
    // Has to precede the range test, since comparing None with an int raises TypeError.
    if (index.is_none()) return py::none();
    // Positions count from the newest record only; a negative id is no position.
    if (index < py::int_(0) || index >= py::int_(py::len(records))) return py::none();
    return records[index];
}

}  // namespace

void init_tx_summaries(py::module_& m) {
    using cm::arg;
    using cm::Check;
    using cm::kwarg;
    // get_any, to_iso and shorten take plain handles because the C++ code here calls some of them
    // directly; the lambdas unpack the checked arguments for Python callers.
    cm::def(m, "_get_any", {arg("d", Check::Dict, "Dict[str, Any]"), arg("keys"), arg("default", py::none())},
            [](const cm::Args& a) { return get_any(a["d"], a["keys"], a["default"]); },
            "The value of the first of ``keys`` that ``d`` holds with a value other than None;\n"
            "``default`` when there is none.\n");
    cm::def(m, "_to_iso", {arg("ts")}, [](const cm::Args& a) { return to_iso(a["ts"]); },
            "A timestamp as ISO 8601 text.\n\n"
            "datetime: its isoformat; a number: seconds since the epoch, as local time (None\n"
            "when out of range); text: kept when it starts YYYY-MM-DD, else parsed as\n"
            "YYYYmmddTHH:MM:SS, YYYYmmddTHHMMSS or YYYY-mm-dd HH:MM:SS, else returned trimmed;\n"
            "anything else: None.\n");
    cm::def(m, "_shorten", {arg("text"), arg("max_len", py::int_(140), Check::Int, "int")},
            [](const cm::Args& a) { return shorten(a["text"], a["max_len"]); },
            "A value as one line of text (whitespace runs made single spaces, ends trimmed),\n"
            "cut to ``max_len`` characters with a final \"\u2026\"; None stays None.\n");
    cm::def(m, "summarize_transactions",
            {arg("tx_list_recent_first"), kwarg("max_items", py::int_(30), Check::Int, "int"),
             kwarg("max_query_len", py::int_(200), Check::Int, "int")},
            summarize_transactions,
            "Compact summaries of the newest transactions for the transaction selector.\n\n"
            "Parameters\n----------\n"
            "tx_list_recent_first : list\n    Transaction records, newest first.\n"
            "max_items : int, default 30\n    How many of the newest records are examined.\n"
            "max_query_len : int, default 200\n    Length the router's ``user_query`` is cut to.\n\n"
            "Returns\n-------\n"
            "list of dict\n"
            "    One summary per record with a router result and a ``plot_result``: ``tx_id``\n"
            "    (its position, 0 = newest), the router's plot types, cell type, tool and\n"
            "    query when not empty, and ``has_plot``.\n");
    cm::def(m, "format_tx_summaries_for_llm",
            {kwarg("current_router_res"), kwarg("tx_summaries"), kwarg("selection_schema"),
             kwarg("max_candidates", py::int_(12), Check::Int, "int")},
            format_tx_summaries,
            "The transaction selector's input: a JSON text (indent 2, non-ASCII kept) of the\n"
            "task, the current router result, the first ``max_candidates`` summaries, the\n"
            "answer schema and the matching guidance.\n");
}

// The lookup fetches _safe_int when it is called, not when it is registered here.
void init_tx_lookup(py::module_& m) {
    cm::def(m, "_get_tx_by_id", {cm::arg("tx_list_recent_first"), cm::arg("tx_id")}, get_tx_by_id,
            "The stored record at a newest-first position (0 = newest), or None.\n\n"
            "``tx_id`` may be an integer, a number (truncated) or integer text; None, a\n"
            "negative or out-of-range position and anything unconvertible give None. The\n"
            "record is the history's own object, not a copy.\n");
}

}  // namespace tulvek::agentcore
