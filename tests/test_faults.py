"""Peers that vanish, stall or say nothing, over real RNS: the server keeps answering, and
every worker, thread and descriptor of a dead exchange goes once RNS declares its link closed.

A link whose peer has vanished closes after RNS's stale time and grace (about 15 s on
loopback), so the tests that wait for it start all their faults at once and wait once.
"""

import asyncio
import json
import os
import signal
import sys
import threading
import time
from collections.abc import Callable, Iterator
from pathlib import Path

import pytest
import RNS
from rawpeer import RawPeer, request
from rnsnet import (
    ChildProcess,
    Hub,
    ServerProcess,
    app_argv,
    client_config,
    server_argv,
    start_server,
    without_rns_log,
)
from waiting import bounded

from vostel.client import HttpClient, TransportError

APP = Path(__file__).parent / "apps" / "faults_app.py"
PEER = Path(__file__).parent / "fault_peer.py"
PORT = 8060
HEAD_TIMEOUT = 3.0  # the app's wait for a request head
TRICKLE_SIZE = 256 * 1024  # as in the app
# RNS closes a link whose peer has gone silent after about 15 s on loopback.
LINK_GONE = 40.0
# Far below a link time-out: a peer that ends gracefully is noticed well within this.
AT_ONCE = 5.0
ANSWER = 10.0
PEER_START = 30.0


def proc_counts(pid: int) -> tuple[int, int]:
    """(threads, open file descriptors) of a process."""
    with open(f"/proc/{pid}/status") as status:
        threads = next(int(line.split()[1]) for line in status if line.startswith("Threads:"))
    return threads, len(os.listdir(f"/proc/{pid}/fd"))


def wait_until(condition: Callable[[], bool], timeout: float, what: str) -> float:
    """Seconds until `condition` held, polling; fails the test after `timeout`."""
    start = time.monotonic()
    while not condition():
        if time.monotonic() - start > timeout:
            pytest.fail(f"{what}: not within {timeout} s")
        time.sleep(0.25)
    return time.monotonic() - start


class FaultsApp:
    def __init__(self, process: ServerProcess) -> None:
        self.process = process
        # Counted before any link: the server's own threads and descriptors.
        self.quiet_counts = proc_counts(process.pid)

    def get(self, target: str, timeout: float = ANSWER) -> tuple[int, bytes]:
        peer = RawPeer(self.process.destination_hash, PORT)
        try:
            peer.send(request("GET", target))
            response = peer.wait_response(timeout)
        finally:
            peer.close()
        return response.status, bytes(response.body)

    def state(self) -> dict[str, int]:
        status, body = self.get("/state")
        assert status == 200
        return json.loads(body)  # type: ignore[no-any-return]

    def assert_at_rest(self, timeout: float = LINK_GONE) -> float:
        """Wait until no worker or link is left and the process holds no more threads and
        descriptors than before its first link; the seconds that took."""
        took = wait_until(
            lambda: self.state() == {"workers": 0, "links": 0}, timeout, "workers and links left"
        )
        # A closed link's RNS watchdog may sleep a few seconds more before it ends.
        pid = self.process.pid
        quiet_threads, quiet_fds = self.quiet_counts
        took += wait_until(
            lambda: proc_counts(pid)[0] <= quiet_threads and proc_counts(pid)[1] <= quiet_fds,
            20.0,
            f"threads and descriptors back to {self.quiet_counts} (now {proc_counts(pid)})",
        )
        assert "Traceback" not in self.process.output("stderr")
        return took


def start_app(hub: Hub, workdir: Path, name: str = "faults app") -> ServerProcess:
    return start_server(hub, workdir, app_argv(APP, workdir, PORT), name=name)


@pytest.fixture(scope="module")
def app(rns_hub: Hub, tmp_path_factory: pytest.TempPathFactory) -> Iterator[FaultsApp]:
    with start_app(rns_hub, tmp_path_factory.mktemp("faults-app")) as process:
        yield FaultsApp(process)


