"""A server process for the load and multi-hop tests.

Usage: python load_app.py CONFIG_DIR IDENTITY_FILE PORT

Routes: GET /data/{name} answers a few KiB made from the path (`known_body`); PUT and POST
/digest answer "<size> <sha256>" of the request body; GET /big answers BIG_RESPONSE_SIZE bytes;
GET /stats answers, as JSON, what this process still holds of links, glue and threads.
Prints "Destination hash: <hex>" on stderr once its destination is announced.
"""

import asyncio
import gc
import hashlib
import json
import random
import threading
from collections import Counter

import RNS
from app_main import serve, start_rns

from vostel._http import RequestIO, Response
from vostel._link import LinkGlue
from vostel._link_receiving import StreamFeeder
from vostel._link_sending import ChannelWriter
from vostel.server import HttpServer

BIG_RESPONSE_SIZE = 4 * 1024 * 1024


def known_body(path: str) -> bytes:
    """2 to 6 KiB that depend only on the path, the same in every process."""
    seed = hashlib.sha256(path.encode()).digest()
    size = 2048 + seed[0] * 16
    blocks = (size + 31) // 32
    data = b"".join(hashlib.sha256(seed + n.to_bytes(4, "big")).digest() for n in range(blocks))
    return data[:size]


def big_response() -> bytes:
    # The same bytes as rnsnet.payload(BIG_RESPONSE_SIZE), without importing the test harness.
    return random.Random(f"0:{BIG_RESPONSE_SIZE}").randbytes(BIG_RESPONSE_SIZE)


def live_objects(*kinds: type) -> dict[str, int]:
    gc.collect()
    counts = Counter(type(item).__name__ for item in gc.get_objects() if isinstance(item, kinds))
    return {kind.__name__: counts[kind.__name__] for kind in kinds}


def thread_kind(thread: threading.Thread) -> str:
    # "Thread-12 (_drain)" -> "_drain": what runs, not which one.
    name = thread.name
    return name[name.index("(") + 1 : -1] if name.endswith(")") and "(" in name else name


def stats(server: HttpServer) -> dict[str, object]:
    """What is left in this process; the request asking for it holds one link of its own."""
    destination = server._destination
    return {
        "threads": threading.active_count(),
        "thread_kinds": dict(Counter(thread_kind(thread) for thread in threading.enumerate())),
        "open_links": sum(
            1 for link in RNS.Transport.active_links if link.status != RNS.Link.CLOSED
        ),
        "transport_links": len(RNS.Transport.active_links) + len(RNS.Transport.pending_links),
        "destination_links": len(destination.links) if destination is not None else 0,
        "live": live_objects(RNS.Link, LinkGlue, StreamFeeder, ChannelWriter),
    }


def add_routes(server: HttpServer, big: bytes) -> None:
    @server.route("/data/{name}")
    def data(request: RequestIO, response: Response, name: str) -> None:
        response.body = known_body(request.url.path or "")

    @server.route("/stats")
    def stats_route(_request: RequestIO, response: Response) -> None:
        response.header("content-type", "application/json")
        response.body = json.dumps(stats(server)).encode()

    def digest(request: RequestIO, response: Response) -> None:
        hasher = hashlib.sha256()
        size = 0
        while chunk := request.read(65536):
            hasher.update(chunk)
            size += len(chunk)
        response.body = f"{size} {hasher.hexdigest()}".encode()

    server.add_handler("/digest", digest, "PUT")
    server.add_handler("/digest", digest, "POST")

    @server.route("/big")
    def big_body(_request: RequestIO, response: Response) -> None:
        response.body = big


async def main() -> None:
    identity_path, port = start_rns()
    server = HttpServer(port, identity_path)
    add_routes(server, big_response())
    await serve(server)


if __name__ == "__main__":
    asyncio.run(main())
