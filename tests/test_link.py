"""Stream 0 over real RNS links, between this process and a bare peer process (link_peer.py)."""

from __future__ import annotations

import hashlib
import os
import random
import signal
import sys
import tempfile
import threading
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from threading import Thread

import pytest
import RNS
from RNS.Channel import CEType, ChannelException
from rnsnet import Hub, ServerProcess, digest, open_link, payload, start_server
from waiting import wait_until

import vostel._link_receiving
import vostel._link_sending
from vostel._http import IncompleteMessage, ResponseIO
from vostel._link import LinkGlue
from vostel._link_receiving import DELIVERY_PIECE, MessageSink, _Spool, _SpoolError
from vostel._link_sending import ChannelWriter, LinkClosedError

WAIT = 20.0
PROMPT = 5.0
PEER_SCRIPT = Path(__file__).with_name("link_peer.py")


class Sink(MessageSink):
    """Stands in for an incoming message stream.

    Keeps what is written, or with `keep=False` only its length and digest; its message is
    complete once `length` bytes have come, or with no length at the end of the stream. With
    a `gate`, each write waits until the gate opens (a consumer that is not reading), and
    closing opens it, as closing a message stream releases its feeding thread.
    """

    def __init__(
        self, length: int | None = None, gate: threading.Event | None = None, keep: bool = True
    ) -> None:
        self.data = bytearray()
        self.keep = keep
        self.size = 0
        self.hash = hashlib.sha256()
        self.length = length
        self.gate = gate
        self.complete = threading.Event()
        self.closed_event = threading.Event()
        self.first_write = threading.Event()
        self.calls: list[tuple[str, int]] = []  # end_of_stream and close, with the size then
        self.writes_after_end = 0
        self.largest_write = 0
        self.max_writers = 0
        self._writers = 0
        self._lock = threading.Lock()

    @property
    def finished(self) -> bool:
        return self.complete.is_set() or self.closed_event.is_set()

    def write(self, data: bytes, /) -> int:
        with self._lock:
            self._writers += 1
            self.max_writers = max(self.max_writers, self._writers)
        try:
            self.first_write.set()
            self.largest_write = max(self.largest_write, len(data))
            if self.finished:
                self.writes_after_end += 1
            if self.gate is not None:
                self.gate.wait(WAIT)
            if self.keep:
                self.data += data
            self.hash.update(data)
            self.size += len(data)
            if self.length is not None and self.size >= self.length:
                self.complete.set()
            return len(data)
        finally:
            with self._lock:
                self._writers -= 1

    def flush(self) -> None:
        pass

    def end_of_stream(self) -> None:
        self.calls.append(("end_of_stream", self.size))
        if self.length is None:
            self.complete.set()

    def abort(self) -> None:
        self.calls.append(("abort", self.size))

    def close(self) -> None:
        self.calls.append(("close", self.size))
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
    assert sink.calls == [("end_of_stream", size), ("close", size)]
    assert ends.calls == 1
    assert sink.max_writers == 1


def test_bytes_after_message_end_are_dropped_without_holding(link: RNS.Link) -> None:
    sink, ends = Sink(length=100_000), Ends()
    LinkGlue(link).feed(sink, on_end=ends)
    command(link, "send glue 1000000 close")
    assert sink.closed_event.wait(WAIT), "the rest of the stream was not drained to its end"
    assert [call for call, _size in sink.calls] == ["close"]  # its message had ended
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
    assert wait_until(lambda: len(sink.data) == 100_000, WAIT)
    if side == "local":
        link.teardown()
    else:
        command(link, "teardown")
    assert closed.wait(PROMPT)
    assert sink.closed_event.is_set() and ends.calls == 1 and glue.closed
    # Cut off, not ended by the peer: the message under it is incomplete.
    assert sink.calls == [("abort", 100_000), ("close", 100_000)]
    with pytest.raises(LinkClosedError):
        writer.write(b"x")
    with pytest.raises(LinkClosedError):
        writer.close()


@pytest.mark.parametrize(
    "length, calls",
    [(None, [("abort", 100), ("close", 100)]), (100, [("close", 100)])],
    ids=["unfinished message cut after it", "message it completes"],
)
def test_piece_being_handed_on_at_link_close_reaches_the_target_first(
    link: RNS.Link, length: int | None, calls: list[tuple[str, int]]
) -> None:
    closed = threading.Event()
    gate = threading.Event()
    sink = Sink(length=length, gate=gate)
    LinkGlue(link, on_closed=lambda _link: closed.set()).feed(sink)
    command(link, "send glue 100 open")  # one message: the drainer holds all there is
    assert sink.first_write.wait(WAIT)
    command(link, "teardown")  # as a server does once its answer is delivered
    assert closed.wait(WAIT)
    gate.set()
    assert sink.closed_event.wait(PROMPT)
    assert sink.calls == calls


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


