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
  message stream on at most one thread at a time, started only when none is draining.
- `ChannelWriter` sends messages as large as the channel allows and waits for window room on
  the channel's delivery notifications instead of spinning.
- `LinkGlue` owns both for one link and ends them when the link closes.
- `HeldFlushes` lets a small message that is all at hand go out as one channel message
  instead of one per flush.
- `teardown_all` closes the link of every live `LinkGlue`, so that a process on its way out
  tells its peers at once instead of leaving them to a link time-out.
"""

from __future__ import annotations

import threading
import weakref
from collections.abc import Callable
from typing import Protocol

import RNS
from RNS.Buffer import StreamDataMessage
from RNS.Channel import CEType, Channel, ChannelException, MessageBase

from vostel._compat import Writer

__all__ = [
    "SMALL_BODY",
    "HeldFlushes",
    "LinkClosedError",
    "LinkGlue",
    "MessageSink",
    "ChannelWriter",
    "StreamFeeder",
    "is_small_body",
    "teardown_all",
]

STREAM_ID = 0

# A safety net under the delivery notifications: a writer waiting for window room looks again
# after this long even without one (a link that is stale but not yet closed sends nothing).
_WINDOW_RECHECK = 0.5

# A drainer that has emptied the queue waits this long for the next message before its thread
# ends: a transfer's messages come well within it, and each would otherwise start a thread.
_DRAIN_LINGER = 0.05


class LinkClosedError(ConnectionError):
    """The link under a stream has closed; nothing more can be sent on it."""


class MessageSink(Protocol):
    """What a feeder writes received bytes into (an incoming message stream)."""

    def write(self, data: bytes, /) -> int: ...

    def flush(self) -> None: ...

    def close(self) -> None: ...


def _message_ended(target: MessageSink) -> bool:
    """True once the target takes no more bytes: its message is complete or it was closed."""
    callbacks = getattr(target, "callbacks", None)
    message_event = getattr(callbacks, "message_event", None)
    if message_event is not None and message_event.is_set():
        return True
    return bool(getattr(target, "closed", False))


class StreamFeeder:
    """Stream 0's received bytes written, in order, into one target.

    Made by `LinkGlue.feed`. While attached, the feeder takes every stream-0 message of the
    channel up to and including the peer's end-of-stream mark; messages after the mark are
    left to whoever reads stream 0 next. RNS's receive thread only queues the data and, when
    nobody is draining, starts a drainer; the drainer writes everything queued into the target
    (where it may wait for the consumer) and loops until the queue has stayed empty for a
    moment (`_DRAIN_LINGER`). Feeding ends, and
    `on_end` is called once, when the target's message has ended (or the target was closed),
    the peer ended the stream, the link closed or `close` was called; bytes after that are
    dropped on arrival. RNS's flow control knows nothing of the target: what the consumer has
    not taken yet stays queued here, however much arrives.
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
        self._queued: list[bytes] = []
        self._end_of_stream = False
        self._draining = False
        self._ended = False
        self._attached = True
        # As RNS's own reader does: stream messages are a system type of the channel.
        glue.channel._register_message_type(StreamDataMessage, is_system_type=True)
        glue.channel.add_message_handler(self._receive)

    def close(self) -> None:
        """Detach from the channel, drop what is queued and close the target. Idempotent."""
        self._finish()

    def _receive(self, message: MessageBase) -> bool:
        # On RNS's receive thread, under the channel's lock: take our lock only briefly and
        # never wait here.
        if not isinstance(message, StreamDataMessage) or message.stream_id != STREAM_ID:
            return False
        with self._lock:
            if self._end_of_stream or not self._attached:
                return False
            self._end_of_stream = message.eof
            if message.data and not self._ended:
                self._queued.append(message.data)
            if self._draining or (self._ended and not message.eof):
                self._arrived.notify()
                return True
            self._draining = True
        threading.Thread(target=self._drain, name="Stream feeder", daemon=True).start()
        return True

    def _drain(self) -> None:
        while True:
            with self._lock:
                if not self._queued and not self._end_of_stream and self._attached:
                    self._arrived.wait(_DRAIN_LINGER)
                queued, self._queued = self._queued, []
                at_end = self._end_of_stream
                if not queued and not at_end:
                    self._draining = False
                    return
            if queued:
                self._deliver(b"".join(queued))
            if at_end:
                self._finish()
                return

    def _deliver(self, data: bytes) -> None:
        if self._ended:
            return
        try:
            self._target.write(data)
            self._target.flush()
        except Exception as error:
            # A thread of our own: nobody above would see it. A target that fails to take
            # bytes takes no more; closing it ends its consumer's waits.
            if not _message_ended(self._target):
                RNS.log(f"Incoming stream on {self._glue.link} failed: {error!r}", RNS.LOG_ERROR)
            self._finish()
            return
        if _message_ended(self._target):
            self._end()

    def _end(self) -> None:
        with self._lock:
            if self._ended:
                return
            self._ended = True
            self._queued = []
        if self._on_end is not None:
            self._on_end()

    def _finish(self) -> None:
        with self._lock:
            attached, self._attached = self._attached, False
            self._arrived.notify()
        if attached:
            # Without our lock: the channel calls `_receive` holding its own.
            self._glue.channel.remove_message_handler(self._receive)
            self._glue._forget(self)
        self._target.close()
        self._end()


