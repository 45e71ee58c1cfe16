"""`python -m vostel.server` from end to end over real RNS."""

import stat
import sys
from collections.abc import Iterator
from pathlib import Path

import pytest
from rawpeer import RawPeer
from rnsnet import Hub, ServerProcess, start_server

PORT = 8090


@pytest.fixture(scope="module")
def server(rns_hub: Hub, tmp_path_factory: pytest.TempPathFactory) -> Iterator[ServerProcess]:
    workdir = tmp_path_factory.mktemp("server-cli")

    # No --identity: the default file under HOME, which the harness points at workdir.
    def argv(config_dir: Path) -> list[str]:
        return [sys.executable, "-m", "vostel.server", "--config", str(config_dir), str(PORT)]

    with start_server(rns_hub, workdir, argv, name="server front end") as process:
        yield process


def test_start_up_lines(server: ServerProcess) -> None:
    assert server.lines("stderr")[:2] == [
        f"Server listening on HTTP.{PORT}",
        "Destination hash: " + server.destination_hash.hex(),
    ]


@pytest.mark.parametrize("method", ["GET", "POST"])
def test_answers_hello_world(server: ServerProcess, method: str) -> None:
    peer = RawPeer(server.destination_hash, PORT)
    try:
        peer.send(f"{method} /any/{{x}}?q=1 HTTP/1.1\r\nhost: test\r\n\r\n".encode())
        peer.wait_response()
    finally:
        peer.close()
    assert bytes(peer.raw) == (
        b"HTTP/1.1 200 OK\r\ncontent-length: 12\r\nconnection: close\r\n\r\nHello world!"
    )


def test_identity_file_is_private(server: ServerProcess) -> None:
    folder = server.workdir / ".vostel"
    assert stat.S_IMODE(folder.stat().st_mode) == 0o700
    assert stat.S_IMODE((folder / "identity").stat().st_mode) == 0o600
    assert [path.name for path in folder.iterdir()] == ["identity"]
