"""What a server keeps in flight, against a server process (tests/apps/send_budget_app.py):
newcomers find it while it sends large downloads, peers that prove nothing hold nothing that
others need, and a running download keeps its pace however many new links come."""

import asyncio
import hashlib
import itertools
import json
import sys
import threading
import time
from collections.abc import Iterator
from pathlib import Path

import pytest
import RNS
from load_app import known_body
from rnsnet import (
    ChildProcess,
    Hub,
    ServerProcess,
    app_argv,
    client_config,
    payload,
    read_all,
    start_server,
)
from send_budget_app import SEND_TIMEOUT
from waiting import wait_until

from vostel.client import HttpClient

APP = Path(__file__).parent / "apps" / "send_budget_app.py"
PROBE = Path(__file__).parent / "path_probe.py"
HOSTILE_PEER = Path(__file__).parent / "hostile_peer.py"
PORT = 8110
DOWNLOADS = 8
DOWNLOAD_SIZE = 8 * 1024 * 1024
# Under way, every one of them, before the newcomer starts looking.
UNDER_WAY = 512 * 1024
# More links than the process could ever have messages in flight before.
HOSTILE_LINKS = 300
# Links whose peer proves each message just under the stall bound, so that none ever stalls:
# enough of them to keep every slot of the budget taken.
LATE_LINKS = 100
PROOF_DELAY = 2.5
# Large enough that RNS's channel does not resend a message before its late proof comes.
LATE_CLAIMED_RTT = 0.6
LATE_DOWNLOAD = 16 * 1024 * 1024
# A peer that downloads on more links than the budget has slots, so that some of its links
# wait for one when it vanishes. Its claimed round-trip time makes RNS keep a silent link for
# 12 minutes, and its channel send one message at a time.
VANISHING_LINKS = 200
VANISHING_CLAIMED_RTT = 2.0
# Peers that open new links without end, each link GETting this much and proving nothing:
# more than the budget's slots can serve, since each holds its slot until the stall bound.
CHURN_LINKS_PER_SECOND = 60
CHURN_SECONDS = 15
CHURN_GET = 1024 * 1024
# A download the server makes at this pace, for as long as it runs alone first, through the
# churn and after it.
PACE = 128 * 1024
ALONE = 2
AFTER = 4
# A piece of it may wait for a round of the stall bound, no more.
STALL_WAIT = 5.0
WAIT = 120.0
ANSWER_WAIT = 30.0


@pytest.fixture
def server(rns_hub: Hub, tmp_path: Path) -> Iterator[ServerProcess]:
    workdir = tmp_path / "server"
    workdir.mkdir()
    argv = app_argv(APP, workdir, PORT)
    with start_server(rns_hub, workdir, argv, name="send budget app") as process:
        yield process


class Download:
    """One GET of `size` bytes (/bytes/<size> unless `path` says otherwise) from this process,
    read to its end on a thread of its own."""

    def __init__(
        self, server: ServerProcess, identity: Path, size: int, path: str | None = None
    ) -> None:
        self.client = HttpClient(server.destination_hash, PORT, str(identity))
        self.size = size
        self.path = path or f"/bytes/{size}"
        self.received = 0
        self.digest = hashlib.sha256()
        self.complete = False
        self.read_at: list[float] = []  # when each piece was read
        self.error: BaseException | None = None
        self.ended_at: float | None = None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self) -> None:
        async def get() -> None:
            async with self.client:
                response = await self.client.get(self.path)
                while data := response.read(65536):
                    self.digest.update(data)
                    self.received += len(data)
                    self.read_at.append(time.monotonic())
                self.complete = response.complete

        try:
            asyncio.run(get())
        except BaseException as error:  # judged by the test
            self.error = error
        finally:
            self.ended_at = time.monotonic()


