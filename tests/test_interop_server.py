"""Real HTTP clients (curl, python-requests, httpx) in front of a vostel server, through a front
bridge that gives each TCP connection a link of its own."""

import hashlib
import socket
import subprocess
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from pathlib import Path
from urllib.parse import urlsplit

import h11
import httpx
import pytest
import requests
from bridge import FrontBridge
from interop_app import BIG_SIZE, ETAG, GENERATED_BODY, STATIC_BODY, STREAMED_BODY
from real_http import require_program
from rnsnet import Hub, app_argv, payload, start_server
from waiting import bounded

PORT = 8091
APP = Path(__file__).parent / "apps" / "interop_app.py"
BIG_BODY = payload(BIG_SIZE)
FORM = b"name=vostel&via=rns"
STATIC_LENGTH = str(len(STATIC_BODY))
MAX_TIME = 60
# Two requests one after the other, each on a link of its own: seconds. A client left waiting
# for an answer on a connection that the server no longer reads waits out its own time-out.
ANSWERS_WAIT = 20


@pytest.fixture(scope="module")
def base_url(rns_hub: Hub, tmp_path_factory: pytest.TempPathFactory) -> Iterator[str]:
    workdir = tmp_path_factory.mktemp("interop-server")

    argv = app_argv(APP, workdir, PORT)
    with (
        start_server(rns_hub, workdir, argv, name="interop server") as server,
        FrontBridge(server.destination_hash, PORT) as bridge,
    ):
        host, port = bridge.address
        yield f"http://{host}:{port}"


def described(body: bytes) -> str:
    """A body as a short comparable text: its size and digest (a 4 MiB diff helps nobody)."""
    return f"{len(body)} bytes, sha256 {hashlib.sha256(body).hexdigest()[:16]}"


def digest_line(body: bytes) -> bytes:
    """What the server's digest routes answer for `body`."""
    return f"{len(body)} {hashlib.sha256(body).hexdigest()}".encode()


@dataclass(frozen=True)
class CurlCase:
    """curl arguments (besides the output options and the URL) and what curl must get.

    `upload`: the size of a file written for the case; "@UPLOAD" in `args` stands for it, and
    the expected body is then the digest of its bytes. `body` None: none to compare (HEAD).
    `headers`: the final response's values of these names, None for "absent". `interim`: the
    interim (1xx) statuses that must come before it.
    """

    args: list[str]
    path: str
    status: str = "200 OK"
    body: bytes | None = None
    headers: dict[str, str | None] = field(default_factory=dict)
    upload: int = 0
    interim: list[int] = field(default_factory=list)


NO_EXPECT = ["-H", "Expect:"]  # curl would otherwise ask for 100 Continue on large uploads
CURL_CASES = {
    "GET": CurlCase([], "/static", body=STATIC_BODY, headers={"content-length": STATIC_LENGTH}),
    "GET 4 MiB": CurlCase([], "/big", body=BIG_BODY, headers={"content-length": str(BIG_SIZE)}),
    "GET chunked": CurlCase(
        [], "/stream", body=STREAMED_BODY, headers={"transfer-encoding": "chunked"}
    ),
    "GET generator handler": CurlCase([], "/generator", body=GENERATED_BODY),
    "HEAD of a GET route": CurlCase(["-I"], "/static", headers={"content-length": STATIC_LENGTH}),
    "HEAD route": CurlCase(["-I"], "/probe", headers={"x-route": "head"}),
    "POST -d": CurlCase(
        ["-d", FORM.decode()], "/echo", body=FORM, headers={"content-length": str(len(FORM))}
    ),
    "POST --data-binary 3 MiB": CurlCase(
        [*NO_EXPECT, "--data-binary", "@UPLOAD"], "/digest", upload=3 * 1024 * 1024
    ),
    "POST chunked upload": CurlCase(
        [*NO_EXPECT, "-H", "Transfer-Encoding: chunked", "--data-binary", "@UPLOAD"],
        "/digest",
        upload=1024 * 1024,
    ),
    "POST to a slow reader": CurlCase(
        [*NO_EXPECT, "--data-binary", "@UPLOAD"], "/slow", upload=1024 * 1024
    ),
    "204": CurlCase(
        [],
        "/no-content",
        status="204 No Content",
        body=b"",
        headers={"transfer-encoding": None, "content-length": None},
    ),
    "304": CurlCase(
        ["-H", f"If-None-Match: {ETAG}"],
        "/not-modified",
        status="304 Not Modified",
        body=b"",
        headers={"transfer-encoding": None, "etag": ETAG},
    ),
    "HTTP/1.0, body of unknown length": CurlCase(
        ["--http1.0"], "/stream", body=STREAMED_BODY, headers={"transfer-encoding": None}
    ),
    "a handler's Content-Length": CurlCase(
        [], "/declared-length", body=STATIC_BODY, headers={"content-length": STATIC_LENGTH}
    ),
    "a handler's Transfer-Encoding": CurlCase(
        [],
        "/own-chunked",
        body=STATIC_BODY,
        headers={"transfer-encoding": "chunked", "content-length": None},
    ),
    "Host given": CurlCase(["-H", "Host: example.org"], "/host", body=b"example.org"),
    "Expect: 100-continue": CurlCase(
        ["--data-binary", "@UPLOAD"], "/digest", upload=2 * 1024 * 1024, interim=[100]
    ),
}


