"""Bad input into the incoming streams: random bytes and broken variants of valid messages,
fed from one thread in random pieces while another reads the message to its end. Every case
must end quickly with a parsed message or a parse error, the stream closed, no thread held."""

import string
import threading
import time
from dataclasses import dataclass

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from vostel._http import URL, CallbacksIO, MessageError, RequestIO, ResponseIO

CASE_LIMIT = 1.0  # seconds for one case, feeding and reading together
CI_EXAMPLES = 200
SLOW_EXAMPLES = 6000

StreamClass = type[RequestIO] | type[ResponseIO]

# Headers the parser gives a meaning of its own: left to the mutations.
FRAMING = {"content-length", "transfer-encoding", "connection", "upgrade", "host"}
NAMES = st.text(string.ascii_letters + string.digits + "-", min_size=1, max_size=12).filter(
    lambda name: name.lower() not in FRAMING
)
VALUES = st.text(string.ascii_letters + string.digits + " -_./;=,", max_size=30).map(str.strip)
TARGETS = st.text(string.ascii_letters + string.digits + "/-_.~", max_size=20).map(
    lambda path: "/" + path
)
QUERIES = st.text(string.ascii_letters + string.digits + "=&", max_size=12)

NASTY_INSERTS = [
    b"\x00",
    b"\r",
    b"\n",
    b"\r\n",
    b"\r\n\r\n",
    b"\xff",
    b"\x80",
    b"\xc3\xa9",
    b" ",
    b":",
    b"\t",
    b"Content-Length: 5\r\n",
    b"Content-Length: -1\r\n",
    b"Content-Length: 99999999999999999999999\r\n",
    b"Transfer-Encoding: chunked\r\n",
    b"Connection: upgrade\r\nUpgrade: x\r\n",
    b"X-High: caf\xc3\xa9\r\n",
    b"X-Nul: a\x00b\r\n",
    b"zz\r\n",
    b"-1\r\n",
    b"ffffffffffffffffff\r\n",
    b"X-Huge: " + b"a" * 20_000 + b"\r\n",
]


@dataclass
class Message:
    raw: bytes
    head: tuple[object, ...]  # (method, URL text) or (status, reason)
    headers: dict[str, list[str]]
    body: bytes


@st.composite
def valid_messages(draw: st.DrawFn, stream_cls: StreamClass) -> Message:
    """A well-formed message and what the stream must make of it."""
    headers: dict[str, list[str]] = {}
    lines = []
    for name, value in draw(st.lists(st.tuples(NAMES, VALUES), max_size=5)):
        lines.append(f"{name}: {value}\r\n")
        headers.setdefault(name.lower(), []).append(value)
    if stream_cls is RequestIO:
        method = draw(st.sampled_from(["GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"]))
        path, query, host = draw(TARGETS), draw(QUERIES), draw(VALUES.filter(bool))
        target = path + ("?" + query if query else "")
        start = f"{method} {target} HTTP/1.1\r\nHost: {host}\r\n"
        headers["host"] = [host]
        head: tuple[object, ...] = (method, str(URL(host=host, path=path, query=query or None)))
    else:
        status = draw(st.integers(200, 599).filter(lambda code: code not in (204, 304)))
        reason = draw(VALUES.filter(bool))
        start = f"HTTP/1.1 {status} {reason}\r\n"
        head = (status, reason)
    body = draw(st.binary(max_size=300))
    if draw(st.booleans()):
        framing = b"Content-Length: %d\r\n\r\n" % len(body) + body
        headers["content-length"] = [str(len(body))]
    else:
        cuts = sorted(draw(st.lists(st.integers(0, len(body)), max_size=4)))
        framing = b"Transfer-Encoding: chunked\r\n\r\n"
        for a, b in zip([0, *cuts], [*cuts, len(body)], strict=False):
            if b > a:
                framing += b"%x\r\n%s\r\n" % (b - a, body[a:b])
        framing += b"0\r\n\r\n"
        headers["transfer-encoding"] = ["chunked"]
    raw = (start + "".join(lines)).encode("ascii") + framing
    return Message(raw, head, headers, body)


