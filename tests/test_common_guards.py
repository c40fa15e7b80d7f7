"""Guards catch what Python's `except Exception` catches and nothing more: a
cancelled task, a closed generator or any other BaseException raised inside a
guarded step reaches the caller unchanged; ordinary failures are still handled as
before. Clean-up keeps the error that caused it."""

from __future__ import annotations

import asyncio
import io
import os
import tempfile
from types import SimpleNamespace

import pytest

import tulvek.intake as intake
import tulvek.plotkit as plotkit
import tulvek.viewkit as viewkit


class StopEverything(BaseException):
    """A BaseException of a caller's own, outside the Exception family."""


NOT_ORDINARY = [
    pytest.param(asyncio.CancelledError, id="cancelled"),
    pytest.param(GeneratorExit, id="generator-exit"),
    pytest.param(StopEverything, id="custom-base-exception"),
]


def raiser(error_type):
    def call(*args, **kwargs):
        raise error_type("from the stand-in")

    return call


BOX = "plot_box_for_gene_expression_with_signif_difference"


# ----------------------------------------------------------------- planner and model calls

def openai_client_raising(error_type):
    return SimpleNamespace(responses=SimpleNamespace(create=raiser(error_type)))


@pytest.mark.parametrize("error_type", NOT_ORDINARY)
def test_planner_lets_a_non_ordinary_model_failure_through(gpt_agent, capsys, error_type):
    gpt_agent.client = openai_client_raising(error_type)
    with pytest.raises(error_type, match="from the stand-in"):
        gpt_agent.generate_parameters(BOX, "show CD3D")
    out = capsys.readouterr()
    assert "not available" not in out.out
    assert "generate_parameters failed" not in out.out
    # Not retried as if it were a schema problem: the one call went straight out.
    assert "Failed to produce schema-valid JSON" not in out.out + out.err


def test_planner_still_reports_an_ordinary_model_failure(gpt_agent, capsys):
    gpt_agent.client = openai_client_raising(ConnectionError)
    assert gpt_agent.generate_parameters(BOX, "show CD3D") is None
    out = capsys.readouterr().out
    assert f"❌ generate_parameters failed for tool={BOX}: " in out and "Connection" in out
    assert "not available" not in out  # the tool exists; the model call failed


@pytest.mark.parametrize("error_type", NOT_ORDINARY)
def test_gemini_call_passes_a_non_ordinary_failure_on_without_diagnostics(gemini_agent, capsys, error_type):
    gemini_agent.client = SimpleNamespace(models=SimpleNamespace(generate_content=raiser(error_type)))
    with pytest.raises(error_type):
        gemini_agent._ask_gemini("q")
    assert "_ask_gemini error" not in capsys.readouterr().out


# ----------------------------------------------------------------- plotkit, viewkit, intake

@pytest.mark.parametrize("error_type", NOT_ORDINARY)
def test_tool_defaults_let_a_non_ordinary_failure_of_a_config_class_through(error_type):
    # 1 has no signature (TypeError), so only the configuration classes are built.
    with pytest.raises(error_type):
        plotkit.build_tool_defaults_v3({"tool": 1}, {"tool": {"cfg": raiser(error_type)}})


def test_tool_defaults_still_absorb_an_ordinary_failure_of_a_config_class():
    table = plotkit.build_tool_defaults_v3({"tool": 1}, {"tool": {"cfg": raiser(ValueError)}})
    assert table == {"tool": {"cfg": {}}}


class SplitRaises(str):
    """An image text whose split raises `error_type`."""

    error_type: type[BaseException] = ValueError

    def split(self, *args, **kwargs):
        raise self.error_type("from split")


@pytest.mark.parametrize("error_type", NOT_ORDINARY)
def test_word_report_lets_a_non_ordinary_failure_of_the_image_step_through(capsys, error_type):
    image = type("Image", (SplitRaises,), {"error_type": error_type})("aGVsbG8=")
    with pytest.raises(error_type):
        viewkit.create_doc_with_style("# Title\nbody", img_base64=image)
    assert "이미지 추가 중 오류" not in capsys.readouterr().out


def test_word_report_still_reports_an_ordinary_failure_of_the_image_step(capsys):
    document = viewkit.create_doc_with_style("# Title\nbody", img_base64=SplitRaises("aGVsbG8="))
    assert isinstance(document, io.BytesIO)
    assert "이미지 추가 중 오류: from split" in capsys.readouterr().out


