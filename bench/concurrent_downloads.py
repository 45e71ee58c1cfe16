"""Many large downloads at once from one server over loopback RNS; figures only.

For each round (50, then 100 downloads by default) that many HttpClients, each on a thread of
its own with its own event loop, start together and each GETs a 4 MiB response from the bench
server process (link set-up included), checked byte for byte. Prints per round how many
completed, the total MB/s and the wall time, the fastest and the slowest download (each
transfer should advance at its share), and how often RNS's channel failed on a packet receipt
that its table had dropped, in either process.

Run from the repository:  .venv/bin/python bench/concurrent_downloads.py [--quick]
"""

from __future__ import annotations

import argparse
import asyncio
import hashlib
import threading
import time
from dataclasses import dataclass
from pathlib import Path

from _rnsbench import HTTP_PORT, MIB, TRANSFER_TIMEOUT, bench_server, machine, payload

from vostel import HttpClient

READ_SIZE = 65536
RECEIPT_FAILURE = "Unexpected receipt state"


@dataclass
class Download:
    """One download's outcome: its time, or what went wrong."""

    seconds: float | None = None
    error: str | None = None


class ThreadFailures:
    """Exceptions that end threads of this process (RNS's timer threads among them)."""

    def __init__(self) -> None:
        self.messages: list[str] = []
        threading.excepthook = self._record

    def _record(self, args: threading.ExceptHookArgs) -> None:
        self.messages.append(repr(args.exc_value))

    def count(self, text: str) -> int:
        return sum(text in message for message in self.messages)


def download(
    server_hash: bytes,
    identity: Path,
    size: int,
    expected: str,
    start: threading.Barrier,
    outcome: Download,
) -> None:
    async def get() -> tuple[int, str, bool]:
        client = HttpClient(server_hash, HTTP_PORT, identity_path=str(identity))
        try:
            response = await client.get(f"/bytes/{size}")
            digest = hashlib.sha256()
            received = 0
            while data := response.read(READ_SIZE):
                digest.update(data)
                received += len(data)
            return received, digest.hexdigest(), response.complete
        finally:
            await client.close()

    try:
        start.wait(TRANSFER_TIMEOUT)
        began = time.perf_counter()
        received, digest, complete = asyncio.run(get())
        elapsed = time.perf_counter() - began
        if received != size:
            outcome.error = f"{received} of {size} bytes received"
        elif digest != expected:
            outcome.error = "body differs"
        elif not complete:
            outcome.error = "response not complete"
        else:
            outcome.seconds = elapsed
    except Exception as error:  # reported below, with the others
        outcome.error = repr(error)


def run_round(
    server_hash: bytes, workdir: Path, downloads: int, size: int, expected: str
) -> tuple[list[Download], float, int]:
    """Start `downloads` clients together; their outcomes, the wall time and how many never
    ended within the bound."""
    outcomes = [Download() for _ in range(downloads)]
    start = threading.Barrier(downloads + 1)
    threads = [
        threading.Thread(
            target=download,
            args=(server_hash, workdir / f"client-{n}", size, expected, start, outcome),
            daemon=True,
        )
        for n, outcome in enumerate(outcomes)
    ]
    for thread in threads:
        thread.start()
    start.wait(TRANSFER_TIMEOUT)
    began = time.perf_counter()
    deadline = time.monotonic() + TRANSFER_TIMEOUT
    for thread in threads:
        thread.join(max(0.0, deadline - time.monotonic()))
    wall = time.perf_counter() - began
    return outcomes, wall, sum(thread.is_alive() for thread in threads)


def report(
    downloads: int, size: int, outcomes: list[Download], wall: float, unfinished: int
) -> None:
    times = sorted(outcome.seconds for outcome in outcomes if outcome.seconds is not None)
    errors = [outcome.error for outcome in outcomes if outcome.error is not None]
    print(f"\n{downloads} downloads at once, {size / MIB:g} MiB each, link set-up included")
    print(f"  {len(times)} completed byte for byte, {len(errors)} failed, {unfinished} unfinished")
    print(f"  wall time {wall:.2f} s, {len(times) * size / wall / 1e6:.2f} MB/s in total")
    if times:
        print(f"  fastest download {times[0]:.2f} s, slowest {times[-1]:.2f} s")
    for error in sorted(set(errors)):
        print(f"    {errors.count(error)} x {error}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--downloads",
        type=int,
        action="append",
        help="downloads at once in a round; repeat for more rounds (50 and 100)",
    )
    parser.add_argument("--mib", type=float, default=4.0, help="MiB each download (4)")
    parser.add_argument("--quick", action="store_true", help="4 downloads of 256 KiB: a smoke run")
    args = parser.parse_args()
    rounds = args.downloads or [50, 100]
    if args.quick:
        rounds, args.mib = [4], 0.25
    size = int(args.mib * MIB)
    print(f"machine: {machine()}")
    print(
        "command: bench/concurrent_downloads.py "
        + " ".join(f"--downloads {downloads}" for downloads in rounds)
        + f" --mib {args.mib:g}"
    )
    expected = hashlib.sha256(payload(size)).hexdigest()
    failures = ThreadFailures()
    with bench_server(preload=[size]) as server:
        for downloads in rounds:
            outcomes, wall, unfinished = run_round(
                server.http_hash, server.workdir, downloads, size, expected
            )
            report(downloads, size, outcomes, wall, unfinished)
        server_failures = server.process.output("stderr").count(RECEIPT_FAILURE)
    print(
        f"\nreceipt-table failures: {failures.count(RECEIPT_FAILURE)} here, "
        f"{server_failures} in the server"
    )


if __name__ == "__main__":
    main()
