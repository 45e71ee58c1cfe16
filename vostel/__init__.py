"""vostel - HTTP/1.1 over Reticulum Network Stack."""

from importlib.metadata import version
from typing import TYPE_CHECKING, Any

__version__ = version("vostel")

if TYPE_CHECKING:
    from .client import HttpClient
    from .server import HttpServer

__all__ = ["HttpServer", "HttpClient"]


def __getattr__(name: str) -> Any:
    # The classes load on first use, not with the package: `python -m vostel.client`
    # imports this package first, and a client module imported by it would then be
    # loaded twice (once more as __main__), with runpy warning about it on every run.
    if name == "HttpClient":
        from .client import HttpClient

        return HttpClient
    if name == "HttpServer":
        from .server import HttpServer

        return HttpServer
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
