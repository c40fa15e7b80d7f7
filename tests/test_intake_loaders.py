"""The dataset loaders end to end: look-up in the tables, download through the real
gdown from the local file-sharing stand-in, unpacking by file type and reading the
.h5ad; the printed hints, the None results and the errors that propagate."""

from __future__ import annotations

import pathlib
import tarfile

import anndata
import pytest
import requests

import tulvek.intake as intake
from support.archives import TarMember, gz, h5ad_bytes, tar_gz, zip_archive

SAMPLE_NAMES = ("Breast, BC, BRCA, Colitis-hs, Colitis-mm, Colon, CRC, Intestine, Lung, NSCLC, "
                "Melanoma, Pancreas, PDAC")
PROCESSED_NAMES = ("Lung, NSCLC, Colon, CRC, Breast, BC, BRCA, Pancreas, PDAC, Colitis-mm, "
                   "Colitis-hs, Colitis-mm-full, Brain, Liver(normal), Kidney(normal)")

DOWNLOAD_FAILED_SAMPLE = ["ERROR: The file_id you requested does not exist.",
                          f"You can try one of {SAMPLE_NAMES}. "]
DOWNLOAD_FAILED_PROCESSED = ["ERROR: The file_id you requested does not exist.",
                             f"You can try one of {PROCESSED_NAMES}. "]
WRONG_TYPE_SAMPLE = ["ERROR: The file_type might be a wrong one.",
                     "You can try with one of tar.gz or gz for file_type argument. ",
                     f"Or, You can try one of {SAMPLE_NAMES} for file_id_or_tissue_name. "]
WRONG_TYPE_PROCESSED = ["ERROR: The file_type might be a wrong one.",
                        "You can try with one of tar.gz, zip, or gz for file_type argument. "]
UNREADABLE_SAMPLE = ["ERROR: Cannot read the downloaded file.",
                     f"You can try one of {SAMPLE_NAMES} for file_id_or_tissue_name. "]
ZIP_NOTICE = "Zip 파일에 하나 이상의 파일이 포함되어 있습니다."

SAMPLE = intake.sample_data_fid_dict
SAMPLE_GZ = intake.sample_data_fid_dict_gz
PROCESSED = intake.processed_sample_data_fid_dict


def unpacking_failed(file_type: str) -> str:
    return f"ERROR: Cannot unpack the downloaded file as {file_type}."


def sample_id(name: str, file_type: str) -> str:
    """Named sample datasets are shared once per packing; "gz" has its own table."""
    return (SAMPLE_GZ if file_type == "gz" else SAMPLE)[name]


def packed(file_type: str, label: str) -> bytes:
    """An archive of the .h5ad tagged `label`, as the service would share it."""
    content = h5ad_bytes(label)
    if file_type == "zip":
        return zip_archive({f"data/{label}.h5ad": content})
    if file_type == "tar.gz":
        return tar_gz([TarMember(label, kind=tarfile.DIRTYPE), (f"{label}/{label}.h5ad", content)])
    return gz(content)


def unpacked_name(file_type: str, label: str, gz_name: str) -> str:
    return gz_name if file_type == "gz" else f"{label}.h5ad"


def printed(capsys) -> list[str]:
    return capsys.readouterr().out.splitlines()


def assert_loaded(adata, label: str) -> None:
    assert isinstance(adata, anndata.AnnData)
    assert adata.uns["dataset"] == label
    assert adata.n_obs == 40 and adata.obs_names[0] == "cell00000"


def assert_only(workdir: pathlib.Path, *names: str) -> None:
    """The working folder holds exactly these names (download and scratch gone)."""
    assert sorted(p.name for p in workdir.iterdir()) == sorted(names)


FILE_TYPES = [pytest.param(t, id=t) for t in ("zip", "tar.gz", "gz")]


# ----------------------------------------------------------------- sample datasets by name

@pytest.mark.parametrize("file_type", FILE_TYPES)
def test_load_h5ad_returns_the_unpacked_file_name(file_share, workdir, capsys, file_type):
    file_share.publish(sample_id("Lung", file_type), packed(file_type, "lung-sample"))

    name = intake.load_h5ad("Lung", file_type)

    expected = unpacked_name(file_type, "lung-sample", "Lung.h5ad")
    assert name == expected
    assert file_share.requested_ids() == [sample_id("Lung", file_type)]
    assert_only(workdir, expected)
    assert pathlib.Path(expected).read_bytes() == h5ad_bytes("lung-sample")
    assert printed(capsys) == ([] if file_type == "zip" else [f"File saved to: {expected}"])


