import array
import gc
import threading
from collections.abc import Callable, Iterator
from typing import Any

import pytest

from vostel._pipe import PipeIO

WAIT = 5.0  # bound on every wait for a thread that must finish
BLOCK = 0.05  # how long a thread that should be waiting is given to finish wrongly


class Worker(threading.Thread):
    """Runs one pipe call on its own thread and hands back its result."""

    def __init__(self, call: Callable[..., Any], *args: Any) -> None:
        super().__init__(daemon=True)
        self._call = call
        self._args = args
        self._result: Any = None
        self._error: BaseException | None = None
        self.start()

    def run(self) -> None:
        try:
            self._result = self._call(*self._args)
        except BaseException as error:
            self._error = error

    def blocked(self) -> bool:
        self.join(BLOCK)
        return self.is_alive()

    def result(self) -> Any:
        self.join(WAIT)
        assert not self.is_alive(), "call did not return"
        if self._error is not None:
            raise self._error
        return self._result


@pytest.fixture
def make_pipe() -> Iterator[Callable[..., PipeIO]]:
    pipes: list[PipeIO] = []

    def make(capacity: int = 65536) -> PipeIO:
        pipes.append(PipeIO(capacity))
        return pipes[-1]

    yield make
    for pipe in pipes:  # releases any thread a failed test left waiting
        pipe.close()


def pattern(size: int) -> bytes:
    return bytes((i ^ (i >> 8) ^ (i >> 13)) & 0xFF for i in range(size))


def read_exactly(pipe: PipeIO, size: int) -> bytes:
    received = bytearray()
    while len(received) < size and (piece := pipe.read(size - len(received))):
        received += piece
    return bytes(received)


def test_full_pipe_blocks_writer_until_a_read(make_pipe: Callable[..., PipeIO]) -> None:
    pipe = make_pipe(8)
    assert Worker(pipe.write, b"01234567").result() == 8
    writer = Worker(pipe.write, b"89")
    assert writer.blocked()
    assert pipe.read(3) == b"012"
    assert writer.result() == 2
    assert pipe.read() == b"3456789"


def test_write_of_twice_the_capacity(make_pipe: Callable[..., PipeIO]) -> None:
    pipe = make_pipe()
    data = pattern(2 * 65536)
    writer = Worker(pipe.write, data)
    first = Worker(pipe.read, 1000).result()
    assert writer.blocked()  # at most 65536 + 1000 bytes can be stored so far
    rest = Worker(read_exactly, pipe, len(data) - len(first)).result()
    assert writer.result() == len(data)
    assert first + rest == data


@pytest.mark.parametrize(
    ("call", "at_end"),
    [
        (lambda pipe: pipe.read(), b""),
        (lambda pipe: pipe.read(5), b""),
        (lambda pipe: pipe.readinto(bytearray(4)), 0),
        (lambda pipe: pipe.readline(), b""),
        (lambda pipe: pipe.readlines(), []),
    ],
    ids=["read", "read-5", "readinto", "readline", "readlines"],
)
def test_close_releases_waiting_reader(
    make_pipe: Callable[..., PipeIO], call: Callable[[PipeIO], Any], at_end: Any
) -> None:
    pipe = make_pipe(8)
    reader = Worker(call, pipe)
    assert reader.blocked()
    pipe.close()
    assert reader.result() == at_end


def test_close_releases_waiting_writer_and_keeps_ring_readable(
    make_pipe: Callable[..., PipeIO],
) -> None:
    pipe = make_pipe(8)
    pipe.write(b"01234")
    writer = Worker(pipe.write, b"56789abcdef")
    assert writer.blocked()
    pipe.close()
    assert writer.result() == 11
    assert pipe.read() == b"01234567"
    assert pipe.read() == b""


def test_write_after_close_stores_what_fits(make_pipe: Callable[..., PipeIO]) -> None:
    pipe = make_pipe(4)
    pipe.close()
    assert Worker(pipe.write, b"abcdef").result() == 6
    assert pipe.read() == b"abcd"
    assert pipe.read() == b""


