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
  `SEND_TIMEOUT` of offering it (its waits for a slot left out) is torn down.
- `HeldFlushes` lets a small message that is all at hand go out as one channel message
  instead of one per flush.
"""

from __future__ import annotations

import collections
import heapq
import itertools
import threading
import time
import weakref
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
# safety net under both wakes it seldom.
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

# How soon the writer whose turn is next looks at that queue again while it alone holds slots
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

# The same for a message of a link whose peer has proved nothing yet, as TCP starts a new
# connection small: a crowd of new links that never prove gives the new links' slots back three
# times as often, so that newcomers among them are served at once. A new peer slower to prove
# loses only its message's place in the shared count, not the message nor its link.
_NEW_STALL_AFTER = 1.0

# The time a link's messages take, lately: a moving average in which the latest delivery
# weighs one part in this many.
_TOOK_WEIGHT = 8

# One slot in this many is kept for links whose messages have lately been delivered within
# `_PROMPT` seconds, new links among them while new links hold no more than the other slots.
# Links that keep their slots long (peers that prove late, or a crowd of new links that prove
# nothing) would otherwise take every slot as it comes back, in waves: a link that asks now and
# then (a newcomer, a paced download) would find none free until the next wave.
_RESERVE_SHARE = 8
_PROMPT = 1.0

# A message undelivered this long since it was first offered, sent or not, ends its link: its
# peer accepts nothing, or is gone. Its waits for a slot are this process's and do not count;
# but a new link that waits this long for one is ended too, as the peer would have given up.
SEND_TIMEOUT = 60.0

# How often the watch over messages in flight or offered looks for stalled ones and send
# time-outs.
_WATCH_TICK = 0.5

# Turns that have left the order are dropped from it as they come up, or all at once when more
# have left than this and than are still queued.
_TURNS_LEFT_KEPT = 64


def _receipt_share() -> int:
    # Read each time: the size of the table is RNS's to set.
    return max(1, RNS.Transport.MAX_RECEIPTS // _RECEIPT_SHARE)


def _link_share(limit: int) -> int:
    return max(1, limit * _LINK_SHARE_EIGHTHS // 8)


def _unreserved(limit: int) -> int:
    """The slots that are not the reserve."""
    return limit - limit // _RESERVE_SHARE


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

    __slots__ = ("envelope", "glue", "new", "offered_at", "sent_at", "stalled")

    def __init__(
        self, glue: LinkGlue, envelope: Envelope, offered_at: float | None, new: bool
    ) -> None:
        self.glue = glue
        self.envelope = envelope
        self.sent_at = time.monotonic()
        # The send time-out counts from when it was first offered to be sent.
        self.offered_at = self.sent_at if offered_at is None else offered_at
        self.new = new  # sent while its link had proved nothing: a slot of the new links'
        self.stalled = False


class _Turn:
    """A link's place in the order for a slot of the send budget, fixed when it is queued."""

    __slots__ = (
        "asked",
        "glue",
        "granted",
        "new",
        "offered_at",
        "prompt",
        "queued",
        "since",
        "stamp",
        "usage",
        "wake",
    )

    def __init__(
        self,
        glue: LinkGlue,
        usage: _Usage,
        asked: int,
        lock: threading.Lock,
        now: float,
        offered_at: float | None,
    ) -> None:
        # Weakly: a turn that has left the order may stay in it a while, and should not keep
        # its closed link's objects alive meanwhile.
        self.glue = weakref.ref(glue)
        self.usage = usage
        self.asked = asked  # breaks ties: the one that asked first goes first
        self.since = now  # when it began to wait for a slot
        # When the link's message was first offered, if it was: a wait for a slot is this
        # process's and not the peer's, so the send time-out goes on only after it.
        self.offered_at = offered_at
        self.stamp = 0.0
        self.new = False  # queued among the new links'
        self.prompt = False  # its link's messages were delivered promptly: the reserve serves it
        # In the order; not yet while its link waits for deliveries of its own (at its share).
        self.queued = False
        self.granted = False  # a slot is taken for it, and the link's next send uses it
        self.wake = threading.Condition(lock)


