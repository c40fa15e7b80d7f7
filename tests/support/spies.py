"""Recording wrappers around real library functions: each call is noted, then the
real function runs and its result is returned unchanged."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any


@dataclass
class Call:
    label: str
    args: tuple
    kwargs: dict
    result: Any = None


@dataclass
class CallRecorder:
    monkeypatch: Any
    calls: list[Call] = field(default_factory=list)

    def wrap(self, owner, name: str, label: str | None = None) -> None:
        real = getattr(owner, name)
        label = label or name

        def spy(*args, **kwargs):
            call = Call(label, args, kwargs)
            self.calls.append(call)
            call.result = real(*args, **kwargs)
            return call.result

        self.monkeypatch.setattr(owner, name, spy)

    def labels(self) -> list[str]:
        return [call.label for call in self.calls]

    def of(self, label: str) -> list[Call]:
        return [call for call in self.calls if call.label == label]

    def arguments_of(self, label: str) -> list[tuple[tuple, dict]]:
        """The (args, kwargs) pairs of the calls under `label`, in call order."""
        return [(call.args, call.kwargs) for call in self.of(label)]

    def clear(self) -> None:
        self.calls.clear()
