"""What it costs to hand a slot of the send budget on while many links wait; figures only.

A send budget of its own (stand-in links, no RNS instance), every slot taken; --waiting links
(100, 1,000 and 10,000) wait for a slot, each on a thread of its own as a writer does, each a
running link (one message of it sent and delivered). Then --handoffs times (200) a slot comes
back and goes to one of them, while a new link joins the waiting ones: prints how long each
such call holds the budget's lock (median and highest), and the median against the one with
the fewest waiting.

Run from the repository:  .venv/bin/python bench/handoff.py [--quick]
"""

from __future__ import annotations

import argparse
import statistics
import threading
import time
from collections.abc import Callable
from pathlib import Path

from _rnsbench import machine

from vostel._link_sending import LinkClosedError, _SendBudget

WAIT = 60.0


class StandInGlue:
    """What the budget asks of a link's glue: whether its link has closed."""

    closed = False


def running_links(budget: _SendBudget, count: int) -> list[StandInGlue]:
    """Links that have each had one message sent and delivered."""
    links = [StandInGlue() for _ in range(count)]
    for link in links:
        if not budget.acquire(link, wait=False):  # type: ignore[arg-type]
            raise RuntimeError("no slot free to prove a link with")
        budget.land([budget.fly(link, object())])  # type: ignore[arg-type]
    return links


def handoffs(waiting: int, count: int) -> list[float]:
    """Seconds each hand-off held the lock, with `waiting` links waiting."""
    budget = _SendBudget()
    links = running_links(budget, waiting + count)
    share = budget.link_share
    holders = [StandInGlue() for _ in range(-(-budget.limit // share))]
    for number in range(budget.limit):
        budget.acquire(holders[number // share], wait=False)  # type: ignore[arg-type]
    # Each hand-off's slot comes back from the link the one before went to.
    granted = [holders[0]]
    settled = threading.Condition()

    def wait_for_a_slot(link: StandInGlue) -> None:
        try:
            budget.acquire(link)  # type: ignore[arg-type]
        except LinkClosedError:
            return  # the measuring is over
        with settled:
            granted.append(link)
            settled.notify_all()

    def start(link: StandInGlue) -> threading.Thread:
        thread = threading.Thread(target=wait_for_a_slot, args=(link,), daemon=True)
        thread.start()
        return thread

    threads = [start(link) for link in links[:waiting]]
    held = []
    for number, link in enumerate(links[waiting:]):
        threads.append(start(link))
        settle(lambda: budget.waiting == waiting + 1)
        began = time.perf_counter()
        budget.unreserve(granted[number])  # type: ignore[arg-type]
        held.append(time.perf_counter() - began)
        with settled:
            if not settled.wait_for(lambda number=number: len(granted) > number + 1, WAIT):
                raise TimeoutError(f"no waiting link was granted the slot within {WAIT} s")
    for link in links:
        link.closed = True
        budget.closed(link)  # type: ignore[arg-type]
    for thread in threads:
        thread.join(WAIT)
    return held


def settle(condition: Callable[[], bool]) -> None:
    deadline = time.monotonic() + WAIT
    while not condition():
        if time.monotonic() > deadline:
            raise TimeoutError(f"the waiting links did not settle within {WAIT} s")
        time.sleep(0.0005)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--waiting", type=int, nargs="+", default=[100, 1000, 10000], help="(100 1000 10000)"
    )
    parser.add_argument("--handoffs", type=int, default=200, help="hand-offs measured (200)")
    parser.add_argument("--quick", action="store_true", help="10 and 100 waiting: a smoke run")
    args = parser.parse_args()
    if args.quick:
        args.waiting, args.handoffs = [10, 100], 20
    print(f"machine: {machine()}")
    print(f"command: bench/{Path(__file__).name} --waiting {' '.join(map(str, args.waiting))}")
    threading.stack_size(256 * 1024)  # ten thousand waiting threads
    first = None
    for waiting in args.waiting:
        held = handoffs(waiting, args.handoffs)
        median = statistics.median(held)
        first = first or median
        print(
            f"  {waiting:6d} links waiting: a hand-off holds the lock {median * 1e6:.1f} µs "
            f"(median), at most {max(held) * 1e6:.1f} µs; {median / first:.2f}× the first"
        )


if __name__ == "__main__":
    main()