@pytest.mark.parametrize("first_read", [1, 5, 7, 8])
def test_wrap_around_keeps_order(make_pipe: Callable[..., PipeIO], first_read: int) -> None:
    pipe = make_pipe(8)
    pipe.write(b"01234567")
    assert pipe.read(first_read) == b"01234567"[:first_read]
    pipe.write(b"ABCDEFGH"[:first_read])  # wraps, or starts at 0 when first_read is 8
    assert pipe.read() == b"01234567"[first_read:] + b"ABCDEFGH"[:first_read]


@pytest.mark.parametrize(
    ("buffered", "size", "expected", "left"),
    [
        (b"abcd", 10, b"abcd", b""),
        (b"x" * 30, 10, b"x" * 10, b"x" * 20),
        (b"abc", -1, b"abc", b""),
        (b"abc", 0, b"", b"abc"),
        (b"", 0, b"", b""),
    ],
)
def test_read_returns_what_is_buffered_without_waiting(
    make_pipe: Callable[..., PipeIO], buffered: bytes, size: int, expected: bytes, left: bytes
) -> None:
    pipe = make_pipe(64)
    pipe.write(buffered)
    assert Worker(pipe.read, size).result() == expected
    pipe.close()
    assert pipe.read() == left


def test_waiting_read_returns_first_bytes_written(make_pipe: Callable[..., PipeIO]) -> None:
    pipe = make_pipe(8)
    reader = Worker(pipe.read)
    assert reader.blocked()
    pipe.write(b"abc")
    assert reader.result() == b"abc"


def test_readline_waits_until_close_then_returns_rest(make_pipe: Callable[..., PipeIO]) -> None:
    pipe = make_pipe(8)
    pipe.write(b"ab\ncd")
    assert pipe.readline() == b"ab\n"
    reader = Worker(pipe.readline)
    assert reader.blocked()
    pipe.close()
    assert reader.result() == b"cd"
    assert pipe.readline() == b""


@pytest.mark.parametrize(
    ("size", "line"),
    [(-1, b"abcdefghij\n"), (None, b"abcdefghij\n"), (0, b""), (4, b"abcd"), (11, b"abcdefghij\n")],
)
def test_readline_across_writes_and_limit(
    make_pipe: Callable[..., PipeIO], size: int | None, line: bytes
) -> None:
    pipe = make_pipe(4)  # the line is longer than the ring
    reader = Worker(pipe.readline, size)
    writer = Worker(pipe.write, b"abcdefghij\nk")
    assert reader.result() == line
    rest = b"abcdefghij\nk"[len(line) :]
    assert Worker(read_exactly, pipe, len(rest)).result() == rest
    assert writer.result() == 12


def test_readlines_returns_only_after_close(make_pipe: Callable[..., PipeIO]) -> None:
    pipe = make_pipe(16)
    pipe.write(b"a\nbb\n")
    reader = Worker(pipe.readlines)
    assert reader.blocked()
    pipe.write(b"ccc")
    assert reader.blocked()
    pipe.close()
    assert reader.result() == [b"a\n", b"bb\n", b"ccc"]


@pytest.mark.parametrize(
    ("hint", "lines"),
    [(-1, [b"a\n", b"bb\n", b"ccc"]), (1, [b"a\n"]), (2, [b"a\n", b"bb\n"])],
)
def test_readlines_stops_once_hint_is_exceeded(
    make_pipe: Callable[..., PipeIO], hint: int, lines: list[bytes]
) -> None:
    pipe = make_pipe(16)
    pipe.write(b"a\nbb\nccc")
    pipe.close()
    assert pipe.readlines(hint) == lines


def test_iteration_and_with(make_pipe: Callable[..., PipeIO]) -> None:
    with make_pipe(16) as pipe:
        pipe.write(b"x\ny")
    assert pipe.closed is False
    assert list(pipe) == [b"x\n", b"y"]


