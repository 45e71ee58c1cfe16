"""HTTP/1.1 messages on byte streams: the message layer of vostel.

Outgoing messages: `HttpSendTo` with its `Request` and `Response` writes itself onto any
writer with `sendto`; `_body_framing` decides in one place how the body that is actually sent
is delimited (its content-length, chunks, the end of the stream, or no body at all).

Incoming messages: `Callbacks` records what an httptools parser reports. `CallbacksIO`, with
its `RequestIO` and `ResponseIO`, is a readable stream of one incoming message: the bytes
written into it are parsed at once, its head is read through properties that wait for it and
its body through a bounded pipe.

Errors: `MessageError` and its kinds (`HeadTooLarge`, `IncompleteMessage`, `MessageTimeout`)
for an incoming message that is not whole and well-formed, each with the status it deserves;
`FramingError` for an outgoing body that does not match the length its head declared.

Run as a program, the module demonstrates both directions.
"""

import enum
import io
import re
import threading
import time
from collections.abc import Callable, Sized
from dataclasses import dataclass
from types import TracebackType
from typing import TYPE_CHECKING, Self, final

from httptools import HttpParserUpgrade, HttpRequestParser, HttpResponseParser, parse_url

from vostel._compat import Reader, Writer, override
from vostel._pipe import PipeIO

if TYPE_CHECKING:
    from _typeshed import ReadableBuffer, WriteableBuffer

# The most head an incoming message may have, start line and header lines together, and the
# most chunk metadata and trailers after its body. The cap also bounds what httptools joins
# by repeated `+=` when a header value comes in many pieces (quadratic in the value's size).
MAX_HEAD_SIZE = 64 * 1024


class MessageError(Exception):
    """The incoming message is not a whole, well-formed HTTP message.

    `status` is the answer it deserves.
    """

    status = 400

    def __init__(self, message: str, *, status: int | None = None) -> None:
        super().__init__(message)
        if status is not None:
            self.status = status


class HeadTooLarge(MessageError):
    """The head (or the trailers) ran past `MAX_HEAD_SIZE`: 431, or 414 for a target alone."""

    status = 431


class IncompleteMessage(MessageError):
    """The stream ended before the message did."""


class MessageTimeout(MessageError, TimeoutError):
    """A wait for the head or for the next piece of the body ran out."""

    status = 408


class FramingError(ValueError):
    """An outgoing body ended short of the length its head declared, or ran past it."""


class URL:
    def __init__(
        self,
        schema: str | None = None,
        host: str | None = None,
        port: int | None = None,
        path: str | None = None,
        query: str | None = None,
        fragment: str | None = None,
        userinfo: str | None = None,
    ) -> None:
        self.schema = schema
        self.host = host
        self.port = port
        self.path = path
        self.query = query
        self.fragment = fragment
        self.userinfo = userinfo

    def __str__(self) -> str:
        text = ""
        if self.schema is not None:
            text += self.schema + "://"
        if self.userinfo is not None:
            text += self.userinfo + "@"
        if self.host is not None:
            text += self.host
        if self.port is not None:
            text += ":" + str(self.port)
        if self.path is not None:
            text += self.path
        if self.query is not None:
            text += "?" + self.query
        if self.fragment is not None:
            text += "#" + self.fragment
        return text

    def __bytes__(self) -> bytes:
        return str(self).encode("utf-8")


