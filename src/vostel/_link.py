"""Byte streams on stream 0 of an RNS link's channel, for the server and the client alike.

RNS's own buffered reader and writer are unfit to carry a message body as they stand. The
reader calls its ready callbacks on a new thread per received message, concurrently and with
a byte count that is stale by then; it keeps the end of stream as a flag, so bytes that follow
the mark are handed out as if before it; its close can deadlock with a message arriving
meanwhile; and it reports no closed link. The writer retries in a tight loop while the
channel's window is full (for ever once the link is gone), may drop the end-of-stream mark and
sends it again when garbage-collected. This module keeps RNS's wire messages
(`StreamDataMessage`, so either end may be a stock RNS reader or writer) and replaces both ends:

- `StreamFeeder` takes stream 0's messages off the channel itself and drains them into one
  message stream on at most one thread at a time, started only when none is draining. RNS
  acknowledges every packet as it arrives, whether or not anyone reads it, so what the
  consumer has not read yet is spooled: a little in memory, the rest in a temporary file,
  within a bound per link and one for all links of the process.
- `ChannelWriter` sends messages as large as the channel allows and waits for window room on
  the channel's delivery notifications instead of spinning. All writers of the process share
  one budget of messages in flight, since RNS tracks only so many packet receipts. A partial
  message that waits too long for more goes as it is, sent by the process's alarm thread.
- `LinkGlue` owns both for one link and ends them when the link closes; it can also close the
  link once what was written on it has been delivered (`teardown_when_delivered`), or once
  it has been quiet for a while (`teardown_when_idle`).
- `HeldFlushes` lets a small message that is all at hand go out as one channel message
  instead of one per flush.
- `teardown_all` closes the link of every live `LinkGlue`, so that a process on its way out
  tells its peers at once instead of leaving them to a link time-out.
- `_SendBudget` is that budget: paced by how fast the process processes what it receives, a
  share per link, and a link whose peer leaves a message undelivered for `SEND_TIMEOUT` is
  torn down.
"""

from __future__ import annotations

import heapq
import itertools
import os
import tempfile
import threading
import time
import weakref
from collections import deque
from collections.abc import Callable
from typing import IO, Protocol

import RNS
from RNS.Buffer import StreamDataMessage
from RNS.Channel import CEType, Channel, ChannelException, Envelope, MessageBase

from vostel._compat import Writer

__all__ = [
    "DELIVERY_PIECE",
    "FLUSH_DELAY",
    "MEMORY_QUEUE",
    "SMALL_BODY",
    "SEND_TIMEOUT",
    "SPOOL_LIMIT",
    "SPOOL_TOTAL_LIMIT",
    "ChannelWriter",
    "FlushingWriter",
    "HeldFlushes",
    "LinkClosedError",
    "LinkGlue",
    "MessageSink",
    "StreamFeeder",
    "is_small_body",
    "teardown_all",
]

STREAM_ID = 0

# A safety net under the delivery notifications: a writer waiting for window room or for a
# share of the send budget looks again after this long even without one (a link that is stale
# but not yet closed sends nothing).
_WINDOW_RECHECK = 0.5

# A drainer that has emptied the queue waits this long for the next message before its thread
# ends: a transfer's messages come well within it, and each would otherwise start a thread.
_DRAIN_LINGER = 0.05

# Received bytes that a feeder keeps in memory while its target is not taking them; beyond
# this they go to the feeder's spool file.
MEMORY_QUEUE = 256 * 1024

# How far a peer may get ahead of the reader of its stream. Past this the link is torn down:
# the peer is sending far more than anyone here is reading.
SPOOL_LIMIT = 1024 * 1024 * 1024

# How much all links of the process together may hold unread, memory and files: twice what one
# link may, so a link can reach its own limit while others hold as much again, yet a crowd of
# peers cannot fill the disk (or the RAM, where the temporary folder is a tmpfs). Past it the
# link holding the most is torn down.
SPOOL_TOTAL_LIMIT = 2 * SPOOL_LIMIT

# The most a feeder hands its target in one write.
DELIVERY_PIECE = 64 * 1024

# The alarm thread ends once it has had nothing to do for this long; the next alarm starts it.
_ALARMS_LINGER = 1.0

# A partial message waits this long for more bytes before the alarm thread sends it as it is:
# well under what a person notices, and many times what a fast producer takes to fill one.
FLUSH_DELAY = 0.05


class LinkClosedError(ConnectionError):
    """The link under a stream has closed, or can no longer carry it; nothing more can be sent."""


class MessageSink(Protocol):
    """What a feeder writes received bytes into: an incoming message stream."""

    def write(self, data: bytes, /) -> int:
        """Take received bytes (they feed the parser); may block until the consumer reads."""
        ...

    def flush(self) -> None: ...

    def end_of_stream(self) -> None:
        """The peer ended its stream: a message delimited by the end of the stream completes,
        any other unfinished message becomes incomplete."""
        ...

    def abort(self) -> None:
        """The stream broke off under the message (its link closed, or its bytes could not be
        kept): an unfinished message becomes incomplete, whatever its framing."""
        ...

    def close(self) -> None:
        """Feeding stops for good; comes last, after `end_of_stream` or `abort` if any."""
        ...

    @property
    def finished(self) -> bool:
        """True once the target takes no more bytes: message complete, failed or closed."""
        ...


class _SpoolError(Exception):
    """The spool cannot take what arrived: over its limit, or its file failed."""