def test_load_anndata_reads_the_file_twice_and_returns_the_second_reading(file_share, workdir,
                                                                         monkeypatch):
    file_share.publish(SAMPLE["Melanoma"], packed("zip", "melanoma"))
    readings = []
    real_read = anndata.read_h5ad

    def counting_read(path, *args, **kwargs):
        readings.append((path, real_read(path, *args, **kwargs)))
        return readings[-1][1]

    monkeypatch.setattr(anndata, "read_h5ad", counting_read)

    adata = intake.load_anndata("Melanoma")

    assert [path for path, _ in readings] == ["melanoma.h5ad", "melanoma.h5ad"]
    assert adata is readings[1][1]
    assert_loaded(adata, "melanoma")
    assert_only(workdir, "melanoma.h5ad")


@pytest.mark.parametrize("name", ["Breast", "BC", "BRCA"])
def test_synonyms_fetch_the_same_file(file_share, name):
    file_share.publish(SAMPLE_GZ["Breast"], packed("gz", "breast"))

    assert_loaded(intake.load_anndata(name, file_type="gz"), "breast")

    assert file_share.requested_ids() == [SAMPLE_GZ["Breast"]]
    assert pathlib.Path(f"{name}.h5ad").exists()


@pytest.mark.parametrize("call, names", [
    pytest.param(lambda: intake.load_h5ad("Heart"), SAMPLE_NAMES, id="load_h5ad-unknown"),
    pytest.param(lambda: intake.load_h5ad("breast"), SAMPLE_NAMES, id="load_h5ad-case"),
    pytest.param(lambda: intake.load_anndata("Brain"), SAMPLE_NAMES, id="load_anndata-processed-only"),
    pytest.param(lambda: intake.load_brenx_processed_anndata(), PROCESSED_NAMES,
                 id="processed-default-none"),
    pytest.param(lambda: intake.load_brenx_processed_anndata("Melanoma"), PROCESSED_NAMES,
                 id="processed-sample-only"),
])
def test_names_outside_the_table_print_the_names_and_download_nothing(file_share, workdir, capsys,
                                                                       call, names):
    assert call() is None
    assert printed(capsys) == [f"tissue must be one of {names}. "]
    assert file_share.requests == []
    assert_only(workdir)


def test_a_name_is_never_spliced_into_a_path_unchecked(file_share, workdir):
    class LooksLikeLung:
        def __eq__(self, other):
            return other == "Lung"

        __hash__ = None

        def __str__(self):
            return "../escaped"

    file_share.publish(SAMPLE_GZ["Lung"], packed("gz", "lung-sample"))

    assert intake.load_h5ad(LooksLikeLung(), "gz") == "Lung.h5ad"

    assert_only(workdir, "Lung.h5ad")
    assert sorted(p.name for p in workdir.parent.iterdir()) == ["work"]


# ----------------------------------------------------------------- file types matching nothing

@pytest.mark.parametrize("file_type", ["rar", "TAR.GZ", None])
@pytest.mark.parametrize("call, lines", [
    pytest.param(lambda t: intake.load_h5ad("Lung", t), [], id="load_h5ad"),
    pytest.param(lambda t: intake.load_anndata("Lung", t), [], id="load_anndata"),
    pytest.param(lambda t: intake.load_brenx_processed_anndata("Lung", t), [],
                 id="processed-by-name"),
    pytest.param(lambda t: intake.load_sample_data("shared-id", t), WRONG_TYPE_SAMPLE,
                 id="sample-by-identifier"),
    pytest.param(lambda t: intake.load_brenx_processed_sample_data("shared-id", t),
                 WRONG_TYPE_PROCESSED, id="processed-by-identifier"),
])
def test_unknown_file_types_leave_the_download_and_return_none(file_share, workdir, capsys, call,
                                                               lines, file_type):
    for file_id in (SAMPLE["Lung"], PROCESSED["Lung"], "shared-id"):
        file_share.publish(file_id, b"archive bytes")

    assert call(file_type) is None

    assert printed(capsys) == lines
    assert len(file_share.requests) == 1
    assert_only(workdir, "downloaded")
    assert pathlib.Path("downloaded").read_bytes() == b"archive bytes"


