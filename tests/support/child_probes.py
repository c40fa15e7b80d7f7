"""What the crash tests' child interpreters share: a sparse matrix damaged in one of
the ways a broken .h5ad can hold, and the outcome of one call as a line of text."""

from __future__ import annotations

DAMAGES = ("index-beyond-shape", "negative-index", "pointer-beyond-entries", "pointers-decrease")


def damage(matrix, how):
    """Damages the CSR or CSC `matrix` in place ("intact": leaves it) and returns it."""
    if how == "index-beyond-shape":
        matrix.indices[3] = 10**6
    elif how == "negative-index":
        matrix.indices[3] = -1
    elif how == "pointer-beyond-entries":
        matrix.indptr[5] = matrix.indptr[-1] + 50
    elif how == "pointers-decrease":
        matrix.indptr[5], matrix.indptr[6] = matrix.indptr[6] + 3, matrix.indptr[5]
    elif how != "intact":
        raise ValueError(f"unknown damage {how!r}")
    return matrix


def outcome(call):
    """'returned', or the ordinary exception's type and text."""
    try:
        call()
        return "returned"
    except Exception as error:
        return f"{type(error).__name__}: {error}"
