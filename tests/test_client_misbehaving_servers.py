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
    KEEPS_SENDING_BODY,
    PART,
    STALL_LENGTH,
    TRAILERS_BODY,
    UNTIL_END_BODY,
)
from rnsnet import Hub, ServerProcess, app_argv, read_all, run_client, start_server
from waiting import bounded

from vostel.client import HttpClient, TransportError

APP = Path(__file__).parent / "apps" / "misbehaving_server_app.py"
PORT = 8095
TIMEOUT = 1.5
WAIT = 60.0
# How soon a link goes once it has nothing more to do: the tear-down's packet, and a margin.
GONE = 5.0

# The command line as it is, with its default request and read time-outs cut to TIMEOUT.
SHORT_TIMEOUTS_CLIENT = (
    "-c",
    "import sys; import vostel.client as c; from vostel._shutdown import run_front_end; "
    "d = c.HttpClient.__init__.__defaults__; assert d[2:] == (60.0, 30.0); "
    f"c.HttpClient.__init__.__defaults__ = (*d[:2], {TIMEOUT}, {TIMEOUT}); "
    "sys.argv[0] = 'vostel.client'; run_front_end(c.main, interrupted_status=130)",
)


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


STATUS_099 = "Status code 099 is outside 100-599"
SWITCHING = "Switching Protocols when no upgrade was asked for"
GZIP = "Transfer coding not implemented: gzip"


def ok(body: bytes, **headers: str) -> str:
    """What the command line prints for a 200 with these headers and this body."""
    lines = ["HTTP/1.1 200 OK", *(f"{name.replace('_', '-')}: {v}" for name, v in headers.items())]
    return "\n".join(lines) + "\n\n" + body.decode()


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
        ("/drop", "Incomplete response", b""),
        ("/status-099", f"Invalid response: {STATUS_099}", b""),
        ("/switching", f"Invalid response: {SWITCHING}", b""),
        ("/gzip", f"Invalid response: {GZIP}", b""),
    ],
)
def test_failed_response_raises_its_transport_error_and_takes_its_link_down(
    client: HttpClient, server: ServerProcess, path: str, message: str, received: bytes
) -> None:
    async def scenario() -> tuple[BaseException, bytes]:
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
        await client.close()
        return failure.value, bytes(body)

    start = len(server.lines())
    error, body = bounded(lambda: asyncio.run(scenario()), WAIT)
    assert (type(error), str(error), body) == (TransportError, message, received)


@pytest.mark.parametrize(
    ("method", "path", "headers", "body"),
    [
        ("GET", "/until-end", {"content-type": ["text/plain"]}, UNTIL_END_BODY),
        ("GET", "/continue", {"content-length": [str(len(CONTINUE_BODY))]}, CONTINUE_BODY),
        ("HEAD", "/head", {"content-length": [str(HEAD_LENGTH)]}, b""),
        # The trailers are not taken for header fields.
        ("GET", "/trailers", {"transfer-encoding": ["chunked"]}, TRAILERS_BODY),
    ],
)
def test_whole_response_is_complete(
    client: HttpClient, method: str, path: str, headers: dict[str, list[str]], body: bytes
) -> None:
    async def scenario() -> tuple[int, dict[str, list[str]], bytes, bool]:
        async with client:
            response = await client.request(path, method)
            return response.status, dict(response.headers), read_all(response), response.complete

    assert bounded(lambda: asyncio.run(scenario()), WAIT) == (200, headers, body, True)


@pytest.mark.parametrize(
    ("path", "body"),
    [("/keeps-sending", KEEPS_SENDING_BODY), ("/until-end", UNTIL_END_BODY)],
    ids=["server sending on after its answer", "answer ended by the stream's end"],
)
def test_link_goes_once_the_response_has_ended(
    client: HttpClient, server: ServerProcess, path: str, body: bytes
) -> None:
    async def scenario() -> tuple[bytes, bool]:
        await client.connect()
        link_id = client._link.link_id.hex()  # type: ignore[union-attr]
        response = await client.get(path)
        received = read_all(response)
        server.wait_for_line(f"closed {link_id}", timeout=GONE, start=start)
        await client.close()
        return received, response.complete

    start = len(server.lines())
    assert bounded(lambda: asyncio.run(scenario()), WAIT) == (body, True)


