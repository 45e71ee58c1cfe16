"""The client command line against the server command line, each in a process of its own,
over real RNS."""

import os
import sys
from collections.abc import Iterator
from pathlib import Path

import pytest
from rnsnet import (
    Hub,
    ServerProcess,
    run_client,
    run_to_end,
    server_argv,
    start_server,
    without_rns_log,
    write_config,
)

PORT = 8070

# The client command line as it is, with one change: the connect time-out that it leaves at
# its default is 2 s instead of 30 s, so a failing path wait ends quickly. It ends the way the
# command line does (RNS's exit included), not by returning from the interpreter's last line.
SHORT_TIMEOUT_CLIENT = (
    "-c",
    "import sys; import vostel.client as c; "
    "d = c.HttpClient.__init__.__defaults__; assert d[1] == 30.0; "
    "c.HttpClient.__init__.__defaults__ = (d[0], 2.0, *d[2:]); "
    "sys.argv[0] = 'vostel.client'; c.run_front_end(c.main, interrupted_status=130)",
)


@pytest.fixture(scope="module")
def server(rns_hub: Hub, tmp_path_factory: pytest.TempPathFactory) -> Iterator[ServerProcess]:
    workdir = tmp_path_factory.mktemp("hello-server")
    with start_server(rns_hub, workdir, server_argv(workdir, PORT)) as process:
        yield process


# The server front end's answer, as the client prints it.
HELLO = "HTTP/1.1 200 OK\ncontent-length: 12\nconnection: close\n\nHello world!"


def request(server: ServerProcess, *args: str) -> list[str]:
    return [server.destination_hash.hex(), str(PORT), *args]


def test_prints_status_headers_and_body(server: ServerProcess, tmp_path: Path) -> None:
    result = run_client(server, tmp_path, request(server, "get", "/any/path"))
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == HELLO


def test_response_code_prints_only_the_status(server: ServerProcess, tmp_path: Path) -> None:
    args = request(server, "DELETE", "/", "-r", "--body", "ignored by the server")
    result = run_client(server, tmp_path, args)
    assert (result.returncode, result.stdout, result.stderr) == (0, "200", "")


@pytest.mark.parametrize("header", ["x-bad=a\r\nx-smuggled: 1", "x-bad=a\nb", "x-bad=a\rb"])
def test_header_with_line_break_is_refused(
    server: ServerProcess, tmp_path: Path, header: str
) -> None:
    result = run_client(server, tmp_path, request(server, "GET", "/", "-H", header))
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == "Error: Header x-bad contains CR, LF or NUL\n"


@pytest.mark.parametrize(
    ("header", "error"),
    [
        ("x-bad=a\x1bb", "Header x-bad contains a control character"),
        ("x-bad=a\x7f", "Header x-bad contains a control character"),
        ("x-bad=5 €", "Header x-bad contains a character that ISO-8859-1 cannot encode"),
    ],
)
def test_header_value_that_cannot_go_out_is_refused(
    server: ServerProcess, tmp_path: Path, header: str, error: str
) -> None:
    result = run_client(server, tmp_path, request(server, "GET", "/", "-H", header))
    assert (result.returncode, result.stdout, result.stderr) == (1, "", f"Error: {error}\n")


def test_header_value_beyond_ascii_goes_out(server: ServerProcess, tmp_path: Path) -> None:
    result = run_client(server, tmp_path, request(server, "GET", "/", "-H", "x-name=café"))
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.startswith("HTTP/1.1 200 OK\n")


def test_unknown_destination_is_a_transport_error(server: ServerProcess, tmp_path: Path) -> None:
    args = [os.urandom(16).hex(), str(PORT), "GET", "/"]
    result = run_client(server, tmp_path, args, timeout=30.0, program=SHORT_TIMEOUT_CLIENT)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == "Error: Timeout waiting for path to server\n"


@pytest.mark.slow
def test_unknown_destination_with_the_default_timeout(
    server: ServerProcess, tmp_path: Path
) -> None:
    result = run_client(server, tmp_path, [os.urandom(16).hex(), str(PORT), "GET", "/"], 90.0)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == "Error: Timeout waiting for path to server\n"


def test_missing_method_and_path_is_a_usage_error(server: ServerProcess, tmp_path: Path) -> None:
    result = run_client(server, tmp_path, [server.destination_hash.hex(), str(PORT)])
    assert result.returncode == 2
    assert "usage:" in result.stderr


def test_rns_log_goes_to_standard_error(server: ServerProcess, tmp_path: Path) -> None:
    result = run_client(server, tmp_path, ["-v", *request(server, "GET", "/")])
    assert (result.returncode, result.stdout) == (0, HELLO)
    assert "[Verbose]" in result.stderr
    assert without_rns_log(result.stderr) == []