@dataclass(frozen=True)
class CurlOutcome:
    exit_code: int
    interim: list[int]
    status: str
    headers: dict[str, str | None]
    body: str | None
    # curl -v reports bytes that follow a message which has ended ("Excess found").
    excess: bool


def header_blocks(dump: bytes) -> list[tuple[str, dict[str, str]]]:
    """The responses in curl's -D dump, interim ones first: the status line without its
    version ("200 OK") and the headers (first values, lower-case names)."""
    blocks = []
    for block in dump.decode("latin-1").split("\r\n\r\n"):
        if not block.strip():
            continue
        status_line, *lines = block.split("\r\n")
        headers: dict[str, str] = {}
        for line in lines:
            name, _, value = line.partition(":")
            headers.setdefault(name.strip().lower(), value.strip())
        blocks.append((status_line.partition(" ")[2], headers))
    return blocks


@pytest.mark.parametrize("name", list(CURL_CASES))
def test_curl(base_url: str, tmp_path: Path, name: str) -> None:
    case = CURL_CASES[name]
    curl = require_program("curl")
    uploaded = payload(case.upload, seed=3)
    upload = tmp_path / "upload"
    upload.write_bytes(uploaded)
    args = [arg.replace("@UPLOAD", f"@{upload}") for arg in case.args]
    dump, body_file = tmp_path / "headers", tmp_path / "body"
    argv = [curl, "--silent", "--show-error", "--verbose", "--max-time", str(MAX_TIME)]
    argv += ["-D", str(dump), "-o", str(body_file), *args, base_url + case.path]
    result = subprocess.run(argv, capture_output=True, timeout=MAX_TIME + 10)
    trace = result.stderr.decode(errors="replace")
    blocks = header_blocks(dump.read_bytes() if dump.exists() else b"")
    assert blocks, f"curl got no response (exit {result.returncode}):\n{trace}"
    (status, headers), interim = blocks[-1], [int(line[:3]) for line, _ in blocks[:-1]]
    received = body_file.read_bytes() if body_file.exists() else b""
    body = case.body if not case.upload else digest_line(uploaded)
    got = CurlOutcome(
        result.returncode,
        interim,
        status,
        {name: headers.get(name) for name in case.headers},
        None if body is None else described(received),
        "Excess found" in trace,
    )
    expected = CurlOutcome(
        0,
        case.interim,
        case.status,
        case.headers,
        None if body is None else described(body),
        excess=False,
    )
    assert got == expected, trace


def with_requests(method: str, url: str, body: bytes | None) -> tuple[int, str | None, bytes]:
    response = requests.request(method, url, data=body, timeout=MAX_TIME)
    return response.status_code, response.headers.get("content-length"), response.content


def with_httpx(method: str, url: str, body: bytes | None) -> tuple[int, str | None, bytes]:
    with httpx.Client(timeout=MAX_TIME) as client:
        response = client.request(method, url, content=body)
        return response.status_code, response.headers.get("content-length"), response.content