class _Spool:
    """Received bytes that the target has not taken yet, in the order they came.

    Up to `memory_limit` bytes wait in memory; beyond that they go to an anonymous
    temporary file (private to the process owner, gone once closed), which is read back in
    order and emptied each time it has been read to its end. Every byte in memory came before
    every byte in the file. Not thread-safe: its feeder's lock guards it.

    What it holds counts towards the process's `SPOOL_TOTAL_LIMIT`. When a put crosses that,
    the spool holding the most gives up: this one with `_SpoolError`, another one through its
    `on_condemned`, which must hand the work on to a thread of its own and say whether it could
    (if not, this spool gives up instead).
    """

    def __init__(
        self,
        memory_limit: int,
        limit: int,
        on_condemned: Callable[[_SpoolError], bool] | None = None,
    ) -> None:
        self._memory_limit = memory_limit
        self._limit = limit
        self._on_condemned = on_condemned
        self._memory: deque[bytes] = deque()
        self._in_memory = 0
        self._file: IO[bytes] | None = None
        self._read_at = 0
        self._written = 0

    def __len__(self) -> int:
        return self._in_memory + self._written - self._read_at

    def put(self, data: bytes) -> None:
        """Queue data after everything queued; `_SpoolError` when it cannot."""
        if len(self) + len(data) > self._limit:
            raise _SpoolError(f"more than {self._limit} bytes ahead of its reader")
        if self._written == self._read_at and self._in_memory + len(data) <= self._memory_limit:
            self._memory.append(data)
            self._in_memory += len(data)
        else:
            try:
                if self._file is None:
                    self._file = tempfile.TemporaryFile()
                view = memoryview(data)
                while view:
                    count = os.pwrite(self._file.fileno(), view, self._written)
                    self._written += count
                    view = view[count:]
            except OSError as error:
                raise _SpoolError(f"spool file failed: {error!r}") from error
        condemned = _spooled.add(self, len(data))
        if condemned is None:
            return
        if condemned is not self and condemned._condemn(self._over_total(condemned)):
            return
        # This spool holds the most, or the one that does cannot give up: this one does.
        raise self._over_total(self)

    @staticmethod
    def _over_total(condemned: _Spool) -> _SpoolError:
        return _SpoolError(
            f"this process's incoming streams hold more than {SPOOL_TOTAL_LIMIT} bytes unread "
            f"together, this one the most ({len(condemned)})"
        )

    def _condemn(self, failure: _SpoolError) -> bool:
        return self._on_condemned is not None and self._on_condemned(failure)

    def take(self, size: int) -> bytes:
        """Up to `size` of the oldest queued bytes, b"" when none; `_SpoolError` when the
        file fails."""
        if self._memory:
            pieces: list[bytes] = []
            taken = 0
            while self._memory and taken < size:
                piece = self._memory.popleft()
                if taken + len(piece) > size:
                    self._memory.appendleft(piece[size - taken :])
                    piece = piece[: size - taken]
                pieces.append(piece)
                taken += len(piece)
            self._in_memory -= taken
            _spooled.remove(self, taken)
            return b"".join(pieces)
        if self._file is None or self._read_at == self._written:
            return b""
        try:
            fd = self._file.fileno()
            data = os.pread(fd, min(size, self._written - self._read_at), self._read_at)
            if not data:
                raise OSError("spool file ended early")
            self._read_at += len(data)
            if self._read_at == self._written:
                # Read to its end: give its disk space back.
                os.ftruncate(fd, 0)
                self._read_at = self._written = 0
        except OSError as error:
            raise _SpoolError(f"spool file failed: {error!r}") from error
        _spooled.remove(self, len(data))
        return data

    def close(self) -> None:
        """Drop everything queued and close the file. Idempotent."""
        _spooled.forget(self)
        self._memory.clear()
        self._in_memory = 0
        self._read_at = self._written = 0
        if self._file is not None:
            self._file.close()
            self._file = None


