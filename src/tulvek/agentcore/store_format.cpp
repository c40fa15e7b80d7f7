// The forms of the store of saved transactions, and reading each back as it was saved.
//
// Current (uns["tulvek_tx_format"] is 4): keys escaped by h5_key (a question's lone
// surrogates as codes, so that no two questions share a key; a table's "_index"
// column as "%5Findex"), text by h5_text, the texts of tables too, lists the writer
// cannot make one array of kept as mappings marked kSavedListKey.
// Version 3 (the marker is 3): the same, but keys had no code for "_" (a literal
// "%5F" was written as it is).
// Version 2 (the marker is 2): as version 3, but keys had no codes for lone surrogates
// either (a literal "%uDC80" was written as it is) and tables kept their texts as given.
// Written without the marker, by earlier versions, are two forms that cannot be told
// apart by a flag:
// - escaped: keys escaped as in version 2, text and lists as the writer took them;
// - verbatim: keys escaped only where the writer refused them, so a literal "pct%25"
//   or "NK%2FT" was written as it is.
// Only the verbatim form holds keys that version 2's escaping never gives ("pct%25":
// that is "pct%2525", and "pct%" stays "pct%"). A store without the marker that holds
// such a key anywhere is read as written; one that holds none is read as escaped, as
// before the marker existed. (A verbatim store whose keys all happen to read as
// escaped, such as a lone "NK%2FT", cannot be told from an escaped one.)
#include "agentcore.hpp"
#include "common.hpp"

namespace tulvek::agentcore {

namespace cm = tulvek::common;

namespace {

enum class StoreForm { Current, Version3, Version2, Escaped, Verbatim };

// Stores with the marker hold text escaped by h5_text and lists marked as lists.
bool is_marked(StoreForm form) {
    return form == StoreForm::Current || form == StoreForm::Version3 || form == StoreForm::Version2;
}

// Stores since version 3 hold the texts of tables escaped by h5_text as well.
bool has_table_texts(StoreForm form) { return form == StoreForm::Current || form == StoreForm::Version3; }

// The version of h5_key's escape that the store's keys were written with.
long key_version(StoreForm form) {
    if (form == StoreForm::Current) return cm::kSavedTransactionsVersion;
    return form == StoreForm::Version3 ? 3 : 2;
}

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
    if (uns.contains(cm::kSavedTransactionsFormat)) {
        py::object marker = uns[py::str(cm::kSavedTransactionsFormat)];
        if (marker.equal(py::int_(2))) return StoreForm::Version2;
        return marker.equal(py::int_(3)) ? StoreForm::Version3 : StoreForm::Current;
    }
    return keys_read_as_escaped(uns[py::str(cm::kSavedTransactions)]) ? StoreForm::Escaped
                                                                        : StoreForm::Verbatim;
}

// A stored key as it was given, lone surrogates included (only a question's key holds
// them); key_text shows them as U+FFFD.
py::str given_key(py::handle key, StoreForm form) {
    if (form == StoreForm::Verbatim) return py::str(key);
    return cm::h5_key_unescape(key, key_version(form));
}

py::str key_text(py::handle key, StoreForm form) {
    return py::reinterpret_borrow<py::str>(cm::without_lone_surrogates(given_key(key, form)));
}

py::object unescaped_text(py::handle text) { return cm::h5_text_unescape(text); }

py::object unescaped_table(py::handle table, StoreForm form) {
    py::list labels;
    for (py::handle label : table.attr("columns")) labels.append(key_text(label, form));
    py::object name = table.attr("index").attr("name");
    py::object index_name = name.is_none() ? name : py::object(key_text(name, form));
    py::object frame = py::reinterpret_borrow<py::object>(table);
    if (!py::list(table.attr("columns")).equal(labels) || !index_name.equal(name)) {
        frame = table.attr("copy")(py::arg("deep") = false);
        frame.attr("columns") = labels;
        frame.attr("index") = frame.attr("index").attr("rename")(index_name);
    }
    return has_table_texts(form) ? with_table_texts(frame, unescaped_text) : frame;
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
        if (is_marked(form) && value.contains(cm::kSavedListKey)) {
            // Items under their positions, in the order they were written.
            py::list out;
            for (py::handle item : items)
                if (!py::object(item[py::int_(0)]).equal(py::str(cm::kSavedListKey)))
                    out.append(as_saved(item[py::int_(1)], form));
            return std::move(out);
        }
        py::dict out;
        for (py::handle item : items)
            out[key_text(item[py::int_(0)], form)] = as_saved(item[py::int_(1)], form);
        return std::move(out);
    }
    if (is_table(value)) return unescaped_table(value, form);
    if (is_marked(form)) {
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

// Each entry under its question, as asked. A question whose lone surrogates became
// U+FFFD can read as another's: the questions whose keys name them exactly keep their
// names, and such a question takes the first unused "question (n)".
py::list pairs_in_form(py::handle store, StoreForm form) {
    py::list questions;
    py::list entries;
    std::vector<bool> changed;
    for (py::handle item : py::list(store.attr("items")())) {
        py::object key = item[py::int_(0)];
        py::object entry = as_saved(item[py::int_(1)], form);
        // The entry's own question is the text as asked; the key of an earlier
        // version's store may be numbered.
        py::object question = PyDict_Check(entry.ptr()) ? entry.attr("get")("query") : py::none();
        if (!PyUnicode_Check(question.ptr())) question = key_text(key, form);
        changed.push_back(!given_key(key, form).equal(question));
        questions.append(question);
        entries.append(entry);
    }
    py::list names = distinct_names(questions, changed);
    py::list pairs;
    for (std::size_t i = 0; i < names.size(); ++i) pairs.append(py::make_tuple(names[i], entries[i]));
    return pairs;
}

}  // namespace

py::str question_key(py::handle question) { return cm::h5_key(py::str(question)); }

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
    for (py::handle pair : pairs)
        store[question_key(pair[py::int_(0)])] = h5_storable(h5_safe(pair[py::int_(1)]));
    uns[py::str(cm::kSavedTransactionsFormat)] = py::int_(cm::kSavedTransactionsVersion);
    return store;
}

}  // namespace tulvek::agentcore
