"""Run a vostel server and a client against each other over RNS on this machine.

Both run as programs (`python -m vostel.server`, `python -m vostel.client`),
each with an RNS instance of its own in a temporary folder, joined by TCP on
127.0.0.1. Nothing of the user's own RNS setup or identity is touched. Prints
the client's output, the server's "Hello world!" response.
"""

import os
import queue
import socket
import subprocess
import sys
import tempfile
import threading
from collections.abc import Iterator
from contextlib import contextmanager

SERVICE_PORT = 80
START_TIMEOUT = 60.0
REQUEST_TIMEOUT = 90.0

_RNS_CONFIG = """\
[reticulum]
  enable_transport = No
  share_instance = No
  panic_on_interface_error = No

[logging]
  loglevel = 2

[interfaces]
  [[Local TCP]]
    enabled = Yes
{interface}
"""
_LISTEN = "    type = TCPServerInterface\n    listen_ip = 127.0.0.1\n    listen_port = {}"
_CONNECT = "    type = TCPClientInterface\n    target_host = 127.0.0.1\n    target_port = {}"


def free_tcp_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def write_rns_config(folder: str, tcp_port: int, *, listen: bool) -> str:
    os.makedirs(folder, mode=0o700)
    interface = (_LISTEN if listen else _CONNECT).format(tcp_port)
    with open(os.path.join(folder, "config"), "w") as config:
        config.write(_RNS_CONFIG.format(interface=interface))
    return folder


@contextmanager
def running_server(workdir: str, tcp_port: int) -> Iterator[str]:
    """Start the server program; yield its destination hash; stop it."""
    config = write_rns_config(os.path.join(workdir, "server-rns"), tcp_port, listen=True)
    command = [
        sys.executable, "-m", "vostel.server", str(SERVICE_PORT),
        "--config", config, "--identity", os.path.join(workdir, "server-identity"),
    ]  # fmt: skip
    # The working folder is the temporary one, so `-m` finds the installed package.
    server = subprocess.Popen(
        command, cwd=workdir, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True
    )
    lines: queue.Queue[str | None] = queue.Queue()
    seen: list[str] = []

    def drain_stderr() -> None:
        assert server.stderr is not None
        for line in server.stderr:
            lines.put(line)
        lines.put(None)

    threading.Thread(target=drain_stderr, daemon=True).start()
    try:
        while True:
            try:
                line = lines.get(timeout=START_TIMEOUT)
            except queue.Empty:
                raise SystemExit("The server did not start in time") from None
            if line is None:
                raise SystemExit("The server ended early:\n" + "".join(seen))
            seen.append(line)
            if line.startswith("Destination hash: "):
                yield line.removeprefix("Destination hash: ").strip()
                return
    finally:
        server.terminate()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait(timeout=10)


def main() -> int:
    with tempfile.TemporaryDirectory(prefix="vostel-hello-") as workdir:
        tcp_port = free_tcp_port()
        with running_server(workdir, tcp_port) as destination:
            config = write_rns_config(os.path.join(workdir, "client-rns"), tcp_port, listen=False)
            command = [
                sys.executable, "-m", "vostel.client", destination, str(SERVICE_PORT), "GET", "/",
                "--config", config, "--identity", os.path.join(workdir, "client-identity"),
            ]  # fmt: skip
            client = subprocess.run(
                command, cwd=workdir, capture_output=True, text=True, timeout=REQUEST_TIMEOUT
            )
    # The body carries no line end of its own.
    sys.stdout.write(client.stdout if client.stdout.endswith("\n") else client.stdout + "\n")
    sys.stderr.write(client.stderr)
    return client.returncode


if __name__ == "__main__":
    sys.exit(main())