class ChannelWriter:
    """A byte writer on stream 0 of a link's channel.

    Made by `LinkGlue.writer`. Writes gather into messages as large as the channel carries;
    a full message is sent at once, a partial one on `flush` or `close`. While the channel's
    window is full a send waits for a delivery; once the link has closed every call raises
    `LinkClosedError`. One thread uses a writer at a time.
    """

    def __init__(self, glue: LinkGlue) -> None:
        self._glue = glue
        self._payload_size = glue.channel.mdu - StreamDataMessage.HEADER_LEN
        self._pending = bytearray()
        self._closed = False

    def write(self, data: bytes | bytearray | memoryview, /) -> int:
        self._check_open()
        view = memoryview(data).cast("B")
        size = len(view)
        start = 0
        if self._pending:
            start = min(size, self._payload_size - len(self._pending))
            self._pending += view[:start]
            if len(self._pending) < self._payload_size:
                return size
            self._glue._send(bytes(self._pending), eof=False)
            self._pending.clear()
        while size - start >= self._payload_size:
            self._glue._send(bytes(view[start : start + self._payload_size]), eof=False)
            start += self._payload_size
        self._pending += view[start:]
        return size

    def flush(self) -> None:
        self._check_open()
        if self._pending:
            self._glue._send(bytes(self._pending), eof=False)
            self._pending.clear()

    def close(self) -> None:
        """Send what is buffered with the end-of-stream mark. Idempotent."""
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
        if self._glue.closed:
            raise LinkClosedError("Link closed")


# A body up to this size, when at hand as bytes, goes out in the same channel message as its
# head (`HeldFlushes`); a larger one follows a head sent on its own, as soon as that is written.
SMALL_BODY = 4096


def is_small_body(body: object) -> bool:
    """No body, or a bytes body of at most SMALL_BODY bytes: nothing worth a message of its own."""
    return body is None or isinstance(body, bytes) and len(body) <= SMALL_BODY


class HeldFlushes:
    """A writer whose flushes are held back, for a small message whose bytes are all at hand.

    Each flush of a ChannelWriter sends what it has gathered as a channel message of its own,
    and every message costs a packet, its proof and a window slot: a short exchange then pays
    for three messages where one carries it all. A message written whole at once loses nothing
    by waiting. `release` (or closing the writer underneath) sends what was held.
    """

    def __init__(self, writer: Writer[bytes]) -> None:
        self._writer = writer

    def write(self, data: bytes, /) -> int:
        return self._writer.write(data)

    def flush(self) -> None:
        """Held back until `release`."""

    def release(self) -> None:
        """Flush the writer underneath: what was held goes out now."""
        flush = getattr(self._writer, "flush", None)
        if callable(flush):
            flush()


class LinkGlue:
    """The streams of one link: feeders into incoming messages and writers on stream 0.

    Takes over the link's closed callback: when the link closes every feeder is closed (and
    with it its target), every writer fails, and then `on_closed(link)` is called. Make one
    per link. Construction does nothing slow, so it may run in RNS's link-established
    callback on the server.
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

        `on_end` is called once, on whatever thread ends the feeding: when the target's
        message has ended (or the target was closed), when the peer ended the stream, when
        the link closed or when the feeder is closed. An earlier feeder takes stream 0 until
        its stream has ended or it is closed; messages after that go to the next one.
        """
        feeder = StreamFeeder(self, target, on_end)
        with self._window:
            closed = self._closed
            if not closed:
                self._feeders.add(feeder)
        if closed:
            feeder.close()
        return feeder

    def writer(self) -> ChannelWriter:
        return ChannelWriter(self)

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
            self._window.notify_all()

    def _send(self, data: bytes, *, eof: bool) -> None:
        """Send one stream message, waiting (not spinning) while the window is full."""
        message = StreamDataMessage(STREAM_ID, data, eof)
        while True:
            with self._window:
                if self.closed:
                    raise LinkClosedError("Link closed")
                turns = self._window_turns
            # The channel takes its own lock; never hold the window's while asking it. Its send
            # looks at the window itself (a scan of what is in flight): no need to ask first.
            try:
                self.channel.send(message)
                return
            except ChannelException as error:
                if error.type != CEType.ME_LINK_NOT_READY:
                    raise
            with self._window:
                if self._window_turns == turns and not self._closed:
                    self._window.wait(_WINDOW_RECHECK)

    def _link_closed(self, link: RNS.Link) -> None:
        with self._window:
            if self._closed:
                return
            self._closed = True
            feeders = list(self._feeders)
            self._window.notify_all()
        with _live_lock:
            _live.discard(self)
        for feeder in feeders:
            feeder.close()
        if self._on_closed is not None:
            self._on_closed(link)


# Every glue whose link has not closed. Weak: the link's closed callback is what keeps a glue.
_live: weakref.WeakSet[LinkGlue] = weakref.WeakSet()
_live_lock = threading.Lock()


def teardown_all() -> None:
    """Tear down the link of every live glue; each peer gets RNS's link-close at once."""
    with _live_lock:
        glues = list(_live)
    for glue in glues:
        glue.link.teardown()
