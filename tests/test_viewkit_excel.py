"""Excel export and import: the in-memory workbook of the table display, the
per-group DEG workbook file and the loader. Workbooks are reopened with openpyxl."""

from __future__ import annotations

import io
import zipfile

import numpy as np
import openpyxl
import pandas as pd
import pytest

from tulvek.viewkit import load_excel, save_to_excel, save_to_excel_buffer

EMPTY_INFO = "No tables to export (empty after filtering)."
FORMULA_LIKE = ["=SUM(A1:A3)", "+1+2", "-log(p-val)", "@cmd", "=", "-"]


def deg_table(pvals, genes=None):
    genes = genes or [f"G{i}" for i in range(len(pvals))]
    return pd.DataFrame(
        {"log2_FC": np.arange(len(pvals)) * -0.5 + 0.25, "pval": pvals, "pval_adj": np.minimum(np.array(pvals) * 2, 1)},
        index=pd.Index(genes, name="gene"))


def workbook(source):
    if isinstance(source, io.BytesIO):
        assert source.tell() == 0
        source = io.BytesIO(source.getvalue())
    return openpyxl.load_workbook(source)


def cells(sheet):
    return [[cell.value for cell in row] for row in sheet.iter_rows()]


def has_formula(source):
    """Whether any sheet of the .xlsx holds a formula element."""
    data = source.getvalue() if isinstance(source, io.BytesIO) else open(source, "rb").read()
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        return any(b"<f>" in archive.read(name) or b"<f " in archive.read(name)
                   for name in archive.namelist() if name.startswith("xl/worksheets/"))


# ----------------------------------------------------------------- in-memory workbook

@pytest.mark.parametrize(
    "tables",
    [
        pytest.param(None, id="none"),
        pytest.param({}, id="empty"),
        pytest.param({"a": None, "b": pd.DataFrame(), "c": pd.DataFrame(columns=["x"])}, id="nothing-accepted"),
    ],
)
def test_nothing_to_write_gives_the_summary_sheet(tables):
    book = workbook(save_to_excel_buffer(tables))
    assert book.sheetnames == ["Summary"]
    assert cells(book["Summary"]) == [["info"], [EMPTY_INFO]]


def test_tables_in_order_with_row_labels_and_read_back():
    first = deg_table([0.01, 0.5, 0.9])
    second = pd.DataFrame({"count": [3, 4], "share": [0.25, 0.75]}, index=["Tumor", "Normal"])
    buffer = save_to_excel_buffer({"first": first, "skip": None, "second": second}, pv_cutoff=0.05)
    book = workbook(buffer)
    assert book.sheetnames == ["first", "second"]
    assert cells(book["second"]) == [[None, "count", "share"], ["Tumor", 3, 0.25], ["Normal", 4, 0.75]]
    assert book["first"]["A1"].value == "gene" and book["first"].max_row == 4  # pv_cutoff does not filter

    loaded = load_excel(io.BytesIO(buffer.getvalue()))
    assert list(loaded) == ["first", "second"]
    pd.testing.assert_frame_equal(loaded["first"], first)
    pd.testing.assert_frame_equal(loaded["second"], second)


