"""A server busy with many large transfers: how fast they go, and how soon a newcomer finds it.

1. Bulk: GET (with --upload: POST) of --bulk-mib MiB (4) on a link that is already up, median of
   --runs (5) in MB/s.
2. Load: --procs client processes (3) each start --per-proc downloads (8) of --mib MiB (16) at
   once from the bench server process, every one on a link of its own, checked byte for byte.
   With --upload they are uploads to a handler that reads them whole and answers their length
   and SHA-256, which the client checks; unless --procs, --per-proc or --mib say otherwise, two
   loads in turn: 2 processes x 1 upload of 384 MiB, then 3 x 8 of 48 MiB.
   Prints how many completed, the total MB/s and the wall time.
3. Meanwhile, one after another until the load ends, a brand-new client process (a new RNS
   instance that never had the path) asks for a path to the server and then GETs /small on a
   new link: prints each one's path delay and GET time, from the moment its interface is up,
   and the time from its launch to the answer (Python and RNS starting up included).
4. The server's inbound data queue (packets received and not yet processed, the proofs of its
   own messages among them) sampled every 20 ms during the load: highest, median, and how often
   it was empty. While it is not empty RNS serves nothing of a lower class: path requests wait.

With --shared the server is attached to a shared instance (rnsd, forwarding, as most users run
RNS) and every client reaches it over TCP: path requests are then answered by rnsd, and the
server's own queue shows in the newcomers' link set-up and GET.

Run from the repository:  .venv/bin/python bench/busy_server.py [--quick] [--shared] [--upload]
"""

from __future__ import annotations

import argparse
import asyncio
import json
import statistics
import time
from pathlib import Path

from _rnsbench import (
    MIB,
    TRANSFER_TIMEOUT,
    BenchServer,
    bench_server,
    client_process,
    machine,
    outcome,
)
from rnsnet import digest, payload

from vostel import HttpClient

READ_SIZE = 65536
READY_WAIT = 60.0
PROBE_WAIT = 90.0
PROBE_GAP = 1.0
HTTP_PORT = 80
# The loads of --upload: client processes, uploads in each, MiB each.
UPLOAD_LOADS = ((2, 1, 384.0), (3, 8, 48.0))
# The load without --upload.
DOWNLOAD_LOAD = (3, 8, 16.0)


def get(server: BenchServer, path: str, identity: str = "bench-client") -> bytes:
    async def run() -> bytes:
        client = HttpClient(
            server.http_hash, HTTP_PORT, identity_path=str(server.workdir / identity)
        )
        try:
            response = await client.get(path)
            body = bytearray()
            while data := response.read(READ_SIZE):
                body += data
            return bytes(body)
        finally:
            await client.close()

    return asyncio.run(run())


def bulk(server: BenchServer, size: int, runs: int, upload: bool) -> None:
    expected = payload(size)
    client = HttpClient(
        server.http_hash, HTTP_PORT, identity_path=str(server.workdir / "bulk-client")
    )
    loop = asyncio.new_event_loop()
    rates = []

    async def one() -> bytes:
        if upload:
            response = await client.post("/upload", expected)
        else:
            response = await client.get(f"/bytes/{size}")
        body = bytearray()
        while data := response.read(READ_SIZE):
            body += data
        return bytes(body)

    answer = f"{size} {digest(expected)}".encode() if upload else expected
    try:
        for _ in range(runs):
            loop.run_until_complete(client.connect())
            began = time.perf_counter()
            body = loop.run_until_complete(one())
            rates.append(size / (time.perf_counter() - began) / 1e6)
            if body != answer:
                raise RuntimeError("bulk body differs")
    finally:
        loop.run_until_complete(client.close())
        loop.close()
    what = "POST" if upload else "GET"
    print(f"\nbulk: {what} of {size / MIB:g} MiB on a link already up, median of {runs}")
    print(f"  {statistics.median(rates):.2f} MB/s (runs: {', '.join(f'{r:.2f}' for r in rates)})")


