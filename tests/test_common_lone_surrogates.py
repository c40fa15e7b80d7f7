"""Text holding a lone surrogate never shows pybind11's cast text.

`json.loads('"\\ud800"')` gives such a string, so model JSON can carry one. Text that
is only shown keeps everything else, with U+FFFD in place of the surrogate; a name or
an option value raises Python's own UnicodeEncodeError (a ValueError).
"""

from __future__ import annotations

import json

import pytest

import tulvek.pl as pl
import tulvek.plotkit as pk
import tulvek.viewkit as vk

LONE = json.loads('"before \\ud800 after"')


def shown_by(call, capsys):
    """Everything the call put in front of the user: published outputs and printed text."""
    from IPython.utils.capture import capture_output

    with capture_output(stdout=False, stderr=False) as captured:
        call()
    published = [str(value) for output in captured.outputs for value in output.data.values()]
    return "\n".join(published) + capsys.readouterr().out


@pytest.mark.parametrize("call", [
    pytest.param(lambda: vk.render_brenx_explanation(LONE), id="explanation"),
    pytest.param(lambda: vk.render_gemini_questions([LONE, "second"]), id="questions-list"),
    pytest.param(lambda: vk.render_gemini_questions(LONE), id="questions-text"),
    pytest.param(lambda: vk.render_brenx_info(LONE), id="info"),
    pytest.param(lambda: vk.show_user_warning_big(LONE), id="warning-html"),
    pytest.param(lambda: vk.show_user_warning_big(LONE, use_html=False), id="warning-plain"),
])
def test_shown_text_keeps_the_rest_with_a_replacement(call, notebook, capsys):
    text = shown_by(call, capsys)
    assert "before \ufffd after" in text
    assert "\ud800" not in text


@pytest.mark.parametrize("call", [
    pytest.param(lambda: vk.display_img_base64(LONE), id="image"),
    pytest.param(lambda: vk.display_img_base64([LONE]), id="image-list"),
    pytest.param(lambda: vk.display_base64_auto(LONE), id="auto"),
    pytest.param(lambda: vk.display_img_base64_with_copy_button(LONE), id="copy-button"),
])
def test_a_damaged_image_payload_is_no_cast_error(call, notebook, capsys):
    try:
        text = shown_by(call, capsys)
    except Exception as error:  # a clear refusal is fine; pybind11's text is not
        assert "Unable to cast" not in str(error)
        assert isinstance(error, (ValueError, TypeError)), error
    else:
        assert "Unable to cast" not in text and "\ud800" not in text


def test_a_keyword_whose_name_holds_a_surrogate():
    with pytest.raises(UnicodeEncodeError):
        pl.plot_population_grouped(None, **{json.loads('"x\\udc80"'): 1})


def test_option_values_that_name_something(adata):
    with pytest.raises(UnicodeEncodeError):
        pk.plot_umap(adata, embed_cfg=pk.UMAPEmbedConfig(use_coord=LONE), show=False)
    with pytest.raises(UnicodeEncodeError):
        pk.plot_degs_gene_ranking(adata, plot_cfg=pk.DEGPlotConfig(sort_by=LONE), show=False)