@pytest.mark.parametrize("error_type", NOT_ORDINARY)
def test_warning_banner_lets_a_non_ordinary_display_failure_through(monkeypatch, capsys, error_type):
    import IPython.display

    monkeypatch.setattr(IPython.display, "display", raiser(error_type))
    with pytest.raises(error_type):
        viewkit.show_user_warning_big("careful")
    assert "careful" not in capsys.readouterr().out


class RaisingPath(os.PathLike):
    def __init__(self, error: BaseException):
        self.error = error

    def __fspath__(self):
        raise self.error


@pytest.mark.parametrize("function", [
    pytest.param(lambda path: intake.decompress_gz(path, "out.bin"), id="gz"),
    pytest.param(lambda path: intake.decompress_zip(path), id="zip"),
    pytest.param(lambda path: intake.decompress_tar_gz(path), id="tar-gz"),
    pytest.param(lambda path: intake.decompress_zip_and_move(path), id="zip-and-move"),
])
@pytest.mark.parametrize("error_type", NOT_ORDINARY)
def test_unpacking_lets_a_non_ordinary_failure_through(workdir, function, error_type):
    with pytest.raises(error_type):
        function(RaisingPath(error_type("stop")))


@pytest.mark.parametrize("call", [
    pytest.param(lambda: intake.load_sample_data("shared-id"), id="sample-by-identifier"),
    pytest.param(lambda: intake.load_brenx_processed_sample_data("shared-id"), id="processed-by-identifier"),
    pytest.param(lambda: intake.load_brenx_processed_anndata("Lung"), id="processed-by-name"),
])
@pytest.mark.parametrize("error_type", NOT_ORDINARY)
def test_loaders_let_a_non_ordinary_download_failure_through(workdir, monkeypatch, capsys, call, error_type):
    import gdown

    monkeypatch.setattr(gdown, "download", raiser(error_type))
    with pytest.raises(error_type):
        call()
    assert "ERROR" not in capsys.readouterr().out


# ----------------------------------------------------------------- clean-up

class ClosingFails:
    """tempfile.NamedTemporaryFile whose files raise OSError on close (after closing)."""

    def __init__(self, real):
        self.real = real
        self.names: list[str] = []

    def __call__(self, *args, **kwargs):
        file = self.real(*args, **kwargs)
        self.names.append(file.name)
        return _FailingClose(file)


class _FailingClose:
    def __init__(self, file):
        self.file, self.name = file, file.name

    def write(self, content):
        return self.file.write(content)

    def close(self):
        self.file.close()
        raise OSError("close failed")


def test_docx_merge_keeps_the_write_error_when_closing_also_fails(monkeypatch):
    opener = ClosingFails(tempfile.NamedTemporaryFile)
    monkeypatch.setattr(tempfile, "NamedTemporaryFile", opener)

    class NotBytes:
        def getvalue(self):
            return 12  # a file opened for bytes refuses to write an int

    with pytest.raises(TypeError) as caught:
        viewkit.merge_docx_buffers_docxcompose([NotBytes()])
    assert "close failed" in " ".join(getattr(caught.value, "__notes__", []))
    assert opener.names and not any(os.path.exists(name) for name in opener.names)


def test_docx_merge_reports_a_close_error_after_a_good_write(monkeypatch):
    opener = ClosingFails(tempfile.NamedTemporaryFile)
    monkeypatch.setattr(tempfile, "NamedTemporaryFile", opener)
    with pytest.raises(OSError, match="close failed"):
        viewkit.merge_docx_buffers_docxcompose([io.BytesIO(b"PK")])
    assert opener.names and not any(os.path.exists(name) for name in opener.names)


def test_excel_reading_keeps_the_read_error_when_closing_also_fails(tmp_path, monkeypatch):
    import pandas as pd

    path = tmp_path / "book.xlsx"
    pd.DataFrame({"a": [1, 2]}).to_excel(path, sheet_name="one")
    real_close = pd.ExcelFile.close

    def close_then_fail(self):
        real_close(self)
        raise OSError("close failed")

    monkeypatch.setattr(pd.ExcelFile, "close", close_then_fail)
    with pytest.raises(IndexError) as caught:
        viewkit.load_excel(path, index_col=7)  # the sheet has two columns
    assert "OSError: close failed" in " ".join(getattr(caught.value, "__notes__", []))