class FailingSink(Sink):
    """A target whose write fails, having finished its message first or not (a parse error
    finishes it; anything else does not)."""

    def __init__(self, finished_first: bool) -> None:
        super().__init__()
        self.finished_first = finished_first

    def write(self, data: bytes, /) -> int:
        if self.finished_first:
            self.complete.set()
        raise ValueError("target refuses bytes")


@pytest.mark.parametrize("finished_first", [False, True], ids=["unfinished", "finished"])
def test_target_that_fails_is_closed_and_logged_only_when_unfinished(
    link: RNS.Link, capfd: pytest.CaptureFixture[str], finished_first: bool
) -> None:
    sink, ends = FailingSink(finished_first), Ends()
    LinkGlue(link).feed(sink, on_end=ends)
    command(link, "send glue 50000 close")
    assert sink.closed_event.wait(WAIT)
    assert ends.event.wait(PROMPT) and ends.calls == 1
    logged = "target refuses bytes" in capfd.readouterr().out
    assert logged is not finished_first


def test_spool_hands_out_bytes_in_order_across_memory_and_file() -> None:
    spool = _Spool(memory_limit=1000, limit=100_000)
    steps = random.Random(7)
    sent, taken = bytearray(), bytearray()
    try:
        for _ in range(3000):  # puts and takes of every size, over and under the memory limit
            if steps.random() < 0.55:
                data = steps.randbytes(steps.randint(1, 700))
                spool.put(data)
                sent += data
            else:
                taken += spool.take(steps.randint(1, 900))
        while piece := spool.take(4096):
            taken += piece
        assert taken == sent and len(spool) == 0
        spool.put(bytes(100_000))
        with pytest.raises(_SpoolError):
            spool.put(b"x")
    finally:
        spool.close()


def open_spool_files() -> int:
    """This process's open files that are deleted files in the temporary folder."""
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue  # closed meanwhile
        if target.startswith(tempfile.gettempdir()) and target.endswith(" (deleted)"):
            count += 1
    return count


def rss() -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    raise LookupError("no VmRSS")


class PeakRss:
    """The highest resident size of this process while it runs, sampled on a thread."""

    def __init__(self) -> None:
        self.peak = rss()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._sample, daemon=True)
        self._thread.start()

    def _sample(self) -> None:
        while not self._stop.wait(0.01):
            self.peak = max(self.peak, rss())

    def stop(self) -> int:
        self._stop.set()
        self._thread.join(PROMPT)
        return max(self.peak, rss())


def test_held_back_body_waits_on_disk_and_arrives_whole_in_bounded_memory(
    peer: ServerProcess, link: RNS.Link
) -> None:
    size = 64 * 1024 * 1024
    expected = digest(payload(size))  # made and dropped before memory is measured
    gate = threading.Event()
    sink = Sink(gate=gate, keep=False)
    files_before = open_spool_files()
    before = rss()
    peak = PeakRss()
    LinkGlue(link).feed(sink)
    command(link, f"send glue {size} close")
    # All but the last few messages have arrived while the consumer has read nothing.
    assert peer_line(peer, "sent", link) == [str(size)]
    assert open_spool_files() == files_before + 1
    gate.set()
    assert sink.closed_event.wait(WAIT)
    growth = peak.stop() - before
    print(f"RSS growth while {size >> 20} MiB waited for its consumer: {growth / 1048576:.1f} MiB")
    assert sink.size == size and sink.hash.hexdigest() == expected
    assert sink.largest_write <= DELIVERY_PIECE
    assert growth < 32 * 1024 * 1024
    assert wait_until(lambda: open_spool_files() == files_before, WAIT), (
        "the spool file stayed open"
    )


def test_peer_too_far_ahead_of_its_reader_loses_its_link(
    link: RNS.Link, monkeypatch: pytest.MonkeyPatch, capfd: pytest.CaptureFixture[str]
) -> None:
    limit = 2 * 1024 * 1024
    monkeypatch.setattr(vostel._link_receiving, "SPOOL_LIMIT", limit)
    closed = threading.Event()
    glue = LinkGlue(link, on_closed=lambda _link: closed.set())
    sink, ends = Sink(gate=threading.Event(), keep=False), Ends()
    files_before = open_spool_files()
    glue.feed(sink, on_end=ends)
    command(link, f"send glue {4 * limit} close")
    assert closed.wait(WAIT), "the link outlived a peer far ahead of its reader"
    assert sink.closed_event.wait(PROMPT) and ends.event.wait(PROMPT)
    assert [call for call, _size in sink.calls] == ["abort", "close"]  # cut off
    assert sink.size <= limit
    assert "ahead of its reader" in capfd.readouterr().out
    assert wait_until(lambda: open_spool_files() == files_before, WAIT), (
        "the spool file stayed open"
    )


