"""A server process for the client's end-to-end tests: routes of every kind, no default handler.

Usage: python client_app.py CONFIG_DIR IDENTITY_FILE PORT

Prints "Destination hash: <hex>" on stderr once its destination is announced.
"""

import asyncio
import hashlib
import random
import threading

from app_main import serve, start_rns

from vostel._http import RequestIO, Response
from vostel.server import HttpServer

BIG_RESPONSE_SIZE = 1024 * 1024
STALL_SECONDS = 20.0


def big_response() -> bytes:
    # The same bytes as rnsnet.payload(BIG_RESPONSE_SIZE), without importing the test harness.
    return random.Random(f"0:{BIG_RESPONSE_SIZE}").randbytes(BIG_RESPONSE_SIZE)


def read_body(request: RequestIO) -> bytes:
    body = bytearray()
    while chunk := request.read(65536):
        body += chunk
    return bytes(body)


class StalledBody:
    """A response body that sends nothing for a long while: the head goes out alone."""

    def __init__(self) -> None:
        self._released = threading.Event()

    def read(self, _size: int = -1, /) -> bytes:
        self._released.wait(STALL_SECONDS)
        return b""


def add_routes(server: HttpServer, big: bytes) -> None:
    @server.route("/hello")
    def hello(_request: RequestIO, response: Response) -> None:
        response.body = b"Hello world!"

    @server.route("/items/{id:int}")
    def item(_request: RequestIO, response: Response, id: int) -> None:
        response.body = f"item {id}".encode()

    @server.route("/items/{id:int}", "DELETE")
    def delete_item(request: RequestIO, response: Response, id: int) -> None:
        response.body = f"deleted {id} ({len(read_body(request))} body bytes)".encode()

    @server.route("/echo", "POST")
    def echo(request: RequestIO, response: Response) -> None:
        response.header("x-method", request.method)
        response.body = read_body(request)

    @server.route("/stream-back", "POST")
    def stream_back(request: RequestIO, response: Response) -> None:
        response.body = request  # the answer's head goes out before the request's body is in

    @server.route("/upload", "PUT")
    def upload(request: RequestIO, response: Response) -> None:
        hasher = hashlib.sha256()
        size = 0
        while chunk := request.read(65536):
            hasher.update(chunk)
            size += len(chunk)
        response.status = 201
        response.body = f"{size} {hasher.hexdigest()}".encode()

    @server.route("/headers")
    def headers(request: RequestIO, response: Response) -> None:
        response.header("x-seen", ",".join(request.headers.get("x-test", [])))
        response.header("x-host", ",".join(request.headers.get("host", [])))
        response.header("set-cookie", "a=1")
        response.header("set-cookie", "b=2")
        response.body = b""

    @server.route("/big")
    def big_body(_request: RequestIO, response: Response) -> None:
        response.body = big

    @server.route("/stall")
    def stall(_request: RequestIO, response: Response) -> None:
        response.body = StalledBody()


async def main() -> None:
    identity_path, port = start_rns()
    server = HttpServer(port, identity_path)
    add_routes(server, big_response())
    await serve(server)


if __name__ == "__main__":
    asyncio.run(main())
