"""A server process for the send-budget tests: load_app's routes, GET /bytes/{size}, GET
/paced/{rate}/{size} and GET /receipts.

Usage: python send_budget_app.py CONFIG_DIR IDENTITY_FILE PORT

A message its peer leaves undelivered ends its link after SEND_TIMEOUT seconds here, instead
of the default minute. /bytes/{size} answers the bytes of rnsnet.payload(size), and
/paced/{rate}/{size} the same bytes made at `rate` bytes a second; /receipts answers how many
packet receipts RNS keeps in this process, in decimal.
Prints "Destination hash: <hex>" on stderr once its destination is announced.
"""

import asyncio
import random
import time

import RNS
from app_main import serve, start_rns
from load_app import add_routes, big_response

import vostel._link_sending
from vostel._http import RequestIO, Response
from vostel.server import HttpServer

# Well past what the stall bound lets a peer that proves nothing hold up others (a round or
# two of it), so that the tests tell the two apart; short against the default minute.
SEND_TIMEOUT = 15.0
# The pieces a paced body is made of.
PACED_PIECE = 8192


def payload(size: int) -> bytes:
    # The same bytes as rnsnet.payload(size), without importing the test harness.
    return random.Random(f"0:{size}").randbytes(size)


class PacedBody:
    """`data` given out a piece at a time, each once its time has come at `rate` bytes a
    second: a transfer that keeps asking for slots for as long as it runs."""

    def __init__(self, data: bytes, rate: int) -> None:
        self._data = data
        self._rate = rate
        self._given = 0
        self._began = time.monotonic()

    def __len__(self) -> int:
        return len(self._data)

    def read(self, _size: int = -1, /) -> bytes:
        time.sleep(max(0.0, self._began + self._given / self._rate - time.monotonic()))
        piece = self._data[self._given : self._given + PACED_PIECE]
        self._given += len(piece)
        return piece


async def main() -> None:
    vostel._link_sending.SEND_TIMEOUT = SEND_TIMEOUT
    identity_path, port = start_rns()
    server = HttpServer(port, identity_path)
    add_routes(server, big_response())
    made: dict[int, bytes] = {}

    def made_once(size: int) -> bytes:
        if size not in made:
            made[size] = payload(size)
        return made[size]

    @server.route("/bytes/{size:int}")
    def send_bytes(_request: RequestIO, response: Response, size: int) -> None:
        response.body = made_once(size)

    @server.route("/paced/{rate:int}/{size:int}")
    def paced(_request: RequestIO, response: Response, rate: int, size: int) -> None:
        response.body = PacedBody(made_once(size), rate)

    @server.route("/receipts")
    def receipts(_request: RequestIO, response: Response) -> None:
        response.body = str(len(RNS.Transport.receipts)).encode()

    await serve(server)


if __name__ == "__main__":
    asyncio.run(main())
