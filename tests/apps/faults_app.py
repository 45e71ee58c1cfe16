"""A server process for the fault tests: the route app's routes with its short head wait, a
slowly sent response and a report of what the process holds.

Usage: python faults_app.py CONFIG_DIR IDENTITY_FILE PORT

    GET /trickle   TRICKLE_SIZE bytes (rnsnet.payload) sent a piece at a time over ~10 s
    GET /pause     "paused" after PAUSE seconds
    GET /state     JSON: request workers and links alive besides its own

Prints "Destination hash: <hex>" on stderr once its destination is announced.
"""

import asyncio
import json
import threading
import time

from app_main import serve, start_rns
from routes_app import HEAD_TIMEOUT, add_routes, big_response

from vostel._http import RequestIO, Response
from vostel.server import HttpServer

TRICKLE_SIZE = 256 * 1024
TRICKLE_PIECES = 64
TRICKLE_PAUSE = 0.15
PAUSE = 10.0


class TrickleBody:
    """A body of known size that comes a piece at a time."""

    def __init__(self, data: bytes) -> None:
        self._data = data
        self._sent = 0

    def __len__(self) -> int:
        return len(self._data)

    def read(self, _size: int = -1, /) -> bytes:
        if self._sent:
            time.sleep(TRICKLE_PAUSE)
        piece = self._data[self._sent : self._sent + len(self._data) // TRICKLE_PIECES]
        self._sent += len(piece)
        return piece


def trickle_data() -> bytes:
    # rnsnet.payload(TRICKLE_SIZE) without importing the test harness.
    import random

    return random.Random(f"0:{TRICKLE_SIZE}").randbytes(TRICKLE_SIZE)


def state(server: HttpServer) -> dict[str, int]:
    this = threading.current_thread()
    workers = [
        thread
        for thread in threading.enumerate()
        if thread is not this and thread.name.endswith("(handle_request)")
    ]
    links = server._destination.links if server._destination is not None else []
    # The request asking holds one link itself.
    return {"workers": len(workers), "links": len(links) - 1}


async def main() -> None:
    identity_path, port = start_rns()
    server = HttpServer(port, identity_path, request_timeout=HEAD_TIMEOUT)
    add_routes(server, big_response())
    trickle = trickle_data()

    @server.route("/trickle")
    def trickled(_request: RequestIO, response: Response) -> None:
        response.body = TrickleBody(trickle)

    @server.route("/pause")
    def pause(_request: RequestIO, response: Response) -> None:
        time.sleep(PAUSE)
        response.body = b"paused"

    @server.route("/state")
    def report(_request: RequestIO, response: Response) -> None:
        response.header("content-type", "application/json")
        response.body = json.dumps(state(server)).encode()

    await serve(server)


if __name__ == "__main__":
    asyncio.run(main())
