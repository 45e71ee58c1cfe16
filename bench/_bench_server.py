"""The server side of the RNS benchmarks, run as a process of its own by bench/_rnsbench.py.

Two destinations on one RNS instance, so every way of moving the bytes meets the same process:

- a vostel `HttpServer` ("HTTP", port): GET /bytes/{size} answers payload(size), POST /upload
  answers "<length> <sha256>" of the request body, GET /small answers "Hello world!"; POST
  /slow-upload answers as /upload but reads SLOW_PIECE bytes every SLOW_PAUSE seconds until a
  POST /release, and the rest at full speed; POST /held-upload reads nothing until a POST
  /release-held and then answers as /upload; GET /spool answers how many bytes all links
  together hold unread (`--spool-total-mib` sets the bound on that); GET /slow-body/{pieces}
  answers `pieces` pieces of SLOW_PIECE bytes, one every SLOW_BODY_PAUSE seconds; GET
  /paced/{rate}/{size} answers payload(size) made at `rate` bytes a second, PACED_PIECE bytes
  at a time; GET
  /inbound-queue answers, as JSON, the heights of RNS's inbound data queue sampled every
  QUEUE_SAMPLE seconds since the last such request (an empty list where RNS keeps no such
  queue);
- "vostelbench.raw", plain RNS: request handlers for the same three paths (the request data
  being the size for /bytes and the body for /upload; large answers go as a Resource, which
  RNS compresses by default; /bytes-plain answers as /bytes without compression), and on
  stream 0 of each link a stock RNS reader that takes one request up to its end-of-stream mark
  ("get <size>\\n", "put <size>\\n<body>" or an HTTP request head) and answers with a stock
  RNS writer.

`--send-timeout` sets vostel's send time-out (`vostel._link_sending.SEND_TIMEOUT`),
`--request-timeout` the HTTP server's `request_timeout`. Prints "Raw destination: <hex>" and
then "Destination hash: <hex>" on stderr; the HTTP server logs each link's "Connected: " and
"Closed: " on stdout.
"""

from __future__ import annotations

import argparse
import asyncio
import hashlib
import json
import os
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import RNS  # noqa: E402
from rnsnet import payload  # noqa: E402

import vostel._link_receiving  # noqa: E402
import vostel._link_sending  # noqa: E402
from vostel import HttpServer  # noqa: E402
from vostel._http import RequestIO, Response  # noqa: E402

SMALL_ANSWER = b"Hello world!"
READ_SIZE = 65536
SLOW_PIECE = 4096
SLOW_PAUSE = 0.05
SLOW_BODY_PAUSE = 0.2
PACED_PIECE = 16384
HOLD = 600.0
QUEUE_SAMPLE = 0.02


class Payloads:
    """Response bodies by size, made once."""

    def __init__(self, sizes: list[int]) -> None:
        self._made = {size: payload(size) for size in sizes}
        self._lock = threading.Lock()

    def get(self, size: int) -> bytes:
        with self._lock:
            if size not in self._made:
                self._made[size] = payload(size)
            return self._made[size]


