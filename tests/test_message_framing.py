"""How `sendto` frames the body that is actually sent, read back by an independent parser."""

import io
from collections.abc import Callable

import h11
import pytest
from test_message_incoming import fed
from test_outgoing import RecordingWriter, header_lines, parse_request, sent

from vostel._http import (
    URL,
    FramingError,
    HttpSendTo,
    IncompleteMessage,
    Request,
    RequestIO,
    Response,
)


class Untouched(io.BytesIO):
    """A body that must not be read."""

    def read(self, size: int | None = -1, /) -> bytes:
        raise AssertionError("body was read")


def framing(message: HttpSendTo) -> list[tuple[str, str]]:
    return [
        (name, value)
        for name in ("content-length", "transfer-encoding")
        for value in message.headers.get(name, [])
    ]


def after_head(writer: RecordingWriter) -> bytes:
    return writer.data.split(b"\r\n\r\n", 1)[1]


# --- Requests ---------------------------------------------------------------------------


def request(method: str, body: bytes | io.BytesIO | None = None, **headers: str) -> Request:
    return Request(method, URL(host="h", path="/p"), headers=headers or None, body=body)


@pytest.mark.parametrize(
    ("make", "lines", "rest", "body"),
    [
        # A request without a body says nothing of one (a chunked GET is refused by servers).
        (lambda: request("GET"), [], b"", b""),
        (lambda: request("DELETE"), [], b"", b""),
        (lambda: request("GET", **{"content-length": "5"}), [], b"", b""),
        # Methods that carry a body by nature say that it is empty.
        (lambda: request("POST"), [("content-length", "0")], b"", b""),
        (lambda: request("PUT"), [("content-length", "0")], b"", b""),
        (lambda: request("patch"), [("content-length", "0")], b"", b""),
        (lambda: request("POST", b"abc"), [("content-length", "3")], b"abc", b"abc"),
        (lambda: request("POST", io.BytesIO(b"abc")), [("transfer-encoding", "chunked")],
         b"3\r\nabc\r\n0\r\n\r\n", b"abc"),
    ],
)  # fmt: skip
def test_request_framing(
    make: Callable[[], Request], lines: list[tuple[str, str]], rest: bytes, body: bytes
) -> None:
    message = make()
    writer = sent(message)

    assert framing(message) == lines
    assert after_head(writer) == rest
    head, received = parse_request(writer.data)
    assert (head.method, received) == (message.method.encode(), body)


@pytest.mark.parametrize("http_version", ["1.0", "1.1"])
@pytest.mark.parametrize("request_method", ["HEAD", "GET"])
def test_request_ignores_response_context(request_method: str, http_version: str) -> None:
    writer = RecordingWriter()
    request("POST", io.BytesIO(b"abc")).sendto(
        writer, request_method=request_method, http_version=http_version
    )
    assert after_head(writer) == b"3\r\nabc\r\n0\r\n\r\n"


# --- Responses --------------------------------------------------------------------------


def parsed_response(data: bytes, method: str) -> tuple[h11.Response, bytes]:
    """Head and body as a client that sent `method` reads them; the stream ends after data."""
    conn = h11.Connection(our_role=h11.CLIENT)
    conn.send(h11.Request(method=method, target="/", headers=[("host", "h")]))
    conn.send(h11.EndOfMessage())
    conn.receive_data(data)
    head = conn.next_event()
    if isinstance(head, h11.InformationalResponse):
        assert conn.next_event() is h11.NEED_DATA  # no body, nothing trails it
        return head, b""  # type: ignore[return-value]
    assert isinstance(head, h11.Response), head
    body = b""
    while not isinstance(event := conn.next_event(), h11.EndOfMessage):
        if event is h11.NEED_DATA:
            conn.receive_data(b"")  # a body delimited by the end of the stream
            continue
        assert isinstance(event, h11.Data), event
        body += event.data
    # Nothing trails the message.
    assert conn.next_event() in (h11.NEED_DATA, h11.PAUSED, h11.ConnectionClosed())
    return head, body


CHUNKED = [("transfer-encoding", "chunked")]


