import io
from collections.abc import Callable
from http import HTTPStatus

import h11
import pytest

from vostel._http import URL, HttpSendTo, Request, Response, ResponseIO

FLUSH = "flush"


class RecordingWriter:
    """Logs every write and every flush, in order."""

    def __init__(self) -> None:
        self.log: list[bytes | str] = []

    def write(self, data: bytes, /) -> int:
        self.log.append(bytes(data))
        return len(data)

    def flush(self) -> None:
        self.log.append(FLUSH)

    @property
    def data(self) -> bytes:
        return b"".join(item for item in self.log if isinstance(item, bytes))


class SizedReader(io.BytesIO):
    def __len__(self) -> int:
        return len(self.getvalue())


def sent(message: HttpSendTo) -> RecordingWriter:
    writer = RecordingWriter()
    message.sendto(writer)
    return writer


def request(body: bytes | io.BytesIO) -> Request:
    return Request("GET", URL(host="h", path="/", query="test=1", fragment="test"), body=body)


# Each step is one write or one flush.
@pytest.mark.parametrize(
    ("make", "steps"),
    [
        (
            lambda: Response(200, body=b"test"),
            [
                b"HTTP/1.1 200 OK\r\n",
                b"content-length: 4\r\n",
                b"\r\n",
                FLUSH,
                b"test",
                FLUSH,
                b"",
                FLUSH,
            ],
        ),
        (
            lambda: request(b"test"),
            [
                b"GET /?test=1 HTTP/1.1\r\n",
                b"content-length: 4\r\n",
                b"host: h\r\n",
                b"\r\n",
                FLUSH,
                b"test",
                FLUSH,
                b"",
                FLUSH,
            ],
        ),
        (
            lambda: request(io.BytesIO(b"test")),
            [
                b"GET /?test=1 HTTP/1.1\r\n",
                b"host: h\r\n",
                b"transfer-encoding: chunked\r\n",
                b"\r\n",
                FLUSH,
                b"4\r\ntest\r\n",
                b"0\r\n\r\n",
                FLUSH,
                b"",
                FLUSH,
            ],
        ),
        (
            lambda: Response(404),
            [
                b"HTTP/1.1 404 Not Found\r\n",
                b"transfer-encoding: chunked\r\n",
                b"\r\n",
                FLUSH,
                b"0\r\n\r\n",
                b"",
                FLUSH,
            ],
        ),
    ],
    ids=["response-bytes", "request-bytes", "request-reader", "response-no-body"],
)
def test_writes_and_flushes_step_by_step(
    make: Callable[[], HttpSendTo], steps: list[bytes | str]
) -> None:
    assert sent(make()).log == steps


# --- Round trip through an independent parser ---------------------------------------


def parse_request(data: bytes) -> tuple[h11.Request, bytes]:
    conn = h11.Connection(our_role=h11.SERVER)
    conn.receive_data(data)
    head = conn.next_event()
    assert isinstance(head, h11.Request), head
    return head, read_body(conn)


def parse_response(data: bytes) -> tuple[h11.Response, bytes]:
    conn = h11.Connection(our_role=h11.CLIENT)
    conn.send(h11.Request(method="GET", target="/", headers=[("host", "h")]))
    conn.send(h11.EndOfMessage())
    conn.receive_data(data)
    head = conn.next_event()
    assert isinstance(head, h11.Response), head
    return head, read_body(conn)


def read_body(conn: h11.Connection) -> bytes:
    body = b""
    while not isinstance(event := conn.next_event(), h11.EndOfMessage):
        assert isinstance(event, h11.Data), event
        body += event.data
    assert conn.next_event() is h11.NEED_DATA  # nothing trails the message
    return body


def wire_headers(message: HttpSendTo) -> list[tuple[bytes, bytes]]:
    return [
        (name.lower().encode(), value.encode())
        for name, values in message.headers.items()
        for value in values
    ]


BIG = bytes(range(256)) * 40  # more than one read of 4096


def request_with_several_headers() -> Request:
    message = Request("GET", URL(host="h", path="/a"), headers={"Accept": "text/plain"})
    message.add_header("X-Tag", "1")
    message.add_header("X-Tag", "2")
    return message