@pytest.mark.parametrize("bound", ["link", "process"])
def test_body_cut_by_the_spool_bound_never_reads_as_complete(
    link: RNS.Link, monkeypatch: pytest.MonkeyPatch, bound: str
) -> None:
    first, rest = 101, 1399  # the rest's last message carries data and the end of the stream
    spooled = vostel._link_receiving._spooled
    unread = spooled.total + rest  # all unread in the process once the rest is in
    if bound == "link":
        # Only the put of that last message crosses the bound: its end mark has been seen.
        monkeypatch.setattr(vostel._link_receiving, "SPOOL_LIMIT", rest - 1)
    else:
        monkeypatch.setattr(vostel._link_receiving, "SPOOL_TOTAL_LIMIT", unread)
    # The abandoning thread is held inside the link's tear-down.
    held, release = threading.Event(), threading.Event()
    real_teardown = link.teardown

    def held_teardown() -> None:
        held.set()
        release.wait(WAIT)
        real_teardown()

    monkeypatch.setattr(link, "teardown", held_teardown)
    other = _Spool(memory_limit=rest, limit=rest)
    try:
        response = ResponseIO(read_timeout=WAIT)
        response.set_head_deadline(WAIT)
        LinkGlue(link).feed(response)
        command(link, f"send http {first} open")
        assert response.status == 200  # the drainer waits inside its write for a reader
        command(link, f"send glue {rest} close")
        if bound == "process":
            assert wait_until(lambda: spooled.total == unread, WAIT)
            other.put(b"x")  # another link's bytes tip the total: this link holds the most
        assert held.wait(WAIT), "the spool bound did not end the feeding"
        assert response.read(100) == payload(first)[:100]
        assert wait_until(lambda: response.finished, WAIT)
        assert not response.complete
        with pytest.raises(IncompleteMessage):
            response.readall()
    finally:
        release.set()
        other.close()


@pytest.fixture
def thread_failures(monkeypatch: pytest.MonkeyPatch) -> list[BaseException]:
    """Exceptions that end threads of this process during the test (RNS's timer threads)."""
    failures: list[BaseException] = []
    monkeypatch.setattr(
        threading, "excepthook", lambda args: failures.append(args.exc_value or args.exc_type())
    )
    return failures


def send_in_thread(writer: ChannelWriter, data: bytes, failures: list[BaseException]) -> Thread:
    def send() -> None:
        try:
            writer.write(data)
            writer.close()
        except BaseException as error:
            failures.append(error)

    thread = threading.Thread(target=send, daemon=True)
    thread.start()
    return thread


def test_concurrent_writers_beyond_the_receipt_table_all_deliver(
    peer: ServerProcess, monkeypatch: pytest.MonkeyPatch, thread_failures: list[BaseException]
) -> None:
    # RNS keeps this few receipts: 16 links' windows together hold many more messages.
    monkeypatch.setattr(RNS.Transport, "MAX_RECEIPTS", 96)
    size = 2 * 1024 * 1024
    links = [open_link(peer.destination_hash, "linkpeer", "stream") for _ in range(16)]
    failures: list[BaseException] = []
    try:
        threads = [
            send_in_thread(LinkGlue(link).writer(), payload(size, seed=number), failures)
            for number, link in enumerate(links)
        ]
        deadline = time.monotonic() + 3 * WAIT
        for thread in threads:
            thread.join(max(0.0, deadline - time.monotonic()))
        assert not any(thread.is_alive() for thread in threads), "a writer never finished"
        assert failures == [] and thread_failures == []
        for number, link in enumerate(links):
            expected = [str(size), digest(payload(size, seed=number))]
            assert peer_line(peer, "received", link) == expected
            assert link.status == RNS.Link.ACTIVE
    finally:
        for link in links:
            link.teardown()


