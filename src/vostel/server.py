"""HTTP/1.1 server over RNS."""

import argparse
import asyncio
import io
import math
import re
import sys
import threading
from collections.abc import AsyncGenerator, Awaitable, Callable, Coroutine, Generator
from dataclasses import dataclass
from types import AsyncGeneratorType, CoroutineType, GeneratorType
from typing import Any, NamedTuple, Protocol, Self, TypeVar
from urllib.parse import unquote

import RNS

from vostel._http import IncompleteMessage, MessageError, RequestIO, Response
from vostel._identity import IdentityFileError, default_identity_path, load_or_create_identity
from vostel._link import LinkGlue
from vostel._link_sending import FlushingWriter, HeldFlushes, LinkClosedError, is_small_body
from vostel._shutdown import fail, run_front_end, start_rns, tear_down_links_on_signals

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


# The plain forms only: ASCII digits, no blanks, no underscores, no names such as "nan".
_INTEGER = re.compile(r"[+-]?[0-9]+")
_DECIMAL = re.compile(r"[+-]?([0-9]+(\.[0-9]*)?|\.[0-9]+)([eE][+-]?[0-9]+)?")


def _to_int(text: str) -> int:
    if not _INTEGER.fullmatch(text):
        raise ValueError("Not an integer: " + text)
    return int(text)


def _to_float(text: str) -> float:
    if _DECIMAL.fullmatch(text):
        value = float(text)
        if math.isfinite(value):  # 1e999 overflows to infinity
            return value
    raise ValueError("Not a finite decimal number: " + text)


def _to_str(text: str) -> str:
    # One segment's text: a "/" in it would make a path of it ("..%2F..%2Fetc").
    if "/" in text:
        raise ValueError("Not one path segment: " + text)
    return text


# What turns a path segment's text into its parameter's type; every refusal is a ValueError.
_CONVERTORS: dict[type, Callable[[str], Any]] = {
    int: _to_int,
    str: _to_str,
    float: _to_float,
    bool: _to_bool,
}


def _convert(name: str, kind: type, segment: str) -> Any:
    """A parameter's value from its path segment: percent-decoded as UTF-8, then converted."""
    try:
        return _CONVERTORS[kind](unquote(segment, errors="strict"))
    except ValueError as e:  # UnicodeDecodeError included
        raise ValueError("Invalid value for parameter " + name + ": " + segment) from e


def _is_whole_segment(segment: str) -> bool:
    """Whether the segment stays one once decoded: a `str` parameter takes no other."""
    return "/" not in unquote(segment)  # only an escaped "/" ("%2F") decodes to one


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
    try:
        return _RoutePattern.parse(pattern).matches(_segments(path))
    except ValueError:
        # A parameter of unknown type: no route has this pattern, and its shape alone is
        # compared.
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
        # Raw segments, as sent; a `str` parameter's value must stay one segment once decoded.
        return _matches(self.literals, path_parts) and all(
            _is_whole_segment(path_parts[param.position])
            for param in self.params
            if param.kind is str
        )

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


def _log(line: str) -> None:
    # One write per line: workers and RNS threads log at the same time, and a line written in
    # pieces (as print writes it) can be split by another thread's line.
    sys.stdout.write(line + "\n")


class _ResponseWriter(FlushingWriter, Protocol):
    """The link's writer: `close` ends the stream (RNS's end-of-stream mark), and the link can
    be ended once what was written has arrived."""

    def close(self) -> None: ...

    def teardown_link_when_delivered(self, timeout: float) -> None: ...

    def teardown_link_after_delivery(self, linger: float) -> None: ...


class _CountingWriter:
    """The response writer, counting the bytes that went out through it."""

    def __init__(self, writer: _ResponseWriter) -> None:
        self._writer = writer
        self.count = 0

    def write(self, data: bytes, /) -> int:
        self.count += len(data)
        return self._writer.write(data)

    def flush(self) -> None:
        self._writer.flush()

    def close(self) -> None:
        self._writer.close()


class _Answering(NamedTuple):
    """What a response's form follows of the request it answers: `sendto`'s arguments."""

    request_method: str | None = None
    http_version: str = "1.1"


def _write_response(response: Response, writer: FlushingWriter, answering: _Answering) -> None:
    """Write a final answer, the last on its link: the server serves one request per link.

    A small answer is held back whole, to go out in one channel message with what ends the
    exchange (the end of the stream, or a flush before the link goes).
    """
    out = HeldFlushes(writer) if is_small_body(response.body) else writer
    response.sendto(out, **answering._asdict(), closes_connection=True)


def _write_on_thread(response: Response, writer: FlushingWriter, answering: _Answering) -> None:
    # The response of a generator handler goes out on a thread of its own; its
    # failure is the worker's, so it is handed back after the join.
    failures: list[BaseException] = []

    def send() -> None:
        try:
            _write_response(response, writer, answering)
        except BaseException as e:
            failures.append(e)

    sendto_thread = threading.Thread(target=send)
    sendto_thread.start()
    sendto_thread.join()
    if failures:
        raise failures[0]


