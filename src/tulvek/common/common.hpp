// Shared helpers of the tulvek extension modules: argument checks, Python-like
// function objects, dataclasses and plain classes, printing with the notebook's
// message prefixes, embedded resources and a few interpreter idioms.
//
// The library is linked statically into every module, so each module carries its
// own copy of any static state; nothing here keeps state that modules share.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tulvek::common {

namespace py = pybind11;

// ---------------------------------------------------------------- messages

inline constexpr const char* kStep = "✅ ";
inline constexpr const char* kTool = "🛠️ ";
inline constexpr const char* kRerun = "🔁 RERUN: ";
inline constexpr const char* kWarning = "⚠️ WARNING: ";
inline constexpr const char* kRouterWarning = "⁉️ WARNING: ";
inline constexpr const char* kError = "❌ ERROR: ";
inline constexpr const char* kInfo = "ℹ️ INFO: ";
inline constexpr const char* kHistory = "📚 INFO: ";

// Printing goes through the interpreter's `print`, so notebooks, pytest and
// `contextlib.redirect_stdout` see every line. A value is printed as shown_str gives
// it, so that text from the data or a model never fails on its way to the screen.
void print(std::string_view text);
void print(py::handle value);
// Prints without a line end and flushes, for "step .. done (...)" lines.
void print_inline(std::string_view text);

// ---------------------------------------------------------------- arguments

// What a parameter accepts. Str, Dict and List take exactly that type (no
// subclass); Int takes any number and truncates it; Float any real number;
// Bool the truth value of anything; Any is not checked.
enum class Check : unsigned char { Any, Str, Dict, List, Int, Float, Bool };

// Raises TypeError "Argument 'name' has incorrect type (expected E, got G)".
[[noreturn]] void raise_argument_type(std::string_view name, std::string_view expected,
                                      py::handle value);

// Checks and converts one argument; None passes only when `none_ok`.
py::object check_argument(std::string_view name, py::handle value, Check check, bool none_ok);

// ---------------------------------------------------------------- functions

enum class Kind : unsigned char { Positional, KeywordOnly, VarPositional, VarKeyword };

struct Param {
    std::string name;
    Kind kind = Kind::Positional;
    py::object default_value;  // null handle: the parameter is required
    Check check = Check::Any;
    std::string annotation;    // annotation text, shown by inspect; may be empty
};

// Parameter table entries. Defaults are made once and shared by every call.
Param arg(const char* name, Check check = Check::Any, const char* annotation = "");
Param arg(const char* name, py::object default_value, Check check = Check::Any,
          const char* annotation = "");
Param kwarg(const char* name, Check check = Check::Any, const char* annotation = "");
Param kwarg(const char* name, py::object default_value, Check check = Check::Any,
            const char* annotation = "");
Param varargs(const char* name);
Param varkw(const char* name);

// The bound arguments of one call, in parameter-table order.
class Args {
public:
    Args(const std::vector<Param>& params, std::vector<py::object> values, py::tuple extra_pos,
         py::dict extra_kw);
    const py::object& operator[](std::size_t index) const;
    const py::object& operator[](std::string_view name) const;
    const py::tuple& varargs() const { return extra_pos_; }
    const py::dict& kwargs() const { return extra_kw_; }

private:
    const std::vector<Param>& params_;
    std::vector<py::object> values_;
    py::tuple extra_pos_;
    py::dict extra_kw_;
};

using Impl = std::function<py::object(const Args&)>;

struct FunctionDef {
    std::string qualname;  // "name", or "cls.name" for a method
    std::vector<Param> params;
    Impl impl;
    std::string doc;
    std::string return_annotation;
};

// A callable that behaves like a Python function: keyword binding with Python's
// error messages, `__signature__`, `__name__`, `__qualname__`, `__doc__`,
// `__module__`, `__defaults__`, `__kwdefaults__`, `__annotations__`, method
// binding through `__get__`, copy and pickling by reference.
py::object make_function(const py::module_& m, FunctionDef def);

