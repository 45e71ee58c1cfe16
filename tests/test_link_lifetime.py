"""What a link costs over its life, against one server process (tests/apps/lifetime_app.py):
an answered link that its client leaves open goes after the server's idle bound, and only
then, whatever its peer sends meanwhile; what all links hold unread together has a bound; what
a slow producer has made reaches the other end at once, not when a channel message fills."""

import asyncio
import json
import math
import subprocess
import sys
import threading
import time
from collections.abc import Callable, Coroutine, Iterator
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any, NamedTuple

import pytest
import RNS
from lifetime_app import IDLE, PIECE, PIECE_PAUSE, SPOOL_TOTAL, piece
from rawpeer import RawPeer, request
from rnsnet import (
    Hub,
    ServerProcess,
    app_argv,
    child_env,
    client_config,
    digest,
    payload,
    read_all,
    start_server,
)
from waiting import bounded, wait_until

from vostel._http import ResponseIO
from vostel._link_receiving import DELIVERY_PIECE
from vostel.client import HttpClient, TransportError

APP = Path(__file__).parent / "apps" / "lifetime_app.py"
PORT = 8110
WAIT = 20.0
# How long after its idle bound a quiet link may take to go: the alarm's round and the
# teardown packet.
GRACE = 3.0
# RNS ends a closed link's watchdog thread only when its sleep (up to 5 s) is over.
SETTLE = 15.0
THREAD_TOLERANCE = 2
SLOW_PIECES = 15  # 3 s of a slow producer
# A peer that sends this after its answer, every TRICKLE_PAUSE: never quiet for the idle bound.
TRICKLE = b"0123456789"
TRICKLE_PAUSE = IDLE / 3
TRICKLING_LINKS = 5  # of each kind


@pytest.fixture(scope="module")
def server(rns_hub: Hub, tmp_path_factory: pytest.TempPathFactory) -> Iterator[ServerProcess]:
    workdir = tmp_path_factory.mktemp("lifetime-app")
    argv = app_argv(APP, workdir, PORT)
    with start_server(rns_hub, workdir, argv, name="lifetime app") as process:
        yield process


@pytest.fixture(scope="module")
def identity(tmp_path_factory: pytest.TempPathFactory) -> str:
    path = tmp_path_factory.mktemp("lifetime-client") / "identity"
    HttpClient("00" * 16, PORT, str(path))._load_or_create_identity()
    return str(path)


def client_for(server: ServerProcess, identity: str) -> HttpClient:
    return HttpClient(server.destination_hash, PORT, identity_path=identity)


def run(coroutine: Coroutine[Any, Any, Any], timeout: float = 3 * WAIT) -> Any:
    """Run a coroutine on a loop of its own thread; fail the test when it has not ended in time."""
    return bounded(lambda: asyncio.run(coroutine), timeout)


def state(server: ServerProcess, identity: str) -> dict[str, int]:
    async def ask() -> bytes:
        async with client_for(server, identity) as client:
            return read_all(await client.get("/state"))

    return json.loads(run(ask()))


def server_threads(server: ServerProcess) -> int:
    status = Path(f"/proc/{server.pid}/status").read_text()
    return next(int(line.split()[1]) for line in status.splitlines() if line.startswith("Threads"))


class SlowBody:
    """A request body that the caller makes one piece at a time."""

    def __init__(self, pieces: int, pause: float = PIECE_PAUSE) -> None:
        self._next = 0
        self._pieces = pieces
        self._pause = pause

    def read(self, _size: int = -1, /) -> bytes:
        if self._next >= self._pieces:
            return b""
        if self._next:
            time.sleep(self._pause)
        self._next += 1
        return piece(self._next - 1)


def slow_body_bytes(pieces: int) -> bytes:
    return b"".join(piece(number) for number in range(pieces))


def link_up(client: HttpClient) -> bool:
    """Whether the client's latest link is open (the client counts as connected till `close`)."""
    link = client._link
    return link is not None and link.status != RNS.Link.CLOSED


async def quiet_link_goes(client: HttpClient) -> float:
    """How long the client's link stayed open after it fell quiet."""
    began = time.monotonic()
    while link_up(client):
        if time.monotonic() - began > IDLE + GRACE:
            raise AssertionError(f"the link was still open {IDLE + GRACE} s after its answer")
        await asyncio.sleep(0.05)
    return time.monotonic() - began


