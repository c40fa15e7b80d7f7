"""Files replaced through a temporary file beside them: any name that can be written
directly can be written this way, however long, and nothing is left behind."""

from __future__ import annotations

import gzip
import os
import pathlib

import anndata
import pandas as pd
import pytest

import tulvek.intake as intake
from tulvek.viewkit import load_excel, save_to_excel

# 80 three-byte characters and "_results.h5ad": 253 bytes, two short of the usual limit.
LONG_STEM = "결" * 80 + "_results"


def long_name(suffix):
    name = LONG_STEM + suffix
    assert len(os.fsencode(name)) <= 255
    return name


def test_the_long_name_is_one_the_file_system_takes(tmp_path):
    name = long_name(".h5ad")
    assert len(os.fsencode(name)) == 253
    (tmp_path / name).write_bytes(b"direct")  # written directly, it works
    assert (tmp_path / name).read_bytes() == b"direct"


@pytest.mark.parametrize("existing", [False, True], ids=["new", "replacing"])
def test_write_h5ad_takes_a_long_name(gpt_agent, tmp_path, existing):
    target = tmp_path / long_name(".h5ad")
    if existing:
        target.write_bytes(b"old")
    gpt_agent.write_h5ad(str(target))
    assert anndata.read_h5ad(target).n_obs == gpt_agent.adata.n_obs
    assert [p.name for p in tmp_path.iterdir()] == [target.name]


@pytest.mark.parametrize("existing", [False, True], ids=["new", "replacing"])
def test_save_to_excel_takes_a_long_name(tmp_path, existing):
    target = tmp_path / long_name(".xlsx")
    if existing:
        target.write_bytes(b"old")
    table = pd.DataFrame({"log2_FC": [1.0], "pval": [0.01], "pval_adj": [0.02]},
                         index=pd.Index(["CD3E"], name="gene"))
    save_to_excel({"Tumor": table}, str(target))
    assert list(load_excel(target)) == ["Tumor"]
    assert [p.name for p in tmp_path.iterdir()] == [target.name]


def test_decompress_gz_takes_a_long_name(workdir, capsys):
    pathlib.Path("in.gz").write_bytes(gzip.compress(b"payload"))
    out = long_name(".h5ad")
    assert intake.decompress_gz("in.gz", out) == out
    assert pathlib.Path(out).read_bytes() == b"payload"
    assert capsys.readouterr().out == f"File saved to: {out}\n"
    assert [p.name for p in workdir.iterdir()] == [out]


def test_a_new_file_gets_the_usual_permissions(tmp_path):
    # The temporary file is made exclusively, but the result is an ordinary new file.
    mask = os.umask(0o022)
    os.umask(mask)
    target = tmp_path / "in.gz"
    target.write_bytes(gzip.compress(b"x"))
    expected = target.stat().st_mode & 0o777
    out = tmp_path / "out.bin"
    assert intake.decompress_gz(str(target), str(out), False) == str(out)
    assert out.stat().st_mode & 0o777 == expected


def test_a_name_too_long_to_write_directly_still_fails_cleanly(gpt_agent, tmp_path):
    target = tmp_path / ("결" * 86)  # 258 bytes
    with pytest.raises(OSError) as caught:
        gpt_agent.write_h5ad(str(target))
    assert caught.value.errno == 36
    assert list(tmp_path.iterdir()) == []