ABC_CHUNKED = b"3\r\nabc\r\n0\r\n\r\n"


@pytest.mark.parametrize(
    ("make", "context", "lines", "rest", "body"),
    [
        # Statuses that never have a body: no framing, no body bytes, the body not read.
        (lambda: Response(204, body=b"x"), {}, [], b"", b""),
        (lambda: Response(304, headers={"content-length": "10"}, body=Untouched()), {}, [], b"",
         b""),
        (lambda: Response(103, headers={"transfer-encoding": "chunked"}), {}, [], b"", b""),
        (lambda: Response(100), {}, [], b"", b""),
        # HEAD: the head that GET would get, no body bytes, the body not read.
        (lambda: Response(200, body=b"hello"), {"request_method": "HEAD"},
         [("content-length", "5")], b"", b""),
        (lambda: Response(200, body=Untouched()), {"request_method": "head"}, CHUNKED, b"", b""),
        (lambda: Response(200), {"request_method": "HEAD"}, CHUNKED, b"", b""),
        # HTTP/1.0 knows no chunks: an unknown length ends with the stream.
        (lambda: Response(200, body=io.BytesIO(b"abc")), {"http_version": "1.0"}, [], b"abc",
         b"abc"),
        (lambda: Response(200, headers={"transfer-encoding": "gzip"}, body=io.BytesIO(b"ab")),
         {"http_version": "1.0"}, [], b"ab", b"ab"),
        (lambda: Response(200), {"http_version": "1.0"}, [("content-length", "0")], b"", b""),
        (lambda: Response(200, body=b"abc"), {"http_version": "1.0"},
         [("content-length", "3")], b"abc", b"abc"),
        (lambda: Response(200, body=io.BytesIO(b"abc")), {"http_version": "1.1"}, CHUNKED,
         ABC_CHUNKED, b"abc"),
        (lambda: Response(404), {}, CHUNKED, b"0\r\n\r\n", b""),
        # A length the caller declared for a body that has none goes out as it is.
        (lambda: Response(200, headers={"content-length": "0"}), {}, [("content-length", "0")],
         b"", b""),
    ],
)  # fmt: skip
def test_response_framing(
    make: Callable[[], Response],
    context: dict[str, str],
    lines: list[tuple[str, str]],
    rest: bytes,
    body: bytes,
) -> None:
    message = make()
    writer = RecordingWriter()
    message.sendto(writer, **context)  # type: ignore[arg-type]

    assert framing(message) == lines
    assert after_head(writer) == rest
    head, received = parsed_response(writer.data, context.get("request_method", "GET").upper())
    assert (head.status_code, received) == (message.status, body)


@pytest.mark.parametrize(
    ("make", "closes", "connection"),
    [
        (lambda: Response(200, body=b"hi"), True, [b"close"]),
        (lambda: Response(404), True, [b"close"]),
        # The caller's own field, in any case, gives way: one Connection field goes out.
        (lambda: Response(200, headers={"Connection": "keep-alive"}), True, [b"close"]),
        (lambda: Response(200, headers={"CONNECTION": "upgrade", "connection": "keep-alive"}),
         True, [b"close"]),
        # The connection outlives an interim answer.
        (lambda: Response(100), True, []),
        (lambda: Response(200, body=b"hi"), False, []),
    ],
)  # fmt: skip
def test_response_that_closes_its_connection_says_so_once(
    make: Callable[[], Response], closes: bool, connection: list[bytes]
) -> None:
    writer = RecordingWriter()
    make().sendto(writer, closes_connection=closes)

    head, _ = parsed_response(writer.data, "GET")
    assert [value for name, value in head.headers if name == b"connection"] == connection


# --- Incoming streams as bodies ---------------------------------------------------------


def test_unfinished_chunked_upload_echoed_goes_out_chunked() -> None:
    # Its length is not known while its end has not come: each piece waits for a read.
    upload = RequestIO()
    pieces = [
        b"PUT /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n",
        b"2\r\nlo\r\n",
        b"0\r\n\r\n",
    ]
    message = Response(200, body=upload)
    with fed(upload, pieces, ended=False):
        writer = sent(message)

    assert framing(message) == CHUNKED
    assert after_head(writer).endswith(b"lo\r\n0\r\n\r\n")  # chunks as the reads went
    assert parsed_response(writer.data, "GET")[1] == b"hello"


