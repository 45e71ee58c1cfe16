"""Path requests for a destination that is busy receiving, answered instead of left waiting.

RNS processes what a process receives on one thread, strictly by class: data first, then
announces, then path requests. A server that several peers upload to at full speed never sees
its data queue empty, so a path request for it waits until the uploads end, and nobody new can
find it meanwhile. RNS notes each path request in `Transport.inflight_path_requests` the moment
it arrives, before it is queued. So while data for a server's links is being handled, now and
then (`receiving`, on RNS's receive thread: a clock reading and a look-up) we look there; a
request for that destination that has waited `_WAITED` is answered on the process's alarm
thread as RNS would answer it: the destination announced as a path response, the request
resolved. A destination is answered so at most once per `_ANSWER_GAP`. Where RNS keeps no such
table, nothing is done and path requests wait as before.
"""

from __future__ import annotations

import threading
import time
import weakref

import RNS

from vostel._link_sending import _alarms

__all__ = ["receiving"]

# How often a destination that keeps receiving looks for path requests waiting for it.
_LOOK_EVERY = 0.25

# A path request this old has not been served: RNS would have done so within milliseconds had
# its data queue emptied.
_WAITED = 0.25

# The most often a destination is announced so; a request that comes sooner waits for the next.
_ANSWER_GAP = 1.0


class _PathAnswers:
    """When each destination receiving data next looks for path requests waiting for it."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._next_look: weakref.WeakKeyDictionary[RNS.Destination, float] = (
            weakref.WeakKeyDictionary()
        )

    def receiving(self, destination: RNS.Destination) -> None:
        """Data for a link to `destination` is being handled, on RNS's receive thread: look
        for a path request waiting for it now and then, and have it answered."""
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
        with self._lock:
            self._next_look[destination] = now + _ANSWER_GAP
        _alarms.at(now, lambda: _answer(destination, arrived))


def _waiting_since(destination_hash: bytes) -> float | None:
    """When a path request for the destination arrived that RNS has not served yet (its clock,
    `time.time()`); None when there is none, or this RNS does not say."""
    table = getattr(RNS.Transport, "inflight_path_requests", None)
    if not isinstance(table, dict):
        return None
    arrived = table.get(destination_hash)
    return arrived if isinstance(arrived, float) else None


def _answer(destination: RNS.Destination, arrived: float) -> None:
    # On the alarm thread: signing and sending the announce is no work for the receive thread.
    RNS.log(f"Answering a path request for {destination} that waits behind data", RNS.LOG_DEBUG)
    destination.announce(path_response=True)
    # As RNS does once it has answered: later requests are noted, and answered, afresh.
    with RNS.Transport.inflight_path_requests_lock:
        if RNS.Transport.inflight_path_requests.get(destination.hash) == arrived:
            del RNS.Transport.inflight_path_requests[destination.hash]


_path_answers = _PathAnswers()
receiving = _path_answers.receiving
