"""The process's send budget on its own, with stand-in links: who gets the slots, and what a
writer that stops waiting leaves behind."""

from __future__ import annotations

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


def fill(budget: _SendBudget) -> list[StandInGlue]:
    """Take every slot of the budget, each link up to its share; the links that hold them."""
    holders: list[StandInGlue] = []
    while True:
        glue = StandInGlue()
        taken = 0
        while taken < budget.link_share and budget.try_acquire(glue):  # type: ignore[arg-type]
            taken += 1
        if not taken:
            return holders
        holders.append(glue)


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
    assert budget.try_acquire(StandInGlue())  # type: ignore[arg-type]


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
    assert budget.try_acquire(StandInGlue())  # type: ignore[arg-type]