@pytest.mark.parametrize(
    "raw",
    [
        b"PUT /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
        b"PUT /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n",
    ],
    ids=["sized", "whole-chunked"],
)
def test_whole_upload_echoed_goes_out_with_its_length(raw: bytes) -> None:
    upload = RequestIO()
    upload.write(raw)  # whole: the body goes into the pipe without waiting for a read
    message = Response(200, body=upload)
    writer = sent(message)

    assert framing(message) == [("content-length", "5")]
    assert after_head(writer) == b"hello"
    assert parsed_response(writer.data, "GET")[1] == b"hello"


# --- A body that does not match its length ----------------------------------------------


@pytest.mark.parametrize(
    ("length", "body", "error", "rest"),
    [
        ("10", io.BytesIO(b"12345"), "Body ended after 5 of 10 bytes of its content-length",
         b"12345"),
        ("3", io.BytesIO(b"abcdef"), "Body runs past its content-length of 3 bytes", b"abc"),
        ("4096", io.BytesIO(b"a" * 5000), "Body runs past its content-length of 4096 bytes",
         b"a" * 4096),
        ("5", None, "Body ended after 0 of 5 bytes of its content-length", b""),
    ],
)  # fmt: skip
def test_body_that_misses_its_length_raises_after_what_it_wrote(
    length: str, body: io.BytesIO | None, error: str, rest: bytes
) -> None:
    writer = RecordingWriter()
    with pytest.raises(FramingError) as raised:
        Response(200, headers={"content-length": length}, body=body).sendto(writer)

    assert str(raised.value) == error
    assert isinstance(raised.value, ValueError)
    assert header_lines(writer) == [f"content-length: {length}".encode()]
    assert after_head(writer) == rest


def test_echoed_upload_that_ends_short_raises_its_failure() -> None:
    upload = RequestIO()
    writer = RecordingWriter()
    with fed(upload, [b"PUT /p HTTP/1.1\r\nContent-Length: 10\r\n\r\nhello"]):
        with pytest.raises(IncompleteMessage):
            Response(200, body=upload).sendto(writer)

    assert header_lines(writer) == [b"content-length: 10"]
    assert after_head(writer) == b"hello"


@pytest.mark.parametrize("length", ["abc", "-1", "1, 2", "", "٣"])
def test_declared_length_that_is_not_a_number_is_refused_before_any_write(length: str) -> None:
    writer = RecordingWriter()
    with pytest.raises(ValueError, match="Header content-length .* is not one length"):
        Response(200, headers={"content-length": length}, body=io.BytesIO(b"x")).sendto(writer)
    assert writer.log == []


# --- The body setter keeps only the length it made --------------------------------------


def replaced_after_bytes() -> Response:
    message = Response(200, body=b"abcdef")
    message.body = io.BytesIO(b"abc")
    return message


def caller_length_after_bytes() -> Response:
    message = Response(200, body=b"abcdef")
    message.set_header("content-length", "3")
    message.body = io.BytesIO(b"abc")
    return message


def caller_length_then_reader() -> Response:
    message = Response(200, headers={"x": "1"})
    message.set_header("content-length", "3")
    message.body = io.BytesIO(b"abc")
    return message


def none_after_bytes() -> Request:
    message = request("GET", b"abc")
    message.body = None
    return message


def resent_with_a_reader() -> Response:
    message = Response(200, body=io.BytesIO(b"ab"))
    sent(message)
    message.body = b"xyz"
    sent(message)
    message.body = io.BytesIO(b"abc")
    return message