// make_function + binds the result as a module attribute; returns it.
py::object def(py::module_& m, const char* name, std::vector<Param> params, Impl impl,
               const char* doc, const char* return_annotation = "");

// A plain class (base `object`) whose methods are the given functions; the
// first parameter of each is `self`.
struct MethodDef {
    const char* name;
    std::vector<Param> params;
    Impl impl;
    const char* doc;
};
py::object make_class(py::module_& m, const char* name, const char* doc,
                      std::vector<MethodDef> methods, py::dict attributes = py::dict());

// ---------------------------------------------------------------- dataclasses

struct Field {
    std::string name;
    std::string annotation;     // annotation text, kept as written
    py::object default_value;   // null handle: required field
};

// A genuine dataclass (`dataclasses.make_dataclass`), bound in the module.
// `attributes` adds unannotated class attributes.
py::object make_dataclass(py::module_& m, const char* name, const char* doc,
                          const std::vector<Field>& fields, py::dict attributes = py::dict());

// ---------------------------------------------------------------- resources

// Embedded files, addressed by their path below src/tulvek ("agentcore/x.txt").
std::string_view resource(std::string_view path);
py::str resource_text(std::string_view path);
py::object resource_json(std::string_view path);  // json.loads: key order and int/float kept

// ---------------------------------------------------------------- modules

// Sets the module up for the helpers above; call first in PYBIND11_MODULE.
void init_module(py::module_& m);

// `from <module> import <names>`: binds each name as an attribute of `m`.
void bind_from(py::module_& m, const char* module, const std::vector<const char*>& names);
// `import <module> as <alias>`.
void bind_module(py::module_& m, const char* module, const char* alias);
// Imports `module` and returns its attribute `name` (or the module when name is empty).
py::object import_attr(const char* module, const char* name = "");

// ---------------------------------------------------------------- errors

// True for what `except Exception` catches. KeyboardInterrupt, SystemExit,
// asyncio.CancelledError, GeneratorExit and a caller's own BaseException are not.
bool is_ordinary(const py::error_already_set& error);

// The one guard, `try: body() except Exception as e: on_error(e)`: an ordinary
// failure (a C++ exception counts as the Python one pybind11 makes of it) is handed
// to `on_error` as the exception object and false is returned; anything else
// propagates unchanged.
bool run_guarded(const std::function<void()>& body,
                 const std::function<void(const py::object&)>& on_error);

// `body()`, or `fallback` after an ordinary failure (run_guarded's line).
py::object guarded_value(const std::function<py::object()>& body, py::object fallback);

// An `on_error` for run_guarded that drops the failure.
void ignore_failure(const py::object& failure);

// Prints the exception's traceback the way the interpreter does.
void print_traceback(const py::object& exception);

// ---------------------------------------------------------------- idioms

bool truthy(py::handle value);
py::object deepcopy(py::handle value);
py::str type_name(py::handle value);
// json.dumps(value, ensure_ascii=False, indent=indent); indent < 0 means none.
py::str json_dumps(py::handle value, int indent = -1);
py::object json_loads(py::handle text);
// `first, second = value`, with the interpreter's errors for anything but two items.
std::pair<py::object, py::object> unpack_pair(py::handle value);

// ---------------------------------------------------------------- integers

