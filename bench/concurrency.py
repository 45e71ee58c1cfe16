"""Many vostel clients at once against one server over loopback RNS; figures only.

--clients HttpClients, each on a thread of its own with its own event loop, start together
and each GETs a --kib KiB response (link set-up included), checked byte for byte. Prints the
total time, requests per second, and the server process's thread count before, at its peak
and once it has settled afterwards.

Run from the repository:  .venv/bin/python bench/concurrency.py [--quick]
"""

from __future__ import annotations

import argparse
import asyncio
import threading
import time

from _rnsbench import (
    TRANSFER_TIMEOUT,
    bench_server,
    machine,
    payload,
    process_threads,
)

from vostel import HttpClient

SAMPLE_INTERVAL = 0.005
SETTLE_TIMEOUT = 30.0


class ThreadWatch:
    """The peak thread count of a process, sampled on a thread of this one."""

    def __init__(self, pid: int) -> None:
        self._pid = pid
        self.peak = process_threads(pid)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._sample, daemon=True)
        self._thread.start()

    def _sample(self) -> None:
        while not self._stop.wait(SAMPLE_INTERVAL):
            self.peak = max(self.peak, process_threads(self._pid))

    def stop(self) -> None:
        self._stop.set()
        self._thread.join(5)


def fetch(
    client: HttpClient, path: str, expected: bytes, start: threading.Barrier, errors: list[str]
) -> None:
    async def get() -> bytes:
        response = await client.get(path)
        body = bytearray()
        while data := response.read(65536):
            body += data
        await client.close()
        return bytes(body)

    try:
        start.wait(TRANSFER_TIMEOUT)
        if asyncio.run(get()) != expected:
            errors.append("body differs")
    except Exception as error:  # reported below, with the others
        errors.append(repr(error))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--clients", type=int, default=50, help="clients at once (50)")
    parser.add_argument("--kib", type=int, default=256, help="response KiB each (256)")
    parser.add_argument("--quick", action="store_true", help="4 clients, 16 KiB: a smoke test")
    args = parser.parse_args()
    if args.quick:
        args.clients, args.kib = 4, 16
    size = args.kib * 1024
    print(f"machine: {machine()}")
    print(f"command: bench/concurrency.py --clients {args.clients} --kib {args.kib}")
    with bench_server(preload=[size]) as server:
        pid = server.process.pid
        expected = payload(size)
        clients = [
            HttpClient(server.http_hash, 80, identity_path=str(server.workdir / f"client-{n}"))
            for n in range(args.clients)
        ]
        time.sleep(0.5)  # the server at rest after its start
        before = process_threads(pid)
        watch = ThreadWatch(pid)
        start = threading.Barrier(args.clients + 1)
        errors: list[str] = []
        threads = [
            threading.Thread(target=fetch, args=(client, f"/bytes/{size}", expected, start, errors))
            for client in clients
        ]
        for thread in threads:
            thread.start()
        start.wait(TRANSFER_TIMEOUT)
        began = time.perf_counter()
        for thread in threads:
            thread.join(TRANSFER_TIMEOUT)
        elapsed = time.perf_counter() - began
        unfinished = sum(thread.is_alive() for thread in threads)
        settle_began = time.perf_counter()
        after = process_threads(pid)
        while after > before and time.perf_counter() - settle_began < SETTLE_TIMEOUT:
            time.sleep(0.05)
            after = process_threads(pid)
        settled_in = time.perf_counter() - settle_began
        watch.stop()
    done = args.clients - unfinished - len(errors)
    print(f"\n{args.clients} clients at once, {args.kib} KiB each, link set-up included")
    print(
        f"  all done in {elapsed:.2f} s: {done / elapsed:.1f} requests/s, "
        f"{done * size / elapsed / 1e6:.2f} MB/s in total"
    )
    print(f"  {done} bodies correct, {len(errors)} failed, {unfinished} unfinished")
    for error in sorted(set(errors)):
        print(f"    {errors.count(error)} x {error}")
    print(
        f"  server threads: before {before}, peak {watch.peak}, after {after} "
        f"(settled {settled_in:.2f} s after the last response)"
    )


if __name__ == "__main__":
    main()
