"""What the renderers of `pl` drew, read from their matplotlib figures as each one is
saved: texts, scatter points with their tick labels, and bars with their colours."""

from __future__ import annotations

from dataclasses import dataclass, field

import matplotlib.figure
from matplotlib.collections import PathCollection
from matplotlib.colors import to_hex
from matplotlib.patches import Rectangle


@dataclass
class Panel:
    title: str
    points: list[tuple[float, float]]
    xticklabels: list[str]
    yticklabels: list[str]
    bars: list[tuple[float, str]]  # (height, face colour as hex)


@dataclass
class SavedFigure:
    texts: list[str]
    panels: list[Panel]
    legend: list[tuple[str, str]] = field(default_factory=list)  # the figure legend's (label, colour)

    def text(self) -> str:
        """All texts of the figure, one per line (wrapped texts keep their words)."""
        return "\n".join(self.texts)


def _colour(handle) -> str:
    getter = getattr(handle, "get_facecolor", None) or getattr(handle, "get_markerfacecolor")
    return to_hex(getter())


def _labels(ticklabels) -> list[str]:
    return [label.get_text() for label in ticklabels]


def _panel(ax) -> Panel:
    points = [tuple(xy) for c in ax.collections if isinstance(c, PathCollection) for xy in c.get_offsets()]
    bars = [(p.get_height(), to_hex(p.get_facecolor())) for p in ax.patches if isinstance(p, Rectangle)]
    return Panel(ax.get_title(), points, _labels(ax.get_xticklabels()), _labels(ax.get_yticklabels()), bars)


def _read(fig) -> SavedFigure:
    texts = [t.get_text() for t in fig.texts]
    for ax in fig.axes:
        texts += [ax.get_title()] + [t.get_text() for t in ax.texts]
    legend = [(text.get_text(), _colour(handle)) for entry in fig.legends
              for text, handle in zip(entry.get_texts(), entry.legend_handles)]
    return SavedFigure([t for t in texts if t], [_panel(ax) for ax in fig.axes], legend)


def record_saved_figures(monkeypatch) -> list[SavedFigure]:
    """A list that receives every matplotlib figure saved from now on, read as it is saved."""
    seen: list[SavedFigure] = []
    original = matplotlib.figure.Figure.savefig

    def recorder(self, *args, **kwargs):
        seen.append(_read(self))
        return original(self, *args, **kwargs)

    monkeypatch.setattr(matplotlib.figure.Figure, "savefig", recorder)
    return seen
