"""The server from end to end over real RNS: a route app in its own process, driven by a peer
in the pytest process that speaks raw HTTP through RNS's stock buffered reader and writer."""

import os
import time
from collections.abc import Iterator
from pathlib import Path

import pytest
import RNS
from rawpeer import ParsedResponse, RawPeer, exchange, request
from rnsnet import (
    DESTINATION_LINE,
    Hub,
    ServerProcess,
    app_argv,
    await_path,
    digest,
    payload,
    start_server,
)
from routes_app import SECRET_FAILURE

APP = Path(__file__).parent / "apps" / "routes_app.py"
PORT = 8080  # a default handler and a 3 s wait for the head; PORT + 1 neither (60 s wait)
WAIT = 30.0
BIG_RESPONSE_SIZE = 4 * 1024 * 1024
REQUEST_BODY_SIZE = 1024 * 1024


class RouteApp:
    def __init__(self, process: ServerProcess, second_hash: bytes) -> None:
        self.process = process
        self.hashes = {PORT: process.destination_hash, PORT + 1: second_hash}

    def exchange(self, data: bytes, port: int = PORT) -> ParsedResponse:
        return exchange(self.hashes[port], port, data)


def announced(process: ServerProcess) -> list[str]:
    return [line for line in process.lines("stderr") if line.startswith(DESTINATION_LINE)]


@pytest.fixture(scope="module")
def app(rns_hub: Hub, tmp_path_factory: pytest.TempPathFactory) -> Iterator[RouteApp]:
    workdir = tmp_path_factory.mktemp("route-app")

    with start_server(rns_hub, workdir, app_argv(APP, workdir, PORT), name="route app") as process:
        deadline = time.monotonic() + WAIT
        while len(hash_lines := announced(process)) < 2:
            assert time.monotonic() < deadline, "second destination never announced"
            time.sleep(0.05)
        second_hash = bytes.fromhex(hash_lines[1][len(DESTINATION_LINE) :])
        await_path(second_hash)
        yield RouteApp(process, second_hash)


@pytest.mark.parametrize(
    ("port", "method", "target", "status", "body"),
    [
        (PORT, "GET", "/items/latest", 200, b"latest"),  # exact beats an earlier pattern
        (PORT, "GET", "/items/7?q=1", 200, b"item 7"),
        (PORT, "GET", "/first/12", 200, b"first 12"),  # the first matching pattern wins
        (PORT, "POST", "/submit", 201, b"submitted"),
        (PORT, "GET", "/submit", 200, b"default"),  # POST-only path: default handler
        (PORT + 1, "GET", "/submit", 404, b"Not Found"),  # ... or 404 without one
        (PORT, "GET", "/{x}", 200, b"default"),  # brace segments are not parameters here
        (PORT, "GET", "/items/abc/", 400, b"Bad Request"),
        (PORT, "GET", "/hello/J%C3%BCrgen", 200, "hello Jürgen".encode()),  # decoded after matching
        (PORT, "GET", "/hello/J%FCrgen", 400, b"Bad Request"),  # not UTF-8
        (PORT, "GET", "/flag/off", 200, b"False"),
        (PORT, "GET", "/flag/Yes", 200, b"True"),
        (PORT, "GET", "/flag/maybe", 400, b"Bad Request"),
        (PORT, "GET", "/fail", 500, b"Internal Server Error"),
        # No status code, or an interim one, cannot end the exchange.
        (PORT, "GET", "/status/-1", 500, b"Internal Server Error"),
        (PORT, "GET", "/status/600", 500, b"Internal Server Error"),
        (PORT, "GET", "/status/100", 500, b"Internal Server Error"),
        (PORT, "GET", "/status/101", 500, b"Internal Server Error"),
        (PORT, "GET", "/status/299", 299, b"never sent"),
        (PORT, "GET", "/generator", 200, b"from a generator"),
        (PORT, "GET", "/async-generator", 200, b"from an async generator"),
        (PORT, "GET", "/async", 202, b"async ran"),
    ],
)
def test_dispatch(
    app: RouteApp, port: int, method: str, target: str, status: int, body: bytes
) -> None:
    response = app.exchange(request(method, target), port)
    assert (response.status, bytes(response.body)) == (status, body)
    assert response.headers["content-length"] == str(len(body))


