"""Incoming message streams: how a message ends, how it fails, and what the consumer learns."""

import random
import threading
from collections.abc import Callable, Iterator
from contextlib import contextmanager

import pytest
from httptools import HttpRequestParser, HttpResponseParser

from vostel._http import (
    MAX_HEAD_SIZE,
    CallbacksIO,
    HeadTooLarge,
    IncompleteMessage,
    MessageError,
    MessageTimeout,
    RequestIO,
    ResponseIO,
)
from vostel._pipe import PipeIO

TIMEOUT = 5.0
SHORT = 0.2  # a time-out that must run out


def pieces_of(raw: bytes, way: str) -> list[bytes]:
    if way == "whole":
        return [raw]
    if way == "bytes":
        return [raw[i : i + 1] for i in range(len(raw))]
    cuts = sorted(random.Random(raw).sample(range(1, len(raw)), min(6, len(raw) - 1)))
    return [raw[a:b] for a, b in zip([0, *cuts], [*cuts, len(raw)], strict=True)]


WAYS = ["whole", "bytes", "split"]


@contextmanager
def fed(
    stream: CallbacksIO, pieces: list[bytes], *, ended: bool = True
) -> Iterator[list[BaseException]]:
    """Feeds pieces on a thread of their own, as the link does, then the peer's end of stream.

    Yields the failures that writing raised; the feeder must be done when the block ends.
    """
    failures: list[BaseException] = []

    def feed() -> None:
        try:
            for piece in pieces:
                stream.write(piece)
                stream.flush()
        except MessageError as failure:
            failures.append(failure)
        if ended:
            stream.end_of_stream()

    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    try:
        yield failures
        feeder.join(TIMEOUT)
        assert not feeder.is_alive(), "feeder held"
    finally:
        stream.close()  # releases whatever is held, so a failing test cannot hang


def read_all(stream: CallbacksIO) -> bytes:
    data = b""
    while part := stream.read(7):
        data += part
    return data


# --- The end of the stream --------------------------------------------------------------

RESPONSE_HEAD = b"HTTP/1.1 200 OK\r\nServer: x\r\n"


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize(
    ("head", "request_method", "body"),
    [
        # Neither a length nor chunks: the body runs to the end of the stream.
        (RESPONSE_HEAD + b"\r\n", "GET", b"all of it"),
        (RESPONSE_HEAD + b"Content-Length: 4\r\n\r\n", "GET", b"four"),
        # Bodiless whatever their head says, so complete at the head.
        (b"HTTP/1.1 204 No Content\r\n\r\n", "GET", b""),
        (b"HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n", "GET", b""),
        (RESPONSE_HEAD + b"Content-Length: 5\r\n\r\n", "HEAD", b""),
        (RESPONSE_HEAD + b"Transfer-Encoding: chunked\r\n\r\n", "HEAD", b""),
    ],
)
def test_response_that_ends_with_the_stream_is_complete(
    head: bytes, request_method: str, body: bytes, way: str
) -> None:
    stream = ResponseIO(request_method=request_method)
    with fed(stream, pieces_of(head + body, way)) as failures:
        assert stream.status == int(head.split()[1])
        assert read_all(stream) == body
    assert failures == []
    assert (stream.complete, stream.finished) == (True, True)
    assert stream.read() == b""


@pytest.mark.parametrize("request_method", ["HEAD", "head"])
def test_response_to_head_ends_with_its_head_without_the_end_of_stream(
    request_method: str,
) -> None:
    stream = ResponseIO(request_method=request_method)
    stream.write(RESPONSE_HEAD + b"Content-Length: 5\r\n\r\nHTTP/1.1 200 OK\r\n\r\n")

    assert (stream.complete, stream.finished) == (True, True)
    assert (stream.status, len(stream), stream.read()) == (200, 5, b"")
    assert stream.headers == {"server": ["x"], "content-length": ["5"]}


@pytest.mark.parametrize("request_method", ["GET", "HEAD"])
def test_status_line_without_reason_text_reads_as_an_empty_reason(request_method: str) -> None:
    stream = ResponseIO(request_method=request_method)
    stream.write(b"HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n")

    assert (stream.status, stream.reason, stream.complete) == (200, "", True)


