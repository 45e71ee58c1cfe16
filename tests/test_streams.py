import gc
import threading
import weakref
from collections.abc import Callable, Sequence
from dataclasses import dataclass

import pytest
from httptools import HttpParserError
from hypothesis import given, settings
from hypothesis import strategies as st
from waiting import wait_until

from vostel._http import CallbacksIO, MessageError, RequestIO, ResponseIO

TIMEOUT = 5.0
HELD = 0.2  # how long a thread that should be blocked is given to show it


def start(action: Callable[[], object]) -> threading.Thread:
    thread = threading.Thread(target=action, daemon=True)
    thread.start()
    return thread


def joined(thread: threading.Thread) -> bool:
    thread.join(TIMEOUT)
    return not thread.is_alive()


def writer(stream: CallbacksIO, *pieces: bytes) -> threading.Thread:
    return start(lambda: [stream.write(piece) for piece in pieces])


def read_to_end(stream: CallbacksIO, size: int = -1) -> bytes:
    parts = []
    while part := stream.read(size):
        parts.append(part)
    return b"".join(parts)


@dataclass
class Parsed:
    head: tuple[object, ...]
    headers: dict[str, list[str]]
    body: bytes


BODY = b"The quick brown fox jumps over the lazy dog\n" * 3
COMMON = b"Host: files.example.com\r\nUser-Agent: probe/1.0\r\nX-Multi: a\r\nX-Multi: b\r\n"
REQUEST_HEAD = b"POST /upload/file.txt?mode=fast&x=1 HTTP/1.1\r\n" + COMMON
RESPONSE_HEAD = b"HTTP/1.1 201 Created Here\r\n" + COMMON
SIZED = b"Content-Length: %d\r\n\r\n" % len(BODY) + BODY
CHUNKED = (
    b"Transfer-Encoding: chunked\r\n\r\n"
    + b"a\r\n" + BODY[:10] + b"\r\n"
    + b"%x\r\n" % (len(BODY) - 10) + BODY[10:] + b"\r\n"
    + b"0\r\n\r\n"
)  # fmt: skip
HEADERS = {
    "host": ["files.example.com"],
    "user-agent": ["probe/1.0"],
    "x-multi": ["a", "b"],
}
REQUEST_LINE = ("POST", "files.example.com/upload/file.txt?mode=fast&x=1")
STATUS_LINE = (201, "Created Here")

MESSAGES: dict[str, tuple[type[RequestIO] | type[ResponseIO], bytes, Parsed]] = {
    "request, content-length": (
        RequestIO,
        REQUEST_HEAD + SIZED,
        Parsed(REQUEST_LINE, HEADERS | {"content-length": [str(len(BODY))]}, BODY),
    ),
    "request, chunked": (
        RequestIO,
        REQUEST_HEAD + CHUNKED,
        Parsed(REQUEST_LINE, HEADERS | {"transfer-encoding": ["chunked"]}, BODY),
    ),
    "response, content-length": (
        ResponseIO,
        RESPONSE_HEAD + SIZED,
        Parsed(STATUS_LINE, HEADERS | {"content-length": [str(len(BODY))]}, BODY),
    ),
    "response, chunked": (
        ResponseIO,
        RESPONSE_HEAD + CHUNKED,
        Parsed(STATUS_LINE, HEADERS | {"transfer-encoding": ["chunked"]}, BODY),
    ),
}


def consume(stream: CallbacksIO) -> Parsed:
    if isinstance(stream, RequestIO):
        head: tuple[object, ...] = (stream.method, str(stream.url))
    else:
        assert isinstance(stream, ResponseIO)
        head = (stream.status, stream.reason)
    return Parsed(head, dict(stream.headers), read_to_end(stream, 7))


def parse_in_pieces(
    stream_cls: type[RequestIO] | type[ResponseIO], pieces: Sequence[bytes]
) -> Parsed:
    """Feeds on one thread and consumes on another, as the link and the worker do."""
    stream = stream_cls()
    results: list[Parsed] = []
    consumer = start(lambda: results.append(consume(stream)))
    feeder = writer(stream, *pieces)
    finished = joined(feeder) and joined(consumer)
    stream.close()  # releases whichever side is stuck, so a failure cannot hang the run
    assert finished, f"stuck with pieces {pieces!r}"
    return results[0]