@pytest.mark.parametrize(
    ("port", "target", "logged_path", "status"),
    [
        (PORT, "/items/9?x=1", "/items/9", 200),
        (PORT + 1, "/nowhere", "/nowhere", 404),
        (PORT, "/items/x", "/items/x", 400),
        (PORT, "/fail", "/fail", 500),
    ],
)
def test_log_lines(app: RouteApp, port: int, target: str, logged_path: str, status: int) -> None:
    start = len(app.process.lines())
    peer = RawPeer(app.hashes[port], port)
    link_text = str(peer.link)
    try:
        peer.send(request("GET", target))
        assert peer.wait_response().status == status
    finally:
        peer.close()
    app.process.wait_for_line("Closed: " + link_text, start=start)
    lines = [line for line in app.process.lines()[start:] if link_text in line]
    assert lines == [
        "Connected: " + link_text,
        f"{link_text} GET {logged_path}",
        f"{link_text} GET {logged_path} {status}",
        "Closed: " + link_text,
    ]


def test_failure_goes_to_the_log_not_to_the_peer(app: RouteApp) -> None:
    errors_start = len(app.process.lines("stderr"))
    response = app.exchange(request("GET", "/fail-with-secret"))
    assert (response.status, bytes(response.body)) == (500, b"Internal Server Error")
    logged = app.process.wait_for_line(
        "RuntimeError: " + SECRET_FAILURE, stream="stderr", start=errors_start
    )
    assert logged == "RuntimeError: " + SECRET_FAILURE


def test_request_body_read_whole(app: RouteApp) -> None:
    body = payload(REQUEST_BODY_SIZE, seed=1)
    response = app.exchange(request("POST", "/digest", body))
    assert bytes(response.body) == f"{len(body)} {digest(body)}".encode()


def test_request_body_streamed_back(app: RouteApp) -> None:
    body = payload(REQUEST_BODY_SIZE, seed=3)
    response = app.exchange(request("POST", "/echo", body))
    assert (response.status, bytes(response.body)) == (200, body)


UPGRADE_HEAD = b"POST /echo HTTP/1.1\r\nhost: t\r\nconnection: Upgrade\r\nupgrade: h2c\r\n"


@pytest.mark.parametrize(
    ("framing", "body"),
    [
        (b"content-length: 5\r\n\r\n", b"hello"),
        (b"transfer-encoding: chunked\r\n\r\n", b"2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n"),
    ],
    ids=["content-length", "chunked"],
)
def test_request_beside_an_upgrade_is_served_with_its_body(
    app: RouteApp, framing: bytes, body: bytes
) -> None:
    # No upgrade is taken: the request stays HTTP/1.1, body and all.
    response = app.exchange(UPGRADE_HEAD + framing + body)
    assert (response.status, bytes(response.body)) == (200, b"hello")


def test_request_beside_an_upgrade_that_expects_100_continue_gets_it(app: RouteApp) -> None:
    peer = RawPeer(app.hashes[PORT], PORT)
    try:
        peer.send(UPGRADE_HEAD + b"expect: 100-continue\r\ncontent-length: 5\r\n\r\n")
        deadline = time.monotonic() + WAIT
        while not bytes(peer.raw).startswith(b"HTTP/1.1 100 Continue\r\n"):
            assert time.monotonic() < deadline, f"no 100 Continue; got {bytes(peer.raw)!r}"
            time.sleep(0.05)
        peer.send(b"hello")
        # The parser took the 100 as a message of its own; the final answer follows it.
        while bytes(peer.response.body) != b"hello":
            assert time.monotonic() < deadline, f"no whole answer; got {bytes(peer.raw)!r}"
            time.sleep(0.05)
    finally:
        peer.close()
    assert peer.response.status == 200