@pytest.mark.parametrize(
    ("target", "count", "after"),
    [
        (bytearray(4), 3, b"xyz\x00"),
        (bytearray(b"....."), 3, b"xyz.."),
        (bytearray(2), 2, b"xy"),
        (memoryview(bytearray(4)), 3, b"xyz\x00"),
        (bytearray(0), 0, b""),
    ],
)
def test_readinto_short_read(
    make_pipe: Callable[..., PipeIO], target: bytearray | memoryview, count: int, after: bytes
) -> None:
    pipe = make_pipe(8)
    pipe.write(b"xyz")
    assert Worker(pipe.readinto, target).result() == count
    assert bytes(target) == after


@pytest.mark.parametrize("target", [b"abcd", memoryview(b"abcd"), "abcd"])
def test_readinto_refuses_read_only_target(
    make_pipe: Callable[..., PipeIO], target: object
) -> None:
    pipe = make_pipe(8)
    pipe.write(b"xyz")
    with pytest.raises(TypeError):
        pipe.readinto(target)  # type: ignore[arg-type]
    assert pipe.read() == b"xyz"


@pytest.mark.parametrize(
    ("data", "stored"),
    [
        (b"abc", b"abc"),
        (bytearray(b"abc"), b"abc"),
        (memoryview(b"xabcx")[1:4], b"abc"),
        (array.array("B", b"abc"), b"abc"),
        (array.array("H", [1, 2]), array.array("H", [1, 2]).tobytes()),
    ],
    ids=["bytes", "bytearray", "memoryview-slice", "array-B", "array-H"],
)
def test_write_takes_any_contiguous_buffer(
    make_pipe: Callable[..., PipeIO], data: Any, stored: bytes
) -> None:
    pipe = make_pipe(8)
    assert pipe.write(data) == len(stored)
    assert pipe.read() == stored


@pytest.mark.parametrize(
    ("data", "error"),
    [
        ("abc", TypeError),
        (42, TypeError),
        (None, TypeError),
        (memoryview(b"abcdef")[::2], BufferError),
    ],
    ids=["str", "int", "none", "strided-view"],
)
def test_write_refuses_data_without_contiguous_bytes(
    make_pipe: Callable[..., PipeIO], data: object, error: type[Exception]
) -> None:
    pipe = make_pipe(8)
    with pytest.raises(error):
        pipe.write(data)  # type: ignore[arg-type]
    pipe.write(b"!")
    assert pipe.read() == b"!"