class Callbacks:
    def __init__(
        self,
        on_message_begin: Callable[[], object] | None = None,
        on_url: Callable[[URL], object] | None = None,
        on_header: Callable[[str, str], object] | None = None,
        on_headers_complete: Callable[[], object] | None = None,
        on_body: Callable[[bytes], object] | None = None,
        on_message_complete: Callable[[], object] | None = None,
        on_chunk_header: Callable[[], object] | None = None,
        on_chunk_complete: Callable[[], object] | None = None,
        on_status: Callable[[str], object] | None = None,
    ) -> None:
        self._on_message_begin = on_message_begin
        self._on_url = on_url
        self._on_header = on_header
        self._on_headers_complete = on_headers_complete
        self._on_body = on_body
        self._on_message_complete = on_message_complete
        self._on_chunk_header = on_chunk_header
        self._on_chunk_complete = on_chunk_complete
        self._on_status = on_status
        self.ready_event = threading.Event()
        self.message_event = threading.Event()
        self.body_event = threading.Event()
        self.header_event = threading.Event()
        self.chunk_event = threading.Event()
        self.status_event = threading.Event()
        self.url_event = threading.Event()
        self.url: URL | None = None
        # Whether the parser saw the head's end and the message's end: a stream closed early
        # releases every wait all the same.
        self.head_complete = False
        self.message_complete = False
        self.status: str | None = None
        self.headers: dict[str, list[str]] = {}
        self.size = 0
        self.encoding = "us-ascii"
        # The parser hands the target and the reason text over in pieces when they are split
        # across writes; they are gathered here until the parser moves past the start line.
        self._target: bytearray | None = None
        self._reason: bytearray | None = None
        # After drain nothing may hold a thread again, so later messages are not recorded.
        self._drained = False
        self._ignoring = False

    def on_message_begin(self) -> None:
        if self._drained:
            self._ignoring = True
            return
        self._target = None
        self._reason = None
        self.head_complete = False
        self.message_complete = False
        self.status_event.clear()
        self.url_event.clear()
        self.header_event.clear()
        self.chunk_event.clear()
        self.body_event.clear()
        self.message_event.clear()
        callback = self._on_message_begin
        if callback:
            callback()
        self.ready_event.set()

    def on_url(self, url: bytes) -> None:
        if self._ignoring:
            return
        if self._target is None:
            self._target = bytearray()
        self._target += url

    def on_status(self, status: bytes) -> None:
        if self._ignoring:
            return
        if self._reason is None:
            self._reason = bytearray()
        self._reason += status

    def on_header(self, name: bytes, value: bytes) -> None:
        if self._ignoring:
            return
        self._end_start_line()
        # Both decoded before the table changes: a line that fails leaves no name without a value.
        name_text = name.decode(self.encoding).lower()
        value_text = value.decode(self.encoding)
        self.headers.setdefault(name_text, []).append(value_text)
        callback = self._on_header
        if callback:
            callback(name_text, value_text)
        # A response has no URL: its "host" line is only recorded.
        if name_text == "host" and self.url is not None:
            self.url.host = value_text
            self.url_event.set()

    def on_headers_complete(self) -> None:
        if self._ignoring:
            return
        self._end_start_line()
        self.head_complete = True
        callback = self._on_headers_complete
        if callback:
            callback()
        if self.url is not None:
            # Without a "host" line the target is final now; waiting for the end of the
            # message would wait behind a body that nobody may read yet.
            self.url_event.set()
        elif not self.status_event.is_set():
            # A status line without reason text ("HTTP/1.1 204\r\n") reports none.
            self.status = ""
            self.status_event.set()
        self.header_event.set()

    def on_body(self, body: bytes) -> None:
        if self._ignoring:
            return
        self.body_event.wait()
        callback = self._on_body
        if callback:
            callback(body)
        self.size += len(body)

    def on_chunk_header(self) -> None:
        if self._ignoring:
            return
        callback = self._on_chunk_header
        if callback:
            callback()
        self.chunk_event.clear()

    def on_chunk_complete(self) -> None:
        if self._ignoring:
            return
        callback = self._on_chunk_complete
        if callback:
            callback()
        self.chunk_event.set()

    def on_message_complete(self) -> None:
        if self._ignoring:
            return
        # Before the callback, which ends the body: a reader at its end finds this set.
        self.message_complete = True
        callback = self._on_message_complete
        if callback:
            callback()
        self.status_event.set()
        self.url_event.set()
        self.header_event.set()
        self.chunk_event.set()
        self.body_event.set()
        self.message_event.set()

    def _end_start_line(self) -> None:
        if self._target is not None:
            parts = parse_url(bytes(self._target))
            self._target = None
            self.url = URL(
                schema=self._decode(parts.schema),
                host=self._decode(parts.host),
                port=parts.port,
                path=self._decode(parts.path),
                query=self._decode(parts.query),
                fragment=self._decode(parts.fragment),
                userinfo=self._decode(parts.userinfo),
            )
            on_url = self._on_url
            if on_url:
                on_url(self.url)
        if self._reason is not None:
            self.status = self._reason.decode(self.encoding)
            self._reason = None
            on_status = self._on_status
            if on_status:
                on_status(self.status)
            self.status_event.set()

    def _decode(self, part: bytes | None) -> str | None:
        return None if part is None else part.decode(self.encoding)

    def wait_ready(self, timeout: float | None = None) -> bool:
        return self.ready_event.wait(timeout)

    def wait(self, timeout: float | None = None) -> bool:
        if not self.wait_ready(timeout):
            return False
        self.body_event.set()
        return self.message_event.wait(timeout)

    def wait_headers(self, timeout: float | None = None) -> bool:
        if not self.wait_ready(timeout):
            return False
        return self.header_event.wait(timeout)

    def wait_chunk(self, timeout: float | None = None) -> bool:
        if not self.wait_ready(timeout):
            return False
        return self.chunk_event.wait(timeout)

    def wait_status(self, timeout: float | None = None) -> bool:
        if not self.wait_ready(timeout):
            return False
        return self.status_event.wait(timeout)

    def wait_url(self, timeout: float | None = None) -> bool:
        if not self.wait_ready(timeout):
            return False
        return self.url_event.wait(timeout)

    def drain(self) -> None:
        self._on_message_begin = None
        self._on_url = None
        self._on_header = None
        self._on_headers_complete = None
        self._on_body = None
        self._on_message_complete = None
        self._on_chunk_header = None
        self._on_chunk_complete = None
        self._on_status = None
        self._drained = True
        self.ready_event.set()
        self.message_event.set()
        self.body_event.set()
        self.header_event.set()
        self.chunk_event.set()
        self.status_event.set()
        self.url_event.set()