class _Usage:
    """What one link holds of the send budget, and the slot-seconds it has used.

    A message uses its slot from the moment it is sent until it is delivered (or its link
    closes). Counted in constant room and time (a count and a sum of send times for what is in
    flight, totals for what has landed), as every delivery updates them:

    - `place`: where the link stands in the order for slots: all it has used, what is in
      flight counted at least at the time the link's messages have lately taken (so that a
      link granted many slots at once stands as far back at once as they will put it), and
      never less than the budget's clock when it asks (`catch_up`): a link neither banks
      what it did not use nor pays later for what it took while nobody else wanted it.
    - `took`: the time its messages have lately held their slots, a moving average.
    """

    __slots__ = ("charged", "flying", "held", "proved", "sent_sum", "took", "turn")

    def __init__(self) -> None:
        self.held = 0  # slots taken, and its stalled messages: what its share bounds
        self.flying = 0
        self.sent_sum = 0.0
        self.charged = 0.0
        self.took = 0.0
        self.proved = False  # one of its messages has been delivered
        self.turn: _Turn | None = None

    @property
    def prompt(self) -> bool:
        """Whether its messages have lately been delivered within `_PROMPT`."""
        return self.took < _PROMPT

    def place(self, now: float) -> float:
        return self.charged + self._owed(now)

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
        # The first delivery says all there is to say yet.
        self.took += (held - self.took) / (_TOOK_WEIGHT if self.proved else 1)
        self.proved = True

    def _ages(self, now: float) -> float:
        return self.flying * now - self.sent_sum

    def _owed(self, now: float) -> float:
        return max(self._ages(now), self.flying * self.took)


class _NewLinks:
    """The turns of links whose peers have proved nothing yet, newest first, and the slots
    those links hold together: their messages in flight and not stalled, and their turns
    granted and not yet used."""

    __slots__ = ("flying", "granted", "turns", "waiting")

    def __init__(self) -> None:
        self.turns: collections.deque[_Turn] = collections.deque()  # some may have left
        self.waiting = 0  # of those turns, the ones still queued
        self.flying = 0
        self.granted = 0

    @property
    def held(self) -> int:
        return self.flying + self.granted


