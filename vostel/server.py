"""HTTP/1.1 server over RNS."""

import argparse
import asyncio
import os
import sys
import threading
from collections.abc import AsyncGenerator, Awaitable, Callable, Coroutine, Generator
from types import AsyncGeneratorType, CoroutineType, GeneratorType
from typing import Any, TypeVar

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


def _is_param_segment(segment: str) -> bool:
    return segment.startswith("{") and segment.endswith("}")


def _segments(text: str) -> list[str]:
    return [part for part in text.split("/") if part]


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
    return [parse_param_spec(part) for part in _segments(pattern) if _is_param_segment(part)]


def match_pattern(pattern: str, path: str) -> bool:
    """Check if a path matches a route pattern."""
    pattern_parts = _segments(pattern)
    path_parts = _segments(path)
    if len(pattern_parts) != len(path_parts):
        return False
    return all(
        expected == actual or _is_param_segment(expected)
        for expected, actual in zip(pattern_parts, path_parts, strict=True)
    )


def extract_params(pattern: str, path: str, param_specs: ParamSpec) -> dict[str, Any]:
    """Extract parameter values from a path using the param specs."""
    params: dict[str, Any] = {}
    for segment, value in zip(_segments(pattern), _segments(path), strict=False):
        if not _is_param_segment(segment):
            continue
        name, convert = parse_param_spec(segment)
        try:
            params[name] = convert(value)
        except ValueError as e:
            raise ValueError("Invalid value for parameter " + name + ": " + value) from e
    return params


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
        self._handlers: dict[tuple[str, str], tuple[HandlerType, ParamSpec]] = {}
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
        param_specs = _parse_path_params(path)
        self._handlers[(method.upper(), path)] = (handler, param_specs)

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
        method = request_io.method
        path = request_io.url.path
        if path is None:
            return None
        exact = self._handlers.get((method, path))
        if exact is not None:
            return exact[0], exact[1], path
        for (route_method, pattern), (handler, param_specs) in self._handlers.items():
            if route_method == method and match_pattern(pattern, path):
                return handler, param_specs, pattern
        if self._default_handler is not None:
            # An empty pattern: the default handler takes no path parameters.
            return self._default_handler, [], ""
        return None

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

        result = self.get_handler(request_io)
        if result is None:
            request_io.close()
            Response(404, body=b"Not Found").sendto(writer)
            print(head_line + " 404")
            return
        handler, param_specs, route_pattern = result
        response = Response(status=200)
        try:
            params = extract_params(route_pattern, path or "", param_specs)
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
    import io

    from vostel._identity import IdentityFileError
    from vostel._shutdown import fail, log_to_stderr

    parser = argparse.ArgumentParser(description="HTTP/1.1 server over Reticulum")
    parser.add_argument("port", type=int, help="Port number")
    parser.add_argument("--config", help="RNS config directory")
    parser.add_argument("--identity", help="Identity file path")
    parser.add_argument(
        "-v", "--verbose", action="store_true", dest="verbose", help="Enable verbose logging"
    )
    args = parser.parse_args()
    # The log goes out line by line, to a file or a pipe as well as to a terminal.
    if isinstance(sys.stdout, io.TextIOWrapper):
        sys.stdout.reconfigure(line_buffering=True)
    config = args.config if args.config is not None else os.environ.get("RNS_CONFIG_PATH")
    level = RNS.LOG_VERBOSE if args.verbose else RNS.LOG_WARNING
    RNS.Reticulum(config, level, logdest=log_to_stderr)
    # SIGINT and SIGTERM tear the links down, so clients know at once, and then end the serve
    # loop below as Ctrl-C does.
    tear_down_links_on_signals()
    server = HttpServer(port=args.port, identity_path=args.identity)

    def default_handler(_request: RequestIO, response: Response) -> None:
        response.status = 200
        response.body = b"Hello world!"

    server.set_default_handler(default_handler)
    try:
        await server.start()
    except IdentityFileError as e:
        fail(e)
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
    from vostel._shutdown import run_front_end

    # A signal that interrupts the event loop rather than the loop above ends the run as well:
    # stop has run (the loop's task is cancelled), and the status is 0 all the same.
    run_front_end(main, interrupted_status=0)
