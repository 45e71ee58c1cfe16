"""Exchanges that the server ends, over real RNS: a head too large or too slow, a body that
stalls, is cut short or does not parse, a response that declares more than it sends.

The peer is made of stock RNS parts (the bridges' `LinkStream`): it sends as fast as the
channel takes bytes and sees exactly where the server's stream and link end.
"""

import threading
from collections.abc import Iterator
from pathlib import Path

import pytest
from bridge import LinkClosed, LinkStream
from rawpeer import ParsedResponse
from rnsnet import Hub, ServerProcess, app_argv, open_link, start_server
from routes_app import SHORT_BODY

APP = Path(__file__).parent / "apps" / "routes_app.py"
PORT = 8070  # the route app's short waits: HEAD_TIMEOUT and READ_TIMEOUT
WAIT = 30.0
FLOOD = 8 * 1024 * 1024  # what a hostile peer would send, far more than the server takes
FLOOD_PIECE = 16 * 1024


@pytest.fixture(scope="module")
def app(rns_hub: Hub, tmp_path_factory: pytest.TempPathFactory) -> Iterator[ServerProcess]:
    workdir = tmp_path_factory.mktemp("route-app-limits")

    with start_server(rns_hub, workdir, app_argv(APP, workdir, PORT), name="route app") as process:
        yield process


class StreamPeer:
    """One link to the server, stream 0 both ways."""

    def __init__(self, app: ServerProcess) -> None:
        self.link = open_link(app.destination_hash, "HTTP", str(PORT))
        self.text = str(self.link)
        self.stream = LinkStream(self.link)
        self.sent = 0

    def send(self, data: bytes, *, end: bool = False) -> None:
        self.stream.send(data)
        self.sent += len(data)
        if end:
            self.stream.end()

    def flood(self, data: bytes) -> None:
        """Send `data` piece by piece until it is all sent or the link has closed."""
        for start in range(0, len(data), FLOOD_PIECE):
            try:
                self.send(data[start : start + FLOOD_PIECE])
            except LinkClosed:
                return

    def received(self) -> bytes:
        """What the server sent until the link closed; the test fails if it stays up."""
        data = bytearray()
        try:
            while piece := self.stream.read(WAIT):
                data += piece
            # The server's end of stream: the link is still up.
            pytest.fail(f"the server ended its stream but kept the link; got {bytes(data)!r}")
        except LinkClosed:
            return bytes(data)
        except TimeoutError:
            pytest.fail(f"the link is still up after {WAIT} s; got {bytes(data)!r}")

    def close(self) -> None:
        self.link.teardown()


def parsed(data: bytes) -> ParsedResponse:
    response = ParsedResponse()
    response.parser.feed_data(data)
    return response


def exchange(app: ServerProcess, data: bytes, *, end: bool) -> tuple[StreamPeer, ParsedResponse]:
    """Send `data` on a link of its own, and with `end` the end of the stream after it; what
    the server sent until it closed the link, parsed."""
    peer = StreamPeer(app)
    try:
        peer.send(data, end=end)
        return peer, parsed(peer.received())
    finally:
        peer.close()


def lines_of(app: ServerProcess, peer: StreamPeer) -> list[str]:
    """The server's log lines about this peer's link, its own and RNS's."""
    app.wait_for_line("Closed: " + peer.text)
    return [line for line in app.lines() if peer.text in line]


LONG_LINE = b"a" * FLOOD


@pytest.mark.parametrize(
    ("head", "status"),
    [
        (b"GET /items/1 HTTP/1.1\r\nhost: t\r\nx-long: ", 431),
        (b"GET /", 414),  # a request target that never ends
    ],
)
def test_flood_of_head_is_answered_and_cut_off(
    app: ServerProcess, head: bytes, status: int
) -> None:
    peer = StreamPeer(app)
    sender = threading.Thread(target=peer.flood, args=(head + LONG_LINE,), daemon=True)
    try:
        sender.start()
        data = peer.received()
        sender.join(WAIT)
        assert not sender.is_alive(), "the sender is still sending"
    finally:
        peer.close()
    response = parsed(data)
    assert (response.status, bytes(response.body)) == (status, REASONS[status])
    assert response.complete.is_set()
    # The server ended the exchange long before the peer was done.
    assert peer.sent < FLOOD // 4, f"{peer.sent} of {FLOOD} bytes sent before the link closed"
    assert lines_of(app, peer) == [
        f"Connected: {peer.text}",
        f"{peer.text} {status}",
        f"Closed: {peer.text}",
    ]


