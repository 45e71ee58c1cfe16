"""A peer that vanishes amid its downloads, against one server; figures only.

A peer process (tests/hostile_peer.py: stock RNS that proves at once, claiming a round-trip time
of --claimed-rtt seconds, 2: RNS would keep its silent links for 12 minutes) opens --links links
(300) to the bench server and GETs --mib MiB (16) on each; once every link receives its answer
the peer is killed (SIGKILL), so no link teardown reaches the server. Then, every second for up
to --wait seconds (90): how many of its links the server has closed (its "Closed: " log lines),
the server's threads and its CPU. Prints when the last link closed and when the threads were
back to their count before the peer, and the server's CPU while it waited.

Run from the repository:  .venv/bin/python bench/vanished_peer.py [--quick]
"""

from __future__ import annotations

import argparse
import time
from pathlib import Path

from _rnsbench import (
    MIB,
    bench_server,
    hostile_peer,
    machine,
    process_cpu,
    process_threads,
)

SET_UP_WAIT = 180.0
IDLE = 5.0


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--links", type=int, default=300, help="the peer's links (300)")
    parser.add_argument("--mib", type=float, default=16.0, help="MiB each link GETs (16)")
    parser.add_argument("--claimed-rtt", type=float, default=2.0, help="the peer's (2 s)")
    parser.add_argument("--wait", type=float, default=90.0, help="seconds after the kill (90)")
    parser.add_argument(
        "--send-timeout", type=float, default=60.0, help="the server's send time-out (60 s)"
    )
    parser.add_argument("--quick", action="store_true", help="20 links, 3 s time-out: a smoke run")
    args = parser.parse_args()
    if args.quick:
        args.links, args.mib, args.wait, args.send_timeout = 20, 1.0, 15.0, 3.0
    print(f"machine: {machine()}")
    print(
        f"command: bench/{Path(__file__).name} --links {args.links} --mib {args.mib:g} "
        f"--claimed-rtt {args.claimed_rtt:g} --wait {args.wait:g} "
        f"--send-timeout {args.send_timeout:g}"
    )
    size = int(args.mib * MIB)
    options = [f"--send-timeout={args.send_timeout}"]
    with bench_server(preload=[size], options=options) as server:
        pid = server.process.pid
        threads_before = process_threads(pid)
        cpu = process_cpu(pid)
        time.sleep(IDLE)
        idle = (process_cpu(pid) - cpu) / IDLE
        downloading = (
            "--prove-after=0",
            f"--claimed-rtt={args.claimed_rtt}",
            f"--path=/bytes/{size}",
        )
        with hostile_peer(server, args.links, *downloading) as peer:
            peer.wait_for_line(f"receiving {args.links}", timeout=SET_UP_WAIT)
            peer.process.kill()
            killed = time.perf_counter()
        closed_before = closed(server.process.lines())
        print(
            f"\n{args.links} links, each downloading {args.mib:g} MiB, their peer killed; the "
            f"server's send time-out {args.send_timeout:g} s; before: {threads_before} threads, "
            f"CPU {idle:.3f} cores"
        )
        cpu = process_cpu(pid)
        all_closed = threads_back = None
        peak = 0
        while time.perf_counter() - killed < args.wait:
            time.sleep(1.0)
            at = time.perf_counter() - killed
            shut = closed(server.process.lines()) - closed_before
            threads = process_threads(pid)
            peak = max(peak, threads)
            if all_closed is None and shut >= args.links:
                all_closed = at
            if threads_back is None and threads <= threads_before:
                threads_back = at
            if round(at) % 10 == 0:
                print(f"  {at:5.1f} s: {shut} links closed, {threads} threads")
            if threads_back is not None and all_closed is not None:
                break
        waited = time.perf_counter() - killed
        cores = (process_cpu(pid) - cpu) / waited
        left = args.links - (closed(server.process.lines()) - closed_before)
        if all_closed is not None:
            print(f"  all {args.links} links closed {all_closed:.1f} s after the kill")
        else:
            print(f"  {left} of {args.links} links still open {waited:.0f} s after the kill")
        if threads_back is not None:
            print(f"  threads back to {threads_before} or fewer {threads_back:.1f} s after it")
        else:
            print(f"  threads not back: {process_threads(pid)} (before: {threads_before})")
        print(
            f"  at most {peak} threads; server CPU meanwhile {cores:.3f} cores over {waited:.0f} s"
        )


def closed(lines: list[str]) -> int:
    return sum(line.startswith("Closed: ") for line in lines)


if __name__ == "__main__":
    main()