CHUNKED_HEAD = b"Transfer-Encoding: chunked\r\n\r\n"


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize(
    ("stream_cls", "raw", "body"),
    [
        (ResponseIO, RESPONSE_HEAD + b"Content-Length: 10\r\n\r\n01234", b"01234"),
        (ResponseIO, RESPONSE_HEAD + CHUNKED_HEAD + b"3\r\nabc\r\n", b"abc"),
        (ResponseIO, RESPONSE_HEAD + CHUNKED_HEAD + b"3\r\nabc\r\n0\r\n", b"abc"),
        (RequestIO, b"PUT /f HTTP/1.1\r\nContent-Length: 10\r\n\r\n01234", b"01234"),
        (RequestIO, b"PUT /f HTTP/1.1\r\n" + CHUNKED_HEAD + b"2\r\nab", b"ab"),
    ],
)
def test_body_cut_by_the_end_of_stream_reads_then_raises(
    stream_cls: type[RequestIO] | type[ResponseIO], raw: bytes, body: bytes, way: str
) -> None:
    stream = stream_cls()
    with fed(stream, pieces_of(raw, way)) as failures:
        assert stream.head_complete
        received = b""
        with pytest.raises(IncompleteMessage) as raised:
            while len(received) < 100:
                received += stream.read(3)
    assert failures == []
    assert received == body
    assert raised.value.status == 400
    assert (stream.complete, stream.finished) == (False, True)


@pytest.mark.parametrize(
    "read",
    [
        lambda stream: stream.read(),
        lambda stream: stream.read(1),
        lambda stream: stream.readall(),
        lambda stream: stream.readline(),
        lambda stream: stream.readlines(),
        lambda stream: stream.readinto(bytearray(4)),
        lambda stream: len(stream),
    ],
    ids=["read", "read-1", "readall", "readline", "readlines", "readinto", "len"],
)
def test_every_read_after_a_failure_raises_it_again(read: Callable[[RequestIO], object]) -> None:
    stream = RequestIO()
    with pytest.raises(MessageError) as written:
        stream.write(b"POST / HTTP/1.1\r\n" + CHUNKED_HEAD + b"3\r\nabc\r\nzz\r\n")
    assert stream.read() == b"abc"  # what came before the failure is read first

    for _ in range(3):
        with pytest.raises(MessageError) as raised:
            read(stream)
        assert raised.value is written.value


def test_read_of_a_body_closed_by_its_consumer_ends_cleanly() -> None:
    stream = RequestIO()
    stream.write(b"PUT /f HTTP/1.1\r\nContent-Length: 10\r\n\r\n")
    stream.close()

    assert (stream.read(), stream.readline(), stream.readinto(bytearray(2))) == (b"", b"", 0)
    assert (stream.complete, stream.finished, len(stream)) == (False, True, 10)


def test_close_after_the_end_keeps_the_message_complete() -> None:
    stream = ResponseIO()
    with fed(stream, [RESPONSE_HEAD + b"\r\nuntil the end"]):
        assert read_all(stream) == b"until the end"
    stream.close()

    assert (stream.complete, stream.finished, len(stream)) == (True, True, 13)


@pytest.mark.parametrize(
    ("stream_cls", "raw", "attributes"),
    [
        (ResponseIO, b"", ["status", "reason", "headers", "len"]),
        (ResponseIO, b"HTTP/1.1 200 OK\r\nContent-Le", ["status", "reason", "headers"]),
        (RequestIO, b"", ["url", "method", "http_version", "headers"]),
        (RequestIO, b"GET /index HTTP/1.1\r\nHost: h\r\nAcc", ["url", "method", "headers"]),
    ],
)
def test_head_cut_by_the_end_of_stream_raises_from_every_property(
    stream_cls: type[RequestIO] | type[ResponseIO], raw: bytes, attributes: list[str]
) -> None:
    stream = stream_cls()
    stream.write(raw)
    stream.end_of_stream()

    assert stream.head_complete is False
    for attribute in attributes:
        with pytest.raises(IncompleteMessage):
            len(stream) if attribute == "len" else getattr(stream, attribute)


@pytest.mark.parametrize(
    ("stream_cls", "raw", "attributes"),
    [
        (ResponseIO, b"HTTP/1.1 2x0 OK\r\n\r\n", ["status", "reason", "headers"]),
        (RequestIO, b"GET /a b HTTP/1.1\r\n\r\n", ["url", "method", "http_version", "headers"]),
    ],
)
def test_head_that_does_not_parse_raises_from_every_property(
    stream_cls: type[RequestIO] | type[ResponseIO], raw: bytes, attributes: list[str]
) -> None:
    stream = stream_cls()
    with pytest.raises(MessageError) as written:
        stream.write(raw)

    for attribute in attributes:
        with pytest.raises(MessageError) as raised:
            getattr(stream, attribute)
        assert raised.value is written.value


