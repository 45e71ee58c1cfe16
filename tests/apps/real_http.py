"""The real HTTP software that the interop tests run: finding its programs, and HTTP servers
(nginx, lighttpd, Python's http.server) started on 127.0.0.1 from a config in a temporary folder,
serving that folder's files, and stopped by their PID.

A program that is missing skips the test that needs it, unless VOSTEL_REQUIRE_INTEROP is set
(CI sets it once it has installed them): then it fails.
"""

import os
import shutil
import socket
import subprocess
import sys
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from pathlib import Path

import pytest
from rnsnet import LOOPBACK, free_port

START_TIMEOUT = 15.0
STOP_TIMEOUT = 5.0
REQUIRE_ENV = "VOSTEL_REQUIRE_INTEROP"
# Debian puts servers in sbin, which a user's PATH may leave out.
SEARCH_PATH = os.pathsep.join([os.environ.get("PATH", ""), "/usr/sbin", "/sbin"])


def require_program(name: str) -> str:
    """The path of program `name`; skips the test without it (fails under REQUIRE_ENV)."""
    path = shutil.which(name, path=SEARCH_PATH)
    if path is None:
        reason = f"{name} is not installed (.ci/run installs it)"
        if os.environ.get(REQUIRE_ENV):
            pytest.fail(f"{reason}, and {REQUIRE_ENV} is set")
        pytest.skip(reason)
    return path


def _logs(workdir: Path) -> str:
    return "".join(
        f"{log.name}:\n{log.read_text(errors='replace')}" for log in workdir.glob("*.log")
    )


def _wait_until_listening(process: subprocess.Popen[bytes], port: int, workdir: Path) -> None:
    deadline = time.monotonic() + START_TIMEOUT
    while True:
        try:
            socket.create_connection((LOOPBACK, port), timeout=1.0).close()
            return
        except OSError:
            pass
        if process.poll() is not None or time.monotonic() >= deadline:
            raise RuntimeError(
                f"{process.args!r} (exit {process.poll()}) not listening on {port} "
                f"within {START_TIMEOUT} s; its logs:\n{_logs(workdir)}"
            )
        time.sleep(0.05)


def _stop(process: subprocess.Popen[bytes]) -> None:
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(STOP_TIMEOUT)


def _nginx(workdir: Path, docroot: Path, port: int) -> list[str]:
    temp = workdir / "temp"
    temp.mkdir()
    paths = "\n".join(
        f"    {kind}_temp_path {temp / kind};"
        for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi")
    )
    (workdir / "nginx.conf").write_text(
        f"""daemon off;
master_process off;
worker_processes 1;
pid {workdir / "nginx.pid"};
error_log {workdir / "server.log"} warn;
events {{ worker_connections 64; }}
http {{
    access_log {workdir / "access.log"};
{paths}
    types {{ text/html html; text/plain txt; application/octet-stream bin; }}
    default_type application/octet-stream;
    # As lighttpd's default: a client that keeps an idle connection open is left soon.
    keepalive_timeout 5s;
    server {{
        listen {LOOPBACK}:{port};
        root {docroot};
        # Pages whose length nginx learns only as it sends them; without chunked framing
        # their body ends with the connection, as an HTTP/1.0 server's or a CGI's does.
        location /ssi/ {{
            ssi on;
            chunked_transfer_encoding off;
        }}
        # Bodies over a kilobyte refused at once (413), the connection closed without
        # reading on.
        location /small-uploads/ {{
            client_max_body_size 1k;
            lingering_close off;
        }}
    }}
}}
"""
    )
    nginx = require_program("nginx")
    conf = workdir / "nginx.conf"
    return [nginx, "-p", str(workdir), "-c", str(conf), "-e", str(workdir / "server.log")]


def _lighttpd(workdir: Path, docroot: Path, port: int) -> list[str]:
    (workdir / "lighttpd.conf").write_text(
        f"""server.document-root = "{docroot}"
server.bind = "{LOOPBACK}"
server.port = {port}
server.errorlog = "{workdir / "server.log"}"
mimetype.assign = (
    ".html" => "text/html", ".txt" => "text/plain", ".bin" => "application/octet-stream"
)
"""
    )
    return [require_program("lighttpd"), "-D", "-f", str(workdir / "lighttpd.conf")]


def _http_server(_workdir: Path, docroot: Path, port: int) -> list[str]:
    return [
        sys.executable,
        "-m",
        "http.server",
        "--bind",
        LOOPBACK,
        "--directory",
        str(docroot),
        str(port),
    ]


SERVERS: dict[str, Callable[[Path, Path, int], list[str]]] = {
    "nginx": _nginx,
    "lighttpd": _lighttpd,
    "http.server": _http_server,
}


@contextmanager
def http_server(name: str, workdir: Path, docroot: Path) -> Iterator[int]:
    """Run server `name` (a key of SERVERS) on a free port serving `docroot`; yields the port.

    Its configuration, logs and temporary files live in `workdir`; it is stopped on leaving.
    """
    port = free_port()
    argv = SERVERS[name](workdir, docroot, port)
    with open(workdir / "output.log", "wb") as output:
        process = subprocess.Popen(
            argv, cwd=workdir, stdin=subprocess.DEVNULL, stdout=output, stderr=output
        )
    try:
        _wait_until_listening(process, port, workdir)
        yield port
    finally:
        _stop(process)
