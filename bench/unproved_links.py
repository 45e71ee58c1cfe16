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
import time
from pathlib import Path

from _rnsbench import bench_server, get_timed, hostile_peer, machine
from rnsnet import ChildProcess

SET_UP_WAIT = 180.0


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
    with bench_server(preload=[]) as server, hostile_peer(server, args.links) as peer:
        peer.wait_for_line("up ", timeout=SET_UP_WAIT)
        peer.wait_for_line("sent ", timeout=SET_UP_WAIT)
        began = time.perf_counter()
        print(f"\n{args.links} links up, one GET sent on each, none of the answers proved")
        answered = 0
        for number in range(args.gets):
            due = began + number * args.interval
            time.sleep(max(0.0, due - time.perf_counter()))
            at = time.perf_counter() - began
            took, outcome = get_timed(server, "/small", f"getter-{number}", args.interval * 10)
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