REASONS = {
    400: b"Bad Request",
    408: b"Request Timeout",
    414: b"URI Too Long",
    431: b"Request Header Fields Too Large",
    501: b"Not Implemented",
}
DIGEST_HEAD = b"POST /digest HTTP/1.1\r\nhost: t\r\n"


@pytest.mark.parametrize(
    ("data", "end", "status", "head_read"),
    [
        (b"GET /items/1 HTTP/1.1\r\nhost: te", False, 408, False),  # the head stalls
        (b"GET /items/1 HTTP/1.1\r\nHost: a\r\nHOST: evil\r\n\r\n", False, 400, False),
        (DIGEST_HEAD + b"content-length: 100\r\n\r\n0123456789", False, 408, True),  # the body
        (DIGEST_HEAD + b"content-length: 10\r\n\r\n12345", True, 400, True),  # cut short
        (DIGEST_HEAD + b"transfer-encoding: chunked\r\n\r\n5\r\n12345\r\nzz\r\n", False, 400, True),
        (
            DIGEST_HEAD + b"transfer-encoding: chunked\r\n\r\nffffffffffffffffff\r\n",
            False,
            400,
            True,
        ),
        # A transfer coding the server does not apply: refused before any handler runs.
        (
            DIGEST_HEAD + b"transfer-encoding: xchunked\r\n\r\n5\r\n12345\r\n0\r\n\r\n",
            True,
            501,
            False,
        ),
        (  # to a handler that would not read the body
            b"GET /items/1 HTTP/1.1\r\nhost: t\r\ntransfer-encoding: gzip\r\n\r\n\x1f\x8b\x08\x00",
            False,
            501,
            False,
        ),
        (
            DIGEST_HEAD
            + b"transfer-encoding: gzip, chunked\r\n\r\n4\r\n\x1f\x8b\x08\x00\r\n0\r\n\r\n",
            True,
            501,
            False,
        ),
    ],
    ids=[
        "head stalls",
        "two Host lines",
        "body stalls",
        "body cut short",
        "bad chunk size",
        "chunk size too large",
        "unknown transfer coding",
        "gzip",
        "gzip then chunked",
    ],
)
def test_request_that_fails_is_answered_and_its_link_closed(
    app: ServerProcess, data: bytes, end: bool, status: int, head_read: bool
) -> None:
    peer, response = exchange(app, data, end=end)
    assert (response.status, bytes(response.body)) == (status, REASONS[status])
    logged = [f"{peer.text} POST /digest", f"{peer.text} POST /digest {status}"]
    if not head_read:
        logged = [f"{peer.text} {status}"]
    # Nothing about the link is logged as an error: the request failed, not the link.
    assert lines_of(app, peer) == [f"Connected: {peer.text}", *logged, f"Closed: {peer.text}"]


@pytest.mark.parametrize(
    ("data", "end", "head_line", "declared", "body"),
    [
        (b"GET /short HTTP/1.1\r\nhost: t\r\n\r\n", False, "GET /short", 100, SHORT_BODY),
        (
            b"POST /echo HTTP/1.1\r\nhost: t\r\ncontent-length: 10\r\n\r\n12345",
            True,
            "POST /echo",
            10,
            b"12345",
        ),
    ],
    ids=["body shorter than its content-length", "request streamed back cut short"],
)
def test_response_that_declares_more_than_it_sends_loses_its_link(
    app: ServerProcess, data: bytes, end: bool, head_line: str, declared: int, body: bytes
) -> None:
    peer, response = exchange(app, data, end=end)
    assert (response.status, response.headers["content-length"]) == (200, str(declared))
    assert body.startswith(bytes(response.body))
    assert not response.complete.is_set()
    assert f"{peer.text} {head_line} 500" in lines_of(app, peer)
