"""The server's per-link worker without a network: request bytes fed from a thread the way the
link glue feeds them, the answer written into a recording writer."""

import asyncio
import io
import sys
import threading
import time
from collections.abc import AsyncGenerator, Generator
from typing import NoReturn

import pytest
import RNS

from vostel import server as server_module
from vostel._http import MAX_HEAD_SIZE, IncompleteMessage, MessageError, RequestIO, Response
from vostel._link_sending import LinkClosedError
from vostel.server import HandlerType, HttpServer

WAIT = 10.0


class Link:
    """What the worker asks of a link: its state, its text and its tear-down."""

    def __init__(self, status: int = RNS.Link.ACTIVE) -> None:
        self.status = status
        self.torn_down = False

    def __str__(self) -> str:
        return "<link>"

    def teardown(self) -> None:
        self.torn_down = True
        self.status = RNS.Link.CLOSED


class RecordingWriter:
    """A link's writer: what was written, and the link it tears down once that has been
    delivered (here: at once)."""

    def __init__(self, link: Link | None = None) -> None:
        self.link = link or Link()
        self.data = bytearray()
        self.writes = 0
        self.closed = False

    def write(self, data: bytes, /) -> int:
        assert not self.closed, "write after the end of the stream"
        self.writes += 1
        self.data += data
        return len(data)

    def flush(self) -> None:
        assert not self.closed, "flush after the end of the stream"

    def close(self) -> None:
        self.closed = True

    def teardown_link_when_delivered(self, _timeout: float) -> None:
        self.link.teardown()

    def teardown_link_after_delivery(self, _linger: float) -> None:
        pass  # the link stays: what these tests look at is what was written


class FailingWriter(RecordingWriter):
    """Every write fails with `error`; with `closing`, that link closes first, as a link's
    own writer fails once its link has closed."""

    def __init__(self, error: Exception, closing: Link | None = None) -> None:
        super().__init__()
        self.error = error
        self.closing = closing

    def write(self, data: bytes, /) -> int:
        self.writes += 1
        if self.closing is not None:
            self.closing.status = RNS.Link.CLOSED
        raise self.error


def feed(request_io: RequestIO, data: bytes, *, end_input: bool = True) -> None:
    """Write `data` into the request stream as the link glue does: a message that fails to
    parse is finished (its consumer learns why); `end_input` ends the stream after it."""
    try:
        request_io.write(data)
        request_io.flush()
    except MessageError:
        pass
    if end_input:
        request_io.end_of_stream()
        request_io.close()


def serve(
    server: HttpServer,
    data: bytes,
    *,
    end_input: bool = True,
    link: Link | None = None,
    writer: RecordingWriter | None = None,
    request_io: RequestIO | None = None,
) -> bytes:
    """Run one worker on `data`, fed by a thread; `end_input` ends the stream after it."""
    link = link or Link()
    writer = writer or RecordingWriter()
    writer.link = link
    if request_io is None:  # not `or`: a stream's truth is its length, which waits for the head
        request_io = RequestIO()
    feeder = threading.Thread(
        target=feed, args=(request_io, data), kwargs={"end_input": end_input}, daemon=True
    )
    feeder.start()
    try:
        server.handle_request(link, request_io, writer)
    finally:
        feeder.join(WAIT)
        assert not feeder.is_alive(), "the feeding thread is still held"
    return bytes(writer.data)


def head_of(status: int, reason: str, *lines: str) -> bytes:
    """The head of a final answer, which says that it is the link's last."""
    return "\r\n".join(
        [f"HTTP/1.1 {status} {reason}", *lines, "connection: close", "", ""]
    ).encode()


def answer(status: int, reason: str, body: bytes) -> bytes:
    return head_of(status, reason, f"content-length: {len(body)}") + body


GET = b"GET /x HTTP/1.1\r\nhost: h\r\n\r\n"
# The server's answer to a failure: its reason phrase, never the failure's own text.
ANSWER_500 = answer(500, "Internal Server Error", b"Internal Server Error")


@pytest.fixture
def server() -> HttpServer:
    return HttpServer(80, "unused-identity", request_timeout=0.3)


LONG = b"a" * MAX_HEAD_SIZE


