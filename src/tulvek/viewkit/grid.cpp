// The grid layout: a column count chosen from the widest figure, and the figures
// composed, never scaled, into cells as wide as their column's widest figure and as
// tall as their row's tallest one.
#include <algorithm>
#include <string>
#include <vector>

#include "common.hpp"
#include "viewkit.hpp"

namespace tulvek::viewkit {

namespace cm = tulvek::common;

namespace {

std::string skip_prefix(std::size_t index) { return "[skip " + std::to_string(index) + "] "; }

// Python compares, so a threshold may be a float or an int too large for long long; an error
// raised by the comparison is passed on.
bool at_least(long long value, py::handle threshold) {
    const int result = PyObject_RichCompareBool(py::int_(value).ptr(), threshold.ptr(), Py_GE);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// Python's min returns max_ncols itself when that is the smaller. Nothing is raised to a lower
// bound here: a max_ncols of 0 comes back as 0.
py::object smaller(int count, py::handle max_ncols) {
    return py::module_::import("builtins").attr("min")(count, max_ncols);
}

// Measures each readable image and keeps the greatest width, then tries the thresholds from the
// one-column case downwards. The pictures are not composed here, and merge_grid does not call this
// function; the caller passes the answer on.
py::object auto_ncols_from_imgs(const cm::Args& a) {
    const bool verbose = cm::truthy(a["verbose"]);
    py::list items = name("_iter_b64")(a["imgs_b64"]);
    bool any = false;
    long long max_w = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        py::object item = items[i];
        if (!PyUnicode_Check(item.ptr())) {
            if (verbose)
                cm::print(skip_prefix(i) + "not str: " +
                          cm::shown_text(py::type::of(item)));
            continue;
        }
        // Opening only identifies the image: its size is known without decoding it,
        // and only the width decides.
        cm::run_guarded(
            [&] {
                py::object stream = name("io").attr("BytesIO")(decode_b64_any(item));
                py::object image = name("PILImage").attr("open")(stream);
                const long long width = cm::index_value(image.attr("width"));
                image.attr("close")();
                // Both variables are set last, after the steps that can fail, so an image that
                // raises leaves no trace in the result.
                max_w = any ? std::max(max_w, width) : width;
                any = true;
            },
            [&](const py::object& error) {
                if (verbose) cm::print(skip_prefix(i) + describe_exception(error));
            });
    }
    if (!any) return py::int_(1);
    // The first threshold reached decides, so the order matters. With the defaults a widest image
    // of 1200 gives 1 column, 900 gives 2, 500 gives 3 and 499 gives 4. The one-column answer does
    // not consult max_ncols.
    if (at_least(max_w, a["width_thresh"])) return py::int_(1);
    if (at_least(max_w, a["mid_thresh"])) return smaller(2, a["max_ncols"]);
    if (at_least(max_w, a["small_thresh"])) return smaller(3, a["max_ncols"]);
    return smaller(4, a["max_ncols"]);
}

py::object merge_grid(const cm::Args& a) {
    py::handle imgs = a["imgs_b64"];
    py::list items;
    // Dict values are taken in the dict's own order. A payload of another type, a tuple included,
    // ends in None rather than an error.
    if (PyUnicode_Check(imgs.ptr())) items.append(imgs);
    else if (PyDict_Check(imgs.ptr())) items = py::list(imgs.attr("values")());
    else if (PyList_Check(imgs.ptr())) items = cm::list_snapshot(imgs);
    else return py::none();

    const bool verbose = cm::truthy(a["verbose"]);
    std::vector<Picture> pictures;
    for (std::size_t i = 0; i < items.size(); ++i) {
        py::object item = items[i];
        // Items that are not text are passed over without a message, even when verbose is set;
        // only a failure to open an image is reported.
        if (!PyUnicode_Check(item.ptr())) continue;
        cm::run_guarded([&] { pictures.push_back(open_rgba(item)); },
                        [&](const py::object& error) {
                            if (verbose)
                                cm::print(skip_prefix(i) + cm::shown_text(error));
                        });
    }
    if (pictures.empty()) throw py::value_error("No valid images");

    // Columns beyond the images stay empty but still add their gaps to the width.
    py::object ncols_obj = py::module_::import("builtins").attr("int")(a["ncols"]);
    // True for a count of 1 or less, so zero and negative counts become 1 and the divisions below
    // never divide by zero.
    if (at_least(1, ncols_obj)) ncols_obj = py::int_(1);
    const long long pad = pixels(a["pad"], "pad");
    const long long n = static_cast<long long>(pictures.size());
    // The count stays a Python int until it is known to be no greater than n, so a huge one never
    // has to fit in long long. Three pictures with ncols 10 use 3 columns.
    const long long used_cols = at_least(n, ncols_obj) ? cm::index_value(ncols_obj) : n;
    // Rounded up so that a partly filled last row counts: 5 pictures in 2 columns take 3 rows.
    const long long nrows = cm::ceil_div(n, used_cols);

    std::vector<long long> col_w(static_cast<std::size_t>(used_cols), 0);
    std::vector<long long> row_h(static_cast<std::size_t>(nrows), 0);
    // Pictures fill the grid row by row. With 2 columns, k = 3 falls in column 1 of row 1. Both
    // sizes must be complete before pasting, since a later picture can still widen an earlier
    // column.
    for (long long k = 0; k < n; ++k) {
        const Picture& p = pictures[static_cast<std::size_t>(k)];
        auto& w = col_w[static_cast<std::size_t>(cm::floor_mod(k, used_cols))];
        auto& h = row_h[static_cast<std::size_t>(cm::floor_div(k, used_cols))];
        w = std::max(w, p.width);
        h = std::max(h, p.height);
    }
    long long sum_w = 0;
    long long sum_h = 0;
    for (long long w : col_w) sum_w += w;
    for (long long h : row_h) sum_h += h;
    // The gaps follow the requested count, not the used one: three columns of 100 px with ncols 5
    // and pad 12 give 300 + 12 * 6 = 372. Python ints do the sum because the requested count may
    // exceed long long.
    py::object canvas_w = py::int_(sum_w) + py::int_(pad) * (ncols_obj + py::int_(1));
    py::object canvas_h = py::int_(sum_h + pad * (nrows + 1));
    py::object canvas = new_canvas(canvas_w, canvas_h, a["bg"]);

    long long y = pad;
    long long k = 0;
    for (long long r = 0; r < nrows; ++r) {
        long long x = pad;
        const long long rh = row_h[static_cast<std::size_t>(r)];
        // k runs on across rows, and the test against n ends a last row that is not full.
        for (long long c = 0; c < used_cols && k < n; ++c, ++k) {
            const Picture& p = pictures[static_cast<std::size_t>(k)];
            const long long cw = col_w[static_cast<std::size_t>(c)];
            // Integer halving: an odd spare pixel stays on the right or at the bottom.
            paste(canvas, p, x + cm::floor_div(cw - p.width, 2), y + cm::floor_div(rh - p.height, 2));
            // The step is the column's width, not the picture's, which keeps columns aligned from
            // row to row.
            x += cw + pad;
        }
        y += rh + pad;
    }
    return encode_png(canvas);
}

}  // namespace

void init_grid(py::module_& m) {
    using cm::arg;
    // The threshold defaults fall from 1200 to 500 because the function tests them in that order;
    // a caller who passes them out of order can make a later one unreachable.
    cm::def(m, "auto_ncols_from_imgs",
            {arg("imgs_b64"), arg("width_thresh", py::int_(1200)), arg("mid_thresh", py::int_(800)),
             arg("small_thresh", py::int_(500)), arg("max_ncols", py::int_(4)),
             arg("verbose", py::bool_(false))},
            auto_ncols_from_imgs,
            "Choose a grid column count from the widest readable image.\n\n"
            "Parameters\n----------\n"
            "imgs_b64 : str, list, tuple or dict\n    Base64 images.\n"
            "width_thresh, mid_thresh, small_thresh : number\n"
            "    Widths (px) from which 1, 2 or 3 columns are used; narrower images get 4.\n"
            "max_ncols : int\n    Upper bound for the 2, 3 and 4 column answers.\n"
            "verbose : bool\n    Print one '[skip i] ...' line for every item that is not measured.\n\n"
            "Returns\n-------\nint\n    1 when no image can be read.");
    cm::def(m, "merge_base64_pngs_grid_nostretch",
            {arg("imgs_b64"), arg("ncols", py::int_(2)), arg("pad", py::int_(12)),
             arg("bg", py::make_tuple(255, 255, 255)), arg("verbose", py::bool_(false))},
            merge_grid,
            "Compose base64 images, never scaled, into one grid PNG.\n\n"
            "Parameters\n----------\n"
            "imgs_b64 : str, list or dict\n    Base64 images (any format Pillow opens).\n"
            "ncols : int\n    Column count (at least 1).\n"
            "pad : int\n    Margin and gap in pixels.\n"
            "bg : tuple\n    Background colour (r, g, b); transparent parts are blended over it.\n"
            "verbose : bool\n    Print one '[skip i] ...' line for every image that fails.\n\n"
            "Returns\n-------\nstr or None\n    The merged RGB PNG as base64 text; None for a payload that is\n"
            "    not a str, list or dict.\n\n"
            "Raises\n------\nValueError\n    'No valid images' when no item yields an image.");
}

}  // namespace tulvek::viewkit