@st.composite
def mutated(draw: st.DrawFn, raw: bytes) -> bytes:
    for _ in range(draw(st.integers(1, 3))):
        at = draw(st.integers(0, len(raw)))
        kind = draw(
            st.sampled_from(
                ["insert", "insert line", "delete", "replace", "truncate", "repeat line"]
            )
        )
        if kind == "insert line":  # at the start of a line, where a header line would begin
            at = raw.rfind(b"\n", 0, at) + 1
            raw = raw[:at] + draw(st.sampled_from(NASTY_INSERTS)) + raw[at:]
        elif kind == "insert":
            raw = raw[:at] + draw(st.sampled_from(NASTY_INSERTS) | st.binary(max_size=8)) + raw[at:]
        elif kind == "delete":
            raw = raw[:at] + raw[at + draw(st.integers(1, 16)) :]
        elif kind == "replace":
            raw = raw[:at] + bytes([draw(st.integers(0, 255))]) + raw[at + 1 :]
        elif kind == "truncate":
            raw = raw[:at]
        else:
            begin = raw.rfind(b"\n", 0, at) + 1
            end = raw.find(b"\n", at) + 1 or len(raw)
            raw = raw[:end] + raw[begin:end] + raw[end:]
    return raw


def start_lines(stream_cls: StreamClass) -> st.SearchStrategy[bytes]:
    """Start lines broken in their own ways, then anything."""
    if stream_cls is RequestIO:
        tokens = st.sampled_from([b"GET", b"POST", b"get", b"G\x00T", b"CONNECT", b"", b"\xff"])
        targets = st.sampled_from([b"/", b"*", b"http://h:80/x", b"h:80", b"/\xff", b"/a b", b""])
    else:
        tokens = st.sampled_from([b"HTTP/1.1", b"HTTP/1.0", b"HTTP/9.9", b"HTTP/1.1 ", b"HTTX/1.1"])
        targets = st.sampled_from(
            [b"200", b"101", b"204", b"99", b"1000", b"abc", b"", b"200 \xe9"]
        )
    versions = st.sampled_from([b"HTTP/1.1", b"HTTP/1.0", b"HTTP/2", b"OK", b"", b"Caf\xc3\xa9"])
    return st.builds(
        lambda a, b, c, rest: a + b" " + b + b" " + c + b"\r\n" + rest,
        tokens,
        targets,
        versions,
        st.binary(max_size=100) | st.sampled_from([b"\r\n", b"Host: h\r\n\r\n", b"\r\n\r\nbody"]),
    )


def cases(stream_cls: StreamClass) -> st.SearchStrategy[tuple[list[bytes], Message | None]]:
    """(pieces to write, the message they must give or None when anything may come)."""
    valid = valid_messages(stream_cls)
    anything = st.one_of(
        st.binary(max_size=300),
        start_lines(stream_cls),
        valid.flatmap(lambda message: mutated(message.raw)),
    )
    whole = st.one_of(
        valid.map(lambda message: (message.raw, message)),
        anything.map(lambda raw: (raw, None)),
    )
    return whole.flatmap(
        lambda case: st.lists(st.integers(0, len(case[0])), max_size=8).map(
            lambda cuts: (split(case[0], cuts), case[1])
        )
    )


def split(raw: bytes, cuts: list[int]) -> list[bytes]:
    points = sorted(cuts)
    return [raw[a:b] for a, b in zip([0, *points], [*points, len(raw)], strict=True)]


@dataclass
class Outcome:
    write_error: BaseException | None = None
    head: tuple[object, ...] | None = None
    headers: dict[str, list[str]] | None = None
    body: bytes = b""
    size: int | None = None
    failure: MessageError | None = None  # what the consumer was told went wrong
    consumer_error: BaseException | None = None


