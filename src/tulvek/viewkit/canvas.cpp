// What the grid and flow layouts share: opening payloads as RGBA images, the
// background canvas, alpha-blended pasting and the PNG result as base64 text.
#include "common.hpp"
#include "viewkit.hpp"

namespace tulvek::viewkit {

Picture open_rgba(py::handle text) {
    py::object stream = name("io").attr("BytesIO")(decode_b64_any(text));
    py::object image = name("PILImage").attr("open")(stream).attr("convert")("RGBA");
    return {image, py::cast<long long>(image.attr("width")),
            py::cast<long long>(image.attr("height"))};
}

py::object new_canvas(const py::object& width, const py::object& height, py::handle bg) {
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

long long pixels(py::handle value) {
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    return py::cast<long long>(index);
}

}  // namespace tulvek::viewkit