def _call(
    handler: HandlerType, request_io: RequestIO, params: dict[str, Any]
) -> tuple[Response, bool]:
    """Call the handler and run what it returns to its end.

    Gives the response it filled in, and whether it was a generator (whose response goes
    out on a thread of its own).
    """
    response = Response(status=200)
    result = handler(request_io, response, **params)
    if isinstance(result, CoroutineType):
        # An async def handler has run only once its coroutine has ended.
        await_in_sync(result)
    elif isinstance(result, AsyncGeneratorType):
        consume_async_generator(result)
    elif isinstance(result, GeneratorType):
        consume_generator(result)
    return response, isinstance(result, GeneratorType | AsyncGeneratorType)


def _expects_continue(request_io: RequestIO) -> bool:
    """Whether the client waits for "100 Continue" before it sends the body: an HTTP/1.1
    request that asks for it and whose body has not all arrived yet."""
    if request_io.http_version != "1.1" or request_io.finished:
        return False
    expectations = request_io.headers.get("expect", [])
    return any(value.lower() == "100-continue" for value in expectations)


# How long a refused exchange waits for its answer to be delivered before its link goes.
_ANSWER_DELIVERY = 3.0


class _Exchange:
    """One link's request as its worker handles it: the log line, and what went out."""

    def __init__(self, link: RNS.Link, request_io: RequestIO, writer: _ResponseWriter) -> None:
        self.link = link
        self.request_io = request_io
        self._link_writer = writer  # interim answers through it do not count as the response
        self.writer = _CountingWriter(writer)
        # Every log line starts so: the link, and its method and path once the head is read.
        self.line = str(link)
        self.answering = _Answering()

    @property
    def link_closed(self) -> bool:
        return bool(self.link.status == RNS.Link.CLOSED)

    def wait_for_head(self) -> bool:
        """Wait, up to the request time-out, for the whole head: True once it is there, False
        when the link has gone first. Raises the `MessageError` that kept it from coming."""
        # Waits until the head deadline at most; past it, raises MessageTimeout (408).
        if self.request_io.head_complete:
            return True
        if self.link_closed:
            return False
        # Too large, did not parse, or the stream ended inside it: the stream tells which.
        raise self.request_io.failure or IncompleteMessage("Request stream stopped inside the head")

    def head_read(self, method: str, path: str | None, http_version: str) -> None:
        self.answering = _Answering(method, http_version)
        self.line = f"{self.link} {method} {path}"
        _log(self.line)

    def log(self, status: int) -> None:
        _log(f"{self.line} {status}")

    def send_continue(self) -> None:
        Response(100).sendto(self._link_writer)

    def send(self, response: Response, *, on_thread: bool = False) -> None:
        status = response.status
        if isinstance(status, int) and 100 <= status < 200:
            # An interim status leaves the client waiting for an answer that never comes.
            raise ValueError(f"Status {status} is interim: it cannot be the final answer")
        write = _write_on_thread if on_thread else _write_response
        write(response, self.writer, self.answering)

    def sent(self, status: int) -> None:
        """The response is written: the server's side of the link ends."""
        self._end_response()
        self.log(status)

    def _end_response(self) -> None:
        # The end-of-stream mark, which a stock RNS reader already understands: nothing more
        # comes (the response said "Connection: close"). It ends an HTTP/1.0 body of unknown
        # length too, and a bridge to TCP makes it the server's close.
        self.writer.close()

    def answer(self, status: int) -> None:
        """The server's own answer, its reason phrase as the body."""
        self.send(_own_answer(status))
        self.sent(status)

    def refuse(self, error: MessageError) -> None:
        """End the exchange of a request that is not whole and well-formed: its status while
        nothing of a response has gone out, then the link goes once that answer is delivered,
        so a peer still sending costs nothing more. A link that is gone gets nothing."""
        if self.link_closed:
            return
        if self.writer.count:
            # The response has begun: cutting it is all that tells the peer.
            self.log(500)
            self.link.teardown()
            return
        self.send(_own_answer(error.status))
        self.log(error.status)
        self._link_writer.teardown_link_when_delivered(_ANSWER_DELIVERY)

    def fail(self, error: BaseException) -> None:
        """End the exchange after `error`: a 500 answer while nothing of a response has gone
        out, else (or when that cannot be sent) a torn-down link, which shows the peer that it
        got no whole response. The error itself is for the server's log, never for the peer:
        its text may tell secrets."""
        answered = not self.writer.count and self._answer_500(error)
        self.log(500)
        if not answered:
            self.link.teardown()

    def _answer_500(self, error: BaseException) -> bool:
        try:
            self.send(_own_answer(500))
            self._end_response()
        except Exception as answer_error:
            error.add_note(f"The 500 answer could not be sent: {answer_error!r}")
            return False
        return True