# ----------------------------------------------------------------- load_sample_data

def test_sample_data_by_name_loads_through_load_anndata(file_share, workdir):
    file_share.publish(SAMPLE_GZ["Intestine"], packed("gz", "colon-sample"))

    adata = intake.load_sample_data("Intestine", "gz")

    assert_loaded(adata, "colon-sample")
    assert_only(workdir, "Intestine.h5ad")


@pytest.mark.parametrize("file_type", FILE_TYPES)
def test_sample_data_by_identifier(file_share, workdir, file_type):
    file_share.publish("1SharedByAColleague", packed(file_type, "shared"))

    adata = intake.load_sample_data("1SharedByAColleague", file_type=file_type)

    assert_loaded(adata, "shared")
    assert file_share.requested_ids() == ["1SharedByAColleague"]
    assert_only(workdir, unpacked_name(file_type, "shared", "downloaded.h5ad"))


def test_sample_data_with_an_unknown_identifier(file_share, workdir, capsys):
    assert intake.load_sample_data("no-such-file") is None
    assert printed(capsys) == DOWNLOAD_FAILED_SAMPLE
    assert_only(workdir)


def test_sample_data_whose_zip_holds_two_files(file_share, workdir, capsys):
    file_share.publish("two", zip_archive({"a.h5ad": h5ad_bytes("a"), "b.h5ad": h5ad_bytes("b")}))

    assert intake.load_sample_data("two", "zip") is None

    assert printed(capsys) == [ZIP_NOTICE, *WRONG_TYPE_SAMPLE]
    assert_only(workdir)  # the download and the scratch folder are gone


def test_sample_data_whose_archive_does_not_unpack(file_share, workdir, capsys):
    file_share.publish("zipped", packed("zip", "x"))

    assert intake.load_sample_data("zipped", "tar.gz") is None

    assert printed(capsys) == WRONG_TYPE_SAMPLE
    assert_only(workdir)


def test_sample_data_that_is_not_a_data_matrix(file_share, workdir, capsys):
    file_share.publish("text", gz(b"just some text"))

    assert intake.load_sample_data("text", "gz") is None

    assert printed(capsys) == ["File saved to: downloaded.h5ad", *UNREADABLE_SAMPLE]
    assert_only(workdir, "downloaded.h5ad")


# ----------------------------------------------------------------- errors of the name paths

@pytest.mark.parametrize("call", [
    pytest.param(lambda: intake.load_h5ad("Colitis-hs"), id="load_h5ad"),
    pytest.param(lambda: intake.load_anndata("Colitis-hs"), id="load_anndata"),
    pytest.param(lambda: intake.load_sample_data("Colitis-hs"), id="load_sample_data"),
])
def test_sample_name_paths_let_download_errors_through(file_share, call):
    with pytest.raises(requests.HTTPError, match="404"):
        call()
    assert file_share.requested_ids() == [SAMPLE["Colitis-hs"]]


@pytest.mark.parametrize("call", [
    pytest.param(lambda t: intake.load_h5ad("Pancreas", t), id="load_h5ad"),
    pytest.param(lambda t: intake.load_sample_data("PDAC", t), id="load_sample_data-by-name"),
])
def test_sample_name_paths_let_reader_errors_through(file_share, call):
    file_share.publish(SAMPLE_GZ["Pancreas"], gz(b"just some text"))
    with pytest.raises(OSError):
        call("gz")


