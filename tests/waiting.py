"""Waits with a bound, for tests: what a test waits for can fail it, never hang it."""

import threading
import time
from collections.abc import Callable
from typing import TypeVar

import pytest

T = TypeVar("T")


def bounded(work: Callable[[], T], timeout: float) -> T:
    """Run `work` on a thread of its own; fail the test when it has not ended in time."""
    outcome: dict[str, object] = {}

    def run() -> None:
        try:
            outcome["value"] = work()
        except BaseException as error:  # handed to the test's thread
            outcome["error"] = error

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(timeout)
    if thread.is_alive():
        pytest.fail(f"still waiting after {timeout} s")
    if "error" in outcome:
        raise outcome["error"]  # type: ignore[misc]
    return outcome["value"]  # type: ignore[return-value]


def wait_until(condition: Callable[[], object], timeout: float, poll: float = 0.01) -> bool:
    """Whether `condition` held within `timeout`, looking every `poll` seconds."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(poll)
    return True
