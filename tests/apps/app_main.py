"""What every test app's main shares: its command line, RNS's start and the serve loop."""

import asyncio
import sys

import RNS

from vostel.server import HttpServer


def start_rns() -> tuple[str, int]:
    """Start RNS from `CONFIG_DIR IDENTITY_PATH PORT`; give the identity path and the port."""
    config_dir, identity_path, port_text = sys.argv[1:]
    RNS.Reticulum(config_dir, RNS.LOG_WARNING)
    return identity_path, int(port_text)


async def serve(*servers: HttpServer) -> None:
    """Start each server, print the "Destination hash: " line the harness waits for, serve on."""
    for server in servers:
        await server.start()
        print("Destination hash: " + str(server.destination_hash), file=sys.stderr, flush=True)
    while True:
        await asyncio.sleep(1)
