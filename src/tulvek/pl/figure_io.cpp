// Figures in, base64 PNG out. Every renderer draws on a figure of its own that
// pyplot never sees, under an rc_context, so a notebook's pyplot state, its open
// figures and its rc settings are the same after a call as before it.
#include "common.hpp"
#include "pl.hpp"

namespace tulvek::pl {

namespace cm = tulvek::common;

namespace {

// House look, applied only inside the scope.
py::dict house_rc() {
    py::dict rc;
    rc["axes.spines.top"] = false;
    rc["axes.spines.right"] = false;
    rc["figure.facecolor"] = "white";
    rc["savefig.facecolor"] = "white";
    rc["axes.titleweight"] = "normal";
    rc["legend.frameon"] = false;
    // Names come from the data (genes, cell types, samples): draw them as written,
    // never as TeX or math markup.
    rc["text.parse_math"] = false;
    rc["text.usetex"] = false;
    return rc;
}

py::object new_figure(py::handle figsize, py::handle dpi) {
    py::object fig = py::module_::import("matplotlib.figure")
                         .attr("Figure")(py::arg("figsize") = figsize, py::arg("dpi") = dpi);
    py::module_::import("matplotlib.backends.backend_agg").attr("FigureCanvasAgg")(fig);
    return fig;
}

// The house rc settings, once the figure's size is known to be drawable: a size
// from a model answer must not exhaust memory.
py::object checked_rc_context(py::handle figsize, py::handle dpi) {
    cm::check_drawing_size("dpi", dpi, cm::DrawingSize::Dpi);
    cm::check_figure_size(figsize, dpi, "figsize, dpi or the number of panels");
    return py::module_::import("matplotlib").attr("rc_context")(house_rc());
}

}  // namespace

FigureScope::FigureScope(py::handle figsize, py::handle dpi)
    : rc_(checked_rc_context(figsize, dpi)), fig_(new_figure(figsize, dpi)) {}

FigureScope::~FigureScope() {
    // Drawing failed: the figure is dropped without hiding that error (the rc
    // settings are restored by rc_ itself).
    if (drawing_) cm::cleanup_noexcept([this] { fig_.attr("clear")(); });
}

py::str FigureScope::png(bool show) {
    py::str image = figure_png(fig_, show);
    drawing_ = false;
    cm::try_finally([this] { fig_.attr("clear")(); }, [this] { rc_.close(); });
    return image;
}

py::str figure_png(py::handle fig, bool show) {
    cm::draw_text_as_shown(fig);
    // Text or markers placed far outside the axes widen the tight canvas beyond the
    // figure: measure it before the PNG is made.
    py::object box = fig.attr("get_tightbbox")();  // a caller's figure may have no Agg canvas
    const double dpi = as_double(fig.attr("dpi"));
    cm::check_canvas_size(py::float_((as_double(box.attr("width")) + 0.3) * dpi),
                          py::float_((as_double(box.attr("height")) + 0.3) * dpi),
                          "the font and marker sizes, the title position or the figure size");
    py::object buffer = py::module_::import("io").attr("BytesIO")();
    fig.attr("savefig")(buffer, py::arg("format") = "png", py::arg("dpi") = fig.attr("dpi"),
                        py::arg("bbox_inches") = "tight", py::arg("pad_inches") = 0.15);
    py::bytes data = buffer.attr("getvalue")();
    if (show) {
        py::module_ display = py::module_::import("IPython.display");
        display.attr("display")(display.attr("Image")(py::arg("data") = data));
    }
    return py::module_::import("base64").attr("b64encode")(data).attr("decode")("ascii");
}

py::str message_png(const std::string& text, py::handle dpi, bool show) {
    FigureScope scope(py::make_tuple(5.0, 1.2), dpi);
    py::object ax = scope.fig().attr("add_subplot")();
    ax.attr("set_axis_off")();
    ax.attr("text")(0.5, 0.5, text, py::arg("ha") = "center", py::arg("va") = "center",
                    py::arg("wrap") = true, py::arg("fontsize") = 11, py::arg("color") = "dimgray");
    return scope.png(show);
}

void add_footnote(py::handle fig, const std::string& text, double fontsize) {
    // Place the note under the tight box of what is drawn so far, so rotated tick
    // labels never run into it; the tight save then takes it in.
    freeze_layout(fig);
    py::object renderer = fig.attr("canvas").attr("get_renderer")();
    py::object box = fig.attr("get_tightbbox")(renderer);
    const double width = py::cast<double>(fig.attr("get_figwidth")());
    const double height = py::cast<double>(fig.attr("get_figheight")());
    const double x = (py::cast<double>(box.attr("x0")) + py::cast<double>(box.attr("x1"))) / 2.0;
    const double y = py::cast<double>(box.attr("y0")) - 0.08;
    fig.attr("text")(x / width, y / height, text, py::arg("ha") = "center", py::arg("va") = "top",
                     py::arg("fontsize") = fontsize, py::arg("color") = "dimgray",
                     py::arg("style") = "italic");
}

}  // namespace tulvek::pl
