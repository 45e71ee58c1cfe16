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

import codecs
import enum
import io
import re
import threading
import time
import weakref
from collections.abc import Callable, Sized
from dataclasses import dataclass
from types import TracebackType
from typing import TYPE_CHECKING, NoReturn, ParamSpec, Self, TypeVar, final

from httptools import (
    HttpParserError,
    HttpParserUpgrade,
    HttpRequestParser,
    HttpResponseParser,
    parse_url,
)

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


# Header values are taken as ISO-8859-1, as Python's http.client reads them: bytes above 127
# (UTF-8 text from a browser, a file name) are kept, not refused. Names stay ASCII.
_VALUE_ENCODING = "latin-1"
# Spaces and tabs around a header value are not part of it.
_OPTIONAL_WHITESPACE = " \t"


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
        *,
        body_gate: bool = True,
        is_interim: Callable[[], bool] | None = None,
        check_head: Callable[[], object] | None = None,
    ) -> None:
        """`body_gate` False hands each body piece on at once: the user of the pieces keeps
        the gate itself. `is_interim`, asked once the start line has been read, tells an
        interim response (1xx) whose head is to be passed over without a trace. `check_head`
        is called once the head has been read, before it counts as complete. Either may
        refuse the message by raising."""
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
        # Whether the parser saw the end of the head: a stream closed early releases every
        # wait all the same.
        self.head_complete = False
        self.status: str | None = None
        self.headers: dict[str, list[str]] = {}
        self.size = 0
        self.encoding = "us-ascii"
        self._body_gate = body_gate
        self._is_interim = is_interim
        self._check_head = check_head
        # The parser hands the target and the reason text over in pieces when they are split
        # across writes; they are gathered here, in linear time, until the start line ends.
        self._target: bytearray | None = None
        self._reason: bytearray | None = None
        self._start_line_ended = False
        self._passing_over = False  # the current message is an interim response
        # The parser's next end of message is that of the head alone: the body follows,
        # and its end is reported by whoever reads it.
        self._end_comes_later = False

    def on_message_begin(self) -> None:
        self._target = None
        self._reason = None
        self._start_line_ended = False
        self._passing_over = False
        self._end_comes_later = False
        self.head_complete = False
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
        if self._target is None:
            self._target = bytearray()
        self._target += url

    def on_status(self, status: bytes) -> None:
        if self._reason is None:
            self._reason = bytearray()
        self._reason += status

    def on_header(self, name: bytes, value: bytes) -> None:
        self._end_start_line()
        # Lines after the head are trailers: they are not merged into the head, where they
        # could pass for header fields the sender never put there. They are dropped.
        if self._passing_over or self.head_complete:
            return
        # Both decoded before the table changes: a line that fails leaves no name without a value.
        name_text = name.decode(self.encoding).lower()
        value_text = value.decode(_VALUE_ENCODING).strip(_OPTIONAL_WHITESPACE)
        self.headers.setdefault(name_text, []).append(value_text)
        callback = self._on_header
        if callback:
            callback(name_text, value_text)
        # A response has no URL: its "host" line is only recorded.
        if name_text == "host" and self.url is not None:
            self.url.host = value_text
            self.url_event.set()

    def on_headers_complete(self) -> None:
        self._end_start_line()
        if self._passing_over:
            return
        if self._check_head is not None:
            self._check_head()
        self.head_complete = True
        if self.url is None and not self.status_event.is_set():
            # A status line without reason text ("HTTP/1.1 204\r\n") reports none. Known
            # before the callback, which may end the message here (an answer to HEAD).
            self.status = ""
            self.status_event.set()
        callback = self._on_headers_complete
        if callback:
            callback()
        if self.url is not None:
            # Without a "host" line the target is final now; waiting for the end of the
            # message would wait behind a body that nobody may read yet.
            self.url_event.set()
        self.header_event.set()

    def on_body(self, body: bytes) -> None:
        if self._body_gate:
            self.body_event.wait()
        callback = self._on_body
        if callback:
            callback(body)
        self.size += len(body)

    def on_chunk_header(self) -> None:
        callback = self._on_chunk_header
        if callback:
            callback()
        self.chunk_event.clear()

    def on_chunk_complete(self) -> None:
        callback = self._on_chunk_complete
        if callback:
            callback()
        self.chunk_event.set()

    def on_message_complete(self) -> None:
        if self._passing_over:
            # The final response follows; nothing of this one was recorded.
            self._passing_over = False
            return
        if self._end_comes_later:
            self._end_comes_later = False
            return
        callback = self._on_message_complete
        if callback:
            callback()
        self.release()

    def _end_start_line(self) -> None:
        if self._start_line_ended:
            return
        self._start_line_ended = True
        if self._is_interim is not None and self._is_interim():
            self._passing_over = True
            return
        if self._target is not None:
            parts = parse_url(bytes(self._target))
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

    def end_comes_later(self) -> None:
        """The parser's next report of the message's end is passed over: it ends the head
        alone, and the body that follows is read, and its end reported, apart."""
        self._end_comes_later = True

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
        self.release()

    def release(self) -> None:
        """Set every event: each wait returns and a feeder held at the body gate goes on."""
        self.ready_event.set()
        self.status_event.set()
        self.url_event.set()
        self.header_event.set()
        self.chunk_event.set()
        self.body_event.set()
        # Last: whoever it wakes finds every other event set too.
        self.message_event.set()