@pytest.mark.parametrize("content, file_type, notice", [
    # What the issue saw: the zip-packed file fetched for "gz".
    pytest.param(lambda: packed("zip", "lung"), "gz", [], id="gz-not-gzip"),
    pytest.param(lambda: packed("zip", "lung"), "tar.gz", [], id="tar-gz-not-tar"),
    pytest.param(lambda: zip_archive({"a": b"1", "b": b"2"}), "zip", [ZIP_NOTICE],
                 id="zip-with-two-files"),
])
@pytest.mark.parametrize("call, table, extra", [
    pytest.param(lambda t: intake.load_h5ad("Lung", t), "sample", [], id="load_h5ad"),
    pytest.param(lambda t: intake.load_anndata("Lung", t), "sample", [], id="load_anndata"),
    pytest.param(lambda t: intake.load_sample_data("NSCLC", t), "sample", [],
                 id="load_sample_data-by-name"),
    pytest.param(lambda t: intake.load_brenx_processed_anndata("Lung", t), "processed", [],
                 id="processed-by-name"),
])
def test_a_failed_unpacking_of_a_name_says_so_and_removes_what_it_made(
        file_share, workdir, capsys, call, table, extra, content, file_type, notice):
    # It used to hand None to the reader (TypeError) and leave an empty Lung.h5ad and
    # the download behind.
    file_id = sample_id("Lung", file_type) if table == "sample" else PROCESSED["Lung"]
    file_share.publish(file_id, content())

    assert call(file_type) is None

    assert printed(capsys) == [*notice, unpacking_failed(file_type)]
    assert file_share.requested_ids() == [file_id]
    assert_only(workdir)


def test_a_failed_gz_unpacking_keeps_an_earlier_dataset_file(file_share, workdir, capsys):
    earlier = h5ad_bytes("loaded yesterday")
    pathlib.Path("Lung.h5ad").write_bytes(earlier)
    file_share.publish(SAMPLE_GZ["Lung"], b"<html>quota exceeded</html>")

    assert intake.load_anndata("Lung", "gz") is None

    assert printed(capsys) == [unpacking_failed("gz")]
    assert_only(workdir, "Lung.h5ad")
    assert pathlib.Path("Lung.h5ad").read_bytes() == earlier


# ----------------------------------------------------------------- processed datasets

@pytest.mark.parametrize("file_type", FILE_TYPES)
@pytest.mark.parametrize("call", [
    pytest.param(intake.load_brenx_processed_anndata, id="processed_anndata"),
    pytest.param(intake.load_brenx_processed_sample_data, id="processed_sample_data"),
])
def test_processed_by_name(file_share, workdir, call, file_type):
    file_share.publish(PROCESSED["Liver(normal)"], packed(file_type, "liver"))

    adata = call("Liver(normal)", file_type)

    assert_loaded(adata, "liver")
    assert file_share.requested_ids() == [PROCESSED["Liver(normal)"]]
    assert_only(workdir, unpacked_name(file_type, "liver", "Liver(normal).h5ad"))


def test_processed_default_file_type_is_tar_gz(file_share):
    file_share.publish(PROCESSED["Brain"], packed("tar.gz", "brain"))
    assert_loaded(intake.load_brenx_processed_sample_data("Brain"), "brain")


def test_processed_by_name_fails_quietly_when_the_download_fails(file_share, capsys):
    assert intake.load_brenx_processed_anndata("Kidney(normal)", "tar.gz") is None

    assert printed(capsys) == []
    assert file_share.requested_ids() == [PROCESSED["Kidney(normal)"]]


def test_processed_by_name_lets_reader_errors_through(file_share):
    file_share.publish(PROCESSED["Colon"], gz(b"just some text"))
    with pytest.raises(OSError):
        intake.load_brenx_processed_sample_data("CRC", "gz")


@pytest.mark.parametrize("file_type", FILE_TYPES)
def test_processed_by_identifier(file_share, workdir, file_type):
    file_share.publish("1ProcessedElsewhere", packed(file_type, "elsewhere"))

    assert_loaded(intake.load_brenx_processed_sample_data("1ProcessedElsewhere", file_type),
                  "elsewhere")
    assert_only(workdir, unpacked_name(file_type, "elsewhere", "downloaded.h5ad"))


@pytest.mark.parametrize("args, requested", [
    pytest.param((), "None", id="no-arguments"),
    pytest.param(("Intestine",), "Intestine", id="sample-only-name-is-an-identifier"),
])
def test_processed_with_an_unknown_identifier(file_share, workdir, capsys, args, requested):
    assert intake.load_brenx_processed_sample_data(*args) is None
    assert printed(capsys) == DOWNLOAD_FAILED_PROCESSED
    assert file_share.requested_ids() == [requested]
    assert_only(workdir)


