"""HTTP/1.1 server over RNS."""

import argparse
import asyncio
import os
import sys
import threading
from collections.abc import AsyncGenerator, Awaitable, Callable, Coroutine, Generator
from dataclasses import dataclass
from types import AsyncGeneratorType, CoroutineType, GeneratorType
from typing import Any, NamedTuple, Self, TypeVar
from urllib.parse import unquote

import RNS
from httptools import HttpParserError

from vostel._compat import Writer
from vostel._http import RequestIO, Response
from vostel._identity import default_identity_path, load_or_create_identity
from vostel._link import HeldFlushes, LinkClosedError, LinkGlue, is_small_body
from vostel._shutdown import tear_down_links_on_signals

# Called with the request stream and the response, plus one keyword argument per path
# parameter of its route: hence no fixed parameter list.
HandlerType = Callable[
    ..., Generator[None] | AsyncGenerator[None] | Coroutine[Any, Any, None] | None
]
ParamSpec = list[tuple[str, type]]
T = TypeVar("T")

_PARAM_TYPES: dict[str, type] = {"int": int, "str": str, "float": float, "bool": bool}


def await_in_sync(awaitable: Awaitable[T]) -> T:
    """Run any awaitable from synchronous code safely."""
    try:
        loop = asyncio.get_running_loop()
        return loop.run_until_complete(awaitable)
    except RuntimeError:
        return asyncio.run(awaitable)  # type: ignore[arg-type]


def consume_generator(gen: Generator[None]) -> None:
    for _ in gen:
        pass


def consume_async_generator(gen: AsyncGenerator[None]) -> None:
    async def fn(gen: AsyncGenerator[None]) -> None:
        async for _ in gen:
            pass

    await_in_sync(fn(gen))


_TRUE_WORDS = frozenset({"true", "1", "yes", "on"})
_FALSE_WORDS = frozenset({"false", "0", "no", "off"})


def _to_bool(text: str) -> bool:
    word = text.lower()
    if word in _TRUE_WORDS:
        return True
    if word in _FALSE_WORDS:
        return False
    raise ValueError("Not a truth value: " + text)


# What turns a path segment's text into its parameter's type; every refusal is a ValueError.
_CONVERTORS: dict[type, Callable[[str], Any]] = {int: int, str: str, float: float, bool: _to_bool}


def _convert(name: str, kind: type, segment: str) -> Any:
    """A parameter's value from its path segment: percent-decoded as UTF-8, then converted."""
    try:
        return _CONVERTORS[kind](unquote(segment, errors="strict"))
    except ValueError as e:  # UnicodeDecodeError included
        raise ValueError("Invalid value for parameter " + name + ": " + segment) from e


def _is_param_segment(segment: str) -> bool:
    return segment.startswith("{") and segment.endswith("}")


def _segments(text: str) -> list[str]:
    return [part for part in text.split("/") if part]


def _literals(pattern_parts: list[str]) -> tuple[str | None, ...]:
    """What matching compares: each segment's literal text, None where a parameter stands."""
    return tuple(None if _is_param_segment(part) else part for part in pattern_parts)


def _matches(literals: tuple[str | None, ...], path_parts: list[str]) -> bool:
    # Raw segments: percent-decoding is for parameter values, after the match.
    return len(literals) == len(path_parts) and all(
        literal is None or literal == part
        for literal, part in zip(literals, path_parts, strict=True)
    )


def parse_param_spec(param: str) -> tuple[str, type]:
    """Parse a parameter specification like '{id:int}' into (name, type)."""
    param = param.strip()
    if not _is_param_segment(param):
        raise ValueError("Invalid parameter specification: " + param)
    inner = param[1:-1]
    if ":" in inner:
        name, type_name = inner.split(":", 1)
        type_name = type_name.strip()
        if type_name not in _PARAM_TYPES:
            raise ValueError("Unknown type: " + type_name)
        return name, _PARAM_TYPES[type_name]
    return inner.strip(), str


def _parse_path_params(pattern: str) -> ParamSpec:
    """Parse a route pattern to extract parameter specifications."""
    return _RoutePattern.parse(pattern).param_specs


