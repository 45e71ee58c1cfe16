"""An RNS transport node: forwards packets and path requests between its interfaces, nothing else.

Usage: python transport_node.py CONFIG_DIR

The config must enable transport. Prints "Transport node up" on stderr once its interfaces are.
"""

import sys
import time

import RNS


def main() -> None:
    (config_dir,) = sys.argv[1:]
    RNS.Reticulum(config_dir, RNS.LOG_WARNING)
    if not RNS.Reticulum.transport_enabled():
        raise SystemExit(f"{config_dir}: transport is not enabled")
    print("Transport node up", file=sys.stderr, flush=True)
    while True:
        time.sleep(1)


if __name__ == "__main__":
    main()