@pytest.mark.parametrize(
    ("data", "end_input", "status"),
    [
        (b"GET /x HTTP/1.1\r\nno colon\r\n\r\n", True, 400),
        (b"\x00\x01\x02 not http\r\n\r\n", True, 400),
        (b"GET /x HTTP/1.1\r\ncaf\xc3\xa9: x\r\n\r\n", True, 400),  # a name that is no token
        # Which host is meant? A proxy in front may have routed by the first.
        (b"GET /x HTTP/1.1\r\nHost: a\r\nhost: evil\r\n\r\n", False, 400),
        (b"GET /x HTTP/1.1\r\nhost: h", True, 400),  # the input ends inside the head
        (b"GET /x HTTP/1.1\r\nhos", False, 408),  # the rest never comes
        (b"GET /x HTTP/1.1\r\nx-long: " + LONG, False, 431),
        (b"GET /" + LONG, False, 414),  # a request target alone
    ],
)
def test_head_that_fails_gets_its_status_and_ends_the_exchange(
    server: HttpServer,
    capsys: pytest.CaptureFixture[str],
    data: bytes,
    end_input: bool,
    status: int,
) -> None:
    server.set_default_handler(lambda request, response: None)
    link = Link()
    reason = Response.reason_text(status)
    assert serve(server, data, end_input=end_input, link=link) == answer(
        status, reason, reason.encode()
    )
    assert capsys.readouterr().out == f"<link> {status}\n"
    assert link.torn_down


def test_closed_link_while_waiting_for_head_ends_quietly(
    server: HttpServer, capsys: pytest.CaptureFixture[str]
) -> None:
    link = Link(RNS.Link.CLOSED)
    assert serve(server, b"GET /x HTTP/1.1\r\nhos", link=link) == b""
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "error",
    [
        ValueError("no such thing"),
        # Not about this link, which is up: the peer still gets its answer.
        LinkClosedError("another link closed"),
    ],
)
def test_handler_failure_gets_500_and_is_raised(server: HttpServer, error: Exception) -> None:
    def handler(_request: RequestIO, _response: Response) -> None:
        raise error

    server.add_handler("/x", handler)
    writer = RecordingWriter()
    with pytest.raises(type(error), match=f"^{error}$"):
        serve(server, GET, writer=writer)
    assert bytes(writer.data) == ANSWER_500


@pytest.mark.parametrize(
    ("status", "generated", "error"),
    [
        # An interim status as the final answer would leave the client waiting.
        (100, False, "Status 100 is interim: it cannot be the final answer"),
        (101, False, "Status 101 is interim: it cannot be the final answer"),
        (103, True, "Status 103 is interim: it cannot be the final answer"),
        (-1, False, "Status -1 is not a status code from 100 to 599"),
        (1000, True, "Status 1000 is not a status code from 100 to 599"),
        (250.0, False, "Status 250.0 is not a status code from 100 to 599"),
        (True, False, "Status True is not a status code from 100 to 599"),
    ],
)
def test_status_that_cannot_end_the_exchange_gets_500(
    server: HttpServer,
    capsys: pytest.CaptureFixture[str],
    status: object,
    generated: bool,
    error: str,
) -> None:
    def handler(_request: RequestIO, response: Response) -> None:
        response.status = status  # type: ignore[assignment]
        response.body = b"never sent"

    def generator_handler(request: RequestIO, response: Response) -> Generator[None]:
        yield
        handler(request, response)

    server.add_handler("/x", generator_handler if generated else handler)
    writer = RecordingWriter()
    with pytest.raises(ValueError) as raised:
        serve(server, GET, writer=writer)
    assert str(raised.value) == error
    assert bytes(writer.data) == ANSWER_500
    assert capsys.readouterr().out.splitlines() == ["<link> GET /x", "<link> GET /x 500"]


@pytest.mark.parametrize(
    ("value", "error"),
    [
        ("a\x1bb", "Header x-a contains a control character"),
        ("a\x7f", "Header x-a contains a control character"),
        ("€", "Header x-a contains a character that ISO-8859-1 cannot encode"),
    ],
)
def test_header_value_that_cannot_go_out_gets_500(
    server: HttpServer, capsys: pytest.CaptureFixture[str], value: str, error: str
) -> None:
    def handler(_request: RequestIO, response: Response) -> None:
        response.header("x-a", value)
        response.body = b"never sent"

    server.add_handler("/x", handler)
    writer = RecordingWriter()
    with pytest.raises(ValueError, match=f"^{error}$"):
        serve(server, GET, writer=writer)
    assert bytes(writer.data) == ANSWER_500
    assert capsys.readouterr().out.splitlines() == ["<link> GET /x", "<link> GET /x 500"]


def broken(*_args: object) -> NoReturn:
    raise RuntimeError("broken on purpose")