REQUESTS = [
    pytest.param(
        lambda: Request("post", URL(host="h", path="/a"), body=b"hello"),
        b"hello",
        id="content-length",
    ),
    pytest.param(
        lambda: Request("PUT", URL(host="h", path="/a"), body=io.BytesIO(BIG)),
        BIG,
        id="chunked-reader",
    ),
    pytest.param(
        lambda: Request("GET", URL(host="h", path="/a", query="x=1&y=2")), b"", id="no-body"
    ),
    pytest.param(lambda: Request("POST", URL(host="h", path="/"), body=b""), b"", id="empty-bytes"),
    pytest.param(
        lambda: Request(
            "POST", URL(host="h", path="/"), body=b"abc", headers={"transfer-encoding": "chunked"}
        ),
        b"abc",
        id="caller-chunked",
    ),
    pytest.param(
        lambda: Request("POST", URL(host="h", path="/"), body=SizedReader(BIG)),
        BIG,
        id="sized-reader",
    ),
    pytest.param(request_with_several_headers, b"", id="several-headers"),
]


def several_headers() -> Response:
    response = Response(201, body=b"{}", headers={"Content-Type": "application/json"})
    response.header("Set-Cookie", "a=1")
    response.header("Set-Cookie", "b=2")
    response.add_header("X-Empty", "")
    return response


RESPONSES = [
    pytest.param(lambda: Response(200, body=b"Hello world!"), b"Hello world!", id="content-length"),
    pytest.param(lambda: Response(200, body=io.BytesIO(BIG)), BIG, id="chunked-reader"),
    pytest.param(lambda: Response(404), b"", id="no-body"),
    pytest.param(lambda: Response(500, "Boom", body=b""), b"", id="empty-bytes"),
    pytest.param(
        lambda: Response(200, body=b"abc", headers={"transfer-encoding": "chunked"}),
        b"abc",
        id="caller-chunked",
    ),
    pytest.param(several_headers, b"{}", id="several-headers"),
]


@pytest.mark.parametrize(("make", "body"), REQUESTS)
def test_requests_parse_back(make: Callable[[], Request], body: bytes) -> None:
    message = make()
    head, received = parse_request(sent(message).data)
    target = str(URL(path=message.url.path, query=message.url.query))
    assert (head.method, head.target) == (message.method.encode(), target.encode())
    assert list(head.headers) == wire_headers(message)
    assert received == body


@pytest.mark.parametrize(("make", "body"), RESPONSES)
def test_responses_parse_back(make: Callable[[], Response], body: bytes) -> None:
    message = make()
    head, received = parse_response(sent(message).data)
    assert (head.status_code, head.reason) == (message.status, message.reason.encode())
    assert list(head.headers) == wire_headers(message)
    assert received == body


# --- Header table and framing -------------------------------------------------------


def header_lines(writer: RecordingWriter) -> list[bytes]:
    head = writer.data.split(b"\r\n\r\n", 1)[0]
    return head.split(b"\r\n")[1:]


def test_body_setter_adds_length_after_given_headers() -> None:
    message = HttpSendTo(body=b"xy", headers={"a": "1"})
    assert list(message.headers.items()) == [("a", ["1"]), ("content-length", ["2"])]


def test_empty_bytes_body_sends_zero_length() -> None:
    writer = sent(Response(200, body=b""))
    assert header_lines(writer) == [b"content-length: 0"]
    assert writer.data.endswith(b"\r\n\r\n")


def test_empty_bytes_body_under_caller_chunked_sends_only_last_chunk() -> None:
    writer = sent(Response(200, body=b"", headers={"transfer-encoding": "chunked"}))
    assert header_lines(writer) == [b"transfer-encoding: chunked"]
    assert writer.data.split(b"\r\n\r\n", 1)[1] == b"0\r\n\r\n"