class CallbacksIO(io.RawIOBase):
    def __init__(self, parser_cls: type[HttpRequestParser] | type[HttpResponseParser]) -> None:
        self.buffer = PipeIO()
        self.callbacks = Callbacks(
            on_body=self._on_body, on_message_complete=self._on_message_complete
        )
        self.parser: HttpRequestParser | HttpResponseParser = parser_cls(self.callbacks)
        self.encoding = "us-ascii"
        # True once the message has ended or the stream was closed: from then on written
        # bytes are dropped and the body gate stays open.
        self._finished = False

    @override
    def __enter__(self) -> Self:
        return super().__enter__()

    @override
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_val: BaseException | None,
        exc_tb: TracebackType | None,
    ) -> None:
        self.close()
        super().__exit__(exc_type, exc_val, exc_tb)

    @override
    def close(self) -> None:
        self._finished = True
        self.callbacks.drain()
        self.buffer.close()

    def _on_body(self, data: bytes) -> None:
        self.buffer.write(data)

    def _on_message_complete(self) -> None:
        self._finished = True
        # Draining first marks the message complete before the pipe ends, so a reader that
        # has just reached the end of the body finds the size final.
        self.callbacks.drain()
        self.buffer.close()

    def _open_gate(self) -> None:
        self.callbacks.wait_ready()
        self.callbacks.body_event.set()

    def _close_gate(self) -> None:
        # Once finished the gate stays open, so later body pieces never hold the feeder.
        if not self._finished:
            self.callbacks.body_event.clear()

    @property
    def headers(self) -> dict[str, list[str]]:
        self.callbacks.wait_headers()
        return self.callbacks.headers

    @property
    def head_complete(self) -> bool:
        """Whether the whole head arrived; waits for it or for the end of the stream."""
        self.callbacks.wait_headers()
        return self.callbacks.head_complete

    @property
    def complete(self) -> bool:
        """Whether the whole message has arrived (so far). A stream that ends without it
        reads as if its body ended there; this tells the two apart."""
        return self.callbacks.message_complete

    def __len__(self) -> int:
        headers = self.headers
        if "content-length" in headers:
            return int(headers["content-length"][0])
        if self.callbacks.message_event.is_set():
            return self.callbacks.size
        raise ValueError("Unable to determine size")

    @override
    def write(self, data: "ReadableBuffer", /) -> int:
        view = memoryview(data)
        if not self._finished:
            try:
                self.parser.feed_data(view)
            except HttpParserUpgrade:
                # The parser has ended the message at its head (CONNECT, "Upgrade") and would
                # hand what follows to another protocol; nothing here speaks one, so the rest
                # is dropped like any bytes after the message.
                self.close()
            except BaseException:
                # The consumer would otherwise wait for a head or a body that never comes.
                self.close()
                raise
        return len(data) if isinstance(data, Sized) else -1

    @override
    def read(self, size: int = -1, /) -> bytes:
        self._open_gate()
        data = self.buffer.read(size)
        self._close_gate()
        return data

    @override
    def readall(self) -> bytes:
        # Every read returns what the pipe holds at that moment; all means up to the end.
        parts = []
        while part := self.read():
            parts.append(part)
        return b"".join(parts)

    @override
    def readline(self, size: int | None = -1, /) -> bytes:
        self._open_gate()
        data = self.buffer.readline(size)
        self._close_gate()
        return data

    @override
    def readlines(self, hint: int = -1, /) -> list[bytes]:
        self._open_gate()
        data = self.buffer.readlines(hint)
        self._close_gate()
        return data

    @override
    def readinto(self, buffer: "WriteableBuffer", /) -> int:
        self._open_gate()
        data = self.buffer.readinto(buffer)
        self._close_gate()
        return data

    @override
    def flush(self) -> None:
        self.buffer.flush()