def test_newcomer_finds_the_server_while_it_sends_large_downloads(
    server: ServerProcess, tmp_path: Path
) -> None:
    go = tmp_path / "go"
    argv = [
        sys.executable,
        str(PROBE),
        "--config",
        str(client_config(server, tmp_path)),
        "--identity",
        str(tmp_path / "newcomer-identity"),
        "--go",
        str(go),
        server.destination_hash.hex(),
        str(PORT),
        "/data/newcomer",
    ]
    with ChildProcess(argv, tmp_path, "newcomer") as newcomer:
        newcomer.wait_for_line("ready", timeout=ANSWER_WAIT)
        downloads = [
            Download(server, tmp_path / f"identity-{n}", DOWNLOAD_SIZE) for n in range(DOWNLOADS)
        ]
        assert wait_until(lambda: all(d.received >= UNDER_WAY for d in downloads), WAIT)
        go.touch()
        answer = newcomer.wait_for_line("answered ", timeout=ANSWER_WAIT)
        answered_at = time.monotonic()
        for download in downloads:
            download.thread.join(max(0.0, WAIT))
        print(f"\nnewcomer: {answer}")
        expected = hashlib.sha256(payload(DOWNLOAD_SIZE)).hexdigest()
        for download in downloads:
            assert not download.thread.is_alive(), "a download never ended"
            assert download.error is None, repr(download.error)
            assert download.complete and download.received == DOWNLOAD_SIZE
            assert download.digest.hexdigest() == expected
        assert answer.split()[1:3] == ["200", str(len(known_body("/data/newcomer")))]
        last_ended = max(d.ended_at or 0.0 for d in downloads)
        assert answered_at < last_ended, "the newcomer was answered only once the load had ended"


def hostile_peer(server: ServerProcess, tmp_path: Path, links: int, *options: str) -> ChildProcess:
    """tests/hostile_peer.py opening `links` links to the server; `options` are its own."""
    argv = [
        sys.executable,
        str(HOSTILE_PEER),
        "--config",
        str(client_config(server, tmp_path)),
        *options,
        server.destination_hash.hex(),
        str(PORT),
        str(links),
    ]
    return ChildProcess(argv, tmp_path, "hostile peer")


def get_known(
    server: ServerProcess, identity: Path, path: str, request_timeout: float = 20.0
) -> tuple[int, bytes]:
    async def get() -> tuple[int, bytes]:
        client = HttpClient(
            server.destination_hash, PORT, str(identity), request_timeout=request_timeout
        )
        async with client:
            response = await client.get(path)
            return response.status, read_all(response)

    return asyncio.run(get())