class _SpoolTotal:
    """What the spools of the process hold together, under one lock: a count per spool."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._held: dict[_Spool, int] = {}
        # Spools told to give up that have not closed yet: what they hold is as good as gone.
        self._condemned: set[_Spool] = set()
        self._total = 0

    @property
    def total(self) -> int:
        with self._lock:
            return self._total

    def add(self, spool: _Spool, count: int) -> _Spool | None:
        """Count `count` more bytes held by `spool`; the spool to give up when the total is
        now over `SPOOL_TOTAL_LIMIT` (the one holding the most of those not condemned yet)."""
        with self._lock:
            self._held[spool] = self._held.get(spool, 0) + count
            self._total += count
            if self._total <= SPOOL_TOTAL_LIMIT:
                return None
            doomed = sum(self._held.get(condemned, 0) for condemned in self._condemned)
            if self._total - doomed <= SPOOL_TOTAL_LIMIT:
                return None
            spared = (held for held in self._held if held not in self._condemned)
            largest = max(spared, key=self._held.__getitem__)
            self._condemned.add(largest)
            return largest

    def remove(self, spool: _Spool, count: int) -> None:
        if not count:
            return
        with self._lock:
            held = self._held.get(spool)
            if held is not None:
                self._held[spool] = held - count
                self._total -= count

    def forget(self, spool: _Spool) -> None:
        """The spool is closed: nothing of it counts any more."""
        with self._lock:
            self._total -= self._held.pop(spool, 0)
            self._condemned.discard(spool)


_spooled = _SpoolTotal()


class StreamFeeder:
    """Stream 0's received bytes written, in order, into one target.

    Made by `LinkGlue.feed`. While attached, the feeder takes every stream-0 message of the
    channel up to and including the peer's end-of-stream mark; messages after the mark are
    left to whoever reads stream 0 next. RNS's receive thread only queues the data (`_Spool`)
    and, when nobody is draining, starts a drainer; the drainer writes what is queued into the
    target in pieces of at most `DELIVERY_PIECE` bytes (where it may wait for the consumer)
    and loops until the queue has stayed empty for a moment (`_DRAIN_LINGER`).

    Feeding ends, and `on_end` is called once, when the target is `finished`, the peer ended
    the stream (the target gets `end_of_stream` after the last bytes, then `close`), the link
    closed (the target gets what arrived before, then `abort` and `close`) or `close` was
    called (the target gets `close`); bytes after that are dropped on arrival, and what was
    queued is dropped then too. A peer more than `SPOOL_LIMIT` bytes ahead of the target has
    its link torn down, and so has the one furthest ahead when all links of the process
    together hold more than `SPOOL_TOTAL_LIMIT` bytes unread.
    """

    def __init__(
        self,
        glue: LinkGlue,
        target: MessageSink,
        on_end: Callable[[], None] | None,
    ) -> None:
        self._glue = glue
        self._target = target
        self._on_end = on_end
        self._lock = threading.Lock()
        # Wakes a drainer that lingers on an empty queue.
        self._arrived = threading.Condition(self._lock)
        self._queued = _Spool(MEMORY_QUEUE, SPOOL_LIMIT, on_condemned=self._condemned)
        self._end_of_stream = False
        # The link closed before the peer ended the stream: the end of what is queued is a cut.
        self._cut_off = False
        self._draining = False
        self._ended = False
        self._failed = False
        self._attached = True
        # As RNS's own reader does: stream messages are a system type of the channel.
        glue.channel._register_message_type(StreamDataMessage, is_system_type=True)
        glue.channel.add_message_handler(self._receive)

    def close(self) -> None:
        """Detach from the channel, drop what is queued and close the target. Idempotent:
        the target is closed once."""
        self._finish()

    def link_closed(self) -> None:
        """The link closed under the feeder: what arrived before still reaches the target (a
        whole response that its reader had not taken yet is not lost), then an unfinished
        target's message is cut off there and the target closed."""
        with self._lock:
            keep = bool(self._queued) and self._attached and not self._ended and not self._failed
            start = keep and not self._draining
            if keep:
                if not self._end_of_stream:
                    self._cut_off = True
                    self._end_of_stream = True
                self._draining = True
                self._arrived.notify()
        if not keep or start and not self._start("Stream feeder", self._drain):
            self._finish(broke_off=True)

    def _receive(self, message: MessageBase) -> bool:
        # On RNS's receive thread, under the channel's lock: take our lock only briefly and
        # never wait here for the consumer.
        if not isinstance(message, StreamDataMessage) or message.stream_id != STREAM_ID:
            return False
        spool_failure = None
        with self._lock:
            if self._end_of_stream or not self._attached:
                return False
            self._end_of_stream = message.eof
            if message.data and not self._ended and not self._failed:
                try:
                    self._queued.put(message.data)
                except _SpoolError as error:
                    self._fail_locked()
                    spool_failure = error
            if spool_failure is None:
                if self._draining or self._failed or (self._ended and not message.eof):
                    self._arrived.notify()
                    return True
                self._draining = True
        if spool_failure is not None:
            # Tearing the link down runs its callbacks: not on this thread, when one can start.
            if not self._start("Stream abandon", self._abandon, spool_failure):
                self._abandon(spool_failure)
        elif not self._start("Stream feeder", self._drain):
            with self._lock:
                self._draining = False
            # Nothing would ever drain what arrives: the peer is told at once instead.
            self._glue.link.teardown()
        return True

    def _start(self, name: str, work: Callable[..., None], *args: object) -> bool:
        """Run `work` on a thread of its own; False, logged, when none can start (a limit on
        the process's tasks)."""
        try:
            threading.Thread(target=work, args=args, name=name, daemon=True).start()
        except Exception as error:
            RNS.log(
                f"Incoming stream on {self._glue.link}: no thread to spare ({error!r}); "
                "tearing the link down",
                RNS.LOG_ERROR,
            )
            return False
        return True

    def _drain(self) -> None:
        while True:
            try:
                with self._lock:
                    if not self._queued and not self._end_of_stream and self._attached:
                        self._arrived.wait(_DRAIN_LINGER)
                    piece = self._take_locked()
                    at_end = self._end_of_stream and not self._queued
                    cut_off = self._cut_off
                    if not piece and not at_end:
                        self._draining = False
                        return
            except _SpoolError as error:
                self._abandon(error)
                return
            if piece:
                self._deliver(piece)
            if at_end:
                self._finish(end_of_stream=not cut_off, broke_off=cut_off)
                return

    def _take_locked(self) -> bytes:
        try:
            return self._queued.take(DELIVERY_PIECE)
        except _SpoolError:
            self._fail_locked()
            self._draining = False
            raise

    def _fail_locked(self) -> None:
        # The spool gave up: take nothing more, drop what is queued.
        self._failed = True
        self._queued.close()

    def _deliver(self, data: bytes) -> None:
        if self._ended:
            return
        try:
            self._target.write(data)
            self._target.flush()
        except Exception as error:
            self._target_failed(error)
            return
        if self._target.finished:
            self._end()

    def _target_failed(self, error: Exception) -> None:
        # A thread of our own: nobody above would see it. A target that fails to take bytes
        # takes no more; closing it ends its consumer's waits. One that is finished failed
        # on what it was given (a parse error), which its consumer learns from it.
        if not self._target.finished:
            RNS.log(f"Incoming stream on {self._glue.link} failed: {error!r}", RNS.LOG_ERROR)
        self._finish()

    def _condemned(self, failure: _SpoolError) -> bool:
        # Called amid another link's receive: the tear-down runs on a thread of its own.
        return self._start("Stream abandon", self._give_up, failure)

    def _give_up(self, failure: _SpoolError) -> None:
        with self._lock:
            if self._failed or self._ended or not self._attached:
                return
            self._fail_locked()
        self._abandon(failure)

    def _abandon(self, failure: _SpoolError) -> None:
        RNS.log(
            f"Incoming stream on {self._glue.link}: {failure}; tearing the link down",
            RNS.LOG_ERROR,
        )
        self._glue.link.teardown()
        # Closes the target even when someone else took over the link's closed callback.
        self._finish(broke_off=True)

    def _end(self) -> None:
        with self._lock:
            if self._ended:
                return
            self._ended = True
            self._queued.close()
        if self._on_end is not None:
            self._on_end()

    def _finish(self, *, end_of_stream: bool = False, broke_off: bool = False) -> None:
        with self._lock:
            attached, self._attached = self._attached, False
            feeding = not self._ended
            self._queued.close()
            self._arrived.notify()
        if not attached:
            return
        # Without our lock: the channel calls `_receive` holding its own.
        self._glue.channel.remove_message_handler(self._receive)
        self._glue._forget(self)
        if feeding and (end_of_stream or broke_off):
            try:
                if end_of_stream:
                    self._target.end_of_stream()
                else:
                    self._target.abort()
            except Exception as error:
                if not self._target.finished:
                    RNS.log(
                        f"Incoming stream on {self._glue.link} failed at its end: {error!r}",
                        RNS.LOG_ERROR,
                    )
        self._target.close()
        self._end()


