"""Time and peak extra memory of the two-group Welch tests on a gene × sample table,
without and with missing values.

    python benchmarks/bench_group_tests.py                # 20k genes × 12 samples, 0 % and 1 % NaN
    python benchmarks/bench_group_tests.py --scipy        # also SciPy's test with NaN (a minute or more)

Rows measured:
- deg: `simple_DEG_pair` (every gene tested, BH correction, selection);
- datakit: `cci_get_diff_interactions` on the same values as samples × items;
- scipy: `stats.ttest_ind(test, ref, axis=1, equal_var=False, nan_policy="omit")`
  on the whole table, which is what the two-group test used to call; with NaN
  present SciPy tests one row at a time.

The table holds normal values, a third of the genes shifted in the test group; with
NaN, each value is missing with probability 1 %. Each measurement runs in a fresh
interpreter (see measuring.py for the figures).
"""

from __future__ import annotations

import argparse
import json

import numpy as np

from measuring import measure, run_in_fresh_process, timing_row

REF, TEST = "CTRL", "TRT"


def make_table(n_genes: int, n_samples: int, nan_share: float, seed: int = 0):
    import pandas as pd

    rng = np.random.default_rng(seed)
    values = rng.normal(5.0, 1.0, size=(n_genes, n_samples))
    half = n_samples // 2
    values[: n_genes // 3, half:] += rng.uniform(0.5, 2.0, size=(n_genes // 3, 1))
    values[rng.random(values.shape) < nan_share] = np.nan
    table = pd.DataFrame(values, index=[f"G{i:05d}" for i in range(n_genes)],
                         columns=[f"S{j:02d}" for j in range(n_samples)])
    return table, [REF] * half + [TEST] * (n_samples - half)


def run_deg(table, conditions):
    from tulvek.deg import simple_DEG_pair

    result = simple_DEG_pair(table, conditions, ref_condition=REF, verbose=False)
    assert result["error"] is False and len(result["deg_raw"]) > 0.9 * len(table)


def run_datakit(table, conditions):
    import tulvek.datakit as dk

    result = dk.cci_get_diff_interactions(table.T, dict(zip(table.columns, conditions)), REF, pval_cutoff=1)
    assert len(result) == len(table)


def run_scipy(table, conditions):
    from scipy import stats

    labels = np.asarray(conditions)
    values = table.to_numpy()
    stats.ttest_ind(values[:, labels == TEST], values[:, labels == REF], axis=1, equal_var=False,
                    nan_policy="omit")


PATHS = {"deg": run_deg, "datakit": run_datakit, "scipy": run_scipy}


def worker(args) -> None:
    import warnings

    warnings.simplefilter("ignore")
    path = PATHS[args.path]
    small, small_conditions = make_table(200, args.samples, args.nan)
    path(small, small_conditions)  # imports and first-call costs
    table, conditions = make_table(args.genes, args.samples, args.nan)
    print(json.dumps(measure(lambda: path(table, conditions))))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--genes", type=int, default=20_000)
    parser.add_argument("--samples", type=int, default=12)
    parser.add_argument("--nan", type=float, default=0.01, help="share of missing values in the NaN runs")
    parser.add_argument("--scipy", action="store_true", help="also time SciPy's ttest_ind with NaN")
    parser.add_argument("--worker", metavar="PATH", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        args.path = args.worker
        worker(args)
        return

    print(f"{args.genes:,} genes × {args.samples} samples; NaN runs with {args.nan:.0%} missing values")
    print(f"{'path':8} {'NaN':>5} {'time':>9} {'peak RSS':>14} {'peak traced':>14}")
    for path in ("deg", "datakit", "scipy"):
        if path == "scipy" and not args.scipy:
            continue
        rows = {}
        for share in (0.0, args.nan):
            rows[share] = r = run_in_fresh_process(__file__, [path, "--genes", str(args.genes),
                                                              "--samples", str(args.samples), "--nan", str(share)])
            print(f"{path:8} {share:5.0%} {timing_row(r)}", flush=True)
        print(f"{'':8} {'ratio':>5} {rows[args.nan]['seconds'] / rows[0.0]['seconds']:8.2f}x", flush=True)


if __name__ == "__main__":
    main()
