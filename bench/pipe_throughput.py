"""Throughput of PipeIO between a writer and a reader thread.

Moves the same workload through a plain-Python ring with threading.Event
hand-off as a baseline and prints the ratio. Figures only, no assertions.

    .venv/bin/python bench/pipe_throughput.py [--mib N] [--baseline-mib N]
"""

import argparse
import threading
import time
from typing import Protocol

from vostel._pipe import PipeIO

CAPACITY = 65536
PIECE_SIZES = (4096, 400)


class Pipe(Protocol):
    def write(self, data: bytes | memoryview, /) -> int: ...
    def read(self, size: int = -1, /) -> bytes: ...
    def close(self) -> None: ...


class EventRing:
    """Ring buffer in plain Python: two events and a lock around the fill count."""

    def __init__(self, capacity: int = CAPACITY) -> None:
        self._buffer = bytearray(capacity)
        self._capacity = capacity
        self._read_pos = 0
        self._write_pos = 0
        self._available = 0
        self._count_lock = threading.Lock()
        self._data_available = threading.Event()
        self._write_ready = threading.Event()
        self._write_ready.set()
        self._eof = False

    def write(self, data: bytes | memoryview, /) -> int:
        view = memoryview(data)
        offset = 0
        while offset < len(view):
            while self._available >= self._capacity and not self._eof:
                self._write_ready.wait()
                self._write_ready.clear()
            if self._available >= self._capacity:
                break
            chunk = min(self._capacity - self._available, len(view) - offset)
            first = min(chunk, self._capacity - self._write_pos)
            self._buffer[self._write_pos : self._write_pos + first] = view[offset : offset + first]
            self._buffer[: chunk - first] = view[offset + first : offset + chunk]
            self._write_pos = (self._write_pos + chunk) % self._capacity
            offset += chunk
            with self._count_lock:
                self._available += chunk
            self._data_available.set()
        return len(view)

    def read(self, size: int = -1, /) -> bytes:
        result = bytearray()
        while size < 0 or len(result) < size:
            if self._available == 0:
                if self._eof or result:
                    break
                self._data_available.wait()
                self._data_available.clear()
                continue
            count = self._available if size < 0 else min(size - len(result), self._available)
            first = min(count, self._capacity - self._read_pos)
            result += self._buffer[self._read_pos : self._read_pos + first]
            result += self._buffer[: count - first]
            self._read_pos = (self._read_pos + count) % self._capacity
            with self._count_lock:
                self._available -= count
            self._write_ready.set()
        return bytes(result)

    def close(self) -> None:
        self._eof = True
        self._data_available.set()
        self._write_ready.set()


def move(pipe: Pipe, total: int, piece: int) -> float:
    """Seconds for one writer and one reader thread to move total bytes in pieces."""
    block = memoryview(bytes(range(256)) * (piece // 256 + 1))[:piece]
    received = 0

    def write_all() -> None:
        for _ in range(total // piece):
            pipe.write(block)
        pipe.write(block[: total % piece])
        pipe.close()

    def read_all() -> None:
        nonlocal received
        while data := pipe.read(piece):
            received += len(data)

    threads = [threading.Thread(target=write_all), threading.Thread(target=read_all)]
    began = time.perf_counter()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    elapsed = time.perf_counter() - began
    if received != total:
        raise RuntimeError(f"moved {received} of {total} bytes")
    return elapsed


def rate(total: int, seconds: float) -> float:
    return total / seconds / 1e6


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mib", type=int, default=256, help="MiB through PipeIO per piece size")
    parser.add_argument(
        "--baseline-mib", type=int, default=32, help="MiB through the Python baseline"
    )
    args = parser.parse_args()
    native_total = args.mib << 20
    baseline_total = min(args.baseline_mib, args.mib) << 20

    print(f"capacity {CAPACITY} bytes; MB/s with 1 MB = 10^6 bytes")
    for piece in PIECE_SIZES:
        native = rate(native_total, move(PipeIO(CAPACITY), native_total, piece))
        baseline = rate(baseline_total, move(EventRing(CAPACITY), baseline_total, piece))
        print(
            f"{piece:>5}-byte pieces: PipeIO {native:8.1f} MB/s ({args.mib} MiB), "
            f"Python baseline {baseline:8.1f} MB/s "
            f"({baseline_total >> 20} MiB), ratio {native / baseline:5.1f}x"
        )


if __name__ == "__main__":
    main()