def test_finished_tells_when_the_stream_takes_no_more_bytes() -> None:
    stream = RequestIO()
    stream.write(b"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n")
    assert not stream.finished
    feeder = threading.Thread(target=stream.write, args=(b"ab",), daemon=True)
    feeder.start()
    assert stream.read() == b"ab"
    feeder.join(TIMEOUT)
    assert not stream.finished
    stream.write(b"c")
    assert (stream.finished, stream.complete) == (True, True)


# --- Responses before the final one -----------------------------------------------------

INTERIM = (
    b"HTTP/1.1 100 Continue\r\n\r\n"
    b"HTTP/1.1 102 Processing\r\nX-Step: 1\r\n\r\n"
    b"HTTP/1.1 103 Early Hints\r\nLink: </style.css>\r\n\r\n"
)


@pytest.mark.parametrize("way", WAYS)
def test_interim_responses_are_skipped(way: str) -> None:
    stream = ResponseIO()
    raw = INTERIM + b"HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok"
    with fed(stream, pieces_of(raw, way), ended=False) as failures:
        assert (stream.status, stream.reason) == (201, "Created")
        assert stream.headers == {"content-length": ["2"]}
        assert read_all(stream) == b"ok"
    assert failures == []
    assert stream.complete


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize(
    ("status_line", "message"),
    [
        (b"HTTP/1.1 000 Zero", "Status code 000 is outside 100-599"),
        (b"HTTP/1.1 099 Early", "Status code 099 is outside 100-599"),
        (b"HTTP/1.1 600 Late", "Status code 600 is outside 100-599"),
        # No upgrade is ever asked for, so none can be agreed to.
        (b"HTTP/1.1 101 Switching Protocols", "Switching Protocols when no upgrade was asked for"),
    ],
)
def test_status_no_response_may_have_fails_the_response(
    status_line: bytes, message: str, way: str
) -> None:
    stream = ResponseIO()
    raw = status_line + b"\r\nUpgrade: x\r\nContent-Length: 2\r\n\r\nok"
    with fed(stream, pieces_of(raw, way), ended=False) as failures:
        # Its status never reads as an answer: the check comes before the status is given.
        with pytest.raises(MessageError) as raised:
            _ = stream.status
    assert failures == [raised.value]
    assert (str(raised.value), stream.complete, stream.finished) == (message, False, True)


@pytest.mark.parametrize("final", [200, 599])
def test_statuses_at_either_end_of_the_range_are_taken(final: int) -> None:
    stream = ResponseIO()
    interims = b"HTTP/1.1 100 A\r\n\r\nHTTP/1.1 199 B\r\n\r\n"
    stream.write(interims + b"HTTP/1.1 %d C\r\nContent-Length: 0\r\n\r\n" % final)

    assert (stream.status, stream.complete) == (final, True)


# --- Trailers, upgrades and transfer codings --------------------------------------------

TRAILED_HEAD = b"Host: h\r\nX-Auth: user\r\nTransfer-Encoding: chunked\r\n\r\n"
TRAILED_BODY = b"2\r\nhe\r\n3\r\nllo\r\n0\r\nHost: evil\r\nX-Auth: admin\r\nSet-Cookie: s=1\r\n\r\n"
TRAILED_HEADERS = {"host": ["h"], "x-auth": ["user"], "transfer-encoding": ["chunked"]}


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize(
    "stream_cls", [pytest.param(RequestIO, id="request"), pytest.param(ResponseIO, id="response")]
)
def test_trailers_stay_out_of_the_head(
    stream_cls: type[RequestIO] | type[ResponseIO], way: str
) -> None:
    start = b"POST /t HTTP/1.1\r\n" if stream_cls is RequestIO else b"HTTP/1.1 200 OK\r\n"
    stream = stream_cls()
    with fed(stream, pieces_of(start + TRAILED_HEAD + TRAILED_BODY, way), ended=False):
        assert read_all(stream) == b"hello"
    assert stream.complete
    assert stream.headers == TRAILED_HEADERS
    if isinstance(stream, RequestIO):
        assert (stream.url.host, stream.url.path) == ("h", "/t")