# What one read of the pipe gives: bytes, or a count for `readinto`.
_Read = TypeVar("_Read", bytes, int)

_Params = ParamSpec("_Params")
_Result = TypeVar("_Result")


def _weakly(method: Callable[_Params, _Result]) -> Callable[_Params, _Result]:
    """`method`, reached through a weak reference to its object. A stream's parser reports
    through these, so the stream sits in no reference cycle: dropped by its last user, it is
    freed at once rather than by the cyclic collector, at no bounded time."""
    reference = weakref.WeakMethod(method)

    def call(*args: _Params.args, **kwargs: _Params.kwargs) -> _Result:
        bound = reference()
        if bound is None:  # nobody can feed a stream that is gone
            raise ReferenceError("the stream is gone")
        return bound(*args, **kwargs)

    return call


class _MessageEnded(Exception):
    """Raised from a parser report to stop the parser: the stream's one message is over."""


class _BodyReports:
    """What a parser that reads a message's body alone reports, passed on to the `Callbacks`
    that recorded the message's head. Its trailers are not passed on."""

    def __init__(self, callbacks: Callbacks) -> None:
        self.on_body = callbacks.on_body
        self.on_chunk_header = callbacks.on_chunk_header
        self.on_chunk_complete = callbacks.on_chunk_complete
        self.on_message_complete = callbacks.on_message_complete


def _parser_failure(error: HttpParserError) -> MessageError:
    cause = error.__context__
    if isinstance(cause, MessageError):  # refused by a report of this layer
        return cause
    if isinstance(cause, UnicodeDecodeError):
        text = "Head holds bytes that are not ASCII"
    else:
        text = str(error) or type(error).__name__
    failure = MessageError(text)
    failure.__cause__ = error
    return failure


