"""A client process that runs a list of operations through one `HttpClient` and prints results.

Usage: python http_ops.py CONFIG_DIR IDENTITY_FILE DESTINATION_HEX PORT OPERATION...

Operations, run in order:
    path                 wait for a path to the destination
    get:PATH             GET PATH
    put:PATH:SIZE:SEED   PUT SIZE bytes (the same as rnsnet.payload(SIZE, SEED)) to PATH
    post:PATH:SIZE:SEED  the same with POST
    wait:FILE            wait until FILE exists (the test's cue)
    retry-get:PATH       GET PATH again and again until an answer comes, RETRY_SECONDS at most

Each prints one line "RESULT <json>" on stdout: the operation, and for requests the status, the
size and sha256 of the response body and the body itself when it is short text; "seconds" that
it took, "hops" for path, "attempts" and "failures" (when and why) for retry-get. The first
operation that fails prints "FAILED <operation>: <error>" and ends the process with exit code 1.
"""

import asyncio
import hashlib
import json
import random
import sys
import time
from pathlib import Path
from typing import Any

import RNS

from vostel.client import HttpClient, TransportError

WAIT_SECONDS = 120.0
RETRY_SECONDS = 120.0
CONNECT_SECONDS = 60.0
SHORT_BODY = 200


def payload(size: int, seed: int = 0) -> bytes:
    # The same bytes as rnsnet.payload(size, seed), without importing the test harness.
    return random.Random(f"{seed}:{size}").randbytes(size)


def body_result(status: int, body: bytes) -> dict[str, Any]:
    result: dict[str, Any] = {
        "status": status,
        "size": len(body),
        "sha256": hashlib.sha256(body).hexdigest(),
    }
    if len(body) <= SHORT_BODY:
        result["body"] = body.decode("utf-8", "replace")
    return result


async def exchange(
    client: HttpClient, method: str, path: str, body: bytes | None = None
) -> dict[str, Any]:
    response = await client.request(path, method, body=body)
    received = bytearray()
    while chunk := response.read(65536):
        received += chunk
    return body_result(response.status, bytes(received))


def await_path(destination: bytes) -> dict[str, Any]:
    # Asks again now and then: a request sent while an interface was still connecting is lost.
    deadline = time.monotonic() + WAIT_SECONDS
    while not RNS.Transport.has_path(destination):
        if time.monotonic() >= deadline:
            raise TimeoutError(f"no path to {destination.hex()} within {WAIT_SECONDS} s")
        RNS.Transport.request_path(destination)
        asked = time.monotonic()
        while not RNS.Transport.has_path(destination) and time.monotonic() - asked < 1.0:
            time.sleep(0.02)
    return {"hops": RNS.Transport.hops_to(destination)}


def await_file(path: Path) -> dict[str, Any]:
    print("WAITING " + str(path), flush=True)
    deadline = time.monotonic() + WAIT_SECONDS
    while not path.exists():
        if time.monotonic() >= deadline:
            raise TimeoutError(f"{path} did not appear within {WAIT_SECONDS} s")
        time.sleep(0.05)
    return {}


async def retry_get(client: HttpClient, path: str) -> dict[str, Any]:
    began = time.monotonic()
    failures: list[str] = []
    while True:
        try:
            result = await exchange(client, "GET", path)
        except TransportError as error:
            if time.monotonic() - began >= RETRY_SECONDS:
                raise
            failures.append(f"{time.monotonic() - began:.1f} s: {error}")
            continue
        result["attempts"] = len(failures) + 1
        result["failures"] = failures
        return result


async def run(client: HttpClient, destination: bytes, operation: str) -> dict[str, Any]:
    name, _, argument = operation.partition(":")
    if name == "path":
        return await_path(destination)
    if name == "get":
        return await exchange(client, "GET", argument)
    if name in ("put", "post"):
        path, size, seed = argument.rsplit(":", 2)
        return await exchange(client, name.upper(), path, payload(int(size), int(seed)))
    if name == "wait":
        return await_file(Path(argument))
    if name == "retry-get":
        return await retry_get(client, argument)
    raise ValueError(f"unknown operation {operation!r}")


async def main() -> int:
    config_dir, identity_path, destination_hex, port_text, *operations = sys.argv[1:]
    RNS.Reticulum(config_dir, RNS.LOG_WARNING)
    destination = bytes.fromhex(destination_hex)
    client = HttpClient(destination, int(port_text), identity_path, connect_timeout=CONNECT_SECONDS)
    try:
        for operation in operations:
            began = time.monotonic()
            try:
                result = await run(client, destination, operation)
            except Exception as error:
                print(f"FAILED {operation}: {error!r}", flush=True)
                return 1
            result = {"op": operation, **result, "seconds": round(time.monotonic() - began, 3)}
            print("RESULT " + json.dumps(result), flush=True)
    finally:
        await client.close()
    return 0


if __name__ == "__main__":
    # RNS leaves non-daemon threads behind; leave without waiting for them.
    code = asyncio.run(main())
    sys.stdout.flush()
    RNS.exit(code)
