"""Bulk bodies over a loopback RNS link: vostel against what RNS alone offers; figures only.

Response bodies (server -> client) of --mib and --big-mib MiB and a request body (client ->
server) of --up-mib MiB, each moved in the same run through
  - vostel: GET /bytes/<size>, or POST /upload, read to the end and checked byte for byte;
  - a stock RNS.Buffer writer and reader on stream 0 of a plain link;
  - RNS's request API (a large response or request goes as a Resource, which RNS compresses by
    default), and the same without compression: for responses the handler's auto_compress=False,
    for request bodies a plain Resource (the request API cannot switch compression off there).
Each transfer starts on a link that is already up. Prints MB/s (10^6 bytes), the CPU-seconds
per MiB of the client and of the server process, and vostel's ratio to each baseline.

Run from the repository:  .venv/bin/python bench/bulk.py [--quick]
"""

from __future__ import annotations

import argparse
import asyncio
import hashlib
import statistics
import threading
from collections.abc import Callable
from pathlib import Path

import RNS
from _rnsbench import (
    MIB,
    TRANSFER_TIMEOUT,
    BenchServer,
    Measure,
    Meter,
    StockReceiver,
    bench_server,
    machine,
    open_link,
    payload,
    request,
    stock_send,
)

from vostel import HttpClient

READ_SIZE = 65536


class Bench:
    def __init__(self, server: BenchServer) -> None:
        self.server = server
        self.meter = Meter(server.process.pid)
        self.loop = asyncio.new_event_loop()
        self.client = HttpClient(
            server.http_hash, 80, identity_path=str(server.workdir / "client-identity")
        )

    # Response bodies: the server sends.

    def vostel_get(self, size: int, expected: bytes, results: list[Measure]) -> None:
        self.loop.run_until_complete(self.client.connect())
        with self.meter.measure(size, results):
            received = self.loop.run_until_complete(self._get(f"/bytes/{size}"))
        check(received == expected, "vostel response body differs")

    async def _get(self, path: str) -> bytes:
        response = await self.client.get(path)
        check(response.status == 200, f"status {response.status}")
        body = bytearray()
        while data := response.read(READ_SIZE):
            body += data
        return bytes(body)

    def stock_get(self, size: int, expected: bytes, results: list[Measure]) -> None:
        link = open_link(self.server.raw_hash)
        receiver = StockReceiver(link)
        with self.meter.measure(size, results):
            stock_send(link, b"get %d\n" % size)
            receiver.wait()
        link.teardown()
        check(bytes(receiver.data) == expected, "stock Buffer body differs")

    def request_get(self, size: int, expected: bytes, results: list[Measure]) -> None:
        self._request_get("/bytes", size, expected, results)

    def plain_request_get(self, size: int, expected: bytes, results: list[Measure]) -> None:
        self._request_get("/bytes-plain", size, expected, results)

    def _request_get(self, path: str, size: int, expected: bytes, results: list[Measure]) -> None:
        link = open_link(self.server.raw_hash)
        with self.meter.measure(size, results):
            received = request(link, path, size)
        link.teardown()
        check(received == expected, "request API body differs")

    # Request bodies: the client sends; each answer is "<length> <sha256>" of what arrived.

    def vostel_post(self, data: bytes, answer: bytes, results: list[Measure]) -> None:
        self.loop.run_until_complete(self.client.connect())
        with self.meter.measure(len(data), results):
            received = self.loop.run_until_complete(self._post(data))
        check(received == answer, f"vostel upload answered {received!r}")

    async def _post(self, data: bytes) -> bytes:
        response = await self.client.post("/upload", data)
        check(response.status == 200, f"status {response.status}")
        return response.read(READ_SIZE)

    def stock_put(self, data: bytes, answer: bytes, results: list[Measure]) -> None:
        link = open_link(self.server.raw_hash)
        receiver = StockReceiver(link)
        message = b"put %d\n" % len(data) + data
        with self.meter.measure(len(data), results):
            stock_send(link, message)
            receiver.wait()
        link.teardown()
        check(bytes(receiver.data) == answer, f"stock Buffer upload answered {receiver.data!r}")

    def request_put(self, data: bytes, answer: bytes, results: list[Measure]) -> None:
        link = open_link(self.server.raw_hash)
        with self.meter.measure(len(data), results):
            received = request(link, "/upload", data)
        link.teardown()
        check(received == answer, f"request API upload answered {received!r}")

    def resource_put(self, data: bytes, _answer: bytes, results: list[Measure]) -> None:
        link = open_link(self.server.raw_hash)
        concluded = threading.Event()
        with self.meter.measure(len(data), results):
            resource = RNS.Resource(
                data, link, auto_compress=False, callback=lambda _r: concluded.set()
            )
            check(concluded.wait(TRANSFER_TIMEOUT), "resource not concluded")
        link.teardown()
        check(resource.status == RNS.Resource.COMPLETE, f"resource status {resource.status}")

    def close(self) -> None:
        self.loop.run_until_complete(self.client.close())
        self.loop.close()