class CallbacksIO(io.RawIOBase):
    def __init__(
        self,
        parser_cls: type[HttpRequestParser] | type[HttpResponseParser],
        /,
        *,
        read_timeout: float | None = None,
        error_type: type[Exception] | None = None,
        on_failure: Callable[[MessageError], object] | None = None,
    ) -> None:
        """A stream of one incoming message, parsed by a `parser_cls`.

        Every read waits at most `read_timeout` seconds (None: for ever) for the next piece
        of the body, and every write as long for a read to take the body it gave: past that
        the body is kept (`stalled`) until `hand_off`. With `error_type`, every failure that
        reaches the consumer is raised as that type, with a short message, from the stream's
        own exception. `on_failure` is called with each failure, a time-out included, just
        before it reaches the consumer.
        """
        self.buffer = PipeIO()
        # The body that the writes gave and the consumer has not taken yet, for one pipe write
        # behind the gate; what a hand-off that gave up keeps, in front. The parser appends to
        # it directly: one call per piece, and no reference back to the stream.
        self._gathered: list[bytes | memoryview] = []
        is_response = issubclass(parser_cls, HttpResponseParser)
        self.callbacks = Callbacks(
            on_headers_complete=_weakly(self._on_headers_complete),
            on_body=self._gathered.append,
            on_message_complete=_weakly(self._on_message_complete),
            # The gate is taken once per write for all the body it gave, not once per piece.
            body_gate=False,
            is_interim=_weakly(self._is_interim) if is_response else None,
            check_head=_weakly(self._check_head),
        )
        self.parser: HttpRequestParser | HttpResponseParser = parser_cls(self.callbacks)
        # Reads the body of a request whose head `parser` ended the message with (an upgrade
        # that is not taken), once there is one.
        self._body_parser: HttpRequestParser | None = None
        self.encoding = "us-ascii"
        self._kind = "response" if is_response else "request"
        self._read_timeout = read_timeout
        self._error_type = error_type
        self._on_failure = on_failure
        # Set by a response to HEAD: the message ends with its head.
        self._ends_at_head = False
        self._head_deadline: float | None = None
        # How the message ended, once it has: complete, failed, or neither (closed first).
        # The first end holds; from then on written bytes are dropped and the gate stays open.
        self._end_lock = threading.Lock()
        self._finished = False
        self._complete = False
        self._failure: MessageError | None = None
        # The hand-off: `_stalled` while gathered body waits for a consumer that did not come
        # within the read time-out, and no hand-off is under way. Under `_hand_lock` with
        # `_reading`, the reads in progress, so that a read that begins just as a hand-off
        # gives up is not missed.
        self._hand_lock = threading.Lock()
        self._reading = 0
        self._stalled = False
        self._wake_on_read: Callable[[], object] | None = None
        # Bounds: head bytes fed so far, whether they held a line end (the start line is
        # over), and bytes fed since the body last moved (chunk metadata, trailers).
        self._head_size = 0
        self._start_line_over = False
        self._idle_size = 0
        # Whether the body comes in chunks, known at the end of the head: only then can
        # anything but body (chunk metadata, trailers) follow the head.
        self._chunked = False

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
        """Stop the stream: waits return, the body ends after what the pipe holds, and later
        bytes are dropped. An unfinished message stays incomplete, a complete one complete."""
        self._end()
        self._drop_kept()
        self.buffer.close()

    def end_of_stream(self) -> None:
        """The peer ended its stream. A response body that runs to the end of the stream is
        complete there; any other message not complete by now is incomplete."""
        if self._body_runs_to_end():
            self._end(complete=True)
        else:
            self._end(failure=IncompleteMessage(f"Stream ended before the {self._kind} did"))
        self.buffer.close()

    def abort(self) -> None:
        """The stream broke off under the message (its link closed): a message not complete
        by now is incomplete, whatever its framing. What the pipe holds stays readable."""
        self._end(failure=IncompleteMessage(f"Link closed before the {self._kind} ended"))
        self._drop_kept()
        self.buffer.close()

    @property
    def finished(self) -> bool:
        """True once the stream takes no more bytes: its message is complete, failed, or the
        stream was closed."""
        return self._finished

    @property
    def failure(self) -> MessageError | None:
        """Why the message is not whole and well-formed, once that is known (else None)."""
        return self._failure

    @property
    def complete(self) -> bool:
        """Whether the whole message has arrived (so far). A stream that ends without it
        reads as if its body ended there; this tells the two apart."""
        return self._complete

    @property
    def hand_off_timeout(self) -> float | None:
        """How long a write waits for a consumer to take the body it gave: the read time-out."""
        return self._read_timeout

    @property
    def stalled(self) -> bool:
        """True while body that no consumer took within `hand_off_timeout` is kept here: later
        writes add to it, and `hand_off` tries again."""
        return self._stalled

    def wake_on_read(self, hook: Callable[[], object]) -> None:
        """Call `hook()` on the reading thread whenever a body read begins while the stream is
        `stalled`, so that whoever fed it can hand the kept body over; it must return at once."""
        self._wake_on_read = hook

    def head_arrived(self, timeout: float = 0.0) -> bool:
        """Whether the whole head has arrived, waiting at most `timeout` seconds for it or for
        the stream's end."""
        return self.callbacks.header_event.wait(timeout) and self.callbacks.head_complete

    def set_head_deadline(self, timeout: float) -> None:
        """From now on the head waits at most `timeout` seconds, then raises
        `MessageTimeout` "Request timeout"."""
        self._head_deadline = time.monotonic() + timeout

    def _end(self, *, complete: bool = False, failure: MessageError | None = None) -> None:
        with self._end_lock:
            if self._finished:
                return
            self._finished = True
            self._complete = complete
            self._failure = failure
        # Every wait returns; the hooks stay attached, so a parser still running stops at
        # its next report (`_MessageEnded`) instead of starting a further message.
        self.callbacks.release()

    def _body_runs_to_end(self) -> bool:
        # Bodiless responses (1xx, 204, 304, HEAD) are complete at their head already.
        if self._kind != "response" or self._finished or not self.callbacks.head_complete:
            return False
        return not self._chunked and "content-length" not in self.callbacks.headers

    def _is_interim(self) -> bool:
        assert isinstance(self.parser, HttpResponseParser)
        status = self.parser.get_status_code()
        if not 100 <= status <= 599:
            raise MessageError(f"Status code {status:03d} is outside 100-599")
        if status == 101:
            # No request made here asks for an upgrade, so none can have been agreed to.
            raise MessageError("Switching Protocols when no upgrade was asked for")
        # A 1xx answer comes before the final response, the one recorded.
        return status < 200

    def _check_head(self) -> None:
        if self._kind == "request" and len(self.callbacks.headers.get("host", [])) > 1:
            # Which one names the host? A proxy in front may have routed by the first, while
            # the URL took the last.
            raise MessageError("Header host has more than one value")
        # The one transfer coding taken is chunked, alone: under any other the body would
        # reach its reader still coded, or with no sure end. Empty list elements before it
        # count for nothing, as the parser takes them.
        values = self.callbacks.headers.get("transfer-encoding")
        if values is None:
            return
        codings = [
            coding.strip(_OPTIONAL_WHITESPACE).lower() for coding in ",".join(values).split(",")
        ]
        if codings[-1] != "chunked" or any(codings[:-1]):
            shown = ", ".join(coding for coding in codings if coding)
            raise MessageError(f"Transfer coding not implemented: {shown[:64]}", status=501)
        self._chunked = True

    def _on_headers_complete(self) -> None:
        if self._ends_at_head:
            self._end(complete=True)
            raise _MessageEnded
        parser = self.parser
        if isinstance(parser, HttpRequestParser) and parser.should_upgrade():
            if parser.get_method() != b"CONNECT":  # whose content is a tunnel's, not a body
                self._read_body_apart()

    def _read_body_apart(self) -> None:
        """The parser ends a request that asks for an upgrade with its head. None is taken,
        so the body follows in the head's framing: a parser of its own reads it."""
        if self._chunked:
            framing = b"Transfer-Encoding: chunked\r\n"
        else:
            length = int(self.callbacks.headers.get("content-length", ["0"])[0])
            if not length:
                return  # the message does end with its head
            framing = b"Content-Length: %d\r\n" % length
        body_parser = HttpRequestParser(_BodyReports(self.callbacks))
        body_parser.feed_data(b"POST / HTTP/1.1\r\n" + framing + b"\r\n")
        self._body_parser = body_parser
        self.callbacks.end_comes_later()

    def _on_message_complete(self) -> None:
        self._end(complete=True)
        raise _MessageEnded

    def _raise(self, error: MessageError) -> NoReturn:
        if self._on_failure is not None:
            self._on_failure(error)
        if self._error_type is None:
            # A recorded failure is raised again by every later read: no traceback piles up.
            raise error.with_traceback(None)
        raise self._error_type(self._describe(error)) from error

    def _describe(self, error: MessageError) -> str:
        if isinstance(error, MessageTimeout):
            return str(error)
        if isinstance(error, IncompleteMessage):
            return f"Incomplete {self._kind}"
        if isinstance(error, HeadTooLarge):
            return f"{self._kind.capitalize()} head too large"
        return f"Invalid {self._kind}: {error}"

    def _raise_failure(self) -> None:
        if self._failure is not None:
            self._raise(self._failure)

    def _wait_for(self, event: threading.Event, *, reading: bool = False) -> None:
        """Waits for a part of the head: until the head deadline, when one is set, else (for
        a read) the read time-out."""
        deadline = self._head_deadline
        if deadline is not None:
            if not event.wait(max(deadline - time.monotonic(), 0.0)):
                self._raise(MessageTimeout("Request timeout"))
        elif reading and self._read_timeout is not None:
            if not event.wait(self._read_timeout):
                self._raise(MessageTimeout("Read timeout"))
        else:
            event.wait()

    def _wait_for_head(self, event: threading.Event) -> None:
        # A head that cannot come because the input failed raises that failure; one cut off
        # by the consumer's own close leaves the property to answer as it can.
        self._wait_for(event)
        if not self.callbacks.head_complete:
            self._raise_failure()

    @property
    def headers(self) -> dict[str, list[str]]:
        self._wait_for_head(self.callbacks.header_event)
        return self.callbacks.headers

    @property
    def head_complete(self) -> bool:
        """Whether the whole head arrived; waits for it or for the end of the stream."""
        self._wait_for(self.callbacks.header_event)
        return self.callbacks.head_complete

    def __len__(self) -> int:
        headers = self.headers
        if "content-length" in headers:
            return int(headers["content-length"][0])
        if self._finished:
            self._raise_failure()
            return self.callbacks.size
        raise ValueError("Unable to determine size")

    @override
    def write(self, data: "ReadableBuffer", /) -> int:
        view = memoryview(data).cast("B")
        if not self._finished:
            try:
                self._parse(view)
            finally:
                self.hand_off()
        return len(data) if isinstance(data, Sized) else -1

    def _parse(self, data: memoryview) -> None:
        """Feeds the parser in pieces that keep the head and the trailers within bounds."""
        while data and not self._finished:
            in_head = not self.callbacks.head_complete
            if not in_head and not self._chunked:
                self._feed(data)  # nothing but body from here on
                return
            room = MAX_HEAD_SIZE - (self._head_size if in_head else self._idle_size)
            piece, data = data[:room], data[room:]
            if in_head and not self._start_line_over:
                self._start_line_over = b"\n" in piece.tobytes()
            body_before = self.callbacks.size
            self._feed(piece)
            if self._finished:
                return
            if in_head:
                self._head_size += len(piece)
                if not self.callbacks.head_complete and self._head_size >= MAX_HEAD_SIZE:
                    self._fail(self._head_too_large())
            elif self.callbacks.size != body_before:
                self._idle_size = 0
            else:
                self._idle_size += len(piece)
                if self._idle_size >= MAX_HEAD_SIZE:
                    self._fail(
                        HeadTooLarge(f"Chunk metadata or trailers exceed {MAX_HEAD_SIZE} bytes")
                    )

    def _head_too_large(self) -> HeadTooLarge:
        if self._kind == "request" and not self._start_line_over:
            return HeadTooLarge(f"Request line exceeds {MAX_HEAD_SIZE} bytes", status=414)
        return HeadTooLarge(f"{self._kind.capitalize()} head exceeds {MAX_HEAD_SIZE} bytes")

    def _feed(self, piece: memoryview) -> None:
        parser = self.parser if self._body_parser is None else self._body_parser
        head_ended_at: int | None = None
        try:
            parser.feed_data(piece)
        except HttpParserUpgrade as upgrade:
            head_ended_at = upgrade.args[0]
        except HttpParserError as error:
            if not isinstance(error.__context__, _MessageEnded):
                self._fail(_parser_failure(error))
        if head_ended_at is not None:
            # Outside the handler above, so that what the body reader raises is not taken
            # for a consequence of the upgrade.
            self._feed(piece[head_ended_at:])

    def _fail(self, failure: MessageError) -> NoReturn:
        self._end(failure=failure)
        raise failure

    def hand_off(self) -> None:
        """Hand the gathered body, and what an earlier hand-off kept, to the consumer: into the
        pipe in one write, once the consumer is inside a read (the body gate) or the message
        has ended, waiting as `_store` says. The pipe is closed once the message has ended and
        nothing is kept."""
        if self._stalled:  # set by this, the writing thread, alone
            with self._hand_lock:
                self._stalled = False
        gathered = self._gathered
        if gathered:
            data = gathered[0] if len(gathered) == 1 else b"".join(gathered)
            gathered.clear()
            if not self._store(data):
                return
        if self._finished:
            self.buffer.close()

    def _store(self, data: "bytes | memoryview") -> bool:
        """Put `data` into the pipe behind the gate: True once it is all in (or dropped, for a
        stream its user stopped). Each wait, for the gate and for room in the pipe, lasts at
        most the read time-out; when it runs out with no read in progress (a consumer that does
        not come, or left its message unread), the rest is kept, the stream is `stalled`, and
        the result is False."""
        stored = 0
        timeout = self._read_timeout
        gate = self.callbacks.body_event
        while True:
            if self._finished or gate.is_set() or gate.wait(timeout):
                if self._stopped:
                    return True  # its user stopped the stream: the rest is dropped
                rest = memoryview(data)[stored:] if stored else data
                stored += self.buffer.write(rest, timeout=timeout)
                if stored == len(data):
                    return True
            with self._hand_lock:
                if not self._reading and not self._stopped:
                    self._gathered.append(memoryview(data)[stored:])
                    self._stalled = True
                    return False

    @property
    def _stopped(self) -> bool:
        # Closed by its user before the message ended: nobody reads its body any more.
        return self._finished and not self._complete and self._failure is None

    def _drop_kept(self) -> None:
        # The body kept for a consumer goes: there is none now, or no whole message for one.
        with self._hand_lock:
            if self._stalled:
                self._stalled = False
                self._gathered.clear()

    def _begin_read(self) -> None:
        # The body gate opens; a hand-off that gave up is told to try again.
        self.callbacks.body_event.set()
        with self._hand_lock:
            self._reading += 1
            stalled = self._stalled
        hook = self._wake_on_read
        if stalled and hook is not None:
            hook()

    def _end_read(self) -> None:
        with self._hand_lock:
            self._reading -= 1
        # Once finished the gate stays open, so later body pieces never hold the feeder.
        if not self._finished:
            self.callbacks.body_event.clear()

    def _read_body(self, read: Callable[[float | None], _Read], wanted: bool) -> _Read:
        """One read of the pipe, given the read time-out, with the body gate open while it
        runs. An empty result of a read that `wanted` bytes raises the failure that ended the
        body, if one did."""
        self._wait_for(self.callbacks.header_event, reading=True)
        self._begin_read()
        try:
            result = read(self._read_timeout)
        except TimeoutError:
            self._raise(MessageTimeout("Read timeout"))
        finally:
            self._end_read()
        if not result and wanted:
            self._raise_failure()
        return result

    @override
    def read(self, size: int = -1, /) -> bytes:
        return self._read_body(lambda timeout: self.buffer.read(size, timeout=timeout), size != 0)

    @override
    def readall(self) -> bytes:
        # Every read returns what the pipe holds at that moment; all means up to the end.
        parts = []
        while part := self.read():
            parts.append(part)
        return b"".join(parts)

    @override
    def readline(self, size: int | None = -1, /) -> bytes:
        return self._read_body(
            lambda timeout: self.buffer.readline(size, timeout=timeout), size != 0
        )

    @override
    def readlines(self, hint: int = -1, /) -> list[bytes]:
        lines: list[bytes] = []
        total = 0
        while line := self.readline():
            lines.append(line)
            total += len(line)
            if 0 < hint < total:
                break
        return lines

    @override
    def readinto(self, buffer: "WriteableBuffer", /) -> int:
        return self._read_body(
            lambda timeout: self.buffer.readinto(buffer, timeout=timeout),
            memoryview(buffer).nbytes > 0,
        )

    @override
    def flush(self) -> None:
        self.buffer.flush()