def test_large_response_read_whole(app: RouteApp) -> None:
    response = app.exchange(request("GET", "/big"))
    assert response.status == 200
    assert len(response.body) == BIG_RESPONSE_SIZE
    assert bytes(response.body) == payload(BIG_RESPONSE_SIZE)


@pytest.mark.parametrize(
    "data",
    [
        b"GET /items/1 HTTP/1.1\r\nno colon here\r\n\r\n",
        b"GET /items/1 HTTP/1.1\r\nx-caf\xc3\xa9: 1\r\n\r\n",  # a header name that is not a token
    ],
)
def test_malformed_request_gets_400(app: RouteApp, data: bytes) -> None:
    response = app.exchange(data)
    assert (response.status, bytes(response.body)) == (400, b"Bad Request")


def test_head_that_never_completes_gets_408(app: RouteApp) -> None:
    peer = RawPeer(app.hashes[PORT], PORT)
    try:
        peer.send(b"GET /items/1 HTTP/1.1\r\nhost: te")
        response = peer.wait_response()
    finally:
        peer.close()
    assert (response.status, bytes(response.body)) == (408, b"Request Timeout")


def test_link_closed_mid_head_ends_worker(app: RouteApp) -> None:
    start = len(app.process.lines())
    errors_start = len(app.process.lines("stderr"))
    threads_before = worker_count(app.process.pid)
    peer = RawPeer(app.hashes[PORT + 1], PORT + 1)
    link_text = str(peer.link)
    peer.send(b"GET /items/1 HTTP/1.1\r\nhost: te")
    time.sleep(0.5)
    peer.close()
    app.process.wait_for_line("Closed: " + link_text, start=start)
    # Well inside the server's wait for a head: the close, not a time-out, ends the worker.
    deadline = time.monotonic() + WAIT
    while worker_count(app.process.pid) > threads_before:
        assert time.monotonic() < deadline, "the link's worker is still alive"
        time.sleep(0.1)
    lines = [line for line in app.process.lines()[start:] if link_text in line]
    assert lines == ["Connected: " + link_text, "Closed: " + link_text]
    assert app.process.lines("stderr")[errors_start:] == []


def test_link_whose_worker_cannot_start_is_torn_down(app: RouteApp) -> None:
    assert app.exchange(request("GET", "/refuse-workers/1")).status == 200
    start = len(app.process.lines())
    peer = RawPeer(app.hashes[PORT], PORT)
    link_text = str(peer.link)
    try:
        # Nothing is sent: only the server can end the link, and a link left up without a
        # worker lives on (RNS keeps it alive) far beyond this wait.
        deadline = time.monotonic() + WAIT
        while peer.link.status != RNS.Link.CLOSED:
            assert time.monotonic() < deadline, "the link without a worker is still up"
            time.sleep(0.05)
    finally:
        peer.close()
    app.process.wait_for_line("Closed: " + link_text, start=start)
    logged = [line for line in app.process.lines()[start:] if link_text in line]
    assert any("[Error]" in line and "no worker" in line for line in logged), logged
    response = app.exchange(request("GET", "/items/5"))
    assert (response.status, bytes(response.body)) == (200, b"item 5")


def test_held_body_does_not_spin(app: RouteApp) -> None:
    # The handler sleeps before it reads: the body waits on the link meanwhile.
    body = payload(REQUEST_BODY_SIZE, seed=2)
    peer = RawPeer(app.hashes[PORT], PORT)
    try:
        cpu_before = cpu_seconds(app.process.pid)
        wall_before = time.monotonic()
        peer.send(request("POST", "/held", body))
        response = peer.wait_response()
        cpu = cpu_seconds(app.process.pid) - cpu_before
        wall = time.monotonic() - wall_before
    finally:
        peer.close()
    assert bytes(response.body) == f"{len(body)} {digest(body)}".encode()
    assert cpu < 0.5 * wall, f"server used {cpu:.2f} s of CPU in {wall:.2f} s"


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    utime, stime = int(fields[11]), int(fields[12])
    return (utime + stime) / os.sysconf("SC_CLK_TCK")


def worker_count(pid: int) -> int:
    return len(list(Path(f"/proc/{pid}/task").iterdir()))
