"""Where a server receiving heavily sends its path answers: to the interface that asked alone.

The bench server has a third interface (a TCP server on a port of its own) on which a bare
connection from this process only listens. --uploaders client processes (2) each upload --mib
MiB (1024) to the server's POST /upload at full speed on its client interface, which keeps its
queue of received data from emptying. Once they are under way (--settle seconds, 3), a
newcomer there (a bare connection from this process as well) asks for a path to the server
every --ask-every seconds (0.5) for --seconds (10), each time with a new tag, as clients that
keep looking for it do. Prints how many path responses reached the newcomer (and the first how
soon) and how many reached the interface that never asked; then the server's inbound data
queue over that time (sampled every 20 ms). The uploads are stopped after that.

Run from the repository:  .venv/bin/python bench/path_answers.py [--quick]
"""

from __future__ import annotations

import argparse
import json
import statistics
import time
from pathlib import Path

from _rnsbench import bench_server, client_process, machine
from busy_server import get
from interface_peer import InterfacePeer
from rnsnet import free_port, listen_interface

READY_WAIT = 60.0
POLL = 0.005


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--uploaders", type=int, default=2, help="uploading processes (2)")
    parser.add_argument("--mib", type=float, default=1024.0, help="MiB each uploads (1024)")
    parser.add_argument("--settle", type=float, default=3.0, help="seconds before asking (3)")
    parser.add_argument("--seconds", type=float, default=10.0, help="seconds of asking (10)")
    parser.add_argument("--ask-every", type=float, default=0.5, help="seconds between asks")
    parser.add_argument("--quick", action="store_true", help="short and small: a smoke run")
    args = parser.parse_args()
    if args.quick:
        args.mib, args.settle, args.seconds = 64.0, 1.0, 2.0
    print(f"machine: {machine()}")
    print(
        f"command: bench/{Path(__file__).name} --uploaders {args.uploaders} --mib {args.mib:g} "
        f"--settle {args.settle:g} --seconds {args.seconds:g} --ask-every {args.ask_every:g}"
    )
    quiet_port = free_port()
    quiet_interface = [listen_interface(quiet_port)]
    with bench_server(preload=[], more_interfaces=quiet_interface) as server:
        destination = server.http_hash
        go = server.workdir / "go"
        uploaders = [
            client_process(
                server,
                f"uploader-{n}",
                "upload",
                "--count",
                "1",
                "--mib",
                f"{args.mib:g}",
                "--go",
                str(go),
            )
            for n in range(args.uploaders)
        ]
        try:
            with InterfacePeer(quiet_port) as quiet:
                for uploader in uploaders:
                    uploader.wait_for_line("ready", timeout=READY_WAIT)
                get(server, "/inbound-queue")  # sampled from here on
                go.touch()
                time.sleep(args.settle)
                with InterfacePeer(server.process.client_port) as newcomer:
                    asks, first = ask_for(newcomer, destination, args.seconds, args.ask_every)
                    answered = newcomer.path_responses(destination)
                never_asked = quiet.path_responses(destination)
            heights = json.loads(get(server, "/inbound-queue"))
            finished = [u.name for u in uploaders if any(ended(line) for line in u.lines())]
        finally:
            for uploader in uploaders:
                uploader.stop()
    print(f"\n{args.uploaders} uploads of {args.mib:g} MiB at once; over {args.seconds:g} s:")
    print(
        f"  the newcomer asked {asks} times on the busy interface: {answered} path responses "
        "came back there, the first "
        + ("never" if first is None else f"{first:.2f} s after its first request")
    )
    print(f"  path responses on the interface that never asked: {never_asked}")
    if heights:
        print(
            f"  server inbound data queue ({len(heights)} samples): median "
            f"{statistics.median(heights):g}, lowest {min(heights)}"
        )
    if finished:
        print(f"  (uploads ended before the end: {', '.join(finished)})")


def ended(line: str) -> bool:
    return line.startswith("result ")


def ask_for(
    newcomer: InterfacePeer, destination: bytes, seconds: float, every: float
) -> tuple[int, float | None]:
    """Ask for a path every `every` seconds for `seconds`: how many times it asked, and the
    seconds from its first request to the first path response (None if none came)."""
    began = time.monotonic()
    asks = 0
    first = None
    while (elapsed := time.monotonic() - began) < seconds:
        if elapsed >= asks * every:
            newcomer.ask_path(destination)
            asks += 1
        if first is None and newcomer.path_responses(destination):
            first = elapsed
        time.sleep(POLL)
    return asks, first


if __name__ == "__main__":
    main()