def answered_peer(server: ServerProcess) -> RawPeer:
    """A peer whose GET /small has been answered, and which keeps its link open."""
    peer = RawPeer(server.destination_hash, PORT)
    peer.send(request("GET", "/small"))
    assert bytes(peer.wait_response().body) == b"ok"
    return peer


def test_answered_link_left_open_goes_after_the_idle_bound(server: ServerProcess) -> None:
    peer = answered_peer(server)
    answered = time.monotonic()
    assert wait_until(lambda: peer.link.status == RNS.Link.CLOSED, IDLE + GRACE), (
        f"the link was still open {IDLE + GRACE} s after its answer"
    )
    assert time.monotonic() - answered > IDLE / 2, "the link went before its idle bound"


async def slow_upload_read(client: HttpClient) -> None:
    pieces = 3 * int(IDLE / 0.5)
    response = await client.post("/digest", SlowBody(pieces, pause=0.5))
    expected = slow_body_bytes(pieces)
    assert read_all(response) == f"{len(expected)} {digest(expected)}".encode()


async def slow_response_made(client: HttpClient) -> None:
    response = await client.get(f"/slow-body/{SLOW_PIECES}")
    assert read_all(response) == slow_body_bytes(SLOW_PIECES)


async def slow_response_read(client: HttpClient) -> None:
    # All of it arrives at once, most of it waiting for its reader, who takes three times the
    # idle bound over it.
    size = 1024 * 1024
    response = await client.get(f"/bytes/{size}")
    piece_size = 64 * 1024
    assert read_all(response, piece_size, 3 * IDLE / (size / piece_size)) == payload(size)
    assert response.complete


@pytest.mark.parametrize(
    "exchange",
    [slow_upload_read, slow_response_made, slow_response_read],
    ids=["request body read slowly", "response made slowly", "response read slowly"],
)
def test_exchange_outlasting_the_idle_bound_keeps_its_link_till_it_is_over(
    server: ServerProcess,
    identity: str,
    exchange: Callable[[HttpClient], Coroutine[Any, Any, None]],
) -> None:
    async def scenario() -> None:
        async with client_for(server, identity) as client:
            await exchange(client)
            await quiet_link_goes(client)

    run(scenario())


class Trickle(NamedTuple):
    """What a peer sends before its answer (with the end-of-stream mark or not), and the
    stream it trickles on after it."""

    request: bytes
    end: bool
    stream_id: int


TRICKLES = {
    "request body unread": Trickle(
        b"POST /small HTTP/1.1\r\nhost: test\r\ncontent-length: 1000000\r\n\r\n", False, 0
    ),
    "bytes after the request": Trickle(request("POST", "/small"), False, 0),
    "bytes after the end of stream": Trickle(request("POST", "/small"), True, 0),
    "another stream": Trickle(request("POST", "/small"), False, 1),
}


def life_after_answer(server: ServerProcess, trickle: Trickle) -> float:
    """How long a link lived after its answer while its peer trickled bytes; infinite when it
    outlived the idle bound and the grace after it."""
    peer = RawPeer(server.destination_hash, PORT)
    try:
        assert peer.send_message(trickle.request, eof=trickle.end)
        response = peer.wait_response(WAIT)
        assert (response.status, bytes(response.body)) == (200, b"ok")
        answered = time.monotonic()
        while not wait_until(lambda: peer.link.status == RNS.Link.CLOSED, TRICKLE_PAUSE):
            if time.monotonic() - answered > IDLE + GRACE:
                return math.inf
            peer.send_message(TRICKLE, stream_id=trickle.stream_id)
        return time.monotonic() - answered
    finally:
        peer.close()


def test_answered_link_goes_after_the_idle_bound_whatever_its_peer_sends(
    server: ServerProcess,
) -> None:
    kinds = [kind for kind in TRICKLES for _ in range(TRICKLING_LINKS)]

    def all_links() -> list[float]:
        with ThreadPoolExecutor(len(kinds)) as pool:
            return list(pool.map(lambda kind: life_after_answer(server, TRICKLES[kind]), kinds))

    lives = bounded(all_links, 2 * WAIT)
    outlived = {kind for kind, life in zip(kinds, lives, strict=True) if life > IDLE + GRACE}
    assert not outlived, f"links kept open by a peer sending {sorted(outlived)}"