// Python integers have no size limit; these take one as a C++ position or count
// without a cast that could fail on a big value.
//
// `index_value`: any object with `__index__` (int, bool, numpy integers), as Python's
// slicing reads it; anything else raises Python's own TypeError. A value beyond the
// range of Py_ssize_t saturates at its bound, which no length reaches, so comparing
// with a length, `min(n, len(x))` and `x[:n]` come out as in Python.
py::ssize_t index_value(py::handle value);
// `int(value)` first (numbers are truncated; NaN and infinity keep the conversion's
// ValueError and OverflowError), then saturated like `index_value`.
py::ssize_t int_value(py::handle value);
// `text * n` as Python evaluates it: empty for n <= 0, OverflowError or MemoryError
// for a length no string can have (never a C++ length error).
py::str repeat(py::handle text, py::handle n);
// A count that sizes something built here in C++ (a padding, a buffer): read like
// `index_value`, but beyond Py_ssize_t it raises Python's own OverflowError (as
// `text * n` does), and above `most` a MemoryError naming `what`, before anything is
// allocated. Negative counts are returned as they are.
py::ssize_t size_value(py::handle value, py::ssize_t most, const char* what);

// Integer division of C++ counts and positions as Python does it: `floor_div` is
// `a // b`, `floor_mod` is `a % b` and `ceil_div` is `-(-a // b)` (rows needed for `a`
// items, `b` to a row). A divisor of 0 raises Python's ZeroDivisionError where C++'s
// `/` and `%` would kill the process; the quotient is floored and the remainder takes
// the divisor's sign, also for negative operands; a quotient beyond Py_ssize_t raises
// OverflowError. Every `/` and `%` of a run-time integer goes through these.
py::ssize_t floor_div(py::ssize_t a, py::ssize_t b);
py::ssize_t floor_mod(py::ssize_t a, py::ssize_t b);
py::ssize_t ceil_div(py::ssize_t a, py::ssize_t b);

// ---------------------------------------------------------------- drawing sizes

// Sizes that reach a figure, from a caller or from a model's answer, are checked
// before anything is drawn: a huge marker takes minutes to rasterise and a huge
// figure, font or title offset makes a canvas of many gigabytes that kills the
// kernel. A value out of range raises ValueError naming the parameter and the
// range; a value that is not a real number is left to the plotting library. The
// ranges are far beyond anything a readable figure uses.
enum class DrawingSize : unsigned char {
    Points,        // font sizes, marker diameters, line widths: 0 to 200 points
    SquarePoints,  // scatter marker areas: 0 to 40 000 square points (200 points across)
    Dpi,           // kMinDpi to 1000 dots per inch
    Columns,       // columns of a legend: 1 to 100 (matplotlib splits the entries that many ways)
};
void check_drawing_size(std::string_view name, py::handle value, DrawingSize kind);
// The lowest resolution drawn. FreeType draws no font at under half a pixel per em
// (matplotlib then fails with "invalid ppem value"), and matplotlib draws every font
// below one point at one point, so from 36 dpi every text of any font size draws.
// Lower resolutions are refused rather than checked per figure: fonts are measured
// in many places before a figure is saved, and each would meet FreeType's error first.
inline constexpr double kMinDpi = 36;
// The parameters of one call, e.g. {{"title_fs", DrawingSize::Points}, {"dpi", DrawingSize::Dpi}}.
void check_drawing_sizes(const Args& a,
                         std::initializer_list<std::pair<const char*, DrawingSize>> sizes);

// The largest canvas drawn: 100 million pixels, 400 MB as RGBA, a few hundred MB
// more while it is encoded; a 20 x 20 inch figure at 500 dpi still fits.
inline constexpr double kMaxCanvasPixels = 1e8;
// A figure of `figsize` (width, height) inches at `dpi` (None: matplotlib's
// default), or a canvas of `width` x `height` pixels: ValueError when it would
// exceed kMaxCanvasPixels; `names` tells the user which parameters set its size.
void check_figure_size(py::handle figsize, py::handle dpi, std::string_view names);
void check_canvas_size(py::handle width, py::handle height, std::string_view names);

// ---------------------------------------------------------------- attributes

// Python's getattr(obj, name, default) and hasattr(obj, name): only AttributeError
// means "no such attribute"; anything else a property raises (KeyboardInterrupt
// included) propagates. pybind11's own forms clear every error.
py::object getattr_or(py::handle obj, const char* name, py::handle fallback);
py::object getattr_or(py::handle obj, py::handle name, py::handle fallback);
bool has_attr(py::handle obj, const char* name);
bool has_attr(py::handle obj, py::handle name);

