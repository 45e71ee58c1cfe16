"""A server process for the interop tests: the routes that real HTTP clients are tried on.

Usage: python interop_app.py CONFIG_DIR IDENTITY_FILE PORT

Prints "Destination hash: <hex>" on stderr once its destination is announced.
"""

import asyncio
import hashlib
import io
import random
import time
from collections.abc import Generator

from app_main import serve, start_rns

from vostel._http import RequestIO, Response
from vostel.server import HttpServer

STATIC_BODY = b"Hello from vostel, over RNS.\n"
STREAMED_BODY = b"A body of unknown length, line by line.\n" * 200
GENERATED_BODY = b"Set by a generator handler."
BIG_SIZE = 4 * 1024 * 1024
ETAG = '"interop-1"'
# The slow reader takes this much per read and rests this long after each.
SLOW_READ_SIZE = 16 * 1024
SLOW_READ_PAUSE = 0.01


def big_body() -> bytes:
    # The same bytes as rnsnet.payload(BIG_SIZE), without importing the test harness.
    return random.Random(f"0:{BIG_SIZE}").randbytes(BIG_SIZE)


def digest(request: RequestIO, read_size: int = 65536, pause: float = 0.0) -> bytes:
    hasher = hashlib.sha256()
    size = 0
    while chunk := request.read(read_size):
        hasher.update(chunk)
        size += len(chunk)
        time.sleep(pause)
    return f"{size} {hasher.hexdigest()}".encode()


def add_routes(server: HttpServer, big: bytes) -> None:
    @server.route("/static")
    def static(_request: RequestIO, response: Response) -> None:
        response.body = STATIC_BODY

    @server.route("/big")
    def big_route(_request: RequestIO, response: Response) -> None:
        response.body = big

    @server.route("/stream")
    def stream(_request: RequestIO, response: Response) -> None:
        # A readable body has no length: it goes out chunked, or ends with the stream.
        response.body = io.BytesIO(STREAMED_BODY)

    @server.route("/generator")
    def generator(_request: RequestIO, response: Response) -> Generator[None]:
        yield
        response.body = GENERATED_BODY

    @server.route("/no-content")
    def no_content(_request: RequestIO, response: Response) -> None:
        response.status = 204

    @server.route("/not-modified")
    def not_modified(_request: RequestIO, response: Response) -> None:
        response.status = 304
        response.header("etag", ETAG)

    # Only HEAD: the GET of the same path is another route.
    @server.route("/probe", "HEAD")
    def probe_head(_request: RequestIO, response: Response) -> None:
        response.header("x-route", "head")

    @server.route("/probe")
    def probe_get(_request: RequestIO, response: Response) -> None:
        response.header("x-route", "get")
        response.body = STATIC_BODY

    # Framing headers set in another case than the server's own.
    @server.route("/declared-length")
    def declared_length(_request: RequestIO, response: Response) -> None:
        response.body = STATIC_BODY
        response.header("Content-Length", "100")

    @server.route("/own-chunked")
    def own_chunked(_request: RequestIO, response: Response) -> None:
        response.header("Transfer-Encoding", "chunked")
        response.body = STATIC_BODY

    @server.route("/fail")
    def fail(_request: RequestIO, _response: Response) -> None:
        raise RuntimeError("a handler that fails")

    # A handler that would keep the connection open: the server closes it all the same.
    @server.route("/keep-alive")
    def keep_alive(_request: RequestIO, response: Response) -> None:
        response.header("Connection", "keep-alive")
        response.body = STATIC_BODY

    @server.route("/host")
    def host(request: RequestIO, response: Response) -> None:
        response.body = ", ".join(request.headers.get("host", [])).encode()

    @server.route("/echo", "POST")
    def echo(request: RequestIO, response: Response) -> None:
        response.body = b"".join(iter(lambda: request.read(65536), b""))

    @server.route("/digest", "POST")
    def digest_route(request: RequestIO, response: Response) -> None:
        response.body = digest(request)

    @server.route("/slow", "POST")
    def slow(request: RequestIO, response: Response) -> None:
        response.body = digest(request, SLOW_READ_SIZE, SLOW_READ_PAUSE)


async def main() -> None:
    identity_path, port = start_rns()
    server = HttpServer(port, identity_path)
    add_routes(server, big_body())
    await serve(server)


if __name__ == "__main__":
    asyncio.run(main())
