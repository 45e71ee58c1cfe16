"""Responses a client lets go of, and a server that sends on after its answer; figures only.

Dropped: COUNT GETs of a 1 MiB body (tests/apps/client_app.py) through one HttpClient whose read
time-out is --read-timeout seconds, each read for 1,000 bytes and then dropped without `close`.
Prints what the client process holds just after the last drop (threads, stream feeder threads,
bytes spooled, open links), how long after it every feeder thread, spooled byte and link was
gone, and when its thread count was back (RNS ends a closed link's own thread a few seconds
later).

Sending on: a server (tests/apps/misbehaving_server_app.py) that sends a KiB every 10 ms after a
whole answer. Prints how long after the answer was read the client's link closed, and the
client process's CPU over the SETTLE seconds after the answer.

Run from the repository:  .venv/bin/python bench/dropped_responses.py [--quick]
"""

from __future__ import annotations

import argparse
import asyncio
import os
import tempfile
import threading
import time
from pathlib import Path

import RNS
from _rnsbench import machine, process_cpu
from rnsnet import ServerProcess, app_argv, read_all, start_hub, start_server

from vostel import HttpClient
from vostel._link_receiving import _spooled

APPS = Path(__file__).resolve().parent.parent / "tests" / "apps"
DOWNLOAD_PORT = 8090
SENDING_ON_PORT = 8095
BODY_READ = 1000
# RNS ends a closed link's watchdog thread only once its sleep (up to 5 s) is over.
THREADS_SETTLE = 15.0


def feeder_threads() -> int:
    return sum(thread.name == "Stream feeder" for thread in threading.enumerate())


def open_links() -> int:
    return sum(link.status != RNS.Link.CLOSED for link in RNS.Transport.active_links)


def held() -> tuple[int, int, int]:
    """Feeder threads, bytes spooled, open links."""
    return feeder_threads(), _spooled.total, open_links()


def wait_for(condition: object, timeout: float) -> float | None:
    """Seconds until `condition()` held, or None when it did not within `timeout`."""
    began = time.monotonic()
    while not condition():  # type: ignore[operator]
        if time.monotonic() - began >= timeout:
            return None
        time.sleep(0.02)
    return time.monotonic() - began


def dropped(server: ServerProcess, workdir: Path, count: int, read_timeout: float) -> None:
    client = HttpClient(
        server.destination_hash, DOWNLOAD_PORT, str(workdir / "identity"), read_timeout=read_timeout
    )
    threads_before = threading.active_count()

    async def drop_them() -> None:
        for _ in range(count):
            response = await client.get("/big")
            response.read(BODY_READ)
        del response

    asyncio.run(drop_them())
    feeders, spooled, links = held()
    print(
        f"dropped {count} x 1 MiB after {BODY_READ} bytes each, read time-out {read_timeout} s: "
        f"just after the last drop {threading.active_count()} threads ({threads_before} before), "
        f"{feeders} feeder threads, {spooled / 1048576:.1f} MiB spooled, {links} links open"
    )
    freed = wait_for(lambda: held() == (0, 0, 0), 2 * read_timeout + 10)
    if freed is None:
        feeders, spooled, links = held()
        print(
            f"  not all gone {2 * read_timeout + 10:.0f} s later: {feeders} feeder threads, "
            f"{spooled / 1048576:.1f} MiB spooled, {links} links open"
        )
    else:
        print(f"  feeder threads, spooled bytes and links all gone {freed:.2f} s after it")
    settled = wait_for(lambda: threading.active_count() <= threads_before, THREADS_SETTLE)
    if settled is None:
        print(f"  threads {THREADS_SETTLE:.0f} s later: {threading.active_count()}")
    else:
        print(f"  threads back to {threading.active_count()} {settled:.1f} s later")


def sending_on(server: ServerProcess, workdir: Path, settle: float) -> None:
    client = HttpClient(server.destination_hash, SENDING_ON_PORT, str(workdir / "identity"))

    async def get() -> tuple[RNS.Link, bytes]:
        await client.connect()
        link = client._link
        assert link is not None
        return link, read_all(await client.get("/keeps-sending"))

    link, body = asyncio.run(get())
    answered, cpu = time.monotonic(), process_cpu(os.getpid())
    closed = wait_for(lambda: link.status == RNS.Link.CLOSED, settle)
    time.sleep(max(0.0, answered + settle - time.monotonic()))
    used = process_cpu(os.getpid()) - cpu
    after = "still open" if closed is None else f"closed {closed:.2f} s after the answer"
    print(
        f"server sending on after its answer ({len(body)} bytes): the client's link {after}; "
        f"client CPU over the {settle:.0f} s after the answer: {used:.2f} s"
    )
    asyncio.run(client.close())


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="tiny counts, for a smoke run")
    parser.add_argument("--count", type=int, default=20)
    parser.add_argument("--read-timeout", type=float, default=30.0)
    parser.add_argument("--settle", type=float, default=20.0)
    args = parser.parse_args()
    if args.quick:
        args.count, args.read_timeout, args.settle = 2, 0.5, 1.0
    print(machine())
    workdir = Path(tempfile.mkdtemp(prefix="vostel-bench-"))
    hub = start_hub(workdir / "hub")
    apps = (
        ("client_app.py", DOWNLOAD_PORT, "download server"),
        ("misbehaving_server_app.py", SENDING_ON_PORT, "server sending on"),
    )
    servers = []
    for script, port, name in apps:
        folder = workdir / name.replace(" ", "-")
        folder.mkdir()
        servers.append(start_server(hub, folder, app_argv(APPS / script, folder, port), name=name))
    try:
        dropped(servers[0], workdir, args.count, args.read_timeout)
        sending_on(servers[1], workdir, args.settle)
    finally:
        for server in servers:
            server.stop()


if __name__ == "__main__":
    main()