def test_many_answered_links_all_go_and_the_server_threads_come_back(
    server: ServerProcess, identity: str
) -> None:
    count = 50
    assert state(server, identity)["links"] == 0
    threads_before = server_threads(server)

    peers = [answered_peer(server) for _ in range(count)]
    assert state(server, identity)["links"] == count  # left open by their peers
    assert wait_until(
        lambda: all(peer.link.status == RNS.Link.CLOSED for peer in peers), IDLE + WAIT
    )
    assert state(server, identity)["links"] == 0
    assert wait_until(
        lambda: server_threads(server) <= threads_before + THREAD_TOLERANCE, SETTLE
    ), f"server threads {threads_before} -> {server_threads(server)}"


def test_links_holding_most_unread_go_once_all_together_hold_too_much(
    server: ServerProcess, identity: str
) -> None:
    big, smaller = 4 * 1024 * 1024, 3 * 1024 * 1024
    assert big + smaller > SPOOL_TOTAL > big
    greedy, other = client_for(server, identity), client_for(server, identity)

    async def upload(client: HttpClient, name: str, size: int) -> ResponseIO:
        return await client.post(f"/hold/{name}", payload(size, seed=size))

    async def post(path: str) -> bytes:
        async with client_for(server, identity) as client:
            return read_all(await client.post(path, b""))

    try:
        greedy_response = run(upload(greedy, "greedy", big))
        # All of it held but what the handler's stream has taken in hand.
        held = big - 2 * DELIVERY_PIECE
        assert wait_until(lambda: state(server, identity)["spooled"] >= held, WAIT)
        other_response = run(upload(other, "other", smaller))
        # The greedy link held the most when the total was crossed.
        assert wait_until(lambda: not link_up(greedy), WAIT), "no link gave way"
        assert link_up(other)
        assert run(post("/release/other")) == b"released"
        expected = payload(smaller, seed=smaller)
        assert read_all(other_response) == f"{smaller} {digest(expected)}".encode()
        with pytest.raises(TransportError):
            read_all(greedy_response)
        assert wait_until(lambda: state(server, identity)["spooled"] == 0, WAIT)
        assert "hold more than" in server.output()
    finally:
        run(post("/release/greedy"))
        run(greedy.close())
        run(other.close())


def test_slowly_made_response_body_reaches_the_client_as_it_comes(
    server: ServerProcess, identity: str
) -> None:
    async def scenario() -> tuple[float, bytes]:
        async with client_for(server, identity) as client:
            response = await client.get(f"/slow-body/{SLOW_PIECES}")
            assert response.status == 200
            head = time.monotonic()
            first = response.read(PIECE)
            return time.monotonic() - head, first + read_all(response)

    first_after, body = run(scenario())
    assert body == slow_body_bytes(SLOW_PIECES)
    assert first_after < 1.0, f"the first body bytes came {first_after:.2f} s after the head"


def test_slowly_made_request_body_reaches_the_handler_as_it_comes(
    server: ServerProcess, identity: str
) -> None:
    async def scenario() -> bytes:
        async with client_for(server, identity) as client:
            return read_all(await client.post("/first-byte", SlowBody(SLOW_PIECES)))

    report = json.loads(run(scenario()))
    assert report["size"] == SLOW_PIECES * PIECE
    assert report["first_byte_after"] < 1.0


def test_command_line_prints_a_slowly_made_body_as_it_comes(
    server: ServerProcess, tmp_path: Path
) -> None:
    config = client_config(server, tmp_path)
    argv = [sys.executable, "-m", "vostel.client", "--config", str(config)]
    argv += [server.destination_hash.hex(), str(PORT), "GET", f"/slow-body/{SLOW_PIECES}"]
    arrivals: dict[str, float] = {}
    process = subprocess.Popen(
        argv, cwd=tmp_path, env=child_env(tmp_path), stdout=subprocess.PIPE, text=True
    )

    def note_lines() -> None:
        assert process.stdout is not None
        for line in process.stdout:
            if line.startswith("piece "):
                arrivals[line.split()[1]] = time.monotonic()

    reader = threading.Thread(target=note_lines, daemon=True)
    reader.start()
    try:
        assert process.wait(3 * WAIT) == 0
    finally:
        process.kill()
        reader.join(WAIT)
    first, last = arrivals[f"{0:03d}"], arrivals[f"{SLOW_PIECES - 1:03d}"]
    # The producer takes (SLOW_PIECES - 1) * PIECE_PAUSE from its first piece to its last.
    assert last - first > (SLOW_PIECES - 1) * PIECE_PAUSE / 2, "the body was printed at its end"
