"""A server process with routes that exercise dispatch from end to end.

Usage: python routes_app.py CONFIG_DIR IDENTITY_FILE PORT

Serves PORT with routes and a default handler, waiting at most HEAD_TIMEOUT seconds for a
request head and READ_TIMEOUT seconds for each next piece of a body, and PORT + 1 with the same
routes, no default handler and the default waits. Prints "Destination hash: <hex>" on stderr
for each, in port order.

GET /refuse-workers/{count} on PORT makes the next `count` request workers fail to start, as
they do in a process that may start no more threads.
"""

import asyncio
import hashlib
import io
import threading
import time
from collections.abc import AsyncGenerator, Generator

from app_main import serve, start_rns

from vostel._http import RequestIO, Response
from vostel.server import HttpServer

HEAD_TIMEOUT = 3.0
READ_TIMEOUT = 2.0
BIG_RESPONSE_SIZE = 4 * 1024 * 1024
HOLD_SECONDS = 3.0
SHORT_BODY = b"fewer bytes than declared"
SECRET_FAILURE = "db password=hunter2 at /srv/app/secret.cfg"


def big_response() -> bytes:
    # The same bytes as rnsnet.payload(BIG_RESPONSE_SIZE), without importing the test harness.
    import random

    return random.Random(f"0:{BIG_RESPONSE_SIZE}").randbytes(BIG_RESPONSE_SIZE)


def digest_body(request: RequestIO) -> bytes:
    hasher = hashlib.sha256()
    size = 0
    while chunk := request.read(65536):
        hasher.update(chunk)
        size += len(chunk)
    return f"{size} {hasher.hexdigest()}".encode()


def add_routes(server: HttpServer, big: bytes) -> None:
    @server.route("/items/{id:int}")
    def item(_request: RequestIO, response: Response, id: int) -> None:
        response.body = f"item {id}".encode()

    # Registered after the pattern that also matches it: the exact entry still wins.
    @server.route("/items/latest")
    def latest(_request: RequestIO, response: Response) -> None:
        response.body = b"latest"

    @server.route("/first/{name}")
    def first(_request: RequestIO, response: Response, name: str) -> None:
        response.body = f"first {name}".encode()

    @server.route("/first/{number:int}")
    def second(_request: RequestIO, response: Response, number: int) -> None:
        response.body = b"second"

    @server.route("/hello/{name}")
    def hello(_request: RequestIO, response: Response, name: str) -> None:
        response.body = f"hello {name}".encode()

    @server.route("/flag/{on:bool}")
    def flag(_request: RequestIO, response: Response, on: bool) -> None:
        response.body = str(on).encode()

    @server.route("/submit", "POST")
    def submit(_request: RequestIO, response: Response) -> None:
        response.status = 201
        response.body = b"submitted"

    @server.route("/fail")
    def fail(_request: RequestIO, _response: Response) -> None:
        raise ValueError("handler failed on purpose")

    @server.route("/fail-with-secret")
    def fail_with_secret(_request: RequestIO, _response: Response) -> None:
        raise RuntimeError(SECRET_FAILURE)

    @server.route("/status/{code:int}")
    def status(_request: RequestIO, response: Response, code: int) -> None:
        response.status = code
        response.body = b"never sent"

    @server.route("/generator")
    def generator(_request: RequestIO, response: Response) -> Generator[None]:
        response.body = b"from a generator"
        yield
        yield

    @server.route("/async-generator")
    async def async_generator(_request: RequestIO, response: Response) -> AsyncGenerator[None]:
        await asyncio.sleep(0.01)
        response.body = b"from an async generator"
        yield

    @server.route("/async")
    async def coroutine(_request: RequestIO, response: Response) -> None:
        await asyncio.sleep(0.01)
        response.status = 202
        response.body = b"async ran"

    @server.route("/digest", "POST")
    def digest(request: RequestIO, response: Response) -> None:
        response.body = digest_body(request)

    @server.route("/echo", "POST")
    def echo(request: RequestIO, response: Response) -> None:
        response.body = request  # streamed back as it is read

    @server.route("/held", "POST")
    def held(request: RequestIO, response: Response) -> None:
        # Leaves the body waiting on the link for a while before reading it.
        time.sleep(HOLD_SECONDS)
        response.body = digest_body(request)

    @server.route("/big")
    def big_body(_request: RequestIO, response: Response) -> None:
        response.body = big

    @server.route("/short")
    def short(_request: RequestIO, response: Response) -> None:
        # Declares more than it sends.
        response.set_header("content-length", "100")
        response.body = io.BytesIO(SHORT_BODY)


class WorkerRefusals:
    """Makes the next request workers fail to start, as a process that may start no more
    threads does; `install` wraps `threading.Thread.start` for this process."""

    def __init__(self) -> None:
        self._left = 0
        self._lock = threading.Lock()

    def refuse(self, count: int) -> None:
        with self._lock:
            self._left = count

    def install(self) -> None:
        start = threading.Thread.start

        def start_unless_refused(thread: threading.Thread) -> None:
            # A request worker runs the server's handle_request, which names the thread.
            if thread.name.endswith("(handle_request)") and self._take_one():
                raise RuntimeError("can't start new thread")
            start(thread)

        threading.Thread.start = start_unless_refused  # type: ignore[method-assign]

    def _take_one(self) -> bool:
        with self._lock:
            if self._left == 0:
                return False
            self._left -= 1
            return True


def default_handler(_request: RequestIO, response: Response) -> None:
    response.body = b"default"


async def main() -> None:
    identity_path, port = start_rns()
    big = big_response()
    with_default = HttpServer(
        port, identity_path, request_timeout=HEAD_TIMEOUT, read_timeout=READ_TIMEOUT
    )
    without_default = HttpServer(port + 1, identity_path)
    for server in (with_default, without_default):
        add_routes(server, big)
    with_default.set_default_handler(default_handler)
    refusals = WorkerRefusals()
    refusals.install()

    @with_default.route("/refuse-workers/{count:int}")
    def refuse(_request: RequestIO, _response: Response, count: int) -> None:
        refusals.refuse(count)

    await serve(with_default, without_default)


if __name__ == "__main__":
    asyncio.run(main())
