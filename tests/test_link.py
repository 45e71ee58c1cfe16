"""Stream 0 over real RNS links, between this process and a bare peer process (link_peer.py)."""

from __future__ import annotations

import os
import random
import signal
import sys
import threading
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from types import SimpleNamespace

import pytest
import RNS
from rnsnet import Hub, ServerProcess, digest, open_link, payload, start_server

from vostel._link import LinkClosedError, LinkGlue

WAIT = 20.0
PROMPT = 5.0
PEER_SCRIPT = Path(__file__).with_name("link_peer.py")


class Sink:
    """Stands in for an incoming message stream.

    Keeps what is written; its message ends once `length` bytes have come; with a `gate`,
    each write waits until the gate opens (a consumer that is not reading), and closing
    opens it, as closing a message stream releases its feeding thread.
    """

    def __init__(self, length: int | None = None, gate: threading.Event | None = None) -> None:
        self.data = bytearray()
        self.length = length
        self.gate = gate
        self.callbacks = SimpleNamespace(message_event=threading.Event())
        self.closed_event = threading.Event()
        self.first_write = threading.Event()
        self.writes_after_end = 0
        self.max_writers = 0
        self._writers = 0
        self._lock = threading.Lock()

    @property
    def closed(self) -> bool:
        return self.closed_event.is_set()

    def write(self, data: bytes, /) -> int:
        with self._lock:
            self._writers += 1
            self.max_writers = max(self.max_writers, self._writers)
        try:
            self.first_write.set()
            if self.callbacks.message_event.is_set():
                self.writes_after_end += 1
            if self.gate is not None:
                self.gate.wait(WAIT)
            self.data += data
            if self.length is not None and len(self.data) >= self.length:
                self.callbacks.message_event.set()
            return len(data)
        finally:
            with self._lock:
                self._writers -= 1

    def flush(self) -> None:
        pass

    def close(self) -> None:
        self.closed_event.set()
        if self.gate is not None:
            self.gate.set()


class Ends:
    """An on_end callback that counts its calls."""

    def __init__(self) -> None:
        self.calls = 0
        self.event = threading.Event()

    def __call__(self) -> None:
        self.calls += 1
        self.event.set()


def wait_until(condition: Callable[[], bool], timeout: float = WAIT) -> bool:
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.01)
    return True


@pytest.fixture(scope="module")
def peer(rns_hub: Hub, tmp_path_factory: pytest.TempPathFactory) -> Iterator[ServerProcess]:
    workdir = tmp_path_factory.mktemp("link-peer")
    argv = lambda config: [sys.executable, str(PEER_SCRIPT), "--config", str(config)]  # noqa: E731
    with start_server(rns_hub, workdir, argv, name="link peer") as process:
        yield process


@pytest.fixture
def link(peer: ServerProcess) -> Iterator[RNS.Link]:
    link = open_link(peer.destination_hash, "linkpeer", "stream")
    yield link
    teardown = threading.Thread(target=link.teardown, daemon=True)
    teardown.start()
    teardown.join(PROMPT)
    assert not teardown.is_alive(), "link teardown hangs: RNS's receive path is stuck"


def command(link: RNS.Link, text: str) -> None:
    RNS.Packet(link, text.encode()).send()


def peer_line(peer: ServerProcess, word: str, link: RNS.Link) -> list[str]:
    return peer.wait_for_line(f"{word} {link.link_id.hex()} ", timeout=WAIT).split()[2:]


@pytest.mark.parametrize(
    "size",
    [
        lambda message: 0,
        lambda message: 1,
        lambda message: message,
        lambda message: 3 * message,
        lambda message: 4 * 1024 * 1024 + 7,
    ],
    ids=["empty", "one byte", "one message", "three messages", "4 MiB"],
)
def test_writer_reaches_stock_reader_whole_with_end_of_stream(
    peer: ServerProcess, link: RNS.Link, size: Callable[[int], int]
) -> None:
    writer = LinkGlue(link).writer()
    data = payload(size(link.get_channel().mdu - 2))
    chunks = random.Random(len(data))
    position = 0
    while position < len(data):  # writes of every size, a header line to several messages
        step = chunks.choice([1, 17, 500, 16295, 100000])
        writer.write(data[position : position + step])
        position += step
    writer.close()
    assert peer_line(peer, "received", link) == [str(len(data)), digest(data)]


@pytest.mark.parametrize("writer_kind", ["stock", "glue"])
def test_feeder_takes_stream_whole_and_in_order(link: RNS.Link, writer_kind: str) -> None:
    size = 1024 * 1024 if writer_kind == "stock" else 4 * 1024 * 1024
    sink, ends = Sink(), Ends()
    LinkGlue(link).feed(sink, on_end=ends)
    command(link, f"send {writer_kind} {size} close")
    assert sink.closed_event.wait(WAIT), "end of stream never closed the target"
    assert bytes(sink.data) == payload(size)
    assert ends.calls == 1
    assert sink.max_writers == 1


def test_bytes_after_message_end_are_dropped_without_holding(link: RNS.Link) -> None:
    sink, ends = Sink(length=100_000), Ends()
    LinkGlue(link).feed(sink, on_end=ends)
    command(link, "send glue 1000000 close")
    assert sink.closed_event.wait(WAIT), "the rest of the stream was not drained to its end"
    assert ends.calls == 1
    assert sink.writes_after_end == 0
    assert bytes(sink.data) == payload(1_000_000)[: len(sink.data)]


