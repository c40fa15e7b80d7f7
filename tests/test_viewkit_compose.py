"""Grid column choice, grid and flow composition: geometry on small generated images,
compared pixel by pixel with canvases built from the expected positions."""

from __future__ import annotations

import numpy as np
import pytest
from PIL import Image

from support.payloads import decode, noise_image, pixels, png_b64, to_b64
from tulvek import viewkit as vk

WHITE = (255, 255, 255)


def expected_canvas(size, placements, bg=WHITE):
    """The canvas the layout should produce: `placements` are (image, (x, y))."""
    canvas = Image.new("RGBA", size, bg + (255,))
    for image, at in placements:
        rgba = image.convert("RGBA")
        canvas.paste(rgba, at, rgba)
    return canvas.convert("RGB")


def assert_same_pixels(result_b64, expected):
    result = decode(result_b64)
    assert result.format == "PNG" and result.mode == "RGB"
    assert result.size == expected.size
    np.testing.assert_array_equal(pixels(result), pixels(expected))


def images(*sizes, seed=0):
    return [noise_image(w, h, seed=seed + i) for i, (w, h) in enumerate(sizes)]


# ----------------------------------------------------------------- column choice

@pytest.mark.parametrize(("width", "ncols"), [
    (1300, 1), (1200, 1), (1199, 2), (800, 2), (799, 3), (500, 3), (499, 4), (40, 4),
])
def test_columns_follow_the_widest_image(width, ncols):
    payloads = [png_b64(30, 300), png_b64(width, 2)]  # a tall narrow one does not count
    assert vk.auto_ncols_from_imgs(payloads) == ncols


@pytest.mark.parametrize(("payload", "kwargs", "ncols"), [
    pytest.param([png_b64(100, 10)], {"max_ncols": 3}, 3, id="max-3-small"),
    pytest.param([png_b64(1300, 4)], {"max_ncols": 3}, 1, id="max-3-wide"),
    pytest.param([png_b64(100, 10)], {"max_ncols": 1}, 1, id="max-1"),
    pytest.param([png_b64(100, 10)], {"max_ncols": 0}, 0, id="max-0-small"),
    pytest.param([png_b64(1200, 4)], {"max_ncols": 0}, 1, id="max-0-wide"),
    pytest.param((png_b64(900, 4), png_b64(10, 4)), {}, 2, id="tuple-measured"),
    pytest.param({"a": png_b64(600, 4)}, {}, 3, id="dict"),
    pytest.param("data:image/png;base64," + png_b64(600, 4), {}, 3, id="data-url"),
    pytest.param([png_b64(600, 4)], {"width_thresh": 100, "mid_thresh": 2000}, 1,
                 id="thresholds-in-fixed-order"),
    pytest.param([png_b64(100, 4)], {"small_thresh": 99.5}, 3, id="float-threshold"),
])
def test_column_choice_options(payload, kwargs, ncols):
    result = vk.auto_ncols_from_imgs(payload, **kwargs)
    assert result == ncols and type(result) is int


@pytest.mark.parametrize("payload", [[], {}, None, 7, ["QUJD", 3]], ids=["list", "dict", "none", "number", "unreadable"])
def test_column_choice_without_readable_images_is_one(payload, capsys):
    assert vk.auto_ncols_from_imgs(payload) == 1
    assert capsys.readouterr().out == ""


def test_skip_messages_of_both_layouts(capsys):
    good = noise_image(30, 20, seed=5)
    items = [to_b64(good), 7, "QUJD"]
    assert vk.auto_ncols_from_imgs(items, verbose=True) == 4
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "[skip 1] not str: <class 'int'>"
    assert out[1].startswith("[skip 2] UnidentifiedImageError: ") and len(out) == 2

    grid = vk.merge_base64_pngs_grid_nostretch(items, verbose=True)
    out = capsys.readouterr().out.splitlines()
    assert len(out) == 1 and out[0].startswith("[skip 2] cannot identify image file")
    assert_same_pixels(grid, expected_canvas((66, 44), [(good, (12, 12))]))  # default: two columns

    flow = vk.merge_base64_pngs_flow_nostretch_no_clip(items, verbose=True)
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "[skip 1] not str: <class 'int'>"
    assert out[1].startswith("[skip 2] UnidentifiedImageError: cannot identify image file")
    assert_same_pixels(flow, expected_canvas((60, 40), [(good, (10, 10))]))


