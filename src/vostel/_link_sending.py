"""The sending side of stream 0 on an RNS link: writers, and the process's send budget.

RNS's own buffered writer is unfit to carry a message body as it stands: it retries in a tight
loop while the channel's window is full (for ever once the link is gone), may drop the
end-of-stream mark and sends it again when garbage-collected. `ChannelWriter` keeps RNS's wire
messages (`StreamDataMessage`, so the peer may be a stock RNS reader) and replaces it: it sends
messages as large as the channel allows and waits for window room on the channel's delivery
notifications instead of spinning. A partial message that waits too long for more goes as it
is, sent by the process's alarm thread (`_Alarms`).

- `_SendBudget` is shared by all writers of the process, since RNS tracks only so many packet
  receipts: shared by the time slots are held, paced by how fast the process processes what it
  receives, a share per link, and a link that cannot get a message delivered within
  `SEND_TIMEOUT` of offering it is torn down.
- `HeldFlushes` lets a small message that is all at hand go out as one channel message
  instead of one per flush.
"""

from __future__ import annotations

import heapq
import itertools
import math
import threading
import time
from collections.abc import Callable
from typing import TYPE_CHECKING, Protocol

import RNS
from RNS.Buffer import StreamDataMessage
from RNS.Channel import Envelope

from vostel._compat import Writer

if TYPE_CHECKING:
    from vostel._link import LinkGlue

__all__ = [
    "FLUSH_DELAY",
    "SEND_TIMEOUT",
    "SMALL_BODY",
    "STREAM_ID",
    "ChannelWriter",
    "FlushingWriter",
    "HeldFlushes",
    "LinkClosedError",
    "is_small_body",
]

STREAM_ID = 0

# A writer whose message the channel cannot take waits for a delivery (room in the window) or
# for its link's close (at the latest the send time-out's); a link that cannot transmit (stale,
# its peer's interface gone) tells nobody when it can again, so the writer looks again after
# this long by itself.
_WINDOW_RECHECK = 2.0

# A writer waiting for its turn for a slot is woken by the grant or by its link's close; this
# safety net under both wakes it seldom, since each look weighs every waiting link's turn.
_TURN_RECHECK = 5.0

# The alarm thread ends once it has had nothing to do for this long; the next alarm starts it.
_ALARMS_LINGER = 1.0

# A partial message waits this long for more bytes before the alarm thread sends it as it is:
# well under what a person notices, and many times what a fast producer takes to fill one.
FLUSH_DELAY = 0.05


class LinkClosedError(ConnectionError):
    """The link under a stream has closed, or can no longer carry it; nothing more can be sent."""


class ChannelWriter:
    """A byte writer on stream 0 of a link's channel.

    Made by `LinkGlue.writer`. Writes gather into messages as large as the channel carries;
    a full message is sent at once, a partial one on `flush` or `close`, or by the process's
    alarm thread once it has waited `FLUSH_DELAY` for more (a producer that writes slowly is
    not held back until a message fills). A send waits for a slot of the process's send
    budget, and while the channel cannot take the message for a delivery (a link that cannot
    send for `SEND_TIMEOUT` is torn down). Once the link has closed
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

    def teardown_link_after_delivery(self, linger: float) -> None:
        """Tear the link down `linger` seconds after everything sent on it has been delivered
        (`LinkGlue.teardown_after_delivery`). Returns at once."""
        self._glue.teardown_after_delivery(linger)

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
    by waiting. Flushing or closing the writer underneath sends what was held.
    """

    def __init__(self, writer: FlushingWriter) -> None:
        self._writer = writer

    def write(self, data: bytes, /) -> int:
        return self._writer.write(data)

    def flush(self) -> None:
        """Held back for the writer underneath to send."""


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

# How soon the writer that asked first looks at that queue again while it alone holds slots
# back.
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

# What a link has used lately fades by e in this time: long against the stall bound and against
# a link's wait for its next slot while hundreds of links that keep theirs long share the
# budget, so that such a link still counts as one while it waits; short enough that its
# distant past is soon forgotten.
_USAGE_FADE = 30.0

# The time a link's messages take, lately: a moving average in which the latest delivery
# weighs one part in this many.
_TOOK_WEIGHT = 8

# One slot in this many is kept for links that have used under `_PROMPT` slot-seconds lately
# (new links, short exchanges). Links that keep their slots long would otherwise take
# every slot as it comes back: when their peers prove in waves, all at once, nobody else
# finds one free until the next wave.
_RESERVE_SHARE = 8
_PROMPT = 1.0

