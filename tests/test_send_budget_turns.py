"""The process's send budget on its own, with stand-in links: who gets the slots, and what a
writer that stops waiting leaves behind."""

from __future__ import annotations

import contextlib
import os
import signal
import threading
from collections.abc import Callable, Iterator
from types import FrameType

import pytest
from waiting import wait_until

from vostel._link_sending import LinkClosedError, _SendBudget

WAIT = 10.0


class StandInGlue:
    """What the budget asks of a link's glue: whether its link has closed."""

    def __init__(self) -> None:
        self.closed = False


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