# ----------------------------------------------------------------- grid

def test_grid_geometry_with_mixed_sizes():
    a, b, c = images((100, 80), (60, 40), (90, 120))
    result = vk.merge_base64_pngs_grid_nostretch([to_b64(a), to_b64(b), to_b64(c)], ncols=2, pad=12)
    # Columns 100 and 60 wide, rows 80 and 120 high; the cell at row 1, column 1 is empty.
    assert_same_pixels(result, expected_canvas((196, 236), [(a, (12, 12)), (b, (124, 32)), (c, (17, 104))]))


def test_grid_extra_columns_add_gaps_but_no_width():
    (a,) = images((100, 100))
    result = vk.merge_base64_pngs_grid_nostretch(to_b64(a), ncols=4, pad=10)
    assert_same_pixels(result, expected_canvas((150, 120), [(a, (10, 10))]))


@pytest.mark.parametrize(("ncols", "size"), [
    pytest.param(0, (46, 54), id="zero"), pytest.param(-3, (46, 54), id="negative"),
    pytest.param(0.5, (46, 54), id="half"), pytest.param(2.9, (74, 36), id="fraction-cut"),
    pytest.param(True, (46, 54), id="bool"),
])
def test_grid_column_count_conversion(ncols, size):
    a, b = images((20, 20), (30, 10))
    result = vk.merge_base64_pngs_grid_nostretch({"x": to_b64(a), "y": to_b64(b)}, ncols=ncols, pad=8)
    if size == (46, 54):  # one column: b centred under a, in a 30 px wide column
        placements = [(a, (13, 8)), (b, (8, 36))]
    else:
        placements = [(a, (8, 8)), (b, (36, 13))]
    assert_same_pixels(result, expected_canvas(size, placements))


def test_grid_odd_spare_pixel_stays_right_and_below():
    a, b = images((100, 31), (101, 30))
    result = vk.merge_base64_pngs_grid_nostretch([to_b64(a), to_b64(b)], ncols=1, pad=0)
    assert_same_pixels(result, expected_canvas((101, 61), [(a, (0, 0)), (b, (0, 31))]))


def test_grid_blends_transparency_over_the_background():
    bg = (10, 200, 30)
    rgba = np.zeros((4, 6, 4), dtype=np.uint8)
    rgba[..., 0] = 250
    rgba[:, :2, 3] = 0      # fully transparent
    rgba[:, 2:4, 3] = 128   # half transparent
    rgba[:, 4:, 3] = 255    # opaque
    image = Image.fromarray(rgba, "RGBA")
    result = decode(vk.merge_base64_pngs_grid_nostretch(to_b64(image), pad=1, bg=bg))
    assert result.size == (6 + 3 * 1, 4 + 2)  # two columns: one empty gap more
    px = pixels(result)
    assert tuple(px[0, 0]) == bg
    assert tuple(px[1, 1]) == bg
    half = px[1, 3]
    assert 120 <= half[0] <= 135 and 95 <= half[1] <= 105
    assert tuple(px[1, 5]) == (250, 0, 0)


@pytest.mark.parametrize("payload", [(png_b64(5, 5),), None, b"x", 3], ids=["tuple", "none", "bytes", "number"])
def test_grid_returns_none_for_other_shapes(payload, capsys):
    assert vk.merge_base64_pngs_grid_nostretch(payload, verbose=True) is None
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("payload", [[], {}, [3, None], ["QUJD", "!!"]], ids=["empty", "empty-dict", "non-str", "undecodable"])
def test_grid_without_images(payload):
    with pytest.raises(ValueError, match="^No valid images$"):
        vk.merge_base64_pngs_grid_nostretch(payload)


def test_grid_argument_errors():
    payload = png_b64(5, 5)
    with pytest.raises(TypeError):
        vk.merge_base64_pngs_grid_nostretch(payload, bg=[255, 255, 255])  # not a tuple
    with pytest.raises(ValueError):
        vk.merge_base64_pngs_grid_nostretch(payload, ncols="two")
    with pytest.raises(TypeError):
        vk.merge_base64_pngs_grid_nostretch(payload, 2, 12, WHITE, False, "extra")
    with pytest.raises(TypeError):
        vk.merge_base64_pngs_grid_nostretch(payload, colour=WHITE)


