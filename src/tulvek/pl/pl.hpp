// tulvek.pl: the package's plotting layer. Renderers return base64 PNG text (or
// pairs and dicts of it); per-sample statistics return tables. Nothing here keeps
// state between calls, changes the tables or data matrices it is given, or leaves
// a matplotlib figure or rc setting behind.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "common.hpp"

namespace tulvek::pl {

namespace py = pybind11;

// ---------------------------------------------------------------- module parts

void init_stats(py::module_& m);        // stats.cpp: sample maps, Welch marks
void init_pct_box(py::module_& m);      // pct_box.cpp
void init_violin(py::module_& m);       // violin.cpp
void init_markers(py::module_& m);      // markers.cpp: marker search
void init_marker_plot(py::module_& m);  // marker_plots.cpp
void init_population(py::module_& m);   // population.cpp
void init_cci(py::module_& m);          // cci_plots.cpp
void init_gsa(py::module_& m);          // gsa_plots.cpp
void init_deg_plot(py::module_& m);     // deg_plot.cpp
void init_cnv(py::module_& m);          // cnv_plots.cpp: heat map, altered spots
void init_cnv_summary(py::module_& m);  // cnv_summary.cpp
void init_imported(py::module_& m);     // imported.cpp: names no tool calls

// ---------------------------------------------------------------- figure_io.cpp

// One figure drawn under `matplotlib.rc_context`: the figure is a plain
// `matplotlib.figure.Figure` on an Agg canvas (never registered with pyplot), and
// both the figure and the rc settings are released by png(), or at the end of the
// scope when drawing fails.
class FigureScope {
public:
    FigureScope(py::handle figsize, py::handle dpi);
    ~FigureScope();
    FigureScope(const FigureScope&) = delete;
    FigureScope& operator=(const FigureScope&) = delete;