// ---------------------------------------------------------------- recursion

// Put one on the stack in every recursive walk of caller data: nesting deeper than
// the interpreter allows raises RecursionError (with `where` appended to the
// message) instead of overflowing the C stack.
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where);
    ~RecursionGuard();
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// ---------------------------------------------------------------- clean-up

// The one clean-up idiom, `try: body() finally: cleanup()`. When `body` succeeds, a
// failing `cleanup` raises. When `body` fails, `cleanup` still runs and the body's
// error goes on: an ordinary clean-up failure is added to it as a note rather than
// taking its place (a failed close() must not hide why the work stopped), while an
// interrupt or another non-ordinary exception during clean-up propagates, chained
// to the body's error as __context__, so Ctrl-C is never dropped.
void try_finally(const std::function<void()>& body, const std::function<void()>& cleanup);

// For destructors, which must not throw: runs `cleanup`; ordinary errors are dropped,
// but an interrupt is handed back to the interpreter (it is raised again at the next
// check), so Ctrl-C is never lost.
void cleanup_noexcept(const std::function<void()>& cleanup) noexcept;

// A Python context manager held open by a C++ scope, as `with manager:` would.
// Call close() on the normal way out, so that an error raised while leaving (a
// Ctrl-C included) propagates; when the scope is left by an exception instead, the
// destructor leaves the context through cleanup_noexcept.
class ContextScope {
public:
    explicit ContextScope(py::object manager);  // enters it
    ~ContextScope();
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;
    void close();

private:
    py::object manager_;
    bool open_ = true;
};

// Ignores the interpreter's warnings (small-sample and deprecation notes of the
// libraries, anndata's notes about a caller's index) until close(), or the end of the
// scope on an error; the filters come back afterwards.
class QuietWarnings : public ContextScope {
public:
    QuietWarnings();
};

// ---------------------------------------------------------------- sparse matrices

// Checks the structure of a CSR or CSC matrix before anything indexes it: the index
// pointers start at 0, never decrease and stay within the stored entries, and every
// index lies within the shape. A damaged .h5ad can hold a matrix that breaks these,
// and scipy would then read out of bounds. Raises ValueError naming `what`; any
// other value passes. One pass over the stored indices; the matrix is not changed.
void check_sparse_structure(py::handle matrix, const char* what);

// ---------------------------------------------------------------- figures

// Moves columns of matplotlib axes apart, left to right, until nothing one column
// draws (tick labels, legends, colour bars) comes within `pad` inches of the next,
// and widens the figure to hold them and the last column's overhang. `columns`
// lists each column's axes; positions keep their heights and sizes in inches.
void spread_columns(py::handle fig, const std::vector<std::vector<py::object>>& columns, double pad);

// ---------------------------------------------------------------- files

// Writes a file so that a failure never damages the one already at `path`: `write` is
// given the name of a new, empty temporary file with a short name of its own in the
// same folder (so any name that can be written directly can be written), which replaces
// `path` (keeping its permissions) only when writing succeeded. On failure the temporary file
// is removed and the error propagates. A target that exists but may not be written
// fails with PermissionError before anything is written, as writing it in place would;
// a symbolic link is written through; a target that is no regular file (a device, a
// pipe) is written in place.
void write_replacing(py::handle path, const std::function<void(const py::str& temporary)>& write);

// ---------------------------------------------------------------- XML text

// The text with every character that XML 1.0 cannot hold (controls other than tab,
// line feed and carriage return, lone surrogates, U+FFFE, U+FFFF) replaced by U+FFFD,
// for Word and Excel files, whose libraries refuse such text. Clean text comes back
// as the same object; anything that is not text is returned unchanged.
py::object xml_text(py::handle text);

// ---------------------------------------------------------------- .h5ad keys