def match_pattern(pattern: str, path: str) -> bool:
    """Check if a path matches a route pattern."""
    return _matches(_literals(_segments(pattern)), _segments(path))


def extract_params(pattern: str, path: str, param_specs: ParamSpec) -> dict[str, Any]:
    """Extract parameter values from a path using the param specs."""
    # Pattern and path in step, as far as the shorter reaches: neither the lengths nor the
    # literal segments are compared, and `param_specs` is not consulted.
    params: dict[str, Any] = {}
    for segment, value in zip(_segments(pattern), _segments(path), strict=False):
        if _is_param_segment(segment):
            name, kind = parse_param_spec(segment)
            params[name] = _convert(name, kind, value)
    return params


class _Param(NamedTuple):
    position: int  # of the segment it stands in
    name: str
    kind: type


@dataclass(frozen=True)
class _RoutePattern:
    """A route pattern parsed, once, into what matching and conversion need."""

    text: str
    literals: tuple[str | None, ...]
    params: tuple[_Param, ...]

    @classmethod
    def parse(cls, text: str) -> Self:
        """Raises the ValueError of `parse_param_spec` for a bad parameter segment."""
        parts = _segments(text)
        params = tuple(
            _Param(position, *parse_param_spec(part))
            for position, part in enumerate(parts)
            if _is_param_segment(part)
        )
        return cls(text, _literals(parts), params)

    @property
    def param_specs(self) -> ParamSpec:
        return [(param.name, param.kind) for param in self.params]

    def matches(self, path_parts: list[str]) -> bool:
        return _matches(self.literals, path_parts)

    def extract(self, path_parts: list[str]) -> dict[str, Any]:
        """The converted parameters of a path that matches; ValueError for one that does not
        convert. A later parameter of the same name wins."""
        return {
            param.name: _convert(param.name, param.kind, path_parts[param.position])
            for param in self.params
        }


class _Route(NamedTuple):
    handler: HandlerType
    pattern: _RoutePattern


# The default handler's: it takes no path parameters.
_NO_PATTERN = _RoutePattern.parse("")


class _RequestFeed:
    """The request stream as the link feeds it.

    Bytes that do not parse close the stream (the worker answers 400); the
    error stops here instead of being logged as a failure of the link.
    """

    def __init__(self, request_io: RequestIO) -> None:
        self.request_io = request_io
        # The link glue stops feeding once this message has ended.
        self.callbacks = request_io.callbacks

    def write(self, data: bytes, /) -> int:
        try:
            return self.request_io.write(data)
        except HttpParserError:
            return len(data)

    def flush(self) -> None:
        self.request_io.flush()

    def close(self) -> None:
        self.request_io.close()


class _CountingWriter:
    """The response writer, counting the bytes that went out through it."""

    def __init__(self, writer: Writer[bytes]) -> None:
        self._writer = writer
        self.count = 0

    def write(self, data: bytes, /) -> int:
        self.count += len(data)
        return self._writer.write(data)

    def flush(self) -> None:
        flush = getattr(self._writer, "flush", None)
        if callable(flush):
            flush()


def _send_on_thread(response: Response, writer: Writer[bytes]) -> None:
    # The response of a generator handler goes out on a thread of its own; its
    # failure is the worker's, so it is handed back after the join.
    failures: list[BaseException] = []

    def send() -> None:
        try:
            response.sendto(writer)
        except BaseException as e:
            failures.append(e)

    sendto_thread = threading.Thread(target=send)
    sendto_thread.start()
    sendto_thread.join()
    if failures:
        raise failures[0]


