"""Honest clients beside a peer that proves every message late, against one server; figures only.

A peer process (tests/hostile_peer.py: stock RNS that claims a round-trip time of
--claimed-rtt seconds, 0.6, and proves each stream message --delay seconds after it came, 2.5:
just under the server's 3 s stall bound, so none of its messages ever stalls) opens --links
links (300) to the bench server and GETs --mib MiB (16) on each. Once its answers have been
under way for --settle seconds (10), a library client in this process, which already holds the
path, GETs /small on a new link --gets times (10), one after another, then 256 KiB once; then a
brand-new client process (a new RNS instance) asks for a path and GETs /small. Prints each
time: the GETs' median and highest, the 256 KiB GET's, and the newcomer's from its launch.

With --download-mib, a library client downloads that many MiB (at most 255), started --alone
seconds (5) before the peer: prints how much of it came while the peer was there, and the
longest it waited for a piece.

Run from the repository:  .venv/bin/python bench/late_proofs.py [--quick]
"""

from __future__ import annotations

import argparse
import statistics
import time
from pathlib import Path

from _rnsbench import (
    MIB,
    BenchServer,
    Download,
    bench_server,
    client_process,
    get_timed,
    hostile_peer,
    machine,
    outcome,
)
from rnsnet import ChildProcess

SET_UP_WAIT = 180.0
PROBE_WAIT = 90.0
LARGE = 256 * 1024


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--links", type=int, default=300, help="the peer's links (300)")
    parser.add_argument("--delay", type=float, default=2.5, help="seconds to each proof (2.5)")
    parser.add_argument("--claimed-rtt", type=float, default=0.6, help="the peer's (0.6 s)")
    parser.add_argument("--mib", type=float, default=16.0, help="MiB each link GETs (16)")
    parser.add_argument("--settle", type=float, default=10.0, help="seconds before (10)")
    parser.add_argument("--gets", type=int, default=10, help="GETs of /small (10)")
    parser.add_argument(
        "--download-mib", type=float, default=0.0, help="a download beside the peer (0: none)"
    )
    parser.add_argument("--alone", type=float, default=5.0, help="its seconds alone first (5)")
    parser.add_argument("--quick", action="store_true", help="20 links, 2 GETs: a smoke run")
    args = parser.parse_args()
    if args.quick:
        args.links, args.delay, args.mib, args.settle, args.gets = 20, 0.5, 1.0, 1.0, 2
    print(f"machine: {machine()}")
    print(
        f"command: bench/{Path(__file__).name} --links {args.links} --delay {args.delay:g} "
        f"--claimed-rtt {args.claimed_rtt:g} --mib {args.mib:g} --settle {args.settle:g} "
        f"--gets {args.gets}"
    )
    size = int(args.mib * MIB)
    peer_options = (
        f"--prove-after={args.delay}",
        f"--claimed-rtt={args.claimed_rtt}",
        f"--path=/bytes/{size}",
    )
    download_size = int(args.download_mib * MIB)
    preload = [size, LARGE, download_size] if download_size else [size, LARGE]
    with bench_server(preload=preload) as server:
        download = Download(server, f"/bytes/{download_size}") if download_size else None
        if download is not None:
            time.sleep(args.alone)
            print(f"\na download alone for {args.alone:g} s: {download.received / MIB:.1f} MiB")
            download.mark()
        with hostile_peer(server, args.links, *peer_options) as peer:
            measure(args, server, peer)
            if download is not None:
                came, took, longest = download.since_mark()
                print(
                    f"  the download meanwhile: {came / MIB:.1f} MiB in {took:.0f} s "
                    f"({came / took / 1e3:.0f} kB/s), at most {longest:.2f} s without a piece"
                    + (f"; {download.error}" if download.error else "")
                )


def measure(args: argparse.Namespace, server: BenchServer, peer: ChildProcess) -> None:
    """The honest GETs and the newcomer beside the peer, once its answers are under way."""
    peer.wait_for_line("up ", timeout=SET_UP_WAIT)
    peer.wait_for_line("sent ", timeout=SET_UP_WAIT)
    time.sleep(args.settle)
    print(
        f"\n{args.links} links, each GETting {args.mib:g} MiB and proving every message "
        f"{args.delay:g} s late; {args.settle:g} s after their GETs:"
    )
    times = []
    for number in range(args.gets):
        took, result = get_timed(server, "/small", f"getter-{number}")
        times.append(took)
        print(f"  GET /small {number + 1}: {result} in {took:.2f} s")
    print(f"  GET /small: median {statistics.median(times):.2f} s, highest {max(times):.2f} s")
    took, result = get_timed(server, f"/bytes/{LARGE}", "getter-large")
    print(f"  GET of {LARGE // 1024} KiB: {result} in {took:.2f} s")
    launched = time.perf_counter()
    with client_process(server, "newcomer", "probe") as newcomer:
        try:
            probe = outcome(newcomer, PROBE_WAIT)
            path, got = probe["path"], probe["get"]
            print(
                "  a newcomer process: path "
                + (f"{float(str(path)):.2f} s" if path is not None else "none")
                + ", GET /small "
                + (f"{float(str(got)):.2f} s" if got is not None else str(probe["error"]))
                + f", {time.perf_counter() - launched:.2f} s from its launch"
            )
        except TimeoutError:
            print(f"  a newcomer process: no answer within {PROBE_WAIT:g} s")
    closed = [line for line in peer.lines() if line.startswith("closed ")]
    print(f"  the peer's links closed meanwhile: {len(closed)} of {args.links}")


if __name__ == "__main__":
    main()
