"""Notebook display of payloads: HTML fragments, IPython images, frames for HTML pages,
the copy widget and the warning banner, as IPython's display machinery receives them."""

from __future__ import annotations

import base64
import re

import pytest

from support.payloads import noise_image, png_b64, to_b64
from tulvek import viewkit as vk

PNG = png_b64(6, 5, seed=1)
JPEG = to_b64(noise_image(8, 8, seed=2), "JPEG")
PAGE = base64.b64encode(b"<!DOCTYPE html><html><body>plot</body></html>").decode()


def lines(*rows):
    """A fragment from (spaces, text) lines, as the templates are written."""
    return "\n".join(" " * n + text for n, text in rows)


def image_fragment(kind, payload):
    return lines((0, ""), (16, '<div style="width:100%; overflow:auto;">'),
                 (18, f'<img src="data:image/{kind};base64,{payload}"'),
                 (23, 'style="max-width:100%; height:auto; display:block;">'),
                 (16, "</div>"), (16, ""))


def frame_fragment(payload, w, h):
    return lines((0, ""), (12, f'<iframe src="data:text/html;base64,{payload}" width="{w}" height="{h}"'),
                 (20, 'frameborder="0"></iframe>'), (12, ""))


def png_fragment(payload):
    return lines((0, ""), (12, '<div style="width:100%; overflow:auto;">'),
                 (14, f'<img src="data:image/png;base64,{payload}"'),
                 (19, 'style="max-width:100%; height:auto; display:block;">'),
                 (12, "</div>"), (12, ""))


def html_outputs(notebook):
    return [o.data["text/html"] for o in notebook.outputs]


# ----------------------------------------------------------------- automatic display

def test_auto_display_shows_images_and_frames_and_skips_other_items(notebook, capsys):
    wrapped = PNG[:20] + "\n  " + PNG[20:]
    assert vk.display_base64_auto([wrapped, 5, PAGE]) is None
    assert html_outputs(notebook) == [image_fragment("png", PNG), frame_fragment(PAGE, 900, 500)]
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(("imgs", "expected"), [
    pytest.param({"a": PNG, "b": None}, [image_fragment("png", PNG)], id="dict-skips-none"),
    pytest.param(JPEG, [image_fragment("jpeg", JPEG)], id="jpeg-kind"),
    pytest.param((PNG, PNG), [], id="tuple-shows-nothing"),
    pytest.param(None, [], id="none-shows-nothing"),
])
def test_auto_display_collections(notebook, capsys, imgs, expected):
    vk.display_base64_auto(imgs)
    assert html_outputs(notebook) == expected and capsys.readouterr().out == ""


@pytest.mark.parametrize("payload", ["data:image/png;base64," + PNG, "", "  \n "],
                         ids=["data-url", "empty", "whitespace"])
def test_auto_display_reports_unknown_payloads(notebook, capsys, payload):
    vk.display_base64_auto([payload, PNG])
    assert capsys.readouterr().out == "⚠️ Unknown base64 type — cannot display\n"
    assert html_outputs(notebook) == [image_fragment("png", PNG)]


def test_frame_size_and_its_errors(notebook):
    vk.display_base64_auto(PAGE, iframe_size=(1200, 700))
    assert html_outputs(notebook) == [frame_fragment(PAGE, 1200, 700)]
    with pytest.raises(ValueError):
        vk.display_base64_auto(PAGE, iframe_size=(900,))
    with pytest.raises(ValueError):
        vk.display_base64_auto(PAGE, iframe_size=[1, 2, 3])
    vk.display_base64_auto(PNG, iframe_size=(900,))  # images never read it
    assert len(notebook.outputs) == 2


def test_html_pages_stay_inside_a_data_url_frame(notebook):
    # The page's own markup never reaches the notebook: only its base64 text does,
    # inside the frame's data: source.
    page = base64.b64encode(b"<html><script>alert(document.cookie)</script></html>").decode()
    vk.display_base64_auto(page)
    (html,) = html_outputs(notebook)
    assert "<script" not in html and "alert" not in html
    assert re.fullmatch(r'\s*<iframe src="data:text/html;base64,[A-Za-z0-9+/=]+" width="900" '
                        r'height="500"\s+frameborder="0"></iframe>\s*', html)


def test_iframe_size_values_are_escaped(notebook):
    vk.display_base64_auto(PAGE, iframe_size=('100" onload="x', 5))
    (html,) = html_outputs(notebook)
    assert 'onload="x' not in html and 'width="100&quot; onload=&quot;x"' in html


def test_images_as_ipython_images(notebook):
    vk.display_base64_auto([PNG, JPEG], use_html_img=0)
    vk.display_img_base64({"k": PNG}, use_html=False)
    bundles = [o.data for o in notebook.outputs]
    assert [sorted(b) for b in bundles] == [["image/png", "text/plain"], ["image/jpeg", "text/plain"],
                                            ["image/png", "text/plain"]]
    assert base64.b64decode(bundles[0]["image/png"]) == base64.b64decode(PNG)
    assert base64.b64decode(bundles[1]["image/jpeg"]) == base64.b64decode(JPEG)


def test_decoding_failures_end_the_call_after_what_was_shown(notebook):
    # Long enough that the first 2000 characters close every group: detected as png,
    # then the whole text fails to decode.
    long_png = png_b64(60, 60, seed=3).rstrip("=")
    if len(long_png) % 4 == 0:
        long_png = long_png[:-1]
    assert vk._detect_base64_type(long_png) == "png"
    import binascii
    with pytest.raises(binascii.Error):
        vk.display_base64_auto([PNG, long_png, PNG], use_html_img=False)
    assert len(notebook.outputs) == 1
    with pytest.raises(ValueError):
        vk.display_img_base64(["iVBORé"], use_html=False)


