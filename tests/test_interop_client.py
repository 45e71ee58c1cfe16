"""vostel's client in front of real HTTP servers (nginx, lighttpd and Python's http.server), each
behind a back bridge that joins RNS links to TCP connections. Every answer is compared with what
a direct TCP request to the same server gets.

The first client column is plain TCP through a front bridge and the back bridge, no vostel code
on the way: it shows that the bridges and the servers' set-up carry a response unchanged.
"""

import asyncio
import hashlib
import http.client
import json
import subprocess
import sys
import time
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path

import pytest
from bridge import FrontBridge
from real_http import SERVERS, http_server
from rnsnet import (
    LOOPBACK,
    Hub,
    ServerProcess,
    child_env,
    client_config,
    payload,
    read_all,
    start_server,
)
from waiting import bounded

from vostel.client import HttpClient

PORT = 8090
SMALL_BODY = b"A small file served by a real HTTP server.\n" * 20
BIG_SIZE = 5 * 1024 * 1024
# nginx serves it through its SSI filter: a body of unknown length that ends with the close.
SSI_PAGE = b"<p>This line is served from <!--# echo var='document_uri' -->.</p>\n" * 2000
RUN_TIMEOUT = 60.0
TCP_TIMEOUT = 30.0
BRIDGE_APP = Path(__file__).parent / "apps" / "tcp_bridge_app.py"
CLIENT_APP = Path(__file__).parent / "apps" / "interop_client_app.py"
# The headers whose values a client must get as the server sent them; the rest (date, server,
# connection) may differ between two requests or concern only the TCP connection.
HEADERS_THAT_MATTER = ("content-length", "content-type", "last-modified", "etag")


@dataclass(frozen=True)
class Exchange:
    """What a client got: the parts of a response that must match the server's."""

    status: int
    headers: dict[str, list[str]]
    size: int
    sha256: str
    complete: bool


def exchange(
    status: int, headers: dict[str, list[str]], body_size: int, sha256: str, complete: bool
) -> Exchange:
    kept = {name: headers[name] for name in HEADERS_THAT_MATTER if name in headers}
    return Exchange(status, kept, body_size, sha256, complete)


def of_body(status: int, headers: dict[str, list[str]], body: bytes, complete: bool) -> Exchange:
    return exchange(status, headers, len(body), hashlib.sha256(body).hexdigest(), complete)


@dataclass(frozen=True)
class Target:
    name: str
    tcp_port: int
    bridge: ServerProcess
    front: FrontBridge


@pytest.fixture(scope="module")
def docroot(tmp_path_factory: pytest.TempPathFactory) -> Path:
    root = tmp_path_factory.mktemp("docroot")
    (root / "small.txt").write_bytes(SMALL_BODY)
    (root / "big.bin").write_bytes(payload(BIG_SIZE, seed=5))
    (root / "ssi").mkdir()
    (root / "ssi" / "page.html").write_bytes(SSI_PAGE)
    return root


@pytest.fixture(scope="module", params=list(SERVERS))
def target(
    request: pytest.FixtureRequest,
    rns_hub: Hub,
    docroot: Path,
    tmp_path_factory: pytest.TempPathFactory,
) -> Iterator[Target]:
    name: str = request.param
    server_dir = tmp_path_factory.mktemp(name)
    bridge_dir = tmp_path_factory.mktemp(f"{name}-bridge")
    with http_server(name, server_dir, docroot) as tcp_port:

        def argv(config_dir: Path) -> list[str]:
            identity = str(bridge_dir / "identity")
            return [sys.executable, str(BRIDGE_APP), str(config_dir), identity, str(PORT)] + [
                str(tcp_port)
            ]

        with (
            start_server(rns_hub, bridge_dir, argv, name=f"bridge to {name}") as bridge,
            FrontBridge(bridge.destination_hash, PORT) as front,
        ):
            yield Target(name, tcp_port, bridge, front)


def over_tcp(address: tuple[str, int], method: str, path: str) -> Exchange:
    connection = http.client.HTTPConnection(*address, timeout=TCP_TIMEOUT)
    try:
        connection.request(method, path)
        response = connection.getresponse()
        headers: dict[str, list[str]] = {}
        for name, value in response.getheaders():
            headers.setdefault(name.lower(), []).append(value)
        body = response.read()
        return of_body(response.status, headers, body, complete=True)
    finally:
        connection.close()