def check(condition: bool, what: str) -> None:
    if not condition:
        raise RuntimeError(what)


Run = Callable[[bytes, bytes, list[Measure]], None]


def compare(
    title: str, size: int, runs: int, ways: dict[str, Run], data: bytes, answer: bytes
) -> None:
    results: dict[str, list[Measure]] = {name: [] for name in ways}
    # Interleaved, so a slow spell of the machine touches every way alike.
    for _ in range(runs):
        for name, way in ways.items():
            way(data, answer, results[name])
    print(f"\n{title}, {size / MIB:g} MiB, median of {runs}")
    print(f"  {'':34} {'MB/s':>8} {'client CPU-s/MiB':>17} {'server CPU-s/MiB':>17}")
    rates = {}
    for name, measures in results.items():
        rates[name] = statistics.median(m.rate for m in measures)
        client = statistics.median(m.cpu_per_mib(m.client_cpu) for m in measures)
        server = statistics.median(m.cpu_per_mib(m.server_cpu) for m in measures)
        print(f"  {name:34} {rates[name]:8.2f} {client:17.3f} {server:17.3f}")
    ours = rates["vostel"]
    ratios = ", ".join(
        f"{ours / rate:.2f}x {name}" for name, rate in rates.items() if name != "vostel"
    )
    print(f"  vostel is {ratios}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mib", type=float, default=4, help="response body MiB (4)")
    parser.add_argument(
        "--big-mib", type=float, default=64, help="large response MiB (64; 0: none)"
    )
    parser.add_argument("--up-mib", type=float, default=4, help="request body MiB (4)")
    parser.add_argument("--runs", type=int, default=5, help="runs of the smaller sizes (5)")
    parser.add_argument("--quick", action="store_true", help="tiny sizes, one run: a smoke test")
    args = parser.parse_args()
    if args.quick:
        args.mib, args.big_mib, args.up_mib, args.runs = 0.25, 0, 0.25, 1
    down = [int(args.mib * MIB)]
    if args.big_mib:
        down.append(int(args.big_mib * MIB))
    up = int(args.up_mib * MIB)
    print(f"machine: {machine()}")
    print(
        f"command: bench/{Path(__file__).name} "
        + " ".join(f"--{k.replace('_', '-')} {v}" for k, v in vars(args).items() if k != "quick")
    )
    with bench_server(preload=down) as server:
        bench = Bench(server)
        try:
            for size in down:
                expected = payload(size)

                def get(way: Callable[[int, bytes, list[Measure]], None]) -> Run:
                    return lambda data, _answer, results: way(len(data), data, results)

                compare(
                    "response body (server -> client)",
                    size,
                    args.runs if size == down[0] else 1,
                    {
                        "vostel": get(bench.vostel_get),
                        "stock RNS Buffer": get(bench.stock_get),
                        "RNS request API (Resource)": get(bench.request_get),
                        "RNS request API, no compression": get(bench.plain_request_get),
                    },
                    expected,
                    b"",
                )
            data = payload(up, seed=2)
            answer = f"{up} {hashlib.sha256(data).hexdigest()}".encode()
            compare(
                "request body (client -> server)",
                up,
                args.runs,
                {
                    "vostel": bench.vostel_post,
                    "stock RNS Buffer": bench.stock_put,
                    "RNS request API (Resource)": bench.request_put,
                    "RNS Resource, no compression": bench.resource_put,
                },
                data,
                answer,
            )
        finally:
            bench.close()


if __name__ == "__main__":
    main()