def start_peer(process: ServerProcess, workdir: Path, mode: str) -> ChildProcess:
    config_dir = client_config(process, workdir)
    argv = [
        sys.executable,
        str(PEER),
        "--config",
        str(config_dir),
        "--identity",
        str(workdir / "identity"),
        process.destination_hash.hex(),
        str(PORT),
        mode,
    ]
    return ChildProcess(argv, workdir, f"{mode} peer")


@pytest.mark.parametrize(
    "pairs", [2, pytest.param(10, marks=pytest.mark.slow, id="10 pairs (slow)")]
)
def test_killed_clients_free_their_workers(app: FaultsApp, tmp_path: Path, pairs: int) -> None:
    # Half the clients stop half-way through a request body the handler is reading, half
    # while the server sends them a body; all are killed at once.
    modes = ["upload", "download"] * pairs
    peers = [start_peer(app.process, tmp_path / str(n), mode) for n, mode in enumerate(modes)]
    try:
        for peer, mode in zip(peers, modes, strict=True):
            peer.wait_for_line("stalled" if mode == "upload" else "head 200", timeout=PEER_START)
        assert app.state()["workers"] == len(peers)
        for peer in peers:
            peer.process.kill()
        killed = time.monotonic()
        # Meanwhile the server answers others, while the dead peers' workers still wait.
        answered_while_waiting = 0
        while app.state()["workers"] and time.monotonic() - killed < LINK_GONE:
            assert app.get("/items/7") == (200, b"item 7")
            answered_while_waiting += 1
            time.sleep(1.0)
        assert answered_while_waiting > 0
        recovered = time.monotonic() - killed + app.assert_at_rest()
    finally:
        for peer in peers:
            peer.stop()
    print(
        f"\n{len(peers)} killed clients: at rest after {recovered:.1f} s,"
        f" {answered_while_waiting} requests answered meanwhile"
    )


HALF_HEAD = b"GET /items/7 HTTP/1.1\r\nhost: test\r\n"
HEAD_ROUNDS = 3


def trickle(peer: RawPeer, data: bytes, stop: threading.Event) -> None:
    # A byte at a time, too slowly for the head wait.
    for byte in data:
        if stop.wait(0.5) or peer.response.complete.is_set():
            return
        peer.send(bytes([byte]))


def test_silent_and_slow_heads_get_408(app: FaultsApp) -> None:
    # Rounds of peers that open a link and then send nothing, half a head, or a head a byte
    # at a time: each is answered 408 after the head wait, and nothing of them stays.
    kinds = ["silent", "half head", "trickled head"] * 3
    stop = threading.Event()
    for _ in range(HEAD_ROUNDS):
        peers = [RawPeer(app.process.destination_hash, PORT) for _ in kinds]
        senders = []
        try:
            for peer, kind in zip(peers, kinds, strict=True):
                if kind == "half head":
                    peer.send(HALF_HEAD)
                elif kind == "trickled head":
                    sender = threading.Thread(target=trickle, args=(peer, HALF_HEAD, stop))
                    sender.start()
                    senders.append(sender)
            # Meanwhile a whole request is answered at once.
            assert app.get("/items/7") == (200, b"item 7")
            assert app.state()["workers"] == len(peers)
            statuses = [peer.wait_response(HEAD_TIMEOUT + ANSWER).status for peer in peers]
            assert statuses == [408] * len(peers)
        finally:
            stop.set()
            for sender in senders:
                sender.join(ANSWER)
                assert not sender.is_alive()
            stop.clear()
            for peer in peers:
                peer.close()
    app.assert_at_rest()


def cli_argv(process: ServerProcess, workdir: Path, *request_args: str) -> list[str]:
    config_dir = client_config(process, workdir)
    destination = process.destination_hash.hex()
    return [
        sys.executable,
        "-m",
        "vostel.client",
        "--config",
        str(config_dir),
        destination,
        str(PORT),
        *request_args,
    ]


def head_links(process: ServerProcess, head: str) -> list[str]:
    """The links on which the server has read a request with this method and path."""
    return [line.split()[0] for line in process.lines() if line.endswith(" " + head)]