@final
class RequestIO(CallbacksIO):
    def __init__(self) -> None:
        super().__init__(HttpRequestParser)

    @property
    def url(self) -> URL:
        self.callbacks.wait_url()
        assert self.callbacks.url is not None
        return self.callbacks.url

    @property
    def method(self) -> str:
        # The method is whole once the target is recorded, which the end of the head
        # guarantees; asking the parser earlier may give a method it has only half read.
        self.callbacks.wait_headers()
        assert self.callbacks.url is not None
        assert isinstance(self.parser, HttpRequestParser)
        return self.parser.get_method().decode(self.encoding)


@final
class ResponseIO(CallbacksIO):
    def __init__(self) -> None:
        super().__init__(HttpResponseParser)

    @property
    def reason(self) -> str:
        self.callbacks.wait_status()
        assert self.callbacks.status is not None
        return self.callbacks.status

    @property
    def status(self) -> int:
        self.callbacks.wait_status()
        assert self.callbacks.status is not None
        assert isinstance(self.parser, HttpResponseParser)
        return self.parser.get_status_code()


def _refuse_line_break(kind: str, name: object, *values: object) -> None:
    # A CR or LF inside a line's part would end the line early and let the rest pass
    # for further header lines or a second message; NUL is cut off by some peers.
    for part in (name, *values):
        text = str(part)
        if "\r" in text or "\n" in text or "\0" in text:
            shown = str(name).encode("unicode_escape").decode("ascii")
            raise ValueError(f"{kind} {shown} contains CR, LF or NUL")


# A token: what a method or a header name may be made of.
_TOKEN = re.compile(r"[!#$%&'*+\-.^_`|~0-9A-Za-z]+")
# What a request target may not hold: it would end the target early on the request line.
_NOT_IN_TARGET = re.compile(r"[\s\x00-\x1f\x7f]")


def _refuse_non_token(kind: str, text: str) -> None:
    if not _TOKEN.fullmatch(text):
        raise ValueError(f"{kind} {text!r} is not a valid token")


class _Delimiter(enum.Enum):
    """How the receiver tells where a body ends."""

    LENGTH = "content-length"
    CHUNKED = "chunked"
    END_OF_STREAM = "end of stream"
    NO_BODY = "no body"


@dataclass(frozen=True)
class _Framing:
    delimiter: _Delimiter
    # The body's length, for `_Delimiter.LENGTH`.
    length: int = 0
    # The header lines it takes, in this order: a name's one new value, or None to remove it.
    changes: tuple[tuple[str, str | None], ...] = ()


_UNFRAMED = (("content-length", None), ("transfer-encoding", None))


def _body_framing(
    message: "HttpSendTo", body: "bytes | Reader[bytes] | None", *, http_version: str
) -> _Framing:
    """How `message` frames `body`, the body that is sent; the first rule that fits holds.

    `http_version` is that of the request that a response answers.
    """
    is_response = isinstance(message, Response)
    # An HTTP/1.0 peer knows no chunks: a body of unknown length ends with the stream.
    legacy_peer = is_response and http_version == "1.0"
    if isinstance(message, Response) and (
        100 <= message.status < 200 or message.status in (204, 304)
    ):
        # These never have a body, whatever the handler gave.
        return _Framing(_Delimiter.NO_BODY, changes=_UNFRAMED)
    codings = message.headers.get("transfer-encoding")
    if codings and codings[0].lower() == "chunked":
        return _Framing(_Delimiter.CHUNKED, changes=(("content-length", None),))
    size = _size_of(body)
    if size is not None:
        return _Framing(_Delimiter.LENGTH, size, (("content-length", str(size)),))
    declared = message.headers.get("content-length")
    if declared is not None and (body is not None or is_response):
        return _Framing(_Delimiter.LENGTH, _declared_length(declared))
    if body is not None:
        if legacy_peer:
            return _Framing(_Delimiter.END_OF_STREAM, changes=(("transfer-encoding", None),))
        return _Framing(_Delimiter.CHUNKED, changes=(("transfer-encoding", "chunked"),))
    if is_response and not legacy_peer:
        return _Framing(_Delimiter.CHUNKED, changes=(("transfer-encoding", "chunked"),))
    if is_response or (isinstance(message, Request) and message.method in _METHODS_WITH_BODY):
        return _Framing(
            _Delimiter.LENGTH, 0, (("content-length", "0"), ("transfer-encoding", None))
        )
    return _Framing(_Delimiter.NO_BODY, changes=_UNFRAMED)


