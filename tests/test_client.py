"""The library client over real RNS: `HttpClient` in the pytest process against a route app in
a server process of its own (tests/apps/client_app.py)."""

import asyncio
import io
import os
import stat
import subprocess
import sys
import threading
import time
from collections.abc import Awaitable, Callable, Iterator
from pathlib import Path

import pytest
import RNS
from rnsnet import (
    Hub,
    ServerProcess,
    app_argv,
    child_env,
    client_config,
    digest,
    payload,
    read_all,
    run_client,
    start_server,
    without_rns_log,
)
from waiting import bounded, wait_until

from vostel._http import ResponseIO
from vostel._link_receiving import DELIVERY_PIECE, _spooled
from vostel._link_sending import LinkClosedError
from vostel.client import HttpClient, TransportError

APP = Path(__file__).parent / "apps" / "client_app.py"
PORT = 8090
WAIT = 60.0
BIG_RESPONSE_SIZE = 1024 * 1024  # as in the app
UPLOAD_SIZE = 3 * 1024 * 1024


@pytest.fixture(scope="module")
def server(rns_hub: Hub, tmp_path_factory: pytest.TempPathFactory) -> Iterator[ServerProcess]:
    workdir = tmp_path_factory.mktemp("client-app")
    with start_server(rns_hub, workdir, app_argv(APP, workdir, PORT)) as process:
        yield process


@pytest.fixture
def client(server: ServerProcess, tmp_path: Path) -> HttpClient:
    return HttpClient(server.destination_hash, PORT, identity_path=str(tmp_path / "identity"))


def exchange(client: HttpClient, send: Callable[[HttpClient], object]) -> tuple[int, bytes]:
    """Connect, send one request, read the whole response, close: (status, body)."""

    async def scenario() -> tuple[int, bytes]:
        async with client:
            response = await send(client)  # type: ignore[misc]
            return response.status, read_all(response)

    return bounded(lambda: asyncio.run(scenario()), WAIT)


@pytest.mark.parametrize(
    ("send", "status", "body"),
    [
        (lambda c: c.get("/hello"), 200, b"Hello world!"),
        (lambda c: c.get("/items/7"), 200, b"item 7"),
        (lambda c: c.post("/echo", b"posted bytes"), 200, b"posted bytes"),
        (lambda c: c.request("/echo", "post", body=b"lowered"), 200, b"lowered"),
        (lambda c: c.delete("/items/3"), 200, b"deleted 3 (0 body bytes)"),
        (lambda c: c.get("/missing"), 404, b"Not Found"),
    ],
    ids=["get", "get-param", "post", "request-lower-method", "delete", "not-found"],
)
def test_request_methods(
    client: HttpClient, send: Callable[[HttpClient], object], status: int, body: bytes
) -> None:
    assert exchange(client, send) == (status, body)


def test_put_streams_a_reader_body_byte_for_byte(client: HttpClient) -> None:
    data = payload(UPLOAD_SIZE, seed=5)
    status, body = exchange(client, lambda c: c.put("/upload", io.BytesIO(data)))
    assert (status, body) == (201, f"{UPLOAD_SIZE} {digest(data)}".encode())


def test_headers_go_both_ways(client: HttpClient) -> None:
    async def scenario() -> tuple[str, dict[str, list[str]]]:
        async with client:
            response = await client.get("/headers", {"x-test": "sent by the client"})
            return response.reason, dict(response.headers)

    reason, headers = bounded(lambda: asyncio.run(scenario()), WAIT)
    assert reason == "OK"
    assert headers["x-seen"] == ["sent by the client"]
    assert headers["x-host"] == [client._destination_hash.hex()]
    assert headers["set-cookie"] == ["a=1", "b=2"]


def test_large_response_read_slowly_arrives_whole(client: HttpClient) -> None:
    async def scenario() -> bytes:
        async with client:
            response = await client.get("/big")
            assert response.status == 200
            time.sleep(1.0)  # the sender waits for room meanwhile
            body = bytearray()
            while chunk := response.read(4096):
                body += chunk
                if len(body) % (128 * 1024) < 4096:
                    time.sleep(0.1)
            return bytes(body)

    assert bounded(lambda: asyncio.run(scenario()), WAIT) == payload(BIG_RESPONSE_SIZE)