# ----------------------------------------------------------------- PNG display

def test_png_display_labels_everything_png(notebook):
    vk.display_img_base64([JPEG, 3, " " + PNG + "\n"])
    vk.display_img_base64((PNG,))
    assert html_outputs(notebook) == [png_fragment(JPEG), png_fragment(PNG)]


def test_payload_text_is_escaped_in_the_fragment(notebook):
    vk.display_img_base64('AAAA"><script>x</script>')
    (html,) = html_outputs(notebook)
    assert "<script>" not in html
    assert 'base64,AAAA&quot;&gt;&lt;script&gt;x&lt;/script&gt;"' in html


# ----------------------------------------------------------------- copy widget

def _widget_lines(html):
    return html.split("\n")


def test_copy_widget(notebook):
    vk.display_img_base64_with_copy_button(PNG[:30] + "\n" + PNG[30:], width=640)
    vk.display_img_base64_with_copy_button(PNG)
    first, second = html_outputs(notebook)
    ids = [re.search(r'<canvas id="(c_[0-9a-f]{32})"', h).group(1) for h in (first, second)]
    assert ids[0] != ids[1]
    text = _widget_lines(first)
    assert len(text) == 39 and text[0] == "" and text[-1] == "    "
    assert text[4] == f'        <button id="{ids[0]}_btn">Copy image</button>'
    assert text[11] == f'      const b64 = "{PNG}";'
    assert text[12] == f'      const canvas = document.getElementById("{ids[0]}");'
    assert text[21] == "        canvas.style.width = '640px';"
    assert text[29] == '          msg.textContent = "Copied as PNG ✅";'
    assert _widget_lines(second)[21] == " " * 8


@pytest.mark.parametrize(("width", "line"), [
    pytest.param("480", "        canvas.style.width = '480px';", id="digit-text"),
    pytest.param(300.9, "        canvas.style.width = '300px';", id="fraction-cut"),
    pytest.param(0.5, " " * 8, id="cut-to-zero"),
    pytest.param(0, " " * 8, id="zero"),
    pytest.param(None, " " * 8, id="none"),
])
def test_copy_widget_width(notebook, width, line):
    vk.display_img_base64_with_copy_button(PNG, width)
    assert _widget_lines(html_outputs(notebook)[0])[21] == line


def test_copy_widget_script_string_cannot_close_the_script(notebook):
    vk.display_img_base64_with_copy_button('A"B\\C</script><b>\x01')
    (html,) = html_outputs(notebook)
    assert html.count("</script>") == 1
    assert '      const b64 = "A\\"B\\\\C\\u003c/script>\\u003cb>\\u0001";' in html.split("\n")


@pytest.mark.parametrize(("img", "width", "error"), [
    pytest.param(None, None, TypeError, id="not-str"),
    pytest.param(PNG, "300px", ValueError, id="width-not-integer"),
])
def test_copy_widget_errors(notebook, img, width, error):
    with pytest.raises(error):
        vk.display_img_base64_with_copy_button(img, width=width)
    assert notebook.outputs == []


# ----------------------------------------------------------------- warning banner

def banner(msg):
    return lines((0, ""), (12, '<div style="'), (16, "font-size: 14px;"), (16, "font-weight: 800;"),
                 (16, 'line-height: 1.2;">'), (16, f"⚠️ {msg}"), (12, "</div>"), (12, ""))


@pytest.mark.parametrize(("msg", "shown"), [
    pytest.param("  Check the cell type \n", "Check the cell type", id="trimmed"),
    pytest.param("<b>x</b>", "&lt;b&gt;x&lt;/b&gt;", id="markup-shown-literally"),
    pytest.param("<script>alert('x')</script> & \"y\"",
                 "&lt;script&gt;alert(&#x27;x&#x27;)&lt;/script&gt; &amp; &quot;y&quot;", id="script"),
])
def test_banner_html(notebook, capsys, msg, shown):
    assert vk.show_user_warning_big(msg) is None
    assert html_outputs(notebook) == [banner(shown)] and capsys.readouterr().out == ""


def test_banner_plain_text(capsys):
    vk.show_user_warning_big("Check the cell type", use_html=False)
    bar = "█" * 72
    assert capsys.readouterr().out == f"\n{bar}\n⚠️  Check the cell type\n{bar}\n\n"


def test_banner_falls_back_to_text_when_display_fails(capsys, monkeypatch):
    import IPython.display

    def broken(*args, **kwargs):
        raise RuntimeError("no front end")

    monkeypatch.setattr(IPython.display, "display", broken)
    vk.show_user_warning_big("<i>careful</i>")
    assert "⚠️  <i>careful</i>\n" in capsys.readouterr().out


def test_banner_empty_and_bad_messages(notebook, capsys):
    vk.show_user_warning_big("   \n")
    assert notebook.outputs == [] and capsys.readouterr().out == ""
    for bad in (None, 5, type("S", (str,), {})("x")):
        with pytest.raises(TypeError, match="Argument 'msg' has incorrect type"):
            vk.show_user_warning_big(bad)
    with pytest.raises(TypeError):
        vk.show_user_warning_big("x", False)  # use_html is keyword-only


def test_display_functions_look_up_the_notebook_names_when_called(notebook, monkeypatch):
    shown = []
    monkeypatch.setattr(vk, "display", shown.append)
    vk.display_img_base64(PNG)
    assert len(shown) == 1 and notebook.outputs == []
    assert shown[0].data == png_fragment(PNG)
