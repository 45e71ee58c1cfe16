"""A server process for the tests of what a link costs over its life: a short bound on how
long answered links live on, a low bound on what all links together may hold unread, and slow
producers.

Usage: python lifetime_app.py CONFIG_DIR IDENTITY_FILE PORT

    GET  /small                 "ok"; POST as well, reading nothing of the body
    GET  /bytes/{size}          rnsnet.payload(size)
    GET  /slow-body/{pieces}    `pieces` lines of PIECE bytes, one every PIECE_PAUSE seconds
    POST /digest                "<size> <sha256>" of the request body
    POST /first-byte            JSON: the body's size, and how long after the handler was
                                called its first byte came
    POST /hold/{name}           reads nothing until POST /release/{name} (or HOLD seconds),
                                then answers as /digest
    POST /release/{name}        lets /hold/{name} go on
    GET  /state                 JSON: threads, links besides its own, bytes held unread

Prints "Destination hash: <hex>" on stderr once its destination is announced.
"""

import asyncio
import hashlib
import json
import random
import threading
import time
from collections import defaultdict

from app_main import serve, start_rns

import vostel._link_receiving
from vostel._http import RequestIO, Response
from vostel.server import HttpServer

IDLE = 1.5  # the server's request_timeout: also how long an answered link lives on
SPOOL_TOTAL = 6 * 1024 * 1024
PIECE = 1024
PIECE_PAUSE = 0.2
HOLD = 60.0
READ_SIZE = 65536


def piece(number: int) -> bytes:
    """One line of the slow body: its number, padded to PIECE bytes."""
    line = f"piece {number:03d} "
    return (line + "." * (PIECE - len(line) - 1) + "\n").encode()


class SlowBody:
    """A body of unknown length that a producer makes one piece at a time."""

    def __init__(self, pieces: int) -> None:
        self._next = 0
        self._pieces = pieces

    def read(self, _size: int = -1, /) -> bytes:
        if self._next >= self._pieces:
            return b""
        if self._next:
            time.sleep(PIECE_PAUSE)
        self._next += 1
        return piece(self._next - 1)


def digest_of(request: RequestIO) -> bytes:
    hasher = hashlib.sha256()
    size = 0
    while data := request.read(READ_SIZE):
        hasher.update(data)
        size += len(data)
    return f"{size} {hasher.hexdigest()}".encode()


def add_routes(server: HttpServer) -> None:
    releases: defaultdict[str, threading.Event] = defaultdict(threading.Event)

    @server.route("/small")
    def small(_request: RequestIO, response: Response) -> None:
        response.body = b"ok"

    server.add_handler("/small", small, "POST")  # answered without reading the body

    @server.route("/bytes/{size:int}")
    def some_bytes(_request: RequestIO, response: Response, size: int) -> None:
        # rnsnet.payload(size) without importing the test harness.
        response.body = random.Random(f"0:{size}").randbytes(size)

    @server.route("/slow-body/{pieces:int}")
    def slow_body(_request: RequestIO, response: Response, pieces: int) -> None:
        response.body = SlowBody(pieces)

    @server.route("/digest", "POST")
    def digest(request: RequestIO, response: Response) -> None:
        response.body = digest_of(request)

    @server.route("/first-byte", "POST")
    def first_byte(request: RequestIO, response: Response) -> None:
        called = time.monotonic()
        first = request.read(READ_SIZE)
        after = time.monotonic() - called
        size = len(first)
        while data := request.read(READ_SIZE):
            size += len(data)
        response.body = json.dumps({"size": size, "first_byte_after": after}).encode()

    @server.route("/hold/{name}", "POST")
    def hold(request: RequestIO, response: Response, name: str) -> None:
        releases[name].wait(HOLD)
        response.body = digest_of(request)

    @server.route("/release/{name}", "POST")
    def release(_request: RequestIO, response: Response, name: str) -> None:
        releases[name].set()
        response.body = b"released"

    @server.route("/state")
    def state(_request: RequestIO, response: Response) -> None:
        destination = server._destination
        links = len(destination.links) if destination is not None else 0
        report = {
            "threads": threading.active_count(),
            "links": links - 1,  # the request asking holds one itself
            "spooled": vostel._link_receiving._spooled.total,
        }
        response.body = json.dumps(report).encode()


async def main() -> None:
    vostel._link_receiving.SPOOL_TOTAL_LIMIT = SPOOL_TOTAL
    identity_path, port = start_rns()
    server = HttpServer(port, identity_path, request_timeout=IDLE)
    add_routes(server)
    await serve(server)


if __name__ == "__main__":
    asyncio.run(main())