// The data matrix's store of saved transactions, under uns.
inline constexpr const char* kSavedTransactions = "tulvek_tx";

// The version of the saved-store format, which is also that of its keys' escape.
// Version 2 had no codes for lone surrogates in keys; version 3 had no code for "_".
inline constexpr long kSavedTransactionsVersion = 4;

// A mapping key in the form the .h5ad writer stores. A key it accepts stays as it is;
// one it refuses (empty, ".", "_index", which it reserves for a table's own index, or
// holding "/", NUL or a lone surrogate), and one that unescaping would change, is
// percent-escaped ("%" -> "%25", "/" -> "%2F", NUL -> "%00", "." -> "%2E", "" -> "%",
// "_index" -> "%5Findex", U+DC80 -> "%uDC80"). Distinct keys stay distinct, and
// h5_key_unescape gives each back. Keys of an earlier version are read with that
// `version`, which leaves the codes it did not have ("%5F", "%uDC80") as they are.
py::str h5_key(py::handle key);
py::str h5_key_unescape(py::handle key, long version = kSavedTransactionsVersion);

}  // namespace tulvek::common

// ---------------------------------------------------------------- comparisons

namespace tulvek::common {

// `a == b` as the interpreter evaluates it, reflected operand included, returning
// the result object itself (a boolean mask for a pandas Series or a numpy array).
py::object eq(py::handle a, py::handle b);

}  // namespace tulvek::common

// ---------------------------------------------------------------- source text

namespace tulvek::common {

// Source text of a float (or float subclass) that reads back as the same value: its
// repr, except NaN and the infinities, whose repr ("nan", "inf") names nothing in a
// fresh cell: they are written float("nan"), float("inf") and float("-inf").
std::string float_source(py::handle value);

// The state a dataclass instance carries beyond its fields: public entries of its
// __dict__ that are no field (such as a class constant given its own value on the
// instance), as (name, value) tuples in insertion order. Written-out constructor
// calls lose these, so code snippets set them after construction.
py::list extra_instance_attributes(py::handle instance);

// A str that is a Python identifier and not a keyword: a name that can be spliced
// into source text.
bool is_identifier(py::handle name);
// A name for a new variable of a code snippet: `wanted` when it is an identifier,
// else "config", with "_" appended while `taken` holds it; the name joins `taken`.
py::str free_variable_name(py::handle wanted, py::set& taken);
// One line per (name, value) of `extras`: `variable.name = value`, or
// `setattr(variable, name, value)` for a name that is no identifier. `source` writes
// a value (and such a name) as source text.
py::str attribute_lines(const py::str& variable, py::handle extras,
                        const std::function<py::str(py::handle)>& source);

}  // namespace tulvek::common

// ---------------------------------------------------------------- DEG tables

namespace tulvek::common {

// The p-value columns of a stored DEG table; ranked by one, smaller comes first.
bool is_pvalue_column(std::string_view column);

// The p-value column a DEG table is cut on when ranked by `sort_by`: the ranking
// column itself when it is a p-value column the table has, `nz_pct_pval` for
// `nz_pct_score`, else `pval`. Without a table (None) its columns are assumed present.
std::string deg_pvalue_column(const std::string& sort_by, py::handle table);

}  // namespace tulvek::common

// ---------------------------------------------------------------- statistics

namespace tulvek::common {

// Two-sided Welch t-test of `first` against `second` (float arrays, same shape but
// along `axis`) for every slice at once, missing values left out slice by slice:
// the statistic and p-value arrays of scipy.stats.ttest_ind(equal_var=False,
// nan_policy="omit"). Returns an object with `statistic` and `pvalue`. A slice
// with fewer than two values in a group, or with an infinity, has NaN for both.
py::object welch_ttest(py::handle first, py::handle second, int axis);

// Welch's test of a row needs, in each group, more than one value and a standard
// deviation of at least this; below it the group counts as constant.
inline constexpr double kWelchMinStd = 1e-8;
// For one group's values (a DataFrame, rows x samples, NaN for missing): per row,
// whether it has more than one value and whether those vary, as numpy bool arrays.
// A row can be tested when both hold in both groups.
struct WelchGroupCheck {
    py::object has_values;
    py::object varies;
};
WelchGroupCheck welch_group_check(py::handle table);

}  // namespace tulvek::common