def test_killed_server_ends_the_clients_reads(rns_hub: Hub, tmp_path: Path) -> None:
    process = start_app(rns_hub, tmp_path / "server", name="server to kill")
    clis: list[ChildProcess] = []
    try:
        client = HttpClient(process.destination_hash, PORT, str(tmp_path / "identity"))
        response = asyncio.run(client.get("/trickle"))
        assert response.status == 200
        # Command-line clients, one amid the body, one still waiting for the head.
        for path in ("/trickle", "/pause"):
            workdir = tmp_path / path.strip("/")
            workdir.mkdir()
            clis.append(ChildProcess(cli_argv(process, workdir, "GET", path), workdir, path))
        clis[0].wait_for_line("HTTP/1.1 200 OK", timeout=PEER_START)
        wait_until(lambda: head_links(process, "GET /pause") != [], PEER_START, "paused request")
        process.process.kill()
        killed = time.monotonic()
        body = bytearray()

        def read_to_the_cut() -> BaseException:
            with pytest.raises(TransportError) as cut:
                while chunk := response.read(65536):
                    body.extend(chunk)
            return cut.value

        error = bounded(read_to_the_cut, LINK_GONE)
        read_ended = time.monotonic() - killed
        assert str(error) == "Incomplete response"
        assert len(body) < TRICKLE_SIZE
        assert not response.complete
        for cli in clis:
            assert cli.process.wait(LINK_GONE) == 1
            assert without_rns_log(cli.lines("stderr")) == ["Error: Incomplete response"]
        clis_ended = time.monotonic() - killed
        assert not any(line.startswith("HTTP/1.1") for line in clis[1].lines())
    finally:
        for cli in clis:
            cli.stop()
        process.stop()
    print(f"\nkilled server: reads ended after {read_ended:.1f} s, clients {clis_ended:.1f} s")


# Each client is stopped waiting for the status (the handler takes 10 s) or reading a body
# (sent over ~10 s).
CLI_CASES = [
    (signal.SIGINT, "/pause"),
    (signal.SIGTERM, "/pause"),
    (signal.SIGINT, "/trickle"),
    (signal.SIGTERM, "/trickle"),
]


def test_stopped_client_command_line_closes_its_link_at_once(
    app: FaultsApp, tmp_path: Path
) -> None:
    clis = []
    for n, (_, path) in enumerate(CLI_CASES):
        workdir = tmp_path / str(n)
        workdir.mkdir()
        clis.append(ChildProcess(cli_argv(app.process, workdir, "GET", path), workdir, path))
    try:
        for cli, (_, path) in zip(clis, CLI_CASES, strict=True):
            if path == "/trickle":
                cli.wait_for_line("HTTP/1.1 200 OK", timeout=PEER_START)
        wait_until(
            lambda: len(head_links(app.process, "GET /pause")) == 2, PEER_START, "paused requests"
        )
        links = head_links(app.process, "GET /pause") + head_links(app.process, "GET /trickle")
        for cli, (signum, _) in zip(clis, CLI_CASES, strict=True):
            cli.process.send_signal(signum)
        noticed = wait_until(
            lambda: all(f"Closed: {link}" in app.process.lines() for link in links),
            AT_ONCE,
            "the server noticed the clients' end",
        )
        for cli, (signum, _) in zip(clis, CLI_CASES, strict=True):
            assert cli.process.wait(AT_ONCE) == 128 + signum
    finally:
        for cli in clis:
            cli.stop()
    print(f"\n{len(clis)} stopped clients: all links closed on the server after {noticed:.1f} s")


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_stopped_server_command_line_closes_its_links_at_once(
    rns_hub: Hub, tmp_path: Path, signum: int
) -> None:
    process = start_server(rns_hub, tmp_path, server_argv(tmp_path, PORT), name="server to stop")
    try:
        peers = [RawPeer(process.destination_hash, PORT) for _ in range(3)]
        try:
            peers[0].send(HALF_HEAD)
            process.process.send_signal(signum)
            noticed = wait_until(
                lambda: all(peer.link.status == RNS.Link.CLOSED for peer in peers),
                AT_ONCE,
                "the clients noticed the server's end",
            )
            assert process.process.wait(AT_ONCE) == 0
        finally:
            for peer in peers:
                peer.close()
    finally:
        process.stop()
    print(f"\nserver stopped by {signal.Signals(signum).name}: links closed after {noticed:.1f} s")
