"""The server's per-link worker without a network: request bytes fed from a thread the way the
link glue feeds them, the answer written into a recording writer."""

import asyncio
import sys
import threading
from collections.abc import AsyncGenerator
from typing import NoReturn

import pytest
import RNS

from vostel import server as server_module
from vostel._http import RequestIO, Response
from vostel._link import LinkClosedError
from vostel.server import HttpServer, _RequestFeed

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
    def __init__(self) -> None:
        self.data = bytearray()
        self.writes = 0

    def write(self, data: bytes, /) -> int:
        self.writes += 1
        self.data += data
        return len(data)

    def flush(self) -> None:
        pass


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


def serve(
    server: HttpServer,
    data: bytes,
    *,
    end_input: bool = True,
    link: Link | None = None,
    writer: RecordingWriter | None = None,
) -> bytes:
    """Run one worker on `data`, fed by a thread; `end_input` ends the stream after it."""
    writer = writer or RecordingWriter()
    request_io = RequestIO()
    feed = _RequestFeed(request_io)

    def feed_bytes() -> None:
        feed.write(data)
        feed.flush()
        if end_input:
            feed.close()

    feeder = threading.Thread(target=feed_bytes, daemon=True)
    feeder.start()
    try:
        server.handle_request(link or Link(), request_io, writer)
    finally:
        feeder.join(WAIT)
        assert not feeder.is_alive(), "the feeding thread is still held"
    return bytes(writer.data)


def answer(status: int, reason: str, body: bytes) -> bytes:
    return f"HTTP/1.1 {status} {reason}\r\ncontent-length: {len(body)}\r\n\r\n".encode() + body


GET = b"GET /x HTTP/1.1\r\nhost: h\r\n\r\n"


@pytest.fixture
def server() -> HttpServer:
    return HttpServer(80, "unused-identity", request_timeout=0.3)


@pytest.mark.parametrize(
    "data",
    [
        b"GET /x HTTP/1.1\r\nno colon\r\n\r\n",
        b"\x00\x01\x02 not http\r\n\r\n",
        b"GET /x HTTP/1.1\r\ncaf\xc3\xa9: x\r\n\r\n",  # a header name that is not a token
        b"GET /x HTTP/1.1\r\nhost: h",  # the input ends inside the head
    ],
)
def test_request_that_does_not_parse_gets_400(
    server: HttpServer, data: bytes, capsys: pytest.CaptureFixture[str]
) -> None:
    server.set_default_handler(lambda request, response: None)
    assert serve(server, data) == answer(400, "Bad Request", b"Bad Request")
    assert capsys.readouterr().out == "<link> 400\n"


def test_head_that_never_completes_gets_408(
    server: HttpServer, capsys: pytest.CaptureFixture[str]
) -> None:
    data = serve(server, b"GET /x HTTP/1.1\r\nhos", end_input=False)
    assert data == answer(408, "Request Timeout", b"Request Timeout")
    assert capsys.readouterr().out == "<link> 408\n"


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
def test_handler_failure_gets_500_with_its_text_and_is_raised(
    server: HttpServer, error: Exception
) -> None:
    def handler(_request: RequestIO, _response: Response) -> None:
        raise error

    server.add_handler("/x", handler)
    writer = RecordingWriter()
    with pytest.raises(type(error), match=f"^{error}$"):
        serve(server, GET, writer=writer)
    assert bytes(writer.data) == answer(500, "Internal Server Error", str(error).encode())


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
    assert bytes(writer.data) == answer(500, "Internal Server Error", b"broken on purpose")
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
    no_body = b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n"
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
