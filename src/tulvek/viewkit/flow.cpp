// The flow layout: figures packed left to right into rows like words in a paragraph,
// a new row whenever the next one would pass the width limit. Nothing is scaled or
// cut; a figure wider than the limit gets a row of its own and widens the canvas.
#include <algorithm>
#include <string>
#include <vector>

#include "common.hpp"
#include "viewkit.hpp"

namespace tulvek::viewkit {

namespace cm = tulvek::common;

namespace {

// Pointers refer into the picture vector of merge_flow, which must not grow or move once rows are
// being built. The height is that of the tallest picture, without any pad.
struct Row {
    std::vector<const Picture*> pictures;
    long long height = 0;
    long long width = 0;  // pad before the first image and after every image
};

// The comparison is left to Python, so the limit may be a float or an int of any size. It is
// strict, so a row exactly as wide as the limit still fits. A comparison that raises is passed on
// as that Python error.
bool wider_than(long long width, py::handle limit) {
    const int result = PyObject_RichCompareBool(py::int_(width).ptr(), limit.ptr(), Py_GT);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

py::object merge_flow(const cm::Args& a) {
    py::handle imgs = a["imgs_b64"];
    py::list items;
    if (PyUnicode_Check(imgs.ptr())) items.append(imgs);
    else if (PyDict_Check(imgs.ptr())) items = py::list(imgs.attr("values")());
    else if (PyList_Check(imgs.ptr()) || PyTuple_Check(imgs.ptr())) items = cm::list_snapshot(imgs);
    else
        throw py::type_error("Unsupported imgs_b64 type: " +
                             cm::shown_text(py::type::of(imgs)));

    const bool verbose = cm::truthy(a["verbose"]);
    std::vector<Picture> pictures;
    // The index counts every item of the payload, skipped ones included, so a message points at
    // the caller's own position; for a dict that is the position among its values.
    for (std::size_t i = 0; i < items.size(); ++i) {
        py::object item = items[i];
        const std::string skip = "[skip " + std::to_string(i) + "] ";
        if (!PyUnicode_Check(item.ptr())) {
            if (verbose)
                cm::print(skip + "not str: " + cm::shown_text(py::type::of(item)));
            continue;
        }
        cm::run_guarded([&] { pictures.push_back(open_rgba(item)); },
                        [&](const py::object& error) {
                            if (verbose) cm::print(skip + describe_exception(error));
                        });
    }
    // This comes before pad and max_width are read, so a payload without images gives this error
    // whatever those two hold.
    if (pictures.empty()) throw py::value_error("No valid images to merge.");

    const long long pad = pixels(a["pad"], "pad");
    py::object max_width = a["max_width"];
    std::vector<Row> rows;
    // The width starts at pad, so the left margin already counts against the limit.
    Row current{{}, 0, pad};
    for (const Picture& p : pictures) {
        const long long need = p.width + pad;
        // With pad 10 and limit 1400, a 600 px picture brings the row to 620; an 800 px one would
        // make it 1430, so it opens a new row. The test for an empty row lets a picture wider than
        // the limit in, instead of pushing a row without pictures.
        if (!current.pictures.empty() && wider_than(current.width + need, max_width)) {
            rows.push_back(current);
            current = Row{{}, 0, pad};
        }
        current.pictures.push_back(&p);
        current.width += need;
        current.height = std::max(current.height, p.height);
    }
    // The loop stores a row only when the next one opens, so the last is still pending here. It
    // holds at least one picture, which also makes rows.front() below valid.
    rows.push_back(current);

    long long widest = rows.front().width;
    // One pad lies above the first row and one below each row: heights 300 and 200 with pad 10
    // give 10 + 310 + 210 = 530.
    long long canvas_h = pad;
    for (const Row& row : rows) {
        widest = std::max(widest, row.width);
        canvas_h += row.height + pad;
    }
    py::object canvas = new_canvas(py::int_(widest + pad), py::int_(canvas_h), a["bg"]);

    long long y = pad;
    // This walk adds up the same sums as the measuring above. A change to the spacing in one must
    // be made in the other, or pictures land outside the canvas.
    for (const Row& row : rows) {
        long long x = pad;
        for (const Picture* p : row.pictures) {
            paste(canvas, *p, x, y);  // top-aligned: nothing is centred
            x += p->width + pad;
        }
        y += row.height + pad;
    }
    return encode_png(canvas);
}

}  // namespace

void init_flow(py::module_& m) {
    using cm::arg;
    cm::def(m, "merge_base64_pngs_flow_nostretch_no_clip",
            {arg("imgs_b64"), arg("max_width", py::int_(1400)), arg("pad", py::int_(10)),
             arg("bg", py::make_tuple(255, 255, 255)), arg("verbose", py::bool_(false))},
            merge_flow,
            "Pack base64 images left to right into rows and compose one PNG.\n\n"
            "Parameters\n----------\n"
            "imgs_b64 : str, list, tuple or dict\n    Base64 images (any format Pillow opens).\n"
            "max_width : number\n    Width limit of a row in pixels; a wider image gets a row of its own.\n"
            "pad : int\n    Margin and gap in pixels.\n"
            "bg : tuple\n    Background colour (r, g, b); transparent parts are blended over it.\n"
            "verbose : bool\n    Print one '[skip i] ...' line for every item that is skipped.\n\n"
            "Returns\n-------\nstr\n    The merged RGB PNG as base64 text.\n\n"
            "Raises\n------\nTypeError\n    For a payload that is not a str, list, tuple or dict.\n"
            "ValueError\n    'No valid images to merge.' when no item yields an image.");
}

}  // namespace tulvek::viewkit
