"""Unpacking gzip files, zip archives and gzip-compressed tar archives in the
working folder: results, printed lines, what is removed and what stays, silent
failures, and archives whose members try to leave the extraction folder."""

from __future__ import annotations

import os
import pathlib
import shutil
import stat
import tarfile
import tempfile

import pytest

import tulvek.intake as intake
from support.archives import TarMember, gz, tar_gz, zip_archive

pytestmark = pytest.mark.usefixtures("workdir")


def write(name: str, content: bytes) -> pathlib.Path:
    path = pathlib.Path(name)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(content)
    return path


def tree(folder: pathlib.Path) -> dict[str, bytes | None]:
    """Every path below `folder` (relative, "/"-separated) with file contents; None
    for folders."""
    return {p.relative_to(folder).as_posix(): (None if p.is_dir() else p.read_bytes())
            for p in sorted(folder.rglob("*"))}


class RaisingPath(os.PathLike):
    """A path whose file-system form raises: a failure (or an interrupt) at the
    first file operation."""

    def __init__(self, error: BaseException):
        self.error = error

    def __fspath__(self):
        raise self.error


# ----------------------------------------------------------------- gzip

@pytest.mark.parametrize("flag, removed", [
    pytest.param(True, True, id="default-true"),
    pytest.param(False, False, id="false"),
    pytest.param(0, False, id="zero"),
    pytest.param("", False, id="empty-text"),
    pytest.param("no", True, id="any-text-is-true"),
])
def test_gz_copies_the_stream_and_removes_the_input_by_flag(workdir, capsys, flag, removed):
    content = os.urandom(3 * (1 << 20) + 17)  # several copy chunks
    write("in.gz", gz(content))
    file_out = "".join(["out", ".bin"])

    assert intake.decompress_gz("in.gz", file_out, remove_gz=flag) is file_out

    assert pathlib.Path("out.bin").read_bytes() == content
    assert pathlib.Path("in.gz").exists() is not removed
    assert capsys.readouterr().out == "File saved to: out.bin\n"


def test_gz_takes_path_objects_and_prints_them_as_text(workdir, capsys):
    write("in.gz", gz(b"abc"))
    file_out = pathlib.Path("nested") / "out.txt"
    file_out.parent.mkdir()

    assert intake.decompress_gz(pathlib.Path("in.gz"), file_out) is file_out

    assert file_out.read_bytes() == b"abc"
    assert capsys.readouterr().out == f"File saved to: {file_out}\n"


def test_gz_overwrites_an_existing_output(workdir):
    write("out.bin", b"old content that is longer")
    write("in.gz", gz(b"new"))
    assert intake.decompress_gz("in.gz", "out.bin") == "out.bin"
    assert pathlib.Path("out.bin").read_bytes() == b"new"


@pytest.mark.parametrize("earlier_output", [None, b"an earlier, good output"], ids=["no-output", "earlier-output"])
def test_gz_on_a_file_that_is_not_gzip_returns_none_silently(workdir, capsys, earlier_output):
    write("in.gz", b"this is plain text, not gzip")
    if earlier_output is not None:
        write("out.bin", earlier_output)

    assert intake.decompress_gz("in.gz", "out.bin") is None

    assert capsys.readouterr().out == ""
    assert pathlib.Path("in.gz").read_bytes() == b"this is plain text, not gzip"
    # The input is read before the output is opened: nothing is created or truncated.
    out = pathlib.Path("out.bin")
    assert (out.read_bytes() if out.exists() else None) == earlier_output


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("size", [100, 3 * (1 << 20)], ids=["buffered", "several-chunks"])
def test_gz_onto_a_full_disk_keeps_the_input(workdir, capsys, size):
    # The input used to be deleted before the output was closed, so a write that
    # failed on closing lost it while "File saved to" was printed.
    content = gz(os.urandom(size))
    write("in.gz", content)

    assert intake.decompress_gz("in.gz", "/dev/full") is None

    assert capsys.readouterr().out == ""
    assert pathlib.Path("in.gz").read_bytes() == content