NUMBER = b"GET /n/1 HTTP/1.1\r\nhost: h\r\n\r\n"


@pytest.mark.parametrize(
    ("owner", "name", "lines"),
    [
        (RequestIO, "method", ["<link> 500"]),  # reading the head
        (HttpServer, "_route_for", ["<link> GET /n/1", "<link> GET /n/1 500"]),
        (server_module, "_convert", ["<link> GET /n/1", "<link> GET /n/1 500"]),
    ],
)
def test_failure_before_the_handler_gets_500(
    server: HttpServer,
    monkeypatch: pytest.MonkeyPatch,
    capsys: pytest.CaptureFixture[str],
    owner: object,
    name: str,
    lines: list[str],
) -> None:
    server.add_handler("/n/{n:int}", lambda request, response, n: None)
    monkeypatch.setattr(owner, name, property(broken) if owner is RequestIO else broken)
    writer = RecordingWriter()
    with pytest.raises(RuntimeError, match="^broken on purpose$"):
        serve(server, NUMBER, writer=writer)
    assert bytes(writer.data) == ANSWER_500
    assert capsys.readouterr().out.splitlines() == lines


@pytest.mark.parametrize(
    ("data", "lines"),
    [
        (b"GET /none HTTP/1.1\r\nhost: h\r\n\r\n", ["<link> GET /none", "<link> GET /none 500"]),
        (b"GET /n/a HTTP/1.1\r\nhost: h\r\n\r\n", ["<link> GET /n/a", "<link> GET /n/a 500"]),
        (b"GET /n/1 HTTP/1.1\r\nhost: h", ["<link> 500"]),  # the 400 for a cut head
        (NUMBER, ["<link> GET /n/1", "<link> GET /n/1 500"]),  # the handler's own response
    ],
)
def test_answer_that_cannot_be_sent_tears_the_link_down(
    server: HttpServer, capsys: pytest.CaptureFixture[str], data: bytes, lines: list[str]
) -> None:
    server.add_handler("/n/{n:int}", lambda request, response, n: None)
    link = Link()
    with pytest.raises(OSError, match="^channel broken$"):
        serve(server, data, link=link, writer=FailingWriter(OSError("channel broken")))
    assert link.torn_down
    assert capsys.readouterr().out.splitlines() == lines


def test_closed_link_ends_worker_quietly_after_one_write(
    server: HttpServer, capsys: pytest.CaptureFixture[str]
) -> None:
    server.set_default_handler(lambda request, response: None)
    link = Link()
    writer = FailingWriter(LinkClosedError("Link closed"), closing=link)
    serve(server, GET, link=link, writer=writer)
    assert writer.writes == 1
    assert capsys.readouterr().out == "<link> GET /x\n"


def test_handler_may_answer_with_the_request_stream(server: HttpServer) -> None:
    def echo(request: RequestIO, response: Response) -> None:
        response.body = request

    server.add_handler("/x", echo, "POST")
    body = bytes(range(256)) * 1000
    head = b"POST /x HTTP/1.1\r\nhost: h\r\ncontent-length: %d\r\n\r\n" % len(body)
    assert serve(server, head + body) == answer(200, "OK", body)


def test_async_handler_runs_before_request_stream_closes(server: HttpServer) -> None:
    async def handler(request: RequestIO, response: Response) -> None:
        response.body = request.read(100)

    server.add_handler("/x", handler, "POST")
    data = serve(server, b"POST /x HTTP/1.1\r\nhost: h\r\ncontent-length: 4\r\n\r\nbody")
    assert data == answer(200, "OK", b"body")


def test_async_generator_reads_the_request_body(server: HttpServer) -> None:
    async def handler(request: RequestIO, response: Response) -> AsyncGenerator[None]:
        yield
        response.body = b"after: " + request.read()

    server.add_handler("/x", handler, "POST")
    data = serve(server, b"POST /x HTTP/1.1\r\nhost: h\r\ncontent-length: 4\r\n\r\nbody")
    assert data == answer(200, "OK", b"after: body")


def test_unread_body_does_not_hold_feeder(server: HttpServer) -> None:
    server.add_handler("/x", lambda request, response: None, "POST")
    body = b"x" * 300_000
    head = b"POST /x HTTP/1.1\r\nhost: h\r\ncontent-length: %d\r\n\r\n" % len(body)
    no_body = head_of(200, "OK", "transfer-encoding: chunked") + b"0\r\n\r\n"
    assert serve(server, head + body) == no_body


