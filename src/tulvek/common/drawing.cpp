// Range checks of the sizes that reach a figure, made before anything is drawn.
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "common.hpp"

namespace tulvek::common {

namespace {

// Refuses sizes outside their allowed range, and canvases with too many pixels, by raising a
// ValueError before any drawing starts. Python values first pass through real_number, and one that
// is no real number is let through unchecked. Single sizes are then held against the limits of
// their kind, while figure and canvas sizes meet in check_pixels, which compares the pixel area
// with kMaxCanvasPixels. The checks keep no state between calls.
struct Range {
    double low, high;
    const char* unit;
};

Range range_of(DrawingSize kind) {
    switch (kind) {
        case DrawingSize::Points: return {0, 200, " points"};
        case DrawingSize::SquarePoints: return {0, 40000, " square points"};
        case DrawingSize::Dpi: return {kMinDpi, 1000, ""};
        default: return {1, 100, ""};
    }
}

// The value as a double when it is a real number; an int too large for a double is
// an infinity of its sign. Anything else (text, None, a tuple) has no value here.
std::optional<double> real_number(py::handle value) {
    if (PyBool_Check(value.ptr()) || PyLong_Check(value.ptr())) {
        const double result = PyLong_AsDouble(value.ptr());
        // -1.0 is both a possible result and the C API's error signal, so only a pending Python
        // error tells the two apart.
        if (result == -1.0 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
            // The overflow error has to be cleared before the comparison calls into Python again.
            // 10**400 then becomes +infinity and -10**400 becomes -infinity.
            PyErr_Clear();
            const int negative = PyObject_RichCompareBool(value.ptr(), py::int_(0).ptr(), Py_LT);
            if (negative < 0) throw py::error_already_set();
            return negative ? -HUGE_VAL : HUGE_VAL;
        }
        return result;
    }
    if (PyFloat_Check(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
    // Other numeric types count when they register as Real: Fraction(1, 2) is read as 0.5, while a
    // complex number has no value here.
    if (!py::isinstance(value, import_attr("numbers", "Real"))) return std::nullopt;
    const double result = PyFloat_AsDouble(value.ptr());
    if (result == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return result;
}

// repr() for a message, kept short; an int too long for text conversion has none.
std::string shown(py::handle value) {
    std::string text = "a value";
    // If repr fails, "a value" stays in place and the range error is still the one raised.
    run_guarded([&] { text = py::repr(value); }, ignore_failure);
    return text.size() > 60 ? text.substr(0, 57) + "..." : text;
}

std::string number_text(double value) {
    py::object text = py::str("{:,.0f}").attr("format")(value);
    return text.cast<std::string>();
}

[[noreturn]] void too_large(double width, double height, const std::string& what,
                            std::string_view names) {
    const bool finite = std::isfinite(width) && std::isfinite(height);
    std::string message = what + " would be " +
                          (finite ? number_text(width) + " x " + number_text(height) + " pixels"
                                  : std::string("too large to draw")) +
                          "; at most " + number_text(kMaxCanvasPixels) +
                          " pixels can be drawn: lower " + std::string(names);
    throw py::value_error(message);
}

void check_pixels(double width, double height, const std::string& what, std::string_view names) {
    // Zero, negative and NaN sizes are the plotting library's to refuse.
    if (!(width > 0) || !(height > 0)) return;
    // Both sides are positive here. An area of exactly kMaxCanvasPixels still passes.
    if (!std::isfinite(width) || !std::isfinite(height) || width * height > kMaxCanvasPixels)
        too_large(width, height, what, names);
}

}  // namespace

void check_drawing_size(std::string_view name, py::handle value, DrawingSize kind) {
    const std::optional<double> number = real_number(value);
    if (!number) return;
    const Range range = range_of(kind);
    // Both ends are allowed. NaN fails both comparisons, so it is reported as out of range, just
    // as an infinity is.
    if (range.low <= *number && *number <= range.high) return;
    throw py::value_error(std::string(name) + " must be between " + number_text(range.low) +
                          " and " + number_text(range.high) + range.unit + ", got " +
                          shown(value));
}

void check_drawing_sizes(const Args& a,
                         std::initializer_list<std::pair<const char*, DrawingSize>> sizes) {
    // The first size out of range is the one reported. Each name must be in the parameter table,
    // or the lookup in Args throws std::out_of_range.
    for (const auto& [name, kind] : sizes) check_drawing_size(name, a[name], kind);
}

void check_figure_size(py::handle figsize, py::handle dpi, std::string_view names) {
    py::object resolution = py::reinterpret_borrow<py::object>(dpi);
    if (resolution.is_none()) resolution = import_attr("matplotlib", "rcParams")["figure.dpi"];
    if (!PySequence_Check(figsize.ptr()) || PySequence_Size(figsize.ptr()) != 2) {
        // A failed length query returns -1 and leaves an error set, which would otherwise surface
        // in some later, unrelated call.
        PyErr_Clear();
        return;
    }
    py::sequence pair = py::reinterpret_borrow<py::sequence>(figsize);
    const std::optional<double> width = real_number(pair[0]);
    const std::optional<double> height = real_number(pair[1]);
    const std::optional<double> dots = real_number(resolution);
    if (!width || !height || !dots || !(*dots > 0)) return;
    // Inches times dots per inch gives pixels: (10, 8) at 300 dpi is 3000 x 2400, or 7,200,000
    // pixels.
    check_pixels(*width * *dots, *height * *dots, "The figure", names);
}

void check_canvas_size(py::handle width, py::handle height, std::string_view names) {
    const std::optional<double> w = real_number(width);
    const std::optional<double> h = real_number(height);
    if (w && h) check_pixels(*w, *h, "The image", names);
}

}  // namespace tulvek::common
