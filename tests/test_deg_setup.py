"""Loading tulvek.deg: required libraries and the optional label de-overlap package."""

from __future__ import annotations

import pytest

from support.subprocess_python import run_python


def test_flag_and_function_with_adjusttext_present():
    import adjustText

    import tulvek.deg as deg

    assert deg.ADJUST_TEXT is True
    assert deg.adjust_text is adjustText.adjust_text


@pytest.mark.slow
@pytest.mark.parametrize("blocker", [
    pytest.param("sys.modules['adjustText'] = None", id="missing"),
    pytest.param("""
        class Broken:
            def find_spec(self, name, path=None, target=None):
                if name == 'adjustText':
                    raise RuntimeError('broken install')
        sys.meta_path.insert(0, Broken())
    """, id="broken"),
])
def test_missing_or_broken_adjusttext_only_clears_the_flag(blocker):
    import textwrap

    result = run_python("import sys\n" + textwrap.dedent(blocker) + """
import tulvek.deg as deg
print(deg.ADJUST_TEXT, hasattr(deg, 'adjust_text'))
""")
    assert result.stdout == "False False\n"


def test_required_library_missing_fails_the_load():
    result = run_python("""
        import sys
        sys.modules['statsmodels'] = None
        import tulvek.deg
    """, check=False)
    assert result.returncode != 0
    assert "ImportError" in result.stderr or "ModuleNotFoundError" in result.stderr


SIGNATURES = {
    "simple_DEG_pair": "(df_gene_by_sample_log_expr, condition_list, ref_condition=None, pval_cutoff=0.05, "
                       "logFC_cutoff=0.5, test_method='ols', corr_method='fdr_bh', pval_ref_col='pval_adj', "
                       "verbose=True)",
    "simple_DEG": "(df_gene_by_sample_log_expr, condition_list, ref_condition=None, pval_cutoff=0.05, "
                  "logFC_cutoff=0.5, test_method='ols', corr_method='fdr_bh', pval_ref_col='pval_adj', "
                  "verbose=True)",
    "get_deg_summary": "(dct_deg, col='pval_adj')",
    "get_sample_to_group_dict": "(samples, conditions)",
    "get_sample_to_group_map": "(samples, conditions)",
    "get_gene_expression_mean": "(adata, genes=[], group_col='sample', nz_pct=True, min_nz_pct=0.2)",
    "plot_deg": "(df_deg_dct, reference='logFC', n_genes_to_show=30, pval_cutoff=0.05, figsize=(6, 4), "
                "dpi=100, text_fs=10, title_fs=12, label_fs=11, tick_fs=10, ncols=2, wspace=0.15, "
                "hspace=0.2, deg_stat_dct=None, show_log_pv=True)",
    "plot_volcano": "(df_deg, logFC_col='logFC', pval_col='pval_adj', gene_col=None, pval_cutoff=0.05, "
                    "logFC_cutoff=1.0, top_n_labels=20, figsize=(8, 7), xlim=None, ylim=None, "
                    "title='Volcano plot (no label overlap)')",
}


@pytest.mark.parametrize("name", list(SIGNATURES))
def test_public_functions_and_their_signatures(name):
    import inspect

    import tulvek.deg as deg

    function = getattr(deg, name)
    signature = inspect.signature(function)
    assert str(signature) == SIGNATURES[name]
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in signature.parameters.values())
    assert function.__doc__ and function.__name__ == name


def test_functions_are_defined_in_order():
    import tulvek.deg as deg

    assert [name for name in vars(deg) if name in SIGNATURES] == list(SIGNATURES)