def number_handler(_request: RequestIO, response: Response, n: int) -> None:
    response.body = b"%d" % n


def test_route_is_parsed_once_at_registration(
    server: HttpServer, monkeypatch: pytest.MonkeyPatch
) -> None:
    server.add_handler("/n/{n:int}", number_handler)
    monkeypatch.setattr(server_module, "parse_param_spec", broken)
    assert serve(server, NUMBER) == answer(200, "OK", b"1")


def test_registrations_while_workers_look_up(server: HttpServer) -> None:
    # A long walk of the table for each lookup, so that registrations land inside walks.
    for number in range(200):
        server.add_handler(f"/other/{number}/{{x}}", number_handler)
    server.add_handler("/n/{n:int}", number_handler)
    registering = threading.Event()
    done = threading.Event()
    failures: list[object] = []

    def register() -> None:
        for number in range(5000):
            server.add_handler(f"/new/{number}", number_handler)
            registering.set()
            if done.is_set():
                return

    def work() -> None:
        registering.wait(WAIT)
        for _ in range(40):
            try:
                data = serve(server, NUMBER)
            except Exception as error:
                failures.append(error)
            else:
                if data != answer(200, "OK", b"1"):
                    failures.append(data)

    threads = [threading.Thread(target=register)] + [
        threading.Thread(target=work) for _ in range(4)
    ]
    switch_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)  # threads take turns often: walks and registrations interleave
    try:
        for thread in threads:
            thread.start()
        for thread in threads[1:]:
            thread.join(WAIT * 6)
        done.set()
        threads[0].join(WAIT)
    finally:
        done.set()
        sys.setswitchinterval(switch_interval)
    assert not any(thread.is_alive() for thread in threads), "a thread is still running"
    assert failures == []


@pytest.mark.parametrize(
    ("target", "name", "param_specs", "pattern"),
    [
        ("/items/latest", "latest", [], "/items/latest"),  # exact, though a pattern matches
        ("/items/7", "item", [("id", int)], "/items/{id:int}"),
        ("/items/7?q=1", "item", [("id", int)], "/items/{id:int}"),
        ("/elsewhere", "default", [], ""),
    ],
)
def test_get_handler(
    server: HttpServer, target: str, name: str, param_specs: list[object], pattern: str
) -> None:
    handlers = {key: lambda request, response: None for key in ("item", "latest", "default")}
    server.add_handler("/items/{id:int}", handlers["item"])
    server.add_handler("/items/latest", handlers["latest"])
    server.set_default_handler(handlers["default"])
    request_io = RequestIO()
    request_io.write(f"GET {target} HTTP/1.1\r\nhost: h\r\n\r\n".encode())
    assert server.get_handler(request_io) == (handlers[name], param_specs, pattern)


@pytest.mark.parametrize(
    ("target", "answered"),
    [
        ("/files/notes.txt", b"file notes.txt"),
        # No single segment: the route is not taken, the default handler answers.
        ("/files/..%2F..%2Fetc%2Fpasswd", b"any ..%2F..%2Fetc%2Fpasswd"),
    ],
)
def test_str_parameter_takes_one_segment_only(
    server: HttpServer, target: str, answered: bytes
) -> None:
    def file(_request: RequestIO, response: Response, name: str) -> None:
        response.body = b"file " + name.encode()

    def fallback(request: RequestIO, response: Response) -> None:
        response.body = b"any " + request.url.path.removeprefix("/files/").encode()

    server.add_handler("/files/{name}", file)
    server.set_default_handler(fallback)
    request = f"GET {target} HTTP/1.1\r\nhost: h\r\n\r\n".encode()
    assert serve(server, request) == answer(200, "OK", answered)


def test_registration_keeps_first_place_and_last_handler(server: HttpServer) -> None:
    def first(_request: RequestIO, _response: Response) -> None: ...
    def second(_request: RequestIO, _response: Response) -> None: ...

    assert server.route("/a", "post")(first) is first
    server.add_handler("/b", first)
    server.add_handler("/a", second, "POST")
    assert [(key, route.handler) for key, route in server._handlers.items()] == [
        (("POST", "/a"), second),
        (("GET", "/b"), first),
    ]


def test_registration_refuses_unknown_type(server: HttpServer) -> None:
    decorator = server.route("/x/{id:uuid}")
    with pytest.raises(ValueError, match="^Unknown type: uuid$"):
        decorator(lambda request, response: None)
    assert server._handlers == {}


