"""The receiving side of stream 0 on an RNS link: received bytes into one incoming message.

RNS's own buffered reader is unfit to carry a message body as it stands: it calls its ready
callbacks on a new thread per received message, concurrently and with a byte count that is
stale by then; it keeps the end of stream as a flag, so bytes that follow the mark are handed
out as if before it; its close can deadlock with a message arriving meanwhile; and it reports
no closed link. `StreamFeeder` keeps RNS's wire messages (`StreamDataMessage`, so the peer may
be a stock RNS writer) and replaces it: it takes stream 0's messages off the channel itself
and drains them into one message stream on at most one thread at a time, started only when
none is draining. RNS acknowledges every packet as it arrives, whether or not anyone reads it,
so what the consumer has not read yet is spooled (`_Spool`): a little in memory, the rest in a
temporary file, within a bound per link and one for all links of the process (`_SpoolTotal`).
"""

from __future__ import annotations

import os
import tempfile
import threading
import time
import weakref
from collections import deque
from collections.abc import Callable
from typing import IO, TYPE_CHECKING, Protocol

import RNS
from RNS.Buffer import StreamDataMessage
from RNS.Channel import MessageBase

from vostel import _path_answers
from vostel._link_sending import STREAM_ID, _alarms

if TYPE_CHECKING:
    from vostel._link import LinkGlue

__all__ = [
    "DELIVERY_PIECE",
    "MEMORY_QUEUE",
    "SPOOL_LIMIT",
    "SPOOL_TOTAL_LIMIT",
    "MessageSink",
    "StreamFeeder",
]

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