@pytest.mark.parametrize(
    "keys, names",
    [
        pytest.param([3, ("a", 1)], ["3", "('a', 1)"], id="text-form-of-keys"),
        pytest.param(["x" * 40], ["x" * 15 + "…" + "x" * 15], id="long-key-keeps-both-ends"),
        pytest.param(["x" * 31], ["x" * 31], id="31-kept-whole"),
        pytest.param(["a/b", "x:y*?", "[1]", "back\\slash", "tab\there"],
                     ["a_b", "x_y__", "_1_", "back_slash", "tab_here"], id="forbidden-characters"),
        pytest.param(["'quoted'", "it's"], ["_quoted_", "it's"], id="apostrophes-at-the-ends"),
        pytest.param([""], ["Sheet"], id="empty-name"),
        pytest.param(["y" * 31 + "1", "y" * 31 + "2", "y" * 31 + "3"],
                     ["y" * 15 + "…" + "y" * 14 + n for n in "123"], id="same-first-31"),
        pytest.param(["A" * 20 + "1" + "B" * 20 + "-Normal_vs_rest",
                      "A" * 20 + "2" + "B" * 20 + "-Normal_vs_rest"],
                     ["A" * 15 + "…-Normal_vs_rest", "A" * 11 + "…-Normal_vs_rest (2)"],
                     id="same-ends-numbered-before-the-end"),
        pytest.param(["'" + "q" * 40], ["_" + "q" * 14 + "…" + "q" * 15], id="long-with-apostrophe"),
        pytest.param(["a/b", "a_b"], ["a_b (2)", "a_b"], id="valid-name-keeps-its-name"),
        pytest.param(["Tumor", "tumor", "TUMOR"], ["Tumor", "tumor (2)", "TUMOR (3)"], id="case-insensitive"),
        pytest.param(["세포 비율", "CD8+ T/NK cells"], ["세포 비율", "CD8+ T_NK cells"], id="korean-kept"),
    ],
)
def test_sheet_names_are_valid_and_unique(keys, names):
    tables = {key: pd.DataFrame({"which": [i]}) for i, key in enumerate(keys)}
    book = workbook(save_to_excel_buffer(tables))
    assert book.sheetnames == names
    # No table overwrote another: each sheet holds its own table.
    assert [book[name]["B2"].value for name in names] == list(range(len(keys)))


LONG_CELL_TYPES = ["CD8+ CD45RA+ Naive Cytotoxic", "Tissue-resident memory CD8+ T cells"]
# Condition names may hold a "-" of their own.
COMPARISON_SETS = [["Normal_vs_rest", "Tumor_vs_rest"], ["Non-tumor_vs_rest", "Tumor_vs_rest"],
                   ["Pre-treatment_vs_rest", "Post-treatment_vs_rest"]]


def comparison_table(celltype, comparison, n=3):
    return pd.DataFrame({"log2_FC": np.linspace(-1.5, 1.25, n), "nz_pct_score": np.linspace(0.1, 0.9, n),
                         "pval_adj": np.linspace(0.001, 0.05, n)},
                        index=pd.Index([f"{celltype} {comparison} G{i}" for i in range(n)], name="gene"))


@pytest.mark.parametrize("comparisons", COMPARISON_SETS, ids=lambda c: c[0].split("_")[0])
@pytest.mark.parametrize("celltype", LONG_CELL_TYPES)
def test_long_keys_keep_their_comparison(celltype, comparisons, tmp_path):
    # Keys as the table display builds them: the table key, "-", the comparison.
    tables = {f"{celltype}-{comparison}": comparison_table(celltype, comparison)
              for comparison in comparisons}
    assert all(len(key) > 31 for key in tables)
    buffer = save_to_excel_buffer(tables)
    target = tmp_path / "deg.xlsx"
    save_to_excel({key: table.rename(columns={"pval_adj": "pval"}) for key, table in tables.items()},
                  target, pv_cutoff=1)
    # The whole comparison, after as much of the cell type as fits.
    expected = [f"{celltype[:29 - len(comparison)].rstrip()}…-{comparison}" for comparison in comparisons]
    for names in (workbook(buffer).sheetnames, openpyxl.load_workbook(target).sheetnames):
        assert names == expected and all(len(name) <= 31 for name in names)
    loaded = load_excel(io.BytesIO(buffer.getvalue()))
    for (name, table), original in zip(loaded.items(), tables.values()):
        pd.testing.assert_frame_equal(table, original)


def column_widths(sheet):
    return {letter: sheet.column_dimensions[letter].width for letter in "ABCDEFGH"[:sheet.max_column]}


def test_column_widths_fit_headers_and_values():
    celltype = "Tissue-resident memory CD8+ T cells"
    table = pd.DataFrame({"nz_pct_score": [0.123456789012, 0.5], "n": [3, 12],
                          "celltype": [celltype, "B"], "note": ["x" * 200, "short"],
                          "세포 유형": ["세포", "세포"]},
                         index=pd.Index(["G1", "GENE_WITH_A_LONG_NAME"], name="gene"))
    buffer = save_to_excel_buffer({"t": table, "empty_info": None})
    sheet = workbook(buffer)["t"]
    widths = column_widths(sheet)
    # Every header and value fits (with a small margin); a long text stops at a limit.
    assert widths["A"] >= len("GENE_WITH_A_LONG_NAME") + 1
    assert widths["B"] >= len("nz_pct_score") + 1 and widths["B"] >= len("0.123456789") + 1
    assert widths["D"] >= len(celltype) + 1
    assert 40 <= widths["E"] <= 80
    assert widths["F"] >= 2 * len("세포 유형") - 1  # wide letters take two places
    assert widths["C"] < widths["B"]  # a short column stays narrow
    # The contents are unchanged.
    assert cells(sheet)[0] == ["gene", "nz_pct_score", "n", "celltype", "note", "세포 유형"]
    pd.testing.assert_frame_equal(load_excel(io.BytesIO(buffer.getvalue()))["t"], table)

    summary = workbook(save_to_excel_buffer({}))["Summary"]
    assert summary.column_dimensions["A"].width >= len(EMPTY_INFO) + 1


