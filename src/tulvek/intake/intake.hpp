// tulvek.intake: download of datasets by shared-file identifier, unpacking of gz, zip
// and tar.gz archives in the working folder, and loading of named sample and
// processed datasets.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace tulvek::intake {

namespace py = pybind11;

void init_imports(py::module_& m);
void init_dataset_tables(py::module_& m);
void init_download(py::module_& m);
void init_decompress(py::module_& m);
void init_loaders(py::module_& m);

// Every download of the loaders lands under this name in the working folder.
inline constexpr const char* kDownloaded = "downloaded";

// The file operations, shared by their public bindings and the loaders.
// Returns `out_path`; every failure propagates, after the partial file the attempt
// left is removed. An interrupted transfer raises gdown's DownloadError whose message
// begins with kInterrupted.
py::object download_file(py::handle file_id, py::handle out_path);
inline constexpr const char* kInterrupted = "The transfer was interrupted";
// Whether `error` is that DownloadError.
bool transfer_interrupted(py::handle error);
// Each returns the unpacked name, or None on failure (see the public docstrings).
py::object unpack_gz(py::handle file_in, py::handle file_out, bool remove_gz);
py::object unpack_zip_and_move(py::handle file_in, py::handle extract_dir, bool remove_zip);
py::object unpack_tar_gz(py::handle file_in, bool remove_org);

// Archive member checks (archive_members.cpp).
// Whether `path`, links resolved, is `folder` or lies below it.
bool path_within(py::handle path, py::handle folder);
// The stored name split at "/" without its empty, "." and ".." components.
py::str relative_member_name(py::handle name);
// An output that is the archive itself (under any name or link) would replace the
// archive and then be deleted as the archive: true, after a line saying so, when
// `output` is the file `archive`; the caller then writes nothing.
bool refuse_own_name(py::handle archive, py::handle output);
// A file moved to `output` would go into the folder of that name and leave the
// unpacked name naming the folder: true, after a line saying so, when `output` is a
// folder (or a link to one); the caller then writes nothing.
bool refuse_folder_in_the_way(py::handle output);
// Extracts every member of the open ZipFile `archive`, read from `file_in`, into
// `folder`. Checks them all first: one that would resolve outside the folder raises
// ValueError, and one that would replace the archive is refused by refuse_own_name
// (false is returned). Nothing is written then.
bool extract_zip_members(const py::object& archive, py::handle file_in, py::handle folder);
// Runs `body` with a new, empty folder of the call's own to extract into: `folder`
// itself when it does not exist (made here, with any missing parents), else a new
// folder beside it (`folder` is then left as it is, whatever it is). What was made is
// removed when `body` ends, however it ends, and nothing else is (scratch.cpp).
void with_scratch_folder(py::handle folder, const std::function<void(const py::object&)>& body);
// The `filter` for TarFile.extractall: refuses members that would leave the folder,
// symbolic links and device files.
py::object tar_member_filter();

}  // namespace tulvek::intake