@pytest.mark.parametrize("content, file_type, notice", [
    pytest.param(lambda: zip_archive({"a": b"1", "b": b"2"}), "zip", [ZIP_NOTICE],
                 id="zip-with-two-files"),
    pytest.param(lambda: packed("zip", "x"), "tar.gz", [], id="unpacking-gives-none"),
    pytest.param(lambda: packed("zip", "x"), "gz", [], id="gz-not-gzip"),
])
def test_processed_by_identifier_reports_a_failed_unpacking(file_share, workdir, capsys, content,
                                                           file_type, notice):
    # It used to hand None to the reader, which failed with a TypeError.
    file_share.publish("shared", content())

    assert intake.load_brenx_processed_sample_data("shared", file_type) is None

    assert printed(capsys) == [*notice, *WRONG_TYPE_PROCESSED]
    assert_only(workdir)


# ----------------------------------------------------------------- guarded downloads

@pytest.fixture
def failing_download(workdir, monkeypatch):
    """gdown's download raising the given exception (no network involved)."""
    import gdown

    def install(error: BaseException):
        def download(*args, **kwargs):
            raise error

        monkeypatch.setattr(gdown, "download", download)

    return install


@pytest.mark.parametrize("call, outcome", [
    pytest.param(lambda: intake.load_sample_data("shared-id"), DOWNLOAD_FAILED_SAMPLE,
                 id="sample-by-identifier"),
    pytest.param(lambda: intake.load_brenx_processed_sample_data("shared-id"),
                 DOWNLOAD_FAILED_PROCESSED, id="processed-by-identifier"),
    pytest.param(lambda: intake.load_brenx_processed_anndata("Lung"), [], id="processed-by-name"),
    pytest.param(lambda: intake.load_h5ad("Lung"), RuntimeError, id="load_h5ad"),
    pytest.param(lambda: intake.load_anndata("Lung"), RuntimeError, id="load_anndata"),
])
def test_download_failures_of_any_kind(failing_download, capsys, call, outcome):
    failing_download(RuntimeError("service unavailable"))
    if outcome is RuntimeError:
        with pytest.raises(RuntimeError, match="service unavailable"):
            call()
    else:
        assert call() is None
        assert printed(capsys) == outcome


