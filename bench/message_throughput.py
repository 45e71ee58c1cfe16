"""Throughput of a request body through a RequestIO; prints figures only.

A feeding thread writes the body in small pieces, as a link would deliver it, while the
consuming thread reads it. The peak memory of the process must stay flat: the body passes
through the pipe and is never collected.

Run from the repository: .venv/bin/python bench/message_throughput.py [--mib N]
"""

import argparse
import resource
import threading
import time
from collections.abc import Iterator

from vostel._http import RequestIO

READ_SIZE = 65536


def sized_wire(size: int, piece: int) -> Iterator[bytes]:
    yield b"POST /upload HTTP/1.1\r\nHost: example.com\r\nContent-Length: %d\r\n\r\n" % size
    data = b"x" * piece
    for _ in range(size // piece):
        yield data
    if size % piece:
        yield data[: size % piece]


def chunked_wire(size: int, piece: int) -> Iterator[bytes]:
    # One chunk per write, framing included, as a chunked sender writes it.
    yield b"POST /upload HTTP/1.1\r\nHost: example.com\r\nTransfer-Encoding: chunked\r\n\r\n"
    chunk = b"%x\r\n%s\r\n" % (piece, b"x" * piece)
    for _ in range(size // piece):
        yield chunk
    if size % piece:
        yield b"%x\r\n%s\r\n" % (size % piece, b"x" * (size % piece))
    yield b"0\r\n\r\n"


def peak_rss_mib() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024  # KiB on Linux


def run(framing: str, size: int, piece: int) -> None:
    wire = sized_wire if framing == "content-length" else chunked_wire
    stream = RequestIO()

    def feed() -> None:
        for data in wire(size, piece):
            stream.write(data)
            stream.flush()

    rss_before = peak_rss_mib()
    start = time.monotonic()
    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    received = 0
    while data := stream.read(READ_SIZE):
        received += len(data)
    elapsed = time.monotonic() - start
    feeder.join()
    stream.close()
    print(
        f"{framing:15} {piece:5} B pieces  {received / elapsed / 1e6:8.2f} MB/s"
        f"  peak RSS {rss_before:7.1f} -> {peak_rss_mib():7.1f} MiB"
        + ("" if received == size else f"  (received {received} of {size} bytes)")
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mib", type=float, default=256, help="body size in MiB (256)")
    args = parser.parse_args()
    size = int(args.mib * 1048576)
    print(f"body {size} bytes, reads of {READ_SIZE} bytes")
    for framing in ("content-length", "chunked"):
        for piece in (400, 4096):
            run(framing, size, piece)


if __name__ == "__main__":
    main()
