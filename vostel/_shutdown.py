"""Links torn down before a front end's process ends on SIGINT or SIGTERM.

RNS installs handlers for both signals that detach its interfaces and end the process at
once. Not every RNS release it runs on closes the links first (1.0 does not), and a peer
would then learn of the end only when the link times out. The handlers installed here first
tear down every live link (RNS sends its link-close on each), then run whatever handler was
there before, RNS's own included.
"""

import signal
import threading
from collections.abc import Callable
from types import FrameType
from typing import Any

import RNS

from vostel._link import teardown_all

SignalHandler = Callable[[int, FrameType | None], Any] | int | None

# The tear-down runs on a thread of its own: the signal interrupts the main thread wherever
# it is, maybe holding a lock that the tear-down needs. Past this wait the process ends anyway.
_TEARDOWN_WAIT = 2.0


def tear_down_links_on_signals(*, exit_status_from_signal: bool = False) -> None:
    """Install the handlers; call after `RNS.Reticulum` has installed its own.

    With `exit_status_from_signal` the process ends with status 128 + the signal's number
    (through RNS's exit) instead of running the earlier handler.
    """
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, _handler(signal.getsignal(signum), exit_status_from_signal))


def _handler(previous: SignalHandler, exit_status_from_signal: bool) -> SignalHandler:
    def on_signal(signum: int, frame: FrameType | None) -> None:
        teardown = threading.Thread(target=teardown_all, name="Link teardown", daemon=True)
        teardown.start()
        teardown.join(_TEARDOWN_WAIT)
        if exit_status_from_signal:
            RNS.exit(128 + signum)
        elif callable(previous):
            previous(signum, frame)
        elif previous == signal.SIG_DFL:
            signal.signal(signum, signal.SIG_DFL)
            signal.raise_signal(signum)

    return on_signal