class _SendBudget:
    """Stream messages in flight from this process.

    RNS tracks at most `Transport.MAX_RECEIPTS` packet receipts per process and drops the
    oldest beyond that; a channel whose receipt was dropped fails on its timer thread, its
    resends stop and its link stalls. So every writer takes a slot before it sends a message;
    the slot comes back once the message is delivered or its link has closed.

    The slots are shared by the time they are held, from a message's send to its delivery:
    start-time fair queueing over slot-seconds, with a clock that keeps up with real time (as a
    virtual clock does). A link that asks for a slot is stamped with where it stands: the
    slot-seconds it has used (`_Usage.place`), from no earlier than the clock, which is the
    later of the last stamp served and the time now. Slots go to the lowest stamp first, each
    link up to its share (`link_share`). A link whose peer has proved nothing yet is a new
    link: it has one message on its way at most, which stalls after `_NEW_STALL_AFTER` (as TCP
    starts a connection small), and new links wait apart, the newest first (last come, first
    served, as servers under overload do): a crowd that keeps coming cannot put a newcomer
    behind all of itself, and those that waited longest are the likeliest to have been given
    up by their peers.

    The last of the slots (one in `_RESERVE_SHARE`) go only to links whose messages have lately
    been delivered within `_PROMPT`, and to new links while new links together hold no more
    than the other slots: a link that asks now and then finds one at once even when every
    other slot is held long, by peers that prove late or by a crowd of new links.

    The invariant: a link that asks at time t is stamped at most max(clock, t) plus the
    slot-seconds it has used since it last stood level with the clock; it goes before every
    link stamped higher and after every link stamped lower; and new links, however many wait,
    never hold the reserve. So a running link waits for what it has used itself and for what
    was already ahead of it, never for the links that come after it; a crowd of new links that
    never ends (peers that open link after link and prove nothing) leaves the reserve to the
    running links whose messages are delivered promptly; links that keep their slots long
    (late or never provers) fall back by what they hold. A partial message's flush, which may
    not wait, keeps its link's place in the order until its next try. Stamps do not change
    while a turn waits: the running links' turns stand in heaps, a turn that leaves is dropped
    when it comes up, and a hand-off takes time logarithmic in the number of waiting links.

    Beyond `_FLOOR` messages a slot is granted only while the process keeps up with what it
    receives (`_backlog` under `_BACKLOG_MARK`): sending is paced by how fast the proofs of
    our messages are processed, and what RNS serves after them gets its turn.

    A watch on the alarm thread, while anything is in flight or waits, moves messages
    undelivered for `_STALL_AFTER` (a new link's, `_NEW_STALL_AFTER`) out of the shared slots
    into a pool of stalled ones; when that pool is full the links stalled longest are torn
    down. It tears down every link with a message undelivered for `SEND_TIMEOUT` since it was
    first offered, sent or not, its waits for a slot left out (a peer that has vanished leaves
    messages that cannot even be sent), and every new link that has waited that long for a
    slot: a crowd of new links holds no thread for ever, and a running link's wait for a slot
    never ends it.
    """

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._counted = 0  # slots taken: granted and not yet sent, or in flight and not stalled
        self._stalled = 0
        self._usage: dict[LinkGlue, _Usage] = {}  # per link, from its first slot to its close
        self._flights: dict[_Flight, None] = {}  # in the order they were sent
        # Per link not waiting for a slot, when the message it is trying to send was first
        # offered, its waits for a slot left out: it waits for window room, or for a channel
        # that cannot transmit now.
        self._offered: dict[LinkGlue, float] = {}
        # The running links' turns by (stamp, asked): of links whose messages are delivered
        # promptly, which the reserve may serve, and the others.
        self._prompt: list[tuple[float, int, _Turn]] = []
        self._others: list[tuple[float, int, _Turn]] = []
        self._new = _NewLinks()
        self._queued = 0  # turns in the order
        self._left = 0  # of the entries in the order, turns that have left it
        self._turns = 0  # turns not granted: queued, or waiting for their own deliveries
        self._asked = itertools.count()
        self._clock = 0.0  # the stamp last served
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
            return self._turns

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
                if not self._queued and self._may_take_locked(usage):
                    self._take_locked(usage, self._start_locked(usage, now))
                    return True
                offered_at = self._offered.pop(glue, None)
                turn = _Turn(glue, usage, next(self._asked), self._lock, now, offered_at)
                usage.turn = turn
                self._turns += 1
                self._queue_locked(turn, now)
            try:
                self._admit_locked()
                while not turn.granted:
                    if not wait:
                        return False
                    if glue.closed:
                        raise LinkClosedError("Link closed")
                    # Deliveries wake whoever they admit, and the link's close wakes it. The
                    # backlog shrinks unseen: while it alone holds slots back, the writer whose
                    # turn is next looks again soon.
                    polls = self._behind and self._next_locked(reserved=False) is turn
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
            if turn.new:
                self._new.granted -= 1  # in flight instead, or given back, from now on
            return True

    def offer(self, glue: LinkGlue) -> None:
        """The glue's link has a message to send: from the first time it is offered until it
        is sent (`fly`) or given up (`withdraw`), a link that cannot send it for `SEND_TIMEOUT`
        is torn down; its waits for a slot do not count."""
        with self._lock:
            usage = self._usage.get(glue)
            waits = usage is not None and usage.turn is not None
            if glue not in self._offered and not waits:
                self._offered[glue] = time.monotonic()
                self._watch_locked()

    def unreserve(self, glue: LinkGlue, *, sent: bool = False) -> None:
        """Give back a slot whose message was not sent: it still waits to be. With `sent`, it
        went out and needs the slot no more (delivered at once, or its link closed)."""
        with self._lock:
            self._counted -= 1
            if sent:
                self._offered.pop(glue, None)
            usage = self._usage.get(glue)
            if usage is not None:
                usage.held -= 1
                usage.proved = usage.proved or sent
                self._requeue_locked(usage, time.monotonic())
            self._admit_locked()

    def withdraw(self, glue: LinkGlue) -> None:
        """The glue's message is given up, not sent: it no longer counts as offered."""
        with self._lock:
            self._offered.pop(glue, None)

    def fly(self, glue: LinkGlue, envelope: Envelope) -> _Flight:
        """The message of a slot taken by `glue` is on its way; its slot stays taken."""
        with self._lock:
            usage = self._usage.get(glue)
            new = usage is not None and not usage.proved
            flight = _Flight(glue, envelope, self._offered.pop(glue, None), new)
            self._flights[flight] = None
            if usage is not None:
                usage.flew(flight.sent_at)
            self._new.flying += new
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
                        self._new.flying -= flight.new
                    usage = self._usage.get(flight.glue)
                    if usage is not None:
                        usage.held -= 1
                        usage.landed(flight.sent_at, now)
                        self._requeue_locked(usage, now)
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

    def _at_share_locked(self, usage: _Usage, limit: int) -> bool:
        return usage.held >= _link_share(limit) or not usage.proved and usage.flying > 0

    def _new_links_full_locked(self, limit: int) -> bool:
        """Whether the new links hold all they may: every slot but the reserve."""
        return self._new.held >= _unreserved(limit)

    def _may_take_locked(self, usage: _Usage) -> bool:
        limit = self.limit
        return (
            not self._at_share_locked(usage, limit)
            and (usage.proved or not self._new_links_full_locked(limit))
            and self._room_locked(limit)
            and (usage.prompt or not self._reserved_locked(limit))
        )

    def _reserved_locked(self, limit: int) -> bool:
        """Whether the slots left free are the reserve."""
        return self._counted >= _unreserved(limit)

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

    def _start_locked(self, usage: _Usage, now: float) -> float:
        """Where a link that asks now stands: never before the clock, nor before real time."""
        usage.catch_up(max(self._clock, now), now)
        return usage.place(now)

    def _take_locked(self, usage: _Usage, stamp: float) -> None:
        self._counted += 1
        usage.held += 1
        self._clock = max(self._clock, stamp)

    def _queue_locked(self, turn: _Turn, now: float) -> None:
        """Put a waiting turn in the order, unless its link is at its share: then its own
        deliveries queue it (`_requeue_locked`)."""
        usage = turn.usage
        if self._at_share_locked(usage, self.limit):
            return
        turn.queued = True
        self._queued += 1
        turn.stamp = self._start_locked(usage, now)
        if usage.proved:
            turn.prompt = usage.prompt
            heap = self._prompt if turn.prompt else self._others
            heapq.heappush(heap, (turn.stamp, turn.asked, turn))
            return
        turn.new = turn.prompt = True  # nothing delivered: nothing held long either
        self._new.turns.append(turn)
        self._new.waiting += 1
        self._watch_locked()

    def _requeue_locked(self, usage: _Usage, now: float) -> None:
        # The link's held slots or what it has proved changed: its turn may be queued now.
        turn = usage.turn
        if turn is not None and not turn.queued and not turn.granted:
            self._queue_locked(turn, now)

    def _leave_locked(self, turn: _Turn) -> None:
        # Idempotent: the writer and the link's close may both see to it.
        if turn.usage.turn is turn:
            turn.usage.turn = None
            if not turn.granted:
                self._turns -= 1
        if turn.queued:
            # Dropped from the order when it comes up; all at once when many have left.
            turn.queued = False
            self._queued -= 1
            self._left += 1
            if turn.new:
                self._new.waiting -= 1
            if self._left > max(self._queued, _TURNS_LEFT_KEPT):
                self._drop_left_locked()
        if turn.granted:
            turn.granted = False
            self._counted -= 1
            turn.usage.held -= 1
            if turn.new:
                self._new.granted -= 1
            self._admit_locked()

    def _drop_left_locked(self) -> None:
        self._prompt = [entry for entry in self._prompt if entry[2].queued]
        self._others = [entry for entry in self._others if entry[2].queued]
        heapq.heapify(self._prompt)
        heapq.heapify(self._others)
        self._new.turns = collections.deque(turn for turn in self._new.turns if turn.queued)
        self._left = 0

    def _next_locked(self, reserved: bool) -> _Turn | None:
        """The turn that goes next: of the running links' first in their heaps (only of those
        whose messages are delivered promptly when the reserve is all that is left) and the
        newest new link's while the new links may take more, the one stamped lowest."""
        heads = []
        for heap in (self._prompt,) if reserved else (self._prompt, self._others):
            while heap and not heap[0][2].queued:
                heapq.heappop(heap)
                self._left -= 1
            if heap:
                heads.append(heap[0])
        new = self._new
        while new.turns and not new.turns[-1].queued:
            new.turns.pop()
            self._left -= 1
        if new.turns and not self._new_links_full_locked(self.limit):
            newest = new.turns[-1]
            heads.append((newest.stamp, newest.asked, newest))
        return min(heads, key=lambda head: head[:2])[2] if heads else None

    def _admit_locked(self) -> None:
        if not self._queued:
            return
        limit = self.limit
        now = time.monotonic()
        while self._room_locked(limit):
            turn = self._next_locked(self._reserved_locked(limit))
            if turn is None:
                return
            if turn.new:
                self._new.turns.pop()
                self._new.waiting -= 1
                self._new.granted += 1
            else:
                heapq.heappop(self._prompt if turn.prompt else self._others)
            turn.queued = False
            self._queued -= 1
            self._turns -= 1
            self._take_locked(turn.usage, turn.stamp)
            glue = turn.glue()
            if turn.offered_at is not None and glue is not None:
                self._offered[glue] = turn.offered_at + now - turn.since
            turn.granted = True
            turn.wake.notify()

    def _watch_locked(self) -> None:
        # Without a thread for the alarms it is tried again with the next message.
        if not self._watching:
            self._watching = _alarms.at(time.monotonic() + _WATCH_TICK, self._watch)

    def _watch(self) -> None:
        # On the alarm thread, every `_WATCH_TICK` while anything is in flight or offered, or
        # a new link waits.
        with self._lock:
            self._watching = False
            if not self._flights and not self._offered and not self._new.waiting:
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
        for turn in self._new.turns:  # oldest first
            waiter = turn.glue()
            if turn.queued and waiter is not None:
                if now - turn.since < SEND_TIMEOUT:
                    break
                reason = f"no slot for {now - turn.since:.0f} s, nothing proved yet"
                doomed.setdefault(waiter, reason)
        for flight in self._flights:
            if now - flight.sent_at < (_NEW_STALL_AFTER if flight.new else _STALL_AFTER):
                continue  # a new link's later message may stall before a running link's
            if not flight.stalled:
                flight.stalled = True
                self._counted -= 1
                self._stalled += 1
                self._new.flying -= flight.new
        # Too many stalled: the links whose messages have waited longest go first, and only
        # for a message that has waited as long as a running link's stalls after (a new peer
        # slower than that to prove its first one loses its place in the count, not its link).
        excess = self._stalled - _receipt_share()
        if excess > 0:
            for flight in self._flights:  # oldest first
                if excess <= 0 or now - flight.sent_at < _STALL_AFTER:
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
