"""A client process that stops half-way, for the fault tests: the test kills it meanwhile.

Usage: python fault_peer.py --config DIR --identity FILE DESTINATION PORT MODE

    upload     POST /digest announcing UPLOAD_SIZE body bytes, sends half of them, prints
               "stalled" and sends nothing more
    download   GET /trickle (a body sent over ~10 s), prints "head <status>" once the head is
               in, reads nothing more

Either then waits for ever.
"""

import argparse
import asyncio
import threading

import RNS
from rnsnet import payload

from vostel.client import HttpClient

UPLOAD_SIZE = 1024 * 1024
PIECE = 16 * 1024


class HalfBody:
    """The first half of the body, then a wait that never ends."""

    def __init__(self) -> None:
        self._data = payload(UPLOAD_SIZE // 2)
        self._sent = 0

    def read(self, _size: int = -1, /) -> bytes:
        if self._sent == len(self._data):
            print("stalled", flush=True)
            threading.Event().wait()
        piece = self._data[self._sent : self._sent + PIECE]
        self._sent += len(piece)
        return piece


async def run(client: HttpClient, mode: str) -> None:
    await client.connect()
    if mode == "upload":
        headers = {"content-length": str(UPLOAD_SIZE)}
        await client.post("/digest", HalfBody(), headers)
    else:
        response = await client.get("/trickle")
        print(f"head {response.status}", flush=True)
    threading.Event().wait()


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--config", required=True)
    parser.add_argument("--identity", required=True)
    parser.add_argument("destination")
    parser.add_argument("port", type=int)
    parser.add_argument("mode", choices=["upload", "download"])
    args = parser.parse_args()
    RNS.Reticulum(args.config, RNS.LOG_WARNING)
    client = HttpClient(args.destination, args.port, identity_path=args.identity)
    asyncio.run(run(client, args.mode))


if __name__ == "__main__":
    main()