# Requests that carry a body by their nature: without one they say so with a length of 0.
_METHODS_WITH_BODY = frozenset({"POST", "PUT", "PATCH"})


def _size_of(body: "bytes | Reader[bytes] | None") -> int | None:
    if isinstance(body, bytes):
        return len(body)
    if isinstance(body, Sized):
        try:
            return len(body)
        except ValueError:
            # An incoming message stream whose length is not known yet (a chunked upload).
            return None
    return None


def _declared_length(values: list[str]) -> int:
    if len(values) != 1 or not re.fullmatch(r"[0-9]+", values[0]):
        raise ValueError(f"Header content-length {', '.join(values)!r} is not one length")
    return int(values[0])


def _ended_short(sent: int, length: int) -> FramingError:
    return FramingError(f"Body ended after {sent} of {length} bytes of its content-length")


def _write_body(stream: Writer[bytes], body: Reader[bytes], framing: _Framing) -> None:
    if framing.delimiter is _Delimiter.CHUNKED:
        while data := body.read(4096):
            stream.write(b"%x\r\n%s\r\n" % (len(data), data))
        stream.write(b"0\r\n\r\n")
    elif framing.delimiter is _Delimiter.LENGTH:
        left = framing.length
        while data := body.read(4096):
            if len(data) > left:
                if left:
                    stream.write(data[:left])
                raise FramingError(f"Body runs past its content-length of {framing.length} bytes")
            stream.write(data)
            left -= len(data)
        if left:
            raise _ended_short(framing.length - left, framing.length)
    else:
        while data := body.read(4096):
            stream.write(data)


class HttpSendTo:
    def __init__(
        self,
        body: bytes | Reader[bytes] | None = None,
        headers: dict[str, str] | None = None,
    ) -> None:
        self.headers: dict[str, list[str]] = {}
        self.encoding = "us-ascii"
        # The content-length value that the message put there itself (for a bytes body, or
        # as sent): it goes when the body changes. One that a caller set stays.
        self._own_length: str | None = None
        if headers is not None:
            for name, value in headers.items():
                self.set_header(name, value)
        self.body = body

    @property
    def body(self) -> bytes | Reader[bytes] | None:
        return self._body

    @body.setter
    def body(self, body: bytes | Reader[bytes] | None) -> None:
        if isinstance(body, bytes):
            # Assigned in place: an existing entry keeps its place, a new one goes last.
            self._own_length = str(len(body))
            self.headers["content-length"] = [self._own_length]
        elif self._own_length is not None:
            if self.headers.get("content-length") == [self._own_length]:
                del self.headers["content-length"]
            self._own_length = None
        self._body = body

    @property
    def statusline(self) -> bytes:
        raise NotImplementedError

    def add_header(self, name: str, value: str) -> None:
        self._claim(name)
        self.headers.setdefault(name, []).append(value)

    def set_header(self, name: str, value: str) -> None:
        self._claim(name)
        self.headers[name] = [value]

    def _claim(self, name: str) -> None:
        if name == "content-length":
            self._own_length = None  # the caller's now

    def get_headers(self, name: str) -> list[str]:
        return self.headers.get(name, [])

    def get_header(self, name: str) -> str | None:
        values = self.get_headers(name)
        if len(values) > 1:
            raise ValueError("Header " + name + " has more than one value")
        return values[0] if values else None

    def sendto(
        self,
        stream: Writer[bytes],
        /,
        *,
        request_method: str | None = None,
        http_version: str = "1.1",
    ) -> None:
        """Write the message onto `stream`, its body framed as `_body_framing` decides.

        For a `Response`, `request_method` and `http_version` are those of the request it
        answers: the answer to HEAD has the head that GET would get and no body, and one to
        HTTP/1.0 has no chunks. A `Request` ignores both. Raises `FramingError`, after what
        it wrote, when a body does not match the length its head declared.
        """
        statusline = self.statusline
        for name, values in self.headers.items():
            _refuse_line_break("Header", name, *values)
            _refuse_non_token("Header name", name)
        body = self.body
        framing = _body_framing(self, body, http_version=http_version)
        for name, value in framing.changes:
            if name == "content-length":
                self._own_length = value  # made here: it goes when the body changes
            if value is None:
                self.headers.pop(name, None)
            else:
                self.headers[name] = [value]
        if isinstance(self, Response) and (request_method or "").upper() == "HEAD":
            framing = _Framing(_Delimiter.NO_BODY)

        def flush() -> None:
            stream_flush = getattr(stream, "flush", None)
            if callable(stream_flush):
                stream_flush()

        stream.write(statusline)
        for name, values in self.headers.items():
            for value in values:
                stream.write(f"{name}: {value}\r\n".encode(self.encoding))
        stream.write(b"\r\n")
        flush()

        if framing.delimiter is not _Delimiter.NO_BODY:
            if body is not None:
                _write_body(stream, io.BytesIO(body) if isinstance(body, bytes) else body, framing)
                flush()
            elif framing.delimiter is _Delimiter.CHUNKED:
                stream.write(b"0\r\n\r\n")
            elif framing.delimiter is _Delimiter.LENGTH and framing.length:
                raise _ended_short(0, framing.length)
        stream.write(b"")
        flush()


