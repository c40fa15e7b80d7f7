// Loaders of the named sample and processed datasets: look the name up, download
// the archive to "downloaded", unpack it by file type and read the .h5ad. Each
// loader reports a different set of problems; the rest propagate.
#include <optional>

#include "common.hpp"
#include "intake.hpp"

namespace tulvek::intake {

namespace cm = tulvek::common;

namespace {

// These constants are attribute names on the tulvek.intake module, not the tables themselves. A
// name without a matching attribute shows up only when a loader runs, as a Python AttributeError
// from table().
constexpr const char* kSampleTable = "sample_data_fid_dict";
// Consulted only for file type "gz", and it need not hold every sample name: sample_file_id falls
// back to the main table for one it lacks.
constexpr const char* kSampleGzTable = "sample_data_fid_dict_gz";
constexpr const char* kProcessedTable = "processed_sample_data_fid_dict";

// The tables are read at each call, from the module.
py::dict table(const char* name) { return py::module_::import("tulvek.intake").attr(name); }

// Joining a dict walks its keys in insertion order, so a table with keys "a" and "b" gives "a, b".
// The keys must be strings, or join raises TypeError.
py::str listed(const py::dict& names) { return py::str(", ").attr("join")(names); }

// The pattern goes through Python's str.format with a single value, so it holds one "{}"; a
// literal brace in it would have to be doubled.
void print_with_names(const char* pattern, const py::dict& names) {
    cm::print(py::str(pattern).format(listed(names)));
}

// The table's own key equal to `value`. Paths and addresses are built from the key,
// never from the caller's object.
std::optional<py::str> table_name(const py::dict& names, py::handle value) {
    // A linear scan with Python equality instead of a dict lookup: an unhashable value such as a
    // list simply matches nothing, where hashing it would raise TypeError. Case counts, so "Lung"
    // does not match a key "lung".
    for (auto entry : names) {
        // The borrow does no conversion, it only relabels the key as a str, so the tables must
        // have str keys. It also takes a reference of its own, which keeps the name valid after
        // the dict is released.
        if (entry.first.equal(value)) return py::reinterpret_borrow<py::str>(entry.first);
    }
    return std::nullopt;
}

// The table's name for `value`; prints the table's names when there is none.
std::optional<py::str> name_or_hint(const py::dict& names, py::handle value) {
    // An empty optional tells the caller that the hint is already printed, so the loaders return
    // None at once without a message of their own.
    std::optional<py::str> name = table_name(names, value);
    if (!name) print_with_names("tissue must be one of {}. ", names);
    return name;
}

py::object read_h5ad(py::handle file) { return cm::import_attr("anndata", "read_h5ad")(file); }

// The fixed target name is the link to unpack_download, which opens the same relative name. The
// working folder therefore must not change between the two calls.
py::object fetch(py::handle file_id) { return download_file(file_id, py::str(kDownloaded)); }

// An interrupted transfer is said as such (the identifier may well exist).
void report_interrupted(const py::object& error) {
    // Any other error passes through here without a line. The caller decides what to do with it:
    // fetch_identifier prints its own text, load_processed_anndata_of stays silent.
    if (transfer_interrupted(error))
        cm::print("ERROR: The transfer was interrupted; nothing was saved. Please try again.");
}

// Downloads a caller's identifier; on any failure prints the two download lines
// with the table's names (or that the transfer was interrupted) and returns false.
bool fetch_identifier(py::handle file_id, const py::dict& names) {
    // run_guarded tells only success from failure, so the handler records the kind of failure
    // here. Without the flag, a dropped connection would also be reported as an identifier that
    // does not exist.
    bool interrupted = false;
    if (cm::run_guarded([&] { fetch(file_id); },
                        [&](const py::object& error) {
                            report_interrupted(error);
                            interrupted = transfer_interrupted(error);
                        })) {
        return true;
    }
    // The user has already been told about the interruption, and a list of other names would not
    // help with it.
    if (interrupted) return false;
    cm::print("ERROR: The file_id you requested does not exist.");
    print_with_names("You can try one of {}. ", names);
    return false;
}

// lexists also counts a link whose target is missing. os.remove deletes the link itself, so such a
// leftover is cleared too, where a plain existence test would pass over it.
bool exists(py::handle path) { return cm::truthy(cm::import_attr("os.path", "lexists")(path)); }

// What a failed unpacking leaves of this call's: the download, which is no use. The
// unpackers remove their own scratch folders and a gz output's temporary file; a
// folder that merely has a scratch folder's name is the user's and stays.
void remove_download() {
    // This runs inside a catch block and after unpackers that were asked to delete the archive
    // themselves. A download that is already gone is therefore normal, and a problem during
    // cleanup must not take the place of the unpacking error.
    cm::cleanup_noexcept([] {
        if (exists(py::str(kDownloaded))) cm::import_attr("os", "remove")(kDownloaded);
    });
}

// Unpacks "downloaded" by file type: the unpacked name, or None after the download was
// removed; no value when the type is none of "tar.gz", "gz" and
// "zip" (the download then stays).
std::optional<py::object> unpack_download(py::handle file_type, const py::str& gz_output) {
    // The result has three states that callers must keep apart: no value for an unknown type, a
    // value holding None for a failed unpacking, and a value holding the name. Test the optional
    // before calling is_none() on it.
    const py::str archive(kDownloaded);
    const bool gz = file_type.equal(py::str("gz"));
    // The type is checked before anything is touched, which is why the download survives an
    // unknown one. A file type that is not a string, such as None, equals none of the three and
    // ends here as well.
    if (!gz && !file_type.equal(py::str("tar.gz")) && !file_type.equal(py::str("zip"))) return std::nullopt;
    py::object unpacked;
    try {
        // Only this branch uses gz_output, as the other two take the name from the archive. The
        // final true in each call asks the unpacker to remove the archive.
        if (gz) unpacked = unpack_gz(archive, gz_output, true);
        else if (file_type.equal(py::str("tar.gz"))) unpacked = unpack_tar_gz(archive, true);
        else unpacked = unpack_zip_and_move(archive, py::str("temp_extract"), true);
    } catch (...) {
        // An unpacker can fail by throwing or by returning None. This covers the first way and the
        // check after the try block the second, so the download is dropped in both.
        remove_download();
        throw;
    }
    if (unpacked.is_none()) remove_download();
    return unpacked;
}

// Reached only for one of the three known types, since an unknown type gives no value and its
// callers return or skip the report.
void report_unpacking_failed(py::handle file_type) {
    cm::print(py::str("ERROR: Cannot unpack the downloaded file as {}.").format(file_type));
}

// A named sample dataset is shared once per packing: "gz" has its own table.
py::object sample_file_id(const py::dict& names, const py::str& name, py::handle file_type) {
    // With "gz" and a name found in both tables, the identifier from the gz table wins. The name
    // comes from table_name on the same dict, so the final lookup finds it.
    if (file_type.equal(py::str("gz"))) {
        py::dict gz_names = table(kSampleGzTable);
        if (gz_names.contains(name)) return gz_names[name];
    }
    return names[name];
}

py::str h5ad_name(const py::str& dataset) { return py::str("{}.h5ad").format(dataset); }

// A caller's identifier never names a file: its gz output is "downloaded.h5ad".
std::optional<py::object> unpack_identifier_download(py::handle file_type) {
    // The result is "downloaded.h5ad", which differs from the archive's own name "downloaded", so
    // the output does not collide with its input.
    return unpack_download(file_type, h5ad_name(py::str(kDownloaded)));
}

// Nothing here is guarded, so errors from the download, the unpacker and the reader all reach the
// caller. None stands for the handled cases: an unknown name, an unknown type or an unpacker that
// returned None.
py::object load_h5ad_file(py::handle tissue, py::handle file_type) {
    py::dict names = table(kSampleTable);
    std::optional<py::str> name = name_or_hint(names, tissue);
    if (!name) return py::none();
    fetch(sample_file_id(names, *name, file_type));
    std::optional<py::object> unpacked = unpack_download(file_type, h5ad_name(*name));
    if (!unpacked) return py::none();
    if (unpacked->is_none()) {
        report_unpacking_failed(file_type);
        return py::none();
    }
    // Read once here so that a broken file fails the call that produced it.
    read_h5ad(*unpacked);
    return *unpacked;
}

py::object load_anndata_of(py::handle tissue, py::handle file_type) {
    // load_h5ad_file has already read the file once as a check and dropped the result, so this
    // path reads it twice.
    py::object file = load_h5ad_file(tissue, file_type);
    if (file.is_none()) return py::none();
    return read_h5ad(file);
}

py::object load_processed_anndata_of(py::handle tissue, py::handle file_type) {
    py::dict names = table(kProcessedTable);
    std::optional<py::str> name = name_or_hint(names, tissue);
    if (!name) return py::none();
    py::object file_id = names[*name];
    py::object unpacked = py::none();
    // Separates two cases that both leave `unpacked` as None: an unpacker that returned None,
    // which is reported below, and an unknown file type, which stays silent.
    bool unpacking_failed = false;
    // Download and unpacking errors end inside this guard, unlike in load_h5ad_file, and only an
    // interrupted transfer prints a line. If the body throws, both variables keep their initial
    // values and the function returns None.
    cm::run_guarded(
        [&] {
            fetch(file_id);
            std::optional<py::object> result = unpack_download(file_type, h5ad_name(*name));
            if (result) unpacked = *result;
            unpacking_failed = result && result->is_none();
        },
        report_interrupted);
    if (unpacking_failed) report_unpacking_failed(file_type);
    if (unpacked.is_none()) return py::none();
    // Kept outside the guard on purpose of the contract: a file that unpacked but cannot be read
    // raises to the caller instead of turning into None.
    return read_h5ad(unpacked);
}

py::object load_h5ad(const cm::Args& a) { return load_h5ad_file(a["tissue"], a["file_type"]); }

py::object load_anndata(const cm::Args& a) {
    return load_anndata_of(a["tissue"], a["file_type"]);
}

py::object load_sample_data(const cm::Args& a) {
    const py::object& wanted = a["file_id_or_tissue_name"];
    const py::object& file_type = a["file_type"];
    py::dict names = table(kSampleTable);
    // Table names take precedence over identifiers. The original object is passed on, and the
    // loader looks it up again to get the table's own key.
    if (table_name(names, wanted)) return load_anndata_of(wanted, file_type);

    if (!fetch_identifier(wanted, names)) return py::none();
    std::optional<py::object> unpacked = unpack_identifier_download(file_type);
    // An unknown type and a failed unpacking share these hints, though the download stays on disk
    // only after the first. The order of the tests matters, as an empty optional must not be
    // dereferenced.
    if (!unpacked || unpacked->is_none()) {
        cm::print("ERROR: The file_type might be a wrong one.");
        cm::print("You can try with one of tar.gz or gz for file_type argument. ");
        print_with_names("Or, You can try one of {} for file_id_or_tissue_name. ", names);
        return py::none();
    }
    py::object data = py::none();
    // Unlike for a named dataset, a read error here becomes a printed hint and None, because an
    // arbitrary shared file may not be an .h5ad at all.
    if (!cm::run_guarded([&] { data = read_h5ad(*unpacked); }, [](const py::object&) {})) {
        cm::print("ERROR: Cannot read the downloaded file.");
        print_with_names("You can try one of {} for file_id_or_tissue_name. ", names);
        return py::none();
    }
    return data;
}

py::object load_brenx_processed_anndata(const cm::Args& a) {
    return load_processed_anndata_of(a["tissue"], a["file_type"]);
}

// Follows the same steps as load_sample_data with the processed table, but lists no names after a
// failed unpacking and lets a read error propagate.
py::object load_brenx_processed_sample_data(const cm::Args& a) {
    const py::object& wanted = a["file_id_or_tissue_name"];
    const py::object& file_type = a["file_type"];
    py::dict names = table(kProcessedTable);
    if (table_name(names, wanted)) return load_processed_anndata_of(wanted, file_type);

    if (!fetch_identifier(wanted, names)) return py::none();
    std::optional<py::object> unpacked = unpack_identifier_download(file_type);
    if (!unpacked || unpacked->is_none()) {
        cm::print("ERROR: The file_type might be a wrong one.");
        cm::print("You can try with one of tar.gz, zip, or gz for file_type argument. ");
        return py::none();
    }
    return read_h5ad(*unpacked);
}

}  // namespace

// The argument names registered here are the keys the wrappers read from cm::Args, so a rename has
// to be made in both places.
void init_loaders(py::module_& m) {
    cm::def(m, "load_h5ad", {cm::arg("tissue"), cm::arg("file_type", py::str("zip"))}, load_h5ad,
            "Download and unpack a sample dataset; return its local .h5ad file name.\n\n"
            "Parameters\n----------\n"
            "tissue : str\n"
            "    A name of ``sample_data_fid_dict`` (exact, case-sensitive).\n"
            "file_type : {\"zip\", \"tar.gz\", \"gz\"}, default \"zip\"\n"
            "    How the shared file is packed. For \"gz\" the file listed in\n"
            "    ``sample_data_fid_dict_gz`` is fetched and saved as ``<tissue>.h5ad``;\n"
            "    otherwise it keeps its name from the archive.\n\n"
            "Returns\n-------\n"
            "str or None\n"
            "    The unpacked file's name in the working folder (it has been read once\n"
            "    to check it). None after the hint \"tissue must be one of ...\" for an\n"
            "    unknown name; after \"ERROR: Cannot unpack the downloaded file as ...\"\n"
            "    when unpacking fails (the download and what was partly unpacked are\n"
            "    removed); or, silently, for an unknown file type (the download is left\n"
            "    as \"downloaded\").\n\n"
            "Raises\n------\n"
            "Exception\n"
            "    Download errors and errors reading the unpacked file propagate.\n");

    cm::def(m, "load_anndata", {cm::arg("tissue"), cm::arg("file_type", py::str("zip"))},
            load_anndata,
            "Download, unpack and read a sample dataset.\n\n"
            "Parameters\n----------\n"
            "tissue : str\n"
            "    A name of ``sample_data_fid_dict``.\n"
            "file_type : {\"zip\", \"tar.gz\", \"gz\"}, default \"zip\"\n\n"
            "Returns\n-------\n"
            "anndata.AnnData or None\n"
            "    None wherever :func:`load_h5ad` returns None.\n");

    cm::def(m, "load_sample_data",
            {cm::arg("file_id_or_tissue_name"), cm::arg("file_type", py::str("zip"))},
            load_sample_data,
            "Load a sample dataset by name, or any shared file by its identifier.\n\n"
            "Parameters\n----------\n"
            "file_id_or_tissue_name : str\n"
            "    A name of ``sample_data_fid_dict`` (loaded as :func:`load_anndata` does)\n"
            "    or, failing that, a shared-file identifier.\n"
            "file_type : {\"zip\", \"tar.gz\", \"gz\"}, default \"zip\"\n"
            "    For \"gz\" an identifier's file is saved as ``downloaded.h5ad``.\n\n"
            "Returns\n-------\n"
            "anndata.AnnData or None\n"
            "    For an identifier, None after printed hints when the download fails,\n"
            "    the file type is wrong or unpacking fails (what was downloaded and partly\n"
            "    unpacked is removed), or the file cannot be read.\n");

    // The default None equals no string key, so a call without arguments prints the list of names
    // and downloads nothing.
    cm::def(m, "load_brenx_processed_anndata",
            {cm::arg("tissue", py::none()), cm::arg("file_type", py::str("tar.gz"))},
            load_brenx_processed_anndata,
            "Download, unpack and read a processed dataset.\n\n"
            "Parameters\n----------\n"
            "tissue : str, optional\n"
            "    A name of ``processed_sample_data_fid_dict``; anything else prints the\n"
            "    hint \"tissue must be one of ...\" and returns None.\n"
            "file_type : {\"tar.gz\", \"gz\", \"zip\"}, default \"tar.gz\"\n"
            "    For \"gz\" the file is saved as ``<tissue>.h5ad``.\n\n"
            "Returns\n-------\n"
            "anndata.AnnData or None\n"
            "    None, without a message, when the download fails or the file type is\n"
            "    unknown; after \"ERROR: Cannot unpack the downloaded file as ...\" when\n"
            "    unpacking fails (what was downloaded and partly unpacked is removed). An\n"
            "    error reading the unpacked file propagates.\n");

    // Here the default None is not in the table either, but it then goes on to fetch_identifier
    // and is tried as an identifier in its text form.
    cm::def(m, "load_brenx_processed_sample_data",
            {cm::arg("file_id_or_tissue_name", py::none()), cm::arg("file_type", py::str("tar.gz"))},
            load_brenx_processed_sample_data,
            "Load a processed dataset by name, or any shared file by its identifier.\n\n"
            "Parameters\n----------\n"
            "file_id_or_tissue_name : str, optional\n"
            "    A name of ``processed_sample_data_fid_dict`` (loaded as\n"
            "    :func:`load_brenx_processed_anndata` does) or, failing that, a\n"
            "    shared-file identifier.\n"
            "file_type : {\"tar.gz\", \"gz\", \"zip\"}, default \"tar.gz\"\n"
            "    For \"gz\" an identifier's file is saved as ``downloaded.h5ad``.\n\n"
            "Returns\n-------\n"
            "anndata.AnnData or None\n"
            "    For an identifier, None after printed hints when the download fails,\n"
            "    the file type is unknown or unpacking fails (what was downloaded and\n"
            "    partly unpacked is removed); an error reading the unpacked file\n"
            "    propagates.\n");
}

}  // namespace tulvek::intake