class ChannelWriter:
    """A byte writer on stream 0 of a link's channel.

    Made by `LinkGlue.writer`. Writes gather into messages as large as the channel carries;
    a full message is sent at once, a partial one on `flush` or `close`, or by the process's
    alarm thread once it has waited `FLUSH_DELAY` for more (a producer that writes slowly is
    not held back until a message fills). A send waits for a slot of the process's send
    budget, and while the channel's window is full for a delivery. Once the link has closed
    every call raises `LinkClosedError`; so does a send that the channel fails on (with that
    failure as its cause), after which the link is torn down. One thread uses a writer at a
    time, besides the alarm thread.
    """

    def __init__(self, glue: LinkGlue) -> None:
        self._glue = glue
        self._payload_size = glue.channel.mdu - StreamDataMessage.HEADER_LEN
        # Guards the pending bytes and the sends: the producer's calls and the alarm's flush.
        self._lock = threading.Lock()
        self._pending = bytearray()
        # When the first of the pending bytes was written, and whether an alarm will look.
        self._pending_since = 0.0
        self._alarm_set = False
        self._closed = False
        # Why a flush on the alarm thread could not send: the producer's next call raises it.
        self._failure: LinkClosedError | None = None

    def write(self, data: bytes | bytearray | memoryview, /) -> int:
        with self._lock:
            self._check_open()
            view = memoryview(data).cast("B")
            size = len(view)
            start = 0
            if self._pending:
                start = min(size, self._payload_size - len(self._pending))
                self._pending += view[:start]
                if len(self._pending) < self._payload_size:
                    return size
                self._send_pending()
            while size - start >= self._payload_size:
                self._glue._send(bytes(view[start : start + self._payload_size]), eof=False)
                start += self._payload_size
            if start < size:
                self._pending += view[start:]
                self._pending_since = time.monotonic()
                self._set_alarm()
            return size

    def flush(self) -> None:
        with self._lock:
            self._check_open()
            if self._pending:
                self._send_pending()

    def teardown_link_when_delivered(self, timeout: float) -> None:
        """Flush, then tear the link down once everything sent on it has been delivered, or
        after `timeout` seconds (`LinkGlue.teardown_when_delivered`)."""
        if not self._glue.closed:
            self.flush()
        self._glue.teardown_when_delivered(timeout)

    def teardown_link_when_idle(self, idle: float) -> None:
        """Tear the link down once it has carried nothing for `idle` seconds
        (`LinkGlue.teardown_when_idle`). Returns at once."""
        self._glue.teardown_when_idle(idle)

    def close(self) -> None:
        """Send what is buffered with the end-of-stream mark. Idempotent."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            data = bytes(self._pending)
            self._pending.clear()
            self._glue._send(data, eof=True)

    @property
    def closed(self) -> bool:
        return self._closed

    def _check_open(self) -> None:
        if self._closed:
            raise ValueError("Write to a closed channel writer")
        if self._failure is not None:
            raise LinkClosedError(str(self._failure)) from self._failure.__cause__
        if self._glue.closed:
            raise LinkClosedError("Link closed")

    def _send_pending(self) -> None:
        self._glue._send(bytes(self._pending), eof=False)
        self._pending.clear()

    def _set_alarm(self) -> None:
        if not self._alarm_set:
            self._alarm_set = _alarms.at(self._pending_since + FLUSH_DELAY, self._flush_waiting)

    def _flush_waiting(self) -> None:
        # On the alarm thread. A producer inside a call (maybe waiting for window room) is
        # sending anyway: look again later rather than wait for it here.
        if not self._lock.acquire(blocking=False):
            _alarms.at(time.monotonic() + FLUSH_DELAY, self._flush_waiting)
            return
        try:
            self._alarm_set = False
            if not self._pending or self._closed or self._failure is not None or self._glue.closed:
                return
            try:
                # Never waits for a slot or window room here, which would hold up every other
                # link's alarms: bytes younger than the alarm was set for, or no room now, and
                # it looks again later.
                sent = time.monotonic() >= self._pending_since + FLUSH_DELAY and self._glue._send(
                    bytes(self._pending), eof=False, wait=False
                )
            except LinkClosedError as error:
                self._failure = error
                return
            if sent:
                self._pending.clear()
            else:
                self._alarm_set = _alarms.at(
                    max(self._pending_since + FLUSH_DELAY, time.monotonic() + FLUSH_DELAY),
                    self._flush_waiting,
                )
        finally:
            self._lock.release()


class _Alarms:
    """Brief calls at set times, for every link of the process, on one daemon thread.

    The thread starts with the first alarm and ends once none has been due for
    `_ALARMS_LINGER`. Nothing that may wait long runs on it: a call that has to wait sets a
    new alarm instead.
    """

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._due: list[tuple[float, int, Callable[[], None]]] = []
        self._order = itertools.count()  # equal times keep the order they were set in
        self._thread: threading.Thread | None = None

    def at(self, when: float, call: Callable[[], None]) -> bool:
        """Call `call` at `when` (`time.monotonic()`), or soon after; False, logged, when there
        is no thread to call it on (a limit on the process's tasks)."""
        with self._lock:
            if self._thread is None:
                thread = threading.Thread(target=self._run, name="Link alarms", daemon=True)
                try:
                    thread.start()
                except Exception as error:
                    RNS.log(f"No thread for link alarms ({error!r})", RNS.LOG_ERROR)
                    return False
                self._thread = thread
            alarm = (when, next(self._order), call)
            heapq.heappush(self._due, alarm)
            if self._due[0] is alarm:
                self._changed.notify()
        return True

    def _run(self) -> None:
        while True:
            with self._lock:
                while not self._due or self._due[0][0] > time.monotonic():
                    if self._due:
                        self._changed.wait(self._due[0][0] - time.monotonic())
                    elif not self._changed.wait(_ALARMS_LINGER) and not self._due:
                        # A process that is not serving holds no thread for it.
                        self._thread = None
                        return
                call = heapq.heappop(self._due)[2]
            try:
                call()
            except Exception as error:
                RNS.log(f"A link alarm failed: {error!r}", RNS.LOG_ERROR)
            # Till the next alarm, this one would keep its link's objects alive.
            del call


_alarms = _Alarms()


class _IdleLink:
    """A link that is torn down once it has carried nothing for `idle` seconds: no data either
    way (RNS's keep-alives do not count) and nothing of ours waiting to be delivered.

    Holds its glue weakly: an alarm does not keep a closed link's objects alive.
    """

    def __init__(self, glue: LinkGlue, idle: float) -> None:
        self._glue = weakref.ref(glue)
        self._idle = idle
        self._quiet_since = time.time()  # RNS's clock for the link's last data

    def watch(self) -> None:
        glue = self._glue()
        if glue is not None and not glue.closed:
            _alarms.at(time.monotonic() + self._idle, self._look)

    def _look(self) -> None:
        glue = self._glue()
        if glue is None or glue.closed:
            return
        now = time.time()
        if glue.channel._tx_ring:
            # Not all delivered yet (resends are not data to RNS): quiet from now at most.
            self._quiet_since = now
        quiet = min(now - self._quiet_since, glue.link.no_data_for())
        if quiet >= self._idle:
            glue.link.teardown()
        else:
            _alarms.at(time.monotonic() + self._idle - quiet, self._look)


# A body up to this size, when at hand as bytes, goes out in the same channel message as its
# head (`HeldFlushes`); a larger one follows a head sent on its own, as soon as that is written.
SMALL_BODY = 4096


def is_small_body(body: object) -> bool:
    """No body, or a bytes body of at most SMALL_BODY bytes: nothing worth a message of its own."""
    return body is None or isinstance(body, bytes) and len(body) <= SMALL_BODY


class FlushingWriter(Writer[bytes], Protocol):
    """A byte writer that gathers what is written until it is flushed."""

    def flush(self) -> None: ...


class HeldFlushes:
    """A writer whose flushes are held back, for a small message whose bytes are all at hand.

    Each flush of a ChannelWriter sends what it has gathered as a channel message of its own,
    and every message costs a packet, its proof and a window slot: a short exchange then pays
    for three messages where one carries it all. A message written whole at once loses nothing
    by waiting. `release` (or closing the writer underneath) sends what was held.
    """

    def __init__(self, writer: FlushingWriter) -> None:
        self._writer = writer

    def write(self, data: bytes, /) -> int:
        return self._writer.write(data)

    def flush(self) -> None:
        """Held back until `release`."""

    def release(self) -> None:
        """Flush the writer underneath: what was held goes out now."""
        self._writer.flush()


class LinkGlue:
    """The streams of one link: feeders into incoming messages and writers on stream 0.

    Takes over the link's closed callback: when the link closes every feeder is closed (and
    with it its target), every writer fails, the link's share of the send budget comes back,
    and then `on_closed(link)` is called. Make one per link. Construction does nothing slow,
    so it may run in RNS's link-established callback on the server.
    """

    def __init__(
        self,
        link: RNS.Link,
        on_closed: Callable[[RNS.Link], None] | None = None,
    ) -> None:
        self.link = link
        self.channel: Channel = link.get_channel()
        self._on_closed = on_closed
        self._window = threading.Condition()
        self._window_turns = 0
        self._closed = False
        self._feeders: set[StreamFeeder] = set()
        # Our sent messages not yet delivered, each holding a slot of the send budget.
        self._in_flight: list[_Flight] = []
        self._watch_deliveries()
        with _live_lock:
            _live.add(self)
        link.set_link_closed_callback(self._link_closed)
        if link.status == RNS.Link.CLOSED:
            self._link_closed(link)

    @property
    def closed(self) -> bool:
        # The status too, in case someone else took over the link's closed callback.
        return self._closed or self.link.status == RNS.Link.CLOSED

    def feed(self, target: MessageSink, on_end: Callable[[], None] | None = None) -> StreamFeeder:
        """Attach a reader on stream 0 that feeds `target`.

        `on_end` is called once, on whatever thread ends the feeding: when the target is
        finished, when the peer ended the stream, when the link closed or when the feeder is
        closed. An earlier feeder takes stream 0 until its stream has ended or it is closed;
        messages after that go to the next one.
        """
        feeder = StreamFeeder(self, target, on_end)
        with self._window:
            closed = self._closed
            if not closed:
                self._feeders.add(feeder)
        if closed:
            feeder.link_closed()
        return feeder

    def writer(self) -> ChannelWriter:
        return ChannelWriter(self)

    def teardown_when_delivered(self, timeout: float) -> None:
        """Tear the link down once every message sent on it has been delivered, or once
        `timeout` seconds have passed: the peer gets what was written, and nothing more is
        taken from it. Waits for that here, on the caller's thread."""
        deadline = time.monotonic() + timeout
        with self._window:
            while self._in_flight and not self._closed:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._window.wait(min(left, _WINDOW_RECHECK))
        self.link.teardown()

    def teardown_when_idle(self, idle: float) -> None:
        """Tear the link down once it has carried nothing for `idle` seconds: no data either
        way and nothing sent waiting for delivery. Checked on the process's alarm thread, which
        looks again later while the link is busy; returns at once."""
        _IdleLink(self, idle).watch()

    def _forget(self, feeder: StreamFeeder) -> None:
        with self._window:
            self._feeders.discard(feeder)

    def _watch_deliveries(self) -> None:
        # Window room comes back only through the channel's packet-delivered path (a proof
        # received, or found on a resend). Channel has no public hook for it, so wrap that
        # method on this instance; every send sets it anew as the receipt's callback.
        delivered = self.channel._packet_delivered

        def packet_delivered(packet: RNS.Packet) -> None:
            try:
                delivered(packet)
            finally:
                self._window_moved()

        self.channel._packet_delivered = packet_delivered  # type: ignore[method-assign]

    def _window_moved(self) -> None:
        with self._window:
            self._window_turns += 1
            # The channel stops tracking an envelope once it is delivered.
            delivered = [flight for flight in self._in_flight if not flight.envelope.tracked]
            if delivered:
                self._in_flight = [flight for flight in self._in_flight if flight.envelope.tracked]
            self._window.notify_all()
        _budget.land(delivered)

    def _send(self, data: bytes, *, eof: bool, wait: bool = True) -> bool:
        """Send one stream message, waiting (not spinning) for a slot of the send budget and
        for window room; without `wait`, False at once when either is lacking. True once sent.
        `LinkClosedError` once the link has closed, or when the channel fails to send (the
        link is torn down then: its stream can no longer be trusted)."""
        message = StreamDataMessage(STREAM_ID, data, eof)
        while True:
            with self._window:
                if self.closed:
                    raise LinkClosedError("Link closed")
                turns = self._window_turns
            if wait:
                _budget.acquire(self)
            elif not _budget.try_acquire(self):
                return False
            # The channel takes its own lock; never hold the window's while asking it. Its send
            # looks at the window itself (a scan of what is in flight): no need to ask first.
            try:
                envelope = self.channel.send(message)
            except ChannelException as error:
                _budget.unreserve(self)
                if error.type != CEType.ME_LINK_NOT_READY:
                    self._send_failed(error)
            except Exception as error:
                # Such as RNS's "Unexpected receipt state" when a receipt was dropped.
                _budget.unreserve(self)
                self._send_failed(error)
            else:
                self._hold(envelope)
                return True
            if not wait:
                return False
            with self._window:
                if self._window_turns == turns and not self._closed:
                    self._window.wait(_WINDOW_RECHECK)

    def _hold(self, envelope: Envelope) -> None:
        # The slot stays taken until the envelope is delivered or the link closes; either may
        # have happened already.
        with self._window:
            if envelope.tracked and not self._closed:
                self._in_flight.append(_budget.fly(self, envelope))
                return
        _budget.unreserve(self)

    def _send_failed(self, error: Exception) -> None:
        RNS.log(f"Sending on {self.link} failed: {error!r}", RNS.LOG_ERROR)
        self.link.teardown()
        raise LinkClosedError(f"Link cannot send: {error}") from error

    def _link_closed(self, link: RNS.Link) -> None:
        with self._window:
            if self._closed:
                return
            self._closed = True
            feeders = list(self._feeders)
            held, self._in_flight = self._in_flight, []
            self._window.notify_all()
        _budget.land(held)
        _budget.wake(self)
        _expire_receipts(held)
        with _live_lock:
            _live.discard(self)
        for feeder in feeders:
            feeder.link_closed()
        if self._on_closed is not None:
            self._on_closed(link)


# Each of the two pools of the send budget (messages in flight, messages stalled) may take this
# share of RNS's packet receipts: a resent packet holds a new receipt while its old one waits to
# be cleared, and packets that are not ours need receipts too.
_RECEIPT_SHARE = 8

# Messages in flight that the process may always have, however busy it is with what it
# receives: every transfer moves on.
_FLOOR = 4

# Above the floor a writer sends only while fewer than this many received packets wait to be
# processed. RNS processes them on one thread, in strict order of class (data, which brings the
# proofs of our own messages, before announces and path requests): while that queue is never
# empty nobody new can find this process, and links take long to come up.
_BACKLOG_MARK = 8

# How soon the writer first in line looks at that queue again while it alone holds it back.
_BACKLOG_RECHECK = 0.005

# Messages in flight where RNS does not tell how many received packets wait (older versions).
_UNGAUGED_LIMIT = 64

# No link has more messages in flight, stalled ones included, than these eighths of the
# budget's slots: 48 of 128, as many as RNS's channel window on a fast link grows to, so that
# one transfer alone still goes at full speed.
_LINK_SHARE_EIGHTHS = 3

# A message undelivered this long no longer takes a slot of the shared budget (its link's share
# still holds it), so peers that prove nothing do not hold what other links need. Ours, never
# from the link's round-trip time: that is the peer's to report.
_STALL_AFTER = 3.0

# A message undelivered this long ends its link: its peer accepts nothing.
SEND_TIMEOUT = 60.0

# How often the watch over messages in flight looks for stalled ones and send time-outs.
_WATCH_TICK = 0.5


def _receipt_share() -> int:
    # Read each time: the size of the table is RNS's to set.
    return max(1, RNS.Transport.MAX_RECEIPTS // _RECEIPT_SHARE)


def _backlog() -> int | None:
    """Received packets of the data class that RNS has not processed yet; None when this RNS
    does not say."""
    queues = getattr(RNS.Transport, "inbound_queues", None)
    qsize = getattr(queues, "qsize", None)
    if qsize is None:
        return None
    return int(qsize(getattr(RNS.Transport, "TC_DATA", 0)))


def _expire_receipts(flights: list[_Flight]) -> None:
    """RNS drops the packet receipts of these messages at its next round, instead of keeping
    them in its table until their own time-out (which the peer's round-trip time sets)."""
    # Only for a closed link: its channel has let go of the receipts' callbacks.
    for flight in flights:
        receipt = getattr(flight.envelope.packet, "receipt", None)
        if receipt is not None:
            receipt.set_timeout(0)


class _Flight:
    """A stream message sent on a link and not delivered yet."""

    __slots__ = ("envelope", "glue", "sent_at", "stalled")

    def __init__(self, glue: LinkGlue, envelope: Envelope) -> None:
        self.glue = glue
        self.envelope = envelope
        self.sent_at = time.monotonic()
        self.stalled = False


class _Turn:
    """A writer waiting for a slot of the send budget."""

    def __init__(self, glue: LinkGlue, lock: threading.Lock) -> None:
        self.glue = glue
        self.granted = False
        self.wake = threading.Condition(lock)


class _SendBudget:
    """Stream messages in flight from this process.

    RNS tracks at most `Transport.MAX_RECEIPTS` packet receipts per process and drops the
    oldest beyond that; a channel whose receipt was dropped fails on its timer thread, its
    resends stop and its link stalls. So every writer takes a slot before it sends a message;
    the slot comes back once the message is delivered or its link has closed. Slots go to
    waiting writers in the order they asked, each link up to its share (`link_share`):
    concurrent transfers advance at even shares.

    Beyond `_FLOOR` messages a slot is granted only while the process keeps up with what it
    receives (`_backlog` under `_BACKLOG_MARK`): sending is paced by how fast the proofs of
    our messages are processed, and what RNS serves after them gets its turn.

    A watch on the alarm thread, while anything is in flight, moves messages undelivered for
    `_STALL_AFTER` out of the shared slots into a pool of stalled ones; when that pool is
    full the links stalled longest are torn down, and so is every link with a message
    undelivered for `SEND_TIMEOUT`.
    """

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._counted = 0  # slots taken: granted and not yet sent, or in flight and not stalled
        self._stalled = 0
        self._held: dict[LinkGlue, int] = {}  # per link: its slots and its stalled messages
        self._flights: dict[_Flight, None] = {}  # in the order they were sent
        self._waiting: deque[_Turn] = deque()
        self._watching = False
        # Whether the process was behind with what it received, when last looked at.
        self._behind = False

    @property
    def limit(self) -> int:
        limit = _receipt_share()
        return limit if _backlog() is not None else min(limit, _UNGAUGED_LIMIT)

    @property
    def link_share(self) -> int:
        return max(1, self.limit * _LINK_SHARE_EIGHTHS // 8)

    @property
    def waiting(self) -> int:
        with self._lock:
            return len(self._waiting)

    def acquire(self, glue: LinkGlue) -> None:
        """Take a slot, waiting for one; `LinkClosedError` when the glue's link closes first."""
        with self._lock:
            if not self._waiting and self._may_take_locked(glue):
                self._take_locked(glue)
                return
            turn = _Turn(glue, self._lock)
            self._waiting.append(turn)
            self._admit_locked()
            while not turn.granted:
                if glue.closed:
                    self._waiting.remove(turn)
                    raise LinkClosedError("Link closed")
                # Deliveries wake whoever they admit; the backlog shrinks unseen, so the writer
                # first in line looks again soon.
                first = self._waiting[0] is turn
                turn.wake.wait(_BACKLOG_RECHECK if first else _WINDOW_RECHECK)
                if not turn.granted:
                    self._admit_locked()

    def try_acquire(self, glue: LinkGlue) -> bool:
        """Take a slot if one is free now and nobody waits for one; False otherwise."""
        with self._lock:
            if self._waiting or not self._may_take_locked(glue):
                return False
            self._take_locked(glue)
            return True

    def unreserve(self, glue: LinkGlue) -> None:
        """Give back a slot whose message was not sent, or was delivered at once."""
        with self._lock:
            self._counted -= 1
            self._drop_held_locked(glue, 1)
            self._admit_locked()

    def fly(self, glue: LinkGlue, envelope: Envelope) -> _Flight:
        """The message of a slot taken by `glue` is on its way; its slot stays taken."""
        flight = _Flight(glue, envelope)
        with self._lock:
            self._flights[flight] = None
            if not self._watching:
                self._watching = self._start_watch()
        return flight

    def land(self, flights: list[_Flight]) -> None:
        """These messages were delivered, or their link closed: their slots come back."""
        if not flights:
            return
        with self._lock:
            for flight in flights:
                if flight in self._flights:
                    del self._flights[flight]
                    if flight.stalled:
                        self._stalled -= 1
                    else:
                        self._counted -= 1
                    self._drop_held_locked(flight.glue, 1)
            self._admit_locked()

    def wake(self, glue: LinkGlue) -> None:
        """The glue's link has closed: its waiting writers give up now."""
        with self._lock:
            for turn in self._waiting:
                if turn.glue is glue:
                    turn.wake.notify()

    def _may_take_locked(self, glue: LinkGlue) -> bool:
        return self._held.get(glue, 0) < self.link_share and self._room_locked()

    def _room_locked(self) -> bool:
        limit = self.limit
        if self._counted < min(_FLOOR, limit):
            return True
        if self._counted >= limit:
            return False
        backlog = _backlog()
        if backlog is None:
            return True
        # Once behind, hold back until the queue has emptied: RNS serves the classes after
        # data only at such a moment.
        if self._behind:
            self._behind = backlog > 0
        else:
            self._behind = backlog >= _BACKLOG_MARK
        return not self._behind

    def _take_locked(self, glue: LinkGlue) -> None:
        self._counted += 1
        self._held[glue] = self._held.get(glue, 0) + 1

    def _drop_held_locked(self, glue: LinkGlue, count: int) -> None:
        left = self._held[glue] - count
        if left:
            self._held[glue] = left
        else:
            del self._held[glue]

    def _admit_locked(self) -> None:
        # In the order they asked; one whose link has its share waits, later ones may go.
        granted = []
        share = self.link_share
        for turn in self._waiting:
            if not self._room_locked():
                break
            if self._held.get(turn.glue, 0) < share:
                self._take_locked(turn.glue)
                granted.append(turn)
        for turn in granted:
            self._waiting.remove(turn)
            turn.granted = True
            turn.wake.notify()

    def _start_watch(self) -> bool:
        # Without a thread for the alarms it is tried again with the next message sent.
        return _alarms.at(time.monotonic() + _WATCH_TICK, self._watch)

    def _watch(self) -> None:
        # On the alarm thread, every `_WATCH_TICK` while anything is in flight.
        with self._lock:
            if not self._flights:
                self._watching = False
                return
            doomed = self._look_locked(time.monotonic())
            self._watching = self._start_watch()
        for glue, reason in doomed.items():
            RNS.log(f"Tearing down {glue.link}: {reason}", RNS.LOG_ERROR)
            try:
                glue.link.teardown()
                # Its slots come back even when someone else took the closed callback.
                glue._link_closed(glue.link)
            except Exception as error:
                # The watch goes on for the other links.
                RNS.log(f"Tearing down {glue.link} failed: {error!r}", RNS.LOG_ERROR)

    def _look_locked(self, now: float) -> dict[LinkGlue, str]:
        """Stall what has waited too long; the links to tear down, and why."""
        doomed: dict[LinkGlue, str] = {}
        first_bound = min(_STALL_AFTER, SEND_TIMEOUT)
        for flight in self._flights:  # oldest first
            age = now - flight.sent_at
            if age < first_bound:
                break
            if age >= SEND_TIMEOUT:
                doomed.setdefault(flight.glue, f"a message undelivered for {age:.0f} s")
            if not flight.stalled:
                flight.stalled = True
                self._counted -= 1
                self._stalled += 1
        # Too many stalled: the links whose messages have waited longest go first.
        excess = self._stalled - _receipt_share()
        if excess > 0:
            for flight in self._flights:
                if excess <= 0:
                    break
                if flight.stalled:
                    excess -= 1
                    doomed.setdefault(
                        flight.glue,
                        f"{self._stalled} messages stalled, this link's for longest",
                    )
        self._admit_locked()
        return doomed


_budget = _SendBudget()

# Every glue whose link has not closed. Weak: the link's closed callback is what keeps a glue.
_live: weakref.WeakSet[LinkGlue] = weakref.WeakSet()
_live_lock = threading.Lock()


def teardown_all() -> None:
    """Tear down the link of every live glue; each peer gets RNS's link-close at once."""
    with _live_lock:
        glues = list(_live)
    for glue in glues:
        glue.link.teardown()
