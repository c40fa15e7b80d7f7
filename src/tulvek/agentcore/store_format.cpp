// The forms of the store of saved transactions, and reading each back as it was saved.
//
// Current (uns["tulvek_tx_format"] present): keys escaped by h5_key, text by h5_text,
// lists the writer cannot make one array of kept as mappings marked kSavedListKey.
// Written without the marker, by earlier versions, are two forms that cannot be told
// apart by a flag:
// - escaped: keys escaped as today, text and lists as the writer took them;
// - verbatim: keys escaped only where the writer refused them, so a literal "pct%25"
//   or "NK%2FT" was written as it is.
// Only the verbatim form holds keys that today's h5_key never gives ("pct%25": today
// it is "pct%2525", and "pct%" stays "pct%"). A store without the marker that holds
// such a key anywhere is read as written; one that holds none is read as escaped, as
// before the marker existed. (A verbatim store whose keys all happen to read as
// escaped, such as a lone "NK%2FT", cannot be told from an escaped one.)
#include "agentcore.hpp"
#include "common.hpp"

namespace tulvek::agentcore {

namespace cm = tulvek::common;

namespace {

enum class StoreForm { Current, Escaped, Verbatim };

bool is_table(py::handle value) { return py::isinstance(value, cm::import_attr("pandas", "DataFrame")); }

bool keys_read_as_escaped(py::handle value) {
    cm::RecursionGuard guard(" while reading a saved transaction");
    auto canonical = [](py::handle key) { return !PyUnicode_Check(key.ptr()) || cm::h5_key_is_canonical(key); };
    if (PyDict_Check(value.ptr())) {
        for (py::handle item : py::list(value.attr("items")())) {
            if (!canonical(item[py::int_(0)]) || !keys_read_as_escaped(item[py::int_(1)])) return false;
        }
        return true;
    }
    if (is_table(value)) {
        for (py::handle label : value.attr("columns"))
            if (!canonical(label)) return false;
        return canonical(value.attr("index").attr("name"));
    }
    return true;
}

StoreForm store_form(py::handle uns) {
    if (uns.contains(cm::kSavedTransactionsFormat)) return StoreForm::Current;
    return keys_read_as_escaped(uns[py::str(cm::kSavedTransactions)]) ? StoreForm::Escaped
                                                                        : StoreForm::Verbatim;
}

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

// Text arrays (lists of text after the file) with their items unescaped.
py::object unescaped_text_array(py::handle array) {
    const auto kind = py::cast<std::string>(array.attr("dtype").attr("kind"));
    if (kind != "O" && kind != "U") return py::reinterpret_borrow<py::object>(array);
    py::list items = array.attr("ravel")().attr("tolist")();
    py::list texts;
    bool changed = false;
    for (py::handle item : items) {
        py::object text = PyUnicode_Check(item.ptr()) ? py::object(cm::h5_text_unescape(item))
                                                       : py::reinterpret_borrow<py::object>(item);
        changed = changed || !text.equal(item);
        texts.append(text);
    }
    if (!changed) return py::reinterpret_borrow<py::object>(array);
    return cm::import_attr("numpy", "array")(texts, py::arg("dtype") = "object").attr("reshape")(array.attr("shape"));
}

py::object as_saved(py::handle value, StoreForm form) {
    cm::RecursionGuard guard(" while reading a saved transaction");
    if (form == StoreForm::Verbatim) return py::reinterpret_borrow<py::object>(value);
    if (PyDict_Check(value.ptr())) {
        py::list items(value.attr("items")());
        if (form == StoreForm::Current && value.contains(cm::kSavedListKey)) {
            // Items under their positions, in the order they were written.
            py::list out;
            for (py::handle item : items)
                if (!py::object(item[py::int_(0)]).equal(py::str(cm::kSavedListKey)))
                    out.append(as_saved(item[py::int_(1)], form));
            return std::move(out);
        }
        py::dict out;
        for (py::handle item : items)
            out[cm::h5_key_unescape(item[py::int_(0)])] = as_saved(item[py::int_(1)], form);
        return std::move(out);
    }
    if (is_table(value)) return unescaped_table(value);
    if (form == StoreForm::Current) {
        if (PyUnicode_Check(value.ptr())) return cm::h5_text_unescape(value);
        if (PyList_Check(value.ptr())) {
            py::list out;
            for (py::handle item : py::list(py::reinterpret_borrow<py::object>(value)))
                out.append(as_saved(item, form));
            return std::move(out);
        }
        if (py::isinstance(value, cm::import_attr("numpy", "ndarray"))) return unescaped_text_array(value);
    }
    return py::reinterpret_borrow<py::object>(value);
}

py::list pairs_in_form(py::handle store, StoreForm form) {
    py::list pairs;
    for (py::handle item : py::list(store.attr("items")())) {
        py::object key = item[py::int_(0)];
        py::object entry = as_saved(item[py::int_(1)], form);
        // The entry's own question is the text as asked; the key may be numbered.
        py::object question = PyDict_Check(entry.ptr()) ? entry.attr("get")("query") : py::none();
        if (!PyUnicode_Check(question.ptr()))
            question = form == StoreForm::Verbatim ? py::object(py::str(key)) : py::object(cm::h5_key_unescape(key));
        pairs.append(py::make_tuple(question, entry));
    }
    return pairs;
}

}  // namespace

py::list saved_entry_pairs(py::handle uns) {
    if (!uns.contains(cm::kSavedTransactions)) return py::list();
    return pairs_in_form(uns[py::str(cm::kSavedTransactions)], store_form(uns));
}

py::object current_store(py::handle uns) {
    if (!uns.contains(cm::kSavedTransactions)) {
        uns[py::str(cm::kSavedTransactions)] = py::dict();
        uns[py::str(cm::kSavedTransactionsFormat)] = py::int_(cm::kSavedTransactionsVersion);
        return uns[py::str(cm::kSavedTransactions)];
    }
    py::object store = uns[py::str(cm::kSavedTransactions)];
    if (store_form(uns) == StoreForm::Current) return store;
    // Rewritten in the current form, in place (a caller may hold the store): each entry
    // as it was saved, stored again under its question.
    py::list pairs = saved_entry_pairs(uns);
    store.attr("clear")();
    for (py::handle pair : pairs) {
        py::object entry = h5_storable(h5_safe(pair[py::int_(1)]));
        store[first_unused_key(stored_key(pair[py::int_(0)]), store)] = entry;
    }
    uns[py::str(cm::kSavedTransactionsFormat)] = py::int_(cm::kSavedTransactionsVersion);
    return store;
}

}  // namespace tulvek::agentcore