def test_several_clients_at_once(server: ServerProcess, tmp_path: Path) -> None:
    count = 4
    results: dict[int, tuple[int, bytes]] = {}

    def one(number: int) -> None:
        client = HttpClient(
            server.destination_hash.hex(), PORT, identity_path=str(tmp_path / f"id{number}")
        )
        results[number] = exchange(client, lambda c: c.get(f"/items/{number}"))

    threads = [threading.Thread(target=one, args=(n,), daemon=True) for n in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(WAIT)
        assert not thread.is_alive(), "a client is still waiting"
    assert results == {n: (200, f"item {n}".encode()) for n in range(count)}


@pytest.mark.parametrize("read_first_before_second", [True, False])
def test_requests_in_a_row_are_all_answered_and_leave_no_link(
    client: HttpClient, server: ServerProcess, read_first_before_second: bool
) -> None:
    async def scenario() -> tuple[list[bytes], list[str]]:
        bodies: list[bytes] = []
        links: list[str] = []
        first = await client.get("/items/1")
        links.append(str(client._link))
        if read_first_before_second:
            bodies.append(read_all(first))
        second = await client.post("/echo", b"second")
        links.append(str(client._link))
        bodies.append(read_all(second))
        if not read_first_before_second:
            bodies.insert(0, read_all(first))
        # The first link goes once its response has ended, without waiting for close.
        server.wait_for_line("Closed: " + links[0], timeout=WAIT, start=start)
        await client.close()
        return bodies, links

    start = len(server.lines())
    bodies, links = bounded(lambda: asyncio.run(scenario()), WAIT)
    assert bodies == [b"item 1", b"second"]
    assert links[0] != links[1]
    server.wait_for_line("Closed: " + links[1], timeout=WAIT, start=start)
    assert not client.is_connected


def test_lost_link_ends_the_response_and_the_next_request_connects(client: HttpClient) -> None:
    async def scenario() -> tuple[int, bool, bytes, bytes]:
        stalled = await client.get("/stall")
        status = stalled.status  # the head came; the body does not
        # What RNS does when a link is lost or closed by the peer: it tears the link down,
        # and the link's closed callback runs.
        client._link.teardown()  # type: ignore[union-attr]
        # Connection state follows `connect` and `close` alone, not the link's fate.
        connected = client.is_connected
        with pytest.raises(TransportError, match="^Incomplete response$"):
            stalled.read()
        after = read_all(await client.get("/hello"))
        await client.close()
        return status, connected, after

    status, connected, after = bounded(lambda: asyncio.run(scenario()), WAIT)
    assert (status, connected, after) == (200, True, b"Hello world!")


# How soon a link goes once it has nothing more to do: the tear-down's packet, and a margin.
GONE = 5.0
# A short read time-out, the bound within which a response nobody reads lets go of its thread.
SHORT_READS = 1.0


def feeder_threads() -> int:
    return sum(thread.name == "Stream feeder" for thread in threading.enumerate())


STREAMED_BACK = payload(1024 * 1024, seed=7)


@pytest.mark.parametrize(
    ("send", "expected"),
    [
        (lambda c: c.get("/hello"), b"Hello world!"),
        # A 2xx answer that comes while the body goes out does not stop the body.
        (lambda c: c.post("/stream-back", STREAMED_BACK), STREAMED_BACK),
    ],
    ids=["answer", "answer streaming the body back"],
)
def test_link_goes_once_its_response_has_ended(
    client: HttpClient,
    server: ServerProcess,
    send: Callable[[HttpClient], Awaitable[ResponseIO]],
    expected: bytes,
) -> None:
    async def scenario() -> tuple[bytes, bool]:
        await client.connect()
        link = str(client._link)
        body = read_all(await send(client))
        server.wait_for_line("Closed: " + link, timeout=GONE, start=start)
        connected = client.is_connected  # until `close`, whatever became of the link
        await client.close()
        return body, connected

    start = len(server.lines())
    body, connected = bounded(lambda: asyncio.run(scenario()), WAIT)
    assert (body == expected, connected) == (True, True)


def test_responses_dropped_half_read_leave_no_thread_bytes_or_link(
    server: ServerProcess, tmp_path: Path
) -> None:
    count = 20
    client = HttpClient(
        server.destination_hash, PORT, str(tmp_path / "identity"), read_timeout=SHORT_READS
    )
    threads_before = threading.active_count()

    async def drop_them() -> list[RNS.Link]:
        links = []
        for _ in range(count):
            response = await client.get("/big")
            assert len(response.read(1000)) == 1000
            links.append(client._link)
        del response  # the last one too: nobody holds any of them now
        return links

    links = bounded(lambda: asyncio.run(drop_them()), WAIT)

    def left() -> tuple[int, int, int]:
        """Feeder threads, bytes spooled, links open."""
        open_links = sum(link.status != RNS.Link.CLOSED for link in links)
        return feeder_threads(), _spooled.total, open_links

    assert wait_until(lambda: left() == (0, 0, 0), SHORT_READS + GONE), left()
    # RNS ends a closed link's watchdog thread only once its sleep (up to 5 s) is over.
    assert wait_until(lambda: threading.active_count() <= threads_before + 2, 2 * GONE)


@pytest.mark.parametrize("link_closes", [False, True], ids=["link open", "link closed"])
def test_response_held_unread_loses_its_thread_but_none_of_its_bytes(
    server: ServerProcess, tmp_path: Path, link_closes: bool
) -> None:
    client = HttpClient(
        server.destination_hash, PORT, str(tmp_path / "identity"), read_timeout=SHORT_READS
    )

    async def scenario() -> tuple[bytes, bool]:
        response = await client.get("/big")
        assert response.status == 200
        link = client._link
        # All of it arrives, past what its stream took, while nobody reads.
        arrived = BIG_RESPONSE_SIZE - DELIVERY_PIECE
        parked = wait_until(lambda: _spooled.total >= arrived and not feeder_threads(), WAIT)
        assert parked, f"{feeder_threads()} feeder threads, {_spooled.total} bytes spooled"
        if link_closes:
            await client.close()
            assert wait_until(lambda: link.status == RNS.Link.CLOSED, GONE)  # type: ignore[union-attr]
            time.sleep(SHORT_READS)
            assert not feeder_threads()
        return read_all(response), response.complete

    body, complete = bounded(lambda: asyncio.run(scenario()), WAIT)
    assert (body == payload(BIG_RESPONSE_SIZE), complete) == (True, True)
    assert wait_until(lambda: _spooled.total == 0, GONE)


def test_early_refusal_is_returned_while_the_body_is_still_going_out(client: HttpClient) -> None:
    # The server refuses the head once 64 KiB of it have come, and closes the link once its
    # answer is delivered: the request is still going out.
    headers = {"x-big": "a" * 100 * 1024}
    status, body = exchange(client, lambda c: c.post("/echo", payload(1024 * 1024), headers))
    assert (status, body) == (431, b"Request Header Fields Too Large")


def test_unknown_destination_times_out_waiting_for_a_path(rns_hub: Hub, tmp_path: Path) -> None:
    identity = tmp_path / "new" / "identity"
    client = HttpClient(os.urandom(16), PORT, str(identity), connect_timeout=1.0)
    with pytest.raises(TransportError, match="^Timeout waiting for path to server$"):
        bounded(lambda: asyncio.run(client.connect()), timeout=15.0)
    assert not client.is_connected
    # The identity file was made on the way, private to its owner.
    assert stat.S_IMODE(identity.parent.stat().st_mode) == 0o700
    assert stat.S_IMODE(identity.stat().st_mode) == 0o600


@pytest.mark.parametrize(
    "destination",
    [b"\x01" * 15, b"\x01" * 17, b"", "ab" * 15, "ab" * 17, "zz" * 16],
    ids=["15 bytes", "17 bytes", "empty", "15 in hex", "17 in hex", "not hex"],
)
def test_destination_hash_of_the_wrong_form_is_refused(destination: bytes | str) -> None:
    with pytest.raises(ValueError, match="^Destination hash .* RNS destination hash"):
        HttpClient(destination, PORT)


def test_destination_hash_in_either_case_is_the_same() -> None:
    lower = HttpClient("ab" * 16, PORT)._destination_hash
    assert lower == HttpClient("AB" * 16, PORT)._destination_hash == b"\xab" * 16


@pytest.mark.parametrize("name", ["connect_timeout", "request_timeout", "read_timeout"])
@pytest.mark.parametrize("value", [0, -1.0, float("inf"), float("nan"), "30"])
def test_time_out_that_is_no_positive_number_is_refused(name: str, value: object) -> None:
    with pytest.raises(ValueError, match=f"^{name} must be a positive number of seconds, not "):
        HttpClient("ab" * 16, PORT, **{name: value})  # type: ignore[arg-type]


def test_send_without_link_is_not_connected() -> None:
    client = HttpClient("AB" * 16, PORT)
    with pytest.raises(TransportError, match="^Not connected$"):
        asyncio.run(client._send_request(None))  # type: ignore[arg-type]


def test_cli_prints_a_404_with_its_body_and_exits_1(server: ServerProcess, tmp_path: Path) -> None:
    result = run_client(server, tmp_path, [server.destination_hash.hex(), str(PORT), "get", "/x"])
    assert result.returncode == 1, result.stderr
    assert result.stdout.startswith("HTTP/1.1 404 Not Found\n")
    assert result.stdout.endswith("\n\nNot Found")


@pytest.mark.parametrize(
    ("options", "seen", "host"),
    [
        (["-H", "x-test=1", "-H", "x-test=a=b"], "a=b", None),
        (["-H", "x-test=1", "-H", "X-Test=2"], "2", None),
        (["-H", "Host=first", "-H", "host=second"], "", "second"),
    ],
    ids=["same name", "name in another case", "host in another case"],
)
def test_cli_sends_its_headers(
    server: ServerProcess, tmp_path: Path, options: list[str], seen: str, host: str | None
) -> None:
    # A later -H replaces an earlier one of the same name in any case: one line goes out.
    result = run_client(
        server, tmp_path, [server.destination_hash.hex(), str(PORT), "GET", "/headers", *options]
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[1:] == [
        f"x-seen: {seen}",
        f"x-host: {host or server.destination_hash.hex()}",
        "set-cookie: a=1",
        "set-cookie: b=2",
        "content-length: 0",
        "connection: close",
        "",
    ]


def test_cli_sends_its_body(server: ServerProcess, tmp_path: Path) -> None:
    args = [server.destination_hash.hex(), str(PORT), "post", "/echo", "--body", "grüße"]
    result = run_client(server, tmp_path, args)
    assert result.returncode == 0, result.stderr
    head, body = result.stdout.split("\n\n", 1)
    assert head.splitlines()[:2] == ["HTTP/1.1 200 OK", "x-method: POST"]
    assert body == "grüße"


class FailingBody:
    """A request body whose second read, after the head has gone out, runs `fail`."""

    def __init__(self, fail: Callable[[], None]) -> None:
        self._fail = fail
        self._reads = 0

    def read(self, _size: int = -1, /) -> bytes:
        self._reads += 1
        if self._reads == 2:
            self._fail()
        return b"x" * 100 if self._reads <= 3 else b""


def channel_fails(client: HttpClient) -> Awaitable[ResponseIO]:
    # What RNS's channel raised once it had lost track of a packet receipt.
    def send(_message: object) -> None:
        raise Exception("Unexpected receipt state: 255")

    client._links[client._link].glue.channel.send = send  # type: ignore[index, union-attr]
    return client.post("/echo", b"body")


def link_closes(client: HttpClient) -> Awaitable[ResponseIO]:
    link = client._link
    return client.post("/echo", FailingBody(link.teardown))  # type: ignore[union-attr, arg-type]


def reader_fails(client: HttpClient) -> Awaitable[ResponseIO]:
    def fail() -> None:
        raise RuntimeError("The body's file went away")

    return client.post("/echo", FailingBody(fail))  # type: ignore[arg-type]


def header_refused(client: HttpClient) -> Awaitable[ResponseIO]:
    return client.get("/headers", {"x-bad": "a\r\nb"})


@pytest.mark.parametrize(
    ("send", "error", "message", "cause"),
    [
        (
            channel_fails,
            TransportError,
            "Link failed: Unexpected receipt state: 255",
            LinkClosedError,
        ),
        (link_closes, TransportError, "Link closed", LinkClosedError),
        # Failures of the caller's own making pass through as they are.
        (reader_fails, RuntimeError, "The body's file went away", type(None)),
        (header_refused, ValueError, "Header x-bad contains CR, LF or NUL", type(None)),
    ],
    ids=["channel-fails", "link-closes", "reader-fails", "header-refused"],
)
def test_failure_while_sending_tears_the_link_down(
    client: HttpClient,
    send: Callable[[HttpClient], Awaitable[ResponseIO]],
    error: type[Exception],
    message: str,
    cause: type[BaseException],
) -> None:
    async def scenario() -> tuple[BaseException, bool]:
        await client.connect()
        link = client._link
        try:
            await send(client)
        except Exception as raised:
            return raised, link.status == RNS.Link.CLOSED  # type: ignore[union-attr]
        finally:
            await client.close()
        pytest.fail("the request went out")

    raised, torn_down = bounded(lambda: asyncio.run(scenario()), WAIT)
    assert (type(raised), str(raised), type(raised.__cause__)) == (error, message, cause)
    assert torn_down


def test_cli_with_its_output_closed_ends_quietly(server: ServerProcess, tmp_path: Path) -> None:
    # As `python -m vostel.client ... | head -1` does: the reader goes after one line, while
    # most of a large body is still to be written.
    argv = [
        sys.executable,
        "-m",
        "vostel.client",
        "--config",
        str(client_config(server, tmp_path)),
        *[server.destination_hash.hex(), str(PORT), "GET", "/big"],
    ]
    with subprocess.Popen(
        argv,
        cwd=tmp_path,
        env=child_env(tmp_path),
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    ) as process:
        try:
            first_line = bounded(process.stdout.readline, WAIT)  # type: ignore[union-attr]
            process.stdout.close()  # type: ignore[union-attr]
            status = process.wait(WAIT)
            stderr = process.stderr.read().decode()  # type: ignore[union-attr]
        finally:
            process.kill()
    assert first_line == b"HTTP/1.1 200 OK\n"
    assert status == 1
    assert without_rns_log(stderr) == []