def _own_answer(status: int) -> Response:
    return Response(status, body=Response.reason_text(status).encode("us-ascii"))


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
        _log("Connected: " + str(link))
        try:
            request_io = RequestIO(read_timeout=self._read_timeout)
            glue = LinkGlue(link, self.on_link_closed)
            glue.feed(request_io)
            writer = glue.writer()
            worker = threading.Thread(
                target=self.handle_request, args=(link, request_io, writer), daemon=True
            )
            worker.start()
        except Exception as error:
            # Typically no thread to spare (a limit on the process's tasks). A link without
            # a worker would never be answered: its peer is told at once instead.
            RNS.log(f"Tearing down {link}: no worker for it ({error!r})", RNS.LOG_ERROR)
            link.teardown()

    def on_link_closed(self, link: RNS.Link) -> None:
        """Handle link close."""
        _log("Closed: " + str(link))

    def get_handler(self, request_io: RequestIO) -> tuple[HandlerType, ParamSpec, str] | None:
        """Find handler for request. Returns None if no handler found.

        Exact method and path first, then the first registered pattern of the
        request's method that matches (for HEAD, GET's routes next), then the
        default handler.
        """
        path = request_io.url.path
        route = None if path is None else self._route_for(request_io.method, path)
        if route is None:
            return None
        return route.handler, route.pattern.param_specs, route.pattern.text

    def _route_for(self, method: str, path: str) -> _Route | None:
        handlers = self._handlers  # one table for the whole lookup
        path_parts = _segments(path)
        # HEAD is answered as GET would be, unless a route of its own takes it.
        for candidate in (method, "GET") if method == "HEAD" else (method,):
            exact = handlers.get((candidate, path))
            if exact is not None:
                return exact
            for (route_method, _), route in handlers.items():
                if route_method == candidate and route.pattern.matches(path_parts):
                    return route
        default_handler = self._default_handler
        return None if default_handler is None else _Route(default_handler, _NO_PATTERN)

    def handle_request(
        self,
        link: RNS.Link,
        request_io: RequestIO,
        writer: _ResponseWriter,
    ) -> None:
        """Handle incoming HTTP request."""
        # Whatever fails ends the exchange with an answer or a torn-down link. Every road out
        # closes the request stream, which frees the thread feeding it; not before the
        # response is out, since the response may stream the request back. A link answered
        # carries nothing more of its exchange: it goes as long after its answer has been
        # delivered as a request head may take, whether or not its client closes it, and
        # whatever its peer sends meanwhile (which is dropped).
        exchange = _Exchange(link, request_io, writer)
        request_io.set_head_deadline(self._request_timeout)
        try:
            self._exchange(exchange)
        except BaseException as error:
            if isinstance(error, LinkClosedError) and exchange.link_closed:
                return  # the peer went away: nobody is left to answer
            exchange.fail(error)
            raise
        finally:
            request_io.close()
            writer.teardown_link_after_delivery(self._request_timeout)

    def _exchange(self, exchange: _Exchange) -> None:
        """Match, call, send. A request that turns out not to be whole and well-formed (its
        head, or its body as the handler or the response reads it) is refused."""
        request_io = exchange.request_io
        try:
            call = self._match(exchange)
            if call is None:
                return
            handler, params = call
            if _expects_continue(request_io):
                exchange.send_continue()
            response, generated = _call(handler, request_io, params)
            exchange.send(response, on_thread=generated)
            exchange.sent(response.status)
        except MessageError as error:
            exchange.refuse(error)

    def _match(self, exchange: _Exchange) -> tuple[HandlerType, dict[str, Any]] | None:
        """The request's handler and its converted path parameters; None once the server has
        answered by itself (no handler, a parameter that does not convert) or the link has
        gone. Raises the `MessageError` that kept a whole head from coming."""
        if not exchange.wait_for_head():
            return None
        request_io = exchange.request_io
        method = request_io.method
        path = request_io.url.path
        exchange.head_read(method, path, request_io.http_version)
        route = None if path is None else self._route_for(method, path)
        if path is None or route is None:
            exchange.answer(404)
            return None
        try:
            params = route.pattern.extract(_segments(path))
        except ValueError:
            exchange.answer(400)
            return None
        return route.handler, params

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
    # The log goes out line by line, to a file or a pipe as well as to a terminal.
    if isinstance(sys.stdout, io.TextIOWrapper):
        sys.stdout.reconfigure(line_buffering=True)
    start_rns(args.config, verbose=args.verbose)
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
    # A signal that interrupts the event loop rather than the loop above ends the run as well:
    # stop has run (the loop's task is cancelled), and the status is 0 all the same.
    run_front_end(main, interrupted_status=0)
