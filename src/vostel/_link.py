"""Byte streams on stream 0 of an RNS link's channel, for the server and the client alike.

`LinkGlue` owns the feeders (`vostel._link_receiving`) and the writers
(`vostel._link_sending`) of one link and ends them when the link closes; it can also close
the link once what was written on it has been delivered (`teardown_when_delivered`), or a
set while after that, whatever its peer sends meanwhile (`teardown_after_delivery`).
`teardown_all` closes the link of every live `LinkGlue`, so that a process on its way out
tells its peers at once instead of leaving them to a link time-out. These three modules are
the only ones that touch RNS's channel internals.
"""

from __future__ import annotations

import threading
import time
import weakref
from collections.abc import Callable

import RNS
from RNS.Buffer import StreamDataMessage
from RNS.Channel import CEType, Channel, ChannelException, Envelope

from vostel._link_receiving import MessageSink, StreamFeeder
from vostel._link_sending import (
    _WINDOW_RECHECK,
    STREAM_ID,
    ChannelWriter,
    LinkClosedError,
    _alarms,
    _budget,
    _expire_receipts,
    _Flight,
)

__all__ = ["LinkGlue", "teardown_all"]


# While what was sent on a link is still being delivered, the watch of its lifetime looks again
# this often: how late the moment of delivery may be noticed.
_DELIVERY_RECHECK = 0.5


class _LingeringLink:
    """A link that is torn down `linger` seconds after everything sent on it has been
    delivered, whatever its peer sends meanwhile: received data buys it no time. While
    something is undelivered it stays (the send time-out bounds that), and the count starts
    again once that is delivered.

    Holds its glue weakly: an alarm does not keep a closed link's objects alive.
    """

    def __init__(self, glue: LinkGlue, linger: float) -> None:
        self._glue = weakref.ref(glue)
        self._linger = linger
        self._delivered_at: float | None = None

    def look(self) -> None:
        glue = self._glue()
        if glue is None or glue.closed:
            return
        now = time.monotonic()
        if glue.channel._tx_ring:
            self._delivered_at = None
            _alarms.at(now + _DELIVERY_RECHECK, self.look)
        elif self._delivered_at is None:
            self._delivered_at = now
            _alarms.at(now + self._linger, self.look)
        else:
            # Called no sooner than its alarm: `linger` after the delivery was seen.
            glue.link.teardown()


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
        """Attach a reader on stream 0 that feeds `target`, which the caller keeps alive: the
        feeder holds it only weakly (`StreamFeeder`).

        `on_end` is called once, on whatever thread ends the feeding: when the target is
        finished, when the peer ended the stream, when the link closed, when the feeder is
        closed or when the target is gone. An earlier feeder takes stream 0 until its stream
        has ended or it is closed; messages after that go to the next one.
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

    def teardown_after_delivery(self, linger: float) -> None:
        """Tear the link down `linger` seconds after everything sent on it has been delivered,
        whatever arrives on it meanwhile. Watched on the process's alarm thread; returns at
        once."""
        _LingeringLink(self, linger).look()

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
        for the channel to take it; without `wait`, False at once when either is lacking (the
        link keeps its place in the budget's order for the next try). True once sent.
        `LinkClosedError` once the link has closed, or when the channel fails to send (the
        link is torn down then: its stream can no longer be trusted)."""
        try:
            return self._offer(StreamDataMessage(STREAM_ID, data, eof), wait)
        except BaseException:
            # Given up (the link closed, the channel failed, the thread was interrupted): the
            # message no longer waits to be sent.
            _budget.withdraw(self)
            raise

    def _offer(self, message: StreamDataMessage, wait: bool) -> bool:
        _budget.offer(self)
        while True:
            with self._window:
                if self.closed:
                    raise LinkClosedError("Link closed")
                turns = self._window_turns
            if self._ready() and self._send_with_slot(message, wait):
                return True
            if not wait:
                return False
            with self._window:
                if self._window_turns == turns and not self._closed:
                    self._window.wait(_WINDOW_RECHECK)

    def _ready(self) -> bool:
        """Whether the channel can take a message now: room in its window, and what RNS's
        outlet needs to transmit on the link. Asked before a slot is taken for the message,
        which would otherwise wait idle, or go to a packet made and encrypted only to be
        dropped."""
        interface = self.link.attached_interface
        return bool(
            self.link.status == RNS.Link.ACTIVE
            and interface is not None
            and interface.OUT
            and interface.online
            # The channel's own test scans what is in flight; this may count a delivered
            # message a moment longer, until the delivery that removes it wakes the writer.
            and len(self.channel._tx_ring) < self.channel.window
        )

    def _send_with_slot(self, message: StreamDataMessage, wait: bool) -> bool:
        """Take a slot and hand the message to the channel; False when no slot is free
        without `wait`, or when the channel has no room for it now."""
        if not _budget.acquire(self, wait=wait):
            return False
        # The channel takes its own lock; never hold the window's while asking it.
        envelope = None
        try:
            envelope = self.channel.send(message)
        except ChannelException as error:
            # Not ready after all: its window filled meanwhile, or nothing was transmitted.
            if error.type != CEType.ME_LINK_NOT_READY:
                self._send_failed(error)
        except Exception as error:
            # Such as RNS's "Unexpected receipt state" when a receipt was dropped.
            self._send_failed(error)
        finally:
            # Not taken, whatever ended the send (Ctrl-C in this thread too).
            if envelope is None:
                _budget.unreserve(self)
        if envelope is None:
            return False
        self._hold(envelope)
        return True

    def _hold(self, envelope: Envelope) -> None:
        # The slot stays taken until the envelope is delivered or the link closes; either may
        # have happened already.
        with self._window:
            if envelope.tracked and not self._closed:
                self._in_flight.append(_budget.fly(self, envelope))
                return
        _budget.unreserve(self, sent=True)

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
        _budget.closed(self)
        _expire_receipts(held)
        with _live_lock:
            _live.discard(self)
        for feeder in feeders:
            feeder.link_closed()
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
