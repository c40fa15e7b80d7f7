"""Stand-ins for the renderers of `pl` that the tools call by name."""

from __future__ import annotations


class RecordingRenderer:
    """Keeps every call (positional arguments, keywords) and answers each one with
    `answer(*args, **kwargs)` when given, else with the text "image-<n>"."""

    def __init__(self, answer=None):
        self.calls: list[tuple[tuple, dict]] = []
        self._answer = answer

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self._answer is not None:
            return self._answer(*args, **kwargs)
        return f"image-{len(self.calls)}"

    @property
    def first_args(self) -> list:
        return [args[0] for args, _ in self.calls]

    def keyword(self, name: str) -> list:
        return [kwargs[name] for _, kwargs in self.calls]