class Request(HttpSendTo):
    def __init__(
        self,
        method: str,
        url: URL,
        headers: dict[str, str] | None = None,
        body: bytes | Reader[bytes] | None = None,
    ) -> None:
        super().__init__(body=body, headers=headers)
        self.method = method.upper()
        self.url = url
        if url.host is not None:
            self.set_header("host", url.host)

    @property
    @override
    def statusline(self) -> bytes:
        target = str(URL(path=self.url.path, query=self.url.query))
        _refuse_line_break("Method", self.method)
        _refuse_line_break("Request target", target)
        _refuse_non_token("Method", self.method)
        if _NOT_IN_TARGET.search(target):
            raise ValueError(
                f"Request target {target!r} contains whitespace or a control character"
            )
        return f"{self.method} {target} HTTP/1.1\r\n".encode(self.encoding)


_REASON_PHRASES = {
    100: "Continue",
    101: "Switching Protocols",
    200: "OK",
    201: "Created",
    202: "Accepted",
    204: "No Content",
    301: "Moved Permanently",
    302: "Found",
    304: "Not Modified",
    400: "Bad Request",
    401: "Unauthorized",
    403: "Forbidden",
    404: "Not Found",
    405: "Method Not Allowed",
    408: "Request Timeout",
    409: "Conflict",
    413: "Payload Too Large",
    414: "URI Too Long",
    500: "Internal Server Error",
    501: "Not Implemented",
    502: "Bad Gateway",
    503: "Service Unavailable",
    504: "Gateway Timeout",
}


class Response(HttpSendTo):
    @staticmethod
    def reason_text(status: int) -> str:
        """Return default reason phrase for status code."""
        return _REASON_PHRASES.get(status, "Unknown")

    def __init__(
        self,
        status: int,
        reason: str | None = None,
        headers: dict[str, str] | None = None,
        body: bytes | Reader[bytes] | None = None,
    ) -> None:
        super().__init__(body=body, headers=headers)
        self.status = status
        self.reason = reason

    @property
    def reason(self) -> str:
        """The reason phrase: the one given, or else the table's phrase for the current status."""
        return self._reason if self._reason else Response.reason_text(self.status)

    @reason.setter
    def reason(self, reason: str | None) -> None:
        self._reason = reason

    def header(self, name: str, value: str) -> None:
        self.add_header(name, value)

    @property
    @override
    def statusline(self) -> bytes:
        _refuse_line_break("Reason", self.reason)
        return f"HTTP/1.1 {self.status} {self.reason}\r\n".encode(self.encoding)