class HttpServer:
    """HTTP/1.1 server using RNS for transport."""

    def __init__(
        self,
        port: int,
        identity_path: str | None = None,
        request_timeout: float = 60.0,
        read_timeout: float = 30.0,
    ) -> None:
        self._port = port
        self._identity_path = identity_path or self._default_identity_path()
        self._request_timeout = request_timeout
        self._read_timeout = read_timeout
        self._destination: RNS.Destination | None = None
        # Never changed once in place: a registration puts a changed copy in its place, so a
        # worker that took the table walks it whole while routes are added.
        self._handlers: dict[tuple[str, str], _Route] = {}
        self._registering = threading.Lock()
        self._default_handler: HandlerType | None = None
        self._running = False

    @staticmethod
    def _default_identity_path() -> str:
        """Get default identity path."""
        return default_identity_path()

    def _load_or_create_identity(self) -> RNS.Identity:
        """Load existing identity or create new one."""
        return load_or_create_identity(self._identity_path)

    def route(self, path: str, method: str = "GET") -> Callable[[HandlerType], HandlerType]:
        """Decorator to register a handler for a path and method.

        @server.route("/api/data")
        def get_data(request, response):
            response.status = 200
            response.body = b"data"

        @server.route("/api/data", method="POST")
        def post_data(request, response):
            response.status = 201
            response.body = request.read()
        """

        def decorator(handler: HandlerType) -> HandlerType:
            self.add_handler(path, handler, method)
            return handler

        return decorator

    def add_handler(self, path: str, handler: HandlerType, method: str = "GET") -> None:
        """Add a handler for a path and method."""
        route = _Route(handler, _RoutePattern.parse(path))
        key = (method.upper(), path)
        with self._registering:
            # A key already there keeps its place and takes the new handler.
            handlers = dict(self._handlers)
            handlers[key] = route
            self._handlers = handlers

    def set_default_handler(self, handler: HandlerType | None) -> None:
        """Set a default handler for all requests."""
        self._default_handler = handler

    async def start(self) -> None:
        """Start the HTTP server."""
        identity = self._load_or_create_identity()
        self._destination = RNS.Destination(
            identity, RNS.Destination.IN, RNS.Destination.SINGLE, "HTTP", str(self._port)
        )
        self._running = True
        self._destination.set_link_established_callback(self.on_link_established)
        self._destination.accepts_links(True)
        self._destination.announce()

    async def stop(self) -> None:
        """Stop the HTTP server."""
        self._running = False
        if self._destination is not None:
            self._destination.accepts_links(False)

    def on_link_established(self, link: RNS.Link) -> None:
        """Handle incoming link."""
        # Runs on the interface's thread: set the link up, hand it to a worker, return.
        print("Connected: " + str(link))
        request_io = RequestIO()
        glue = LinkGlue(link, self.on_link_closed)
        glue.feed(_RequestFeed(request_io))
        writer = glue.writer()
        worker = threading.Thread(
            target=self.handle_request, args=(link, request_io, writer), daemon=True
        )
        worker.start()

    def on_link_closed(self, link: RNS.Link) -> None:
        """Handle link close."""
        print("Closed: " + str(link))

    def get_handler(self, request_io: RequestIO) -> tuple[HandlerType, ParamSpec, str] | None:
        """Find handler for request. Returns None if no handler found.

        Exact method and path first, then the first registered pattern of the
        request's method that matches, then the default handler.
        """
        path = request_io.url.path
        route = None if path is None else self._route_for(request_io.method, path)
        if route is None:
            return None
        return route.handler, route.pattern.param_specs, route.pattern.text

    def _route_for(self, method: str, path: str) -> _Route | None:
        handlers = self._handlers  # one table for the whole lookup
        exact = handlers.get((method, path))
        if exact is not None:
            return exact
        path_parts = _segments(path)
        for (route_method, _), route in handlers.items():
            if route_method == method and route.pattern.matches(path_parts):
                return route
        default_handler = self._default_handler
        return None if default_handler is None else _Route(default_handler, _NO_PATTERN)

    def handle_request(
        self,
        link: RNS.Link,
        request_io: RequestIO,
        writer: Writer[bytes],
    ) -> None:
        """Handle incoming HTTP request."""
        try:
            self._handle_request(link, request_io, writer)
        except LinkClosedError:
            pass  # the peer went away: nobody is left to answer
        finally:
            request_io.close()

    def _handle_request(
        self,
        link: RNS.Link,
        request_io: RequestIO,
        writer: Writer[bytes],
    ) -> None:
        if not self._wait_for_head(link, request_io, writer):
            return
        method = request_io.method
        path = request_io.url.path
        head_line = f"{link} {method} {path}"
        print(head_line)

        route = None if path is None else self._route_for(method, path)
        if path is None or route is None:
            request_io.close()
            Response(404, body=b"Not Found").sendto(writer)
            print(head_line + " 404")
            return
        handler = route.handler
        response = Response(status=200)
        try:
            params = route.pattern.extract(_segments(path))
        except ValueError:
            request_io.close()
            Response(400, body=b"Bad Request").sendto(writer)
            print(head_line + " 400")
            return

        sent = _CountingWriter(writer)
        try:
            gen = handler(request_io, response, **params)
            if isinstance(gen, CoroutineType):
                # An async def handler has run only once its coroutine has ended.
                await_in_sync(gen)
            request_io.close()
            if isinstance(gen, GeneratorType | AsyncGeneratorType):
                if isinstance(gen, AsyncGeneratorType):
                    consume_async_generator(gen)
                else:
                    consume_generator(gen)
                _send_on_thread(response, sent)
            elif is_small_body(response.body):
                # A small answer goes out in one channel message, head and body together.
                held = HeldFlushes(sent)
                response.sendto(held)
                held.release()
            else:
                response.sendto(sent)
            print(head_line + " " + str(response.status))
        except LinkClosedError:
            raise
        except Exception as e:
            request_io.close()
            if sent.count:
                # Part of the response is out: a 500 now would pass for the rest of its body.
                # Ending the link shows the peer that the response was cut short.
                link.teardown()
            else:
                Response(500, body=str(e).encode("utf-8")).sendto(writer)
            print(head_line + " 500")
            raise

    def _wait_for_head(
        self,
        link: RNS.Link,
        request_io: RequestIO,
        writer: Writer[bytes],
    ) -> bool:
        """Wait up to the request time-out for the whole request head.

        True when it is there to be dispatched; otherwise answers 408 or 400
        itself, or nothing when the link has gone.
        """
        arrived = request_io.callbacks.header_event.wait(self._request_timeout)
        if link.status == RNS.Link.CLOSED:
            return False
        # A stream closed early (input ended or did not parse) releases the
        # wait as a whole head does; only the parser knows which it was.
        if arrived and request_io.head_complete:
            return True
        request_io.close()
        status = 400 if arrived else 408
        Response(status, body=Response.reason_text(status).encode("us-ascii")).sendto(writer)
        print(f"{link} {status}")
        return False

    @property
    def port(self) -> int:
        """Get the server port."""
        return self._port

    @property
    def destination_hash(self) -> str | None:
        """Get the server destination hash as hex string."""
        if self._destination is None:
            return None
        assert isinstance(self._destination.hexhash, str | None)
        return self._destination.hexhash

    @property
    def is_running(self) -> bool:
        """Check if server is running."""
        return self._running


