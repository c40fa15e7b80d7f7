"""tulvek: a conversational single-cell RNA-seq analysis assistant for notebooks.

The agent lives in :mod:`tulvek.agentcore` (``from tulvek.agentcore import tulvek``).
The package's top level offers the analysis tools and their configuration classes;
they are looked up on first use, so ``import tulvek`` loads no extension module.
"""

from importlib import import_module

# Public name -> extension module that defines it.
_EXPORTS: dict[str, str] = {}

__all__ = sorted(_EXPORTS)


def __getattr__(name: str):
    module = _EXPORTS.get(name)
    if module is None:
        raise AttributeError(f"module 'tulvek' has no attribute {name!r}")
    value = getattr(import_module(f"tulvek.{module}"), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_EXPORTS))
