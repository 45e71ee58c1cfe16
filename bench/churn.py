"""New links without end beside a running download, against one server; figures only.

--peers peer processes (3; tests/hostile_peer.py in its churn mode: stock RNS that claims a
round-trip time of 100 s at each link's set-up and proves nothing) each open --rate new links
a second (25) for --attack seconds (70), each link GETting --mib MiB (1). Beside them a library
client in this process downloads from the bench server's /paced route, whose body the server
makes at --kib-per-s KiB/s (128): started --alone seconds (10) before the peers, and as long as
to last until --after seconds (15) past the attack. Every --newcomer-every seconds (5) of the
attack a brand-new client process (a new RNS instance) looks for the server and GETs /small.

Prints the download's rate alone and over the attack, its longest wait for a piece, how it
ended; each newcomer's GET /small from its launch, and how many were answered; the server's CPU
over the attack and the links it tore down, by reason.

Run from the repository:  .venv/bin/python bench/churn.py [--quick]
"""

from __future__ import annotations

import argparse
import re
import statistics
import threading
import time
from collections import Counter
from contextlib import ExitStack
from pathlib import Path

from _rnsbench import (
    MIB,
    BenchServer,
    Download,
    bench_server,
    client_process,
    hostile_peer,
    machine,
    outcome,
    process_cpu,
)
from rnsnet import ChildProcess

SET_UP_WAIT = 60.0
TEARDOWN = re.compile(r"Tearing down <\w+>: (.*?)(?=Connected: |Closed: |<|$)")
PROBE_WAIT = 120.0
END_WAIT = 120.0


class Newcomers:
    """Brand-new client processes, one every `every` seconds until `stop` is set, each GETting
    /small: for each, the seconds from its launch to its answer, or what went wrong."""

    def __init__(self, server: BenchServer, every: float) -> None:
        self._server = server
        self._every = every
        self._lock = threading.Lock()
        self.results: list[tuple[float, float | None, str]] = []  # launched at, took, outcome
        self.stop = threading.Event()
        self._probes: list[threading.Thread] = []
        self._began = time.perf_counter()
        self._launcher = threading.Thread(target=self._launch, daemon=True)
        self._launcher.start()

    def _launch(self) -> None:
        number = 0
        while not self.stop.wait(self._every):
            probe = threading.Thread(target=self._probe, args=(number,), daemon=True)
            probe.start()
            self._probes.append(probe)
            number += 1

    def _probe(self, number: int) -> None:
        launched = time.perf_counter()
        took: float | None = None
        try:
            with client_process(self._server, f"newcomer-{number}", "probe") as newcomer:
                result = outcome(newcomer, PROBE_WAIT)
            took = time.perf_counter() - launched
            said = "answered" if result["get"] is not None else str(result["error"] or "no path")
        except TimeoutError:
            said = f"no result within {PROBE_WAIT:g} s"
        with self._lock:
            self.results.append((launched - self._began, took, said))

    def wait(self) -> None:
        self.stop.set()
        self._launcher.join(self._every + 1)
        for probe in self._probes:
            probe.join(PROBE_WAIT + 30)