@pytest.mark.parametrize("name", MESSAGES)
def test_every_split_into_two_writes_parses_the_same(name: str) -> None:
    stream_cls, raw, expected = MESSAGES[name]
    for cut in range(len(raw) + 1):
        assert parse_in_pieces(stream_cls, [raw[:cut], raw[cut:]]) == expected, cut


@pytest.mark.parametrize("name", MESSAGES)
@settings(max_examples=40, deadline=None)
@given(data=st.data())
def test_random_splits_into_many_writes_parse_the_same(name: str, data: st.DataObject) -> None:
    stream_cls, raw, expected = MESSAGES[name]
    cuts = sorted(data.draw(st.lists(st.integers(0, len(raw)), max_size=30)))
    pieces = [raw[a:b] for a, b in zip([0, *cuts], [*cuts, len(raw)], strict=True)]

    assert parse_in_pieces(stream_cls, pieces) == expected


def test_bodyless_request_in_one_write() -> None:
    stream = RequestIO()
    stream.write(b"GET / HTTP/1.1\r\nHost: example.com\r\n\r\n")

    assert stream.method == "GET"
    assert (stream.url.path, stream.url.host) == ("/", "example.com")
    assert stream.headers == {"host": ["example.com"]}
    assert stream.read() == b""
    assert len(stream) == 0


@pytest.mark.parametrize(
    "raw",
    [
        pytest.param(
            b"GET /index.html HTTP/1.1\r\nHost: example.com\r\n"
            b"User-Agent: curl/8.5.0\r\nAccept: */*\r\n\r\n",
            id="curl",
        ),
        pytest.param(
            b"GET /search?q=reticulum&lang=en HTTP/1.1\r\n"
            b"Host: example.com\r\n"
            b"Connection: keep-alive\r\n"
            b"Upgrade-Insecure-Requests: 1\r\n"
            b"User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 "
            b"(KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36\r\n"
            b"Accept: text/html,application/xhtml+xml,application/xml;q=0.9,"
            b"image/avif,image/webp,*/*;q=0.8\r\n"
            b"Accept-Encoding: gzip, deflate, br\r\n"
            b"Accept-Language: en-GB,en;q=0.9\r\n"
            b'sec-ch-ua: "Chromium";v="124", "Not-A.Brand";v="99"\r\n'
            b"sec-ch-ua-mobile: ?0\r\n"
            b"Cookie: session=abc123; theme=dark\r\n\r\n",
            id="browser",
        ),
    ],
)
def test_requests_shaped_like_real_clients(raw: bytes) -> None:
    stream = RequestIO()
    stream.write(raw)

    lines = raw.decode().split("\r\n")
    target = lines[0].split(" ")[1]
    sent = [line.split(": ", 1) for line in lines[1:] if line]
    assert stream.method == "GET"
    assert str(stream.url) == "example.com" + target
    assert stream.headers == {name.lower(): [value] for name, value in sent}
    assert stream.read() == b""


SIZED_HEAD = b"POST /p HTTP/1.1\r\nHost: example.com\r\nContent-Length: 8\r\n\r\n"


def test_feeder_is_held_at_the_gate_until_a_read() -> None:
    stream = RequestIO()
    feeder = writer(stream, SIZED_HEAD + b"test")  # half the body: the message goes on

    assert len(stream) == 8  # the head answers while the body waits
    assert stream.url.host == "example.com"
    feeder.join(HELD)
    assert feeder.is_alive()

    assert stream.read(100) == b"test"
    assert joined(feeder)
    # The write that ends the message hands its body over without waiting for a read.
    assert joined(writer(stream, b"more"))
    assert stream.read(100) == b"more"
    assert stream.read(100) == b""
    assert len(stream) == 8