def feed(stream: CallbacksIO, pieces: list[bytes], outcome: Outcome) -> None:
    # As the link feeds a stream: every piece, a flush after each, then the peer's end of
    # stream and the link's close. After a parse error the rest still comes and is dropped.
    for piece in pieces:
        try:
            stream.write(piece)
            stream.flush()
        except BaseException as exc:
            outcome.write_error = outcome.write_error or exc
    stream.end_of_stream()
    stream.close()
    # Bytes after the end hold nobody either.
    stream.write(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi")
    stream.write(b"GET / HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi")


def consume(stream: CallbacksIO, outcome: Outcome) -> None:
    try:
        if isinstance(stream, RequestIO):
            outcome.head = (stream.method, str(stream.url))
        else:
            assert isinstance(stream, ResponseIO)
            outcome.head = (stream.status, stream.reason)
        outcome.headers = {name: list(values) for name, values in stream.headers.items()}
        while part := stream.read(97):
            outcome.body += part
        outcome.size = len(stream)
    except MessageError as failure:
        outcome.failure = failure
    except BaseException as exc:
        outcome.consumer_error = exc
    finally:
        stream.close()


def run_case(stream_cls: StreamClass, pieces: list[bytes]) -> tuple[Outcome, bool]:
    """Feed and consume on two threads; the outcome and whether the message came whole."""
    stream = stream_cls()
    outcome = Outcome()
    threads = [
        threading.Thread(target=feed, args=(stream, pieces, outcome), daemon=True),
        threading.Thread(target=consume, args=(stream, outcome), daemon=True),
    ]
    for thread in threads:
        thread.start()
    deadline = time.monotonic() + CASE_LIMIT
    for thread in threads:
        thread.join(max(deadline - time.monotonic(), 0))
    held = [thread for thread in threads if thread.is_alive()]
    stream.close()  # frees whoever is held, so a failing case cannot hang the run
    assert not held, f"{'feeder' if held[0] is threads[0] else 'consumer'} held: {pieces!r}"
    return outcome, stream.complete


def check(stream_cls: StreamClass, pieces: list[bytes], expected: Message | None) -> None:
    outcome, complete = run_case(stream_cls, pieces)
    context = f"pieces {pieces!r}: {outcome}"
    assert outcome.consumer_error is None, context
    assert outcome.write_error is None or isinstance(outcome.write_error, MessageError), context
    # The consumer either reads a whole message or is told what went wrong, never both.
    assert (outcome.failure is None) is complete, context
    if outcome.write_error is not None:
        assert outcome.failure is outcome.write_error, context
    for name, values in (outcome.headers or {}).items():
        # Every recorded name has a value: a line that failed to decode leaves no trace.
        assert name == name.lower() and values, context
        assert all(isinstance(value, str) for value in values), context
    if complete:
        assert outcome.headers is not None and outcome.size is not None, context
        if "content-length" in outcome.headers:
            # A bodiless status or an upgrade ends the message at its head, whatever it says.
            assert outcome.size == int(outcome.headers["content-length"][0]), context
            assert len(outcome.body) in (0, outcome.size), context
    if expected is not None:
        assert complete, context
        assert (outcome.head, outcome.headers, outcome.body) == (
            expected.head,
            expected.headers,
            expected.body,
        ), context
        assert outcome.size == len(expected.body), context


STREAMS = [pytest.param(RequestIO, id="request"), pytest.param(ResponseIO, id="response")]


@pytest.mark.parametrize("stream_cls", STREAMS)
def test_bad_input_ends_in_a_message_or_a_parse_error(stream_cls: StreamClass) -> None:
    @settings(max_examples=CI_EXAMPLES, deadline=None, derandomize=True, database=None)
    @given(case=cases(stream_cls))
    def run(case: tuple[list[bytes], Message | None]) -> None:
        check(stream_cls, *case)

    run()


@pytest.mark.slow
@pytest.mark.parametrize("stream_cls", STREAMS)
def test_long_run_of_bad_input(stream_cls: StreamClass, capsys: pytest.CaptureFixture[str]) -> None:
    tried = 0

    @settings(max_examples=SLOW_EXAMPLES, deadline=None, database=None)
    @given(case=cases(stream_cls))
    def run(case: tuple[list[bytes], Message | None]) -> None:
        nonlocal tried
        tried += 1
        check(stream_cls, *case)

    run()
    with capsys.disabled():
        print(f"\n{stream_cls.__name__}: {tried} cases tried")


UPGRADE = {"connection": ["upgrade"], "upgrade": ["x"]}


@pytest.mark.parametrize(
    ("stream_cls", "pieces", "expected"),
    [
        pytest.param(
            RequestIO, [b"GET / HTTP/1.1\r\nHost: caf\xc3\xa9\r\n\r\n"], None, id="host not ascii"
        ),
        # The message ends at its head; what would follow in another protocol is dropped.
        pytest.param(
            RequestIO,
            [b"CONNECT / HTTP/1.1\r\n\r\n\x00\x01"],
            Message(b"", ("CONNECT", "/"), {}, b""),
            id="connect",
        ),
        pytest.param(
            RequestIO,
            [b"GET / HTTP/1.1\r\nConnection: upgrade\r\nUpgrade: x\r\n\r\n", b"\x00\x01"],
            Message(b"", ("GET", "/"), UPGRADE, b""),
            id="upgrade request",
        ),
        # Refused: no upgrade was asked for.
        pytest.param(
            ResponseIO,
            [b"HTTP/1.1 101 Switching\r\nConnection: upgrade\r\nUpgrade: x\r\n\r\n\x00\x01"],
            None,
            id="upgrade response",
        ),
    ],
)
def test_found_by_fuzzing(
    stream_cls: StreamClass, pieces: list[bytes], expected: Message | None
) -> None:
    check(stream_cls, pieces, expected)