class MessageSink(Protocol):
    """What a feeder writes received bytes into: an incoming message stream.

    The feeder does not keep it alive: whoever wants the message holds it. A sink whose writes
    take all they are given keeps nothing for a consumer: subclassing this protocol gives it
    the hand-off members that say so.
    """

    def write(self, data: bytes, /) -> int:
        """Take received bytes (they feed the parser). The body they give waits at most
        `hand_off_timeout` for the consumer to take it; what is left then is kept (`stalled`)."""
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

    @property
    def hand_off_timeout(self) -> float | None:
        """The most a write waits for the consumer (None: as long as it takes)."""
        return None

    @property
    def stalled(self) -> bool:
        """True while body is kept that the consumer did not take in time."""
        return False

    def hand_off(self) -> None:
        """Hand the kept body over, waiting for the consumer as a write does."""
        return None

    def wake_on_read(self, hook: Callable[[], object]) -> None:
        """Have `hook()` called, on the reading thread, whenever a read begins while the sink is
        `stalled`; it must return at once."""
        return None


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

    The feeder holds its target weakly; only a drainer holds it while it runs. A target that
    keeps body its consumer did not take within its `hand_off_timeout` parks the feeder: the
    drainer ends, what is queued stays queued, and the next read of the target starts a
    drainer again. A target that everyone else has dropped can no longer be read: the feeding
    ends (and the queue goes) when a drainer or the alarm that looks every `hand_off_timeout`
    while no drainer runs finds it gone.

    Feeding ends, and `on_end` is called once, when the target is `finished`, the peer ended
    the stream (the target gets `end_of_stream` after the last bytes, then `close`), the link
    closed (the target gets what arrived before, then `abort` and `close`), `close` was called
    (the target gets `close`) or the target is gone; bytes after that are dropped on arrival,
    and what was queued is dropped then too. A peer more than `SPOOL_LIMIT` bytes ahead of the
    target has its link torn down, and so has the one furthest ahead when all links of the
    process together hold more than `SPOOL_TOTAL_LIMIT` bytes unread; either way its target's
    message is cut off (`abort`), even when the peer's end-of-stream mark has come.
    """

    def __init__(
        self,
        glue: LinkGlue,
        target: MessageSink,
        on_end: Callable[[], None] | None,
    ) -> None:
        self._glue = glue
        self._target = weakref.ref(target)
        self._look_every = target.hand_off_timeout
        self._on_end = on_end
        self._lock = threading.Lock()
        # Wakes a drainer that lingers on an empty queue.
        self._arrived = threading.Condition(self._lock)
        self._queued = _Spool(MEMORY_QUEUE, SPOOL_LIMIT, on_condemned=self._condemned)
        self._end_of_stream = False
        # The link closed before the peer ended the stream: the end of what is queued is a cut.
        self._cut_off = False
        self._draining = False
        # The drainer has taken a piece off the queue and not written it into the target yet.
        self._piece_in_hand = False
        # The target keeps body for a consumer that has not come: no drainer until a read.
        self._parked = False
        # A read of the target began while it kept body: the drainer hands it over again.
        self._woken = False
        self._ended = False
        self._failed = False
        self._attached = True
        # As RNS's own reader does: stream messages are a system type of the channel.
        glue.channel._register_message_type(StreamDataMessage, is_system_type=True)
        glue.channel.add_message_handler(self._receive)
        target.wake_on_read(self._read_begun)
        # A target dropped before anything arrives is found gone too.
        self._watch()

    def close(self) -> None:
        """Detach from the channel, drop what is queued and close the target. Idempotent:
        the target is closed once."""
        self._finish()

    def link_closed(self) -> None:
        """The link closed under the feeder: what arrived before still reaches the target (a
        whole response that its reader had not taken yet is not lost), then an unfinished
        target's message is cut off there and the target closed."""
        with self._lock:
            # With a piece in hand the drainer ends the feeding once that piece is in; a parked
            # feeder, once a read has taken what the target keeps.
            arrived = bool(self._queued) or self._piece_in_hand or self._parked
            keep = arrived and self._attached and not self._failed
            start = keep and not self._draining and not self._parked
            if keep:
                if not self._end_of_stream:
                    self._cut_off = True
                    self._end_of_stream = True
                self._draining = self._draining or start
                self._arrived.notify()
        if not keep or start and not self._start("Stream feeder", self._drain):
            self._finish(broke_off=True)

    def _receive(self, message: MessageBase) -> bool:
        # On RNS's receive thread, under the channel's lock: take our lock only briefly and
        # never wait here for the consumer.
        if not isinstance(message, StreamDataMessage) or message.stream_id != STREAM_ID:
            return False
        # While data keeps this process busy, path requests for the server wait behind it.
        _path_answers.receiving(self._glue.link.destination)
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
                if (
                    self._draining
                    or self._parked
                    or self._failed
                    or (self._ended and not message.eof)
                ):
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

    def _read_begun(self) -> None:
        # On the consumer's thread, as a read of the target begins while it keeps body.
        with self._lock:
            if not self._attached:
                return
            self._woken = True
            if not self._parked:
                return  # the drainer is still on: it hands the body over again
            self._parked = False
            self._draining = True
        if not self._start("Stream feeder", self._drain):
            self._glue.link.teardown()
            self._finish(broke_off=True)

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
        target = self._target()
        if target is not None:
            self._feed(target)
        # The target's last holder may be the one just let go.
        del target
        self._rest()

    def _feed(self, target: MessageSink) -> None:
        if not self._settled(target):
            return
        while True:
            try:
                with self._lock:
                    self._piece_in_hand = False
                    if not self._queued and not self._end_of_stream and self._attached:
                        self._arrived.wait(_DRAIN_LINGER)
                    piece = self._take_locked()
                    self._piece_in_hand = bool(piece)
                    at_end = self._end_of_stream and not self._queued
                    # A spool that gave up dropped bytes before the end mark: a cut as well.
                    cut_off = self._cut_off or self._failed
                    if not piece and not at_end:
                        self._draining = False
                        return
            except _SpoolError as error:
                self._abandon(error)
                return
            if piece:
                self._deliver(target, piece)
                if not self._settled(target):
                    return
            if at_end:
                self._finish(end_of_stream=not cut_off, broke_off=cut_off)
                return

    def _settled(self, target: MessageSink) -> bool:
        """True once the target keeps no body; else False, with the feeder parked, unless a
        read came meanwhile: then the body is handed over again, here."""
        while True:
            with self._lock:
                if not target.stalled:
                    self._woken = False
                    return True
                if not self._woken or not self._attached:
                    self._parked = self._attached
                    self._draining = False
                    self._piece_in_hand = False
                    return False
                self._woken = False
            try:
                target.hand_off()
            except Exception as error:
                self._target_failed(target, error)
                return True

    def _rest(self) -> None:
        """No drainer holds the target now: once nobody else does, it can no longer be read,
        and the feeding ends; else it is looked at again later."""
        if self._target() is None:
            self._finish()
        else:
            self._watch()

    def _watch(self) -> None:
        # Looked at within `_look_every` from now, or sooner if it already was to be. Under our
        # lock: once `_finish` has forgotten the feeder, nothing watches it again.
        with self._lock:
            if self._look_every is not None and self._attached:
                _watched.add(self, time.monotonic() + self._look_every)

    def look(self) -> None:
        """Whether the target is still there (`_Watched` calls this on the alarm thread)."""
        with self._lock:
            if not self._attached:
                return
            draining, parked = self._draining, self._parked
        target = None if draining else self._target()
        if draining:
            self._watch()  # what the drainer holds is its own business
        elif target is None:
            self._finish()
        elif not (target.finished and not target.stalled):
            self._watch()
        elif parked:
            self._finish()  # closed by its consumer: nothing it kept is for anyone now
        else:
            self._end()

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

    def _deliver(self, target: MessageSink, data: bytes) -> None:
        if self._ended:
            return
        try:
            target.write(data)
            target.flush()
        except Exception as error:
            self._target_failed(target, error)
            return
        if target.finished:
            self._end()

    def _target_failed(self, target: MessageSink, error: Exception) -> None:
        # A thread of our own: nobody above would see it. A target that fails to take bytes
        # takes no more; closing it ends its consumer's waits. One that is finished failed
        # on what it was given (a parse error), which its consumer learns from it.
        if not target.finished:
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
            self._parked = False
            self._queued.close()
            self._arrived.notify()
        if not attached:
            return
        _watched.forget(self)
        # Without our lock: the channel calls `_receive` holding its own.
        self._glue.channel.remove_message_handler(self._receive)
        self._glue._forget(self)
        target = self._target()
        if target is not None:
            self._close_target(
                target, end_of_stream=feeding and end_of_stream, broke_off=feeding and broke_off
            )
        del target
        self._end()

    def _close_target(self, target: MessageSink, *, end_of_stream: bool, broke_off: bool) -> None:
        if end_of_stream or broke_off:
            try:
                if end_of_stream:
                    target.end_of_stream()
                else:
                    target.abort()
            except Exception as error:
                if not target.finished:
                    RNS.log(
                        f"Incoming stream on {self._glue.link} failed at its end: {error!r}",
                        RNS.LOG_ERROR,
                    )
        target.close()