@final
class RequestIO(CallbacksIO):
    def __init__(self, *, read_timeout: float | None = None) -> None:
        super().__init__(HttpRequestParser, read_timeout=read_timeout)

    @property
    def url(self) -> URL:
        self._wait_for_head(self.callbacks.url_event)
        assert self.callbacks.url is not None
        return self.callbacks.url

    @property
    def method(self) -> str:
        # The method is whole once the target is recorded, which the end of the head
        # guarantees; asking the parser earlier may give a method it has only half read.
        self._wait_for_head(self.callbacks.header_event)
        assert self.callbacks.url is not None
        assert isinstance(self.parser, HttpRequestParser)
        return self.parser.get_method().decode(self.encoding)

    @property
    def http_version(self) -> str:
        """ "1.0" or "1.1", as the request line says."""
        self._wait_for_head(self.callbacks.header_event)
        assert self.callbacks.url is not None
        return self.parser.get_http_version()


@final
class ResponseIO(CallbacksIO):
    def __init__(
        self,
        *,
        request_method: str = "GET",
        read_timeout: float | None = None,
        error_type: type[Exception] | None = None,
        on_failure: Callable[[MessageError], object] | None = None,
    ) -> None:
        super().__init__(
            HttpResponseParser,
            read_timeout=read_timeout,
            error_type=error_type,
            on_failure=on_failure,
        )
        # The answer to HEAD has the head that GET would get, and no body.
        self._ends_at_head = request_method.upper() == "HEAD"

    @property
    def reason(self) -> str:
        self._wait_for_head(self.callbacks.status_event)
        assert self.callbacks.status is not None
        return self.callbacks.status

    @property
    def status(self) -> int:
        self._wait_for_head(self.callbacks.status_event)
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


