"""The process's send budget on its own, with stand-in links: who gets the slots, and what a
writer that stops waiting leaves behind."""

from __future__ import annotations

import contextlib
import functools
import itertools
import os
import signal
import threading
import time
from collections.abc import Callable, Iterator
from types import FrameType

import pytest
import RNS
from waiting import wait_until

import vostel._link_sending
from vostel._link_sending import _NEW_STALL_AFTER, _WATCH_TICK, LinkClosedError, _SendBudget

WAIT = 10.0
# A link that has sent this many messages, each delivered this long after it went out, has
# used their product in slot-seconds: more than the time it took.
MESSAGES = 4
HELD = 0.1
# How often a new link asks for a slot, and one comes back, while that link waits.
ARRIVALS = 0.01
# The send time-out, for a test that waits for it.
SHORT_TIMEOUT = 0.3


class StandInLink:
    """What the budget's watch does to a link it gives up on: tears it down."""

    def __init__(self) -> None:
        self.torn_down = threading.Event()

    def teardown(self) -> None:
        self.torn_down.set()


class StandInGlue:
    """What the budget asks of a link's glue: whether its link has closed, and the link."""

    def __init__(self) -> None:
        self.closed = False
        self.link = StandInLink()

    def _link_closed(self, _link: StandInLink) -> None:
        """Told by the watch once it has torn the link down; the test sees to the rest."""


class Interrupted(BaseException):
    """Raised in the waiting thread by a signal handler, as Ctrl-C raises KeyboardInterrupt."""


@pytest.fixture
def budget() -> _SendBudget:
    return _SendBudget()


