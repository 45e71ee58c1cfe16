"""One request through `HttpClient` in a process of its own, its response printed as JSON.

Usage: python interop_client_app.py --config CONFIG_DIR DESTINATION_HEX PORT METHOD PATH

Prints one line "RESULT <json>" on stdout: status, reason, headers (lower-case name to list of
values), size and sha256 of the body, and whether the response was complete. A failure prints
"FAILED <error>" and ends the process with exit code 1.
"""

import argparse
import asyncio
import hashlib
import json
import sys
from typing import Any

import RNS

from vostel.client import HttpClient

CONNECT_SECONDS = 30.0


async def exchange(destination: str, port: int, method: str, path: str) -> dict[str, Any]:
    async with HttpClient(destination, port, connect_timeout=CONNECT_SECONDS) as client:
        response = await client.request(path, method)
        hasher = hashlib.sha256()
        size = 0
        while chunk := response.read(65536):
            hasher.update(chunk)
            size += len(chunk)
        return {
            "status": response.status,
            "reason": response.reason,
            "headers": response.headers,
            "size": size,
            "sha256": hasher.hexdigest(),
            "complete": response.complete,
        }


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--config", required=True)
    parser.add_argument("destination")
    parser.add_argument("port", type=int)
    parser.add_argument("method")
    parser.add_argument("path")
    args = parser.parse_args()
    RNS.Reticulum(args.config, RNS.LOG_WARNING)
    try:
        result = asyncio.run(exchange(args.destination, args.port, args.method, args.path))
    except Exception as error:
        print(f"FAILED {error!r}", flush=True)
        return 1
    print("RESULT " + json.dumps(result), flush=True)
    return 0


if __name__ == "__main__":
    code = main()
    sys.stdout.flush()
    # RNS leaves non-daemon threads behind; leave without waiting for them.
    RNS.exit(code)
