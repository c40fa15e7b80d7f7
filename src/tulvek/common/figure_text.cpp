// Figure text drawn as shown text. Labels come from data and model answers, and a lone
// surrogate in one makes matplotlib's font code fail with the text of its C++ binding
// ("set_text(): incompatible function arguments ...") when the figure is measured or
// saved. The figure's Agg canvas gets a subclass of its own class whose renderer
// replaces lone surrogates (U+FFFD) in every text it measures or draws; the figure,
// its manager and its labels are otherwise left as they are.
#include "common.hpp"

namespace tulvek::common {

namespace {

constexpr const char* kMarker = "_tulvek_shown_text";

// A subclass of `base` marked as drawing shown text, named as `base` is.
py::object marked_subclass(const py::object& base) {
    py::dict namespace_;
    namespace_[kMarker] = true;
    namespace_["__module__"] = base.attr("__module__");
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    return type(base.attr("__name__"), py::make_tuple(base), namespace_);
}

bool marked(py::handle object) { return has_attr(py::type::handle_of(object), kMarker); }

// `name` of `cls` as a method that passes its positional argument `text_at` (after
// self) through shown_str before the base class's own method runs.
void add_shown_text_method(const py::object& cls, const py::object& base, const char* name, std::size_t text_at) {
    py::object original = base.attr(name);
    cls.attr(name) = py::cpp_function(
        [original, text_at](py::object self, py::args args, py::kwargs kwargs) {
            py::list forwarded(args);
            if (text_at < forwarded.size() && PyUnicode_Check(py::object(forwarded[text_at]).ptr()))
                forwarded[text_at] = shown_str(forwarded[text_at]);
            if (kwargs.contains("s") && PyUnicode_Check(py::object(kwargs["s"]).ptr()))
                kwargs["s"] = shown_str(kwargs["s"]);
            forwarded.insert(0, self);
            return original(*py::tuple(forwarded), **kwargs);
        },
        py::name(name), py::is_method(cls));
}

py::object shown_text_renderer_class(const py::object& base) {
    py::object cls = marked_subclass(base);
    add_shown_text_method(cls, base, "draw_text", 3);                       // (gc, x, y, s, ...)
    add_shown_text_method(cls, base, "get_text_width_height_descent", 0);  // (s, prop, ismath)
    return cls;
}

py::object shown_text_canvas_class(const py::object& base) {
    py::object cls = marked_subclass(base);
    py::object original = base.attr("get_renderer");
    cls.attr("get_renderer") = py::cpp_function(
        [original](py::object self, py::args args, py::kwargs kwargs) {
            py::list forwarded(args);
            forwarded.insert(0, self);
            py::object renderer = original(*py::tuple(forwarded), **kwargs);
            if (!marked(renderer))
                renderer.attr("__class__") = shown_text_renderer_class(py::type::of(renderer));
            return renderer;
        },
        py::name("get_renderer"), py::is_method(cls));
    return cls;
}

}  // namespace

void draw_text_as_shown(py::handle figure) {
    py::object canvas = figure.attr("canvas");
    py::object agg = import_attr("matplotlib.backends.backend_agg", "FigureCanvasAgg");
    // Other canvases (an interactive window's) draw text their own way.
    if (PyObject_IsInstance(canvas.ptr(), agg.ptr()) != 1 || marked(canvas)) return;
    canvas.attr("__class__") = shown_text_canvas_class(py::type::of(canvas));
}

}  // namespace tulvek::common
