"""Latency of a small exchange on a new link: vostel GET against plain RNS; figures only.

Each repetition times from the moment a client that already has the path sends its request
to the last byte of the 12-byte answer "Hello world!", a new link included every time:
  - vostel: `HttpClient.get("/small")` read to its end;
  - stock RNS Buffer: a new link, the same request bytes written with RNS's own writer and its
    end-of-stream mark, the answer read with RNS's own reader up to its mark;
  - RNS's request API: a new link, `link.request("/small")`.
The ways take turns; prints median, lowest and highest per way and vostel's ratio.
Then a slow producer: GET /slow-body/SLOW_PIECES, whose body the server makes a piece of
1 KiB every 0.2 s; prints how long after the request its head and its first body bytes came.

Run from the repository:  .venv/bin/python bench/small.py [--reps N] [--quick]
"""

from __future__ import annotations

import argparse
import asyncio
import threading
import time
from collections.abc import Callable

import RNS
from _rnsbench import (
    LINK_TIMEOUT,
    TRANSFER_TIMEOUT,
    BenchServer,
    RequestWaiter,
    StockReceiver,
    bench_server,
    machine,
    median_spread,
    raw_destination,
)

from vostel import HttpClient
from vostel._http import URL, Request

ANSWER = b"Hello world!"
SLOW_PIECES = 5


class Bench:
    def __init__(self, server: BenchServer) -> None:
        self.server = server
        self.loop = asyncio.new_event_loop()
        self.client = HttpClient(
            server.http_hash, 80, identity_path=str(server.workdir / "client-identity")
        )
        self.destination = raw_destination(server.raw_hash)
        # The same bytes vostel's client sends for the GET.
        wire = _Collect()
        Request("GET", URL(host=server.http_hash.hex(), path="/small")).sendto(wire)
        self.request_bytes = bytes(wire.data)

    def vostel(self) -> float:
        began = time.perf_counter()
        body = self.loop.run_until_complete(self._get())
        elapsed = time.perf_counter() - began
        check(body == ANSWER, f"vostel answered {body!r}")
        return elapsed

    async def _get(self) -> bytes:
        response = await self.client.get("/small")
        body = bytearray()
        while data := response.read(4096):
            body += data
        return bytes(body)

    def stock_buffer(self) -> float:
        receivers: list[StockReceiver] = []
        up = threading.Event()

        def established(link: RNS.Link) -> None:
            receivers.append(StockReceiver(link))
            writer = RNS.Buffer.create_writer(0, link.get_channel())
            writer.write(self.request_bytes)
            writer.close()
            up.set()

        began = time.perf_counter()
        link = RNS.Link(self.destination, established)
        check(up.wait(LINK_TIMEOUT), "stock Buffer link not up")
        receivers[0].wait(LINK_TIMEOUT)
        elapsed = time.perf_counter() - began
        link.teardown()
        answer = bytes(receivers[0].data)
        check(answer == ANSWER, f"stock Buffer answered {answer!r}")
        return elapsed

    def request_api(self) -> float:
        waiter = RequestWaiter()

        def established(link: RNS.Link) -> None:
            link.request(
                "/small",
                response_callback=waiter.on_response,
                failed_callback=waiter.on_failed,
                timeout=TRANSFER_TIMEOUT,
            )

        began = time.perf_counter()
        link = RNS.Link(self.destination, established)
        answer = waiter.wait(LINK_TIMEOUT)
        elapsed = time.perf_counter() - began
        link.teardown()
        check(answer == ANSWER, f"request API answered {answer!r}")
        return elapsed

    def slow_producer(self) -> tuple[float, float]:
        """Seconds from the request to the head, and to the first body bytes."""
        return self.loop.run_until_complete(self._slow_get())

    async def _slow_get(self) -> tuple[float, float]:
        began = time.perf_counter()
        response = await self.client.get(f"/slow-body/{SLOW_PIECES}")
        check(response.status == 200, f"slow body status {response.status}")
        head = time.perf_counter() - began
        first = response.read(4096)
        first_bytes = time.perf_counter() - began
        check(bool(first), "slow body empty")
        while response.read(4096):
            pass
        return head, first_bytes

    def close(self) -> None:
        self.loop.run_until_complete(self.client.close())
        self.loop.close()


class _Collect:
    def __init__(self) -> None:
        self.data = bytearray()

    def write(self, data: bytes, /) -> int:
        self.data += data
        return len(data)


def check(condition: bool, what: str) -> None:
    if not condition:
        raise RuntimeError(what)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reps", type=int, default=50, help="repetitions per way (50)")
    parser.add_argument("--quick", action="store_true", help="three repetitions: a smoke test")
    args = parser.parse_args()
    reps = 3 if args.quick else args.reps
    print(f"machine: {machine()}")
    print(f"command: bench/small.py --reps {reps}")
    with bench_server(preload=[]) as server:
        bench = Bench(server)
        ways: dict[str, Callable[[], float]] = {
            "vostel GET": bench.vostel,
            "stock RNS Buffer, new link": bench.stock_buffer,
            "RNS request API, new link": bench.request_api,
        }
        samples: dict[str, list[float]] = {name: [] for name in ways}
        slow: list[tuple[float, float]] = []
        try:
            for way in ways.values():
                way()  # warm-up, not counted
            for _ in range(reps):
                for name, way in ways.items():
                    samples[name].append(way())
                    time.sleep(0.01)
            for _ in range(min(reps, 5)):
                slow.append(bench.slow_producer())
        finally:
            bench.close()
    print(f"\nrequest sent -> last byte of a {len(ANSWER)}-byte answer, {reps} repetitions, ms")
    print(f"  {'':28} {'median':>8} {'lowest':>8} {'highest':>8}")
    medians = {}
    for name, values in samples.items():
        median, low, high = median_spread(values)
        medians[name] = median
        print(f"  {name:28} {median * 1e3:8.2f} {low * 1e3:8.2f} {high * 1e3:8.2f}")
    ours = medians["vostel GET"]
    ratios = ", ".join(
        f"{ours / value:.2f}x {name}" for name, value in medians.items() if name != "vostel GET"
    )
    print(f"  vostel GET takes {ratios} (median against median)")
    heads, firsts = median_spread([h for h, _f in slow]), median_spread([f for _h, f in slow])
    print(
        f"\nslow producer, {SLOW_PIECES} pieces of 1 KiB one every 0.2 s, {len(slow)} GETs, ms"
        f" (median, lowest, highest)"
    )
    print(f"  request sent -> head              {' '.join(f'{v * 1e3:8.1f}' for v in heads)}")
    print(f"  request sent -> first body bytes  {' '.join(f'{v * 1e3:8.1f}' for v in firsts)}")


if __name__ == "__main__":
    main()
