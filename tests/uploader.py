"""A client process that uploads to a server as fast as the link goes.

Usage: python uploader.py --config DIR --identity FILE --go FILE DESTINATION PORT PATH COUNT SIZE

Waits for a path and prints "ready"; once the file given by --go exists it POSTs COUNT bodies
of SIZE pseudo-random bytes to PATH at once, each on a link of its own, made as they are sent.
Prints "under way" once every body has sent UNDER_WAY bytes, and for each upload as it ends
"uploaded right" when the answer is "<size> <sha256>" of what was sent, else
"uploaded wrong <what went wrong>".
"""

from __future__ import annotations

import asyncio
import threading
import time

from path_probe import await_go, await_path, client_args
from rnsnet import GeneratedBody, upload_checked

from vostel.client import HttpClient

PATH_WAIT = 30.0
UPLOAD_WAIT = 600.0
UNDER_WAY = 256 * 1024


def upload(client: HttpClient, path: str, body: GeneratedBody, size: int) -> str:
    async def post() -> str | None:
        async with client:
            return await upload_checked(client, path, body, size)

    try:
        wrong = asyncio.run(post())
    except Exception as error:  # printed for the test
        wrong = repr(error)
    return "right" if wrong is None else f"wrong {wrong}"


def main() -> None:
    args = client_args("count", "size")
    destination = bytes.fromhex(args.destination)
    if await_path(destination, PATH_WAIT) is None:
        print("no path", flush=True)
        return
    print("ready", flush=True)
    await_go(args.go)
    bodies = [GeneratedBody(args.size, number) for number in range(args.count)]
    lock = threading.Lock()

    def run(number: int) -> None:
        client = HttpClient(destination, args.port, f"{args.identity}-{number}")
        outcome = upload(client, args.path, bodies[number], args.size)
        with lock:
            print(f"uploaded {outcome}", flush=True)

    threads = [threading.Thread(target=run, args=(n,), daemon=True) for n in range(args.count)]
    for thread in threads:
        thread.start()
    while any(thread.is_alive() for thread in threads):
        if all(body.sent >= UNDER_WAY for body in bodies):
            print("under way", flush=True)
            break
        time.sleep(0.01)
    for thread in threads:
        thread.join(UPLOAD_WAIT)


if __name__ == "__main__":
    main()