# Control characters that a field value may not hold: all but the tab (CR, LF and NUL are
# refused earlier, as line breaks).
_CONTROL_IN_VALUE = re.compile(r"[\x00-\x08\x0a-\x1f\x7f]")


def _refuse_control(name: str, values: list[str]) -> None:
    if any(_CONTROL_IN_VALUE.search(value) for value in values):
        raise ValueError(f"Header {name} contains a control character")


def _refuse_bad_status(status: object) -> None:
    # A bool is an int to Python, but no status code.
    if isinstance(status, bool) or not isinstance(status, int) or not 100 <= status <= 599:
        raise ValueError(f"Status {status!r} is not a status code from 100 to 599")


def _value_codec(encoding: str) -> tuple[str, str]:
    """The codec that header lines are written with, and its name for messages: ASCII is
    widened to ISO-8859-1, as header values are read on input; a caller's other choice holds."""
    if codecs.lookup(encoding).name == "ascii":
        return _VALUE_ENCODING, "ISO-8859-1"
    return encoding, encoding


# Field names are case-insensitive: "Content-Length" and "content-length" are one field,
# whatever case each entry of the table has it in.


def _entries(headers: dict[str, list[str]], name: str) -> list[str]:
    """The names of the table's entries for field `name`, in table order."""
    folded = name.lower()
    return [key for key in headers if key.lower() == folded]