def test_grid_accepts_other_formats_and_url_safe_text():
    a = noise_image(9, 7, seed=8, mode="RGBA")
    b = Image.fromarray(np.full((5, 4), 77, dtype=np.uint8), "L")
    gif = to_b64(b, "GIF")
    import base64
    import io
    buffer = io.BytesIO()
    a.save(buffer, format="PNG")
    url_safe = base64.urlsafe_b64encode(buffer.getvalue()).decode()
    result = vk.merge_base64_pngs_grid_nostretch([url_safe, gif], ncols=2, pad=2)
    assert_same_pixels(result, expected_canvas((19, 11), [(a, (2, 2)), (b.convert("RGBA"), (13, 3))]))


# ----------------------------------------------------------------- flow

def test_flow_single_image():
    (a,) = images((100, 100))
    result = vk.merge_base64_pngs_flow_nostretch_no_clip(to_b64(a))
    assert_same_pixels(result, expected_canvas((130, 120), [(a, (10, 10))]))


@pytest.mark.parametrize(("width", "rows"), [(690, 2), (685, 1)])
def test_flow_row_limit_is_inclusive(width, rows):
    a, b = images((width, 8), (width, 6))
    result = vk.merge_base64_pngs_flow_nostretch_no_clip([to_b64(a), to_b64(b)])
    if rows == 1:  # 705 + 695 = 1400 fits exactly
        expected = expected_canvas((1410, 28), [(a, (10, 10)), (b, (705, 10))])
    else:          # 710 + 700 = 1410 does not
        expected = expected_canvas((720, 44), [(a, (10, 10)), (b, (10, 28))])
    assert_same_pixels(result, expected)


def test_flow_wide_image_gets_its_own_row():
    a, wide, b, c = images((50, 20), (2000, 5), (40, 30), (30, 10))
    result = vk.merge_base64_pngs_flow_nostretch_no_clip(tuple(to_b64(i) for i in (a, wide, b, c)))
    # Rows: [a] 20 high, [wide] 5 high, [b, c] 30 high; images top-aligned.
    expected = expected_canvas((2030, 10 + 30 + 15 + 40), [
        (a, (10, 10)), (wide, (10, 40)), (b, (10, 55)), (c, (60, 55))])
    assert_same_pixels(result, expected)


def test_flow_tiny_limit_stacks_every_image():
    a, b = images((30, 20), (20, 10))
    result = vk.merge_base64_pngs_flow_nostretch_no_clip({"a": to_b64(a), "b": to_b64(b)}, max_width=0, pad=3)
    assert_same_pixels(result, expected_canvas((39, 39), [(a, (3, 3)), (b, (3, 26))]))


def test_flow_blends_transparency_and_uses_bg():
    bg = (0, 0, 90)
    rgba = np.zeros((3, 3, 4), dtype=np.uint8)
    rgba[1, 1] = (200, 100, 0, 255)
    image = Image.fromarray(rgba, "RGBA")
    result = vk.merge_base64_pngs_flow_nostretch_no_clip([to_b64(image)], pad=2, bg=bg)
    assert_same_pixels(result, expected_canvas((9, 7), [(image, (2, 2))], bg=bg))
    assert tuple(pixels(decode(result))[3, 3]) == (200, 100, 0)
    assert tuple(pixels(decode(result))[2, 2]) == bg


@pytest.mark.parametrize(("payload", "text"), [
    (None, "<class 'NoneType'>"), (b"QUJD", "<class 'bytes'>"), (3, "<class 'int'>")])
def test_flow_rejects_other_shapes(payload, text):
    with pytest.raises(TypeError, match=f"^Unsupported imgs_b64 type: {text}$"):
        vk.merge_base64_pngs_flow_nostretch_no_clip(payload)


@pytest.mark.parametrize("payload", [[], {}, "", [1, None], ["!!!!"]], ids=["list", "dict", "str", "non-str", "undecodable"])
def test_flow_without_images(payload):
    with pytest.raises(ValueError, match=r"^No valid images to merge\.$"):
        vk.merge_base64_pngs_flow_nostretch_no_clip(payload)


def test_flow_limit_must_compare_with_numbers():
    with pytest.raises(TypeError):
        vk.merge_base64_pngs_flow_nostretch_no_clip([png_b64(4, 4), png_b64(4, 4)], max_width="wide")
