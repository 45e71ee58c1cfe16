"""Signal handlers run while the main thread waits in a pipe.

Each case runs in a child process (this file, run as a program), so that the
signal reaches a main thread that is blocked in the pipe and nothing else.
"""

import select
import signal
import subprocess
import sys
import threading
import time
from collections.abc import Callable
from types import FrameType

import pytest

from vostel._pipe import PipeIO

WAIT = 10.0  # bound on every wait for the child or a thread
SETTLE = 0.3  # lets the child get into its wait, and more than one slice of it


def stop_with_code_3(signum: int, frame: FrameType | None) -> None:
    raise SystemExit(3)


def read_interrupted(pipe: PipeIO) -> bytes:
    try:
        pipe.read()
    except KeyboardInterrupt:
        pipe.write(b"after")
        return b"KeyboardInterrupt " + pipe.read()
    return b"not interrupted"


def timed_read_interrupted(pipe: PipeIO) -> bytes:
    try:
        pipe.read(timeout=WAIT)
    except KeyboardInterrupt:
        pipe.write(b"after")
        return b"KeyboardInterrupt " + pipe.read(timeout=0)
    except TimeoutError:
        return b"timed out"
    return b"not interrupted"


def readinto_interrupted(pipe: PipeIO) -> bytes:
    target = bytearray(4)
    try:
        pipe.readinto(target)
    except KeyboardInterrupt:
        pipe.write(b"xyz")
        return b"KeyboardInterrupt " + bytes(target[: pipe.readinto(target)])
    return b"not interrupted"


def readline_interrupted(pipe: PipeIO) -> bytes:
    pipe.write(b"ab")
    try:
        pipe.readline()
    except KeyboardInterrupt:
        pipe.write(b"c\nd")
        return b"KeyboardInterrupt " + pipe.readline()
    return b"not interrupted"


def write_interrupted(pipe: PipeIO) -> bytes:
    pipe.write(b"0123")
    try:
        pipe.write(b"abcdefghij")
    except KeyboardInterrupt:
        pipe.close()
        return b"KeyboardInterrupt " + pipe.read()
    return b"not interrupted"


def read_until_handler_stops(pipe: PipeIO) -> bytes:
    signal.signal(signal.SIGTERM, stop_with_code_3)
    return pipe.read()


def read_what_handler_writes(pipe: PipeIO) -> bytes:
    signal.signal(signal.SIGUSR1, lambda signum, frame: pipe.write(b"handled"))
    return pipe.read()


def read_on_other_thread(pipe: PipeIO) -> bytes:
    received: list[bytes] = []
    reader = threading.Thread(target=lambda: received.append(pipe.read()), daemon=True)
    reader.start()
    try:
        time.sleep(WAIT)
    except KeyboardInterrupt:
        pass
    still_waiting = reader.is_alive()
    pipe.write(b"data")
    reader.join(WAIT)
    return repr((still_waiting, received)).encode()


CASES: dict[str, Callable[[PipeIO], bytes]] = {
    case.__name__: case
    for case in (
        read_interrupted,
        timed_read_interrupted,
        readinto_interrupted,
        readline_interrupted,
        write_interrupted,
        read_until_handler_stops,
        read_what_handler_writes,
        read_on_other_thread,
    )
}


def run_case(name: str) -> None:
    pipe = PipeIO(8)
    print("waiting", flush=True)
    sys.stdout.buffer.write(CASES[name](pipe))


def signal_child(case: str, signum: int) -> tuple[int, bytes]:
    """Exit status and output after the waiting child gets signum."""
    child = subprocess.Popen(
        [sys.executable, __file__, case], stdout=subprocess.PIPE, stderr=subprocess.PIPE
    )
    assert child.stdout is not None and child.stderr is not None
    try:
        ready, _, _ = select.select([child.stdout], [], [], WAIT)
        assert ready, "child did not start"
        assert child.stdout.readline() == b"waiting\n", child.stderr.read()
        time.sleep(SETTLE)
        child.send_signal(signum)
        child.wait(WAIT)
        return child.returncode, child.stdout.read()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait(WAIT)
        child.stdout.close()
        child.stderr.close()


@pytest.mark.parametrize(
    ("case", "signum", "status", "output"),
    [
        ("read_interrupted", signal.SIGINT, 0, b"KeyboardInterrupt after"),
        ("timed_read_interrupted", signal.SIGINT, 0, b"KeyboardInterrupt after"),
        ("readinto_interrupted", signal.SIGINT, 0, b"KeyboardInterrupt xyz"),
        # The part of the line read before the signal is kept for the next read.
        ("readline_interrupted", signal.SIGINT, 0, b"KeyboardInterrupt abc\n"),
        # What the write stored before the signal stays stored.
        ("write_interrupted", signal.SIGINT, 0, b"KeyboardInterrupt 0123abcd"),
        ("read_until_handler_stops", signal.SIGTERM, 3, b""),
        ("read_what_handler_writes", signal.SIGUSR1, 0, b"handled"),
        ("read_on_other_thread", signal.SIGINT, 0, b"(True, [b'data'])"),
    ],
)
def test_signal_reaches_main_thread_waiting_in_pipe(
    case: str, signum: int, status: int, output: bytes
) -> None:
    assert signal_child(case, signum) == (status, output)


@pytest.mark.parametrize(
    ("feed", "call", "result", "rest"),
    [
        ([b"ab", b"c\nd"], lambda pipe: pipe.readline(), b"abc\n", b"d"),
        ([b"xy"], lambda pipe: pipe.read(5), b"xy", b""),
    ],
    ids=["readline", "read"],
)
def test_main_thread_wait_spans_signal_checks(
    feed: list[bytes], call: Callable[[PipeIO], bytes], result: bytes, rest: bytes
) -> None:
    pipe = PipeIO(8)
    # Closing ends the wait even if a wake-up were lost, so the test cannot hang.
    safety = threading.Timer(WAIT, pipe.close)
    safety.start()

    def write_slowly() -> None:
        for piece in feed:
            time.sleep(SETTLE)
            pipe.write(piece)

    writer = threading.Thread(target=write_slowly, daemon=True)
    writer.start()
    try:
        assert call(pipe) == result
        writer.join(WAIT)
        assert not writer.is_alive()
        assert not pipe.read(0)
        pipe.close()
        assert pipe.read() == rest
    finally:
        safety.cancel()
        pipe.close()


def test_main_thread_write_waits_for_room_across_signal_checks() -> None:
    pipe = PipeIO(4)
    pipe.write(b"0123")
    taken: list[bytes] = []

    def read_slowly() -> None:
        time.sleep(SETTLE)
        taken.append(pipe.read(3))

    safety = threading.Timer(WAIT, pipe.close)
    safety.start()
    reader = threading.Thread(target=read_slowly, daemon=True)
    reader.start()
    try:
        assert pipe.write(b"456") == 3
        reader.join(WAIT)
        assert taken == [b"012"]
        pipe.close()
        assert pipe.read() == b"3456"
    finally:
        safety.cancel()
        pipe.close()


if __name__ == "__main__":
    run_case(sys.argv[1])
