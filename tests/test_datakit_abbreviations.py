"""Cell-type abbreviation tables."""

from __future__ import annotations

import pytest

import tulvek.datakit as dk


def test_unified_table_shape_and_order():
    table = dk.get_abbreviations_uni()
    keys = list(table)
    assert len(table) == 80
    assert keys[0] == "Epithelial cell" and keys[-1] == "Mammary epithelial cell"
    assert keys[12:15] == ["T cell", "Smooth muscle cell", "Fibroblast"]
    assert table["Aneuploid Intestinal Epithelial cell"] == "Ent.Epi (Aneup)"
    assert table["Gamma (PP) cell"] == "Gamma"


def test_level_tables_shape_and_order():
    levels = dk.get_abbreviations()
    assert list(levels) == ["celltype_major", "celltype_minor", "celltype_subset"]
    assert [len(t) for t in levels.values()] == [7, 15, 40]
    assert list(levels["celltype_major"]) == ["Epithelial cell", "T cell", "Smooth muscle cell",
                                              "Fibroblast", "Myeloid cell", "Endothelial cell", "B cell"]
    assert list(levels["celltype_subset"])[-1] == "Mammary epithelial cell"


def test_level_tables_agree_with_the_unified_table_but_for_two_labels():
    unified = dk.get_abbreviations_uni()
    differing = {(level, name)
                 for level, table in dk.get_abbreviations().items()
                 for name, short in table.items() if unified[name] != short}
    assert differing == {("celltype_subset", "Luminal epithelial cell"),
                         ("celltype_subset", "Mammary epithelial cell")}
    subset = dk.get_abbreviations()["celltype_subset"]
    assert (subset["Luminal epithelial cell"], unified["Luminal epithelial cell"]) == ("Epi lum", "Epi (Lum)")
    assert (subset["Mammary epithelial cell"], unified["Mammary epithelial cell"]) == ("Epi mam", "Epi (Mam)")
    assert dk.get_abbreviations()["celltype_minor"]["Aneuploid Epithelial cell"] == "Epi (Aneup)"
    only_unified = set(unified) - {n for t in dk.get_abbreviations().values() for n in t}
    assert len(only_unified) == 30


@pytest.mark.parametrize("name, present, short", [
    pytest.param("T cell", True, "T cell", id="identity-t"),
    pytest.param("LTI", True, "LTI", id="identity-lti"),
    pytest.param("B cell(Memory)", True, "Bmem", id="no-blank-before-parenthesis"),
    pytest.param("B cell (Memory)", False, None, id="blank-is-another-name"),
    pytest.param("Cilliated cell", True, "Cilli", id="spelled-as-written"),
    pytest.param("t cell", False, None, id="case-matters"),
])
def test_keys_match_exactly(name, present, short):
    table = dk.get_abbreviations_uni()
    assert (name in table) is present
    assert table.get(name) == short


def test_every_call_returns_fresh_tables():
    first, second = dk.get_abbreviations_uni(), dk.get_abbreviations_uni()
    assert first == second and first is not second
    del first["T cell"]
    assert "T cell" in dk.get_abbreviations_uni()
    levels = dk.get_abbreviations()
    levels["celltype_major"].clear()
    assert len(dk.get_abbreviations()["celltype_major"]) == 7
