"""Exchanges over two hops: the server (tests/apps/load_app.py) and a client process
(tests/apps/http_ops.py) each connect only to a third RNS instance, a transport node, which
finds the paths and forwards everything between them. The pytest process's RNS takes no part."""

import json
import sys
import time
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import pytest
from load_app import BIG_RESPONSE_SIZE, known_body
from rnsnet import (
    ChildProcess,
    ServerProcess,
    app_argv,
    connect_interface,
    digest,
    free_port,
    launch_server,
    payload,
    start_transport_node,
    write_config,
)

APPS = Path(__file__).parent / "apps"
PORT = 8110
UPLOAD_SIZE = 4 * 1024 * 1024
# Bounds only: the client's own waits end sooner (see http_ops.py).
OPERATION_WAIT = 200.0


@dataclass
class Network:
    workdir: Path
    transport_port: int
    transport: ChildProcess
    server: ServerProcess

    def restart_transport(self) -> None:
        """Kill the transport node, as a crash would, and start it again on its port.

        It comes back knowing no path. (Stopped gently it would too: it keeps no path learnt
        over a peer's connection, and those have closed by the time it saves its table.)
        """
        self.transport.process.kill()
        self.transport.stop()
        self.transport = start_transport_node(self.workdir / "transport", self.transport_port)


@pytest.fixture(scope="module")
def network(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Network]:
    workdir = tmp_path_factory.mktemp("two-hops")
    port = free_port()
    transport = start_transport_node(workdir / "transport", port)
    server_dir = workdir / "server"
    server_dir.mkdir()
    argv = app_argv(APPS / "load_app.py", server_dir, PORT)

    try:
        server = launch_server(server_dir, argv, [connect_interface(port)], name="load app")
    except BaseException:
        transport.stop()
        raise
    network = Network(workdir, port, transport, server)
    try:
        yield network
    finally:
        network.server.stop()
        network.transport.stop()


class Client:
    """A client process joined only to the transport node, running `operations`."""

    def __init__(self, network: Network, workdir: Path, operations: list[str]) -> None:
        config_dir = write_config(workdir / "rns", [connect_interface(network.transport_port)])
        argv = [
            sys.executable,
            str(APPS / "http_ops.py"),
            str(config_dir),
            str(workdir / "identity"),
            network.server.destination_hash.hex(),
            str(PORT),
            *operations,
        ]
        self.process = ChildProcess(argv, workdir, "http_ops")
        self._seen = 0

    def next_line(self, prefix: str) -> str:
        """The next line with this prefix after those already taken; fails on FAILED."""
        while True:
            line = self.process.wait_for_line("", timeout=OPERATION_WAIT, start=self._seen)
            self._seen += 1
            assert not line.startswith("FAILED"), line + "\n" + self.process.output("stderr")
            if line.startswith(prefix):
                return line

    def result(self) -> dict[str, Any]:
        return json.loads(self.next_line("RESULT ")[len("RESULT ") :])

    def finish(self) -> None:
        """Wait for the process to end by itself; fails unless it did so cleanly."""
        deadline = time.monotonic() + OPERATION_WAIT
        while self.process.process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.1)
        code = self.process.stop()
        assert code == 0, self.process.output() + self.process.output("stderr")


def digest_text(data: bytes) -> str:
    return f"{len(data)} {digest(data)}"


def test_get_and_4_mib_each_way_over_two_hops(network: Network, tmp_path: Path) -> None:
    operations = [
        "path",
        "get:/data/two-hops",
        f"put:/digest:{UPLOAD_SIZE}:1",
        f"post:/digest:{UPLOAD_SIZE}:2",
        "get:/big",
    ]
    client = Client(network, tmp_path, operations)
    try:
        results = [client.result() for _ in operations]
        client.finish()
    finally:
        client.process.stop()
    print("\n" + "\n".join(json.dumps(result) for result in results))
    found, small, put, post, big = results
    assert found["hops"] == 2
    assert (small["status"], small["sha256"]) == (200, digest(known_body("/data/two-hops")))
    assert (put["status"], put["body"]) == (200, digest_text(payload(UPLOAD_SIZE, seed=1)))
    assert (post["status"], post["body"]) == (200, digest_text(payload(UPLOAD_SIZE, seed=2)))
    assert (big["status"], big["sha256"]) == (200, digest(payload(BIG_RESPONSE_SIZE)))


def test_request_gets_through_after_the_transport_node_restarts(
    network: Network, tmp_path: Path
) -> None:
    cue = tmp_path / "restarted"
    operations = ["path", "get:/data/before", f"wait:{cue}", "retry-get:/data/after"]
    client = Client(network, tmp_path, operations)
    try:
        found, before = client.result(), client.result()
        client.next_line("WAITING ")
        began = time.monotonic()
        network.restart_transport()
        restarted = time.monotonic()
        cue.touch()
        client.result()  # the wait, over
        after = client.result()
        recovered = time.monotonic()
        client.finish()
    finally:
        client.process.stop()
    print(
        f"\npath found in {found['seconds']} s, {found['hops']} hops; transport node back in "
        f"{restarted - began:.1f} s; next answer {recovered - restarted:.1f} s later "
        f"after {after['attempts']} attempt(s): {after['failures']}"
    )
    assert found["hops"] == 2
    assert (before["status"], before["sha256"]) == (200, digest(known_body("/data/before")))
    assert (after["status"], after["sha256"]) == (200, digest(known_body("/data/after")))
    # The link request sent along the old path is lost; the connect after it asks for the
    # path afresh instead of sending its link request the same dead way.
    assert after["attempts"] <= 2, after["failures"]