if __name__ == "__main__":
    with io.BytesIO() as f:

        def feed(parser: HttpRequestParser) -> None:
            for piece in (
                b"GET /?test=1#test HTTP/1.1\r\n",
                b"Host: example.com\r\n",
                b"Content-Length: 4\r\n",
                b"\r\n",
                b"test",
            ):
                time.sleep(0.1)
                parser.feed_data(piece)

        cb = Callbacks(on_body=lambda body: f.write(body))
        p: HttpRequestParser | HttpResponseParser = HttpRequestParser(cb)
        thread = threading.Thread(target=feed, args=(p,), daemon=True)
        thread.start()
        print("HttpRequestParser()")
        cb.wait_url()
        print(cb.url)
        cb.wait_headers()
        print(cb.headers)
        cb.wait()
        print(f.getvalue())
    thread.join()

    with io.BytesIO() as f:

        def feed(parser: HttpResponseParser) -> None:  # type: ignore[misc]
            for piece in (
                b"HTTP/1.1 200 OK\r\n",
                b"Content-Length: 13\r\n",
                b"\r\n",
                b"Hello, World!",
            ):
                time.sleep(0.1)
                parser.feed_data(piece)

        print("HttpResponseParser()")
        cb = Callbacks(on_body=lambda body: f.write(body))
        p = HttpResponseParser(cb)
        thread = threading.Thread(target=feed, args=(p,), daemon=True)
        thread.start()
        cb.wait_status()
        print(cb.status)
        cb.wait_headers()
        print(cb.headers)
        cb.wait()
        print(f.getvalue())
    thread.join()

    def feed(stream: RequestIO) -> None:  # type: ignore[misc]
        for piece in (
            b"GET /?test=1#test HTTP/1.1\r\n",
            b"Host: example.com\r\n",
            b"Content-Length: 4\r\n",
            b"\r\n",
            b"test",
        ):
            time.sleep(0.1)
            stream.write(piece)
        stream.close()

    print("Request()")
    with RequestIO() as request:
        thread = threading.Thread(target=feed, args=(request,), daemon=True)
        thread.start()
        print(request.url)
        print(request.method)
        print(request.headers)
        print(request.readall())
    thread.join()

    def feed(stream: ResponseIO) -> None:  # type: ignore[misc]
        for piece in (
            b"HTTP/1.1 200 OK\r\n",
            b"Content-Length: 13\r\n",
            b"\r\n",
            b"Hello, World!",
        ):
            time.sleep(0.1)
            stream.write(piece)
        stream.close()

    print("Response()")
    with ResponseIO() as response:
        thread = threading.Thread(target=feed, args=(response,), daemon=True)
        thread.start()
        print(response.status)
        print(response.reason)
        print(response.headers)
        print(response.readall())
    thread.join()

    def feed(stream: RequestIO) -> None:  # type: ignore[misc]
        time.sleep(0.1)
        url = URL(host="example.com", path="/", query="test=1", fragment="test")
        Request("GET", url, body=b"test").sendto(stream)
        stream.close()

    print("Request()")
    with RequestIO() as request:
        thread = threading.Thread(target=feed, args=(request,), daemon=True)
        thread.start()
        print(request.url)
        print(request.method)
        print(request.headers)
        print(request.readall())
    thread.join()

    def feed(stream: RequestIO) -> None:  # type: ignore[misc]
        time.sleep(0.1)
        url = URL(host="example.com", path="/", query="test=1", fragment="test")
        Request("GET", url, body=io.BytesIO(b"test")).sendto(stream)
        stream.close()

    print("Request() # chunked")
    with RequestIO() as request:
        thread = threading.Thread(target=feed, args=(request,), daemon=True)
        thread.start()
        print(request.url)
        print(request.method)
        print(request.headers)
        print(request.readall())
    thread.join()

    def feed(stream: ResponseIO) -> None:  # type: ignore[misc]
        time.sleep(0.1)
        Response(200, body=b"test").sendto(stream)
        stream.close()

    print("Response()")
    with ResponseIO() as response:
        thread = threading.Thread(target=feed, args=(response,), daemon=True)
        thread.start()
        print(response.status)
        print(response.reason)
        print(response.headers)
        print(response.readall())
    thread.join()

    def feed(stream: ResponseIO) -> None:  # type: ignore[misc]
        time.sleep(0.1)
        Response(200, body=io.BytesIO(b"test")).sendto(stream)
        stream.close()

    print("Response() # chunked")
    with ResponseIO() as response:
        thread = threading.Thread(target=feed, args=(response,), daemon=True)
        thread.start()
        print(response.status)
        print(response.reason)
        print(response.headers)
        print(response.readall())
    thread.join()
