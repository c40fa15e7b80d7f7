// Showing payloads in the notebook: images inline, HTML pages only inside an iframe
// whose source is a data: URL (an opaque origin, never inlined into the notebook),
// the copy-to-clipboard image widget and the warning banner. Every text placed into
// HTML is escaped; the fragments are fixed templates.
#include <string>

#include "common.hpp"
#include "viewkit.hpp"

namespace tulvek::viewkit {

namespace cm = tulvek::common;

namespace {

// Built once, on the first call, and shared afterwards; callers get a const reference and `fill`
// produces the finished text. The same holds for the other fragment functions.
const std::string& fragment_image_auto() {
    static const std::string text = indented_lines({
        {0, ""},
        {16, "<div style=\"width:100%; overflow:auto;\">"},
        {18, "<img src=\"data:image/{kind};base64,{payload}\""},
        {23, "style=\"max-width:100%; height:auto; display:block;\">"},
        {16, "</div>"},
        {16, ""},
    });
    return text;
}

// `show_auto` fills the three placeholders with text that is already escaped, which the
// double-quoted attributes depend on.
const std::string& fragment_frame() {
    static const std::string text = indented_lines({
        {0, ""},
        {12, "<iframe src=\"{src}\" width=\"{w}\" height=\"{h}\""},
        {20, "frameborder=\"0\"></iframe>"},
        {12, ""},
    });
    return text;
}

// The image type is fixed here because `display_img_base64` does not look at what the payload
// holds.
const std::string& fragment_png() {
    static const std::string text = indented_lines({
        {0, ""},
        {12, "<div style=\"width:100%; overflow:auto;\">"},
        {14, "<img src=\"data:image/png;base64,{payload}\""},
        {19, "style=\"max-width:100%; height:auto; display:block;\">"},
        {12, "</div>"},
        {12, ""},
    });
    return text;
}

// {msg} stands as element text, so it must be escaped before filling.
const std::string& fragment_banner() {
    static const std::string text = indented_lines({
        {0, ""},
        {12, "<div style=\""},
        {16, "font-size: 14px;"},
        {16, "font-weight: 800;"},
        {16, "line-height: 1.2;\">"},
        {16, "⚠️ {msg}"},
        {12, "</div>"},
        {12, ""},
    });
    return text;
}

// {id} ties canvas, button and message together, and being unique it lets several widgets share
// one notebook page. The enclosing function keeps the const names out of the global scope, where a
// second widget would declare them again. {payload} sits inside a script string and {width} is a
// whole statement or nothing. That statement changes the display style alone: the canvas keeps the
// image's natural size, and so does the copied PNG.
const std::string& fragment_copy_widget() {
    static const std::string text = indented_lines({
        {0, ""},
        {4, "<div style=\"display:inline-block; border:1px solid #ddd; padding:8px; "
            "background:white;\">"},
        {6, "<canvas id=\"{id}\" style=\"max-width:100%; height:auto;\"></canvas>"},
        {6, "<div style=\"margin-top:8px; display:flex; gap:8px; align-items:center;\">"},
        {8, "<button id=\"{id}_btn\">Copy image</button>"},
        {8, "<span id=\"{id}_msg\" style=\"font-size:12px; color:#555;\"></span>"},
        {6, "</div>"},
        {4, "</div>"},
        {0, ""},
        {4, "<script>"},
        {4, "(function() {"},
        {6, "const b64 = \"{payload}\";"},
        {6, "const canvas = document.getElementById(\"{id}\");"},
        {6, "const btn = document.getElementById(\"{id}_btn\");"},
        {6, "const msg = document.getElementById(\"{id}_msg\");"},
        {6, "const ctx = canvas.getContext(\"2d\");"},
        {6, "const img = new Image();"},
        {6, "img.onload = () => {"},
        {8, "canvas.width = img.naturalWidth;"},
        {8, "canvas.height = img.naturalHeight;"},
        {8, "ctx.drawImage(img, 0, 0);"},
        {8, "{width}"},
        {6, "};"},
        {6, "img.src = \"data:image/png;base64,\" + b64;"},
        {0, ""},
        {6, "btn.onclick = async () => {"},
        {8, "try {"},
        {10, "const blob = await new Promise(res => canvas.toBlob(res, \"image/png\"));"},
        {10, "await navigator.clipboard.write([new ClipboardItem({\"image/png\": blob})]);"},
        {10, "msg.textContent = \"Copied as PNG ✅\";"},
        {10, "setTimeout(()=>msg.textContent=\"\", 1200);"},
        {8, "} catch (e) {"},
        {10, "msg.textContent = \"Copy failed (permission/policy) ❌\";"},
        {10, "console.error(e);"},
        {8, "}"},
        {6, "};"},
        {4, "})();"},
        {4, "</script>"},
        {4, ""},
    });
    return text;
}

// The result is used both in double-quoted attributes and as element text, so a replacement has to
// escape quotes as well as angle brackets and ampersands.
std::string html_escape(py::handle text) {
    return cm::shown_text(name("_html").attr("escape")(text));
}

// The content of a double-quoted script string: base64 passes unchanged, and nothing
// can close the script element.
std::string script_string(const std::string& text) {
    // HTML escaping would not do here, as entities are not decoded inside a script element and
    // would end up in the string itself.
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Taken as unsigned so that the bytes of multi-byte UTF-8 characters, 0x80 and above, do
        // not turn negative and fall under the control-character test below; they are copied
        // unchanged.
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '<' || u < 0x20 || u == 0x7f) {
            out += "\\u00";
            out += hex[u >> 4];
            out += hex[u & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

void show_html(const std::string& fragment) { name("display")(name("HTML")(fragment)); }

void show_image_bytes(const py::str& payload) {
    // The IPython image takes the raw bytes, so the payload is decoded here, whereas the HTML
    // route leaves that to the browser.
    py::object data = name("base64").attr("b64decode")(payload);
    name("display")(name("Image")(py::arg("data") = data));
}

// A str shows as one payload; a list its str items, a dict its str values; anything
// else (a tuple included) shows nothing.
void walk_payloads(py::handle imgs, const std::function<void(const py::str&)>& show) {
    // Tested before the containers so that one text is a single payload. `show` runs at once for
    // each payload, in order; if it throws, the walk stops and what came before stays displayed.
    if (PyUnicode_Check(imgs.ptr())) {
        show(py::reinterpret_borrow<py::str>(imgs));
        return;
    }
    py::object items;
    if (PyList_Check(imgs.ptr())) items = py::reinterpret_borrow<py::object>(imgs);
    else if (PyDict_Check(imgs.ptr())) items = imgs.attr("values")();
    else return;
    // A dict's values come in insertion order. Items that are not str are passed over without a
    // message.
    for (py::handle item : items)
        if (PyUnicode_Check(item.ptr())) show(py::reinterpret_borrow<py::str>(item));
}

// Unpacks like `w, h = size`, so a list or another iterable of two works as well as a tuple. The
// parts are turned into text and escaped, not converted to numbers: 900 becomes "900", and "100%"
// is accepted too.
std::pair<std::string, std::string> frame_size(py::handle size) {
    // The call returns a new reference, or null with the Python error already set when `size`
    // cannot be iterated.
    py::tuple pair = py::reinterpret_steal<py::tuple>(PySequence_Tuple(size.ptr()));
    if (!pair) throw py::error_already_set();
    if (pair.size() < 2)
        throw py::value_error("not enough values to unpack (expected 2, got " +
                              std::to_string(pair.size()) + ")");
    if (pair.size() > 2) throw py::value_error("too many values to unpack (expected 2)");
    return {html_escape(py::str(pair[0])), html_escape(py::str(pair[1]))};
}

void show_auto(const py::str& raw, bool use_html_img, py::handle iframe_size) {
    // Whitespace goes first, so that both the type detection and the data: URL work on an unbroken
    // payload.
    py::str payload = without_whitespace(raw);
    const std::string kind = detect_base64_type(payload);
    // The kind is also written into the data: URL as the image subtype, so a name added to this
    // test must be one that browsers accept after "image/".
    if (kind == "png" || kind == "jpeg" || kind == "gif" || kind == "webp") {
        if (use_html_img)
            show_html(fill(fragment_image_auto(), {{"kind", kind}, {"payload", html_escape(payload)}}));
        else
            show_image_bytes(payload);
    } else if (kind == "html") {
        // The URL is joined first and then escaped as a whole, since it lands in the iframe's src
        // attribute.
        const std::string src =
            html_escape(py::str("data:text/html;base64,") + payload);
        // Read just for HTML pages: a malformed `iframe_size` goes unnoticed as long as the
        // payloads are images.
        const auto [w, h] = frame_size(iframe_size);
        show_html(fill(fragment_frame(), {{"src", src}, {"w", w}, {"h", h}}));
    } else {
        // A message and not an exception, so the remaining payloads of a list or dict are still
        // shown.
        cm::print("⚠️ Unknown base64 type — cannot display");
    }
}

py::object display_base64_auto(const cm::Args& a) {
    // The option is evaluated once, before the walk, and holds for the whole call. The lambda
    // below may capture these locals by reference because `walk_payloads` finishes before they go
    // out of scope.
    const bool use_html_img = cm::truthy(a["use_html_img"]);
    py::object iframe_size = a["iframe_size"];
    walk_payloads(a["imgs"], [&](const py::str& p) { show_auto(p, use_html_img, iframe_size); });
    return py::none();
}

// Unlike `display_base64_auto`, this skips type detection: with `use_html` on, the payload is
// labelled as PNG whatever it holds.
py::object display_img_base64(const cm::Args& a) {
    const bool use_html = cm::truthy(a["use_html"]);
    walk_payloads(a["imgs"], [&](const py::str& raw) {
        py::str payload = without_whitespace(raw);
        if (use_html)
            show_html(fill(fragment_png(), {{"payload", html_escape(payload)}}));
        else
            show_image_bytes(payload);
    });
    return py::none();
}

py::object display_with_copy_button(const cm::Args& a) {
    py::object img = a["img_b64"];
    // The widget takes a single payload, so a list or dict is refused here and not walked through
    // as in the other two functions.
    if (!PyUnicode_Check(img.ptr())) cm::raise_argument_type("img_b64", "str", img);
    const std::string payload = cm::shown_text(without_whitespace(img));
    // uuid4 gives 32 hex digits, of which the first may be a decimal digit; the prefix makes the
    // id start with a letter.
    const std::string id =
        "c_" + py::cast<std::string>(name("uuid").attr("uuid4")().attr("hex"));
    std::string width;
    if (cm::truthy(a["width"])) {
        // The value is spliced into script code, so it is converted to an integer first. "300"
        // yields canvas.style.width = '300px'; 0.5 is truthy but converts to 0, and the statement
        // is left out as it is for None.
        py::object n = py::module_::import("builtins").attr("int")(a["width"]);
        if (cm::truthy(n)) width = "canvas.style.width = '" + std::string(py::str(n)) + "px';";
    }
    // The payload goes through `script_string` and not `html_escape`, because its place is inside
    // a quoted script string.
    show_html(fill(fragment_copy_widget(),
                   {{"id", id}, {"payload", script_string(payload)}, {"width", width}}));
    return py::none();
}

py::object show_user_warning_big(const cm::Args& a) {
    // Stripped before the length test, so a message of blanks alone shows nothing.
    const py::str msg = a["msg"].attr("strip")();
    if (py::len(msg) == 0) return py::none();
    if (cm::truthy(a["use_html"])) {
        // The import lies inside the guarded call, so a missing IPython is handled like a failing
        // display: the result is false and the plain-text banner below is printed instead.
        const bool shown = cm::run_guarded(
            [&] {
                py::module_ ipd = py::module_::import("IPython.display");
                ipd.attr("display")(
                    ipd.attr("HTML")(fill(fragment_banner(), {{"msg", html_escape(msg)}})));
            },
            cm::ignore_failure);
        if (shown) return py::none();
    }
    std::string bar;
    // The block character takes three bytes in UTF-8, so the bar is built by appending strings;
    // the std::string constructor that repeats a single char could not hold it.
    for (int i = 0; i < 72; ++i) bar += "█";
    cm::print("\n" + bar + "\n⚠️  " + cm::shown_text(msg) + "\n" + bar + "\n");
    return py::none();
}

}  // namespace

void init_display(py::module_& m) {
    using cm::arg;
    using cm::Check;
    using cm::kwarg;
    // The default frame size is one tuple created at registration; being immutable, it can serve
    // every call.
    cm::def(m, "display_base64_auto",
            {arg("imgs"), arg("use_html_img", py::bool_(true)),
             arg("iframe_size", py::make_tuple(900, 500))},
            display_base64_auto,
            "Show base64 payloads by what they hold.\n\n"
            "Parameters\n----------\n"
            "imgs : str, list or dict\n    One payload, a list of payloads or a dict of them; items that\n"
            "    are not str are passed over.\n"
            "use_html_img : bool\n    Show images as HTML ``<img>`` elements (True) or as IPython images.\n"
            "iframe_size : pair\n    Width and height of the frame in which an HTML page is shown.\n\n"
            "HTML pages are shown only inside an iframe with a ``data:`` source.");
    cm::def(m, "display_img_base64", {arg("imgs"), arg("use_html", py::bool_(true))},
            display_img_base64,
            "Show base64 PNG images without looking at their content.\n\n"
            "Parameters\n----------\n"
            "imgs : str, list or dict\n    One payload, a list of payloads or a dict of them.\n"
            "use_html : bool\n    Show them as HTML ``<img>`` elements (True) or as IPython images.");
    cm::def(m, "display_img_base64_with_copy_button", {arg("img_b64"), arg("width", py::none())},
            display_with_copy_button,
            "Show one PNG image on a canvas with a button that copies it to the clipboard.\n\n"
            "Parameters\n----------\n"
            "img_b64 : str\n    The base64 PNG payload.\n"
            "width : int, optional\n    Display width of the canvas in pixels.");
    // The type check on `msg` is what lets the implementation call `strip` on it without testing
    // again.
    cm::def(m, "show_user_warning_big",
            {arg("msg", Check::Str), kwarg("use_html", py::bool_(true), Check::Bool)},
            show_user_warning_big,
            "Show a warning in large bold type, shown exactly as written.\n\n"
            "Falls back to a plain-text banner between two bars when the notebook display\n"
            "is unavailable or ``use_html`` is false. An empty message shows nothing.");
}

}  // namespace tulvek::viewkit