def test_writer_waiting_for_the_send_budget_fails_at_teardown(
    peer: ServerProcess, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setattr(RNS.Transport, "MAX_RECEIPTS", 4)  # one message in flight at a time
    link = open_link(peer.destination_hash, "linkpeer", "stream")
    failures: list[BaseException] = []
    os.kill(peer.pid, signal.SIGSTOP)  # nothing is delivered: the one slot stays taken
    try:
        thread = send_in_thread(LinkGlue(link).writer(), payload(1024 * 1024), failures)
        assert wait_until(lambda: vostel._link_sending._budget.waiting == 1, WAIT)
        link.teardown()
        thread.join(PROMPT)
        assert not thread.is_alive(), "the writer went on waiting after the link closed"
    finally:
        os.kill(peer.pid, signal.SIGCONT)
    assert [type(error) for error in failures] == [LinkClosedError]
    # The closed link gave its slot back: another link sends.
    other = open_link(peer.destination_hash, "linkpeer", "stream")
    thread = send_in_thread(LinkGlue(other).writer(), payload(100_000), failures)
    assert peer_line(peer, "received", other) == [str(100_000), digest(payload(100_000))]
    thread.join(PROMPT)
    other.teardown()


@pytest.mark.parametrize(
    "failure",
    [ChannelException(CEType.ME_TOO_BIG, "too big"), Exception("Unexpected receipt state: 255")],
    ids=["channel", "receipt"],
)
def test_channel_failure_surfaces_as_link_closed_and_ends_the_link(
    link: RNS.Link, failure: Exception
) -> None:
    glue = LinkGlue(link)
    writer = glue.writer()

    def send(_message: object) -> None:
        raise failure

    glue.channel.send = send  # type: ignore[method-assign,assignment]
    with pytest.raises(LinkClosedError) as raised:
        writer.write(payload(100_000))
    assert raised.value.__cause__ is failure
    assert glue.closed


class Interrupted(BaseException):
    """Raised in a writing thread as Ctrl-C raises KeyboardInterrupt."""


def test_send_interrupted_inside_the_channel_gives_its_slot_back(
    peer: ServerProcess, link: RNS.Link, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setattr(RNS.Transport, "MAX_RECEIPTS", 4)  # one message in flight at a time
    glue = LinkGlue(link)

    def send(_message: object) -> None:
        raise Interrupted

    glue.channel.send = send  # type: ignore[method-assign,assignment]
    with pytest.raises(Interrupted):
        glue.writer().write(payload(100_000))
    # The one slot came back: another link sends.
    other = open_link(peer.destination_hash, "linkpeer", "stream")
    failures: list[BaseException] = []
    thread = send_in_thread(LinkGlue(other).writer(), payload(100_000), failures)
    try:
        assert peer_line(peer, "received", other) == [str(100_000), digest(payload(100_000))]
        thread.join(PROMPT)
        assert failures == []
    finally:
        other.teardown()


def test_teardown_when_delivered_lets_what_was_written_arrive_first(
    peer: ServerProcess, link: RNS.Link
) -> None:
    glue = LinkGlue(link)
    writer = glue.writer()
    data = payload(256 * 1024)
    writer.write(data)
    writer.close()
    glue.teardown_when_delivered(WAIT)
    assert link.status == RNS.Link.CLOSED
    assert peer_line(peer, "received", link) == [str(len(data)), digest(data)]


def test_teardown_when_delivered_is_bounded_when_nothing_is(
    peer: ServerProcess, link: RNS.Link
) -> None:
    glue = LinkGlue(link)
    os.kill(peer.pid, signal.SIGSTOP)  # nothing is delivered from now on
    try:
        writer = glue.writer()
        writer.write(payload(1000))
        writer.flush()
        teardown = threading.Thread(target=glue.teardown_when_delivered, args=(1.0,), daemon=True)
        teardown.start()
        teardown.join(PROMPT)
        assert not teardown.is_alive(), "the tear-down waited past its bound"
    finally:
        os.kill(peer.pid, signal.SIGCONT)
    assert link.status == RNS.Link.CLOSED


def test_feeder_without_a_thread_tears_its_link_down(
    link: RNS.Link, monkeypatch: pytest.MonkeyPatch, capfd: pytest.CaptureFixture[str]
) -> None:
    start = threading.Thread.start

    def refuse_feeders(thread: threading.Thread) -> None:
        # As under a limit on the process's tasks, for the feeder's drain thread only.
        if thread.name == "Stream feeder":
            raise RuntimeError("can't start new thread")
        start(thread)

    monkeypatch.setattr(threading.Thread, "start", refuse_feeders)
    closed = threading.Event()
    glue = LinkGlue(link, on_closed=lambda _link: closed.set())
    sink, ends = Sink(), Ends()
    glue.feed(sink, on_end=ends)
    command(link, "send glue 1000 open")
    assert closed.wait(PROMPT), "the link outlived a feeder that cannot drain"
    assert sink.closed_event.is_set() and ends.calls == 1
    assert "no thread to spare" in capfd.readouterr().out
