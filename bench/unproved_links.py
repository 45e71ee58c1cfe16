"""A peer that holds many links and proves nothing, against one server; figures only.

A peer process (tests/hostile_peer.py: stock RNS that claims a round-trip time of 100 s at each
link's set-up and never proves the server's stream messages) opens --links links (300) to the
bench server and sends one GET on each. Meanwhile a library client in this process GETs /small
on a new link every --interval seconds (6), --gets times (10), each with a request time-out of
--interval x 10. Prints each GET's outcome and time, how many were answered, and when the
server had closed the peer's links (waiting up to --close-wait seconds for them).

Run from the repository:  .venv/bin/python bench/unproved_links.py [--quick]
"""

from __future__ import annotations

import argparse
import asyncio
import time
from pathlib import Path

from _rnsbench import BenchServer, bench_server, joined_process, machine
from rnsnet import ChildProcess

from vostel import HttpClient

PEER_SCRIPT = Path(__file__).resolve().parent.parent / "tests" / "hostile_peer.py"
HTTP_PORT = 80
SET_UP_WAIT = 180.0
ANSWER = b"Hello world!"


def peer_process(server: BenchServer, links: int) -> ChildProcess:
    args = (server.http_hash.hex(), str(HTTP_PORT), str(links))
    return joined_process(server, "unproving-peer", PEER_SCRIPT, *args)


def get_small(server: BenchServer, number: int, timeout: float) -> tuple[float, str]:
    async def get() -> bytes:
        identity = str(server.workdir / f"getter-{number}")
        client = HttpClient(server.http_hash, HTTP_PORT, identity, request_timeout=timeout)
        try:
            response = await client.get("/small")
            return response.read()
        finally:
            await client.close()

    began = time.perf_counter()
    try:
        body = asyncio.run(get())
        outcome = "answered" if body == ANSWER else f"answered {body!r}"
    except Exception as error:  # the figure
        outcome = repr(error)
    return time.perf_counter() - began, outcome


def closed_count(peer: ChildProcess) -> int:
    closed = [line for line in peer.lines() if line.startswith("closed ")]
    return int(closed[-1].split()[1]) if closed else 0


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--links", type=int, default=300, help="the peer's links (300)")
    parser.add_argument("--gets", type=int, default=10, help="GETs meanwhile (10)")
    parser.add_argument("--interval", type=float, default=6.0, help="seconds between GETs (6)")
    parser.add_argument(
        "--close-wait",
        type=float,
        default=90.0,
        help="seconds to wait for the peer's links to close after the GETs (90: past the "
        "server's send time-out)",
    )
    parser.add_argument("--quick", action="store_true", help="20 links, 2 GETs: a smoke run")
    args = parser.parse_args()
    if args.quick:
        args.links, args.gets, args.interval, args.close_wait = 20, 2, 1.0, 0.0
    print(f"machine: {machine()}")
    print(
        f"command: bench/{Path(__file__).name} --links {args.links} --gets {args.gets} "
        f"--interval {args.interval:g}"
    )
    with bench_server(preload=[]) as server, peer_process(server, args.links) as peer:
        peer.wait_for_line("up ", timeout=SET_UP_WAIT)
        peer.wait_for_line("sent ", timeout=SET_UP_WAIT)
        began = time.perf_counter()
        print(f"\n{args.links} links up, one GET sent on each, none of the answers proved")
        answered = 0
        for number in range(args.gets):
            due = began + number * args.interval
            time.sleep(max(0.0, due - time.perf_counter()))
            at = time.perf_counter() - began
            took, outcome = get_small(server, number, args.interval * 10)
            answered += outcome == "answered"
            print(
                f"  GET {number + 1} at {at:5.1f} s: {outcome} in {took:.2f} s; "
                f"peer's links closed by then: {closed_count(peer)}"
            )
        print(f"  {answered} of {args.gets} GETs answered")
        deadline = time.monotonic() + args.close_wait
        while closed_count(peer) < args.links and time.monotonic() < deadline:
            time.sleep(0.5)
        print(
            f"  the peer's links closed: {closed_count(peer)} of {args.links}, "
            f"{time.perf_counter() - began:.1f} s after its GETs"
        )


if __name__ == "__main__":
    main()