// ---------------------------------------------------------------- module names and membership

namespace tulvek::common {

// The names of one of the package's modules, looked up when called, as a module global
// is: `attrs("name")` is `<module>.name` as it is bound now, so a later binding (or a
// test's replacement) wins over the one seen at load. Each module declares one,
// `inline constexpr common::ModuleAttrs module_attr{"tulvek.<module>"};`.
struct ModuleAttrs {
    const char* module;
    py::object operator()(const char* name) const;
};

// `item in container`, as the interpreter evaluates it (__contains__, else iteration);
// an error the test raises goes up.
bool contains(py::handle container, py::handle item);
// `key in mapping` for an argument that must be a mapping: a dict, or any object with
// keys() (as dict() and ** take one), asked through its own membership test. Anything
// else raises the argument type error naming `what`: looking for a key by iterating a
// non-mapping may never end (`"a" in range(2**62)`).
bool has_key(py::handle mapping, py::handle key, std::string_view what);
// `column in table.columns`: the DataFrame (or obs table) has that column.
bool has_column(py::handle table, py::handle column);
// `bool(a == b)`: the interpreter's comparison, taken by the truth of its result as an
// `if` would (an ambiguous pandas or numpy result raises).
bool equal(py::handle a, py::handle b);

}  // namespace tulvek::common

// ---------------------------------------------------------------- caller-given values

namespace tulvek::common {

// The number of colours of the colormap object `cmap` (its `N`): a whole number from 1
// to 2**24. Anything else raises TypeError (not a whole number) or ValueError (none, or
// more than can be drawn), naming the parameter `what`.
py::ssize_t colormap_size(py::handle cmap, const char* what);

}  // namespace tulvek::common

// ---------------------------------------------------------------- caller containers

namespace tulvek::common {

// A new list of the items of `iterable`, always a copy (pybind11's py::list(x) hands
// back x itself when it is a list). Walk this, not the caller's list: a call back into
// Python (str, ==, hash, float) may clear or grow the caller's list under the walk.
py::list list_snapshot(py::handle iterable);
// A copy of `value` when it is a list (numpy and anndata walk a list they are given
// item by item), else `value` itself: arrays, Series and tuples cannot change size.
py::object snapshot_if_list(py::handle value);
// The (key, value) pairs of a mapping as a new list of tuples, for the same reason.
py::list items_snapshot(py::handle mapping);

}  // namespace tulvek::common

// ---------------------------------------------------------------- text from outside

namespace tulvek::common {

// str(value) with every lone surrogate (json.loads('"\\ud800"') gives one) replaced by
// U+FFFD, for text that is only shown, or sent to a model service, whose request must
// be valid UTF-8; clean text comes back unchanged. Every message built from data values
// (labels, sample names, a model's answer) is assembled from these.
py::str shown_str(py::handle value);
// The same as UTF-8 bytes for C++ code that assembles what is shown.
std::string shown_text(py::handle value);
// A str of these code points, stored in the narrowest form that holds them.
py::str from_code_points(const std::vector<Py_UCS4>& points);
// The UTF-8 bytes of a str that names something (a parameter, a key, an option):
// one holding a lone surrogate raises Python's own UnicodeEncodeError, anything but
// a str a TypeError.
std::string utf8(py::handle text);
// Replaces lone surrogates (U+FFFD) in every text a figure holds: its text artists
// (titles, axis and tick labels, legends, annotations) and the labels of its tick
// formatters (fixed labels, labels by tick position, category names), so that every
// backend and file format draws it. Call it once the figure's text is set, before
// anything measures or draws the figure (a layout engine, a tight bounding box,
// adjustText, savefig, show), and again after text is added.
void draw_text_as_shown(py::handle figure);
// draw_text_as_shown on `figure` when the scope ends, also when drawing stops with an
// error: a figure left open in pyplot is still drawn later, by the notebook at the end
// of the cell or by the caller's savefig.
class ShownTextScope {
public:
    explicit ShownTextScope(py::object figure) : figure_(std::move(figure)) {}
    ~ShownTextScope();
    ShownTextScope(const ShownTextScope&) = delete;
    ShownTextScope& operator=(const ShownTextScope&) = delete;

private:
    py::object figure_;
};

}  // namespace tulvek::common