def test_slow_consumer_piles_up_no_threads_and_loses_nothing(link: RNS.Link) -> None:
    size = 4 * 1024 * 1024
    gate = threading.Event()
    sink = Sink(gate=gate)
    threads_before = threading.active_count()
    LinkGlue(link).feed(sink)
    command(link, f"send glue {size} close")
    assert sink.first_write.wait(WAIT)
    most_threads = 0
    deadline = time.monotonic() + 1.5  # the whole body arrives while nothing is read
    while time.monotonic() < deadline:
        most_threads = max(most_threads, threading.active_count())
        time.sleep(0.005)
    assert most_threads - threads_before < 20
    for _ in range(size // 65536 + 2):  # a consumer that reads in small steps
        gate.set()
        time.sleep(0.001)
        gate.clear()
    gate.set()
    assert sink.closed_event.wait(WAIT)
    assert bytes(sink.data) == payload(size)
    assert sink.max_writers == 1


def cpu_seconds_over(seconds: float) -> float:
    start = time.process_time()
    time.sleep(seconds)
    return time.process_time() - start


def test_held_body_costs_no_cpu(peer: ServerProcess, link: RNS.Link) -> None:
    size = 8 * 1024 * 1024
    gate = threading.Event()
    sink = Sink(gate=gate)
    LinkGlue(link).feed(sink)
    command(link, f"send glue {size} close")
    assert peer_line(peer, "sent", link) == [str(size)]
    cpu = cpu_seconds_over(3.0)
    print(f"CPU while a consumer holds an {size >> 20} MiB body for 3 s: {cpu:.3f} s")
    assert cpu < 1.0
    gate.set()
    assert sink.closed_event.wait(WAIT)
    assert bytes(sink.data) == payload(size)


def test_writer_waits_for_stalled_peer_without_spinning_and_fails_at_teardown(
    peer: ServerProcess, link: RNS.Link
) -> None:
    writer = LinkGlue(link).writer()
    failures: list[BaseException] = []

    def write() -> None:
        try:
            writer.write(payload(64 * 1024 * 1024))
        except BaseException as error:
            failures.append(error)

    thread = threading.Thread(target=write, daemon=True)
    thread.start()
    time.sleep(0.5)
    os.kill(peer.pid, signal.SIGSTOP)  # no more deliveries: the window fills and stays full
    try:
        time.sleep(0.5)
        cpu = cpu_seconds_over(3.0)
        print(f"CPU of a writer waiting 3 s on a full window: {cpu:.3f} s")
        assert cpu < 1.0
        assert thread.is_alive(), "the write ended although the peer took nothing"
        link.teardown()
        thread.join(PROMPT)
        assert not thread.is_alive(), "the blocked write went on after the link closed"
    finally:
        os.kill(peer.pid, signal.SIGCONT)
    assert [type(error) for error in failures] == [LinkClosedError]
    with pytest.raises(LinkClosedError):
        writer.close()


@pytest.mark.parametrize("side", ["local", "peer"])
def test_link_close_ends_feeders_and_writers(link: RNS.Link, side: str) -> None:
    closed = threading.Event()
    glue = LinkGlue(link, on_closed=lambda _link: closed.set())
    sink, ends = Sink(), Ends()
    glue.feed(sink, on_end=ends)
    writer = glue.writer()
    command(link, "send glue 100000 open")
    assert wait_until(lambda: len(sink.data) == 100_000)
    if side == "local":
        link.teardown()
    else:
        command(link, "teardown")
    assert closed.wait(PROMPT)
    assert sink.closed and ends.calls == 1 and glue.closed
    with pytest.raises(LinkClosedError):
        writer.write(b"x")
    with pytest.raises(LinkClosedError):
        writer.close()


@pytest.mark.parametrize(
    "sending",
    # RNS's own writer sends two more end-of-stream marks as it is garbage-collected.
    ["send stock 20000 close", "send glue 20000 close 200000"],
    ids=["stock writer's repeated end marks", "a further stream"],
)
def test_feeder_ends_at_end_of_stream_while_more_messages_arrive(
    peer: ServerProcess, sending: str
) -> None:
    for _ in range(8):  # the end of stream meets the next message in a narrow window
        link = open_link(peer.destination_hash, "linkpeer", "stream")
        sink, ends = Sink(), Ends()
        LinkGlue(link).feed(sink, on_end=ends)
        command(link, sending)
        assert sink.closed_event.wait(PROMPT), "the feeder never got through the end of stream"
        assert bytes(sink.data) == payload(20_000) and ends.calls == 1
        teardown = threading.Thread(target=link.teardown, daemon=True)
        teardown.start()
        teardown.join(PROMPT)
        assert not teardown.is_alive(), "link teardown hangs: RNS's receive path is stuck"


def test_closed_feeder_hands_the_stream_on(peer: ServerProcess, link: RNS.Link) -> None:
    glue = LinkGlue(link)
    first, second = Sink(), Sink()
    glue.feed(first).close()
    glue.feed(second)
    command(link, "send glue 50000 close")
    assert second.closed_event.wait(WAIT)
    assert bytes(second.data) == payload(50_000) and not first.data
