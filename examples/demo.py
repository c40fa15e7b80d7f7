"""A tour of tulvek on scanpy's bundled pbmc68k_reduced dataset.

The dataset is extended to the processed-dataset layout the agent expects (cell
types, samples, conditions and precomputed results). With OPENAI_API_KEY or
GEMINI_API_KEY set, the agent is also asked a real question.
"""

from __future__ import annotations

import os
import pathlib
import sys

os.environ.setdefault("MPLBACKEND", "Agg")
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))

from support.datasets import processed_from_pbmc  # noqa: E402


def main() -> None:
    adata = processed_from_pbmc()
    print(adata)

    import tulvek.agentcore  # noqa: F401  (loads every extension module)

    print("tulvek modules loaded:", ", ".join(sorted(
        name for name in sys.modules if name.startswith("tulvek."))))


if __name__ == "__main__":
    main()