// ---------------------------------------------------------------- stored matrices

namespace tulvek::common {

// check_sparse_structure on every matrix an AnnData holds that scipy, scanpy or numba
// may be handed: X and each entry of layers, obsm and obsp, each named in the error
// (e.g. "adata.obsm['X_cnv']"). Call it before a path subsets, normalises or reads them.
void check_stored_matrices(py::handle adata);

// ValueError "adata.var_names holds repeated names ('CD3E', 'G1', 'G2' and 4 more); make them
// unique first with adata.var_names_make_unique()" when `axis` ("var" or "obs") of a
// data matrix repeats a name; anything that is not a data matrix passes. Call it at
// the entry of a function that looks names of that axis up: only the agent's set-up
// makes them unique, and a notebook can call the function directly.
void check_unique_names(py::handle adata, std::string_view axis);
// The same ValueError for adata.raw.var_names, naming those of `names` (a list of
// genes to be looked up there) that the raw matrix repeats. scanpy's plots take genes
// from the raw matrix when there is one, and set-up leaves its names as they are.
void check_unique_raw_names(py::handle adata, py::handle names);

}  // namespace tulvek::common

// ---------------------------------------------------------------- saved-store format

namespace tulvek::common {

// The uns entry beside the store of saved transactions that names the form of its
// keys and values; a store without it was written by an earlier version.
inline constexpr const char* kSavedTransactionsFormat = "tulvek_tx_format";
// Its version is kSavedTransactionsVersion: keys escaped by h5_key, text by h5_text
// (table cells, categories and index values included), lists the writer cannot make
// one array of kept as mappings under kSavedListKey and the items' positions. Version
// 2 also kept the texts of tables as they were given.
// h5_key never gives this key (it would write a literal "%list" as it is, and this
// text as "%2525list"), so a stored mapping holding it was a list.
inline constexpr const char* kSavedListKey = "%25list";

// True when `key` is what h5_key gave, before lone surrogates had a code, for some
// key; keys written verbatim before "%" was escaped ("pct%25") are not.
bool h5_key_is_canonical(py::handle key);

// Text values for the .h5ad writer, whose strings end at a NUL: text holding NUL, and
// text that would read as escaped, has "%" -> "%25" and NUL -> "%00"; other text stays.
// h5_text_unescape gives every text back.
py::str h5_text(py::handle text);
py::str h5_text_unescape(py::handle text);

// The text with every lone surrogate replaced by U+FFFD (a file's UTF-8 cannot hold
// one); clean text comes back as the same object, anything else unchanged.
py::object without_lone_surrogates(py::handle text);

}  // namespace tulvek::common

// ---------------------------------------------------------------- sample conditions

namespace tulvek::common {

// The condition of each sample, from per-cell columns: `codes` gives each cell's
// sample as 0..n-1 (every code present), `conditions` each cell's condition. Sample i
// takes the condition of its first cell whose condition is not missing (of its first
// cell when all are missing), as element i of the list. Warns (UserWarning) naming
// the samples, `labels[code]`, whose cells hold more than one condition.
py::list first_present_conditions(py::handle codes, py::handle conditions, py::handle labels);

}  // namespace tulvek::common
