"""Downloading one shared file by its identifier, through the real gdown and the
local file-sharing stand-in."""

from __future__ import annotations

import pathlib

import pytest
import requests
from gdown.exceptions import DownloadError

import tulvek.intake as intake


def test_default_endpoint_is_the_services_direct_download_path():
    assert intake.DOWNLOAD_ENDPOINT == "https://drive.google.com/uc"


def test_downloads_to_downloaded_and_shows_gdowns_progress(file_share, capsys):
    file_share.publish("1AbC-dEf_123", b"payload bytes")

    result = intake.download_from_google_drive("1AbC-dEf_123")

    assert result == "downloaded"
    assert pathlib.Path("downloaded").read_bytes() == b"payload bytes"
    assert file_share.requests == ["/uc?export=download&id=1AbC-dEf_123"]
    captured = capsys.readouterr()
    assert captured.out == ""  # nothing of its own
    assert f"{file_share.endpoint}?export=download&id=1AbC-dEf_123" in captured.err  # not quiet


def test_returns_the_very_out_path_object(file_share):
    file_share.publish("abc", b"x")
    pathlib.Path("sub").mkdir()
    target = "/".join(["sub", "file.bin"])

    assert intake.download_from_google_drive("abc", target) is target
    assert pathlib.Path(target).read_bytes() == b"x"


@pytest.mark.parametrize("file_id, query_id", [
    pytest.param(12345, "12345", id="number-as-decimal-text"),
    pytest.param(None, "None", id="none-as-text"),
    pytest.param("a&export=other", "a%26export%3Dother", id="cannot-add-query-keys"),
    pytest.param("../../x?y#z", "..%2F..%2Fx%3Fy%23z", id="cannot-change-path"),
])
def test_identifier_text_goes_into_the_query_escaped(file_share, file_id, query_id):
    file_share.publish(str(file_id), b"content")

    assert intake.download_from_google_drive(file_id, "out.bin") == "out.bin"

    assert file_share.requests == [f"/uc?export=download&id={query_id}"]
    assert file_share.requested_ids() == [str(file_id)]
    assert pathlib.Path("out.bin").read_bytes() == b"content"


def test_download_errors_propagate_and_save_nothing(file_share, workdir):
    with pytest.raises(requests.HTTPError, match="404"):
        intake.download_from_google_drive("not-shared")
    assert list(workdir.iterdir()) == []


def test_endpoint_is_read_at_each_call(file_share, monkeypatch):
    file_share.publish("abc", b"x")
    monkeypatch.setattr(intake, "DOWNLOAD_ENDPOINT", file_share.endpoint.replace("/uc", "/elsewhere"))
    with pytest.raises(requests.HTTPError):
        intake.download_from_google_drive("abc")
    assert file_share.requests == ["/elsewhere?export=download&id=abc"]


@pytest.mark.parametrize("call, message", [
    pytest.param(lambda: intake.download_from_google_drive(),
                 r"takes at least 1 positional argument \(0 given\)", id="no-identifier"),
    pytest.param(lambda: intake.download_from_google_drive("a", "b", "c"),
                 "positional", id="too-many"),
    pytest.param(lambda: intake.download_from_google_drive("a", output="b"),
                 "unexpected keyword argument 'output'", id="unknown-keyword"),
])
def test_binding_errors_come_before_any_request(file_share, call, message):
    with pytest.raises(TypeError, match=message):
        call()
    assert file_share.requests == []


# ----------------------------------------------------------------- interrupted transfers

def test_an_interrupted_transfer_says_so_and_leaves_nothing(file_share, workdir):
    # The service announces 64 KiB and drops the connection after 5000 bytes.
    file_share.publish("cut", b"x" * 65536, cut_after=5000)
    # Not this attempt's: partial files in the naming of gdown before 7 and of gdown 7.
    others = ["downloadedAbCdEfGh.gdown.part", "downloadedAbCdEfGh.part"]
    for name in others:
        (workdir / name).write_bytes(b"someone else's")

    for _ in range(2):  # every attempt cleans up after itself
        with pytest.raises(Exception) as caught:
            intake.download_from_google_drive("cut")
        message = str(caught.value)
        assert message.startswith("The transfer was interrupted")
        assert ".part" not in message and "resume" not in message
        assert sorted(p.name for p in workdir.iterdir()) == others
    assert type(caught.value).__name__ == "DownloadError"
    assert caught.value.__cause__ is not None  # the transport's own error stays chained


def test_an_interrupted_transfer_into_a_folder_cleans_that_folder(file_share, workdir):
    file_share.publish("cut", b"y" * 10000, cut_after=10)
    (workdir / "sub").mkdir()
    with pytest.raises(Exception, match="^The transfer was interrupted"):
        intake.download_from_google_drive("cut", "sub/data.bin")
    assert list((workdir / "sub").iterdir()) == [] and sorted(p.name for p in workdir.iterdir()) == ["sub"]


def test_an_interrupted_transfer_to_a_long_name_leaves_nothing(file_share, workdir):
    # gdown 7 names the partial file of a name this long after a hash of it.
    file_share.publish("cut", b"z" * 10000, cut_after=10)
    with pytest.raises(DownloadError, match="^The transfer was interrupted"):
        intake.download_from_google_drive("cut", "표" * 80 + ".h5ad")
    assert list(workdir.iterdir()) == []


def test_a_failure_that_is_no_interruption_propagates_unchanged(file_share, workdir):
    with pytest.raises(requests.HTTPError, match="404"):
        intake.download_from_google_drive("not-shared")
    file_share.publish("whole", b"complete", cut_after=None)
    assert intake.download_from_google_drive("whole") == "downloaded"
    assert sorted(p.name for p in workdir.iterdir()) == ["downloaded"]
