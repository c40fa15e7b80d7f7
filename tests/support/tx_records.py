"""Small transaction records for the history's lookups.

`tx` builds a record in the layout that the history reads: the question, the
router result, the tool arguments and the stored tool result under "plot_res".
Only the fields that are given are set, so a test shows exactly what a record holds.
"""

from __future__ import annotations

import pandas as pd

from tulvek.txlog import transaction_history

IMG = "iVBORw0KGgoAAAANSUhEUg=="  # a base64 text; the history never decodes it

_UNSET = object()


def tx(query="q", *, analysis=_UNSET, celltype=_UNSET, item=_UNSET, tool=_UNSET,
       plot_type=_UNSET, flags=None, router=None, params=None, plot=False, table=None,
       explanation=None, **extra):
    """A record; `plot=True` stores an image, `table` a DataFrame under "df_res"."""
    router_res = dict(router or {})
    for key, value in (("target_analysis", analysis), ("target_celltype", celltype),
                       ("query_item", item), ("selected_tool", tool), ("plot_type", plot_type)):
        if value is not _UNSET:
            router_res[key] = value
    if flags is not None:
        router_res["flags"] = dict(flags)
    record = {"query": query, "router_res": router_res}
    if params is not None:
        record["plot_params"] = params
    plot_res = {}
    if plot:
        plot_res["img_base64"] = IMG
    if table is not None:
        plot_res["df_res"] = table
    if plot_res:
        record["plot_res"] = plot_res
    if explanation is not None:
        record["explanation"] = explanation
    record.update(extra)
    return record


def request(query="q", *, recurrent=True, **fields):
    """The current request of a follow-up, in record form."""
    flags = dict(fields.pop("flags", {}) or {})
    if recurrent is not None:
        flags["recurrent_query"] = recurrent
    return tx(query, flags=flags, **fields)


def history_of(*records, capacity=40):
    """A buffer whose position 0 is the first record given."""
    history = transaction_history(capacity)
    for record in reversed(records):
        history.add(record)
    return history


def deg_table(n_rows=10):
    return pd.DataFrame({
        "gene": [f"G{i}" for i in range(n_rows)],
        "pval_adj": [0.01 * i for i in range(n_rows)],
        "log2_FC": [0.5 * i for i in range(n_rows)],
        "mean_ref": [float(i) for i in range(n_rows)],
    })