@pytest.mark.parametrize("path", ["/silent", "/stall"])
def test_response_dropped_unread_takes_its_link_down(
    client: HttpClient, server: ServerProcess, path: str
) -> None:
    async def scenario() -> None:
        await client.connect()
        link_id = client._link.link_id.hex()  # type: ignore[union-attr]
        await client.get(path)  # and dropped at once, before its head or its body is read
        server.wait_for_line(f"closed {link_id}", timeout=TIMEOUT + GONE, start=start)
        await client.close()

    start = len(server.lines())
    bounded(lambda: asyncio.run(scenario()), WAIT)


@pytest.mark.parametrize(
    ("args", "status", "stdout", "stderr"),
    [
        (["GET", "/cut"], 1, ok(PART, content_length=str(STALL_LENGTH)), "Incomplete response"),
        (["GET", "/until-end"], 0, ok(UNTIL_END_BODY, content_type="text/plain"), None),
        (["GET", "/continue"], 0, ok(CONTINUE_BODY, content_length="5"), None),
        (["HEAD", "/head"], 0, ok(b"", content_length=str(HEAD_LENGTH)), None),
        (["-r", "HEAD", "/head"], 0, "200", None),
        (["GET", "/long-line"], 1, "", "Response head too large"),
        (["GET", "/many-headers"], 1, "", "Response head too large"),
        (["GET", "/not-http"], 1, "", "Invalid response: Expected HTTP/, RTSP/ or ICE/"),
        (["GET", "/drop"], 1, "", "Incomplete response"),
        (["GET", "/trailers"], 0, ok(TRAILERS_BODY, transfer_encoding="chunked"), None),
        (["GET", "/status-099"], 1, "", f"Invalid response: {STATUS_099}"),
        (["-r", "GET", "/status-099"], 1, "", f"Invalid response: {STATUS_099}"),
        (["GET", "/switching"], 1, "", f"Invalid response: {SWITCHING}"),
        (["GET", "/gzip"], 1, "", f"Invalid response: {GZIP}"),
    ],
)
def test_command_line_prints_what_came_and_exits_by_the_outcome(
    server: ServerProcess, tmp_path: Path, args: list[str], status: int, stdout: str, stderr: str
) -> None:
    # The options go after the positionals: the method comes first in `args`.
    options = [arg for arg in args if arg.startswith("-")]
    positionals = [arg for arg in args if not arg.startswith("-")]
    argv = [server.destination_hash.hex(), str(PORT), *positionals, *options]
    result = run_client(server, tmp_path, argv)
    expected_stderr = "" if stderr is None else f"Error: {stderr}\n"
    assert (result.returncode, result.stdout, result.stderr) == (status, stdout, expected_stderr)


@pytest.mark.parametrize(
    ("path", "stdout", "message"),
    [
        ("/silent", "", "Request timeout"),
        ("/half-status", "", "Request timeout"),
        ("/stall", ok(PART, content_length=str(STALL_LENGTH)), "Read timeout"),
    ],
)
def test_command_line_time_outs_are_errors(
    server: ServerProcess, tmp_path: Path, path: str, stdout: str, message: str
) -> None:
    argv = [server.destination_hash.hex(), str(PORT), "GET", path]
    result = run_client(server, tmp_path, argv, program=SHORT_TIMEOUTS_CLIENT)
    assert (result.returncode, result.stdout, result.stderr) == (1, stdout, f"Error: {message}\n")


@pytest.mark.slow
def test_command_line_gives_up_on_a_silent_server_after_its_default_request_timeout(
    server: ServerProcess, tmp_path: Path
) -> None:
    # 60 s of request time-out, a few seconds to connect, and a margin.
    argv = [server.destination_hash.hex(), str(PORT), "GET", "/silent"]
    result = run_client(server, tmp_path, argv, timeout=90.0)
    assert (result.returncode, result.stdout, result.stderr) == (1, "", "Error: Request timeout\n")


def test_command_line_refuses_a_header_name_that_is_no_token_before_sending(
    server: ServerProcess, tmp_path: Path
) -> None:
    # Split at its first "=", this names a header "Authorization: Bearer tok".
    argv = [server.destination_hash.hex(), str(PORT), "GET", "/silent"]
    start = len(server.lines())
    result = run_client(server, tmp_path, [*argv, "-H", "Authorization: Bearer tok=en"])
    assert (result.returncode, result.stdout, result.stderr) == (
        1,
        "",
        "Error: Header name 'Authorization: Bearer tok' is not a valid token\n",
    )
    # Refused before RNS started: the server saw no link, let alone a request.
    assert server.lines()[start:] == []
