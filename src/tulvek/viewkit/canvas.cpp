// What the grid and flow layouts share: opening payloads as RGBA images, the
// background canvas, alpha-blended pasting and the PNG result as base64 text.
#include <string>

#include "common.hpp"
#include "viewkit.hpp"

namespace tulvek::viewkit {

namespace cm = tulvek::common;

Picture open_rgba(py::handle text) {
    py::object stream = name("io").attr("BytesIO")(decode_b64_any(text));
    py::object image = name("PILImage").attr("open")(stream).attr("convert")("RGBA");
    return {image, cm::index_value(image.attr("width")), cm::index_value(image.attr("height"))};
}

py::object new_canvas(const py::object& width, const py::object& height, py::handle bg) {
    cm::check_canvas_size(width, height, "pad, ncols or max_width, or merge fewer images");
    // `bg + (255,)`: a background that is not a tuple fails here, as concatenation.
    py::object colour = py::reinterpret_steal<py::object>(
        PyNumber_Add(bg.ptr(), py::make_tuple(255).ptr()));
    if (!colour) throw py::error_already_set();
    return name("PILImage").attr("new")("RGBA", py::make_tuple(width, height), colour);
}

void paste(const py::object& canvas, const Picture& picture, long long x, long long y) {
    canvas.attr("paste")(picture.image, py::make_tuple(x, y), picture.image);
}

py::str encode_png(const py::object& canvas) {
    py::object buffer = name("io").attr("BytesIO")();
    canvas.attr("convert")("RGB").attr("save")(buffer, py::arg("format") = "PNG");
    buffer.attr("seek")(0);
    return name("base64").attr("b64encode")(buffer.attr("read")()).attr("decode")("utf-8");
}

long long pixels(py::handle value, const char* name) {
    // A gap of 2**31 pixels, of either sign, can make no canvas; refusing it here
    // keeps the layout sums exact.
    constexpr long long kFarBeyond = 1LL << 31;
    const long long count = cm::index_value(value);
    if (count < -kFarBeyond || count > kFarBeyond)
        throw py::value_error(std::string(name) + " must be between -2147483648 and 2147483648 pixels, got " +
                              std::string(py::repr(value)));
    return count;
}

}  // namespace tulvek::viewkit