def run_program(
    target: Target, workdir: Path, program: list[str], args: list[str]
) -> subprocess.CompletedProcess[bytes]:
    """Run a client program joined to the back bridge, its output as bytes, RUN_TIMEOUT at most."""
    argv = [sys.executable, *program, "--config", str(client_config(target.bridge, workdir))]
    argv += [target.bridge.destination_hash.hex(), str(PORT), *args]
    try:
        return subprocess.run(
            argv,
            cwd=workdir,
            env=child_env(workdir),
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=RUN_TIMEOUT,
        )
    except subprocess.TimeoutExpired as error:
        raise TimeoutError(
            f"{argv} ran over {RUN_TIMEOUT} s; stdout (tail): {(error.stdout or b'')[-500:]!r}; "
            f"stderr: {(error.stderr or b'').decode(errors='replace')}"
        ) from None


def through_command_line(target: Target, workdir: Path, method: str, path: str) -> Exchange:
    result = run_program(target, workdir, ["-m", "vostel.client"], [method, path])
    stderr = result.stderr.decode(errors="replace")
    head, blank, body = result.stdout.partition(b"\n\n")
    assert blank, f"no response head printed (exit {result.returncode}); stderr:\n{stderr}"
    status_line, *header_lines = head.decode("latin-1").split("\n")
    status = int(status_line.split(" ")[1])
    headers: dict[str, list[str]] = {}
    for line in header_lines:
        name, _, value = line.partition(": ")
        headers.setdefault(name, []).append(value)
    # The command line tells an incomplete response by its "Error: " line and exit status 1;
    # a whole one has exit status 0 below 400, 1 from there on.
    print(f"exit status {result.returncode}, stderr: {stderr!r}")
    whole = result.returncode == (1 if status >= 400 else 0) and "Error: " not in stderr
    return of_body(status, headers, body, complete=whole)


def through_library(target: Target, workdir: Path, method: str, path: str) -> Exchange:
    result = run_program(target, workdir, [str(CLIENT_APP)], [method, path])
    output = result.stdout.decode(errors="replace")
    lines = [line for line in output.splitlines() if line.startswith("RESULT ")]
    assert lines, f"{output}\n{result.stderr.decode(errors='replace')}"
    got = json.loads(lines[0].removeprefix("RESULT "))
    return exchange(got["status"], got["headers"], got["size"], got["sha256"], got["complete"])


def through_bridges(target: Target, _workdir: Path, method: str, path: str) -> Exchange:
    return over_tcp(target.front.address, method, path)


CLIENTS = {
    "TCP through both bridges": through_bridges,
    "vostel.client command line": through_command_line,
    "HttpClient": through_library,
}


@pytest.mark.parametrize("client", list(CLIENTS))
@pytest.mark.parametrize(
    ("method", "path"),
    [
        ("GET", "/small.txt"),
        ("GET", "/big.bin"),
        ("GET", "/missing.txt"),
        ("GET", "/ssi/page.html"),
        ("HEAD", "/small.txt"),
    ],
)
def test_client_gets_what_a_direct_request_gets(
    target: Target, tmp_path: Path, client: str, method: str, path: str
) -> None:
    direct = over_tcp((LOOPBACK, target.tcp_port), method, path)
    assert direct.complete and direct.status in (200, 404)
    assert CLIENTS[client](target, tmp_path, method, path) == direct


class PausedBody:
    """A request body of `size` bytes, of known length, that pauses after its first piece
    until the server has had time to answer; `sent` counts what it gave."""

    def __init__(self, size: int, pause: float) -> None:
        self._size = size
        self._pause = pause
        self.sent = 0

    def __len__(self) -> int:
        return self._size

    def read(self, size: int = -1, /) -> bytes:
        if self.sent:
            time.sleep(self._pause)
            self._pause = 0.0
        count = min(self._size - self.sent, 4096 if size < 0 else size)
        self.sent += count
        return b"u" * count


@pytest.mark.parametrize("target", ["nginx"], indirect=True)
def test_early_refusal_and_close_reach_the_caller(target: Target, tmp_path: Path) -> None:
    body = PausedBody(1024 * 1024, pause=1.0)

    async def upload() -> tuple[int, bytes]:
        async with HttpClient(
            target.bridge.destination_hash, PORT, str(tmp_path / "identity")
        ) as client:
            response = await client.post("/small-uploads/file", body)
            return response.status, read_all(response)

    status, page = bounded(lambda: asyncio.run(upload()), RUN_TIMEOUT)
    assert (status, b"413" in page) == (413, True)
    assert body.sent < len(body), "the whole body went out after the refusal"


def test_command_line_host_goes_out_once(target: Target, tmp_path: Path) -> None:
    # Servers answer 400 to a request with two Host lines.
    args = ["GET", "/small.txt", "-H", "Host=example.org"]
    result = run_program(target, tmp_path, ["-m", "vostel.client"], args)
    assert (result.returncode, result.stderr.decode(errors="replace")) == (0, "")
    assert result.stdout.startswith(b"HTTP/1.1 200 OK\n")
    assert result.stdout.endswith(b"\n\n" + SMALL_BODY)