def test_formula_like_text_stays_text():
    table = pd.DataFrame({"-log(p-val)": FORMULA_LIKE, "n": range(6)},
                         index=pd.Index(["=A1", "+B", "-C", "@D", "E", "F"], name="=name"))
    buffer = save_to_excel_buffer({"t": table, "s": pd.Series(["=1+1", "x"], name="=col")})
    assert not has_formula(buffer)
    book = workbook(buffer)
    sheet = book["t"]
    assert [c.value for c in sheet[1]] == ["=name", "-log(p-val)", "n"]
    assert [c.value for c in sheet["B"][1:]] == FORMULA_LIKE
    assert all(c.data_type == "s" for c in [*sheet["A"], *sheet["B"]])
    assert book["s"]["B2"].value == "=1+1" and book["s"]["B2"].data_type == "s"
    loaded = load_excel(io.BytesIO(buffer.getvalue()))
    assert loaded["t"]["-log(p-val)"].tolist() == FORMULA_LIKE
    assert loaded["t"].index.tolist() == ["=A1", "+B", "-C", "@D", "E", "F"]


def test_multiindex_tables_stay_text_too():
    columns = pd.MultiIndex.from_tuples([("=up", "=a"), ("=up", "b")])
    index = pd.MultiIndex.from_tuples([("=x", 1), ("y", 2)], names=["=k", "n"])
    table = pd.DataFrame([["=1", 2], ["3", "=4"]], index=index, columns=columns)
    buffer = save_to_excel_buffer({"multi": table})
    assert not has_formula(buffer)
    values = {c.value for row in workbook(buffer)["multi"].iter_rows() for c in row}
    assert {"=up", "=a", "=x", "=k", "=1", "=4"} <= values


def test_numbers_only_table_is_written_unchanged():
    table = pd.DataFrame({"a": [-1.5, 2.0], "b": [True, False]})
    sheet = workbook(save_to_excel_buffer({"n": table}))["n"]
    assert cells(sheet) == [[None, "a", "b"], [0, -1.5, True], [1, 2.0, False]]


@pytest.mark.parametrize("bad", ["\x0b", "\x00", "\x1b", "\ud800"],
                         ids=["vertical-tab", "nul", "escape", "lone-surrogate"])
def test_text_xml_cannot_hold_is_written_with_a_replacement_character(bad):
    # openpyxl refuses such text, and with it the whole workbook.
    table = pd.DataFrame({f"p{bad}val": [f"a{bad}b", "ok"], "n": [1, 2],
                          "kind": pd.Categorical([f"x{bad}", "y"])},
                         index=pd.Index([f"g{bad}", "g2"], name=f"ge{bad}ne"))
    original = table.copy()
    series = pd.Series([f"s{bad}"], name=f"c{bad}")
    book = workbook(save_to_excel_buffer({"t": table, "s": series, "plain": deg_table([0.5])}))
    assert cells(book["t"]) == [["ge\ufffdne", "p\ufffdval", "n", "kind"],
                                ["g\ufffd", "a\ufffdb", 1, "x\ufffd"], ["g2", "ok", 2, "y"]]
    assert cells(book["s"]) == [[None, "c\ufffd"], [0, "s\ufffd"]]
    assert cells(book["plain"])[1] == ["G0", 0.25, 0.5, 1.0]
    pd.testing.assert_frame_equal(table, original)  # the caller's table is untouched