def fill(budget: _SendBudget, taken: int = 0) -> list[StandInGlue]:
    """Take every slot of the budget left when `taken` are, each link up to its share; the
    links that hold them."""
    share = budget.link_share
    holders = [StandInGlue() for _ in range(-(-budget.limit // share))]
    for number in range(budget.limit - taken):
        assert budget.acquire(holders[number // share], wait=False)  # type: ignore[arg-type]
    return holders


@pytest.fixture
def interrupt() -> Iterator[Callable[[Callable[[], bool]], None]]:
    """Raise Interrupted in this (the main) thread once a condition holds, wherever it waits:
    a signal interrupts a wait of the main thread, and its handler runs there."""

    def raise_interrupted(_signum: int, _frame: FrameType | None) -> None:
        raise Interrupted

    previous = signal.signal(signal.SIGUSR1, raise_interrupted)
    watchers: list[threading.Thread] = []

    def when(condition: Callable[[], bool]) -> None:
        def watch() -> None:
            if wait_until(condition, WAIT):
                os.kill(os.getpid(), signal.SIGUSR1)

        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        watchers.append(watcher)

    try:
        yield when
    finally:
        for watcher in watchers:
            watcher.join(WAIT)
        signal.signal(signal.SIGUSR1, previous)


def test_interrupted_waiting_writer_leaves_the_queue_and_is_granted_nothing(
    budget: _SendBudget, interrupt: Callable[[Callable[[], bool]], None]
) -> None:
    holders = fill(budget)
    interrupt(lambda: budget.waiting == 1)
    with pytest.raises(Interrupted):
        budget.acquire(StandInGlue())  # type: ignore[arg-type]
    assert budget.waiting == 0
    # A slot comes back, and a partial message's flush on another link takes it: nobody dead
    # stands before it, nor was granted the slot.
    budget.unreserve(holders[0])  # type: ignore[arg-type]
    assert budget.acquire(StandInGlue(), wait=False)  # type: ignore[arg-type]


def test_slot_granted_to_a_link_that_has_closed_comes_back(budget: _SendBudget) -> None:
    holders = fill(budget)
    waiter = StandInGlue()
    outcome: list[BaseException | None] = []

    def wait_for_a_slot() -> None:
        try:
            budget.acquire(waiter)  # type: ignore[arg-type]
            outcome.append(None)
        except LinkClosedError as error:
            outcome.append(error)

    thread = threading.Thread(target=wait_for_a_slot, daemon=True)
    thread.start()
    assert wait_until(lambda: budget.waiting == 1, WAIT)
    # Its link closes, and before the glue has said so a slot comes back to its turn.
    waiter.closed = True
    budget.unreserve(holders[0])  # type: ignore[arg-type]
    thread.join(WAIT)
    assert not thread.is_alive()
    assert len(outcome) == 1 and isinstance(outcome[0], LinkClosedError)
    assert budget.acquire(StandInGlue(), wait=False)  # type: ignore[arg-type]


class Writer:
    """A thread that waits in the budget for a slot for its link."""

    def __init__(self, budget: _SendBudget, glue: StandInGlue) -> None:
        self.granted = threading.Event()
        self._budget = budget
        self._glue = glue
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        with contextlib.suppress(LinkClosedError):
            self._budget.acquire(self._glue)  # type: ignore[arg-type]
            self.granted.set()

    def end(self) -> None:
        """Its link closes (what it had in flight has landed): it gives up."""
        self._glue.closed = True
        self._budget.closed(self._glue)  # type: ignore[arg-type]
        self._thread.join(WAIT)
        assert not self._thread.is_alive()


@pytest.mark.parametrize("prompt_waits_as", ["writer", "flush"])
def test_slot_goes_first_to_the_link_that_has_held_slots_least(
    budget: _SendBudget, prompt_waits_as: str
) -> None:
    # One link's message is still in flight; the other's was delivered at once, and later.
    slow, prompt = StandInGlue(), StandInGlue()
    assert budget.acquire(slow, wait=False)  # type: ignore[arg-type]
    in_flight = budget.fly(slow, object())  # type: ignore[arg-type]
    assert budget.acquire(prompt, wait=False)  # type: ignore[arg-type]
    budget.land([budget.fly(prompt, object())])  # type: ignore[arg-type]
    holders = fill(budget, taken=1)
    slow_writer = Writer(budget, slow)
    assert wait_until(lambda: budget.waiting == 1, WAIT)
    if prompt_waits_as == "writer":
        prompt_writer = Writer(budget, prompt)
        got_it = prompt_writer.granted.is_set
    else:
        # A partial message's flush, which may not wait: it asks again later.
        assert not budget.acquire(prompt, wait=False)  # type: ignore[arg-type]
        got_it = lambda: budget.acquire(prompt, wait=False)  # type: ignore[arg-type]  # noqa: E731
    assert wait_until(lambda: budget.waiting == 2, WAIT)
    budget.unreserve(holders[0])  # type: ignore[arg-type]
    assert wait_until(got_it, WAIT), "the slot went to the link that keeps its slots long"
    assert not slow_writer.granted.is_set()
    budget.land([in_flight])
    slow_writer.end()


def prove(budget: _SendBudget, glue: StandInGlue, held: float = 0.0) -> None:
    """One message of the glue's link sent and delivered `held` seconds later: it is a running
    link, which has used that much of the budget."""
    assert budget.acquire(glue, wait=False)  # type: ignore[arg-type]
    flight = budget.fly(glue, object())  # type: ignore[arg-type]
    time.sleep(held)
    budget.land([flight])


@pytest.mark.parametrize("newcomers", ["new links", "running links that used nothing"])
def test_a_running_link_waits_no_longer_than_it_has_used_however_many_links_come_after_it(
    budget: _SendBudget, newcomers: str
) -> None:
    running = StandInGlue()
    prove(budget, running)
    flights = []
    for _ in range(MESSAGES):
        assert budget.acquire(running, wait=False)  # type: ignore[arg-type]
        flights.append(budget.fly(running, object()))  # type: ignore[arg-type]
    time.sleep(HELD)
    budget.land(flights)
    comers = [StandInGlue() for _ in range(budget.limit)]
    if newcomers != "new links":
        for comer in comers:
            prove(budget, comer)
    holders = fill(budget)
    writer = Writer(budget, running)
    assert wait_until(lambda: budget.waiting == 1, WAIT)
    began = time.monotonic()
    # Whenever a slot comes back, a link that came after the running one waits for it too.
    slots = itertools.chain.from_iterable(itertools.repeat(h, budget.link_share) for h in holders)
    waiting = [writer]
    for comer, holder in zip(comers, slots, strict=False):
        waiting.append(Writer(budget, comer))
        assert wait_until(lambda: budget.waiting == 2, WAIT)
        budget.unreserve(holder)  # type: ignore[arg-type]
        assert wait_until(lambda: budget.waiting == 1, WAIT)
        if writer.granted.is_set():
            break
        time.sleep(ARRIVALS)
    waited = time.monotonic() - began
    for each in waiting:
        each.end()
    assert writer.granted.is_set(), "the running link was never served"
    # It stood behind by what it had used beyond the time that passed, no more.
    assert waited < MESSAGES * HELD + 1.0


def test_a_wait_for_a_slot_is_not_held_against_the_peer(
    budget: _SendBudget, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setattr(vostel._link_sending, "SEND_TIMEOUT", SHORT_TIMEOUT)
    waiter, sender = StandInGlue(), StandInGlue()
    for glue in (waiter, sender):
        prove(budget, glue)
    assert budget.acquire(sender, wait=False)  # type: ignore[arg-type]
    holders = fill(budget, taken=1)
    # The waiter's message is offered first, and waits for a slot; the sender's goes out and
    # its peer never proves it.
    budget.offer(waiter)  # type: ignore[arg-type]
    writer = Writer(budget, waiter)
    assert wait_until(lambda: budget.waiting == 1, WAIT)
    budget.offer(sender)  # type: ignore[arg-type]
    flight = budget.fly(sender, object())  # type: ignore[arg-type]
    assert wait_until(sender.link.torn_down.is_set, WAIT), "the unproved message was kept"
    time.sleep(_WATCH_TICK)
    assert not waiter.link.torn_down.is_set()
    budget.unreserve(holders[0])  # type: ignore[arg-type]
    assert writer.granted.wait(WAIT)
    budget.land([flight])
    budget.withdraw(waiter)  # type: ignore[arg-type]


@pytest.mark.parametrize("sender", ["new link", "running link"])
def test_a_new_links_unproved_message_gives_its_slot_back_sooner_than_a_running_links(
    budget: _SendBudget, monkeypatch: pytest.MonkeyPatch, sender: str
) -> None:
    # A running link's message stalls only long after the test: what frees a slot within it
    # is a new link's own stall bound.
    monkeypatch.setattr(vostel._link_sending, "_STALL_AFTER", 10 * WAIT)
    glue, waiter = StandInGlue(), StandInGlue()
    prove(budget, waiter)
    if sender == "running link":
        prove(budget, glue)
    assert budget.acquire(glue, wait=False)  # type: ignore[arg-type]
    flight = budget.fly(glue, object())  # type: ignore[arg-type]
    fill(budget, taken=1)
    writer = Writer(budget, waiter)
    freed = writer.granted.wait(_NEW_STALL_AFTER + 4 * _WATCH_TICK)
    budget.land([flight])
    assert writer.granted.wait(WAIT)
    writer.end()
    assert freed is (sender == "new link")


def test_new_links_whose_messages_stalled_lately_are_not_torn_down_for_too_many_stalled(
    budget: _SendBudget, monkeypatch: pytest.MonkeyPatch
) -> None:
    # A budget of four slots, and a pool of four stalled messages; a running link's messages
    # stall only long after the test.
    monkeypatch.setattr(RNS.Transport, "MAX_RECEIPTS", 4 * 8)
    monkeypatch.setattr(vostel._link_sending, "_STALL_AFTER", 10 * WAIT)
    links = [StandInGlue() for _ in range(budget.limit + 1)]
    flights = []
    for glue in links:
        # A slot comes back as the messages of new links stall.
        assert wait_until(functools.partial(budget.acquire, glue, wait=False), WAIT)  # type: ignore[arg-type]
        flights.append(budget.fly(glue, object()))  # type: ignore[arg-type]
    # One more stalled message than the pool holds: a peer slow to prove its first message
    # keeps its link all the same.
    time.sleep(_NEW_STALL_AFTER + 4 * _WATCH_TICK)
    budget.land(flights)
    assert not any(glue.link.torn_down.is_set() for glue in links)