@pytest.mark.parametrize("call", [
    pytest.param(lambda: intake.load_sample_data("shared-id"), id="sample-by-identifier"),
    pytest.param(lambda: intake.load_brenx_processed_sample_data("shared-id"),
                 id="processed-by-identifier"),
    pytest.param(lambda: intake.load_brenx_processed_anndata("Lung"), id="processed-by-name"),
])
def test_an_interrupt_is_never_swallowed(failing_download, capsys, call):
    failing_download(KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        call()
    assert printed(capsys) == []


# ----------------------------------------------------------------- interrupted transfers

INTERRUPTED = "ERROR: The transfer was interrupted; nothing was saved. Please try again."


@pytest.mark.parametrize("call, file_id, outcome", [
    pytest.param(lambda: intake.load_sample_data("cut-id"), "cut-id", [INTERRUPTED],
                 id="sample-by-identifier"),
    pytest.param(lambda: intake.load_brenx_processed_sample_data("cut-id"), "cut-id",
                 [INTERRUPTED], id="processed-by-identifier"),
    pytest.param(lambda: intake.load_brenx_processed_anndata("Lung"), PROCESSED["Lung"],
                 [INTERRUPTED], id="processed-by-name"),
    pytest.param(lambda: intake.load_sample_data("Lung"), SAMPLE["Lung"], "raises",
                 id="sample-by-name"),
])
def test_an_interrupted_download_is_reported_as_such(file_share, workdir, capsys, call, file_id,
                                                     outcome):
    file_share.publish(file_id, packed("tar.gz", "cut"), cut_after=100)
    if outcome == "raises":
        with pytest.raises(Exception, match="^The transfer was interrupted"):
            call()
        assert printed(capsys) == []
    else:
        assert call() is None
        assert printed(capsys) == outcome  # not "does not exist"
    assert_only(workdir)  # no partial file left


# ----------------------------------------------------------------- the user's scratch-named folders

USERS_SCRATCH_NAMES = {"extract_tmp": None, "extract_tmp/mine.txt": b"my tar notes",
                       "temp_extract": None, "temp_extract/mine.txt": b"my zip notes"}


def folder_tree(folder: pathlib.Path) -> dict[str, bytes | None]:
    return {p.relative_to(folder).as_posix(): (None if p.is_dir() else p.read_bytes())
            for p in sorted(folder.rglob("*"))}


def sample_by_identifier(file_type):
    return intake.load_sample_data("shared", file_type)


def processed_by_identifier(file_type):
    return intake.load_brenx_processed_sample_data("shared", file_type)


def processed_by_name(file_type):
    return intake.load_brenx_processed_anndata("Lung", file_type)


LOADERS = [pytest.param(sample_by_identifier, id="sample-by-identifier"),
           pytest.param(processed_by_identifier, id="processed-by-identifier"),
           pytest.param(processed_by_name, id="processed-by-name")]


# The page a file-sharing service sends in place of a file it will not serve.
HTML_PAGE = b"<!DOCTYPE html><html><body>Google Drive - Virus scan warning</body></html>"

# What the service sends, the file type asked for, a folder of the user's that is in
# the way (or None), and whether the load succeeds.
SERVED = [
    pytest.param(lambda: packed("zip", "x"), "zip", None, True, id="zip-success"),
    pytest.param(lambda: zip_archive({"x.h5ad": h5ad_bytes("x")})[:40], "zip", None, False,
                 id="bad-zip"),
    pytest.param(lambda: HTML_PAGE, "zip", None, False, id="html-as-zip"),
    pytest.param(lambda: zip_archive({"a.h5ad": b"1", "b.h5ad": b"2"}), "zip", None, False,
                 id="zip-two-files"),
    pytest.param(lambda: packed("zip", "x"), "zip", "x.h5ad", False,
                 id="zip-member-named-like-a-folder"),
    pytest.param(lambda: zip_archive({"data/downloaded": b"1"}), "zip", None, False,
                 id="zip-member-named-like-the-archive"),
    pytest.param(lambda: packed("tar.gz", "x"), "tar.gz", None, True, id="tar-success"),
    pytest.param(lambda: packed("tar.gz", "x")[:2000], "tar.gz", None, False, id="bad-tar"),
    pytest.param(lambda: HTML_PAGE, "tar.gz", None, False, id="html-as-tar"),
    pytest.param(lambda: packed("tar.gz", "x"), "tar.gz", "x.h5ad", False,
                 id="tar-member-named-like-a-folder"),
    pytest.param(lambda: tar_gz([("d/downloaded", b"1")]), "tar.gz", None, False,
                 id="tar-member-named-like-the-archive"),
    pytest.param(lambda: tar_gz([("d/x.h5ad", b"1"), ("d/../../x", b"x")]), "tar.gz", None, False,
                 id="tar-refused-member"),
]


@pytest.mark.parametrize("content, file_type, in_the_way, loads", SERVED)
@pytest.mark.parametrize("load", LOADERS)
def test_the_users_folders_of_the_scratch_names_survive_every_load(file_share, workdir, load,
                                                                   content, file_type, in_the_way,
                                                                   loads):
    # A failed unpacking used to remove "temp_extract" and "extract_tmp" whoever made
    # them, with the user's files in them; a tar.gz load removed "extract_tmp" first.
    for name, data in USERS_SCRATCH_NAMES.items():
        if data is not None:
            pathlib.Path(name).parent.mkdir(exist_ok=True)
            pathlib.Path(name).write_bytes(data)
    if in_the_way:
        pathlib.Path(in_the_way).mkdir()
        (pathlib.Path(in_the_way) / "keep.txt").write_bytes(b"the user's")
    file_share.publish("shared", content())
    file_share.publish(PROCESSED["Lung"], content())

    adata = load(file_type)

    expected = dict(USERS_SCRATCH_NAMES)
    if in_the_way:
        expected.update({in_the_way: None, f"{in_the_way}/keep.txt": b"the user's"})
    if loads:
        assert_loaded(adata, "x")
        expected["x.h5ad"] = h5ad_bytes("x")
    else:
        assert adata is None
    assert folder_tree(workdir) == expected
