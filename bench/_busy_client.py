"""A client process of bench/busy_server.py: a share of the load, or one newcomer.

Usage: python _busy_client.py --config DIR --identity FILE DESTINATION MODE [options]

    download --count N --mib M --go FILE
                 waits for a path, prints "ready", waits until FILE exists, then runs N GETs of
                 /bytes/<M MiB> at once, each on a link of its own, checked byte for byte
    upload --count N --mib M --go FILE
                 the same with N POSTs of M MiB to /upload, each body made as it is sent; the
                 handler's answer (length and SHA-256 of what it read) is checked against it
    probe        asks for a path the moment its interface is up (again after 1 s, 2 s, 4 s, as
                 the library client does), then GETs /small on a new link

Prints one line "result <json>" on stdout at the end.
"""

from __future__ import annotations

import argparse
import asyncio
import hashlib
import json
import sys
import threading
import time
from collections.abc import Callable
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import RNS  # noqa: E402
from path_probe import await_path, interfaces_up  # noqa: E402
from rnsnet import GeneratedBody, payload, upload_checked  # noqa: E402

from vostel import HttpClient  # noqa: E402
from vostel._http import ResponseIO  # noqa: E402

HTTP_PORT = 80
MIB = 1048576
READ_SIZE = 65536
PATH_WAIT = 30.0
TRANSFER_WAIT = 900.0
GO_WAIT = 120.0
INTERFACE_WAIT = 10.0


def result(outcome: dict[str, object]) -> None:
    print("result " + json.dumps(outcome), flush=True)


def get(destination: bytes, identity: str, path: str) -> tuple[int, bytes]:
    async def run() -> tuple[int, bytes]:
        client = HttpClient(destination, HTTP_PORT, identity_path=identity)
        try:
            response = await client.get(path)
            return read_to_end(response)
        finally:
            await client.close()

    return asyncio.run(run())


def read_to_end(response: ResponseIO) -> tuple[int, bytes]:
    """The length and SHA-256 of a whole response body."""
    digest = hashlib.sha256()
    size = 0
    while data := response.read(READ_SIZE):
        digest.update(data)
        size += len(data)
    if not response.complete:
        raise RuntimeError("response not complete")
    return size, digest.digest()


def post(destination: bytes, identity: str, size: int, seed: int) -> str | None:
    """POST `size` bytes to /upload; what went wrong, or None when the handler read them all."""

    async def run() -> str | None:
        client = HttpClient(destination, HTTP_PORT, identity_path=identity)
        try:
            return await upload_checked(client, "/upload", GeneratedBody(size, seed), size)
        finally:
            await client.close()

    return asyncio.run(run())


def download_one(
    args: argparse.Namespace, destination: bytes, size: int
) -> Callable[[int], str | None]:
    expected = hashlib.sha256(payload(size)).digest()

    def one(number: int) -> str | None:
        received, digest = get(destination, f"{args.identity}-{number}", f"/bytes/{size}")
        if received != size:
            return f"{received} of {size} bytes"
        return "body differs" if digest != expected else None

    return one


def upload_one(
    args: argparse.Namespace, destination: bytes, size: int
) -> Callable[[int], str | None]:
    return lambda number: post(destination, f"{args.identity}-{number}", size, number)


def load(
    args: argparse.Namespace,
    destination: bytes,
    transfer: Callable[[argparse.Namespace, bytes, int], Callable[[int], str | None]],
) -> None:
    deadline = time.monotonic() + PATH_WAIT
    while not RNS.Transport.has_path(destination) and time.monotonic() < deadline:
        RNS.Transport.request_path(destination)
        time.sleep(0.5)
    size = int(args.mib * MIB)
    one = transfer(args, destination, size)
    print("ready", flush=True)
    go = Path(args.go)
    deadline = time.monotonic() + GO_WAIT
    while not go.exists() and time.monotonic() < deadline:
        time.sleep(0.01)
    errors: list[str] = []
    times: list[float] = []

    def run(number: int) -> None:
        began = time.perf_counter()
        try:
            error = one(number)
        except Exception as failure:  # reported with the others
            error = repr(failure)
        if error is None:
            times.append(time.perf_counter() - began)
        else:
            errors.append(error)

    threads = [threading.Thread(target=run, args=(n,), daemon=True) for n in range(args.count)]
    began = time.perf_counter()
    for thread in threads:
        thread.start()
    deadline = time.monotonic() + TRANSFER_WAIT
    for thread in threads:
        thread.join(max(0.0, deadline - time.monotonic()))
    unfinished = sum(thread.is_alive() for thread in threads)
    result(
        {
            "completed": len(times),
            "errors": errors,
            "unfinished": unfinished,
            "wall": time.perf_counter() - began,
            "bytes": len(times) * size,
        }
    )


def probe(args: argparse.Namespace, destination: bytes) -> None:
    deadline = time.monotonic() + INTERFACE_WAIT
    while not interfaces_up() and time.monotonic() < deadline:
        time.sleep(0.005)
    began = time.perf_counter()
    path_delay = await_path(destination, PATH_WAIT)
    outcome: dict[str, object] = {"path": path_delay, "get": None, "error": None}
    if path_delay is not None:
        got = time.perf_counter()
        try:
            size, _digest = get(destination, args.identity, "/small")
            outcome["get"] = time.perf_counter() - got
            outcome["size"] = size
        except Exception as error:  # shown in the figures
            outcome["error"] = repr(error)
    outcome["total"] = time.perf_counter() - began
    result(outcome)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--config", required=True)
    parser.add_argument("--identity", required=True)
    parser.add_argument("destination")
    parser.add_argument("mode", choices=["download", "upload", "probe"])
    parser.add_argument("--count", type=int, default=8)
    parser.add_argument("--mib", type=float, default=16.0)
    parser.add_argument("--go")
    args = parser.parse_args()
    RNS.Reticulum(args.config, RNS.LOG_WARNING)
    destination = bytes.fromhex(args.destination)
    if args.mode == "download":
        load(args, destination, download_one)
    elif args.mode == "upload":
        load(args, destination, upload_one)
    else:
        probe(args, destination)


if __name__ == "__main__":
    main()