def _field_values(headers: dict[str, list[str]], name: str) -> list[str] | None:
    """Every value of field `name`, in table order; None when it has no entry."""
    keys = _entries(headers, name)
    if not keys:
        return None
    return [value for key in keys for value in headers[key]]


def _set_field(headers: dict[str, list[str]], name: str, value: str | None) -> None:
    """Field `name` gets the one `value`: its first entry keeps its place and the caller's
    spelling, its other entries go; with no entry, `name` goes last. None removes the field."""
    keys = _entries(headers, name)
    for key in keys if value is None else keys[1:]:
        del headers[key]
    if value is not None:
        headers[keys[0] if keys else name] = [value]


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
    codings = _field_values(message.headers, "transfer-encoding")
    if codings and codings[0].lower() == "chunked":
        return _Framing(_Delimiter.CHUNKED, changes=(("content-length", None),))
    # A length and a transfer coding never go out together: the receiver could not tell
    # which of them ends the body.
    size = _size_of(body)
    if size is not None:
        return _Framing(
            _Delimiter.LENGTH, size, (("content-length", str(size)), ("transfer-encoding", None))
        )
    declared = _field_values(message.headers, "content-length")
    if declared is not None and (body is not None or is_response):
        return _Framing(
            _Delimiter.LENGTH, _declared_length(declared), (("transfer-encoding", None),)
        )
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
            _set_field(self.headers, "content-length", self._own_length)
        elif self._own_length is not None:
            if _field_values(self.headers, "content-length") == [self._own_length]:
                _set_field(self.headers, "content-length", None)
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
        if name.lower() == "content-length":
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
        closes_connection: bool = False,
    ) -> None:
        """Write the message onto `stream`, its body framed as `_body_framing` decides.

        For a `Response`, `request_method` and `http_version` are those of the request it
        answers: the answer to HEAD has the head that GET would get and no body, and one to
        HTTP/1.0 has no chunks. `closes_connection`: nothing follows a final response on its
        connection, and its head says so. A `Request` ignores all three. Raises
        `FramingError`, after what it wrote, when a body does not match the length its head
        declared.
        """
        statusline = self.statusline
        for name, values in self.headers.items():
            _refuse_line_break("Header", name, *values)
            _refuse_non_token("Header name", name)
            _refuse_control(name, values)
        if isinstance(self, Request) and len(_field_values(self.headers, "host") or []) > 1:
            # A server refuses a request with two Host lines.
            raise ValueError("Header host has more than one value")
        body = self.body
        framing = _body_framing(self, body, http_version=http_version)
        for name, value in framing.changes:
            if name == "content-length":
                self._own_length = value  # made here: it goes when the body changes
            _set_field(self.headers, name, value)
        if closes_connection and isinstance(self, Response) and self.status >= 200:
            # Decided here with the framing, whose fields it joins: one Connection field goes
            # out, whatever a handler put there ("keep-alive" would not hold), and never on an
            # interim answer, which the connection outlives.
            _set_field(self.headers, "connection", "close")
        if isinstance(self, Response) and (request_method or "").upper() == "HEAD":
            framing = _Framing(_Delimiter.NO_BODY)
        # Every line encoded before the first write: one that cannot be is refused whole.
        codec, codec_name = _value_codec(self.encoding)
        lines = []
        for name, values in self.headers.items():
            for value in values:
                try:
                    lines.append(f"{name}: {value}\r\n".encode(codec))
                except UnicodeEncodeError as error:
                    raise ValueError(
                        f"Header {name} contains a character that {codec_name} cannot encode"
                    ) from error

        def flush() -> None:
            stream_flush = getattr(stream, "flush", None)
            if callable(stream_flush):
                stream_flush()

        stream.write(statusline)
        for line in lines:
            stream.write(line)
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
            _set_field(self.headers, "host", url.host)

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
    431: "Request Header Fields Too Large",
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
        _refuse_bad_status(self.status)
        _refuse_line_break("Reason", self.reason)
        return f"HTTP/1.1 {int(self.status)} {self.reason}\r\n".encode(self.encoding)


class _Discard:
    """A writer that keeps nothing."""

    def write(self, data: bytes, /) -> int:
        return len(data)


def check_sendable(message: HttpSendTo) -> None:
    """Raise the `ValueError` that `sendto` would raise for `message`, without sending it.

    It is `sendto` itself, onto a writer that keeps nothing, so nothing it refuses passes
    here. The message is spent as a send spends it (a reader body read out, the framing
    headers set): check one made for the purpose.
    """
    message.sendto(_Discard())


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