PYTHON_CLIENTS = {"requests": with_requests, "httpx": with_httpx}


@pytest.mark.parametrize("client", list(PYTHON_CLIENTS))
@pytest.mark.parametrize(
    ("method", "path", "sent", "full_body"),
    [
        ("GET", "/static", None, STATIC_BODY),
        ("GET", "/big", None, BIG_BODY),
        ("POST", "/echo", FORM, FORM),
        ("HEAD", "/static", None, STATIC_BODY),
    ],
    ids=["GET", "GET 4 MiB", "POST", "HEAD"],
)
def test_python_clients(
    base_url: str,
    client: str,
    method: str,
    path: str,
    sent: bytes | None,
    full_body: bytes,
) -> None:
    status, length, body = PYTHON_CLIENTS[client](method, base_url + path, sent)
    # A HEAD answer has the head that GET would have, and no body.
    expected_body = b"" if method == "HEAD" else full_body
    assert (status, length, described(body)) == (200, str(len(full_body)), described(expected_body))


def read_until_closed(base_url: str, target: str) -> bytes:
    """A GET of `target` on a connection of its own, and all that comes back until the
    server closes it (a time-out fails the test: the server left the connection open)."""
    address = urlsplit(base_url)
    request = h11.Connection(our_role=h11.CLIENT)
    head = h11.Request(method="GET", target=target, headers=[("host", "bridge")])
    with socket.create_connection((address.hostname, address.port), ANSWERS_WAIT) as sock:
        sock.sendall(request.send(head) + request.send(h11.EndOfMessage()))
        received = bytearray()
        while data := sock.recv(65536):
            received += data
        return bytes(received)


@pytest.mark.parametrize(
    ("target", "status"),
    [("/static", 200), ("/nowhere", 404), ("/fail", 500), ("/keep-alive", 200)],
    ids=["handler", "no handler", "handler fails", "handler's own Connection"],
)
def test_every_answer_says_the_connection_closes_and_closes_it(
    base_url: str, target: str, status: int
) -> None:
    received = read_until_closed(base_url, target)

    conn = h11.Connection(our_role=h11.CLIENT)
    conn.send(h11.Request(method="GET", target=target, headers=[("host", "bridge")]))
    conn.send(h11.EndOfMessage())
    conn.receive_data(received)
    conn.receive_data(b"")
    head = conn.next_event()
    assert isinstance(head, h11.Response), head
    connection = [value for name, value in head.headers if name == b"connection"]
    assert (head.status_code, connection) == (status, [b"close"])
    while not isinstance(event := conn.next_event(), h11.EndOfMessage):
        assert isinstance(event, h11.Data), event
    # Nothing trails the answer, and the connection has ended.
    assert isinstance(conn.next_event(), h11.ConnectionClosed)


def curl_two(urls: list[str]) -> list[bytes]:
    curl = require_program("curl")
    argv = [curl, "--silent", "--show-error", "--max-time", str(ANSWERS_WAIT), *urls]
    result = subprocess.run(argv, capture_output=True, timeout=ANSWERS_WAIT + 10)
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    # curl writes the bodies one after the other.
    first = len(STATIC_BODY)
    return [result.stdout[:first], result.stdout[first:]]


def session_two(urls: list[str]) -> list[bytes]:
    with requests.Session() as session:
        return [session.get(url, timeout=MAX_TIME).content for url in urls]


def httpx_two(urls: list[str]) -> list[bytes]:
    with httpx.Client(timeout=MAX_TIME) as client:
        return [client.get(url).content for url in urls]


POOLING_CLIENTS: dict[str, Callable[[list[str]], list[bytes]]] = {
    "curl with two URLs": curl_two,
    "requests session": session_two,
    "httpx client": httpx_two,
}


@pytest.mark.parametrize("client", list(POOLING_CLIENTS))
def test_client_that_would_reuse_its_connection_gets_every_answer(
    base_url: str, client: str
) -> None:
    urls = [base_url + "/static", base_url + "/generator"]
    bodies = bounded(lambda: POOLING_CLIENTS[client](urls), ANSWERS_WAIT + 10)
    assert bodies == [STATIC_BODY, GENERATED_BODY]
