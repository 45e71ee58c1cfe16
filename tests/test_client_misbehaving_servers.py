"""The client, library and command line, against servers that misbehave: silent, stalled, cut
short, flooding, or not speaking HTTP (tests/apps/misbehaving_server_app.py, a raw RNS server in
a process of its own)."""

import asyncio
from collections.abc import Iterator
from pathlib import Path

import pytest
from misbehaving_server_app import (
    CONTINUE_BODY,
    HEAD_LENGTH,
    PART,
    UNTIL_END_BODY,
)
from rnsnet import Hub, ServerProcess, start_server
from test_client import app_argv, bounded, read_all

from vostel.client import HttpClient, TransportError

APP = Path(__file__).parent / "apps" / "misbehaving_server_app.py"
PORT = 8095
TIMEOUT = 1.5
WAIT = 60.0


@pytest.fixture(scope="module")
def server(rns_hub: Hub, tmp_path_factory: pytest.TempPathFactory) -> Iterator[ServerProcess]:
    workdir = tmp_path_factory.mktemp("misbehaving-server")
    with start_server(rns_hub, workdir, app_argv(APP, workdir, PORT)) as process:
        yield process


@pytest.fixture
def client(server: ServerProcess, tmp_path: Path) -> HttpClient:
    return HttpClient(
        server.destination_hash,
        PORT,
        identity_path=str(tmp_path / "identity"),
        request_timeout=TIMEOUT,
        read_timeout=TIMEOUT,
    )


@pytest.mark.parametrize(
    ("path", "message", "received"),
    [
        ("/silent", "Request timeout", b""),
        ("/half-status", "Request timeout", b""),
        ("/stall", "Read timeout", PART),
        ("/cut", "Incomplete response", PART),
        ("/long-line", "Response head too large", b""),
        ("/many-headers", "Response head too large", b""),
        ("/not-http", "Invalid response: Expected HTTP/, RTSP/ or ICE/", b""),
    ],
)
def test_failed_response_raises_its_transport_error_and_takes_its_link_down(
    client: HttpClient, server: ServerProcess, path: str, message: str, received: bytes
) -> None:
    async def scenario() -> tuple[BaseException, bytes, bool]:
        await client.connect()
        link_id = client._link.link_id.hex()  # type: ignore[union-attr]
        response = await client.get(path)
        body = bytearray()
        with pytest.raises(Exception) as failure:
            assert response.headers is not None  # the whole head first
            while chunk := response.read(4096):
                body += chunk
        # The exchange is over: its link goes now, not when the client is closed.
        server.wait_for_line(f"closed {link_id}", timeout=WAIT, start=start)
        connected = client.is_connected
        await client.close()
        return failure.value, bytes(body), connected

    start = len(server.lines())
    error, body, connected = bounded(lambda: asyncio.run(scenario()))
    assert (type(error), str(error), body, connected) == (TransportError, message, received, False)


@pytest.mark.parametrize(
    ("method", "path", "headers", "body"),
    [
        ("GET", "/until-end", {"content-type": ["text/plain"]}, UNTIL_END_BODY),
        ("GET", "/continue", {"content-length": [str(len(CONTINUE_BODY))]}, CONTINUE_BODY),
        ("HEAD", "/head", {"content-length": [str(HEAD_LENGTH)]}, b""),
    ],
)
def test_whole_response_is_complete(
    client: HttpClient, method: str, path: str, headers: dict[str, list[str]], body: bytes
) -> None:
    async def scenario() -> tuple[int, dict[str, list[str]], bytes, bool]:
        async with client:
            response = await client.request(path, method)
            return response.status, dict(response.headers), read_all(response), response.complete

    assert bounded(lambda: asyncio.run(scenario())) == (200, headers, body, True)