def test_stop_before_start(server: HttpServer) -> None:
    asyncio.run(server.stop())
    assert (server.is_running, server.destination_hash) == (False, None)


def named(name: str) -> HandlerType:
    """A handler that answers with its name as a header and as the body."""

    def handler(_request: RequestIO, response: Response, **_params: object) -> None:
        response.header("x-route", name)
        response.body = name.encode()

    return handler


def routed(route: str) -> list[str]:
    """The head lines of a `named` route's answer."""
    return [f"x-route: {route}", f"content-length: {len(route)}"]


@pytest.mark.parametrize(
    ("target", "status", "lines"),
    [
        ("/page", 200, routed("get page")),  # only a GET route: GET's head
        ("/probe", 200, routed("head probe")),  # a HEAD route of its own
        ("/h/1", 200, routed("head pattern")),  # a HEAD pattern before an exact GET
        ("/items/7", 200, routed("get pattern")),
        ("/nowhere", 404, ["content-length: 9"]),  # the server's own answers too
        ("/fail", 500, ["content-length: 21"]),  # "Internal Server Error"
    ],
)
def test_head_is_answered_as_get_without_body(
    server: HttpServer, target: str, status: int, lines: list[str]
) -> None:
    server.add_handler("/page", named("get page"))
    server.add_handler("/probe", named("get probe"))
    server.add_handler("/probe", named("head probe"), "HEAD")
    server.add_handler("/h/1", named("get exact"))
    server.add_handler("/h/{x}", named("head pattern"), "HEAD")
    server.add_handler("/items/{id:int}", named("get pattern"))
    server.add_handler("/fail", broken)
    request = f"HEAD {target} HTTP/1.1\r\nhost: h\r\n\r\n".encode()
    writer = RecordingWriter()
    try:
        serve(server, request, writer=writer)
    except RuntimeError:
        assert status == 500  # raised again once answered
    assert bytes(writer.data) == head_of(status, Response.reason_text(status), *lines)


STREAMED = b"a body of unknown length"


def page(_request: RequestIO, response: Response) -> None:
    response.body = b"page"


@pytest.mark.parametrize(
    ("request_line", "expected"),
    [
        # Without chunks for HTTP/1.0: the end of the stream ends the body.
        (b"GET /stream HTTP/1.0", head_of(200, "OK") + STREAMED),
        (b"GET /page HTTP/1.0", answer(200, "OK", b"page")),
        (b"GET /nowhere HTTP/1.0", answer(404, "Not Found", b"Not Found")),
        (
            b"GET /stream HTTP/1.1",
            head_of(200, "OK", "transfer-encoding: chunked")
            + b"18\r\n"
            + STREAMED
            + b"\r\n0\r\n\r\n",
        ),
    ],
)
def test_response_ends_with_the_stream(
    server: HttpServer, request_line: bytes, expected: bytes
) -> None:
    def stream(_request: RequestIO, response: Response) -> None:
        response.body = io.BytesIO(STREAMED)

    server.add_handler("/stream", stream)
    server.add_handler("/page", page)
    writer = RecordingWriter()
    assert serve(server, request_line + b"\r\nhost: h\r\n\r\n", writer=writer) == expected
    assert writer.closed


CONTINUE = b"HTTP/1.1 100 Continue\r\n\r\n"


def test_expect_continue_is_answered_before_the_handler_reads(server: HttpServer) -> None:
    # The client sends its body only once it has the 100 (or after a wait of its own).
    def echo(request: RequestIO, response: Response) -> None:
        response.body = request.read()

    server.add_handler("/x", echo, "POST")
    writer = RecordingWriter()
    request_io = RequestIO()
    head = b"POST /x HTTP/1.1\r\nhost: h\r\nexpect: 100-Continue\r\ncontent-length: 4\r\n\r\n"

    def client() -> None:
        request_io.write(head)
        deadline = time.monotonic() + WAIT
        while CONTINUE not in writer.data and time.monotonic() < deadline:
            time.sleep(0.01)
        feed(request_io, b"body")

    sender = threading.Thread(target=client, daemon=True)
    sender.start()
    server.handle_request(writer.link, request_io, writer)
    sender.join(WAIT)
    assert bytes(writer.data) == CONTINUE + answer(200, "OK", b"body")


