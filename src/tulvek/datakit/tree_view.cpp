// Text tree of a data matrix, a dict of stored results, a table or any value.
// It reads only shapes, dtypes, column labels and keys: X is never densified and
// values are printed only for scalars, short text and arrays under five elements.
#include <string>
#include <vector>

#include "common.hpp"
#include "datakit.hpp"

namespace tulvek::datakit {

namespace cm = tulvek::common;

namespace {

constexpr const char* kBranch = "├── ";
constexpr const char* kLastBranch = "└── ";
// Both indents are five characters wide against four for a branch, so the entries of a nested
// level start one column to the right of their parent's key.
constexpr const char* kBranchIndent = "│    ";
constexpr const char* kLastIndent = "     ";

// Listed in drawing order. tree() gives the closing branch to "uns" by name, so that entry has to
// stay at the end.
constexpr const char* kComponents[] = {"X", "obs", "var", "obsm", "obsp", "varm", "varp", "uns"};
// Components whose entries are listed below their line; X, obs and var get the summary line alone.
constexpr const char* kExpandedComponents[] = {"obsm", "obsp", "varm", "varp", "uns"};

// The limits stay Python objects as the caller passed them, so comparisons and membership tests
// follow Python's rules and raise Python's errors.
struct Limits {
    py::object max_depth;
    py::object n_to_show;
    py::object hidden;  // collection of hidden keys (tested with `in`)
};

// The tree is shown text: keys and values read from an .h5ad may hold lone surrogates.
std::string text(py::handle value) { return cm::shown_text(value); }

std::string class_name(py::handle value) { return text(py::type::handle_of(value).attr("__name__")); }

bool is_dataframe(py::handle value) {
    return py::isinstance(value, py::module_::import("pandas").attr("DataFrame"));
}

bool ge(py::handle a, py::handle b) { return cm::truthy(binary_op("ge", a, b)); }
bool gt(py::handle a, py::handle b) { return cm::truthy(binary_op("gt", a, b)); }
py::object plus_one(py::handle depth) { return binary_op("add", depth, py::int_(1)); }

bool is_hidden(py::handle key, const Limits& limits) {
    // A result of -1 means that the test itself raised, for example for an unhashable key looked
    // up in a set. The pending Python error has to be thrown here, or it would surface in some
    // later, unrelated call.
    const int found = PySequence_Contains(limits.hidden.ptr(), key.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

py::list head(const py::list& items, py::handle n) {
    // Same as items[:n] in Python: a list shorter than n comes back whole, and the result is a new
    // list.
    return items[py::module_::import("builtins").attr("slice")(n)];
}

// Keys and column labels of saved transactions are kept escaped for the .h5ad writer
// ("NK/T" as "NK%2FT"); the tree shows them as they were given, a question's lone
// surrogates (kept as codes) as U+FFFD.
py::str shown_key(py::handle key, bool saved) {
    // Outside the saved store a key that happens to contain "%2F" is left as it is, because there
    // the sequence is ordinary text.
    if (!saved) return py::str(key);
    return py::reinterpret_borrow<py::str>(cm::without_lone_surrogates(cm::h5_key_unescape(key)));
}

std::string joined(const py::list& items, const char* separator, bool saved = false) {
    std::string result;
    bool first = true;
    for (py::handle item : items) {
        if (!first) result += separator;
        result += text(shown_key(item, saved));
        first = false;
    }
    return result;
}

bool opens_saved_store(py::handle key) {
    // The type check has to come first, since reinterpret_borrow does not check and a key may be
    // of another type, such as a number.
    return PyUnicode_Check(key.ptr()) && py::reinterpret_borrow<py::str>(key).equal(py::str(cm::kSavedTransactions));
}

// Picks the summary by the first test that matches, so the order matters: tables come before the
// shape and dtype test, because a column named "dtype" would make a table pass for an array. A
// `level` of None means the depth is unknown, and a dict is then not summarised by its keys.
std::string value_info(py::handle value, py::handle key_name, py::handle level, const Limits& limits,
                       bool saved = false) {
    if (cm::truthy(key_name) && is_hidden(key_name, limits)) return "";

    if (is_dataframe(value)) {
        py::list labels(value.attr("columns"));
        const std::string shape = text(value.attr("shape"));
        // With n_to_show at 3, five columns a to e give "cols=[a, b, c, ... ])", while exactly
        // three columns go to the full listing below.
        if (gt(py::int_(py::len(labels)), limits.n_to_show))
            return "DataFrame " + shape + ", cols=[" + joined(head(labels, limits.n_to_show), ", ", saved) + ", ... ])";
        // The full listing converts the list as a whole rather than label by label, so escaped
        // labels have to be replaced before that.
        if (saved) {
            py::list shown;
            for (py::handle column : labels) shown.append(shown_key(column, saved));
            labels = shown;
        }
        return "DataFrame " + shape + ", cols=" + text(labels) + ")";
    }

    if (cm::has_attr(value, "shape") && cm::has_attr(value, "dtype")) {
        py::object shape = value.attr("shape");
        const auto dims = py::len(shape);
        // Zero dimensions means a scalar, and testing that first keeps shape[0] from being read on
        // an empty shape. A shape of (4,) prints its values, (5,) only shape and dtype, and (2, 2)
        // is also just described although it holds four elements.
        if (dims == 0 || (dims == 1 && !ge(shape[py::int_(0)], py::int_(5)))) return text(value);
        return "array (shape=" + text(shape) + ", dtype=" + text(value.attr("dtype")) + ")";
    }

    if (PyDict_Check(value.ptr())) {
        std::string info = "(dict)";
        // Uses the same comparison as the expansion test in walk(), so a dict there is either
        // expanded below its line or summarised by its keys, not both. With max_depth 3, a dict at
        // level 3 holding a and b reads "(dict) Keys=[a, b]". Change the two tests together.
        if (!level.is_none() && ge(level, limits.max_depth)) {
            py::list keys(value.attr("keys")());
            if (py::len(keys) == 0) {
                info += " (empty dictionary at max depth)";
            } else if (gt(py::int_(py::len(keys)), limits.n_to_show)) {
                info += " Keys=[" + joined(head(keys, limits.n_to_show), ", ", saved) + ", ... ]";
            } else {
                info += " Keys=[" + joined(keys, ", ", saved) + "]";
            }
        }
        return info;
    }

    // Text of 79 characters is quoted in full; from 80 on only "(str)" appears.
    if (PyUnicode_Check(value.ptr())) return py::len(value) < 80 ? "'" + text(value) + "'" : "(str)";
    // Python's bool is a subclass of int, so True and False are printed here as well.
    if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) return text(value);
    if (value.is_none()) return "None";
    return "(" + class_name(value) + ")";
}

void tree(std::string& s, py::handle obj, py::handle depth, const std::string& prefix, const Limits& limits,
          bool saved = false);

// Lists the entries of one mapping level; nested dicts are expanded below their
// line while the depth allows. Hidden keys get no line but still set the width.
// `saved`: the level lies inside the store of saved transactions.
void walk(std::string& s, py::handle obj, py::handle depth, const std::string& prefix, const Limits& limits,
          bool saved = false) {
    // Checked here as well as by the callers, because display_recursive() enters with whatever
    // depth it was given.
    if (ge(depth, limits.max_depth)) return;
    // A dict that contains itself is drawn again at each level, so only max_depth and this guard
    // bound the nesting.
    cm::RecursionGuard guard(" while drawing a tree");
    // Mappings that are not dicts are accepted when they offer keys(); anything else adds no
    // lines.
    if (!PyDict_Check(obj.ptr()) && !cm::has_attr(obj, "keys")) return;
    if (!cm::truthy(obj)) {
        s += prefix + kLastBranch + "(empty)\n";
        return;
    }
    py::list keys(obj.attr("keys")());
    const auto n = static_cast<py::ssize_t>(py::len(keys));
    py::ssize_t width = 0;
    std::vector<bool> hidden(static_cast<std::size_t>(n));
    // The last visible entry must be known before the first line is drawn, as it gets the closing
    // branch. For keys a, b and c with c hidden it is 1, so b closes the level. If all keys are
    // hidden it stays -1 and nothing is drawn.
    py::ssize_t last_visible = -1;
    for (py::ssize_t i = 0; i < n; ++i) {
        width = std::max<py::ssize_t>(width, static_cast<py::ssize_t>(py::len(shown_key(keys[i], saved))));
        hidden[i] = is_hidden(keys[i], limits);
        if (!hidden[i]) last_visible = i;
    }
    py::object child_depth = plus_one(depth);
    for (py::ssize_t i = 0; i < n; ++i) {
        py::object key = keys[i];
        const bool last = i >= last_visible;  // no visible key follows
        py::object value = obj[key];
        // Once a level lies inside the saved store, everything below it does too. The key that
        // opens the store still belongs to the outer level, so its own text is shown with `saved`,
        // and only its value uses `child_saved`.
        const bool child_saved = saved || opens_saved_store(key);
        // Described at child_depth, the depth at which the value would be expanded, so that
        // summary and expansion agree.
        const std::string info = value_info(value, key, child_depth, limits, child_saved);
        if (hidden[i]) continue;
        s += prefix + (last ? kLastBranch : kBranch) + text(shown_key(key, saved).attr("ljust")(width)) + ": " + info +
             "\n";
        // Under a closing branch the indent is blank; elsewhere it carries the vertical bar on to
        // the next sibling. The width padding affects the key column of this level alone.
        if (!ge(child_depth, limits.max_depth) && (PyDict_Check(value.ptr()) || is_dataframe(value)))
            tree(s, value, child_depth, prefix + (last ? kLastIndent : kBranchIndent), limits, child_saved);
    }
}

// Dispatches on the type of the object. Headings, the data-matrix layout and the description of
// plain values belong to depth 0; at greater depths only dicts add lines, through walk(), which
// calls back here for nested values.
void tree(std::string& s, py::handle obj, py::handle depth, const std::string& prefix, const Limits& limits,
          bool saved) {
    const bool top = cm::truthy(binary_op("eq", depth, py::int_(0)));
    if (top) {
        // The data-matrix test needs anndata, bound only when it imported at load.
        py::module_ self = py::module_::import("tulvek.datakit");
        // Runs for any top-level object, a plain dict included, because the isinstance test below
        // needs the class. The error has the type and wording Python gives for an undefined name.
        if (!cm::has_attr(self, "anndata")) {
            PyErr_SetString(PyExc_NameError, "name 'anndata' is not defined");
            throw py::error_already_set();
        }
        if (py::isinstance(obj, self.attr("anndata").attr("AnnData"))) {
            s += "AnnData object with n_obs × n_vars = " + text(obj.attr("n_obs")) + " × " +
                 text(obj.attr("n_vars")) + "\n";
            // Components sit one level below the object, so with max_depth 1 a dict component is
            // summarised by its keys instead of being expanded.
            py::object level = py::int_(1);
            for (const char* name : kComponents) {
                const bool last = std::string(name) == "uns";
                py::object component = obj.attr(name);
                s += prefix + (last ? kLastBranch : kBranch) + name + ": " +
                     value_info(component, py::str(name), level, limits) + "\n";
                bool expanded = false;
                // The std::string makes this a comparison of characters; two plain const char
                // pointers would be compared by address.
                for (const char* other : kExpandedComponents) expanded = expanded || std::string(other) == name;
                // `saved` keeps its default of false here; walk() switches it on when it meets the
                // key that opens the store.
                if (expanded && !ge(plus_one(depth), limits.max_depth))
                    walk(s, component, plus_one(depth), prefix + (last ? kLastIndent : kBranchIndent), limits);
            }
            return;
        }
    }
    if (PyDict_Check(obj.ptr())) {
        if (top) s += "Dictionary Structure (top-level):\n";
        walk(s, obj, depth, prefix, limits, saved);
    } else if (is_dataframe(obj)) {
        // A nested table already has its summary on the line walk() wrote, so there is nothing to
        // add.
        if (!top) return;
        py::list labels(obj.attr("columns"));
        py::list shown = labels;
        if (py::len(labels) > 3) {
            // head() returns a new list, so appending the dots leaves `labels` alone. The limit of
            // three is fixed here and does not follow n_to_show.
            shown = head(labels, py::int_(3));
            shown.append("...");
        }
        s += "DataFrame Structure (top-level): shape=" + text(obj.attr("shape")) + ", columns=" + text(shown) + "\n";
    } else if (top) {
        s += "Object Type: " + class_name(obj) + "\n";
        // Without a key name the hidden-key test is skipped, so the value is described whatever
        // the limits hide.
        s += "Value Info: " + value_info(obj, py::none(), py::none(), limits) + "\n";
    }
}

// Text from an earlier call that the new lines are appended to; None starts an empty tree.
std::string text_so_far(py::handle ss) {
    if (ss.is_none()) return "";
    if (!PyUnicode_Check(ss.ptr())) cm::raise_argument_type("ss", "str", ss);
    return text(ss);
}

std::string prefix_text(py::handle prefix, const char* name) {
    if (!PyUnicode_Check(prefix.ptr())) cm::raise_argument_type(name, "str", prefix);
    return text(prefix);
}

py::object show_anndata_tree(const cm::Args& a) {
    py::object hidden = a["limited_keys"];
    // The packaged list replaces None alone. An empty collection passed by the caller is kept and
    // hides nothing.
    if (hidden.is_none()) hidden = cm::resource_json("datakit/resources/tree_hidden_keys.json");
    const Limits limits{a["max_depth"], a["n_to_show"], hidden};
    std::string s = text_so_far(a["ss"]);
    tree(s, a["obj"], a["_current_depth"], prefix_text(a["_parent_prefix"], "_parent_prefix"), limits);
    return py::str(s);
}

// Enters walk() directly, so there is no heading and no data-matrix test, and limited_keys is used
// as given, without the packaged default.
py::object display_recursive(const cm::Args& a) {
    const Limits limits{a["max_depth"], a["n_to_show"], a["limited_keys"]};
    std::string s = text_so_far(a["ss"]);
    walk(s, a["current_obj"], a["current_depth"], prefix_text(a["parent_prefix"], "parent_prefix"), limits);
    return py::str(s);
}

py::object get_value_info(const cm::Args& a) {
    const Limits limits{a["max_depth"], a["n_to_show"], a["limited_keys"]};
    return py::str(value_info(a["value"], a["key_name"], a["level_of_value"], limits));
}

}  // namespace

void init_tree_view(py::module_& m) {
    using cm::arg;
    cm::def(m, "_get_value_info",
            {arg("value"), arg("key_name", py::none()), arg("is_top_level_anndata_component", py::bool_(false)),
             arg("level_of_value", py::none()), arg("max_depth", py::int_(3)), arg("n_to_show", py::int_(3)),
             arg("limited_keys", py::none())},
            get_value_info,
            "One-line summary of a value for the tree view.\n\n"
            "Hidden keys give empty text; tables show shape and columns, arrays shape and\n"
            "dtype (values only under five elements), dicts at ``max_depth`` their first\n"
            "keys, text under 80 characters itself, other objects their class name.");
    cm::def(m, "_display_dict_or_dataframe_recursive",
            {arg("current_obj"), arg("current_depth"), arg("parent_prefix"), arg("max_depth", py::int_(3)),
             arg("n_to_show", py::int_(3)), arg("limited_keys", py::none()),
             arg("ss", py::none(), cm::Check::Str, "str")},
            display_recursive,
            "Return ``ss`` extended by the tree lines of the entries of a mapping.\n\n"
            "Keys are padded to the longest key of the level (hidden keys included);\n"
            "nested dicts are expanded while the depth stays below ``max_depth``.");
    py::object show = cm::def(
        m, "show_anndata_tree",
        {arg("obj"), arg("max_depth", py::int_(3)), arg("n_to_show", py::int_(3)), arg("limited_keys", py::none()),
         arg("_current_depth", py::int_(0)), arg("_parent_prefix", py::str("")), arg("ss", py::none())},
        show_anndata_tree,
        "Text tree of a data matrix, a dict, a DataFrame or any value.\n\n"
        "Parameters\n----------\n"
        "obj : AnnData, dict, DataFrame or any value\n    What to describe.\n"
        "max_depth : int\n    Levels listed; dicts at this level are summarised by their keys.\n"
        "n_to_show : int\n    Keys or column labels shown in a summary.\n"
        "limited_keys : collection, optional\n    Keys never listed nor expanded; by default 17\n"
        "    bulky entries of the unstructured store.\n"
        "_current_depth, _parent_prefix, ss\n    Used by the recursion; leave them at their defaults.\n\n"
        "Returns\n-------\nstr\n    The tree, one line per entry, each ending in a line break. Nothing\n"
        "    is printed.");
    // A second name for the same function object, so both share defaults and docstring.
    m.attr("show_tree") = show;
}

}  // namespace tulvek::datakit