def run_alone(tmp_path: Path, *args: str) -> tuple[int, str, list[str]]:
    """Run the command line with an RNS config of no interfaces: (status, stdout, stderr lines)."""
    config_dir = write_config(tmp_path / "rns", [])
    argv = [sys.executable, "-m", "vostel.client", "--config", str(config_dir), *args]
    # Well below the 30 s that a path would be waited for.
    result = run_to_end(argv, tmp_path, timeout=20.0)
    return result.returncode, result.stdout, result.stderr.splitlines()


@pytest.mark.parametrize(
    "destination",
    ["not-hex", "ab" * 15, "ab" * 17, "ab" * 15 + "a", "0x" + "ab" * 15],
    ids=["not-hex", "short", "long", "odd-length", "prefixed"],
)
def test_mistyped_destination_hash_is_refused_at_once(tmp_path: Path, destination: str) -> None:
    status, stdout, stderr = run_alone(tmp_path, destination, str(PORT), "GET", "/")
    assert (status, stdout) == (1, "")
    assert stderr == [
        f"Error: Destination hash {destination!r} is not 32 hexadecimal characters"
        " (the 16 bytes of an RNS destination hash)"
    ]


@pytest.mark.parametrize(
    ("args", "error"),
    [
        (["GE T", "/"], "Method 'GE T' is not a valid token"),
        (["GET\r\nX", "/"], "Method GET\\r\\nX contains CR, LF or NUL"),
        (["G(E)T", "/"], "Method 'G(E)T' is not a valid token"),
        (["GET", "/a b"], "Request target '/a b' contains whitespace or a control character"),
        (["GET", "/a\x7f"], "Request target '/a\\x7f' contains whitespace or a control character"),
        (["GET", "nopath"], "Request target 'nopath' does not begin with \"/\""),
        (
            ["GET", "http://example.org/"],
            "Request target 'http://example.org/' does not begin with \"/\"",
        ),
        (["OPTIONS", "*"], "Request target '*' does not begin with \"/\""),
        (["GET", "/", "-H", "x bad=1"], "Header name 'x bad' is not a valid token"),
        (["GET", "/", "-H", "=1"], "Header name '' is not a valid token"),
        (["GET", "/", "-H", "x-bad=a\nb"], "Header x-bad contains CR, LF or NUL"),
        (["GET", "/", "-H", "host=a\rb"], "Header host contains CR, LF or NUL"),
    ],
    ids=[
        "method-blank",
        "method-line-break",
        "method-separator",
        "target-blank",
        "target-control",
        "target-no-path",
        "target-absolute-form",
        "target-asterisk-form",
        "header-name-blank",
        "header-name-empty",
        "header-value-line-break",
        "host-line-break",
    ],
)
def test_input_the_request_refuses_is_refused_before_rns_starts(
    tmp_path: Path, args: list[str], error: str
) -> None:
    # A destination that nobody answers: a client that started RNS would wait for a path.
    config_dir = tmp_path / "rns-never-started"
    argv = [sys.executable, "-m", "vostel.client", "--config", str(config_dir), "ab" * 16]
    result = run_to_end([*argv, str(PORT), *args], tmp_path, timeout=10.0)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == f"Error: {error}\n"
    assert not config_dir.exists()  # RNS makes its config folder as it starts


@pytest.mark.parametrize("header", ["x-note: hi", "x-note"])
def test_header_without_equals_is_a_usage_error(tmp_path: Path, header: str) -> None:
    status, stdout, stderr = run_alone(tmp_path, "ab" * 16, str(PORT), "GET", "/", "-H", header)
    assert (status, stdout) == (2, "")
    assert stderr[0].startswith("usage:")
    assert stderr[-1].endswith(
        f"error: argument -H/--header: expected <name>=<value>, got {header!r}"
    )


def test_uncaught_exception_prints_its_traceback_and_exits_1(tmp_path: Path) -> None:
    # RNS cannot start with a config whose port is not a number.
    config_dir = tmp_path / "rns"
    config_dir.mkdir()
    (config_dir / "config").write_text("[reticulum]\n  shared_instance_port = port\n")
    argv = [sys.executable, "-m", "vostel.client", "--config", str(config_dir)]
    result = run_to_end([*argv, "ab" * 16, str(PORT), "GET", "/"], tmp_path, timeout=20.0)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr.startswith("Traceback (most recent call last):\n")
    # One traceback: RNS's exit after a failed start adds none of its own.
    assert result.stderr.count("Traceback") == 1
    assert result.stderr.splitlines()[-1].startswith("ValueError: ")