def test_head_of_a_response_answers_while_its_body_waits() -> None:
    stream = ResponseIO()
    feeder = writer(stream, b"HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\nHello, ", b"World!")

    assert (stream.status, stream.reason) == (200, "OK")
    assert stream.headers == {"content-length": ["13"]}
    assert len(stream) == 13
    feeder.join(HELD)
    assert feeder.is_alive()

    assert stream.readall() == b"Hello, World!"
    assert joined(feeder)


@pytest.mark.parametrize("closing_side", ["consumer", "other thread"])
def test_close_releases_the_feeder_held_at_the_gate(closing_side: str) -> None:
    stream = RequestIO()
    feeder = writer(stream, SIZED_HEAD + b"test", b"rest")
    assert stream.headers["host"] == ["example.com"]

    if closing_side == "consumer":
        stream.close()
    else:
        assert joined(start(stream.close))

    assert joined(feeder)
    assert stream.read() == b""  # the held piece and everything after it are dropped
    assert stream.url.path == "/p"
    assert not stream.complete


def test_full_pipe_holds_the_feeder_until_reads_make_room() -> None:
    body = bytes(range(256)) * 1000  # several pipes full, in the one write that ends it
    stream = RequestIO()
    feeder = writer(stream, b"PUT /big HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % len(body) + body)

    first = stream.read(1000)
    # The pipe holds 65536 bytes: with at most 1000 of them taken, most of the body is
    # still to be stored, whatever pace the two threads kept.
    assert feeder.is_alive()

    rest = read_to_end(stream)
    assert joined(feeder)
    assert first + rest == body


CHUNKED_HEAD = b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"


@pytest.mark.parametrize(
    ("pieces", "text", "head", "body"),
    [
        pytest.param([b"NOT HTTP AT ALL\r\n\r\n"], "Invalid method encountered", False, b"",
                     id="bad start line"),
        pytest.param([CHUNKED_HEAD, b"3\r\nabc\r\n", b"zz\r\n"],
                     "Invalid character in chunk size", True, b"abc", id="bad chunk size"),
        pytest.param([CHUNKED_HEAD + b"3\r\nabc\r\nffffffffffffffffff\r\n"],
                     "Chunk size overflow", True, b"abc", id="chunk size overflow"),
        pytest.param([b"GET / HTTP/1.1\r\nHost: h\r\nX\xffBad: 1\r\n\r\n"],
                     "Invalid header token", False, b"", id="header name not a token"),
    ],
)  # fmt: skip
def test_parse_error_fails_the_stream_and_ends_every_wait(
    pieces: list[bytes], text: str, head: bool, body: bytes
) -> None:
    stream = RequestIO()
    seen: list[object] = []

    def consume() -> None:
        try:
            seen.append(stream.headers)
            seen.append(stream.read())
            seen.append(stream.read())
        except MessageError as failure:
            seen.append(failure)

    consumer = start(consume)
    failures: list[BaseException] = []

    def feed() -> None:
        try:
            for piece in pieces:
                stream.write(piece)
        except BaseException as exc:
            failures.append(exc)

    assert joined(start(feed))
    assert joined(consumer)
    assert len(failures) == 1 and type(failures[0]) is MessageError
    assert (str(failures[0]), failures[0].status) == (text, 400)
    assert isinstance(failures[0].__cause__, HttpParserError)
    # The consumer gets the head when it came whole, the body read so far, then the failure.
    assert seen[:-1] == ([stream.callbacks.headers] if head else []) + ([body] if body else [])
    assert seen[-1] is failures[0]
    assert (stream.finished, stream.complete) == (True, False)
    assert stream.write(b"more") == 4  # the stream is done: later bytes are dropped


def test_bytes_after_the_message_are_dropped_without_holding_the_feeder() -> None:
    stream = RequestIO()
    pipelined = b"POST /second HTTP/1.1\r\nHost: other\r\nContent-Length: 3\r\n\r\nabc"
    feeder = writer(stream, b"GET /first HTTP/1.1\r\nHost: example.com\r\n\r\n" + pipelined)

    assert joined(feeder)
    assert joined(writer(stream, pipelined))
    assert str(stream.url) == "example.com/first"
    assert stream.headers == {"host": ["example.com"]}
    assert stream.read() == b""


def test_bytes_after_close_are_dropped_without_holding_the_feeder() -> None:
    stream = ResponseIO()
    stream.close()

    assert joined(writer(stream, b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"))
    assert stream.read() == b""
    assert stream.headers == {}


def test_chunked_size_is_known_only_after_the_end_even_right_after_it() -> None:
    for _ in range(20):  # the end of the body and the end of the message race
        stream = ResponseIO()
        feeder = writer(
            stream,
            b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
            b"3\r\nabc\r\n",
            b"2\r\nde\r\n0\r\n\r\n",
        )
        with pytest.raises(ValueError, match="Unable to determine size"):
            len(stream)
        assert read_to_end(stream) == b"abcde"
        assert len(stream) == 5
        assert joined(feeder)


@pytest.mark.parametrize(
    ("stream_cls", "attribute"),
    [(ResponseIO, "status"), (ResponseIO, "reason"), (RequestIO, "url"), (RequestIO, "method")],
)
def test_head_of_a_stream_closed_before_any_byte_is_refused(
    stream_cls: type[RequestIO] | type[ResponseIO], attribute: str
) -> None:
    stream = stream_cls()
    stream.close()

    with pytest.raises(AssertionError):
        getattr(stream, attribute)


RESPONSE = b"HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\n0123456789"


@pytest.mark.parametrize(
    ("received", "head_complete", "complete", "body"),
    [
        (b"", False, False, b""),
        (RESPONSE[:20], False, False, b""),  # cut in the head
        (RESPONSE[:-4], True, False, b"012345"),  # cut in the body
        (RESPONSE, True, True, b"0123456789"),
    ],
)
def test_a_stream_ended_early_tells_so(
    received: bytes, head_complete: bool, complete: bool, body: bytes
) -> None:
    stream = ResponseIO()
    feeder = writer(stream, received)
    got = b""
    if head_complete:
        assert stream.head_complete
        while len(got) < len(body):
            got += stream.read(len(body) - len(got))
    assert joined(feeder)
    # The link under the stream closes: whatever came is all there is.
    stream.close()

    assert stream.head_complete is head_complete
    assert got + read_to_end(stream) == body
    assert stream.complete is complete


def test_stream_closed_before_any_byte_reads_as_empty() -> None:
    stream = ResponseIO()
    stream.close()

    assert stream.headers == {}
    assert stream.read() == b""
    assert stream.closed is False


def test_close_from_a_with_block_leaves_the_stream_usable() -> None:
    with RequestIO() as stream:
        stream.write(b"GET / HTTP/1.1\r\n\r\n")
    assert stream.closed is False
    with stream:
        assert stream.method == "GET"
        assert stream.read() == b""


def test_url_without_host_answers_before_the_body_is_read() -> None:
    stream = RequestIO()
    feeder = writer(stream, b"POST /index HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi")

    assert (stream.url.host, stream.url.path) == (None, "/index")
    assert stream.method == "POST"
    assert stream.read() == b"hi"
    assert joined(feeder)


def test_method_is_whole_however_the_request_line_is_split() -> None:
    stream = RequestIO()
    feeder = writer(stream, b"OP", b"TIO", b"NS * HTTP/1.1\r\n", b"\r\n")

    assert stream.method == "OPTIONS"
    assert joined(feeder)


@pytest.mark.parametrize(
    ("data", "expected"),
    [(b"GET ", 4), (bytearray(b"GET "), 4), (memoryview(b"GET "), 4)],
)
def test_write_returns_the_length_of_its_data(data: bytes, expected: int) -> None:
    assert RequestIO().write(data) == expected


def test_write_refuses_text() -> None:
    with pytest.raises(TypeError):
        RequestIO().write("GET / HTTP/1.1\r\n\r\n")  # type: ignore[arg-type]


def test_line_reads_and_readinto_pass_the_gate() -> None:
    stream = ResponseIO()
    feeder = writer(stream, b"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nab\ncd\nefg")

    assert stream.readline() == b"ab\n"
    target = bytearray(2)
    assert stream.readinto(target) == 2 and target == b"cd"
    assert stream.readlines() == [b"\n", b"efg"]
    assert joined(feeder)


SHORT_READS = 0.3  # a read time-out that runs out in these tests
SIZED_RESPONSE_HEAD = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n"


@pytest.mark.parametrize(
    ("size", "read_first"),
    [(100, 0), (3 * 65536, 1000)],
    ids=["body at the gate", "body beyond a full pipe"],
)
def test_body_no_read_takes_in_time_is_kept_and_handed_over_when_a_read_comes(
    size: int, read_first: int
) -> None:
    body = bytes(range(256)) * (size // 256) + bytes(range(size % 256))
    stream = ResponseIO(read_timeout=SHORT_READS)
    woken = threading.Event()
    stream.wake_on_read(woken.set)
    # All but the last byte: the message goes on, and its gate opens only for a read.
    feeding = writer(stream, SIZED_RESPONSE_HEAD % size + body[:-1])
    first = stream.read(read_first) if read_first else b""

    assert joined(feeding), "the write waited on past the read time-out"
    assert stream.stalled and not woken.is_set()

    # Stands in for the feeder: hands the kept body over whenever a read wakes it.
    stop = threading.Event()

    def hand_offs() -> None:
        while not stop.is_set():
            if woken.wait(0.05):
                woken.clear()
                stream.hand_off()

    helper = start(hand_offs)
    rest = bytearray(first)
    while len(rest) < size - 1:
        rest += stream.read(size - 1 - len(rest))
    stop.set()
    assert joined(helper)
    stream.write(body[-1:])
    assert (bytes(rest) + read_to_end(stream), stream.complete) == (body, True)


def test_closing_a_stream_drops_the_body_it_kept() -> None:
    stream = ResponseIO(read_timeout=SHORT_READS)
    assert joined(writer(stream, SIZED_RESPONSE_HEAD % 10 + b"hello"))
    assert stream.stalled

    stream.close()
    assert (stream.stalled, stream.read()) == (False, b"")


class GateThatRunsOutAsAReadBegins(threading.Event):
    """The body gate, whose first timed wait runs out just as a read of `stream` begins."""

    def __init__(self, stream: ResponseIO, reads: list[bytes]) -> None:
        super().__init__()
        self._stream = stream
        self._reads = reads
        self.reader: threading.Thread | None = None

    def wait(self, timeout: float | None = None) -> bool:
        if self.reader is not None or timeout is None:
            return super().wait(timeout)
        self.reader = start(lambda: self._reads.append(self._stream.read()))
        assert wait_until(lambda: self._stream._reading, TIMEOUT)
        return False


def test_read_that_begins_as_the_hand_off_gives_up_is_served() -> None:
    stream = ResponseIO(read_timeout=SHORT_READS)
    woken = threading.Event()
    stream.wake_on_read(woken.set)
    reads: list[bytes] = []
    stream.callbacks.body_event = gate = GateThatRunsOutAsAReadBegins(stream, reads)

    # Half the body: the gate stays shut until a read opens it.
    assert joined(writer(stream, SIZED_RESPONSE_HEAD % 10 + b"hello"))

    assert gate.reader is not None and joined(gate.reader)
    assert reads == [b"hello"]
    assert not stream.stalled and not woken.is_set()


@pytest.mark.parametrize(
    ("stream_cls", "head"),
    [
        (RequestIO, b"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n"),
        (ResponseIO, SIZED_RESPONSE_HEAD % 5),
    ],
    ids=["request", "response"],
)
def test_stream_dropped_by_its_last_user_is_freed_at_once(
    stream_cls: type[RequestIO] | type[ResponseIO], head: bytes
) -> None:
    gc.disable()  # no cyclic collection: only reference counting may free it
    try:
        stream = stream_cls()
        stream.write(head)
        assert stream.headers["content-length"] == ["5"]
        gone = weakref.ref(stream)
        del stream
        assert gone() is None
    finally:
        gc.enable()
