"""Byte streams on stream 0 of an RNS link's channel, for the server and the client alike.

RNS's own buffered reader and writer are unfit to carry a message body as they stand: the
reader calls its ready callbacks on a new thread per received message, concurrently and with
a byte count that is stale by then, and reports no closed link; the writer retries in a tight
loop while the channel's window is full (for ever once the link is gone) and may drop the
end-of-stream mark. This module keeps RNS's wire messages (`StreamDataMessage`, readable by a
stock RNS reader) and replaces the two ends:

- `StreamFeeder` drains a reader on stream 0 into one message stream, one drain loop at a
  time, so RNS's per-message threads return at once instead of queueing behind a slow consumer.
- `ChannelWriter` sends messages as large as the channel allows and waits for window room on
  the channel's delivery notifications instead of spinning.
- `LinkGlue` owns both for one link and ends them when the link closes.
"""

from __future__ import annotations

import threading
from collections.abc import Callable
from typing import Protocol

import RNS
from RNS.Buffer import RawChannelReader, StreamDataMessage
from RNS.Channel import CEType, Channel, ChannelException

__all__ = ["LinkClosedError", "LinkGlue", "MessageSink", "ChannelWriter", "StreamFeeder"]

STREAM_ID = 0

# The least one read asks for. A read takes the whole backlog when the ready counts show one:
# RNS's reader copies what stays buffered on every read, so small reads from a large backlog
# would cost time quadratic in it.
_READ_SIZE = 65536

# A safety net under the delivery notifications: a writer waiting for window room looks again
# after this long even without one (a link that is stale but not yet closed sends nothing).
_WINDOW_RECHECK = 0.5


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
    """A reader on stream 0 whose received bytes are written, in order, into one target.

    Made by `LinkGlue.feed`. Whichever RNS thread finds nobody draining becomes the drainer: it
    reads until the reader is empty, writes each piece into the target (where it may wait for
    the consumer) and loops while more arrived meanwhile. Every other ready callback only notes
    that more has arrived and returns. Feeding ends, and `on_end` is called once, when the
    target's message has ended, the peer ended the stream, the link closed or `close` was
    called; bytes after that are read and dropped.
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
        self._draining = False
        self._more = False
        self._backlog = 0
        self._ended = False
        self._detached = False
        self._reader = RawChannelReader(STREAM_ID, glue.channel)
        self._reader.add_ready_callback(self._on_ready)
        # Bytes that came between the reader's registration and its callback's have no
        # callback of their own; one look on a thread of its own catches them without
        # holding up the caller (on the server, the interface's thread).
        threading.Thread(target=self._on_ready, args=(0,), name="Feeder start", daemon=True).start()

    def close(self) -> None:
        """Detach the reader from the channel and close the target. Idempotent."""
        self._finish()

    def _on_ready(self, ready: int, /) -> None:
        # The count is stale by the time this runs on its own thread; it serves only as a
        # size hint. The reader says what there is, and b"" from it (not a count of 0) is
        # the end of the stream.
        with self._lock:
            self._backlog = max(self._backlog, ready)
            if self._draining:
                self._more = True
                return
            self._draining = True
        self._drain()

    def _drain(self) -> None:
        while True:
            with self._lock:
                self._more = False
            while data := self._reader.read(self._read_size()):
                self._deliver(data)
            if data is not None:  # b"": the peer ended the stream
                self._finish()
                # Stay the drainer: nothing is left to read on a detached reader.
                return
            with self._lock:
                if not self._more:
                    self._draining = False
                    return

    def _read_size(self) -> int:
        with self._lock:
            size = max(self._backlog, _READ_SIZE)
            self._backlog = 0
        return size

    def _deliver(self, data: bytes) -> None:
        if self._ended:
            return
        try:
            self._target.write(data)
            self._target.flush()
        except Exception as error:
            # An RNS thread: nobody above would see it. A target that fails to take bytes
            # takes no more; closing it ends its consumer's waits.
            if not _message_ended(self._target):
                RNS.log(f"Incoming stream on {self._glue.link} failed: {error!r}", RNS.LOG_ERROR)
            self._finish()
            return
        if _message_ended(self._target):
            self._end()

    def _detach(self) -> None:
        # Not RawChannelReader.close(): it takes the reader's lock and then the channel's,
        # while the channel delivers each message holding its own lock and then taking the
        # reader's, so closing while a message arrives deadlocks the two (and RNS's own
        # writer sends further end-of-stream marks after its close). One lock at a time.
        with self._lock:
            if self._detached:
                return
            self._detached = True
        self._glue.channel.remove_message_handler(self._reader._handle_message)
        self._reader.remove_ready_callback(self._on_ready)

    def _end(self) -> bool:
        """Mark feeding over; True for the one caller that did it (and so called on_end)."""
        with self._lock:
            if self._ended:
                return False
            self._ended = True
        if self._on_end is not None:
            self._on_end()
        return True

    def _finish(self) -> None:
        self._detach()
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
        the link closed or when the feeder is closed. While an earlier feeder is attached it
        takes all of stream 0; close it to hand the stream on.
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
            # The channel takes its own lock; never hold the window's while asking it.
            if self.channel.is_ready_to_send():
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
        for feeder in feeders:
            feeder.close()
        if self._on_closed is not None:
            self._on_closed(link)