@pytest.mark.parametrize(
    ("headers", "body", "lines", "rest"),
    [
        # Names in any case take part in framing, and keep the caller's spelling.
        ({"Content-Length": "3"}, b"abc", [b"Content-Length: 3"], b"abc"),
        ({"Content-Length": "3"}, io.BytesIO(b"abc"), [b"Content-Length: 3"], b"abc"),
        # A given length goes out unchanged for a body of unknown length.
        ({"content-length": "3"}, io.BytesIO(b"abc"), [b"content-length: 3"], b"abc"),
        (
            {"transfer-encoding": "gzip"},
            io.BytesIO(b"abc"),
            [b"transfer-encoding: chunked"],
            b"3\r\nabc\r\n0\r\n\r\n",
        ),
        (
            {"transfer-encoding": "Chunked"},
            b"abc",
            [b"transfer-encoding: Chunked"],
            b"3\r\nabc\r\n0\r\n\r\n",
        ),
        # A length never goes out beside a transfer coding.
        ({"transfer-encoding": "gzip, chunked"}, b"abc", [b"content-length: 3"], b"abc"),
        # A sized body's own length replaces a given one.
        (
            {"content-length": "99", "x": "1"},
            SizedReader(b"abc"),
            [b"content-length: 3", b"x: 1"],
            b"abc",
        ),
    ],
)
def test_framing_rules(
    headers: dict[str, str], body: object, lines: list[bytes], rest: bytes
) -> None:
    writer = sent(Response(200, headers=headers, body=body))  # type: ignore[arg-type]
    assert header_lines(writer) == lines
    assert writer.data.split(b"\r\n\r\n", 1)[1] == rest


def test_transfer_encoding_decision_is_left_in_table() -> None:
    message = Response(200, headers={"transfer-encoding": "chunked"}, body=b"abc")
    sent(message)
    assert "content-length" not in message.headers


def test_readable_body_after_bytes_drops_the_length_of_the_bytes() -> None:
    message = Response(200, body=b"abcdef")
    message.body = io.BytesIO(b"abc")
    writer = sent(message)
    assert header_lines(writer) == [b"transfer-encoding: chunked"]
    assert writer.data.endswith(b"\r\n\r\n3\r\nabc\r\n0\r\n\r\n")


def test_chunks_follow_reads_of_4096_in_lower_hex() -> None:
    writer = sent(Response(200, body=io.BytesIO(b"a" * (4096 + 0xAB))))
    chunks = [item for item in writer.log if isinstance(item, bytes)][3:-1]
    assert chunks == [
        b"1000\r\n" + b"a" * 4096 + b"\r\n",
        b"ab\r\n" + b"a" * 0xAB + b"\r\n",
        b"0\r\n\r\n",
    ]


def test_read_returning_none_ends_body() -> None:
    class NoneAtEnd:
        def __init__(self) -> None:
            self.pieces = [b"ab", None]

        def read(self, size: int = -1, /) -> bytes | None:
            return self.pieces.pop(0)

    writer = sent(Response(200, body=NoneAtEnd()))  # type: ignore[arg-type]
    assert writer.data.endswith(b"\r\n\r\n2\r\nab\r\n0\r\n\r\n")


def test_get_header() -> None:
    message = Response(200, headers={"a": "1"})
    message.add_header("b", "1")
    message.add_header("b", "2")
    assert message.get_header("a") == "1"
    assert message.get_header("missing") is None
    message.get_headers("a").clear()
    assert message.get_header("a") is None
    with pytest.raises(ValueError) as refused:
        message.get_header("b")
    assert str(refused.value) == "Header b has more than one value"


def test_set_header_keeps_place_and_get_headers_of_absent_is_new_list() -> None:
    message = HttpSendTo(headers={"a": "1", "b": "2"})
    message.set_header("a", "3")
    assert list(message.headers.items()) == [("a", ["3"]), ("b", ["2"])]
    message.get_headers("c").append("x")
    assert "c" not in message.headers


# --- Requests and responses ---------------------------------------------------------


def test_request_method_upper_cased_and_host_replaced_in_place() -> None:
    message = Request("get", URL(host="real", path="/p"), headers={"host": "old", "Host": "x"})
    writer = sent(message)
    assert writer.log[0] == b"GET /p HTTP/1.1\r\n"
    assert header_lines(writer) == [b"host: real"]


def test_request_without_host_sends_no_host_line() -> None:
    writer = sent(Request("GET", URL(path="/p")))
    assert not any(line.lower().startswith(b"host:") for line in header_lines(writer))


def test_request_line_holds_only_path_and_query() -> None:
    url = URL(schema="http", userinfo="u", host="h", port=8, path="/p", query="q", fragment="f")
    assert Request("GET", url).statusline == b"GET /p?q HTTP/1.1\r\n"