class QueueSamples:
    """Heights of this process's inbound data queue (packets received, not yet processed),
    sampled on a thread of their own."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._heights: list[int] = []
        threading.Thread(target=self._sample, name="queue samples", daemon=True).start()

    def _sample(self) -> None:
        queues = getattr(RNS.Transport, "inbound_queues", None)
        if queues is None:
            return
        while True:
            height = queues.qsize(RNS.Transport.TC_DATA)
            with self._lock:
                self._heights.append(height)
            time.sleep(QUEUE_SAMPLE)

    def take(self) -> list[int]:
        with self._lock:
            heights, self._heights = self._heights, []
        return heights


def serve_http(server: HttpServer, payloads: Payloads) -> None:
    @server.route("/bytes/{size:int}")
    def send_bytes(_request: RequestIO, response: Response, size: int) -> None:
        response.body = payloads.get(size)

    @server.route("/upload", "POST")
    def upload(request: RequestIO, response: Response) -> None:
        digest = hashlib.sha256()
        size = 0
        while data := request.read(READ_SIZE):
            digest.update(data)
            size += len(data)
        response.body = f"{size} {digest.hexdigest()}".encode()

    @server.route("/small")
    def small(_request: RequestIO, response: Response) -> None:
        response.body = SMALL_ANSWER

    released = threading.Event()

    @server.route("/slow-upload", "POST")
    def slow_upload(request: RequestIO, response: Response) -> None:
        digest = hashlib.sha256()
        size = 0
        while data := request.read(READ_SIZE if released.is_set() else SLOW_PIECE):
            digest.update(data)
            size += len(data)
            if not released.is_set():
                time.sleep(SLOW_PAUSE)
        response.body = f"{size} {digest.hexdigest()}".encode()

    samples = QueueSamples()

    @server.route("/inbound-queue")
    def inbound_queue(_request: RequestIO, response: Response) -> None:
        response.body = json.dumps(samples.take()).encode()

    @server.route("/release", "POST")
    def release(_request: RequestIO, response: Response) -> None:
        released.set()
        response.body = b"released"

    held_released = threading.Event()

    @server.route("/held-upload", "POST")
    def held_upload(request: RequestIO, response: Response) -> None:
        held_released.wait(HOLD)
        upload(request, response)

    @server.route("/release-held", "POST")
    def release_held(_request: RequestIO, response: Response) -> None:
        held_released.set()
        response.body = b"released"

    @server.route("/spool")
    def spool(_request: RequestIO, response: Response) -> None:
        response.body = str(vostel._link_receiving._spooled.total).encode()

    @server.route("/slow-body/{pieces:int}")
    def slow_body(_request: RequestIO, response: Response, pieces: int) -> None:
        response.body = SlowBody(pieces)

    @server.route("/paced/{rate:int}/{size:int}")
    def paced(_request: RequestIO, response: Response, rate: int, size: int) -> None:
        response.body = PacedBody(payloads.get(size), rate)


class SlowBody:
    """A body of unknown length whose producer makes a piece every SLOW_BODY_PAUSE seconds."""

    def __init__(self, pieces: int) -> None:
        self._left = pieces

    def read(self, _size: int = -1, /) -> bytes:
        if not self._left:
            return b""
        self._left -= 1
        time.sleep(SLOW_BODY_PAUSE)
        return b"x" * SLOW_PIECE


class PacedBody:
    """Bytes given out no faster than `rate` a second, at most PACED_PIECE at a time: a
    producer that keeps its link asking for slots for as long as it runs."""

    def __init__(self, data: bytes, rate: int) -> None:
        self._data = memoryview(data)
        self._rate = rate
        self._given = 0
        self._began = time.monotonic()

    def __len__(self) -> int:
        return len(self._data)

    def read(self, size: int = -1, /) -> bytes:
        due = self._began + self._given / self._rate
        time.sleep(max(0.0, due - time.monotonic()))
        piece = PACED_PIECE if size < 0 else min(size, PACED_PIECE)
        data = bytes(self._data[self._given : self._given + piece])
        self._given += len(data)
        return data


def stock_answer(link: RNS.Link, data: bytes) -> None:
    channel = link.get_channel()
    writer = RNS.Buffer.create_writer(0, channel)
    writer.write(data)
    writer.flush()
    deadline = time.monotonic() + 30
    while not channel.is_ready_to_send() and time.monotonic() < deadline:
        time.sleep(0.005)
    writer.close()


class RawStream:
    """One link's stream-0 request, read with RNS's own reader and answered with its writer."""

    def __init__(self, link: RNS.Link, payloads: Payloads) -> None:
        self.link = link
        self.payloads = payloads
        self.lock = threading.Lock()
        self.head = bytearray()
        self.command: list[bytes] | None = None
        self.digest = hashlib.sha256()
        self.size = 0
        self.ended = False
        self.reader = RNS.Buffer.create_reader(0, link.get_channel(), self.ready)
        # Plain resources are taken too: the sender's completion is the measure.
        link.set_resource_strategy(RNS.Link.ACCEPT_ALL)

    def ready(self, _ready: int) -> None:
        with self.lock:
            while not self.ended:
                data = self.reader.read(1048576)
                if data is None:
                    return
                if not data:
                    self.ended = True
                    threading.Thread(target=self.answer, daemon=True).start()
                    return
                self.take(data)

    def take(self, data: bytes) -> None:
        if self.command is None:
            self.head += data
            if b"\n" not in self.head:
                return
            line, _, rest = bytes(self.head).partition(b"\n")
            self.command = line.split()
            data = rest
        self.digest.update(data)
        self.size += len(data)

    def answer(self) -> None:
        command = self.command or []
        if command[:1] == [b"get"]:
            stock_answer(self.link, self.payloads.get(int(command[1])))
        elif command[:1] == [b"put"]:
            stock_answer(self.link, f"{self.size} {self.digest.hexdigest()}".encode())
        else:
            stock_answer(self.link, SMALL_ANSWER)


def serve_raw(destination: RNS.Destination, payloads: Payloads) -> None:
    def send_bytes(_path, data, _request_id, _link_id, _identity, _at):  # type: ignore[no-untyped-def]
        return payloads.get(int(data))

    def upload(_path, data, _request_id, _link_id, _identity, _at):  # type: ignore[no-untyped-def]
        return f"{len(data)} {hashlib.sha256(data).hexdigest()}".encode()

    def small(_path, _data, _request_id, _link_id, _identity, _at):  # type: ignore[no-untyped-def]
        return SMALL_ANSWER

    allow = RNS.Destination.ALLOW_ALL
    # As a user gets it, and without the compression attempt that costs random bytes time.
    destination.register_request_handler("/bytes", send_bytes, allow)
    destination.register_request_handler("/bytes-plain", send_bytes, allow, auto_compress=False)
    destination.register_request_handler("/upload", upload, allow, auto_compress=False)
    destination.register_request_handler("/small", small, allow)
    destination.set_link_established_callback(lambda link: RawStream(link, payloads))


def exit_with_parent() -> None:
    """End this process once the benchmark that started it is gone, however it went."""
    parent = os.getppid()

    def watch() -> None:
        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(1)

    threading.Thread(target=watch, name="parent watch", daemon=True).start()


async def main() -> None:
    exit_with_parent()
    parser = argparse.ArgumentParser()
    parser.add_argument("--config", required=True)
    parser.add_argument("--identity", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--preload", type=int, action="append", default=[])
    parser.add_argument("--spool-total-mib", type=int)
    parser.add_argument("--send-timeout", type=float)
    parser.add_argument("--request-timeout", type=float, default=60.0)
    args = parser.parse_args()
    if args.spool_total_mib is not None:
        vostel._link_receiving.SPOOL_TOTAL_LIMIT = args.spool_total_mib * 1048576
    if args.send_timeout is not None:
        vostel._link_sending.SEND_TIMEOUT = args.send_timeout
    payloads = Payloads(args.preload)
    RNS.Reticulum(args.config, RNS.LOG_WARNING)

    raw = RNS.Destination(
        RNS.Identity(), RNS.Destination.IN, RNS.Destination.SINGLE, "vostelbench", "raw"
    )
    serve_raw(raw, payloads)
    raw.announce()
    print(f"Raw destination: {raw.hexhash}", file=sys.stderr, flush=True)

    server = HttpServer(
        port=args.port, identity_path=args.identity, request_timeout=args.request_timeout
    )
    serve_http(server, payloads)
    await server.start()
    print(f"Destination hash: {server.destination_hash}", file=sys.stderr, flush=True)
    while server.is_running:
        await asyncio.sleep(1)


if __name__ == "__main__":
    asyncio.run(main())
