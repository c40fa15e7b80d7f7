// The Word report: a model explanation in a light Markdown-like form (headings,
// quotes, **bold** spans, [label](http...) links) and optional result images,
// built with python-docx into an in-memory .docx. The raw text goes into the
// document as text runs; python-docx escapes it for the XML, and characters XML
// cannot hold at all (stray control characters of a model answer) are replaced
// by U+FFFD, so that one of them never costs the whole document.
#include <algorithm>

#include "common.hpp"
#include "viewkit.hpp"

namespace tulvek::viewkit {

namespace cm = tulvek::common;

namespace {

// Used for the title, the body and the dots of the caption; add_styled_text and add_hyperlink take
// their font from the caller instead.
constexpr const char* kDocumentFont = "Malgun Gothic";
// The label may not hold ']' and the address ends at the first ')'. Links of other schemes do not
// match and stay plain text. styled_text reads the groups by the names "label" and "url", and the
// pattern is also exported to Python as MD_LINK_PATTERN_EXTRACT, so a change shows in both places.
constexpr const char* kLinkPattern = R"re(\[(?P<label>[^\]]+)\]\((?P<url>https?://[^)]+)\))re";
// Capturing, so that re.split keeps the bold spans among the pieces.
constexpr const char* kEmphasisPattern = R"re((\*\*.*?\*\*))re";

py::object pt(py::handle points) { return cm::import_attr("docx.shared", "Pt")(points); }

py::object qn(const char* name) { return cm::import_attr("docx.oxml.ns", "qn")(name); }

py::object oxml_element(const char* tag) {
    return cm::import_attr("docx.oxml", "OxmlElement")(tag);
}

// The run's East-Asian face, so that Korean text uses the document font too.
void set_east_asian_font(py::handle run, py::handle font_name) {
    // python-docx's font.name writes the Latin faces only, hence the direct access to the XML. The
    // get_or_add calls create the property elements when the run has none yet.
    run.attr("_element").attr("get_or_add_rPr")().attr("get_or_add_rFonts")().attr("set")(
        qn("w:eastAsia"), cm::xml_text(font_name));
}

void add_run(py::handle paragraph, py::handle text, bool bold, py::handle font_name,
             py::handle font_size) {
    py::object run = paragraph.attr("add_run")(cm::xml_text(text));
    // An explicit False differs from leaving the value unset: it switches off bold that the
    // paragraph's style, a heading's for example, would otherwise pass on.
    run.attr("bold") = py::bool_(bold);
    py::object font = run.attr("font");
    font.attr("name") = cm::xml_text(font_name);
    font.attr("size") = pt(font_size);
    set_east_asian_font(run, font_name);
}

// Builds the link from raw XML elements: a w:hyperlink that holds one run with its properties and
// text. It is appended at the paragraph's end, so text and links must be added in reading order.
void hyperlink(py::handle paragraph, py::handle url, py::handle text, py::handle font_name) {
    py::object hyperlink_type = cm::import_attr("docx.opc.constants", "RELATIONSHIP_TYPE").attr("HYPERLINK");
    // The address is stored in the document part's relationships; the link element carries just
    // the id returned here.
    py::object r_id = paragraph.attr("part").attr("relate_to")(cm::xml_text(url), hyperlink_type,
                                                               py::arg("is_external") = true);
    py::object link = oxml_element("w:hyperlink");
    link.attr("set")(qn("r:id"), r_id);
    py::object run = oxml_element("w:r");
    py::object properties = oxml_element("w:rPr");
    py::object color = oxml_element("w:color");
    color.attr("set")(qn("w:val"), "0000FF");
    properties.attr("append")(color);
    py::object underline = oxml_element("w:u");
    underline.attr("set")(qn("w:val"), "single");
    properties.attr("append")(underline);
    // Only the East-Asian face is set; Latin letters in a link keep the font of the paragraph's
    // style.
    py::object fonts = oxml_element("w:rFonts");
    fonts.attr("set")(qn("w:eastAsia"), cm::xml_text(font_name));
    properties.attr("append")(fonts);
    // The properties must come before the text element, as the format wants w:rPr first in a run.
    run.attr("append")(properties);
    py::object text_element = oxml_element("w:t");
    text_element.attr("text") = cm::xml_text(text);
    run.attr("append")(text_element);
    link.attr("append")(run);
    paragraph.attr("_element").attr("append")(link);
}

// Works in two passes: the text is split at bold spans, then each piece is searched for links. "a
// **b** c" gives the pieces "a ", "**b**" and " c", hence three runs, the middle one bold. Empty
// pieces, which re.split yields when a span stands at either end, produce no run.
void styled_text(py::handle paragraph, py::handle text, py::handle font_name, py::handle font_size) {
    py::module_ re = py::module_::import("re");
    py::object link_pattern = re.attr("compile")(kLinkPattern);
    const py::str marker("**");
    for (py::handle piece : re.attr("split")(kEmphasisPattern, text)) {
        const bool bold = cm::truthy(piece.attr("startswith")(marker)) &&
                          cm::truthy(piece.attr("endswith")(marker));
        py::object clean = bold ? piece.attr("replace")(marker, "")
                                : py::reinterpret_borrow<py::object>(piece);
        // `pos` is where the text not yet written starts, counted in `clean` and not in `piece`,
        // because the markers are already gone. For "ab [c](http...) d" the match starts at 3: "ab
        // " becomes a run, the link follows, `pos` moves past the ')', and " d" is written after
        // the loop.
        py::ssize_t pos = 0;
        for (py::handle match : link_pattern.attr("finditer")(clean)) {
            const auto start = py::cast<py::ssize_t>(match.attr("start")());
            if (start > pos) add_run(paragraph, clean[py::slice(pos, start, 1)], bold, font_name, font_size);
            // The bold flag is not handed on, so a link inside a bold span is not made bold.
            hyperlink(paragraph, match.attr("group")("url"), match.attr("group")("label"), font_name);
            pos = py::cast<py::ssize_t>(match.attr("end")());
        }
        const auto length = static_cast<py::ssize_t>(py::len(clean));
        if (pos < length) add_run(paragraph, clean[py::slice(pos, length, 1)], bold, font_name, font_size);
    }
}

void paragraph_format(py::handle paragraph, py::handle line_spacing, py::handle space_before,
                      py::handle space_after, py::handle align) {
    py::object format = paragraph.attr("paragraph_format");
    // Passed on without conversion: python-docx reads a plain number as a multiple of single
    // spacing, but a length object as a fixed height. The two values below are points and need the
    // conversion.
    format.attr("line_spacing") = line_spacing;
    format.attr("space_before") = pt(space_before);
    format.attr("space_after") = pt(space_after);
    py::object alignments = cm::import_attr("docx.enum.text", "WD_ALIGN_PARAGRAPH");
    const char* choice = "LEFT";
    // Compared with Python equality, so None or a value of another type raises nothing here and
    // ends as LEFT.
    if (py::reinterpret_borrow<py::object>(align).equal(py::str("justify"))) choice = "JUSTIFY";
    else if (py::reinterpret_borrow<py::object>(align).equal(py::str("center"))) choice = "CENTER";
    else if (py::reinterpret_borrow<py::object>(align).equal(py::str("right"))) choice = "RIGHT";
    paragraph.attr("alignment") = alignments.attr(choice);
}

void format_paragraph(py::handle paragraph, double line_spacing, int space_after, const char* align) {
    paragraph_format(paragraph, py::float_(line_spacing), py::int_(0), py::int_(space_after),
                     py::str(align));
}

// A light-grey rule under the title.
void add_divider(py::object& doc) {
    // The rule is the bottom border of an otherwise empty paragraph. Border widths count in
    // eighths of a point, so the size 12 draws a line of 1.5 points.
    py::object divider = doc.attr("add_paragraph")();
    py::object properties = divider.attr("_p").attr("get_or_add_pPr")();
    py::object border = oxml_element("w:pBdr");
    py::object bottom = oxml_element("w:bottom");
    bottom.attr("set")(qn("w:val"), "single");
    bottom.attr("set")(qn("w:sz"), "12");
    bottom.attr("set")(qn("w:space"), "1");
    bottom.attr("set")(qn("w:color"), "D3D3D3");
    border.attr("append")(bottom);
    properties.attr("append")(border);
}

// Several images become one grid picture; the grid helpers are looked up on the
// module when called, like any display function.
py::object single_image(py::handle images) {
    // A plain payload passes through untouched. A collection takes the grid path even when it
    // holds a single image.
    if (!(py::isinstance<py::list>(images) || py::isinstance<py::tuple>(images) ||
          py::isinstance<py::dict>(images)))
        return py::reinterpret_borrow<py::object>(images);
    py::module_ viewkit = py::module_::import("tulvek.viewkit");
    py::object ncols = viewkit.attr("auto_ncols_from_imgs")(images, py::arg("verbose") = true);
    return viewkit.attr("merge_base64_pngs_grid_nostretch")(
        images, py::arg("ncols") = ncols, py::arg("pad") = 10, py::arg("verbose") = true);
}

void add_image(py::object& doc, py::handle image, const py::str& font) {
    py::object centre = cm::import_attr("docx.enum.text", "WD_ALIGN_PARAGRAPH").attr("CENTER");
    // An error caught here is printed and the report continues with its text. Whatever was added
    // to the document before the error stays in it.
    cm::run_guarded(
        [&] {
            // A data-URL prefix ends at the last comma; lenient decoding, as b64decode does.
            py::object payload = image.attr("split")(",")[py::int_(-1)];
            py::object bytes = cm::import_attr("base64", "b64decode")(payload);
            py::object stream = cm::import_attr("io", "BytesIO")(bytes);
            // Giving the width alone lets python-docx scale the height in proportion.
            doc.attr("add_picture")(stream, py::arg("width") =
                                                cm::import_attr("docx.shared", "Inches")(5.5));
            // add_picture returns the picture's shape, not its paragraph, so the paragraph is
            // fetched as the document's last one. This has to happen before the caption is added.
            doc.attr("paragraphs")[py::int_(-1)].attr("alignment") = centre;
            py::object caption = doc.attr("add_paragraph")("[Analysis Visualization Results]");
            caption.attr("alignment") = centre;
            // Adds a second run to the caption: the bracketed text keeps the font and size of the
            // style, while the dots get the document font at 9 points.
            styled_text(caption, py::str("..."), font, py::int_(9));
            format_paragraph(caption, 1.1, 8, "center");
            doc.attr("add_paragraph")();
        },
        [](const py::object& error) {
            cm::print(py::str("이미지 추가 중 오류: ") + py::str(error));
        });
}

// Expects a line already stripped, since the markers are looked for at its very first character.
// Empty lines add no paragraph; the gap between paragraphs comes from the 6 points set at the end.
void add_body_line(py::object& doc, const py::object& line, const py::str& font) {
    if (py::len(line) == 0) return;
    py::object paragraph;
    py::object text;
    int size = 9;
    const char* align = "left";
    if (cm::truthy(line.attr("startswith")(">"))) {
        paragraph = doc.attr("add_paragraph")(py::arg("style") = "Quote");
        // lstrip takes off all leading '>' characters, so a nested quote such as ">> a" becomes
        // the single-level quote "a".
        text = line.attr("lstrip")(">").attr("strip")();
    } else if (cm::truthy(line.attr("startswith")("#"))) {
        // Every "#" of the line counts towards the level, not only the leading ones.
        const auto hashes = py::cast<long>(line.attr("count")("#"));
        // python-docx accepts heading levels up to 9 and raises beyond that, hence the cap. The
        // heading starts empty so that its text goes through styled_text and may hold bold spans
        // and links.
        paragraph = doc.attr("add_heading")("", py::arg("level") = std::min(hashes, 9L));
        // Removes every '#', also those inside the text: "## A # B" counts three, so it becomes a
        // level 3 heading without any '#'.
        text = line.attr("replace")("#", "").attr("strip")();
        size = 11;
    } else {
        paragraph = doc.attr("add_paragraph")();
        text = line;
        align = "justify";
    }
    styled_text(paragraph, text, font, py::int_(size));
    format_paragraph(paragraph, 1, 6, align);
}

// python-docx appends at the end, so the order of the calls is the order in the document: title,
// rule, image with its caption, then the body lines.
py::object create_doc(const cm::Args& a) {
    const py::object& ai_text = a["ai_text"];
    const py::object& images = a["img_base64"];
    const py::object& title = a["title"];
    const py::str font(kDocumentFont);

    py::object doc = cm::import_attr("docx", "Document")();
    // split yields at least one element even for empty text, so index 0 exists. The first line
    // taken as the title is not removed from the body, where the loop below writes it again. An
    // empty string as title is not None and is used as given.
    py::object heading_text = title.is_none()
                                  ? ai_text.attr("strip")().attr("split")("\n")[py::int_(0)]
                                  : title;
    py::object heading =
        doc.attr("add_heading")(cm::xml_text(py::str("💡 ") + heading_text), py::arg("level") = 1);
    py::object rgb = cm::import_attr("docx.shared", "RGBColor")(44, 62, 80);
    // Font, size and colour are set on the runs themselves, which overrides what the heading style
    // prescribes.
    for (py::handle run : heading.attr("runs")) {
        py::object run_font = run.attr("font");
        run_font.attr("name") = font;
        run_font.attr("size") = pt(py::int_(14));
        run_font.attr("color").attr("rgb") = rgb;
        set_east_asian_font(run, font);
    }
    format_paragraph(heading, 1.1, 6, "center");
    add_divider(doc);

    // single_image runs before add_image is entered, hence outside its guard: an error while
    // merging several images leaves create_doc, whereas one while inserting the picture is only
    // printed.
    if (cm::truthy(images)) add_image(doc, single_image(images), font);

    // Stripping each line also removes the carriage return that text with Windows line ends keeps
    // after the split.
    for (py::handle piece : ai_text.attr("strip")().attr("split")("\n"))
        add_body_line(doc, piece.attr("strip")(), font);

    py::object stream = cm::import_attr("io", "BytesIO")();
    doc.attr("save")(stream);
    // Saving leaves the position at the end; without the rewind a caller's read() would return
    // nothing.
    stream.attr("seek")(0);
    return stream;
}

}  // namespace

void init_report_document(py::module_& m) {
    using cm::arg;
    m.attr("MD_LINK_PATTERN_EXTRACT") = py::str(kLinkPattern);

    cm::def(m, "create_doc_with_style",
            {arg("ai_text"), arg("img_base64", py::none()), arg("title", py::none(), cm::Check::Str)},
            create_doc,
            "Build a styled Word document from an explanation text.\n\n"
            "Parameters\n----------\n"
            "ai_text : str\n"
            "    Markdown-like text: lines starting with '#' become headings, with '>' quotes;\n"
            "    **bold** spans and [label](https://...) links are honoured in every line.\n"
            "img_base64 : str, list, tuple or dict, optional\n"
            "    One base64 image (a data URL is allowed), or several, merged into one grid.\n"
            "title : str, optional\n"
            "    Heading text; by default the first line of ``ai_text``.\n\n"
            "Returns\n-------\n"
            "io.BytesIO\n"
            "    The complete .docx file, positioned at its start.\n");

    cm::def(m, "add_styled_text",
            {arg("paragraph"), arg("text"), arg("font_name"), arg("font_size", py::int_(11))},
            [](const cm::Args& a) {
                styled_text(a["paragraph"], a["text"], a["font_name"], a["font_size"]);
                return py::none();
            },
            "Append one line of text to a python-docx paragraph.\n\n"
            "``**bold**`` spans become bold runs (every other run has bold switched off) and\n"
            "Markdown links to http(s) addresses become clickable links; each run gets\n"
            "``font_name`` (Latin and East-Asian) at ``font_size`` points.\n");

    cm::def(m, "add_hyperlink",
            {arg("paragraph"), arg("url"), arg("text"), arg("font_name"), arg("font_size", py::int_(11))},
            [](const cm::Args& a) {
                hyperlink(a["paragraph"], a["url"], a["text"], a["font_name"]);
                return py::none();
            },
            "Append a blue, underlined external link showing ``text`` to the paragraph.\n\n"
            "The link takes its size from the paragraph's style; ``font_size`` is accepted\n"
            "for symmetry with ``add_styled_text`` and has no effect.\n");

    cm::def(m, "set_paragraph_format",
            {arg("paragraph"), arg("line_spacing", py::int_(1)), arg("space_before", py::int_(0)),
             arg("space_after", py::int_(6)), arg("align", py::str("justify"))},
            [](const cm::Args& a) {
                paragraph_format(a["paragraph"], a["line_spacing"], a["space_before"],
                                 a["space_after"], a["align"]);
                return py::none();
            },
            "Set line spacing (a multiple of single spacing), spacing before and after (points)\n"
            "and alignment ('justify', 'center', 'right'; anything else is left).\n");
}

}  // namespace tulvek::viewkit