@pytest.mark.filterwarnings("error::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.parametrize("capacity", [0, -1, "8"])
def test_bad_capacity_is_refused(capacity: object) -> None:
    with pytest.raises(ValueError if isinstance(capacity, int) else TypeError):
        PipeIO(capacity)  # type: ignore[arg-type]
    gc.collect()  # finalizes the half-made pipe inside the test


def test_close_keeps_stream_open_for_base_class(make_pipe: Callable[..., PipeIO]) -> None:
    pipe = make_pipe(8)
    pipe.write(b"hello")
    pipe.close()
    pipe.close()
    assert (pipe.closed, pipe.readable(), pipe.writable()) == (False, False, False)
    assert pipe.read() == b"hello"
    assert pipe.read(1) == b""


@pytest.mark.parametrize(("capacity", "size"), [(1, 1 << 14), (1000, 1 << 20), (4096, 1 << 20)])
def test_stream_between_threads_keeps_every_byte(
    make_pipe: Callable[..., PipeIO], capacity: int, size: int
) -> None:
    pipe = make_pipe(capacity)
    data = pattern(size)

    def write_all() -> None:
        view = memoryview(data)
        sizes = [1, 7, 333, 1001, 4097, 12289]
        offset = 0
        while offset < len(data):
            piece = view[offset : offset + sizes[offset % len(sizes)]]
            assert pipe.write(piece) == len(piece)
            offset += len(piece)
        pipe.close()

    def read_all() -> bytes:
        into = bytearray(777)
        readers: list[Callable[[], bytes]] = [
            lambda: pipe.read(13),
            lambda: pipe.read(),
            lambda: bytes(into[: pipe.readinto(into)]),
            lambda: pipe.readline(5000),
        ]
        received = bytearray()
        while piece := readers[len(received) % len(readers)]():
            received += piece
        return bytes(received)

    writer = Worker(write_all)
    assert Worker(read_all).result() == data
    writer.result()


# --- Timed reads ------------------------------------------------------------------------

SHORT = 0.2  # a time-out that must run out

TIMED_READS = [
    pytest.param(lambda pipe, timeout: pipe.read(timeout=timeout), id="read"),
    pytest.param(lambda pipe, timeout: pipe.read(3, timeout=timeout), id="read-3"),
    pytest.param(lambda pipe, timeout: pipe.readinto(bytearray(3), timeout=timeout), id="readinto"),
    pytest.param(lambda pipe, timeout: pipe.readline(timeout=timeout), id="readline"),
]


@pytest.mark.parametrize("on_main_thread", [True, False], ids=["main-thread", "other-thread"])
@pytest.mark.parametrize("call", TIMED_READS)
def test_timed_read_of_an_empty_pipe_gives_up(
    make_pipe: Callable[..., PipeIO], call: Callable[[PipeIO, float], Any], on_main_thread: bool
) -> None:
    pipe = make_pipe(8)
    with pytest.raises(TimeoutError):
        if on_main_thread:  # waits in slices between signal checks
            call(pipe, SHORT)
        else:
            Worker(call, pipe, SHORT).result()
    pipe.write(b"xy")
    pipe.close()
    assert pipe.read() == b"xy"


@pytest.mark.parametrize("call", TIMED_READS)
def test_timed_read_takes_what_comes_within_its_time(
    make_pipe: Callable[..., PipeIO], call: Callable[[PipeIO, float], Any]
) -> None:
    pipe = make_pipe(8)
    reader = Worker(call, pipe, WAIT)
    assert reader.blocked()
    pipe.write(b"xyz\n")
    assert reader.result() in (b"xyz\n", b"xyz", 3)


@pytest.mark.parametrize("call", TIMED_READS)
def test_timed_read_at_the_end_returns_at_once(
    make_pipe: Callable[..., PipeIO], call: Callable[[PipeIO, float], Any]
) -> None:
    pipe = make_pipe(8)
    pipe.close()
    assert call(pipe, 0) in (b"", 0)


def test_timed_readline_keeps_the_part_it_gathered(make_pipe: Callable[..., PipeIO]) -> None:
    pipe = make_pipe(8)
    pipe.write(b"ab")
    with pytest.raises(TimeoutError):
        Worker(lambda: pipe.readline(timeout=SHORT)).result()
    pipe.write(b"c\nd")
    assert pipe.readline(timeout=0) == b"abc\n"


@pytest.mark.parametrize("on_main_thread", [True, False], ids=["main-thread", "other-thread"])
def test_timed_write_to_a_full_pipe_gives_up_keeping_what_it_stored(
    make_pipe: Callable[..., PipeIO], on_main_thread: bool
) -> None:
    pipe = make_pipe(8)
    pipe.write(b"01")

    def write() -> int:
        return pipe.write(b"abcdefghij", timeout=SHORT)

    assert (write() if on_main_thread else Worker(write).result()) == 6
    assert pipe.read() == b"01abcdef"
    assert pipe.write(b"ghij", timeout=0) == 4


@pytest.mark.parametrize("timeout", [-1.0, float("nan")])
def test_bad_timeout_is_refused_before_anything_is_taken(
    make_pipe: Callable[..., PipeIO], timeout: float
) -> None:
    pipe = make_pipe(8)
    pipe.write(b"ab")
    with pytest.raises(ValueError, match="timeout"):
        pipe.read(timeout=timeout)
    assert pipe.read() == b"ab"
