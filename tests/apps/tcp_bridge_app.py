"""A back bridge in a process of its own: the RNS destination HTTP.PORT, each of its links
joined to a new TCP connection to 127.0.0.1:TARGET_PORT (see tests/bridge.py).

Usage: python tcp_bridge_app.py CONFIG_DIR IDENTITY_FILE PORT TARGET_PORT

Prints "Destination hash: <hex>" on stderr once its destination is announced, then bridges until
it is ended.
"""

import sys
import time
from pathlib import Path

import RNS

# The bridge lives beside the tests, one folder up.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from bridge import BackBridge  # noqa: E402
from rnsnet import LOOPBACK  # noqa: E402


def load_identity(path: str) -> RNS.Identity:
    identity = RNS.Identity.from_file(path) if Path(path).exists() else None
    if identity is None:
        identity = RNS.Identity()
        identity.to_file(path)
    return identity


def main() -> None:
    config_dir, identity_path, port_text, target_port_text = sys.argv[1:]
    RNS.Reticulum(config_dir, RNS.LOG_WARNING)
    bridge = BackBridge(
        load_identity(identity_path), int(port_text), (LOOPBACK, int(target_port_text))
    )
    bridge.announce()
    print("Destination hash: " + bridge.destination.hexhash, file=sys.stderr, flush=True)
    while True:
        time.sleep(1)


if __name__ == "__main__":
    main()