def test_links_that_prove_nothing_hold_no_slots_and_go_after_the_send_timeout(
    server: ServerProcess, tmp_path: Path
) -> None:
    with hostile_peer(server, tmp_path, HOSTILE_LINKS) as peer:
        peer.wait_for_line(f"up {HOSTILE_LINKS}", timeout=WAIT)
        peer.wait_for_line(f"sent {HOSTILE_LINKS}", timeout=WAIT)
        # Every hostile link has its answer in flight, or waits to send it.
        sent_at = time.monotonic()
        for number in range(3):
            path = f"/data/meanwhile-{number}"
            # Answered however late, so that the bound below is what fails.
            answer = get_known(server, tmp_path / "identity", path, 2 * SEND_TIMEOUT + WAIT)
            assert answer == (200, known_body(path))
        answered = time.monotonic() - sent_at
        peer.wait_for_line(f"closed {HOSTILE_LINKS}", timeout=SEND_TIMEOUT + ANSWER_WAIT)
        gone = time.monotonic() - sent_at
        print(f"\nthree GETs answered within {answered:.1f} s; hostile links gone in {gone:.1f} s")
    # Stalled messages gave their slots up: the GETs waited a round or two of the stall bound
    # behind the peer's answers, not for the send time-out to free the slots.
    assert answered < SEND_TIMEOUT
    assert "undelivered" in server.output("stdout")
    path = "/data/afterwards"
    assert get_known(server, tmp_path / "identity", path) == (200, known_body(path))
    # The receipts of what the peer never proved leave RNS's table with their links, not once
    # their resend timers (set by the claimed round-trip time) run out.
    assert wait_until(lambda: receipts(server, tmp_path) < HOSTILE_LINKS // 10, ANSWER_WAIT)


def receipts(server: ServerProcess, tmp_path: Path) -> int:
    status, body = get_known(server, tmp_path / "identity", "/receipts")
    assert status == 200
    return int(body)


def test_links_that_prove_late_do_not_hold_up_a_client_whose_messages_are_proved_at_once(
    server: ServerProcess, tmp_path: Path
) -> None:
    late = (
        f"--prove-after={PROOF_DELAY}",
        f"--claimed-rtt={LATE_CLAIMED_RTT}",
        f"--path=/bytes/{LATE_DOWNLOAD}",
    )
    with hostile_peer(server, tmp_path, LATE_LINKS, *late) as peer:
        peer.wait_for_line(f"up {LATE_LINKS}", timeout=WAIT)
        # Every one of its links is taking its answer and has had it proved late: those links
        # are known for keeping their slots long, and they keep the budget's slots taken.
        peer.wait_for_line(f"proved {LATE_LINKS}", timeout=WAIT)
        took = []
        for number in range(3):
            path = f"/data/beside-{number}"
            began = time.monotonic()
            assert get_known(server, tmp_path / "identity", path) == (200, known_body(path))
            took.append(time.monotonic() - began)
        began = time.monotonic()
        size = 256 * 1024
        assert get_known(server, tmp_path / "identity", f"/bytes/{size}") == (200, payload(size))
        large = time.monotonic() - began
        small = ", ".join(f"{t:.2f}" for t in took)
        print(f"\nbeside the late links: GETs of a few KiB {small} s, of 256 KiB {large:.2f} s")
        # Behind the late links each message would wait for their slots to come back: a round
        # of the proof delay each (several seconds for the large one, which needs 16).
        assert max(took) < 1.5
        assert large < 5.0


def server_stats(server: ServerProcess, tmp_path: Path) -> dict[str, int]:
    """The server's threads and open links (the request's own among them: load_app's /stats)."""
    status, body = get_known(server, tmp_path / "identity", "/stats")
    assert status == 200
    stats = json.loads(body)
    return {"threads": stats["threads"], "open_links": stats["open_links"]}


def test_links_of_a_peer_that_vanishes_go_after_the_send_timeout_and_leave_no_thread(
    server: ServerProcess, tmp_path: Path
) -> None:
    server_stats(server, tmp_path)  # its answered link leaves the alarm thread up
    before = server_stats(server, tmp_path)
    downloading = (
        "--prove-after=0",
        f"--claimed-rtt={VANISHING_CLAIMED_RTT}",
        f"--path=/bytes/{LATE_DOWNLOAD}",
    )
    with hostile_peer(server, tmp_path, VANISHING_LINKS, *downloading) as peer:
        peer.wait_for_line(f"receiving {VANISHING_LINKS}", timeout=WAIT)
        peer.process.kill()  # no teardown of its links reaches the server
        peer.process.wait(WAIT)
    killed_at = time.monotonic()
    left = server_stats(server, tmp_path)

    def links_gone() -> bool:
        left.update(server_stats(server, tmp_path))
        return left["open_links"] <= before["open_links"]

    gone = wait_until(links_gone, SEND_TIMEOUT + ANSWER_WAIT, poll=1.0)
    took = time.monotonic() - killed_at
    print(f"\nserver {before} before, {left} {took:.1f} s after the kill")
    assert gone, "the vanished peer's links outlived the send time-out"
    # The threads of its links have ended: RNS's link watchdogs (the polls' links' too) see
    # their link closed within their longest sleep.
    time.sleep(RNS.Link.WATCHDOG_MAX_SLEEP + 1)
    after = server_stats(server, tmp_path)
    print(f"threads {before['threads']} before, {after['threads']} after")
    assert after["threads"] <= before["threads"]


def test_a_running_download_keeps_its_pace_while_new_links_keep_coming(
    server: ServerProcess, tmp_path: Path
) -> None:
    size = PACE * (ALONE + CHURN_SECONDS + AFTER)
    download = Download(server, tmp_path / "downloader", size, f"/paced/{PACE}/{size}")
    under_way = wait_until(lambda: download.received >= PACE * ALONE / 2 or download.ended_at, WAIT)
    assert under_way and download.error is None, repr(download.error)
    links = CHURN_LINKS_PER_SECOND * CHURN_SECONDS
    churn = (f"--per-second={CHURN_LINKS_PER_SECOND}", f"--path=/bytes/{CHURN_GET}")
    with hostile_peer(server, tmp_path, links, *churn) as peer:
        peer.wait_for_line("opened ", timeout=WAIT)
        came, began = download.received, time.monotonic()
        peer.wait_for_line(f"opened {links}", timeout=CHURN_SECONDS + WAIT)
        pace = (download.received - came) / (time.monotonic() - began)
        download.thread.join(ALONE + AFTER + WAIT)
    ended = download.ended_at or time.monotonic()
    read_at = [began, *(at for at in download.read_at if at > began), ended]
    longest = max(later - earlier for earlier, later in itertools.pairwise(read_at))
    print(f"\nthe download beside the churn: {pace / 1024:.0f} KiB/s, {longest:.2f} s at most")
    assert not download.thread.is_alive(), "the download never ended"
    assert download.error is None, repr(download.error)
    expected = hashlib.sha256(payload(size)).hexdigest()
    assert download.complete and download.digest.hexdigest() == expected
    # Were it to stand behind every new link waiting when a slot comes back, it would get
    # nothing once they crowd in, and then the send time-out would end it.
    assert pace >= PACE / 2
    assert longest < STALL_WAIT
