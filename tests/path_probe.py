"""A newcomer to a server, run as a process of its own: a new RNS instance that never had the path.

Usage: python path_probe.py --config DIR --identity FILE --go FILE DESTINATION PORT PATH

Starts RNS, waits until its interface is up and prints "ready"; once the file given by --go
exists it asks for a path to the destination (again after 1 s, 2 s, 4 s, ..., as the library
client does), then GETs PATH on a new link with the library client and prints
"answered <status> <body length> path <seconds> get <seconds>", or "no path" after PATH_WAIT.
"""

from __future__ import annotations

import argparse
import asyncio
import time
from pathlib import Path

import RNS

from vostel.client import HttpClient

PATH_WAIT = 60.0
STEP_WAIT = 30.0


def interfaces_up() -> bool:
    interfaces = RNS.Transport.interfaces
    return bool(interfaces) and all(interface.online for interface in interfaces)


def await_path(destination: bytes, timeout: float) -> float | None:
    """Seconds until a path to `destination` is known, asking for one now and again after 1 s,
    2 s, 4 s, ... as the library client does; None when there is none after `timeout`."""
    began = time.monotonic()
    interval = 1.0
    ask_at = began
    while time.monotonic() - began < timeout:
        if RNS.Transport.has_path(destination):
            return time.monotonic() - began
        if time.monotonic() >= ask_at:
            RNS.Transport.request_path(destination)
            ask_at = time.monotonic() + interval
            interval *= 2
        time.sleep(0.002)
    return None


async def get(client: HttpClient, path: str) -> tuple[int, int]:
    async with client:
        response = await client.get(path)
        return response.status, len(response.read())


def client_args(*numbers: str) -> argparse.Namespace:
    """This process's command line, `--config DIR --identity FILE --go FILE DESTINATION PORT
    PATH` and then the whole numbers named in `numbers`; RNS is started from that config."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--config", required=True)
    parser.add_argument("--identity", required=True)
    parser.add_argument("--go", required=True)
    parser.add_argument("destination")
    parser.add_argument("port", type=int)
    parser.add_argument("path")
    for name in numbers:
        parser.add_argument(name, type=int)
    args = parser.parse_args()
    RNS.Reticulum(args.config, RNS.LOG_WARNING)
    return args


def await_go(go: str, timeout: float = STEP_WAIT) -> None:
    """Wait until the file `go` exists, at most `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not Path(go).exists() and time.monotonic() < deadline:
        time.sleep(0.01)


def main() -> None:
    args = client_args()
    destination = bytes.fromhex(args.destination)
    deadline = time.monotonic() + STEP_WAIT
    while not interfaces_up() and time.monotonic() < deadline:
        time.sleep(0.01)
    print("ready", flush=True)
    await_go(args.go, deadline + STEP_WAIT - time.monotonic())
    path_delay = await_path(destination, PATH_WAIT)
    if path_delay is None:
        print("no path", flush=True)
        return
    began = time.monotonic()
    client = HttpClient(destination, args.port, args.identity, request_timeout=STEP_WAIT)
    status, size = asyncio.run(get(client, args.path))
    took = time.monotonic() - began
    print(f"answered {status} {size} path {path_delay:.3f} get {took:.3f}", flush=True)


if __name__ == "__main__":
    main()