def last_count(peer: ChildProcess, word: str) -> int:
    lines = [line for line in peer.lines() if line.startswith(word + " ")]
    return int(lines[-1].split()[1]) if lines else 0


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--peers", type=int, default=3, help="churning peer processes (3)")
    parser.add_argument("--rate", type=float, default=25.0, help="new links a second each (25)")
    parser.add_argument("--attack", type=float, default=70.0, help="seconds of churn (70)")
    parser.add_argument("--mib", type=float, default=1.0, help="MiB each link GETs (1)")
    parser.add_argument("--claimed-rtt", type=float, default=100.0, help="the peers' (100 s)")
    parser.add_argument("--kib-per-s", type=int, default=128, help="the download's pace (128)")
    parser.add_argument("--alone", type=float, default=10.0, help="its seconds alone first (10)")
    parser.add_argument("--after", type=float, default=15.0, help="its seconds after (15)")
    parser.add_argument("--newcomer-every", type=float, default=5.0, help="seconds (5)")
    parser.add_argument("--quick", action="store_true", help="1 peer, 4 s of churn: a smoke run")
    args = parser.parse_args()
    if args.quick:
        args.peers, args.rate, args.attack, args.mib = 1, 5.0, 4.0, 0.25
        args.alone, args.after, args.newcomer_every = 2.0, 2.0, 2.0
    print(f"machine: {machine()}")
    print(
        f"command: bench/{Path(__file__).name} --peers {args.peers} --rate {args.rate:g} "
        f"--attack {args.attack:g} --mib {args.mib:g} --claimed-rtt {args.claimed_rtt:g} "
        f"--kib-per-s {args.kib_per_s} --alone {args.alone:g} --after {args.after:g} "
        f"--newcomer-every {args.newcomer_every:g}"
    )
    size = int(args.mib * MIB)
    rate = args.kib_per_s * 1024
    download_size = int(rate * (args.alone + args.attack + args.after))
    links = round(args.rate * args.attack)
    peer_options = (
        f"--per-second={args.rate}",
        f"--claimed-rtt={args.claimed_rtt}",
        f"--path=/bytes/{size}",
    )
    with bench_server(preload=[size, download_size]) as server, ExitStack() as peers:
        pid = server.process.pid
        download = Download(server, f"/paced/{rate}/{download_size}")
        time.sleep(args.alone)
        came, took, longest = download.since_mark()
        print(
            f"\na download paced at {args.kib_per_s} KiB/s, alone for {took:.0f} s: "
            f"{came / 1024 / took:.0f} KiB/s, at most {longest:.2f} s without a piece"
        )
        churning = [
            peers.enter_context(hostile_peer(server, links, *peer_options, name=f"churn-{n}"))
            for n in range(args.peers)
        ]
        for peer in churning:
            peer.wait_for_line("opened ", timeout=SET_UP_WAIT)
        download.mark()
        cpu = process_cpu(pid)
        newcomers = Newcomers(server, args.newcomer_every)
        for peer in churning:
            peer.wait_for_line(f"opened {links}", timeout=args.attack + SET_UP_WAIT)
        came, took, longest = download.since_mark()
        cores = (process_cpu(pid) - cpu) / took
        newcomers.wait()
        print(
            f"{args.peers} peers, each opening {args.rate:g} new links a second for "
            f"{took:.0f} s, each link GETting {args.mib:g} MiB and proving nothing:"
        )
        print(
            f"  the download meanwhile: {came / 1024 / took:.0f} KiB/s, at most {longest:.2f} s "
            "without a piece"
        )
        download.ended.wait(args.after + END_WAIT)
        ended = (
            "complete"
            if download.complete
            else f"not complete: {download.error or 'still running'}"
        )
        got = f"{download.received / MIB:.1f} of {download_size / MIB:.1f} MiB"
        print(f"  the download: {got}, {ended}")
        report_newcomers(newcomers.results)
        opened = sum(last_count(peer, "opened") for peer in churning)
        closed = sum(last_count(peer, "closed") for peer in churning)
        print(f"  the peers' links: {opened} opened, {closed} closed by the server by now")
        print(f"  server CPU over the attack: {cores:.2f} cores")
        reasons = Counter(
            teardown_reason(line) for line in server.process.lines() if "Tearing down" in line
        )
        for reason, count in reasons.most_common():
            print(f"  links torn down by the server: {count} for {reason}")


def report_newcomers(results: list[tuple[float, float | None, str]]) -> None:
    answered = sorted(took for _, took, said in results if took is not None and said == "answered")
    for launched, took, said in sorted(results):
        timing = f"{took:.2f} s" if took is not None else "-"
        print(f"  newcomer launched at {launched:5.1f} s: {said}, {timing} from its launch")
    median = f", median {statistics.median(answered):.2f} s" if answered else ""
    print(f"  newcomers' GET /small: {len(answered)} of {len(results)} answered{median}")


def teardown_reason(line: str) -> str:
    # "... Tearing down <hash>: a message undelivered for 60 s" -> "a message undelivered for N
    # s"; the server's own lines may follow on the same line.
    match = TEARDOWN.search(line)
    reason = match.group(1) if match else line
    return " ".join("N" if word.isdigit() else word for word in reason.split())


if __name__ == "__main__":
    main()