def test_gz_broken_mid_stream_keeps_an_earlier_output_and_the_input(workdir, capsys):
    # The stream fails after its first chunk has been read: the earlier output must
    # not be left truncated or half-written.
    content = gz(os.urandom(3 * (1 << 20)))
    broken = content[: len(content) // 2]
    write("in.gz", broken)
    write("out.bin", b"an earlier, good output")

    assert intake.decompress_gz("in.gz", "out.bin") is None

    assert pathlib.Path("out.bin").read_bytes() == b"an earlier, good output"
    assert pathlib.Path("in.gz").read_bytes() == broken
    assert sorted(p.name for p in workdir.iterdir()) == ["in.gz", "out.bin"]  # no temporary left
    assert capsys.readouterr().out == ""


def test_gz_on_a_missing_input_creates_no_output(workdir, capsys):
    assert intake.decompress_gz("missing.gz", "out.bin") is None
    assert list(workdir.iterdir()) == []
    assert capsys.readouterr().out == ""


# ----------------------------------------------------------------- zip into a folder

def test_zip_defaults_extract_into_the_working_folder(workdir, capsys):
    write("a.zip", zip_archive({"top.txt": b"1", "d/": None, "d/inner.txt": b"2",
                                "e/deep/file.txt": b"3"}))

    assert intake.decompress_zip("a.zip") == "./"

    assert capsys.readouterr().out == "Files extracted to: ./\n"
    assert tree(workdir) == {"d": None, "d/inner.txt": b"2", "e": None, "e/deep": None,
                             "e/deep/file.txt": b"3", "top.txt": b"1"}  # archive removed


def test_zip_into_a_new_folder_overwrites_and_keeps_the_archive_on_request(workdir, capsys):
    write("a.zip", zip_archive({"x.txt": b"new"}))
    write("target/x.txt", b"old")
    extract_dir = pathlib.Path("target")

    assert intake.decompress_zip("a.zip", extract_dir, remove_zip=False) is extract_dir

    assert pathlib.Path("target/x.txt").read_bytes() == b"new"
    assert pathlib.Path("a.zip").exists()
    assert capsys.readouterr().out == "Files extracted to: target\n"


def test_zip_member_names_are_made_relative(tmp_path, workdir):
    write("a.zip", zip_archive({"../up.txt": b"1", "/abs/root.txt": b"2",
                                "a/../../b.txt": b"3", "./c/./d.txt": b"4"}))

    assert intake.decompress_zip("a.zip", "out") == "out"

    assert tree(workdir / "out") == {"a": None, "a/b.txt": b"3", "abs": None,
                                     "abs/root.txt": b"2", "c": None, "c/d.txt": b"4",
                                     "up.txt": b"1"}
    assert sorted(p.name for p in tmp_path.iterdir()) == ["work"]


def test_zip_refuses_a_member_that_a_link_in_the_folder_would_lead_outside(tmp_path, workdir,
                                                                          capsys):
    outside = tmp_path / "outside"
    outside.mkdir()
    pathlib.Path("out").mkdir()
    os.symlink(outside, "out/link")
    write("a.zip", zip_archive({"link/planted.txt": b"x"}))

    assert intake.decompress_zip("a.zip", "out") is None

    assert list(outside.iterdir()) == []
    assert pathlib.Path("a.zip").exists()
    assert capsys.readouterr().out == ""


def test_zip_on_a_damaged_archive_returns_none_silently(workdir, capsys):
    write("a.zip", zip_archive({"x.txt": b"abc"})[:30])
    assert intake.decompress_zip("a.zip", "out") is None
    assert capsys.readouterr().out == ""
    assert pathlib.Path("a.zip").exists()


def damaged_member(members: dict[str, bytes], damaged: str) -> bytes:
    """A zip archive whose member `damaged` does not match its checksum."""
    content = bytearray(zip_archive(members))
    start = content.find(members[damaged])
    content[start] ^= 0xFF
    return bytes(content)


def test_zip_failing_at_a_member_leaves_the_users_file_of_that_name_whole(workdir, capsys):
    # The member's file was opened for writing (so emptied) before the member was read;
    # a damaged member left the user's file of that name empty.
    write("a.zip", damaged_member({"first.txt": b"first", "second.txt": b"s" * 1000}, "second.txt"))
    write("second.txt", b"the user's own")

    assert intake.decompress_zip("a.zip", "./", remove_zip=False) is None

    assert capsys.readouterr().out == ""
    assert pathlib.Path("second.txt").read_bytes() == b"the user's own"
    assert sorted(p.name for p in workdir.iterdir()) == ["a.zip", "first.txt", "second.txt"]


_INTERRUPTED_WHILE_EXTRACTING = """
import os, signal
import tulvek.intake as intake

signal.signal(signal.SIGALRM, signal.default_int_handler)
signal.setitimer(signal.ITIMER_REAL, {delay})
try:
    intake.decompress_zip("a.zip", "./", False)
except KeyboardInterrupt:
    pass
signal.setitimer(signal.ITIMER_REAL, 0)
"""


@pytest.mark.slow
@pytest.mark.parametrize("delay", [0.05, 0.2])
def test_zip_interrupted_while_writing_a_member_leaves_the_users_file_or_the_member(workdir, delay):
    # An interrupt while a large member was written left the user's file of that name
    # cut short: neither theirs nor the member.
    from support.forked_python import run_forked

    member = bytes(range(256)) * (1 << 20)  # 256 MB, written for a good part of a second
    write("a.zip", zip_archive({"data.bin": member}))
    write("data.bin", b"the user's own")

    run_forked(_INTERRUPTED_WHILE_EXTRACTING.format(delay=delay))

    kept = pathlib.Path("data.bin").read_bytes()
    assert kept == b"the user's own" or kept == member
    assert sorted(p.name for p in workdir.iterdir()) == ["a.zip", "data.bin"]


# ----------------------------------------------------------------- zip down to its single file

def test_zip_and_move_brings_the_single_member_into_the_working_folder(workdir, capsys):
    write("x.h5ad", b"an older file of the same name")
    write("a.zip", zip_archive({"data/x.h5ad": b"content"}))

    result = intake.decompress_zip_and_move("a.zip")

    assert result == "x.h5ad" and type(result) is str
    assert tree(workdir) == {"x.h5ad": b"content"}  # archive and temp_extract gone
    assert capsys.readouterr().out == ""


def test_zip_and_move_keeps_the_archive_on_request_and_what_the_scratch_folder_held(workdir):
    # What an earlier call left in the scratch folder is not this call's to delete.
    write("temp_extract/old.txt", b"left over")
    write("a.zip", zip_archive({"x.h5ad": b"content"}))

    assert intake.decompress_zip_and_move("a.zip", remove_zip=False) == "x.h5ad"

    assert tree(workdir) == {"a.zip": pathlib.Path("a.zip").read_bytes(), "x.h5ad": b"content",
                             "temp_extract": None, "temp_extract/old.txt": b"left over"}


USERS_FOLDER = {"mine.txt": b"my notes", "x.h5ad": b"my own x", "data/x.h5ad": b"my own data/x"}


@pytest.mark.parametrize("member", ["x.h5ad", "data/x.h5ad"])
def test_zip_and_move_into_the_users_folder_leaves_its_content(workdir, capsys, member):
    # The named folder used to be removed whole, with everything the user kept in it;
    # the extraction also overwrote the user's file of the member's name.
    for name, content in USERS_FOLDER.items():
        write(f"results/{name}", content)
    write("one.zip", zip_archive({member: b"unpacked"}))

    assert intake.decompress_zip_and_move("one.zip", "results") == "x.h5ad"

    assert capsys.readouterr().out == ""
    assert pathlib.Path("x.h5ad").read_bytes() == b"unpacked"
    assert {name: content for name, content in tree(workdir / "results").items()
            if content is not None} == USERS_FOLDER
    assert sorted(p.name for p in workdir.iterdir()) == ["results", "x.h5ad"]
    assert sorted(p.name for p in (workdir / "results").iterdir()) == ["data", "mine.txt", "x.h5ad"]


def test_zip_and_move_with_several_members_leaves_the_users_files_as_they_were(workdir, capsys):
    for name, content in USERS_FOLDER.items():
        write(f"results/{name}", content)
    write("two.zip", zip_archive({"x.h5ad": b"first", "mine.txt": b"second"}))

    assert intake.decompress_zip_and_move("two.zip", "results") is None

    assert capsys.readouterr().out == "Zip 파일에 하나 이상의 파일이 포함되어 있습니다.\n"
    # The folder of the call's own that the members went into is gone with them.
    assert {name: content for name, content in tree(workdir / "results").items()
            if content is not None} == USERS_FOLDER
    assert sorted(p.name for p in (workdir / "results").iterdir()) == ["data", "mine.txt", "x.h5ad"]
    assert pathlib.Path("two.zip").exists()


REFUSED_FOLDER = ("Not unpacked: the output 'x.h5ad' is a folder in the working folder; the archive "
                  "is kept.\n")


@pytest.mark.parametrize("member", ["x.h5ad", "data/x.h5ad"])
@pytest.mark.parametrize("remove", [True, False], ids=["remove", "keep"])
@pytest.mark.parametrize("link", [False, True], ids=["folder", "link-to-a-folder"])
def test_zip_and_move_refuses_a_member_named_like_a_folder(tmp_path, workdir, capsys, member, remove,
                                                           link):
    # The file used to be moved into the folder as x.h5ad/x.h5ad, and the returned
    # "x.h5ad" then named the folder.
    folder = tmp_path / "elsewhere" if link else workdir / "x.h5ad"
    folder.mkdir()
    (folder / "notes.txt").write_bytes(b"the user's")
    if link:
        os.symlink(folder, "x.h5ad")
    content = zip_archive({member: b"content"})
    write("a.zip", content)

    assert intake.decompress_zip_and_move("a.zip", remove_zip=remove) is None

    assert capsys.readouterr().out == REFUSED_FOLDER
    assert tree(folder) == {"notes.txt": b"the user's"}
    assert sorted(p.name for p in workdir.iterdir()) == ["a.zip", "x.h5ad"]
    assert pathlib.Path("a.zip").read_bytes() == content


@pytest.mark.parametrize("members", [
    pytest.param({"a.txt": b"1", "b.txt": b"2"}, id="two-files"),
    pytest.param({"d/": None, "d/x.h5ad": b"1"}, id="folder-entry-and-its-file"),
    pytest.param({}, id="no-member"),
])
def test_zip_and_move_needs_exactly_one_member(workdir, capsys, members):
    content = zip_archive(members)
    write("a.zip", content)

    assert intake.decompress_zip_and_move("a.zip") is None

    assert capsys.readouterr().out == "Zip 파일에 하나 이상의 파일이 포함되어 있습니다.\n"
    # The archive stays; what was extracted goes with the scratch folder.
    assert tree(workdir) == {"a.zip": content}


def test_zip_and_move_reports_a_damaged_archive(workdir, capsys):
    write("a.zip", b"not a zip at all")

    assert intake.decompress_zip_and_move("a.zip") is None

    assert capsys.readouterr().out == "오류 발생: File is not a zip file\n"
    assert pathlib.Path("a.zip").exists()


@pytest.mark.parametrize("member", [
    pytest.param("d/", id="folder-entry"),
    pytest.param("a/..", id="parent-tail"),
    pytest.param("a/.", id="dot-tail"),
])
def test_zip_and_move_refuses_a_member_without_a_file_name(tmp_path, workdir, capsys, member):
    write("a.zip", zip_archive({member: None if member.endswith("/") else b"x"}))

    assert intake.decompress_zip_and_move("a.zip") is None

    out = capsys.readouterr().out
    assert out.startswith("오류 발생: ") and out.count("\n") == 1
    assert sorted(p.name for p in tmp_path.iterdir()) == ["work"]  # nothing moved up
    assert pathlib.Path("a.zip").exists()


@pytest.mark.parametrize("extract_dir", [
    pytest.param(".", id="working-folder"),
    pytest.param("./", id="working-folder-slash"),
    pytest.param("..", id="parent"),
])
def test_zip_and_move_never_uses_the_working_folder_as_scratch(workdir, capsys, extract_dir):
    write("keep.txt", b"user data")
    write("a.zip", zip_archive({"x.h5ad": b"content"}))

    assert intake.decompress_zip_and_move("a.zip", extract_dir) is None

    assert capsys.readouterr().out.startswith("오류 발생: extract_dir ")
    assert tree(workdir) == {"a.zip": pathlib.Path("a.zip").read_bytes(), "keep.txt": b"user data"}


# ----------------------------------------------------------------- tar.gz down to its entry

@pytest.mark.parametrize("members, name, result", [
    pytest.param([("x.h5ad", b"data")], "x.h5ad", b"data", id="top-level-file"),
    pytest.param([TarMember("d", kind=tarfile.DIRTYPE), ("d/x.h5ad", b"data")], "x.h5ad", b"data",
                 id="inside-one-folder"),
    pytest.param([TarMember(".", kind=tarfile.DIRTYPE), ("./x.h5ad", b"data")], "x.h5ad", b"data",
                 id="dot-prefixed-names"),
    pytest.param([("a/b/x.h5ad", b"data")], "b", {"x.h5ad": b"data"}, id="folder-one-level-down"),
])
def test_tar_gz_moves_the_single_entry_into_the_working_folder(workdir, capsys, members, name,
                                                               result):
    write("a.tar.gz", tar_gz(members))

    got = intake.decompress_tar_gz("a.tar.gz")

    assert got == name and type(got) is str
    assert capsys.readouterr().out == f"File saved to: {name}\n"
    if isinstance(result, bytes):
        assert tree(workdir) == {name: result}
    else:
        assert tree(workdir / name) == result
        assert sorted(p.name for p in workdir.iterdir()) == [name]


def test_tar_gz_keeps_the_archive_on_request_and_replaces_a_file_of_that_name(workdir):
    write("x.h5ad", b"old")
    write("a.tar.gz", tar_gz([("x.h5ad", b"new")]))

    assert intake.decompress_tar_gz("a.tar.gz", remove_org=False) == "x.h5ad"

    assert pathlib.Path("x.h5ad").read_bytes() == b"new"
    assert pathlib.Path("a.tar.gz").exists()
    assert not pathlib.Path("extract_tmp").exists()


def test_tar_gz_discards_further_entries_with_the_scratch_folder(workdir):
    write("a.tar.gz", tar_gz([("d/x.h5ad", b"data"), ("d/y.txt", b"other")]))

    name = intake.decompress_tar_gz("a.tar.gz")

    assert name in {"x.h5ad", "y.txt"}  # the platform's listing order decides
    assert sorted(p.name for p in workdir.iterdir()) == [name]


def test_tar_gz_fails_when_a_folder_of_that_name_exists(workdir, capsys):
    pathlib.Path("x.h5ad").mkdir()
    write("a.tar.gz", tar_gz([("x.h5ad", b"data")]))

    assert intake.decompress_tar_gz("a.tar.gz") is None

    assert capsys.readouterr().out == ""
    assert pathlib.Path("a.tar.gz").exists()
    assert list(pathlib.Path("x.h5ad").iterdir()) == []
    assert sorted(p.name for p in workdir.iterdir()) == ["a.tar.gz", "x.h5ad"]  # no scratch left


def test_tar_gz_strips_executable_bits(workdir):
    write("a.tar.gz", tar_gz([TarMember("run.sh", b"#!/bin/sh\n", mode=0o755)]))

    assert intake.decompress_tar_gz("a.tar.gz") == "run.sh"

    assert stat.S_IMODE(os.stat("run.sh").st_mode) & 0o111 == 0


@pytest.mark.parametrize("content", [
    pytest.param(lambda: tar_gz([("x.h5ad", b"data")], compress=False), id="plain-tar"),
    pytest.param(lambda: zip_archive({"x.h5ad": b"data"}), id="zip"),
    pytest.param(lambda: tar_gz([]), id="empty-archive"),
    pytest.param(lambda: b"garbage", id="not-an-archive"),
])
def test_tar_gz_returns_none_for_anything_but_a_gzip_tar(workdir, capsys, content):
    write("a.tar.gz", content())
    assert intake.decompress_tar_gz("a.tar.gz") is None
    assert capsys.readouterr().out == ""
    assert pathlib.Path("a.tar.gz").exists()


def test_tar_gz_on_a_missing_archive_returns_none(workdir):
    assert intake.decompress_tar_gz("missing.tar.gz") is None


def hostile_members(outside: pathlib.Path) -> dict[str, list[TarMember]]:
    return {
        "absolute-name": [TarMember(str(outside / "evil.txt"), b"x")],
        "dotdot-component": [TarMember("../outside/evil.txt", b"x")],
        "dotdot-inside-name": [TarMember("d/../../outside/evil.txt", b"x")],
        "dotdot-staying-inside": [TarMember("d/../x.h5ad", b"x")],
        "root-name": [TarMember("/x.h5ad", b"x")],
        "symlink-leading-out": [TarMember("link", kind=tarfile.SYMTYPE, linkname="../outside"),
                                TarMember("link/evil.txt", b"x")],
        "absolute-symlink": [TarMember("x.h5ad", kind=tarfile.SYMTYPE,
                                       linkname=str(outside / "evil.txt"))],
        "symlink-kept-inside": [TarMember("data.bin", b"x"),
                                TarMember("x.h5ad", kind=tarfile.SYMTYPE, linkname="data.bin")],
        "hardlink-leading-out": [TarMember("x.h5ad", kind=tarfile.LNKTYPE,
                                           linkname="../outside/secret.txt")],
        "device-file": [TarMember("dev", kind=tarfile.CHRTYPE)],
    }


@pytest.mark.parametrize("case", list(hostile_members(pathlib.Path("/x"))))
def test_tar_gz_refuses_members_that_leave_the_scratch_folder(tmp_path, workdir, capsys, case):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret.txt").write_bytes(b"secret")
    write("a.tar.gz", tar_gz(hostile_members(outside)[case]))

    assert intake.decompress_tar_gz("a.tar.gz") is None

    assert capsys.readouterr().out == ""
    assert tree(outside) == {"secret.txt": b"secret"}
    assert sorted(p.name for p in tmp_path.iterdir()) == ["outside", "work"]
    assert pathlib.Path("a.tar.gz").exists()
    # Nothing outside the scratch folder, which is gone with what was extracted into it.
    assert sorted(p.name for p in workdir.iterdir()) == ["a.tar.gz"]


# ----------------------------------------------------------------- failures and interrupts

def call_with(function, path):
    if function is intake.decompress_gz:
        return function(path, "out.bin")
    return function(path)


ALL_UNPACKERS = [
    pytest.param(intake.decompress_gz, id="gz"),
    pytest.param(intake.decompress_zip, id="zip"),
    pytest.param(intake.decompress_zip_and_move, id="zip-and-move"),
    pytest.param(intake.decompress_tar_gz, id="tar-gz"),
]


@pytest.mark.parametrize("function", ALL_UNPACKERS)
def test_interrupts_always_reach_the_user(function):
    with pytest.raises(KeyboardInterrupt):
        call_with(function, RaisingPath(KeyboardInterrupt()))


@pytest.mark.parametrize("function, printed", [
    pytest.param(intake.decompress_gz, "", id="gz"),
    pytest.param(intake.decompress_zip, "", id="zip"),
    pytest.param(intake.decompress_zip_and_move, "오류 발생: unreadable path\n", id="zip-and-move"),
    pytest.param(intake.decompress_tar_gz, "", id="tar-gz"),
])
def test_any_ordinary_error_gives_none(capsys, function, printed):
    assert call_with(function, RaisingPath(RuntimeError("unreadable path"))) is None
    assert capsys.readouterr().out == printed


@pytest.mark.parametrize("function", ALL_UNPACKERS)
def test_wrong_argument_count_is_a_type_error(function):
    with pytest.raises(TypeError, match="positional argument"):
        function()


# ----------------------------------------------------------------- output with the archive's own name

OWN_NAME = "Not unpacked: the output {!r} would replace the archive itself; the archive is kept.\n"


@pytest.mark.parametrize("remove", [True, False], ids=["remove", "keep"])
@pytest.mark.parametrize("archive, member_path, unpack", [
    pytest.param("a.tgz", "a.tgz", lambda remove: intake.decompress_tar_gz("a.tgz", remove),
                 id="tar-member"),
    pytest.param("a.tgz", "d/a.tgz", lambda remove: intake.decompress_tar_gz("./a.tgz", remove),
                 id="tar-member-in-a-folder"),
    pytest.param("a.zip", "a.zip",
                 lambda remove: intake.decompress_zip_and_move("a.zip", remove_zip=remove),
                 id="zip-member"),
    pytest.param("a.zip", "data/a.zip",
                 lambda remove: intake.decompress_zip_and_move("a.zip", remove_zip=remove),
                 id="zip-member-in-a-folder"),
])
def test_an_unpacked_file_with_the_archives_name_is_refused(workdir, capsys, archive,
                                                            member_path, unpack, remove):
    # The output used to replace the archive and then be deleted as the archive, with
    # the success line printed: the user was left with nothing.
    content = (tar_gz([(member_path, b"member data")]) if archive.endswith(".tgz")
               else zip_archive({member_path: b"member data"}))
    write(archive, content)

    assert unpack(remove) is None

    out = capsys.readouterr().out
    assert "File saved to" not in out
    assert f"{archive!r} would replace the archive itself" in out
    assert pathlib.Path(archive).read_bytes() == content  # the archive is kept, unchanged
    assert sorted(p.name for p in workdir.iterdir() if p.is_file()) == [archive]


@pytest.mark.parametrize("remove", [True, False], ids=["remove", "keep"])
@pytest.mark.parametrize("archive, members, extract_dir, output", [
    pytest.param("data.zip", {"first.txt": b"1", "data.zip": b"member"}, "./", "./data.zip",
                 id="member-of-the-archives-name"),
    pytest.param("data.zip", {"../data.zip": b"member", "last.txt": b"1"}, "./", "./data.zip",
                 id="parent-component-dropped"),
    pytest.param("data.zip", {"/data.zip": b"member"}, ".", "./data.zip", id="root-dropped"),
    pytest.param("d/data.zip", {"first.txt": b"1", "./data.zip": b"member"}, "d", "d/data.zip",
                 id="archive-in-the-target-folder"),
])
def test_zip_member_that_would_replace_the_archive_is_refused(workdir, capsys, archive, members,
                                                              extract_dir, output, remove):
    # The member used to overwrite the archive during extraction, and removing the
    # archive then deleted it: only "Files extracted to: ./" was said.
    content = zip_archive(members)
    write(archive, content)

    assert intake.decompress_zip(archive, extract_dir, remove) is None

    assert capsys.readouterr().out == OWN_NAME.format(output)
    assert pathlib.Path(archive).read_bytes() == content  # kept, unchanged
    assert [p.relative_to(workdir).as_posix() for p in workdir.rglob("*") if p.is_file()] == [archive]


@pytest.mark.parametrize("remove", [True, False], ids=["remove", "keep"])
@pytest.mark.parametrize("file_in, file_out", [
    pytest.param("a.gz", "a.gz", id="same-text"),
    pytest.param("a.gz", "./a.gz", id="same-file-other-text"),
    pytest.param("a.gz", "link.gz", id="link-to-the-archive"),
])
def test_gz_output_that_is_the_input_is_refused(workdir, capsys, file_in, file_out, remove):
    content = gz(b"payload")
    write("a.gz", content)
    os.symlink("a.gz", "link.gz")

    assert intake.decompress_gz(file_in, file_out, remove) is None

    assert capsys.readouterr().out == OWN_NAME.format(file_out)
    assert pathlib.Path("a.gz").read_bytes() == content
    assert pathlib.Path("link.gz").is_symlink()


# A file number is no file name: Python's open() would take True or 1 as the notebook's
# standard output and close it with the archive.
_STANDARD_STREAMS_SURVIVE = """
import os, sys
import tulvek.intake as intake
for unpack, args in [(intake.decompress_tar_gz, (True,)), (intake.decompress_tar_gz, (1, False)),
                     (intake.decompress_gz, (True, "out")), (intake.decompress_zip, (True,)),
                     (intake.decompress_zip_and_move, (True,))]:
    assert unpack(*args) is None, unpack.__name__
for fd in (0, 1, 2):
    os.fstat(fd)
print("streams open")
"""


def test_a_file_number_is_refused_and_the_standard_streams_stay_open(workdir):
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-c", _STANDARD_STREAMS_SURVIVE], capture_output=True,
                          text=True, timeout=120, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().endswith("streams open")


# ----------------------------------------------------------------- the user's scratch-named folders

# A user's own folders that happen to carry the names of the scratch folders.
USERS_SCRATCH_NAMES = {"extract_tmp": None, "extract_tmp/mine.txt": b"my tar notes",
                       "temp_extract": None, "temp_extract/mine.txt": b"my zip notes"}


def unpack_tar_gz():
    return intake.decompress_tar_gz("a.tgz")


def unpack_zip():
    return intake.decompress_zip_and_move("a.zip")


# Each path of the two unpackers: the archive, a folder of the user's that is in the
# way (or None), and what the working folder holds afterwards besides the user's
# scratch-named folders: the result, or (None) the archive, which only success removes.
SCRATCH_PATHS = [
    pytest.param(unpack_tar_gz, lambda: tar_gz([("d/x.h5ad", b"data")]), None,
                 {"x.h5ad": b"data"}, id="tar-success"),
    pytest.param(unpack_tar_gz, lambda: tar_gz([("a/b/x.h5ad", b"data")]), None,
                 {"b": None, "b/x.h5ad": b"data"}, id="tar-success-folder"),
    pytest.param(unpack_tar_gz, lambda: b"<html>quota exceeded</html>", None, None,
                 id="tar-bad-archive"),
    pytest.param(unpack_tar_gz, lambda: zip_archive({"x.h5ad": b"x"}), None, None,
                 id="tar-given-a-zip"),
    pytest.param(unpack_tar_gz, lambda: tar_gz([("x.h5ad", b"data")]), "x.h5ad", None,
                 id="tar-member-named-like-a-folder"),
    pytest.param(unpack_tar_gz, lambda: tar_gz([("d/a.tgz", b"data")]), None, None,
                 id="tar-member-named-like-the-archive"),
    pytest.param(unpack_tar_gz, lambda: tar_gz([("d/first.txt", b"1"), ("d/../../x", b"x")]),
                 None, None, id="tar-refused-member"),
    pytest.param(unpack_zip, lambda: zip_archive({"data/x.h5ad": b"data"}), None,
                 {"x.h5ad": b"data"}, id="zip-success"),
    pytest.param(unpack_zip, lambda: b"<html>quota exceeded</html>", None, None,
                 id="zip-bad-archive"),
    pytest.param(unpack_zip, lambda: zip_archive({"a.h5ad": b"1", "b.h5ad": b"2"}), None, None,
                 id="zip-two-files"),
    pytest.param(unpack_zip, lambda: zip_archive({"data/x.h5ad": b"data"}), "x.h5ad", None,
                 id="zip-member-named-like-a-folder"),
    pytest.param(unpack_zip, lambda: zip_archive({"data/a.zip": b"data"}), None, None,
                 id="zip-member-named-like-the-archive"),
    pytest.param(unpack_zip, lambda: zip_archive({"d/": None}), None, None,
                 id="zip-folder-entry-only"),
]


@pytest.mark.parametrize("unpack, content, in_the_way, result", SCRATCH_PATHS)
def test_the_users_folders_of_the_scratch_names_survive_every_path(workdir, unpack, content,
                                                                   in_the_way, result):
    # decompress_tar_gz used to remove an existing "extract_tmp" with the user's files
    # in it first, and both unpackers left their scratch folder with the extracted
    # members behind when they failed.
    for name, data in USERS_SCRATCH_NAMES.items():
        if data is not None:
            write(name, data)
    if in_the_way:
        write(f"{in_the_way}/keep.txt", b"the user's")
    archive = "a.tgz" if unpack is unpack_tar_gz else "a.zip"
    packed = content()
    write(archive, packed)

    got = unpack()

    expected = dict(USERS_SCRATCH_NAMES)
    if in_the_way:
        expected.update({in_the_way: None, f"{in_the_way}/keep.txt": b"the user's"})
    if result is None:
        assert got is None
        expected[archive] = packed
    else:
        assert got == next(iter(result))
        expected.update(result)
    assert tree(workdir) == expected



@pytest.fixture
def folder_elsewhere(tmp_path):
    """A folder of the user's on another file system than the working folder's (a
    tmpfs), holding a file; the test is skipped where the machine has none."""
    shm = pathlib.Path("/dev/shm")
    if not shm.is_dir() or os.stat(shm).st_dev == os.stat(tmp_path).st_dev:
        pytest.skip("no second file system on this machine")
    folder = pathlib.Path(tempfile.mkdtemp(prefix="tulvek-test-", dir=os.path.realpath(shm)))
    (folder / "mine.txt").write_bytes(b"my notes")
    yield folder
    shutil.rmtree(folder)


def what_is_at(path: str, folder=None):
    """What a path is, to the nanosecond of its last change, and the folder behind a link."""
    def stamp(seen):
        return seen.st_mode, seen.st_ino, seen.st_size, seen.st_mtime_ns, seen.st_ctime_ns
    return stamp(os.lstat(path)), (stamp(os.stat(folder)), tree(folder)) if folder else None


@pytest.mark.parametrize("taken_by", ["file", "dangling-link", "link-to-another-file-system"])
@pytest.mark.parametrize("unpack, scratch, archive, content", [
    pytest.param(unpack_tar_gz, "extract_tmp", "a.tgz", lambda: tar_gz([("d/x.h5ad", b"data")]), id="tar"),
    pytest.param(unpack_zip, "temp_extract", "a.zip", lambda: zip_archive({"d/x.h5ad": b"data"}), id="zip"),
])
def test_a_scratch_name_taken_by_the_user_neither_blocks_nor_is_touched(request, workdir, unpack, scratch,
                                                                       archive, content, taken_by):
    # A file or a dangling link of that name failed the unpacking ("Not a directory"),
    # and through a link to a folder elsewhere the members were extracted into the
    # user's folder, on its file system, so that the final move was a copy.
    folder = None
    if taken_by == "file":
        write(scratch, b"a file of mine")
    elif taken_by == "dangling-link":
        os.symlink("/nonexistent/target", scratch)
    else:
        folder = request.getfixturevalue("folder_elsewhere")
        os.symlink(folder, scratch)
    before = what_is_at(scratch, folder)
    write(archive, content())

    assert unpack() == "x.h5ad"

    assert pathlib.Path("x.h5ad").read_bytes() == b"data"
    assert sorted(p.name for p in workdir.iterdir()) == sorted([scratch, "x.h5ad"])
    assert what_is_at(scratch, folder) == before


# An interrupt at the very moment the entry is renamed into the working folder (raised
# by an audit hook, as a signal handler would raise it there), in a child process: a
# hook cannot be removed again.
_INTERRUPTED_AT_THE_MOVE = """
import os, sys
import tulvek.intake as intake

def interrupt_the_move(event, args):
    if event == "os.rename" and str(args[1]).endswith("x.h5ad"):
        raise KeyboardInterrupt

sys.addaudithook(interrupt_the_move)
try:
    intake.{call}
except KeyboardInterrupt:
    print("interrupted")
"""


@pytest.mark.slow
@pytest.mark.parametrize("archive, content, call", [
    pytest.param("a.tgz", lambda: tar_gz([("d/x.h5ad", b"new")]), "decompress_tar_gz('a.tgz')", id="tar"),
    pytest.param("a.zip", lambda: zip_archive({"d/x.h5ad": b"new"}), "decompress_zip_and_move('a.zip')",
                 id="zip"),
])
def test_an_interrupt_at_the_move_keeps_the_file_it_would_replace(workdir, archive, content, call):
    # decompress_tar_gz removed the old file first and then moved the new one in: an
    # interrupt between the two left neither.
    from support.forked_python import run_forked

    write("x.h5ad", b"the user's earlier file")
    packed = content()
    write(archive, packed)

    done = run_forked(_INTERRUPTED_AT_THE_MOVE.format(call=call))

    assert done.stdout.strip() == "interrupted"
    assert tree(workdir) == {"x.h5ad": b"the user's earlier file", archive: packed}