# A message undelivered this long since it was first offered, sent or not, ends its link: its
# peer accepts nothing, or is gone.
SEND_TIMEOUT = 60.0

# How often the watch over messages in flight or offered looks for stalled ones and send
# time-outs.
_WATCH_TICK = 0.5


def _receipt_share() -> int:
    # Read each time: the size of the table is RNS's to set.
    return max(1, RNS.Transport.MAX_RECEIPTS // _RECEIPT_SHARE)


def _link_share(limit: int) -> int:
    return max(1, limit * _LINK_SHARE_EIGHTHS // 8)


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

    __slots__ = ("envelope", "glue", "offered_at", "sent_at", "stalled")

    def __init__(self, glue: LinkGlue, envelope: Envelope, offered_at: float | None) -> None:
        self.glue = glue
        self.envelope = envelope
        self.sent_at = time.monotonic()
        # The send time-out counts from when it was first offered to be sent.
        self.offered_at = self.sent_at if offered_at is None else offered_at
        self.stalled = False


class _Turn:
    """A link's place in the order for a slot of the send budget."""

    __slots__ = ("asked", "granted", "usage", "wake")

    def __init__(self, usage: _Usage, asked: int, lock: threading.Lock) -> None:
        self.usage = usage
        self.asked = asked  # breaks ties: the one that asked first goes first
        self.granted = False  # a slot is taken for it, and the link's next send uses it
        self.wake = threading.Condition(lock)


class _Usage:
    """What one link holds of the send budget, and the slot-seconds it has used.

    A message uses its slot from the moment it is sent until it is delivered (or its link
    closes). Counted two ways, each in constant room and time (a count and a sum of send times
    for what is in flight, totals for what has landed), as every delivery updates them:

    - `place`: where the link stands in the order for slots: all it has used, what is in
      flight counted at least at the time the link's messages have lately taken (so that a
      link granted many slots at once stands as far back at once as they will put it), and
      never less than the budget's clock when it asks (`catch_up`): a link neither banks
      what it did not use nor pays later for what it took while nobody else wanted it.
    - `recent`: what it has used lately, the landed part fading by e every `_USAGE_FADE`.
    """

    __slots__ = (
        "charged",
        "flying",
        "held",
        "recent_at",
        "recent_landed",
        "sent_sum",
        "took",
        "turn",
    )

    def __init__(self) -> None:
        self.held = 0  # slots taken, and its stalled messages: what its share bounds
        self.flying = 0
        self.sent_sum = 0.0
        self.charged = 0.0
        self.took = 0.0  # what a message of the link has taken lately, as a moving average
        self.recent_landed = 0.0
        self.recent_at = 0.0
        self.turn: _Turn | None = None

    def place(self, now: float) -> float:
        return self.charged + self._owed(now)

    def recent(self, now: float) -> float:
        return self._faded(now) + self._ages(now)

    def catch_up(self, clock: float, now: float) -> None:
        self.charged = max(self.charged, clock - self._owed(now))

    def flew(self, sent_at: float) -> None:
        self.flying += 1
        self.sent_sum += sent_at

    def landed(self, sent_at: float, now: float) -> None:
        self.flying -= 1
        # Exactly nothing once nothing flies: no rounding left over from the sums.
        self.sent_sum = self.sent_sum - sent_at if self.flying else 0.0
        held = now - sent_at
        self.charged += held
        self.took += (held - self.took) / _TOOK_WEIGHT
        self.recent_landed = self._faded(now) + held
        self.recent_at = now

    def _ages(self, now: float) -> float:
        return self.flying * now - self.sent_sum

    def _owed(self, now: float) -> float:
        return max(self._ages(now), self.flying * self.took)

    def _faded(self, now: float) -> float:
        if not self.recent_landed:
            return 0.0
        return self.recent_landed * math.exp((self.recent_at - now) / _USAGE_FADE)


class _SendBudget:
    """Stream messages in flight from this process.

    RNS tracks at most `Transport.MAX_RECEIPTS` packet receipts per process and drops the
    oldest beyond that; a channel whose receipt was dropped fails on its timer thread, its
    resends stop and its link stalls. So every writer takes a slot before it sends a message;
    the slot comes back once the message is delivered or its link has closed.

    The slots are shared by the time they are held. Slots go to the links that wait for one
    in the order of the slot-seconds they have used (`_Usage.place`), fewest first, each link
    up to its share (`link_share`): a link whose messages are delivered at once goes before
    links whose peers keep their slots long, whatever the delay they keep them for, and
    concurrent transfers share the slots' time evenly. The budget's clock is where the last
    link granted a slot stood; a link that asks stands there at least. A partial message's
    flush, which may not wait, keeps its link's place in the order until its next try. The
    last of the slots (one in `_RESERVE_SHARE`) go only to links that have used under
    `_PROMPT` slot-seconds lately, so that such a link finds one at once even when every
    other slot is held long.

    Beyond `_FLOOR` messages a slot is granted only while the process keeps up with what it
    receives (`_backlog` under `_BACKLOG_MARK`): sending is paced by how fast the proofs of
    our messages are processed, and what RNS serves after them gets its turn.

    A watch on the alarm thread, while anything is in flight, moves messages undelivered for
    `_STALL_AFTER` out of the shared slots into a pool of stalled ones; when that pool is
    full the links stalled longest are torn down, and so is every link with a message
    undelivered for `SEND_TIMEOUT` since it was first offered, sent or not (a peer that has
    vanished leaves messages that cannot even be sent).
    """

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._counted = 0  # slots taken: granted and not yet sent, or in flight and not stalled
        self._stalled = 0
        self._usage: dict[LinkGlue, _Usage] = {}  # per link, from its first slot to its close
        self._flights: dict[_Flight, None] = {}  # in the order they were sent
        # Per link, when the message it is trying to send was first offered: waiting for a
        # slot, for window room, or for a channel that cannot transmit now.
        self._offered: dict[LinkGlue, float] = {}
        self._waiting: dict[_Turn, None] = {}  # in the order they asked
        self._asked = itertools.count()
        self._clock = 0.0  # no waiting link stands before it
        self._watching = False
        # Whether the process was behind with what it received, when last looked at.
        self._behind = False

    @property
    def limit(self) -> int:
        limit = _receipt_share()
        return limit if _backlog() is not None else min(limit, _UNGAUGED_LIMIT)

    @property
    def link_share(self) -> int:
        return _link_share(self.limit)

    @property
    def waiting(self) -> int:
        with self._lock:
            return len(self._waiting)

    def acquire(self, glue: LinkGlue, *, wait: bool = True) -> bool:
        """Take a slot for the glue's next message, waiting for the link's turn; True once it
        has one. Without `wait`, False at once when it is not its turn now; the link keeps its
        place, and a slot granted to it meanwhile goes to its next call. `LinkClosedError`
        when the glue's link closes first."""
        with self._lock:
            if glue.closed:
                raise LinkClosedError("Link closed")
            usage = self._usage.get(glue)
            if usage is None:
                usage = self._usage[glue] = _Usage()
            turn = usage.turn
            if turn is None:
                now = time.monotonic()
                usage.catch_up(self._clock, now)
                if not self._waiting and self._may_take_locked(usage, now):
                    self._take_locked(usage, now)
                    return True
                turn = usage.turn = _Turn(usage, next(self._asked), self._lock)
                self._waiting[turn] = None
            try:
                self._admit_locked()
                while not turn.granted:
                    if not wait:
                        return False
                    if glue.closed:
                        raise LinkClosedError("Link closed")
                    # Deliveries wake whoever they admit, and the link's close wakes it. The
                    # backlog shrinks unseen: while it alone holds slots back, the writer that
                    # asked first looks again soon.
                    polls = self._behind and next(iter(self._waiting)) is turn
                    turn.wake.wait(_BACKLOG_RECHECK if polls else _TURN_RECHECK)
                    if not turn.granted:
                        self._admit_locked()
                if glue.closed:
                    raise LinkClosedError("Link closed")
            except BaseException:
                # The link closed, or the waiting thread was interrupted (Ctrl-C): a turn left
                # queued would hold up everyone behind it and then take a slot for nobody.
                self._leave_locked(turn)
                raise
            usage.turn = None
            return True

    def offer(self, glue: LinkGlue) -> None:
        """The glue's link has a message to send: from the first time it is offered until it
        is sent (`fly`) or given up (`withdraw`), a link that cannot send it for `SEND_TIMEOUT`
        is torn down."""
        with self._lock:
            if glue not in self._offered:
                self._offered[glue] = time.monotonic()
                self._watch_locked()

    def unreserve(self, glue: LinkGlue, *, sent: bool = False) -> None:
        """Give back a slot whose message was not sent: it still waits to be. With `sent`, it
        went out and needs the slot no more (delivered at once, or its link closed)."""
        with self._lock:
            self._counted -= 1
            usage = self._usage.get(glue)
            if usage is not None:
                usage.held -= 1
            if sent:
                self._offered.pop(glue, None)
            self._admit_locked()

    def withdraw(self, glue: LinkGlue) -> None:
        """The glue's message is given up, not sent: it no longer counts as offered."""
        with self._lock:
            self._offered.pop(glue, None)

    def fly(self, glue: LinkGlue, envelope: Envelope) -> _Flight:
        """The message of a slot taken by `glue` is on its way; its slot stays taken."""
        with self._lock:
            flight = _Flight(glue, envelope, self._offered.pop(glue, None))
            self._flights[flight] = None
            usage = self._usage.get(glue)
            if usage is not None:
                usage.flew(flight.sent_at)
            self._watch_locked()
        return flight

    def land(self, flights: list[_Flight]) -> None:
        """These messages were delivered, or their link closed: their slots come back."""
        if not flights:
            return
        with self._lock:
            now = time.monotonic()
            for flight in flights:
                if flight in self._flights:
                    del self._flights[flight]
                    if flight.stalled:
                        self._stalled -= 1
                    else:
                        self._counted -= 1
                    usage = self._usage.get(flight.glue)
                    if usage is not None:
                        usage.held -= 1
                        usage.landed(flight.sent_at, now)
            self._admit_locked()

    def closed(self, glue: LinkGlue) -> None:
        """The glue's link has closed and its messages have landed: its writer waiting for a
        slot gives up now, and a slot granted to its turn comes back."""
        with self._lock:
            self._offered.pop(glue, None)
            usage = self._usage.pop(glue, None)
            turn = usage.turn if usage is not None else None
            if turn is not None:
                self._leave_locked(turn)
                turn.wake.notify()

    def _may_take_locked(self, usage: _Usage, now: float) -> bool:
        limit = self.limit
        return (
            usage.held < _link_share(limit)
            and self._room_locked(limit)
            and (not self._reserved_locked(limit) or usage.recent(now) < _PROMPT)
        )

    def _reserved_locked(self, limit: int) -> bool:
        """Whether the slots left free are the reserve."""
        return self._counted >= limit - limit // _RESERVE_SHARE

    def _room_locked(self, limit: int) -> bool:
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

    def _take_locked(self, usage: _Usage, now: float) -> None:
        self._counted += 1
        usage.held += 1
        self._clock = max(self._clock, usage.place(now))

    def _leave_locked(self, turn: _Turn) -> None:
        # Idempotent: the writer and the link's close may both see to it.
        self._waiting.pop(turn, None)
        if turn.usage.turn is turn:
            turn.usage.turn = None
        if turn.granted:
            turn.granted = False
            self._counted -= 1
            turn.usage.held -= 1
            self._admit_locked()

    def _admit_locked(self) -> None:
        if not self._waiting:
            return
        limit = self.limit
        if not self._room_locked(limit):
            return
        # Fewest slot-seconds first; one whose link has its share waits, and so does one that
        # has used many lately while only the reserve is left.
        now = time.monotonic()
        share = _link_share(limit)
        order = [
            (turn.usage.place(now), turn.asked, turn)
            for turn in self._waiting
            if turn.usage.held < share
        ]
        heapq.heapify(order)
        while order:
            turn = heapq.heappop(order)[2]
            if self._reserved_locked(limit) and turn.usage.recent(now) >= _PROMPT:
                continue
            del self._waiting[turn]
            self._take_locked(turn.usage, now)
            turn.granted = True
            turn.wake.notify()
            if not self._room_locked(limit):
                return

    def _watch_locked(self) -> None:
        # Without a thread for the alarms it is tried again with the next message.
        if not self._watching:
            self._watching = _alarms.at(time.monotonic() + _WATCH_TICK, self._watch)

    def _watch(self) -> None:
        # On the alarm thread, every `_WATCH_TICK` while anything is in flight or offered.
        with self._lock:
            self._watching = False
            if not self._flights and not self._offered:
                return
            doomed = self._look_locked(time.monotonic())
            self._watch_locked()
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
        undelivered = [(flight.glue, flight.offered_at) for flight in self._flights]
        for glue, offered_at in [*undelivered, *self._offered.items()]:
            if now - offered_at >= SEND_TIMEOUT:
                doomed.setdefault(glue, f"a message undelivered for {now - offered_at:.0f} s")
        for flight in self._flights:  # oldest first
            if now - flight.sent_at < _STALL_AFTER:
                break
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
