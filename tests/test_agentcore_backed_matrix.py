"""An agent on a data matrix read with backed mode (`read_h5ad(path, backed=...)`):
writing it with write_h5ad leaves it backed by the file just written, whose X reads,
and a failed write leaves it backed by the file it had."""

from __future__ import annotations

import os

import anndata
import numpy as np
import pytest
from scipy import sparse

from support.result_records import tool_record
from tulvek.agentcore import get_saved_transactions, tulvek


def dense(matrix):
    return matrix.toarray() if sparse.issparse(matrix) else np.asarray(matrix)


def backed_matrix(adata, path, mode):
    adata.write_h5ad(path)
    return anndata.read_h5ad(path, backed=mode)


def agent_on(matrix, api_key):
    agent = tulvek(api_key, "gpt-5", matrix, tool_funcs={}, tool_defaults={}, tool_config_map={})
    agent.t_hist.add(tool_record("CD8 ratio?"))
    agent.save_transaction({}, {}, selected_tx_id=0)
    return agent


@pytest.mark.slow
@pytest.mark.parametrize("mode", ["r", "r+"])
@pytest.mark.parametrize("target", ["another-file", "its-own-file"])
def test_a_backed_matrix_is_backed_by_the_file_written(adata, tmp_path, api_key, capsys, mode,
                                                       target):
    # anndata's writer re-points a backed object at the file it wrote; that used to be
    # the temporary file, gone after the rename, so every later read of X failed.
    expected = dense(adata.X)
    source = tmp_path / "source.h5ad"
    agent = agent_on(backed_matrix(adata, source, mode), api_key)
    out = source if target == "its-own-file" else tmp_path / "out.h5ad"

    agent.write_h5ad(str(out))

    assert agent.adata.isbacked and agent.adata.filename == out
    assert np.array_equal(dense(agent.adata.to_memory().X), expected)
    # A second write reads X from the file the first one left.
    agent.write_h5ad(str(tmp_path / "again.h5ad"))
    assert agent.adata.filename == tmp_path / "again.h5ad"
    for path in (out, tmp_path / "again.h5ad"):
        back = anndata.read_h5ad(path)
        assert np.array_equal(dense(back.X), expected)
        assert list(get_saved_transactions(back)) == ["CD8 ratio?"]
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        {"source.h5ad", out.name, "again.h5ad"})  # no temporary file left
    capsys.readouterr()


@pytest.mark.slow
def test_a_failed_write_leaves_the_matrix_backed_by_its_file(adata, tmp_path, api_key,
                                                             monkeypatch, capsys):
    expected = dense(adata.X)
    source = tmp_path / "source.h5ad"
    agent = agent_on(backed_matrix(adata, source, "r"), api_key)

    def refuse(*args):
        raise PermissionError("replacing refused")

    # The writer has finished (and re-pointed the object) when the rename fails.
    monkeypatch.setattr(os, "replace", refuse)
    with pytest.raises(PermissionError, match="replacing refused"):
        agent.write_h5ad(str(tmp_path / "out.h5ad"))
    monkeypatch.undo()

    assert agent.adata.isbacked and agent.adata.filename == source
    assert np.array_equal(dense(agent.adata.to_memory().X), expected)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["source.h5ad"]
    capsys.readouterr()
