import sys
from typing import Protocol, TypeVar

if sys.version_info >= (3, 12):
    from typing import override
else:
    from collections.abc import Callable
    from typing import Any

    _F = TypeVar("_F", bound=Callable[..., Any])

    def override(method: _F, /) -> _F:
        # Same mark as typing.override leaves, so tools that read it see it.
        try:
            method.__override__ = True  # type: ignore[attr-defined]
        except (AttributeError, TypeError):
            pass
        return method


__all__ = ["override", "Reader", "Writer"]

T_co = TypeVar("T_co", covariant=True)


class Reader(Protocol[T_co]):
    def read(self, size: int = -1, /) -> T_co: ...


T_contra = TypeVar("T_contra", contravariant=True)


class Writer(Protocol[T_contra]):
    def write(self, data: T_contra, /) -> int: ...