# How often the feeders watched for a dropped target are looked over.
_WATCH_TICK = 1.0


class _Watched:
    """Feeders to look at (`StreamFeeder.look`) when their time comes: one alarm for all of
    them, every `_WATCH_TICK` while any is watched, so that a feeder that has finished leaves
    no alarm behind, nor the alarm thread (and holds nothing alive) once it is forgotten."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._due: dict[StreamFeeder, float] = {}
        self._ticking = False

    def add(self, feeder: StreamFeeder, when: float) -> None:
        """Look at `feeder` at `when`, or at the earlier time it is already due."""
        with self._lock:
            self._due[feeder] = min(when, self._due.get(feeder, when))
            if not self._ticking:
                self._ticking = _alarms.at(time.monotonic() + _WATCH_TICK, self._tick)

    def forget(self, feeder: StreamFeeder) -> None:
        with self._lock:
            self._due.pop(feeder, None)

    def _tick(self) -> None:
        # On the alarm thread.
        now = time.monotonic()
        with self._lock:
            due = [feeder for feeder, when in self._due.items() if when <= now]
            for feeder in due:
                del self._due[feeder]
            self._ticking = bool(self._due) and _alarms.at(now + _WATCH_TICK, self._tick)
        for feeder in due:
            feeder.look()
        with self._lock:
            if self._due and not self._ticking:
                self._ticking = _alarms.at(time.monotonic() + _WATCH_TICK, self._tick)


_watched = _Watched()
