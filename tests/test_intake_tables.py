"""The dataset tables and what loading tulvek.intake does (and does not do)."""

from __future__ import annotations

import re

import pytest

import tulvek.intake as intake
from support.subprocess_python import run_python

SAMPLE_GROUPS = [["Breast", "BC", "BRCA"], ["Colitis-hs"], ["Colitis-mm"],
                 ["Colon", "CRC", "Intestine"], ["Lung", "NSCLC"], ["Melanoma"],
                 ["Pancreas", "PDAC"]]
PROCESSED_GROUPS = [["Lung", "NSCLC"], ["Colon", "CRC"], ["Breast", "BC", "BRCA"],
                    ["Pancreas", "PDAC"], ["Colitis-mm"], ["Colitis-hs"], ["Colitis-mm-full"],
                    ["Brain"], ["Liver(normal)"], ["Kidney(normal)"]]


def groups(table: dict[str, str]) -> list[list[str]]:
    """Names in table order, grouped by shared identifier (synonyms are adjacent)."""
    result: list[list[str]] = []
    previous = None
    for name, file_id in table.items():
        if file_id != previous:
            result.append([])
            previous = file_id
        result[-1].append(name)
    return result


@pytest.mark.parametrize("table, expected", [
    pytest.param(intake.sample_data_fid_dict, SAMPLE_GROUPS, id="sample"),
    pytest.param(intake.processed_sample_data_fid_dict, PROCESSED_GROUPS, id="processed"),
    pytest.param(intake.sample_data_fid_dict_gz, SAMPLE_GROUPS, id="sample-gz"),
])
def test_names_order_and_synonyms(table, expected):
    assert type(table) is dict
    assert groups(table) == expected
    # Each group has its own identifier (no identifier reappears further on).
    assert len(set(table.values())) == len(expected)


def test_identifiers_are_distinct_shared_file_ids():
    tables = (intake.sample_data_fid_dict, intake.processed_sample_data_fid_dict,
              intake.sample_data_fid_dict_gz)
    identifiers = [file_id for table in tables for file_id in set(table.values())]
    assert len(identifiers) == 24 and len(set(identifiers)) == 24
    assert all(re.fullmatch(r"[A-Za-z0-9_-]{33}", file_id) for file_id in identifiers)


def test_loading_touches_no_file_and_prints_nothing(tmp_path):
    result = run_python(f"""
        import os
        os.chdir({str(tmp_path)!r})
        import tulvek.intake as intake
        print(sorted(os.listdir('.')), callable(intake.load_brenx_processed_sample_data))
    """)
    assert result.stdout == "[] True\n"
    assert result.stderr == ""


@pytest.mark.parametrize("library", ["gdown", "anndata"])
def test_loading_needs_gdown_and_anndata(library):
    result = run_python(f"""
        import sys
        sys.modules[{library!r}] = None
        import tulvek.intake
    """, check=False)
    assert result.returncode != 0
    assert "ImportError" in result.stderr or "ModuleNotFoundError" in result.stderr