UPGRADE_HEAD = b"POST /echo HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n"


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize(
    ("framing", "body"),
    [
        (b"Content-Length: 5\r\n\r\n", b"hello"),
        (b"Transfer-Encoding: chunked\r\n\r\n", TRAILED_BODY),
        (b"Transfer-Encoding: chunked\r\n\r\n", b"5\r\nhello\r\n0\r\n\r\n"),
    ],
    ids=["content-length", "chunked with trailers", "chunked"],
)
def test_request_beside_an_upgrade_keeps_its_framing_and_body(
    framing: bytes, body: bytes, way: str
) -> None:
    # No upgrade is taken: the message stays HTTP/1.1 to its end, and what follows is dropped.
    stream = RequestIO()
    raw = UPGRADE_HEAD + framing + body + b"PRI * HTTP/2.0\r\n\r\n"
    with fed(stream, pieces_of(raw, way), ended=False) as failures:
        assert (stream.method, stream.url.host) == ("POST", "h")
        assert read_all(stream) == b"hello"
    assert failures == []
    assert (stream.complete, stream.callbacks.size) == (True, 5)
    # The handler sees what was asked for, though it is not done.
    assert stream.headers["upgrade"] == ["h2c"]
    assert "host" in stream.headers and "x-auth" not in stream.headers


def test_request_beside_an_upgrade_is_not_over_at_its_head() -> None:
    # What the server asks before it answers "Expect: 100-continue".
    stream = RequestIO()
    stream.write(UPGRADE_HEAD + b"Expect: 100-continue\r\nContent-Length: 5\r\n\r\n")

    assert (stream.head_complete, stream.finished) == (True, False)
    with fed(stream, [b"hel", b"lo"], ended=False):
        assert read_all(stream) == b"hello"
    assert stream.complete


@pytest.mark.parametrize(
    ("lines", "request_status"),
    [
        ([b"gzip"], 501),
        ([b"identity"], 501),
        ([b"xchunked"], 501),
        ([b"gzip, chunked"], 501),
        ([b"gzip", b"chunked"], 501),  # the codings of several lines are one list
        ([b"chunked;q=1"], 501),
        # Chunked before another coding, or twice: the parser refuses the head itself.
        ([b"chunked, gzip"], 400),
        ([b"chunked", b"chunked"], 400),
    ],
)
@pytest.mark.parametrize("way", ["whole", "bytes"])
def test_transfer_coding_other_than_chunked_fails_the_head(
    lines: list[bytes], request_status: int, way: str
) -> None:
    head = b"".join(b"Transfer-Encoding: %s\r\n" % line for line in lines) + b"\r\n"
    body = b"5\r\nhello\r\n0\r\n\r\n"
    request, response = RequestIO(), ResponseIO()
    for stream, start in ((request, b"PUT / HTTP/1.1\r\n"), (response, RESPONSE_HEAD)):
        with fed(stream, pieces_of(start + head + body, way), ended=False) as failures:
            with pytest.raises(MessageError) as raised:
                _ = stream.headers
        assert failures == [raised.value]
        assert (stream.head_complete, stream.complete) == (False, False)
        if stream is request:
            assert raised.value.status == request_status
    # What the server answers, and what the client tells its caller.
    assert str(raised.value) == "Transfer coding not implemented: " + b", ".join(lines).decode()


@pytest.mark.parametrize("coding", [b"chunked", b"Chunked", b"CHUNKED", b", chunked", b"\tchunked"])
def test_chunked_in_any_case_is_taken(coding: bytes) -> None:
    stream = RequestIO()
    with fed(
        stream,
        [b"PUT / HTTP/1.1\r\nTransfer-Encoding: " + coding + b"\r\n\r\n5\r\nhello\r\n0\r\n\r\n"],
        ended=False,
    ):
        assert read_all(stream) == b"hello"
    assert stream.complete


@pytest.mark.parametrize(("line", "version"), [(b"HTTP/1.0", "1.0"), (b"HTTP/1.1", "1.1")])
def test_request_tells_its_http_version(line: bytes, version: str) -> None:
    stream = RequestIO()
    stream.write(b"GET / " + line + b"\r\nHost: h\r\n\r\n")

    assert stream.http_version == version


# --- Head size limit --------------------------------------------------------------------


class CountingParser(HttpRequestParser):
    """Counts the bytes the stream feeds its parser."""

    def __init__(self, protocol: object) -> None:
        super().__init__(protocol)
        self.fed = 0

    def feed_data(self, data: memoryview) -> None:
        self.fed += len(data)
        super().feed_data(data)


