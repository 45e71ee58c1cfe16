"""vostel - HTTP/1.1 over Reticulum Network Stack."""

import importlib
from importlib.metadata import version
from typing import TYPE_CHECKING, Any

__version__ = version("vostel")

if TYPE_CHECKING:
    from . import client as client
    from . import server as server
    from .client import HttpClient
    from .server import HttpServer

__all__ = ["HttpServer", "HttpClient"]

# The submodules and the classes load on first use, not with the package: `python -m
# vostel.client` imports this package first, and a client module imported by it would then be
# loaded twice (once more as __main__), with runpy warning about it on every run.
_SUBMODULES = ("client", "server")
_CLASSES = {"HttpClient": "client", "HttpServer": "server"}


def __getattr__(name: str) -> Any:
    if name in _SUBMODULES:
        # Importing binds the submodule as an attribute: this runs once per name.
        return importlib.import_module(f"{__name__}.{name}")
    if name in _CLASSES:
        return getattr(__getattr__(_CLASSES[name]), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted({*globals(), *_SUBMODULES, *_CLASSES})
