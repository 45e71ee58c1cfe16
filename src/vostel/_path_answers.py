"""Path requests for a destination that is busy receiving, answered instead of left waiting.

RNS processes what a process receives on one thread, strictly by class: each received packet
waits in `Transport.inbound_queues`, one queue per class, and the thread takes data first, then
announces, then path requests. A server that several peers upload to at full speed never sees
its data queue empty, so a path request for it waits until the uploads end, and nobody new can
find it meanwhile. RNS notes each path request in `Transport.inflight_path_requests` the moment
it arrives, before it is queued, and batches later ones for the same destination into it. So
while data for a server's links is being handled, now and then (`receiving`, on RNS's receive
thread: a clock reading and a look-up) we look there; when a request for that destination has
waited `_WAITED`, the queued request itself (the packet, which holds the interface it came in
on and its tag) is moved to the front of the data queue. RNS's receive thread takes it next and
answers it exactly as it would have once the data ended: the destination announced as a path
response with that tag on that interface alone, the request resolved. So the announce runs
where RNS runs its own, one at a time with them and under no lock of ours, and a later request
is noted and answered afresh. A destination has a request so moved at most once per
`_ANSWER_GAP`. Where this RNS keeps no such queues, nothing is done and path requests wait as
before.
"""

from __future__ import annotations

import threading
import time
import weakref
from collections import deque
from contextlib import AbstractContextManager

import RNS

__all__ = ["receiving"]

# How often a destination that keeps receiving looks for path requests waiting for it.
_LOOK_EVERY = 0.25

# A path request this old has not been served: RNS would have done so within milliseconds had
# its data queue emptied.
_WAITED = 0.25

# The most often a destination has a request moved ahead; one that comes sooner waits for the
# next turn.
_ANSWER_GAP = 1.0

# RNS's inbound queues: data, announces, path requests, ingress-limited path requests.
_TRAFFIC_CLASSES = 4

# The lock of those queues, and the queues.
_Queues = tuple[AbstractContextManager[object], list[deque[RNS.Packet]]]


class _PathAnswers:
    """When each destination receiving data next looks for path requests waiting for it."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._next_look: weakref.WeakKeyDictionary[RNS.Destination, float] = (
            weakref.WeakKeyDictionary()
        )

    def receiving(self, destination: RNS.Destination) -> None:
        """Data for a link to `destination` is being handled, on RNS's receive thread: look
        for a path request waiting for it now and then, and have RNS answer it next."""
        if destination.direction != RNS.Destination.IN:
            return  # a client's link: nobody asks for a path to it
        now = time.monotonic()
        with self._lock:
            if now < self._next_look.get(destination, 0.0):
                return
            self._next_look[destination] = now + _LOOK_EVERY
        arrived = _waiting_since(destination.hash)
        if arrived is None or time.time() - arrived < _WAITED:
            return
        queues = _inbound_queues()
        if queues is None:
            return
        if _move_ahead(queues, destination.hash):
            with self._lock:
                self._next_look[destination] = now + _ANSWER_GAP
            RNS.log(f"Path request for {destination} waits behind data: served next", RNS.LOG_DEBUG)
        else:
            # Noted but not queued (its queue was full) or dropped (the interface that asked is
            # gone): RNS would batch later requests into it, unanswered, until it went stale
            # (45 s).
            _resolve(destination.hash, arrived)


def _waiting_since(destination_hash: bytes) -> float | None:
    """When a path request for the destination arrived that RNS has not served yet (its clock,
    `time.time()`); None when there is none, or this RNS does not say."""
    table = getattr(RNS.Transport, "inflight_path_requests", None)
    if not isinstance(table, dict):
        return None
    arrived = table.get(destination_hash)
    return arrived if isinstance(arrived, float) else None


def _inbound_queues() -> _Queues | None:
    """The lock and the queues (one per traffic class) of what RNS has received and not yet
    processed; None when this RNS keeps none such."""
    queues = getattr(RNS.Transport, "inbound_queues", None)
    lock = getattr(queues, "_cond", None)
    lanes = getattr(queues, "_queues", None)
    if lock is None or not isinstance(lanes, list) or len(lanes) != _TRAFFIC_CLASSES:
        return None
    return lock, lanes


def _move_ahead(queues: _Queues, destination_hash: bytes) -> bool:
    """Move the queued path request for the destination to the front of RNS's data queue;
    False when none is queued, or the one queued came in on an interface that is gone (dropped
    then, as RNS drops it unanswered).

    Path requests wait in their own queue, and after them those from an interface that RNS
    finds asking too often (`TC_INGRESS_LIMITED`); RNS answers both alike for a destination of
    its own. It queues one request per destination while it is in flight and batches the others,
    and both queues are short (128 and 8 packets by default): the search is a short one.
    """
    lock, lanes = queues
    transport = RNS.Transport
    with lock:
        for traffic_class in (transport.TC_PATH_REQUEST, transport.TC_INGRESS_LIMITED):
            lane = lanes[traffic_class]
            for place, packet in enumerate(lane):
                if _asks_for(packet, destination_hash):
                    del lane[place]
                    interface = packet.receiving_interface
                    if interface is not None and not interface.online:
                        return False
                    lanes[transport.TC_DATA].appendleft(packet)
                    return True
    return False


def _resolve(destination_hash: bytes, arrived: float) -> None:
    """Forget the request for the destination noted at `arrived` (none other), as RNS does
    once it has answered one: the next is noted and queued afresh."""
    with RNS.Transport.inflight_path_requests_lock:
        if RNS.Transport.inflight_path_requests.get(destination_hash) == arrived:
            del RNS.Transport.inflight_path_requests[destination_hash]


def _asks_for(packet: RNS.Packet, destination_hash: bytes) -> bool:
    # A path request names the destination in its first bytes, then its tag.
    return bool(
        packet.destination_hash == RNS.Transport.pr_destination_hash
        and packet.data[: len(destination_hash)] == destination_hash
    )


_path_answers = _PathAnswers()
receiving = _path_answers.receiving