@pytest.mark.parametrize(
    ("head", "body", "expected"),
    [
        # A final answer instead of 100.
        (b"POST /nowhere HTTP/1.1", b"", answer(404, "Not Found", b"Not Found")),
        (b"POST /x HTTP/1.0", b"", answer(200, "OK", b"page")),  # HTTP/1.0 knows no 100
        (b"POST /x HTTP/1.1", b"body", answer(200, "OK", b"page")),  # the body is there already
    ],
)
def test_expect_continue_not_answered(
    server: HttpServer, head: bytes, body: bytes, expected: bytes
) -> None:
    server.add_handler("/x", page, "POST")
    request_io = RequestIO()
    # All that is sent is there before the worker looks; a missing body never comes.
    request_io.write(
        head + b"\r\nhost: h\r\nexpect: 100-continue\r\ncontent-length: 4\r\n\r\n" + body
    )
    writer = RecordingWriter()
    server.handle_request(writer.link, request_io, writer)
    assert bytes(writer.data) == expected


def test_log_lines_are_written_whole(server: HttpServer, monkeypatch: pytest.MonkeyPatch) -> None:
    # Lines come from many threads at once: one written in pieces can be split by another.
    writes: list[str] = []

    class Recorder:
        def write(self, text: str) -> int:
            writes.append(text)
            return len(text)

        def flush(self) -> None:
            pass

    monkeypatch.setattr(sys, "stdout", Recorder())
    server.add_handler("/x", lambda request, response: None)
    serve(server, GET)
    server.on_link_closed(Link())  # type: ignore[arg-type]
    assert writes == ["<link> GET /x\n", "<link> GET /x 200\n", "Closed: <link>\n"]


@pytest.mark.parametrize(
    ("data", "status"),
    [
        # Content-Length 10, 5 bytes, then the end of the stream.
        (b"content-length: 10\r\n\r\n12345", 400),
        (b"transfer-encoding: chunked\r\n\r\n5\r\n12345\r\nzz\r\n", 400),
        (b"transfer-encoding: chunked\r\n\r\nffffffffffffffffff\r\n", 400),
    ],
)
def test_body_that_fails_under_the_handler_gets_its_status(
    server: HttpServer, capsys: pytest.CaptureFixture[str], data: bytes, status: int
) -> None:
    def digest(request: RequestIO, response: Response) -> None:
        response.body = b"%d bytes" % len(request.readall())

    server.add_handler("/x", digest, "POST")
    link = Link()
    reason = Response.reason_text(status)
    request = b"POST /x HTTP/1.1\r\nhost: h\r\n" + data
    assert serve(server, request, link=link) == answer(status, reason, reason.encode())
    assert capsys.readouterr().out.splitlines() == ["<link> POST /x", f"<link> POST /x {status}"]
    assert link.torn_down


def test_body_that_stalls_under_the_handler_gets_408(
    server: HttpServer, capsys: pytest.CaptureFixture[str]
) -> None:
    server.add_handler("/x", lambda request, response: request.read(), "POST")
    link = Link()
    request = b"POST /x HTTP/1.1\r\nhost: h\r\ncontent-length: 4\r\n\r\n"
    data = serve(
        server, request, end_input=False, link=link, request_io=RequestIO(read_timeout=0.2)
    )
    assert data == answer(408, "Request Timeout", b"Request Timeout")
    assert capsys.readouterr().out.splitlines() == ["<link> POST /x", "<link> POST /x 408"]
    assert link.torn_down


def test_request_cut_short_under_a_response_that_streams_it_cuts_the_response(
    server: HttpServer, capsys: pytest.CaptureFixture[str]
) -> None:
    def echo(request: RequestIO, response: Response) -> None:
        response.body = request

    server.add_handler("/x", echo, "POST")
    link = Link()
    data = serve(
        server, b"POST /x HTTP/1.1\r\nhost: h\r\ncontent-length: 10\r\n\r\n12345", link=link
    )
    assert data == head_of(200, "OK", "content-length: 10") + b"12345"
    assert capsys.readouterr().out.splitlines() == ["<link> POST /x", "<link> POST /x 500"]
    assert link.torn_down


def test_body_failure_on_a_closed_link_gets_no_answer(
    server: HttpServer, capsys: pytest.CaptureFixture[str]
) -> None:
    link = Link()

    def handler(_request: RequestIO, _response: Response) -> None:
        link.status = RNS.Link.CLOSED
        raise IncompleteMessage("Stream ended before the request did")

    server.add_handler("/x", handler)
    assert serve(server, GET, link=link) == b""
    assert capsys.readouterr().out.splitlines() == ["<link> GET /x"]