@pytest.mark.parametrize(
    ("status", "reason", "line"),
    [
        (200, None, b"HTTP/1.1 200 OK\r\n"),
        (200, "", b"HTTP/1.1 200 OK\r\n"),
        (299, None, b"HTTP/1.1 299 Unknown\r\n"),
        (200, "Fine", b"HTTP/1.1 200 Fine\r\n"),
    ],
)
def test_response_status_line(status: int, reason: str | None, line: bytes) -> None:
    assert Response(status, reason).statusline == line


def test_reason_follows_a_reassigned_status() -> None:
    message = Response(200)
    message.status = 404
    assert sent(message).log[0] == b"HTTP/1.1 404 Not Found\r\n"


@pytest.mark.parametrize(
    ("status", "phrase"),
    [
        (100, "Continue"),
        (101, "Switching Protocols"),
        (200, "OK"),
        (201, "Created"),
        (202, "Accepted"),
        (204, "No Content"),
        (301, "Moved Permanently"),
        (302, "Found"),
        (304, "Not Modified"),
        (400, "Bad Request"),
        (401, "Unauthorized"),
        (403, "Forbidden"),
        (404, "Not Found"),
        (405, "Method Not Allowed"),
        (408, "Request Timeout"),
        (409, "Conflict"),
        (413, "Payload Too Large"),
        (414, "URI Too Long"),
        (431, "Request Header Fields Too Large"),
        (500, "Internal Server Error"),
        (501, "Not Implemented"),
        (502, "Bad Gateway"),
        (503, "Service Unavailable"),
        (504, "Gateway Timeout"),
        (203, "Unknown"),
        (418, "Unknown"),
        (0, "Unknown"),
        (999, "Unknown"),
    ],
)
def test_reason_text(status: int, phrase: str) -> None:
    assert Response.reason_text(status) == phrase


def test_plain_message_has_no_start_line_and_writes_nothing() -> None:
    writer = RecordingWriter()
    with pytest.raises(NotImplementedError):
        HttpSendTo(body=b"x").sendto(writer)
    assert writer.log == []


def test_unencodable_start_line_writes_nothing() -> None:
    writer = RecordingWriter()
    with pytest.raises(UnicodeEncodeError):
        Response(200, "Très bien").sendto(writer)
    assert writer.log == []


# --- Streams and repeated sending ---------------------------------------------------


class NoFlush:
    def __init__(self) -> None:
        self.log: list[bytes] = []

    def write(self, data: bytes, /) -> int:
        self.log.append(data)
        return len(data)


class FlushNotCallable(NoFlush):
    flush = "not callable"


@pytest.mark.parametrize("writer_type", [NoFlush, FlushNotCallable])
def test_writer_without_callable_flush(writer_type: type[NoFlush]) -> None:
    writer = writer_type()
    Response(200, body=b"test").sendto(writer)
    assert writer.log == [b"HTTP/1.1 200 OK\r\n", b"content-length: 4\r\n", b"\r\n", b"test", b""]


def test_bytes_body_goes_out_whole_every_time() -> None:
    message = Response(200, body=b"test")
    assert sent(message).log == sent(message).log


def test_readable_body_is_consumed_by_first_send() -> None:
    message = Response(200, body=io.BytesIO(b"test"))
    first, second = sent(message), sent(message)
    assert first.data.endswith(b"\r\n\r\n4\r\ntest\r\n0\r\n\r\n")
    assert second.data.endswith(b"\r\n\r\n0\r\n\r\n")
    assert header_lines(second) == [b"transfer-encoding: chunked"]


# --- Refusing line breaks in start and header lines ---------------------------------


def with_header(name: str, value: str) -> Callable[[], HttpSendTo]:
    def make() -> HttpSendTo:
        message = Response(200, body=b"x", headers={"X-Ok": "fine"})
        message.add_header(name, "first")
        message.add_header(name, value)
        return message

    return make


BREAKS = [
    pytest.param(char, id=label) for char, label in [("\r", "CR"), ("\n", "LF"), ("\0", "NUL")]
]


