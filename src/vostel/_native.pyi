"""The compiled core: a bounded blocking byte ring between one writer and one reader."""

from _typeshed import ReadableBuffer, WriteableBuffer

class ByteRing:
    """Bounded blocking byte ring between one writer and one reader.

    Waits on the main thread answer signal handlers; a handler's exception ends the wait.
    The reads wait at most `timeout` seconds (None: for ever), then raise TimeoutError having
    taken nothing; a negative timeout raises ValueError.
    """

    def __init__(self, capacity: int = 65536) -> None: ...
    def write(self, data: ReadableBuffer, *, timeout: float | None = None) -> int:
        """Store all of data (any contiguous buffer); returns its length in bytes. Waits for room
        at most `timeout` seconds (None: for ever), then returns the count stored so far."""
    def read(self, size: int = -1, *, timeout: float | None = None) -> bytes:
        """Up to size bytes (all buffered when negative); empty at end of data."""
    def readinto(self, target: WriteableBuffer, *, timeout: float | None = None) -> int:
        """Read as read(len(target)) into the start of target; returns the count."""
    def readline(self, limit: int = -1, *, timeout: float | None = None) -> bytes:
        """One line, ending with its line feed when one was read."""
    def close(self) -> None:
        """Mark the end of data and release a waiting reader and writer."""
    def flush(self) -> None:
        """Wake a waiting reader when bytes or the end of data are there."""