@pytest.mark.parametrize(
    ("make", "lines", "rest"),
    [
        (replaced_after_bytes, CHUNKED, b"3\r\nabc\r\n0\r\n\r\n"),
        (caller_length_after_bytes, [("content-length", "3")], b"abc"),
        (caller_length_then_reader, [("content-length", "3")], b"abc"),
        (none_after_bytes, [], b""),
        (resent_with_a_reader, CHUNKED, b"3\r\nabc\r\n0\r\n\r\n"),
    ],
)
def test_framing_follows_the_body_that_is_sent(
    make: Callable[[], HttpSendTo], lines: list[tuple[str, str]], rest: bytes
) -> None:
    message = make()
    writer = sent(message)
    assert framing(message) == lines
    assert after_head(writer) == rest


# --- Reason phrase ----------------------------------------------------------------------


def reason_assigned() -> Response:
    message = Response(200)
    message.reason = "Gone Fishing"
    message.status = 503
    return message


def reason_reset() -> Response:
    message = Response(200, reason="Fine")
    message.reason = None
    message.status = 404
    return message


def status_changed(reason: str | None) -> Callable[[], Response]:
    def make() -> Response:
        message = Response(200, reason=reason)
        message.status = 404
        return message

    return make


@pytest.mark.parametrize(
    ("make", "line"),
    [
        (status_changed(None), b"HTTP/1.1 404 Not Found\r\n"),
        (status_changed(""), b"HTTP/1.1 404 Not Found\r\n"),
        (status_changed("Fine"), b"HTTP/1.1 404 Fine\r\n"),
        (reason_assigned, b"HTTP/1.1 503 Gone Fishing\r\n"),
        (reason_reset, b"HTTP/1.1 404 Not Found\r\n"),
    ],
)
def test_reason_follows_the_status_unless_given(make: Callable[[], Response], line: bytes) -> None:
    message = make()
    assert sent(message).log[0] == line
    assert message.reason == line.decode().split(" ", 2)[2].strip()


# --- What would not be a valid line is refused before the first write -------------------


@pytest.mark.parametrize(
    ("make", "error"),
    [
        (lambda: Response(200, headers={"Authorization: Bearer tok": "en"}),
         "Header name 'Authorization: Bearer tok' is not a valid token"),
        (lambda: Response(200, headers={"": "x"}), "Header name '' is not a valid token"),
        (lambda: Response(200, headers={"X(Y)": "x"}), "Header name 'X(Y)' is not a valid token"),
        (lambda: Response(200, headers={"Caf\xe9": "x"}),
         "Header name 'Caf\xe9' is not a valid token"),
        (lambda: Request("GE T", URL(path="/")), "Method 'GE T' is not a valid token"),
        (lambda: Request("", URL(path="/")), "Method '' is not a valid token"),
        (lambda: Request("GET", URL(path="/a b")),
         "Request target '/a b' contains whitespace or a control character"),
        (lambda: Request("GET", URL(path="/a\tb")),
         "Request target '/a\\tb' contains whitespace or a control character"),
        (lambda: Request("GET", URL(path="/", query="q=\x7f")),
         "Request target '/?q=\\x7f' contains whitespace or a control character"),
        (lambda: Request("GET", URL(path="/\x01")),
         "Request target '/\\x01' contains whitespace or a control character"),
        (lambda: Request("GET", URL(path="/\u00a0")),
         "Request target '/\\xa0' contains whitespace or a control character"),
    ],
)  # fmt: skip
def test_invalid_names_and_targets_are_refused_before_any_write(
    make: Callable[[], HttpSendTo], error: str
) -> None:
    writer = RecordingWriter()
    with pytest.raises(ValueError) as refused:
        make().sendto(writer)
    assert str(refused.value) == error
    assert writer.log == []


@pytest.mark.parametrize("name", ["X-Custom_1", "!#$%&'*+-.^_`|~", "ETag", "a"])
def test_every_token_character_is_taken(name: str) -> None:
    assert header_lines(sent(Response(200, headers={name: "v"}, body=b""))) == [
        f"{name}: v".encode(),
        b"content-length: 0",
    ]


# --- Field names in any case ------------------------------------------------------------


def response_with_header(name: str, value: str, body: bytes | io.BytesIO) -> Response:
    message = Response(200, body=body)
    message.header(name, value)
    return message


def request_with(headers: dict[str, str], body: bytes | io.BytesIO | None = None) -> Request:
    return Request("POST", URL(host="h", path="/p"), headers=headers, body=body)