async def main() -> None:
    parser = argparse.ArgumentParser(description="HTTP/1.1 server over Reticulum")
    parser.add_argument("port", type=int, help="Port number")
    parser.add_argument("--config", help="RNS config directory")
    parser.add_argument("--identity", help="Identity file path")
    parser.add_argument(
        "-v", "--verbose", action="store_true", dest="verbose", help="Enable verbose logging"
    )
    args = parser.parse_args()
    config = args.config if args.config is not None else os.environ.get("RNS_CONFIG_PATH")
    RNS.Reticulum(config, RNS.LOG_VERBOSE if args.verbose else RNS.LOG_WARNING)
    # RNS ends the process on SIGINT and SIGTERM; the links go first, so clients know at once.
    tear_down_links_on_signals()
    server = HttpServer(port=args.port, identity_path=args.identity)

    def default_handler(_request: RequestIO, response: Response) -> None:
        response.status = 200
        response.body = b"Hello world!"

    server.set_default_handler(default_handler)
    await server.start()
    print("Server listening on HTTP." + str(server.port), file=sys.stderr, flush=True)
    print("Destination hash: " + str(server.destination_hash), file=sys.stderr, flush=True)
    try:
        while server.is_running:
            await asyncio.sleep(1)
    except KeyboardInterrupt:
        pass
    finally:
        await server.stop()


if __name__ == "__main__":
    asyncio.run(main())