def load(
    server: BenchServer, mode: str, procs: int, per_proc: int, mib: float, max_probes: int
) -> None:
    go = server.workdir / f"go-{mode}-{procs}x{per_proc}x{mib:g}"
    clients = [
        client_process(
            server,
            f"{mode}er-{procs}x{per_proc}x{mib:g}-{n}",
            mode,
            "--count",
            str(per_proc),
            "--mib",
            f"{mib:g}",
            "--go",
            str(go),
        )
        for n in range(procs)
    ]
    probes: list[dict[str, object]] = []
    try:
        for process in clients:
            process.wait_for_line("ready", timeout=READY_WAIT)
        get(server, "/inbound-queue")  # from here on
        go.touch()
        time.sleep(PROBE_GAP)
        # One newcomer at least, however soon the load ends.
        while len(probes) < max_probes and (
            not probes or any(process.process.poll() is None for process in clients)
        ):
            launched = time.perf_counter()
            name = f"probe-{go.name}-{len(probes)}"
            with client_process(server, name, "probe") as newcomer:
                try:
                    probes.append(outcome(newcomer, PROBE_WAIT))
                except TimeoutError:
                    probes.append({"path": None, "get": None, "error": "no result"})
                probes[-1]["launched"] = time.perf_counter() - launched
            time.sleep(PROBE_GAP)
        results = [outcome(process, TRANSFER_TIMEOUT) for process in clients]
    finally:
        for process in clients:
            process.stop()
    heights = json.loads(get(server, "/inbound-queue"))
    completed = sum(int(str(r["completed"])) for r in results)
    total = sum(int(str(r["bytes"])) for r in results)
    errors = [error for r in results for error in r["errors"]]  # type: ignore[attr-defined]
    unfinished = sum(int(str(r["unfinished"])) for r in results)
    slowest = max(float(str(r["wall"])) for r in results)
    print(f"\nload: {procs} client processes x {per_proc} {mode}s of {mib:g} MiB at once")
    print(
        f"  {completed} of {procs * per_proc} completed byte for byte, {len(errors)} failed, "
        f"{unfinished} unfinished"
    )
    print(f"  wall time {slowest:.1f} s, {total / slowest / 1e6:.2f} MB/s in total")
    for error in sorted(set(errors)):
        print(f"    {errors.count(error)} x {error}")
    print(f"\nnewcomers during the load: {len(probes)} brand-new client processes, one at a time")
    for number, probe in enumerate(probes):
        path = probe["path"]
        took = probe["get"]
        print(
            f"  {number + 1}: path "
            + (f"{float(str(path)):.2f} s" if path is not None else "none within 30 s")
            + ", GET /small "
            + (f"{float(str(took)):.2f} s" if took is not None else str(probe.get("error")))
            + f"; {float(str(probe['launched'])):.2f} s from the process's launch"
        )
    paths = [float(str(p["path"])) for p in probes if p["path"] is not None]
    if paths:
        print(f"  path delay: median {statistics.median(paths):.2f} s, highest {max(paths):.2f} s")
    if heights:
        empty = sum(height == 0 for height in heights) / len(heights)
        print(
            f"\nserver inbound data queue during the load ({len(heights)} samples): highest "
            f"{max(heights)}, median {statistics.median(heights):g}, empty {empty:.0%} of the time"
        )
    else:
        print("\nserver inbound data queue: not kept by this RNS")


def chosen_loads(args: argparse.Namespace) -> list[tuple[int, int, float]]:
    """The loads to run, each (processes, transfers in each, MiB each): what the command line
    gives, the rest from the defaults."""
    given = (args.procs, args.per_proc, args.mib)
    shapes = UPLOAD_LOADS if args.upload and given == (None, None, None) else (DOWNLOAD_LOAD,)
    return [
        (args.procs or procs, args.per_proc or per_proc, args.mib or mib)
        for procs, per_proc, mib in shapes
    ]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bulk-mib", type=float, default=4.0, help="bulk GET MiB (4)")
    parser.add_argument("--runs", type=int, default=5, help="bulk runs (5)")
    parser.add_argument("--procs", type=int, help="client processes (3)")
    parser.add_argument("--per-proc", type=int, help="transfers per process (8)")
    parser.add_argument("--mib", type=float, help="MiB per transfer (16)")
    parser.add_argument("--probes", type=int, default=20, help="newcomers at most (20)")
    parser.add_argument(
        "--shared",
        action="store_true",
        help="the server attached to a shared instance (rnsd, forwarding) that all reach by TCP",
    )
    parser.add_argument(
        "--upload", action="store_true", help="uploads to the server instead of downloads"
    )
    parser.add_argument("--no-bulk", action="store_true", help="the load only")
    parser.add_argument("--no-load", action="store_true", help="the bulk figure only")
    parser.add_argument("--quick", action="store_true", help="tiny sizes: a smoke run")
    args = parser.parse_args()
    if args.quick:
        args.bulk_mib, args.runs, args.procs, args.per_proc, args.mib = 0.25, 1, 2, 2, 1
        args.probes = 1
    loads = chosen_loads(args)
    print(f"machine: {machine()}")
    print(
        f"command: bench/{Path(__file__).name} "
        + " ".join(
            f"--{k.replace('_', '-')} {v}"
            for k, v in vars(args).items()
            if k not in ("quick", "no_bulk", "no_load", "shared", "upload") and v is not None
        )
        + "".join(f" --{flag}" for flag in ("shared", "upload") if getattr(args, flag))
    )
    bulk_size = int(args.bulk_mib * MIB)
    if args.shared:
        print("set-up: the server attached to a shared instance (rnsd, forwarding)")
    mode = "upload" if args.upload else "download"
    preload = [bulk_size] if args.upload else [bulk_size, *(int(mib * MIB) for *_, mib in loads)]
    with bench_server(preload=preload, shared=args.shared) as server:
        if not args.no_bulk:
            bulk(server, bulk_size, args.runs, args.upload)
        if not args.no_load:
            for procs, per_proc, mib in loads:
                load(server, mode, procs, per_proc, mib, args.probes)


if __name__ == "__main__":
    main()