def fields(data: bytes, *names: bytes) -> list[tuple[bytes, bytes]]:
    """The head's lines of these (lower-case) names, as sent: name as spelt, value."""
    head = data.split(b"\r\n\r\n", 1)[0].split(b"\r\n")[1:]
    lines = [tuple(line.split(b": ", 1)) for line in head]
    return [(name, value) for name, value in lines if name.lower() in names]  # type: ignore[misc]


FRAMING_NAMES = (b"content-length", b"transfer-encoding")


@pytest.mark.parametrize(
    ("make", "framing_lines", "body"),
    [
        # The body's own length replaces a length given in any case, in the caller's spelling
        # when the caller's entry came first.
        (lambda: response_with_header("Content-Length", "100", b"hello"),
         [(b"content-length", b"5")], b"hello"),
        (lambda: Response(200, headers={"CONTENT-LENGTH": "100"}, body=b"hello"),
         [(b"CONTENT-LENGTH", b"5")], b"hello"),
        # A caller's chunked coding in any case frames a bytes body in chunks.
        (lambda: Response(200, headers={"Transfer-Encoding": "chunked"}, body=b"hello"),
         [(b"Transfer-Encoding", b"chunked")], b"hello"),
        (lambda: response_with_header("TRANSFER-ENCODING", "Chunked", b"hello"),
         [(b"TRANSFER-ENCODING", b"Chunked")], b"hello"),
        # A length in any case for a body of unknown size: that length, and no chunks.
        (lambda: Response(200, headers={"Content-Length": "5"}, body=io.BytesIO(b"hello")),
         [(b"Content-Length", b"5")], b"hello"),
        # Another coding than chunked gives way to the framing that is sent.
        (lambda: Response(200, headers={"Transfer-Encoding": "gzip"}, body=b"hello"),
         [(b"content-length", b"5")], b"hello"),
        (lambda: Response(200, headers={"Transfer-Encoding": "gzip"}, body=io.BytesIO(b"hi")),
         [(b"Transfer-Encoding", b"chunked")], b"hi"),
    ],
)  # fmt: skip
def test_response_framing_follows_names_in_any_case(
    make: Callable[[], Response], framing_lines: list[tuple[bytes, bytes]], body: bytes
) -> None:
    writer = sent(make())
    assert fields(writer.data, *FRAMING_NAMES) == framing_lines
    assert parsed_response(writer.data, "GET")[1] == body


@pytest.mark.parametrize(
    ("make", "lines", "body"),
    [
        (lambda: request_with({"Content-Length": "100"}, b"abc"),
         [(b"Content-Length", b"3"), (b"host", b"h")], b"abc"),
        (lambda: request_with({"Transfer-Encoding": "chunked"}, b"abc"),
         [(b"Transfer-Encoding", b"chunked"), (b"host", b"h")], b"abc"),
        (lambda: request_with({"Content-Length": "3"}, io.BytesIO(b"abc")),
         [(b"Content-Length", b"3"), (b"host", b"h")], b"abc"),
        # The URL's host goes out once, in the place and spelling of a caller's Host line.
        (lambda: request_with({"Host": "h"}), [(b"Host", b"h"), (b"content-length", b"0")], b""),
        (lambda: request_with({"x": "1", "HOST": "old", "host": "other"}),
         [(b"HOST", b"h"), (b"content-length", b"0")], b""),
    ],
)  # fmt: skip
def test_request_framing_and_host_follow_names_in_any_case(
    make: Callable[[], Request], lines: list[tuple[bytes, bytes]], body: bytes
) -> None:
    writer = sent(make())
    assert fields(writer.data, *FRAMING_NAMES, b"host") == lines
    assert parse_request(writer.data)[1] == body


@pytest.mark.parametrize("name", ["host", "Host"])
def test_second_host_line_is_refused_before_any_write(name: str) -> None:
    message = request_with({})
    message.add_header(name, "other")
    writer = RecordingWriter()
    with pytest.raises(ValueError, match="^Header host has more than one value$"):
        message.sendto(writer)
    assert writer.log == []
