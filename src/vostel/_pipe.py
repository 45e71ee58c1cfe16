import io
from typing import TYPE_CHECKING

from vostel._compat import override
from vostel._native import ByteRing

if TYPE_CHECKING:
    from _typeshed import ReadableBuffer, WriteableBuffer


class PipeIO(io.RawIOBase):
    """Fixed-size ring buffer. writes block when full. good for backpressure."""

    def __init__(self, capacity: int = 65536) -> None:
        # The base constructor holds no state of ours; the native ring holds it all.
        self._ring = ByteRing(capacity)

    @override
    def write(self, data: "ReadableBuffer", /, *, timeout: float | None = None) -> int:
        """Store all of data, waiting for room; with `timeout`, at most that many seconds,
        then the count stored so far."""
        return self._ring.write(data, timeout=timeout)

    # The reads wait at most `timeout` seconds (None: for ever) for their first byte or the
    # end of data, then raise TimeoutError having taken nothing.

    @override
    def read(self, size: int = -1, /, *, timeout: float | None = None) -> bytes:
        return self._ring.read(size, timeout=timeout)

    @override
    def close(self) -> None:
        # The base close is left out on purpose: `closed` stays False, so the
        # reader can still drain what is buffered. Finalization calls this
        # too, also for a pipe whose constructor failed before it had a ring.
        if hasattr(self, "_ring"):
            self._ring.close()

    @override
    def flush(self) -> None:
        self._ring.flush()

    @override
    def readinto(self, buffer: "WriteableBuffer", /, *, timeout: float | None = None) -> int:
        return self._ring.readinto(buffer, timeout=timeout)

    @override
    def readline(self, size: int | None = -1, /, *, timeout: float | None = None) -> bytes:
        return self._ring.readline(-1 if size is None else size, timeout=timeout)