    const py::object& fig() const { return fig_; }
    // Saves the figure as PNG (tight bounding box), shows it in the notebook when
    // `show`, releases the figure and the rc settings (an error while releasing, a
    // Ctrl-C included, propagates) and returns the base64 text without a data-URL
    // prefix.
    py::str png(bool show);

private:
    tulvek::common::ContextScope rc_;
    py::object fig_;
    bool drawing_ = true;
};

// Renders an existing figure the same way (used for a caller's own axes).
py::str figure_png(py::handle fig, bool show);

// An image that states why nothing could be drawn.
py::str message_png(const std::string& text, py::handle dpi, bool show);

// A line of small text below everything already drawn (test used, notes).
void add_footnote(py::handle fig, const std::string& text, double fontsize);

// ---------------------------------------------------------------- style.cpp

// The text of any value as shown in a figure or message: its str(), lone surrogates
// replaced (common::shown_text). Not for names that are looked up.
std::string str_of(py::handle value);
// Any iterable as a new list.
py::list to_list(py::handle value);
// Any real number (numpy scalars included) as a C++ double.
double as_double(py::handle value);

// `n` colours from a colour-map name, a sequence of colours or None (fallback map).
py::list palette(py::handle cmap, py::ssize_t n, const char* fallback);
// A matplotlib colour map from a name, a sequence of colours or None.
py::object colormap(py::handle cmap, const char* fallback);
// The distinct labels of `labels` (sequence): those named in `requested` first, in
// its order, then the others sorted by their text.
py::list ordered_levels(py::handle labels, py::handle requested);
// Breaks a long label onto lines of about `width` characters.
py::str wrap_label(py::handle label, int width);
// `rename` applied to a cell-type label; "A|B" pair labels are renamed part by part.
py::str short_cell_label(py::handle label, py::handle rename);
// Raises TypeError unless `value` is a pandas DataFrame.
void require_frame(py::handle value, const char* what);
// A new grid of axes (nrows x ncols, squeezed off) on `fig`, returned as a flat list.
py::list axes_grid(py::handle fig, py::ssize_t nrows, py::ssize_t ncols);
// The same under matplotlib's constrained layout, which makes room for titles and
// rotated tick labels; `wspace`/`hspace` are extra gaps as fractions of one panel.
py::list panel_grid(py::handle fig, py::ssize_t nrows, py::ssize_t ncols, double wspace, double hspace);
// Runs the layout engine once and keeps the panels where it put them, so that text
// added afterwards (titles, notes) does not move them.
void freeze_layout(py::handle fig);
// A figure title placed after the layout, at `y` in figure fractions.
void figure_title(py::handle fig, py::handle title, double y, py::handle fontsize);

// The interpreter's warnings (small-sample and deprecation noise of the libraries)
// silenced until close().
using tulvek::common::QuietWarnings;

// ---------------------------------------------------------------- violin_density.cpp

// Points at which a violin's outline is drawn, from the group's minimum to its maximum.
inline constexpr py::ssize_t kGridSize = 100;

// A violin's outline: the Gaussian kernel density of one group's values (finite
// numbers, a float array) at `support`, kGridSize points from their minimum to their
// maximum, with the bandwidth that scipy's gaussian_kde gives for `bw` ("scott",
// "silverman", a factor or a callable) on all of them. Both are null when there is
// no outline to draw (fewer than two values, or no spread): the violin is a line.
struct ViolinDensity {
    py::object support;
    py::object density;
};
ViolinDensity violin_density(const py::object& values, py::handle bw);

// ---------------------------------------------------------------- violin_shapes.cpp

// What every violin of the figure shares.
struct ViolinLook {
    std::string norm;   // "area", "count" or "width"
    py::object inner;   // None or the inner mark's name
    double half_width;  // in units of the distance between groups
    double linewidth;
    py::object outline; // seaborn's automatic grey
};

// One group's violin in a panel, at x = `position`.
struct Violin {
    double position = 0;
    py::object values;  // the group's finite values
    py::object color;
    ViolinDensity shape;
};

// seaborn's automatic outline colour for violins filled with `colors`.
py::tuple outline_grey(const py::list& colors);
// Draws one panel's violins on `ax`; a violin without outline is a line at its mean.
void draw_violins(const py::object& ax, const std::vector<Violin>& violins, const ViolinLook& look);

// ---------------------------------------------------------------- label_pairs.cpp

// Two obs columns over the rows where both hold a label (the rows that
// astype(object).dropna() keeps), each row's pair of labels as one code:
// first code * n_second + second code. A column's codes index its distinct labels,
// Python objects as astype(object) gives them: the categories of a categorical
// column, else the labels in order of first appearance.
struct LabelPairs {
    py::object keep;  // boolean mask of the kept rows, or None when every row is kept
    py::object pair;  // int64 array, one code per kept row
    py::object first_labels, second_labels;  // object arrays
    py::ssize_t n_first = 0, n_second = 0;
};
LabelPairs label_pairs(py::handle obs, py::handle first_col, py::handle second_col);

// The pair codes that occur, ascending, with their number of rows and (when
// `with_first`) the kept-row position of each one's first row.
struct PairTally {
    py::object codes, counts, first;
};
PairTally tally_pairs(const LabelPairs& pairs, bool with_first);

// ---------------------------------------------------------------- stats.cpp

// Sample -> group of the data matrix's obs; a sample with two groups is an error.
py::dict sample_groups(py::handle adata, py::handle group_col, py::handle sample_col);
// Group labels aligned with the rows of `df`: a Series by index (when it covers
// every row), any other sequence by position (one label per row).
py::object aligned_groups(py::handle df, py::handle groups);
// Per-feature Welch tests between groups of samples (table: feature, group1,
// group2, n1, n2, mean1, mean2, pval, pval_adj); see `_welch_marks`.
py::object welch_marks(py::handle df, py::handle groups, py::handle order, py::handle annot_ref);
// "ns", "*" ... "****", or the "simple" p-value text.
std::string p_mark(double p, const std::string& fmt);
// The sentence that tells which test and correction the marks come from.
std::string test_statement(py::handle marks, py::handle annot_ref, const std::string& fmt);

// ---------------------------------------------------------------- cnv_stats.cpp

// The copy-number matrix `x` (a numpy array or a scipy sparse matrix) at `index` (a row
// index, or a (rows, columns) pair) as a dense numpy array of `dtype`.
py::object cnv_dense(py::handle x, py::handle index, py::handle dtype);

// What the altered spots are found from, in one pass over blocks of rows.
struct CnvProfile {
    py::object means;  // groups x spots, float64; NaN where a group has no value
    py::object sizes;  // cells per group, int64
    double sd = 0;     // standard deviation of all values (ddof 0); NaN when there is none
                       // or one is infinite
};
// `codes`: each cell's group, 0 to n_groups - 1.
CnvProfile cnv_profile(py::handle x, py::handle codes, py::ssize_t n_groups);

// Share of the cells `rows` (positions) whose own mean over spots start..end (inclusive)
// is at least `threshold`, and beyond zero, in the direction `sign` (1 gain, -1 loss); a
// cell without a value there is not altered.
double cnv_altered_share(py::handle x, py::handle rows, py::ssize_t start, py::ssize_t end, double sign,
                         double threshold);

// ---------------------------------------------------------------- cnv_plots.cpp

// A run of genomic spots as shown: "chr: start-end", or "spots start-end" without
// a chromosome name.
std::string spot_label(const std::string& chrom, py::ssize_t start, py::ssize_t end);

// ---------------------------------------------------------------- marker dot plot

// Markers found from expression (markers.cpp): a Wilcoxon rank-sum test of each group
// against the rest (scanpy's rank_genes_groups) on log-normalised values `expr`
// (cells x genes); returns group -> genes, best first.
py::dict discover_markers(py::handle expr, py::handle labels, py::handle levels, py::handle var_names);

struct MarkerBlock {
    py::object label;             // the group the genes mark
    py::ssize_t start = 0, end = 0;  // column range, end inclusive
};

// What marker_dotplot.cpp draws: rows are groups, columns genes in marker blocks.
struct DotPlotSpec {
    py::list levels;
    py::list genes;
    std::vector<MarkerBlock> blocks;
    py::object mean;  // groups x genes, colour values
    py::object frac;  // groups x genes, share of cells with expression above zero
    std::string color_label;
    std::string note;
    py::object title, figsize, cmap, linecolor, dpi;
    double title_y_pos = 2.0, title_fs = 24, text_fs = 14, var_group_height = 1.2, var_group_rotation = 45;
    double nz_frac_max = 0.8, nz_frac_cutoff = 0.05, linewidth = 2;
    bool legend = true, swap = false, add_rect = true;
};

py::str draw_marker_dotplot(const DotPlotSpec& spec, bool show);

}  // namespace tulvek::pl