@pytest.mark.parametrize("char", BREAKS)
@pytest.mark.parametrize(
    ("make", "message"),
    [
        (lambda c: with_header("X-Foo", f"a{c}Evil: 1")(), "Header X-Foo contains"),
        (lambda c: with_header(f"X{c}Foo", "v")(), "Header X{esc}Foo contains"),
        (lambda c: Request(f"GE{c}T", URL(host="h", path="/")), "Method GE{esc}T contains"),
        (
            lambda c: Request("GET", URL(host="h", path=f"/a{c}b")),
            "Request target /a{esc}b contains",
        ),
        (
            lambda c: Request("GET", URL(host="h", path="/", query=f"q{c}")),
            "Request target /?q{esc} contains",
        ),
        (lambda c: Request("GET", URL(host=f"h{c}x", path="/")), "Header host contains"),
        (lambda c: Response(200, f"OK{c}X: 1"), "Reason OK{esc}X: 1 contains"),
    ],
    ids=["header-value", "header-name", "method", "path", "query", "host", "reason"],
)
def test_line_breaks_are_refused_before_any_write(
    make: Callable[[str], HttpSendTo], message: str, char: str
) -> None:
    escaped = {"\r": "\\r", "\n": "\\n", "\0": "\\x00"}[char]
    writer = RecordingWriter()
    with pytest.raises(ValueError) as refused:
        make(char).sendto(writer)
    assert str(refused.value) == message.format(esc=escaped) + " CR, LF or NUL"
    assert writer.log == []


# --- Status codes -------------------------------------------------------------------


@pytest.mark.parametrize("status", [-1, 0, 99, 600, 1000, 250.0, True, False, "200", None])
def test_status_that_is_no_code_is_refused_before_any_write(status: object) -> None:
    message = Response(200, body=b"x")
    message.status = status  # type: ignore[assignment]
    writer = RecordingWriter()
    with pytest.raises(ValueError) as refused:
        message.sendto(writer)
    assert str(refused.value) == f"Status {status!r} is not a status code from 100 to 599"
    assert writer.log == []


@pytest.mark.parametrize(
    ("status", "line"),
    [
        (100, b"HTTP/1.1 100 Continue\r\n"),  # an interim answer is for the server to send
        (599, b"HTTP/1.1 599 Unknown\r\n"),
        (HTTPStatus.CREATED, b"HTTP/1.1 201 Created\r\n"),
    ],
)
def test_status_codes_from_100_to_599_go_out(status: int, line: bytes) -> None:
    writer = sent(Response(status))
    assert writer.log[0] == line


# --- Field values -------------------------------------------------------------------


@pytest.mark.parametrize(
    ("value", "wire"),
    [
        ("café", b"caf\xe9"),  # beyond ASCII: ISO-8859-1, as values are read on input
        ("\xa0\xff", b"\xa0\xff"),
        ("a\tb", b"a\tb"),  # a tab is no control character here
    ],
)
def test_value_beyond_ascii_goes_out_as_latin_1(value: str, wire: bytes) -> None:
    message = Response(200, body=b"ok")
    message.header("X-A", value)
    data = sent(message).data
    assert (b"x-a", wire) in list(parse_response(data)[0].headers)
    with ResponseIO() as received:  # and vostel reads it back as it was
        received.write(data)
        assert received.headers["x-a"] == [value]


@pytest.mark.parametrize(
    ("value", "error"),
    [
        ("€", "Header X-A contains a character that ISO-8859-1 cannot encode"),
        ("\u0100", "Header X-A contains a character that ISO-8859-1 cannot encode"),
        ("a\x1bb", "Header X-A contains a control character"),  # ESC
        ("a\x7f", "Header X-A contains a control character"),  # DEL
        ("\x01", "Header X-A contains a control character"),
        ("a\x0bb", "Header X-A contains a control character"),
    ],
)
def test_value_that_cannot_go_out_is_refused_before_any_write(value: str, error: str) -> None:
    for make in (
        lambda: Response(200, body=b"x", headers={"X-A": value}),
        lambda: Request("GET", URL(host="h", path="/"), headers={"X-A": value}),
    ):
        writer = RecordingWriter()
        with pytest.raises(ValueError) as refused:
            make().sendto(writer)
        assert str(refused.value) == error
        assert writer.log == []


def test_caller_chosen_encoding_holds_for_header_lines() -> None:
    message = Response(200, body=b"", headers={"X-A": "café €"})
    message.encoding = "utf-8"
    assert header_lines(sent(message))[0] == "X-A: café €".encode()