def head_of(size: int, start: bytes = b"GET / HTTP/1.1\r\n") -> bytes:
    """A request head of exactly size bytes, most of it one header value."""
    fixed = len(start) + len(b"X-Fill: \r\n\r\n")
    return start + b"X-Fill: " + b"a" * (size - fixed) + b"\r\n\r\n"


CHUNKED_REQUEST = b"POST / HTTP/1.1\r\n" + CHUNKED_HEAD


@pytest.mark.parametrize(
    ("raw", "status", "most_fed"),
    [
        (head_of(MAX_HEAD_SIZE + 1), 431, MAX_HEAD_SIZE),
        (head_of(8 * MAX_HEAD_SIZE), 431, MAX_HEAD_SIZE),
        (b"GET / HTTP/1.1\r\n" + b"X-Many: 1\r\n" * (MAX_HEAD_SIZE // 10), 431, MAX_HEAD_SIZE),
        (b"GET /" + b"a" * 8 * MAX_HEAD_SIZE + b" HTTP/1.1\r\n\r\n", 414, MAX_HEAD_SIZE),
        # After the body: what is not body is bounded the same way.
        (CHUNKED_REQUEST + b"1\r\nx\r\n0\r\nX-Trailer: " + b"t" * 8 * MAX_HEAD_SIZE, 431,
         3 * MAX_HEAD_SIZE),
        (CHUNKED_REQUEST + b"1;" + b"e" * 8 * MAX_HEAD_SIZE, 431, 3 * MAX_HEAD_SIZE),
    ],
    ids=["just over", "large", "many lines", "target", "trailers", "chunk extension"],
)  # fmt: skip
@pytest.mark.parametrize("way", ["whole", "split", "in 1000s"])
def test_head_over_the_limit_fails_the_stream(
    raw: bytes, status: int, most_fed: int, way: str
) -> None:
    stream = CallbacksIO(CountingParser)
    if way == "in 1000s":
        pieces = [raw[i : i + 1000] for i in range(0, len(raw), 1000)]
    else:
        pieces = pieces_of(raw, way)
    with fed(stream, pieces, ended=False) as failures:
        with pytest.raises(HeadTooLarge) as raised:
            _ = stream.headers
            read_all(stream)
    assert failures == [raised.value]
    assert raised.value.status == status
    assert isinstance(stream.parser, CountingParser)
    assert stream.parser.fed <= most_fed


def test_head_of_exactly_the_limit_is_taken() -> None:
    stream = RequestIO()
    stream.write(head_of(MAX_HEAD_SIZE))

    assert stream.complete
    assert len(stream.headers["x-fill"][0]) > MAX_HEAD_SIZE - 100


def test_head_over_the_limit_releases_a_waiting_consumer() -> None:
    stream = ResponseIO()
    seen: list[BaseException] = []

    def consume() -> None:
        try:
            _ = stream.status
        except MessageError as failure:
            seen.append(failure)

    consumer = threading.Thread(target=consume, daemon=True)
    consumer.start()
    with pytest.raises(HeadTooLarge):
        stream.write(b"HTTP/1.1 200 " + b"O" * MAX_HEAD_SIZE)
    consumer.join(TIMEOUT)
    assert not consumer.is_alive()
    assert len(seen) == 1 and isinstance(seen[0], HeadTooLarge) and seen[0].status == 431


# --- Time-outs --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "read",
    [
        lambda stream: stream.read(),
        lambda stream: stream.readall(),
        lambda stream: stream.readline(),
        lambda stream: stream.readlines(),
        lambda stream: stream.readinto(bytearray(4)),
    ],
    ids=["read", "readall", "readline", "readlines", "readinto"],
)
def test_read_waits_at_most_the_read_timeout_for_the_next_piece(
    read: Callable[[RequestIO], object],
) -> None:
    stream = RequestIO(read_timeout=SHORT)
    with fed(stream, [b"PUT / HTTP/1.1\r\nContent-Length: 9\r\n\r\nab\n"], ended=False):
        assert stream.readline() == b"ab\n"
        with pytest.raises(MessageTimeout) as raised:
            read(stream)
    assert (str(raised.value), raised.value.status) == ("Read timeout", 408)
    assert isinstance(raised.value, TimeoutError)


def test_read_that_timed_out_took_nothing() -> None:
    stream = RequestIO(read_timeout=SHORT)
    stream.write(b"PUT / HTTP/1.1\r\nContent-Length: 4\r\n\r\n")
    with pytest.raises(MessageTimeout):
        stream.read()
    stream.write(b"body")

    assert (stream.read(), stream.complete) == (b"body", True)


def test_read_before_the_head_waits_at_most_the_read_timeout() -> None:
    with pytest.raises(MessageTimeout, match="Read timeout"):
        RequestIO(read_timeout=SHORT).read()


@pytest.mark.parametrize(
    ("stream_cls", "attribute"),
    [
        (ResponseIO, "status"),
        (ResponseIO, "reason"),
        (ResponseIO, "headers"),
        (ResponseIO, "head_complete"),
        (ResponseIO, "len"),
        (ResponseIO, "read"),
        (RequestIO, "url"),
        (RequestIO, "method"),
        (RequestIO, "http_version"),
    ],
)
def test_head_waits_at_most_until_the_head_deadline(
    stream_cls: type[RequestIO] | type[ResponseIO], attribute: str
) -> None:
    stream = stream_cls(read_timeout=TIMEOUT)
    stream.write(b"HTTP/1.1 200" if stream_cls is ResponseIO else b"GET / HT")
    stream.set_head_deadline(SHORT)

    with pytest.raises(MessageTimeout) as raised:
        if attribute in ("len", "read"):
            getattr(stream, "__len__" if attribute == "len" else attribute)()
        else:
            getattr(stream, attribute)
    assert (str(raised.value), raised.value.status) == ("Request timeout", 408)


def test_head_deadline_leaves_a_head_that_came_in_time() -> None:
    stream = ResponseIO()
    stream.set_head_deadline(SHORT)
    stream.write(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n")

    assert (stream.status, len(stream)) == (200, 2)


# --- Failures as the consumer's own error type ------------------------------------------


class TransportError(Exception):
    pass


def timed_out_head(stream: ResponseIO) -> None:
    stream.set_head_deadline(SHORT)


def timed_out_body(stream: ResponseIO) -> None:
    stream.write(b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n")


def ended_early(stream: ResponseIO) -> None:
    stream.end_of_stream()


def head_too_large(stream: ResponseIO) -> None:
    with pytest.raises(HeadTooLarge):
        stream.write(b"HTTP/1.1 200 OK\r\nX: " + b"x" * MAX_HEAD_SIZE)


def invalid(stream: ResponseIO) -> None:
    with pytest.raises(MessageError):
        stream.write(b"HTTP/1.1 99 Odd\r\n\r\n")


@pytest.mark.parametrize(
    ("cause", "message", "original"),
    [
        (timed_out_head, "Request timeout", MessageTimeout),
        (timed_out_body, "Read timeout", MessageTimeout),
        (ended_early, "Incomplete response", IncompleteMessage),
        (head_too_large, "Response head too large", HeadTooLarge),
        (invalid, "Invalid response: Invalid status code", MessageError),
    ],
)
def test_failures_reach_the_consumer_as_its_error_type(
    cause: Callable[[ResponseIO], None], message: str, original: type[MessageError]
) -> None:
    stream = ResponseIO(read_timeout=SHORT, error_type=TransportError)
    cause(stream)

    with pytest.raises(TransportError) as raised:
        stream.readall() if cause is timed_out_body else stream.status
    assert str(raised.value) == message
    assert type(raised.value.__cause__) is original


# --- The body of one write goes into the pipe in one write ------------------------------


class CountingPipe(PipeIO):
    def __init__(self) -> None:
        super().__init__()
        self.writes = 0

    def write(self, data: "bytes", /, *, timeout: float | None = None) -> int:  # type: ignore[override]
        self.writes += 1
        return super().write(data, timeout=timeout)


def test_tiny_chunks_of_one_write_go_into_the_pipe_at_once() -> None:
    stream = RequestIO()
    stream.buffer = pipe = CountingPipe()
    stream.write(b"POST / HTTP/1.1\r\n" + CHUNKED_HEAD)
    chunks = b"1\r\nx\r\n" * 1000
    with fed(stream, [chunks, b"0\r\n\r\n"], ended=False):
        assert stream.read() == b"x" * 1000  # the feeder waits at the gate for this read
        assert stream.read() == b""
    assert pipe.writes == 1
    assert stream.callbacks.size == 1000


def test_response_parser_class_is_accepted() -> None:
    stream = CallbacksIO(HttpResponseParser)
    stream.write(b"HTTP/1.1 200 OK\r\n\r\n")
    stream.end_of_stream()
    assert stream.complete
