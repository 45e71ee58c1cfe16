import io
import threading
import time
from collections.abc import Callable, Sized
from types import TracebackType
from typing import TYPE_CHECKING, Self, final

from httptools import HttpParserUpgrade, HttpRequestParser, HttpResponseParser, parse_url

from vostel._compat import Reader, Writer, override
from vostel._pipe import PipeIO

if TYPE_CHECKING:
    from _typeshed import ReadableBuffer, WriteableBuffer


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


class HttpSendTo:
    def __init__(
        self,
        body: bytes | Reader[bytes] | None = None,
        headers: dict[str, str] | None = None,
    ) -> None:
        self.headers: dict[str, list[str]] = {}
        self.encoding = "us-ascii"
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
            self.set_header("content-length", str(len(body)))
        self._body = body

    @property
    def statusline(self) -> bytes:
        raise NotImplementedError

    def add_header(self, name: str, value: str) -> None:
        self.headers.setdefault(name, []).append(value)

    def set_header(self, name: str, value: str) -> None:
        self.headers[name] = [value]

    def get_headers(self, name: str) -> list[str]:
        return self.headers.get(name, [])

    def get_header(self, name: str) -> str | None:
        values = self.get_headers(name)
        if len(values) > 1:
            raise ValueError("Header " + name + " has more than one value")
        return values[0] if values else None

    def sendto(self, stream: Writer[bytes]) -> None:
        body = self.body
        if isinstance(body, bytes):
            body = io.BytesIO(body)

        def flush() -> None:
            stream_flush = getattr(stream, "flush", None)
            if callable(stream_flush):
                stream_flush()

        statusline = self.statusline
        for name, values in self.headers.items():
            _refuse_line_break("Header", name, *values)
        stream.write(statusline)

        transfer_encodings = self.headers.get("transfer-encoding")
        transfer_encoding = transfer_encodings[0].lower() if transfer_encodings else ""
        if transfer_encoding == "chunked":
            self.headers.pop("content-length", None)
        elif isinstance(body, Sized):
            self.set_header("content-length", str(len(body)))
        elif "content-length" not in self.headers:
            transfer_encoding = "chunked"
            self.set_header("transfer-encoding", "chunked")
        chunked = transfer_encoding == "chunked"

        for name, values in self.headers.items():
            for value in values:
                stream.write(f"{name}: {value}\r\n".encode(self.encoding))
        stream.write(b"\r\n")
        flush()

        if body is not None:
            while data := body.read(4096):
                stream.write(b"%x\r\n%s\r\n" % (len(data), data) if chunked else data)
            if chunked:
                stream.write(b"0\r\n\r\n")
            flush()
        elif chunked:
            stream.write(b"0\r\n\r\n")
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
        self.reason = reason if reason else Response.reason_text(status)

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
