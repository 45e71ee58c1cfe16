"""What a hostile peer or a failing handler must not get out of the server: a split response,
a 500 spliced into a response already begun, a traceback, key material in the log."""

import base64
import sys
import time
from pathlib import Path
from urllib.parse import unquote

import pytest
import RNS
from rnsnet import DESTINATION_LINE, ChildProcess, free_port, listen_interface, write_config
from test_dispatch import ANSWER_500, Link, RecordingWriter, head_of, serve

from vostel._http import RequestIO, Response
from vostel.server import HttpServer

RUN_AFTER_START = 2.0  # seconds of verbose logging after the start-up lines


@pytest.fixture
def server() -> HttpServer:
    return HttpServer(80, "unused-identity", request_timeout=0.3)


def test_header_copied_from_the_request_cannot_split_the_response(server: HttpServer) -> None:
    # The parser refuses CR and LF in header values, but a handler that decodes the query
    # hands them on: the response is refused before its first byte and the 500 answer does
    # not carry them either.
    def echo(request: RequestIO, response: Response) -> None:
        response.set_header("x-echo", unquote(request.url.query or ""))
        response.body = b"echoed"

    server.add_handler("/echo", echo)
    injected = (
        b"GET /echo?a%0d%0aSet-Cookie:%20owned%0d%0a%0d%0ainjected HTTP/1.1\r\nhost: h\r\n\r\n"
    )
    refusal = "Header x-echo contains CR, LF or NUL"
    data = answer_of_failing_worker(server, injected, ValueError(refusal))
    assert data == ANSWER_500


def test_500_answer_has_no_text_traceback_or_cause(server: HttpServer) -> None:
    def failing(_request: RequestIO, _response: Response) -> None:
        try:
            raise KeyError("secret-inner-detail")
        except KeyError as error:
            raise RuntimeError("lookup failed") from error

    server.add_handler("/x", failing)
    request = b"GET /x HTTP/1.1\r\nhost: h\r\n\r\n"
    data = answer_of_failing_worker(server, request, RuntimeError("lookup failed"))
    assert data == ANSWER_500


class BodyThatFails:
    """A sized body whose second read fails: the response has begun when it does."""

    def __init__(self) -> None:
        self.reads = 0

    def __len__(self) -> int:
        return 10

    def read(self, size: int = -1, /) -> bytes:
        self.reads += 1
        if self.reads > 1:
            raise OSError("disk gone")
        return b"12345"


def test_failure_after_the_response_began_cuts_it_instead_of_appending_500(
    server: HttpServer,
) -> None:
    def handler(_request: RequestIO, response: Response) -> None:
        response.body = BodyThatFails()

    server.add_handler("/x", handler)
    link = Link()
    writer = RecordingWriter()
    with pytest.raises(OSError, match="^disk gone$"):
        serve(server, b"GET /x HTTP/1.1\r\nhost: h\r\n\r\n", link=link, writer=writer)
    assert bytes(writer.data) == head_of(200, "OK", "content-length: 10") + b"12345"
    assert link.torn_down


def answer_of_failing_worker(server: HttpServer, data: bytes, failure: Exception) -> bytes:
    """What the worker wrote before it ended with `failure` (raised again after answering)."""
    writer = RecordingWriter()
    with pytest.raises(type(failure)) as raised:
        serve(server, data, writer=writer)
    assert str(raised.value) == str(failure)
    return bytes(writer.data)


def key_forms(key: bytes) -> list[str]:
    """The ways a log line could show these bytes: whole or either half (X25519, Ed25519)."""
    forms = []
    for part in (key, key[:32], key[32:]):
        forms += [
            part.hex(),
            part.hex().upper(),
            base64.b64encode(part).decode().rstrip("="),
            base64.urlsafe_b64encode(part).decode().rstrip("="),
            base64.b32encode(part).decode().rstrip("="),
            str(part)[2:-1],  # a bytes repr
        ]
    return forms


def test_verbose_server_logs_no_key_material(tmp_path: Path) -> None:
    config_dir = write_config(tmp_path / "rns", [listen_interface(free_port())])
    identity_path = tmp_path / "identity"
    argv = [sys.executable, "-m", "vostel.server", "--config", str(config_dir)]
    argv += ["--identity", str(identity_path), "-v", "8080"]
    with ChildProcess(argv, tmp_path, "verbose server") as process:
        line = process.wait_for_line(DESTINATION_LINE, stream="stderr")
        time.sleep(RUN_AFTER_START)
    identity = RNS.Identity.from_file(str(identity_path))
    assert identity is not None, "the server created no identity"
    # The key checked is the one the server ran with.
    assert line == DESTINATION_LINE + RNS.Destination.hash(identity, "HTTP", "8080").hex()
    key = identity.get_private_key()
    logged = process.output("stdout") + process.output("stderr")
    assert "Server listening on HTTP.8080" in logged  # the log was captured
    leaked = [form for form in key_forms(key) if form in logged]
    assert leaked == []