@pytest.mark.parametrize(
    "tables, error",
    [
        pytest.param([("a", pd.DataFrame({"x": [1]}))], AttributeError, id="no-items"),
        pytest.param({"nested": {"deeper": pd.DataFrame({"x": [1]})}}, AttributeError, id="no-to-excel"),
        pytest.param({"ok": pd.DataFrame({"x": [1]}), "bad": 5}, AttributeError, id="after-a-table"),
    ],
)
def test_export_errors_propagate_as_they_are(tables, error):
    with pytest.raises(error):
        save_to_excel_buffer(tables)


# ----------------------------------------------------------------- DEG workbook file

def test_file_export_filters_rows_and_round_trips(tmp_path):
    target = tmp_path / "deg.xlsx"
    tables = {
        "Tumor": deg_table([0.01, 0.1, 0.2, np.nan]),
        "Normal": deg_table([0.5, 0.9]),
        "B cell": deg_table([0.001], genes=["=HYPERLINK(\"x\")"]),
    }
    assert save_to_excel(tables, str(target), pv_cutoff=0.1) is None
    loaded = load_excel(target)
    assert list(loaded) == ["Tumor", "Normal", "B cell"]
    pd.testing.assert_frame_equal(loaded["Tumor"], tables["Tumor"].iloc[:2])  # equal kept, NaN out
    assert loaded["Normal"].empty and list(loaded["Normal"].columns) == ["log2_FC", "pval", "pval_adj"]
    assert loaded["B cell"].index.tolist() == ["=HYPERLINK(\"x\")"]
    assert not has_formula(target)

    plain = load_excel(target, index_col=None)
    assert list(plain["Tumor"].columns) == ["gene", "log2_FC", "pval", "pval_adj"]


def test_file_export_replaces_an_existing_file(tmp_path):
    target = tmp_path / "deg.xlsx"
    save_to_excel({"old": deg_table([0.01]), "older": deg_table([0.01])}, target)
    save_to_excel({"new": deg_table([0.01]), "a/b": deg_table([0.02]), 7: deg_table([0.03])}, target)
    assert openpyxl.load_workbook(target).sheetnames == ["new", "a_b", "7"]


def test_file_export_with_no_groups_touches_nothing(tmp_path):
    missing = tmp_path / "none.xlsx"
    save_to_excel({}, missing)
    assert not missing.exists()
    existing = tmp_path / "kept.xlsx"
    existing.write_bytes(b"keep me")
    save_to_excel({}, existing)
    with pytest.raises(AttributeError):
        save_to_excel(None, existing)
    assert existing.read_bytes() == b"keep me"


@pytest.mark.parametrize("failing_first", [True, False], ids=["failing-first", "failing-later"])
def test_file_export_error_leaves_an_earlier_file_as_it_was(tmp_path, failing_first):
    # The workbook is built whole before it replaces the file: a table without "pval"
    # used to leave a valid workbook truncated to an unreadable file.
    target = tmp_path / "keep.xlsx"
    save_to_excel({"kept": deg_table([0.01, 0.02])}, target)
    before = target.read_bytes()
    tables = {"good": deg_table([0.01]), "bad": pd.DataFrame({"p": [0.1]})}
    if failing_first:
        tables = dict(reversed(tables.items()))
    with pytest.raises(KeyError, match="pval"):
        save_to_excel(tables, target)
    assert target.read_bytes() == before
    assert list(load_excel(target)) == ["kept"]
    with pytest.raises(KeyError, match="pval"):
        save_to_excel(tables, tmp_path / "new.xlsx")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["keep.xlsx"]  # no file half made


def test_file_export_replaces_the_file_a_link_names_and_keeps_its_mode(tmp_path):
    real = tmp_path / "real.xlsx"
    save_to_excel({"old": deg_table([0.01])}, real)
    real.chmod(0o640)
    link = tmp_path / "link.xlsx"
    link.symlink_to(real)
    save_to_excel({"new": deg_table([0.01])}, link)
    assert link.is_symlink() and list(load_excel(real)) == ["new"]
    assert real.stat().st_mode & 0o777 == 0o640
    assert sorted(p.name for p in tmp_path.iterdir()) == ["link.xlsx", "real.xlsx"]


def test_loader_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        load_excel(tmp_path / "missing.xlsx")
    text = tmp_path / "text.xlsx"
    text.write_text("not a workbook")
    # pandas cannot tell the format of a file that is no workbook
    with pytest.raises(ValueError, match="Excel file format cannot be determined"):
        load_excel(text)
