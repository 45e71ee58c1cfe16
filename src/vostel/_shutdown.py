"""How a front end's process starts RNS, logs and ends, whatever RNS does on its way out.

RNS ends processes in ways of its own. Its SIGINT and SIGTERM handlers detach the interfaces
and leave through `os._exit(0)` after swapping standard output for /dev/null, so whatever was
still buffered there is lost. And in a program attached to a shared instance, detaching the
interfaces at exit makes the local interface's thread see its socket go and call `RNS.exit()`,
again `os._exit(0)`, racing the interpreter's own exit and its status. So a front end leaves
only through `leave`: standard output and error flushed, then `RNS.exit(status)`, which marks
RNS's exit as taken before it detaches anything, so that a later `RNS.exit()` from another
thread does nothing.

On SIGINT and SIGTERM every live link is torn down first (RNS sends its link-close on each), so
that peers learn at once instead of at a link time-out: not every RNS release closes them
itself (1.0 does not).
"""

import asyncio
import os
import signal
import sys
import threading
from collections.abc import Callable, Coroutine
from types import FrameType
from typing import Any, NoReturn

import RNS

from vostel._link import teardown_all

# The tear-down runs on a thread of its own: the signal interrupts the main thread wherever
# it is, maybe holding a lock that the tear-down needs. Past this wait the process goes on.
_TEARDOWN_WAIT = 2.0


def _log_to_stderr(line: str) -> None:
    """RNS's log destination for the front ends: standard error, so that standard output
    carries only what the program itself prints (a response piped to a file)."""
    # RNS writes its log to standard output from then on when this raises: never raise.
    try:
        sys.stderr.write(line + "\n")
        sys.stderr.flush()
    except (OSError, ValueError):
        pass


class ConfigFolderError(Exception):
    """An RNS config folder that RNS cannot make or use."""


def start_rns(config_option: str | None, *, verbose: bool) -> None:
    """Start RNS for a front end: with the config folder given, else `RNS_CONFIG_PATH`, else
    RNS's own default, and its log on standard error.

    A folder that RNS cannot make or use (a file in its place or on its way, a folder it may
    not write) ends the front end with one "Error: " line naming it, in place of the traceback
    of the OSError that RNS lets out as it makes its folders and its default config.
    """
    config = config_option if config_option is not None else os.environ.get("RNS_CONFIG_PATH")
    level = RNS.LOG_VERBOSE if verbose else RNS.LOG_WARNING
    try:
        RNS.Reticulum(config, level, logdest=_log_to_stderr)
    except OSError as error:
        folder = RNS.Reticulum.configdir
        if not _is_within(error.filename, folder):
            raise
        fail(_unusable_config_folder(folder, error))


def _is_within(filename: object, folder: str) -> bool:
    if not isinstance(filename, str):
        return False
    folder = os.path.abspath(folder)
    return os.path.commonpath([os.path.abspath(filename), folder]) == folder


def _unusable_config_folder(folder: str, error: OSError) -> ConfigFolderError:
    reason = error.strerror or str(error)
    if os.path.abspath(error.filename) != os.path.abspath(folder):
        reason = f"{error.filename}: {reason}"
    return ConfigFolderError(f"RNS config folder {folder} cannot be used: {reason}")


def fail(error: Exception) -> NoReturn:
    """End the front end with the error's "Error: " line on standard error and status 1."""
    print(f"Error: {error}", file=sys.stderr)
    raise SystemExit(1) from error


def run_front_end(
    main: Callable[[], Coroutine[Any, Any, None]], *, interrupted_status: int
) -> NoReturn:
    """Run a front end's `main` coroutine and leave with the status it ended with.

    A return gives 0 and `SystemExit` its code, as the interpreter would; a `KeyboardInterrupt`
    that leaves `main` gives `interrupted_status`, quietly; any other exception prints its
    traceback and gives 1.
    """
    try:
        asyncio.run(main())
        status = 0
    except SystemExit as end:
        status = _exit_status(end.code)
    except KeyboardInterrupt:
        status = interrupted_status
    except BaseException:
        sys.excepthook(*sys.exc_info())  # type: ignore[arg-type]
        status = 1
    leave(status)


def leave(status: int) -> NoReturn:
    """Flush standard output and error, then end the process with `status`.

    Output that cannot be delivered (a closed pipe) turns a status of 0 into 1.
    """
    if not _flush_stdout() and status == 0:
        status = 1
    try:
        sys.stderr.flush()
    except (OSError, ValueError, RuntimeError):
        pass
    if RNS.Reticulum.get_instance() is None:
        sys.exit(status)
    try:
        RNS.exit(status)
    finally:
        # Reached when another thread's exit is already under way (RNS.exit returns), or
        # when RNS's exit handler fails on an instance whose start failed half-way.
        os._exit(status)


def tear_down_links_on_signals(*, exit_status_from_signal: bool = False) -> None:
    """Install the handlers for SIGINT and SIGTERM; call after `RNS.Reticulum`, replacing its own.

    Each tears down every live link first. Then, with `exit_status_from_signal`, the process
    leaves at once with status 128 + the signal's number; otherwise the signal raises
    `KeyboardInterrupt` in the main thread, SIGTERM as SIGINT, so that the program ends its
    own way.
    """
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, _exit_on_signal if exit_status_from_signal else _interrupt_on_signal)


def _exit_on_signal(signum: int, _frame: FrameType | None) -> None:
    _tear_down_links()
    leave(128 + signum)


def _interrupt_on_signal(_signum: int, _frame: FrameType | None) -> None:
    _tear_down_links()
    raise KeyboardInterrupt


def _tear_down_links() -> None:
    teardown = threading.Thread(target=teardown_all, name="Link teardown", daemon=True)
    teardown.start()
    teardown.join(_TEARDOWN_WAIT)


def _flush_stdout() -> bool:
    """Flush standard output; False when what it holds cannot be delivered."""
    try:
        sys.stdout.flush()
    except BrokenPipeError:
        # Nobody reads it any more: point it at /dev/null, so that no later flush (the
        # interpreter's own at exit) complains about the same pipe.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        return False
    except (OSError, ValueError, RuntimeError):
        # Closed, or interrupted amid a write of its own by the signal that ends the process.
        return False
    return True


def _exit_status(code: object) -> int:
    # The interpreter's rule for SystemExit: None is 0, an integer itself, anything else is
    # printed to standard error and gives 1.
    if code is None:
        return 0
    if isinstance(code, int):
        return code
    print(code, file=sys.stderr)
    return 1
